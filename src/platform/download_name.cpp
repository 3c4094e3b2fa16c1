#include "platform/download_name.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace orv::platform {

namespace {

constexpr std::string_view kNumberedEnding = " (999)";
// Below this the cut name would say too little; no file system in use allows so few bytes.
constexpr std::size_t kShortestBudget = 16;

// The longest prefix of at most `limit` bytes that doesn't split a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string download_file_name(std::string_view suggested, std::size_t name_max) {
  std::string name = std::filesystem::path(std::string(suggested)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  std::size_t reserve = kNumberedEnding.size() + kPartialDownloadEnding.size();
  std::size_t budget = std::max(name_max > reserve ? name_max - reserve : 0, kShortestBudget);
  if (name.size() <= budget) return name;
  std::filesystem::path path(name);
  std::string extension = path.extension().string();
  // An extension that leaves no room for the name itself is cut with it.
  if (extension.size() >= budget / 2) extension.clear();
  std::string stem = name.substr(0, name.size() - extension.size());
  return std::string(cut(stem, budget - extension.size())) + extension;
}

std::string numbered_file_name(const std::string& name, int n) {
  std::filesystem::path path(name);
  return fmt::format("{} ({}){}", path.stem().string(), n, path.extension().string());
}

}  // namespace orv::platform
