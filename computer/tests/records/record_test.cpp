/*
 * Tests parse_relay_command, which turns a relay command object into one of two results. On
 * success it yields an id, a tool with typed or raw arguments, a deadline in milliseconds, and an
 * optional claim generation, approved target and call origin. On failure it yields an error with a
 * user-facing message. Checks run on the envelope first, then on the tool's own arguments, and a
 * failed parse still reports the id and claim generation it could read. The second parameter
 * decides whether browser_page counts as a known tool. The tool name table and the argument
 * readers are also tested alone.
 */
#include "records/record.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::computer {
namespace {

// A ticket made of a prefix and 43 letters, used by both the vault_fill and download_file rows; a
// ticket with a different prefix is rejected below.
const std::string kTicket = "orvvt_" + std::string(43, 'A');
const std::string kFileLink = "https://app.example.com/api/computer/file?t=" + kTicket;

Json command_with(std::string tool, Json args) {
  // A command whose envelope passes; each test changes fields from it.
  return Json{{"id", "cmd-0001"}, {"tool", std::move(tool)}, {"args", std::move(args)}, {"deadlineAt", 1.7e12}};
}

std::string rejection_of(const Json& command, bool browser = true) {
  // Returns <accepted> on success, so accepted and rejected rows compare in a single string
  // column.
  auto parsed = parse_relay_command(command, browser);
  return parsed ? std::string("<accepted>") : parsed.error().message;
}

TEST(CommandRecord, EnvelopeChecksInOrder) {
  struct Row {
    Json command;
    std::string message;
  };
  auto base = command_with("click", Json::object());
  auto with = [&](const char* key, Json value) {
    Json c = base;
    c[key] = std::move(value);
    return c;
  };
  auto without = [&](const char* key) {
    Json c = base;
    c.erase(key);
    return c;
  };
  // Each row breaks one field of an otherwise valid command. Ids must be text: abc, 65 characters
  // and a space all fail, while cmd-0001 passes. The message names a missing tool as undefined, a
  // null one as null, and any other by its value. claimGeneration must be a positive whole number
  // below 2^53, so 0, 5.0, -5, null and 9007199254740992 fail. approvedTarget fails as 64
  // upper-case A or 63 a, while 64 f passes in AcceptedFields. session or
  // creates_new_application_instance in args is refused whatever the tool.
  const std::vector<Row> rows = {
      {Json::array(), "Malformed command."},
      {Json("text"), "Malformed command."},
      {with("id", "abc"), "Malformed command id."},
      {with("id", 12345678), "Malformed command id."},
      {with("id", std::string(65, 'a')), "Malformed command id."},
      {with("id", "abcd efgh"), "Malformed command id."},
      {without("tool"), "This version of the desktop app can't do undefined."},
      {with("tool", nullptr), "This version of the desktop app can't do null."},
      {with("tool", 42), "This version of the desktop app can't do 42."},
      {with("tool", "format_disk"), "This version of the desktop app can't do format_disk."},
      {without("args"), "Malformed arguments."},
      {with("args", Json::array()), "Malformed arguments."},
      {without("deadlineAt"), "Malformed deadline."},
      {with("deadlineAt", "1700000000000"), "Malformed deadline."},
      {with("claimGeneration", 0), "Malformed claim generation."},
      {with("claimGeneration", Json::parse("5.0")), "Malformed claim generation."},
      {with("claimGeneration", -5), "Malformed claim generation."},
      {with("claimGeneration", nullptr), "Malformed claim generation."},
      {with("claimGeneration", 9007199254740992ULL), "Malformed claim generation."},
      {with("approvedTarget", std::string(64, 'A')), "Malformed approval."},
      {with("approvedTarget", std::string(63, 'a')), "Malformed approval."},
      {with("callOrigin", "desk"), "Malformed call origin."},
      {with("args", Json{{"urls", 1}, {"session", 2}}), "This computer doesn't allow session."},
      {with("args", Json{{"creates_new_application_instance", true}}),
       "This computer doesn't allow creates_new_application_instance."},
  };
  for (const auto& row : rows) EXPECT_EQ(rejection_of(row.command), row.message) << row.command.dump();
}

TEST(CommandRecord, RejectionKeepsIdAndClaimGeneration) {
  auto c = command_with("click", Json::object());
  c["id"] = "abc";
  c["claimGeneration"] = 7;
  auto parsed = parse_relay_command(c, false);
  ASSERT_FALSE(parsed);
  // The id abc fails its own check, yet the error still carries it along with claim generation 7.
  // An id that isn't text, or a command that isn't an object, leaves the error's id empty.
  EXPECT_EQ(parsed.error().id, "abc");
  EXPECT_EQ(parsed.error().claim_generation, 7u);

  c["id"] = 5;
  parsed = parse_relay_command(c, false);
  ASSERT_FALSE(parsed);
  EXPECT_FALSE(parsed.error().id);

  EXPECT_FALSE(parse_relay_command(Json::array(), false).error().id);
}

TEST(CommandRecord, AcceptedFields) {
  auto c = command_with("press_key", Json{{"key", "cmd+s"}});
  // The fraction is cut off, so 1700000000123.9 gives 1700000000123. 9007199254740991, which is
  // 2^53 - 1, is the largest claim generation kept.
  c["deadlineAt"] = 1700000000123.9;
  c["claimGeneration"] = 9007199254740991ULL;
  c["approvedTarget"] = std::string(64, 'f');
  c["callOrigin"] = "phone";
  // Unknown top-level keys are ignored, unlike the extra argument keys that the per-tool rows
  // reject.
  c["ignored"] = true;
  auto parsed = parse_relay_command(c, false);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->id, "cmd-0001");
  EXPECT_EQ(parsed->tool.tool, Tool::PressKey);
  EXPECT_EQ(parsed->tool.name(), "press_key");
  ASSERT_TRUE(parsed->tool.args());
  EXPECT_EQ(*parsed->tool.args(), (Json{{"key", "cmd+s"}}));
  EXPECT_EQ(parsed->deadline_ms, 1700000000123);
  EXPECT_EQ(parsed->claim_generation, 9007199254740991ULL);
  EXPECT_EQ(parsed->approved_target, std::string(64, 'f'));
  EXPECT_EQ(parsed->call_origin, CallOrigin::Phone);

