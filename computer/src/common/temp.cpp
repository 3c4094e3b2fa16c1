/*
 * Makes fresh owner-only directories for temporary files, under the system temp directory or a
 * given base, and removes trees while ignoring every error. Each name is the prefix, the process
 * id, a process-wide counter and the nanoseconds within the current second. For example, prefix
 * shot-, process 4242, the third call and 17 ns give shot-4242-2-17.
 */
#include "orv/temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace orv {

std::expected<std::filesystem::path, std::string> unique_temp_path(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  return unique_temp_path_in(base, prefix);
}

std::expected<std::filesystem::path, std::string> unique_temp_path_in(const std::filesystem::path& base,
                                                                     std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
  std::filesystem::path dir = base / fmt::format("{}{}-{}-{}", prefix, ::getpid(), n, nanos);
  // mkdir both creates the directory with mode 0700 and fails when the name is already taken; the
  // failure is returned as the errno text and there is no retry.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return dir;
}

void remove_tree_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace orv
