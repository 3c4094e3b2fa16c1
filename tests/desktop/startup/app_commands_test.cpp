// The command table against the command authority: a page the authority lets call one of the
// application's commands finds its row, and no row waits for a call the authority never admits.
#include "startup/app_commands.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "orv/app/context.h"
#include "orv/app/local_pages.h"

namespace orv::app {
namespace {

TEST(AppCommands, EveryCommandOfTheManifestHasOneRowAndNoRowIsMissingFromIt) {
  AppContext context = generate_context(embedded_assets());
  const Manifest& app_manifest = context.authority.manifests().at(std::string(kAppManifestKey));
  std::set<std::string> manifest;
  for (const auto& [identifier, permission] : app_manifest.permissions)
    manifest.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
  std::multiset<std::string> table;
  for (const auto& command : app_commands()) table.insert(std::string(command.name));
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), manifest);
  EXPECT_EQ(table.size(), manifest.size()) << "a command with more than one row";
}

}  // namespace
}  // namespace orv::app