  c.erase("claimGeneration");
  c["approvedTarget"] = nullptr;
  c["callOrigin"] = nullptr;
  // A deadline beyond the int64 range is held at INT64_MAX. A null approvedTarget or callOrigin
  // counts as absent rather than malformed.
  c["deadlineAt"] = 1e300;
  parsed = parse_relay_command(c, false);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->claim_generation);
  EXPECT_FALSE(parsed->approved_target);
  EXPECT_FALSE(parsed->call_origin);
  EXPECT_EQ(parsed->deadline_ms, INT64_MAX);
}

TEST(CommandRecord, ToolNamesInAllowListOrder) {
  // Every enum value from the first through BrowserPage round-trips through its name.
  for (int i = 0; i <= static_cast<int>(Tool::BrowserPage); ++i) {
    auto tool = static_cast<Tool>(i);
    EXPECT_EQ(tool_from_name(tool_name(tool)), tool);
  }
  EXPECT_EQ(tool_name(Tool::GetDesktopState), "get_desktop_state");
  EXPECT_EQ(tool_name(Tool::BrowserPage), "browser_page");
  EXPECT_FALSE(tool_from_name("launch_app"));
}

TEST(CommandRecord, BrowserPageNeedsItsFlag) {
  auto c = command_with("browser_page", Json{{"op", "read"}});
  // Without the flag, browser_page is refused as if the tool were unknown.
  EXPECT_EQ(rejection_of(c, false), "This version of the desktop app can't do browser_page.");
  auto parsed = parse_relay_command(c, true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->tool.args(), (Json{{"op", "read"}}));
}

