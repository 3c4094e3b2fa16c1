/*
 * Resolves where tests find their fixture programs and the relay harness: an environment variable
 * first, then a path compiled in, then a relative default name.
 */
#include "test_paths.h"

#include <cstdlib>

namespace orv::test {

std::filesystem::path fixture_path(const std::string& name) {
  const char* dir = std::getenv("ORV_FIXTURE_DIR");
#ifdef ORV_FIXTURE_DIR
  if (dir == nullptr) dir = ORV_FIXTURE_DIR;
#endif
  return std::filesystem::path(dir ? dir : "fixtures") / name;
}

std::filesystem::path harness_path() {
  const char* p = std::getenv("ORV_HARNESS_PATH");
#ifdef ORV_HARNESS_PATH
  if (p == nullptr) p = ORV_HARNESS_PATH;
#endif
  return p ? p : "relay-harness";
}

}  // namespace orv::test
