#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/encoding/quote.h"
#include "store/address.h"

namespace kelpo::store {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, DriverFunc> drivers;
};

Registry& registry() {
  static Registry r;
  return r;
}

[[noreturn]] void abortWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Register(const std::string& name, DriverFunc driver) {
  if (!driver) abortWith("datastore: Register driver is nil");
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.drivers.contains(name)) abortWith("datastore: Register called twice for driver " + name);
  r.drivers.emplace(name, std::move(driver));
}

Result<StorePtr> New(const std::string& address, const Options& options) {
  auto url = ParseAddress(address);
  if (!url) return Fail(url.error());
  DriverFunc driver;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(url->Scheme);
    if (it == r.drivers.end()) {
      using platform::encoding::QuoteRule;
      const std::string scheme = platform::encoding::Quote(url->Scheme, QuoteRule::C1ControlsOnly);
      return Fail("datastore: unknown driver " + scheme);
    }
    driver = it->second;
  }
  return driver(address, options);
}

std::string DefaultKeyFile(const std::string& config_path) {
  auto slash = config_path.rfind('/');
  if (slash == std::string::npos) return "kelpo.key";
  return config_path.substr(0, slash + 1) + "kelpo.key";
}

std::string LogPath(const std::string& full_name, int64_t build_number, int64_t job_number) {
  return "/logs/" + full_name + "/" + std::to_string(build_number) + "/" +
         std::to_string(job_number);
}

}  // namespace kelpo::store