TEST(CommandRecord, ToolArgumentTable) {
  struct Row {
    const char* tool;
    Json args;
    std::string message;  // "<accepted>" when the command passes
  };
  // run_command accepts at most 20000 characters of non-blank text, an empty cwd, and a
  // whole-number timeout from 1 to 300. For the timeout, 300.0 counts as whole, but 2.5 and the
  // text 5 do not. It refuses a null cwd, a NUL in the command or the cwd, a 1001-character cwd,
  // and any key besides command, cwd and timeout_seconds.
  const std::string cmd_msg = "run_command needs a command (up to 20000 characters).";
  std::string astral;
  // 20000 four-byte UTF-8 sequences: 20000 code points but 80000 bytes. The limit rejects this, so
  // it does not count by code point.
  for (int i = 0; i < 20000; ++i) astral += "\xF0\x9F\x98\x80";
  // open_app takes exactly one of name or bundle_id, and refuses a value that begins with - once
  // trimmed. Key names for press_key and hotkey must be text or null and free of NUL. They may not
  // begin with - unless the whole key is -, as in cmd+-. Modifiers must sit inside the key itself,
  // and even an empty modifiers list is refused.
  const std::vector<Row> rows = {
      // open_app
      {"open_app", {{"name", "Notes"}}, "<accepted>"},
      {"open_app", {{"bundle_id", "com.apple.Notes"}}, "<accepted>"},
      {"open_app", {{"name", "   "}}, "open_app takes an app name or bundle id."},
      {"open_app", {{"name", "Notes"}, {"path", "/x"}}, "open_app takes an app name or bundle id."},
      {"open_app", Json::object(), "open_app takes an app name or bundle id."},
      {"open_app", {{"name", "--args"}}, "An app name or bundle id can't begin with \"-\"."},
      {"open_app", {{"bundle_id", " -n"}}, "An app name or bundle id can't begin with \"-\"."},
      // press_key and hotkey values that a helper would read as options
      {"press_key", {{"key", "--help"}}, "A key name can't begin with \"-\"."},
      {"press_key", {{"key", "-"}}, "<accepted>"},
      {"press_key", {{"key", "cmd+-"}}, "<accepted>"},
      {"hotkey", {{"keys", {"cmd", "-v"}}}, "A key name can't begin with \"-\"."},
      {"hotkey", {{"keys", {"cmd", "-"}}}, "<accepted>"},
      // Key names the floor and the guard could not read, which the helper would still press
      {"press_key", {{"key", Json::array({"ctrl+cmd+q"})}}, "A key name must be text."},
      {"press_key", {{"key", 5}}, "A key name must be text."},
      {"press_key", {{"key", Json::object()}}, "A key name must be text."},
      {"hotkey", {{"keys", {"ctrl", "cmd", Json::array({"q"})}}}, "A key name must be text."},
      {"hotkey", {{"keys", {"cmd", 1}}}, "A key name must be text."},
      {"press_key", {{"key", nullptr}}, "<accepted>"},
      {"hotkey", {{"keys", {"cmd", nullptr}}}, "<accepted>"},
      {"hotkey", {{"keys", "ctrl+cmd+q"}}, "hotkey takes a list of key names."},
      {"hotkey", {{"keys", 7}}, "hotkey takes a list of key names."},
      {"hotkey", {{"keys", nullptr}}, "<accepted>"},
      // A NUL would cut the key where a helper reads it; modifiers beside the keys would reach a
      // helper unjudged (or be dropped by the other).
      {"press_key", {{"key", std::string("ctrl+cmd+q\0", 11)}}, "A key name can't hold a NUL character."},
      {"hotkey", {{"keys", {"ctrl", "cmd", std::string("q\0", 2)}}}, "A key name can't hold a NUL character."},
      {"press_key", {{"key", "q"}, {"modifiers", {"cmd", "ctrl"}}}, "press_key takes its modifiers in key, such as cmd+shift+k."},
      {"press_key", {{"key", "q"}, {"modifiers", Json::array()}}, "press_key takes its modifiers in key, such as cmd+shift+k."},
      {"hotkey", {{"keys", {"q"}}, {"modifiers", {"cmd", "ctrl"}}}, "hotkey takes its modifiers in keys, such as cmd, shift, k."},
      // open_url
      {"open_url", {{"url", "https://example.com/a"}}, "<accepted>"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "Only http and https links can be opened."},
      {"open_url", {{"url", "javascript:alert(1)"}}, "Only http and https links can be opened."},
      {"open_url", {{"url", "/relative"}}, "Only http and https links can be opened."},
      {"open_url", Json::object(), "Only http and https links can be opened."},
      // run_command
      {"run_command", {{"command", "ls"}, {"cwd", ""}, {"timeout_seconds", Json::parse("300.0")}}, "<accepted>"},
      {"run_command", {{"command", std::string(20000, 'a')}}, "<accepted>"},
      {"run_command", {{"command", std::string(20001, 'a')}}, cmd_msg},
      {"run_command", {{"command", astral}}, cmd_msg},
      {"run_command", {{"command", "   "}}, cmd_msg},
      {"run_command", {{"command", 5}}, cmd_msg},
      {"run_command", {{"command", "ls"}, {"shell", "sh"}}, "run_command takes command, cwd and timeout_seconds."},
      {"run_command", {{"command", "ls"}, {"cwd", nullptr}}, "Malformed cwd."},
      {"run_command", {{"command", std::string("rm -rf ~\0", 9)}}, "A command can't hold a NUL character."},
      {"run_command", {{"command", std::string("cat ~/.netrc\0x", 14)}}, "A command can't hold a NUL character."},
      {"run_command", {{"command", "ls"}, {"cwd", std::string("/tmp\0/x", 7)}}, "Malformed cwd."},
      {"run_command", {{"command", "ls"}, {"cwd", std::string(1001, 'a')}}, "Malformed cwd."},
      {"run_command", {{"command", "ls"}, {"timeout_seconds", 0}}, "timeout_seconds is 1-300."},
      {"run_command", {{"command", "ls"}, {"timeout_seconds", 301}}, "timeout_seconds is 1-300."},
      {"run_command", {{"command", "ls"}, {"timeout_seconds", 2.5}}, "timeout_seconds is 1-300."},
      {"run_command", {{"command", "ls"}, {"timeout_seconds", "5"}}, "timeout_seconds is 1-300."},
      // vault_fill
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:12"}, {"pid", 12}, {"delivery_mode", "background"}},
       "<accepted>"},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:12"}, {"text", "x"}},
       "vault_fill takes a ticket and where to type only."},
      {"vault_fill", {{"ticket", "orvdt_" + std::string(43, 'A')}, {"element_token", "s0123abcd:12"}},
       "Malformed vault ticket."},
      {"vault_fill", {{"element_token", "s0123abcd:12"}}, "Malformed vault ticket."},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123ABCD:12"}}, "vault_fill needs an element_token."},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:"}}, "vault_fill needs an element_token."},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:1"}, {"pid", nullptr}}, "Malformed pid."},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:1"}, {"window_id", 1.5}}, "Malformed window_id."},
      {"vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:1"}, {"delivery_mode", nullptr}},
       "Malformed delivery_mode."},
      // download_file
      {"download_file", {{"url", kFileLink}, {"file_name", "report.pdf"}}, "<accepted>"},
      {"download_file", {{"url", "http://localhost:3000/api/computer/file?t=" + kTicket}, {"file_name", "a.txt"}},
       "<accepted>"},
      {"download_file", {{"url", "http://example.com/api/computer/file?t=" + kTicket}, {"file_name", "a.txt"}},
       "download_file only fetches a ticketed Orvanta file link."},
      {"download_file", {{"url", "https://x.com/api/computer/file?a=1&t=" + kTicket + "&t=2"}, {"file_name", "a"}},
       "<accepted>"},
      {"download_file", {{"url", "https://x.com/api/computer/file?t=2&t=" + kTicket}, {"file_name", "a"}},
       "download_file only fetches a ticketed Orvanta file link."},
      {"download_file", {{"url", "https://x.com/api/computer/files?t=" + kTicket}, {"file_name", "a"}},
       "download_file only fetches a ticketed Orvanta file link."},
      {"download_file", {{"url", "https://x.com/api/computer/file"}, {"file_name", "a"}},
       "download_file only fetches a ticketed Orvanta file link."},
      {"download_file", {{"url", kFileLink}, {"file_name", ".bashrc"}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}, {"file_name", "a/b"}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}, {"file_name", std::string(201, 'a')}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}, {"file_name", ""}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}, {"file_name", std::string("a\0b", 3)}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}}, "download_file needs a plain file name."},
      {"download_file", {{"url", kFileLink}, {"file_name", "a"}, {"x", 1}}, "download_file takes url and file_name."},
      // voice_attest_for_phone
      {"voice_attest_for_phone", {{"request_id", "req-12345"}}, "<accepted>"},
      {"voice_attest_for_phone", {{"request_id", "short"}}, "voice_attest_for_phone takes request_id only."},
      {"voice_attest_for_phone", {{"request_id", "req-12345"}, {"x", 1}}, "voice_attest_for_phone takes request_id only."},
      // browser_page
      {"browser_page", {{"op", "act"}, {"action", "click"}, {"target", "Buy"}, {"amount", 10000}}, "<accepted>"},
      {"browser_page", Json::object(), "browser_page needs op read or act."},
      {"browser_page", {{"op", "act"}, {"action", "press"}, {"text", std::string("Enter\0", 6)}}, "Malformed text."},
      {"browser_page", {{"op", "write"}}, "browser_page needs op read or act."},
      {"browser_page", {{"op", "read"}, {"frame", 1}},
       "browser_page takes op, view, action, target, text, url, direction, amount and tab."},
      {"browser_page", {{"op", "read"}, {"view", "html"}}, "browser_page reads a snapshot, a screenshot or the tabs."},
      {"browser_page", {{"op", "act"}, {"action", "hover"}}, "Unknown page action."},
      {"browser_page", {{"op", "act"}, {"target", 3}}, "Malformed target."},
      {"browser_page", {{"op", "act"}, {"tab", 3}}, "Malformed tab."},
      {"browser_page", {{"op", "act"}, {"amount", 10001}}, "Malformed amount."},
      {"browser_page", {{"op", "act"}, {"amount", 0}}, "Malformed amount."},
      {"browser_page", {{"op", "act"}, {"amount", Json::parse("3.0")}}, "Malformed amount."},
      {"browser_page", {{"op", "act"}, {"url", "ftp://x/"}}, "Only http and https links can be opened."},
      {"browser_page", {{"op", "act"}, {"url", 5}}, "Only http and https links can be opened."},
  };
  // For download_file, the link needs the path /api/computer/file with the ticket as the first t
  // parameter. https passes on every host shown, and http passes only for localhost. File names
  // must be non-empty, not 201 characters long, and hold no slash, NUL or leading dot.
  // browser_page takes amount as a whole number from 1 to 10000, and refuses 3.0. vault_fill needs
  // kTicket's prefix and a token with lower-case hex, and refuses text or a null pid or
  // delivery_mode.
  for (const auto& row : rows)
    EXPECT_EQ(rejection_of(command_with(row.tool, row.args)), row.message) << row.tool << " " << row.args.dump();
}

