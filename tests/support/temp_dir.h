// A private temporary folder that is removed, with everything in it, when the object goes.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "orv/temp.h"

namespace orv::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orv-test-") {
    auto made = unique_temp_path(prefix);
    if (!made) throw std::runtime_error(made.error());
    path_ = *made;
  }
  ~TempDir() { remove_tree_quietly(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::test
