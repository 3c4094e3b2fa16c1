#include "safety/shell_floor.h"

#include <algorithm>
#include <filesystem>

#include "common/home_folder.h"
#include "safety/shell_judge.h"

namespace orv::computer::safety {
namespace {

namespace fs = std::filesystem;

// The home folder when unknown: a path no real folder has, so that "~" still names it.
constexpr std::string_view kUnknownHome = "/\x01home";

}  // namespace

ShellJudge::ShellJudge(const CommandPlace& place, FloorPatterns patterns, std::string_view command)
    : home_(place.home.empty() ? std::string(kUnknownHome) : normal_path(place.home.string())),
      folded_home_(folded(home_)),
      allowance_(command.size()),
      values_(home_, folded_home_.substr(folded_home_.rfind('/') + 1), allowance_, command.size()),
      patterns_(patterns),
      top_text_(command) {
  // The names of the home folder and of each of its ancestors: a deletion whose target ends
  // in one of them may be one of them.
  std::string_view rest = folded_home_;
  while (!rest.empty()) {
    auto slash = rest.rfind('/');
    std::string_view name = rest.substr(slash + 1);
    if (!name.empty()) chain_.emplace_back(name);
    rest = rest.substr(0, slash);
  }
}

void ShellJudge::judge(const CommandPlace& place) {
  Scope scope;
  if (place.folder) {
    scope.folders.edit().push_back(make_folder(normal_path(place.folder->string())));
  } else {
    scope.folders.edit().push_back(nullptr);
  }
  (void)judge_text(top_text_, scope, 0, Stream{});
  finish();
}

std::string flat_text(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    flat += c == '(' || c == ')' || c == '`' ? '\n' : c;
  }
  return flat;
}

CommandPlace command_place(const RunCommandArgs& args, const fs::path& home) {
  CommandPlace place{home == "." ? fs::path() : home, std::nullopt};
  std::error_code ec;
  fs::path folder = expand_home(args.cwd, home);
  if (folder.is_relative()) {
    fs::path current = fs::current_path(ec);
    if (ec) return place;
    folder = current / folder;
  }
  // A folder that is the home folder under another name (a link) is the home folder.
  if (!place.home.empty()) {
    std::error_code ec2;
    auto a = fs::weakly_canonical(folder, ec);
    auto b = fs::weakly_canonical(place.home, ec2);
    if (!ec && !ec2 && a == b) folder = place.home;
  }
  place.folder = folder;
  return place;
}

ShellVerdict judge_shell_command(std::string_view command, const CommandPlace& place, FloorPatterns patterns) {
  ShellJudge judge(place, patterns, command);
  judge.judge(place);
  return judge.verdict;
}

}  // namespace orv::computer::safety