TEST(CommandRecord, TypedPayloads) {
  auto run = parse_relay_command(command_with("run_command", {{"command", " ls -la "}, {"cwd", "~/x"}, {"timeout_seconds", 30}}), false);
  ASSERT_TRUE(run);
  const auto& args = std::get<RunCommandArgs>(run->tool.payload);
  // The command keeps its surrounding spaces, and a tool with a typed payload has no raw args.
  EXPECT_EQ(args.command, " ls -la ");
  EXPECT_EQ(args.cwd, "~/x");
  EXPECT_EQ(args.timeout_seconds, 30);
  EXPECT_FALSE(run->tool.args());

  auto open = parse_relay_command(command_with("open_url", {{"url", "HTTPS://Example.com/a?b#c"}}), false);
  ASSERT_TRUE(open);
  // The link is kept in URL-standard form: scheme and host are lower-cased, and the query and
  // fragment are left as given.
  EXPECT_EQ(std::get<Url>(open->tool.payload).href(), "https://example.com/a?b#c");

  auto fill = parse_relay_command(
      command_with("vault_fill", {{"ticket", kTicket}, {"element_token", "s0123abcd:7"}, {"window_id", Json::parse("4.0")}}),
      false);
  ASSERT_TRUE(fill);
  // window_id 4.0 is a whole number and reads as 4, and an absent delivery_mode stays empty.
  EXPECT_EQ(std::get<VaultFillArgs>(fill->tool.payload).window_id, 4);
  EXPECT_FALSE(std::get<VaultFillArgs>(fill->tool.payload).delivery_mode);

  auto voice = parse_relay_command(command_with("voice_attest_for_phone", {{"request_id", "req-12345"}}), false);
  ASSERT_TRUE(voice);
  EXPECT_EQ(std::get<VoiceAttestArgs>(voice->tool.payload).request_id, "req-12345");
}

