// Paths of the built fake helpers and harness, for tests.
#pragma once

#include <filesystem>
#include <string>

namespace orv::test {

// A built fake helper program from tests/fixtures (by its file name without extension).
std::filesystem::path fixture_path(const std::string& name);
std::filesystem::path harness_path();

}  // namespace orv::test
