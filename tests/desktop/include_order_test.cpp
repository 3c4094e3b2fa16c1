// The source folders' include order: each folder of the application library (src/) and of the
// computer-control library (computer/src/) includes only folders listed below it, so a reader can
// take the code in from the bottom up and a change to a low folder never needs a high one.
// Folders on one line are siblings: neither includes the other. A new folder must be placed in
// the order here before anything in it compiles into the suite.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Tree {
  const char* root;
  // Top to bottom; the folders of one entry are siblings.
  std::vector<std::vector<std::string>> order;
};

const Tree kTrees[] = {
    {"src", {{"startup"}, {"voice"}, {"bridge"}, {"updater"}, {"shell"}, {"platform"}}},
    {"computer/src", {{"relay"}, {"command"}, {"engine", "tools"}, {"safety"}, {"records"}, {"common"}}},
};

std::optional<std::size_t> rank_of(const Tree& tree, const std::string& folder) {
  for (std::size_t i = 0; i < tree.order.size(); ++i)
    if (std::ranges::find(tree.order[i], folder) != tree.order[i].end()) return i;
  return std::nullopt;
}

// The first folder of a path relative to the tree's root ("" for a file at the root).
std::string top_folder(const fs::path& relative) {
  auto first = relative.begin();
  return std::next(first) == relative.end() ? std::string() : first->string();
}

// What a quoted include names, or nothing for a line that is no such include.
std::optional<std::string> quoted_include(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  std::size_t open = line.find('"', at + 7);
  std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

TEST(IncludeOrder, EveryFolderIncludesOnlyFoldersBelowIt) {
  const fs::path source = ORV_SOURCE_DIR;
  for (const Tree& tree : kTrees) {
    SCOPED_TRACE(tree.root);
    const fs::path root = source / tree.root;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
      ++files;
      const fs::path relative = path.lexically_relative(root);
      const std::string own = top_folder(relative);
      auto own_rank = rank_of(tree, own);
      if (!own_rank) {
        ADD_FAILURE() << relative.string() << " is in a folder the include order doesn't place";
        continue;
      }
      std::ifstream in(path);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        auto included = quoted_include(line);
        if (!included) continue;
        const fs::path named(*included);
        // A name beside the file, or one of another library or of the build's generated files.
        if (fs::exists(path.parent_path() / named)) continue;
        const std::string folder = top_folder(named);
        auto rank = rank_of(tree, folder);
        if (!rank || folder == own) continue;
        EXPECT_GT(*rank, *own_rank) << relative.string() << ":" << number << " includes \"" << *included
                                    << "\": " << own << " may include only the folders listed below it";
      }
    }
    EXPECT_GT(files, 0u) << "no sources found under " << root;
  }
}

}  // namespace
