// Registers the SQL datastore under its two driver names when the process starts. The
// symbol below is kept in every binary that links this library (see CMakeLists.txt), since
// nothing refers to this file otherwise.
#include "store/builtin/builtin.h"

namespace kelpo::store::builtin {
namespace {

int registerDrivers() {
  Register("sqlite3", NewDriver);
  Register("postgres", NewDriver);
  return 1;
}

}  // namespace
}  // namespace kelpo::store::builtin

extern "C" {
extern const int kelpo_store_builtin_registered;
const int kelpo_store_builtin_registered = kelpo::store::builtin::registerDrivers();
}
