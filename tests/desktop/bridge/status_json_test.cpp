/*
 * Checks the two JSON forms of a ComputerStatus. status_event_json gives the event payload, whose
 * members follow the struct's declaration order. computer_status_to_value, written out by
 * to_compact, gives the command's form, whose expected text lists members in key order. Each row
 * pins both exact strings for one status, and the event parsed back must equal the value, so the
 * two forms may differ only in member order. A row without a last action shows that lastAction is
 * left out of both.
 */
#include <gtest/gtest.h>

#include "bridge/status_json.h"

namespace orv::app {
namespace {

using computer::ComputerStatus;
using computer::EngineState;
using computer::LinkState;

// The shared starting status: on, signed out, accessibility granted and screen recording not, so
// the permissions object shows one of each boolean and each row changes only what it sets.
ComputerStatus base() {
  ComputerStatus s;
  s.enabled = true;
  s.link = LinkState::SignedOut;
  s.permissions = {true, false};
  return s;
}

TEST(StatusJson, TheEventKeepsDeclarationOrderAndTheCommandSortsItsMembers) {
  struct Row {
    std::string name;
    ComputerStatus status;
    std::string event;
    std::string command;
  };
  ComputerStatus in_error = base();
  // An engine in error with a name, a version and an error text holding quotes and a newline. The
  // expected strings escape these as \" and \n and carry name, version and error, while the first
  // row's engine is just {"status":"off"}.
  in_error.engine = {EngineState::Error, "cua-driver", "0.41.2", "the helper \"quit\"\nat once"};
  ComputerStatus acting = base();
  acting.link = LinkState::Connected;
  acting.engine.status = EngineState::Ready;
  acting.platform = computer::Platform::Linux;
  // The only row with a last action: in the event it comes between platform and allowPhoneCalls,
  // in the key-ordered form between engine and link.
  acting.last_action = computer::LastAction{"click", "2026-01-02T03:04:05.678Z", true};
  acting.allow_phone_calls = true;
  acting.phone_call = true;
  std::vector<Row> rows = {
      {"no last action, engine off with nothing known", base(),
       R"({"enabled":true,"link":"signed-out","paused":false,"controlHeld":false,)"
       R"("permissions":{"accessibility":true,"screenRecording":false},"engine":{"status":"off"},)"
       R"("platform":"darwin","allowPhoneCalls":false,"phoneCall":false})",
       R"({"allowPhoneCalls":false,"controlHeld":false,"enabled":true,"engine":{"status":"off"},)"
       R"("link":"signed-out","paused":false,"permissions":{"accessibility":true,"screenRecording":false},)"
       R"("phoneCall":false,"platform":"darwin"})"},
      {"engine in error, its text escaped and whole", in_error,
       R"({"enabled":true,"link":"signed-out","paused":false,"controlHeld":false,)"
       R"("permissions":{"accessibility":true,"screenRecording":false},)"
       R"("engine":{"status":"error","name":"cua-driver","version":"0.41.2","error":"the helper \"quit\"\nat once"},)"
       R"("platform":"darwin","allowPhoneCalls":false,"phoneCall":false})",
       R"({"allowPhoneCalls":false,"controlHeld":false,"enabled":true,)"
       R"("engine":{"error":"the helper \"quit\"\nat once","name":"cua-driver","status":"error","version":"0.41.2"},)"
       R"("link":"signed-out","paused":false,"permissions":{"accessibility":true,"screenRecording":false},)"
       R"("phoneCall":false,"platform":"darwin"})"},
      {"a last action and a phone call", acting,
       R"({"enabled":true,"link":"connected","paused":false,"controlHeld":false,)"
       R"("permissions":{"accessibility":true,"screenRecording":false},"engine":{"status":"ready"},)"
       R"("platform":"linux","lastAction":{"tool":"click","at":"2026-01-02T03:04:05.678Z","ok":true},)"
       R"("allowPhoneCalls":true,"phoneCall":true})",
       R"({"allowPhoneCalls":true,"controlHeld":false,"enabled":true,"engine":{"status":"ready"},)"
       R"("lastAction":{"at":"2026-01-02T03:04:05.678Z","ok":true,"tool":"click"},"link":"connected",)"
       R"("paused":false,"permissions":{"accessibility":true,"screenRecording":false},"phoneCall":true,)"
       R"("platform":"linux"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_event_json(row.status), row.event);
    // Comparing the parsed event with the value next allows no difference but order, so a member
    // added to only one form fails here.
    EXPECT_EQ(to_compact(computer_status_to_value(row.status)), row.command);
    // The same members with the same values.
    EXPECT_EQ(Json::parse(row.event), computer_status_to_value(row.status));
  }
}

}  // namespace
}  // namespace orv::app
