/*
 * Checks the wake-word commands through the voice fixture's application. Asking to enable answers
 * with the status plus an explanation, yet stores false, emits the status to the main window and
 * refreshes the tray once per change; reading the status changes nothing. A second test shows that
 * the enabled argument is checked before the caller's origin.
 */
#include "voice/wake_word.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

// The status JSON byte for byte as the commands answer it with the switch off. kExplained adds the
// error field before available.
constexpr const char* kOff =
    R"({"enabled":false,"phrase":"Hey Orvant","custom":true,"microphone":"unknown","listening":false,"available":false})";
constexpr const char* kExplained =
    "{\"enabled\":false,\"phrase\":\"Hey Orvant\",\"custom\":true,\"microphone\":\"unknown\",\"listening\":false,"
    "\"error\":\"The \xE2\x80\x9CHey Orvant\xE2\x80\x9D model isn't in this version of the app yet.\",\"available\":false}";

TEST(WakeWord, EnablingIsAnsweredWithTheExplanationAndStoredFalse) {
  VoiceApp v;
  v.app->subscribe("voice", "wakeword://status");
  // A stored true is reported as it stands until the switch is next used.
  v.shell->settings->change([](Settings& s) { s.wake_word_enabled = true; });
  auto status = v.main_call("wake_word_status");
  ASSERT_TRUE(status.ok);
  // Position 11 is where "false" begins in kOff, so this expects the same status with enabled
  // true: the stored value as it stands.
  EXPECT_EQ(status.body, std::string(kOff).replace(11, 5, "true"));
  EXPECT_EQ(v.tray_refreshes.load(), 0) << "reading the status changes nothing";

  auto enabled = v.main_call("wake_word_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(enabled.ok);
  EXPECT_EQ(enabled.body, kExplained);
  EXPECT_EQ(v.payloads("main", "wakeword://status"), std::vector<std::string>{kExplained});
  // Asking to enable leaves false in the settings, with one tray refresh for the change.
  EXPECT_FALSE(settings_snapshot(*v.shell->settings).wake_word_enabled);
  EXPECT_EQ(v.tray_refreshes.load(), 1);

  auto disabled = v.main_call("wake_word_set_enabled", Json{{"enabled", false}});
  EXPECT_EQ(disabled.body, kOff);
  EXPECT_EQ(v.payloads("main", "wakeword://status").back(), kOff);
  EXPECT_EQ(v.tray_refreshes.load(), 2);
  std::ifstream file(v.shell->settings->path());
  std::string text{std::istreambuf_iterator<char>(file), {}};
  // The settings file on disk holds the false as well, not only the in-memory store.
  EXPECT_NE(text.find("\"wakeWordEnabled\": false"), std::string::npos) << text;
  // The overlay never hears it, even on the app origin.
  for (const auto& e : v.app->emitted()) EXPECT_NE(e.label, "voice");
}

TEST(WakeWord, ArgumentsFirstThenTheAppOrigin) {
  VoiceApp v;
  using test::Caller;
  // A wrongly typed argument is reported even from a foreign origin, so argument checks run before
  // the origin check.
  EXPECT_EQ(v.app->call(Caller("main").at("https://evil.example/"), "wake_word_set_enabled", Json{{"enabled", "yes"}})
                .wait()
                ->error_text(),
            "Command wake_word_set_enabled: the argument enabled must be true or false");
  EXPECT_EQ(v.app->call(Caller("main").at("https://evil.example/"), "wake_word_set_enabled", Json{{"enabled", true}})
                .wait()
                ->error_text(),
            "Not allowed.");
  EXPECT_EQ(v.app->call(Caller("main").at("https://evil.example/"), "wake_word_status").wait()->error_text(),
            "Not allowed.");
  // Refused calls leave no wake error behind.
  EXPECT_EQ(v.shell->wake_error(), std::nullopt);
}

}  // namespace
}  // namespace orv::app::voice