TEST(CommandRecord, ArgHelpers) {
  Json args{{"a", "  "}, {"b", " x "}, {"n", 30.0}, {"f", 1.5}, {"s", "1"}};
  // read_string_arg treats whitespace-only text as absent but keeps the spaces around any other
  // text.
  EXPECT_FALSE(read_string_arg(args, "a"));
  EXPECT_EQ(read_string_arg(args, "b"), " x ");
  EXPECT_FALSE(read_string_arg(args, "missing"));
  // read_integer_arg gives an expected that holds an optional. A missing key is a success with no
  // value, and 30.0 reads as 30. 1.5 or the text 1 yields the caller's message as the error.
  EXPECT_EQ(*read_integer_arg(args, "n", "bad"), 30);
  EXPECT_EQ(*read_integer_arg(args, "missing", "bad"), std::nullopt);
  EXPECT_EQ(read_integer_arg(args, "f", "bad").error(), "bad");
  EXPECT_EQ(read_integer_arg(args, "s", "bad").error(), "bad");
  // A token is s, exactly eight hex digits, a colon and a decimal index. Seven digits, a different
  // first letter, or a letter in the index all fail.
  EXPECT_TRUE(is_element_token("s0123abcd:0"));
  EXPECT_FALSE(is_element_token("s0123abc:0"));
  EXPECT_FALSE(is_element_token("x0123abcd:0"));
  EXPECT_FALSE(is_element_token("s0123abcd:1a"));
}

}  // namespace
}  // namespace orv::computer
