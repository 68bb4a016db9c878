#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "kelpo-server: not built yet\n");
  return 0;
}
