#include "platform/desktop_entry.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "orv/log.h"

namespace orv::platform {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib";

std::string quoted(const std::string& path) {
  // The entry format's quoting: inside double quotes, a backslash before ", `, $ and \; then the
  // string value's own escape of the backslash; "%" doubled as every Exec value needs.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    else if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Points `link` at `program`, through a temporary name so that the link is never missing.
bool renew_link(const std::filesystem::path& program, const std::filesystem::path& link) {
  std::error_code ec;
  if (std::filesystem::read_symlink(link, ec) == program && !ec) return true;
  std::filesystem::create_directories(link.parent_path(), ec);
  std::filesystem::path temp = link;
  temp += ".new-" + std::to_string(::getpid());
  std::filesystem::remove(temp, ec);
  std::filesystem::create_symlink(program, temp, ec);
  if (ec) return false;
  std::filesystem::rename(temp, link, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace

bool plain_exec_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text.front() == '/' && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,@:=").find(c) != std::string_view::npos;
  });
}

std::string desktop_exec(const std::filesystem::path& program, std::string_view args,
                         const std::filesystem::path& link) {
  std::string word;
  if (plain_exec_path(program)) {
    word = program.native();
  } else if (plain_exec_path(link) && renew_link(program, link)) {
    word = link.native();
  } else {
    log_warn(kLogTarget, "desktop entry: {}", "the program's path needs quoting, which not every opener reads");
    word = quoted(program.native());
  }
  return args.empty() ? word : word + " " + std::string(args);
}

}  // namespace orv::platform
