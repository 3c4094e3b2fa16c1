/*
 * Checks `evaluate_guard`, which takes a step target and an optional approved hash and returns one
 * of three verdicts: allow, refuse with a fixed message, or ask the person for approval with a
 * reason. `desktop` and `browser` build a target whose element is known. `with` changes one fact
 * on a copy, and `verdict` turns the decision into one string, so each table row is a single
 * string comparison. The table tests run every row and name a failing row by its `why` text. The
 * remaining tests check the approval hash round trip, the facts shown to the person, and the
 * exposed helpers for app names, payment words and text inputs.
 */
#include "safety/guard.h"

#include <gtest/gtest.h>

namespace orv::computer::safety {
namespace {

// Rows expect "refuse: " followed by exactly this text, so any change to the guard's wording must
// be made here too. It is expected for typing, a typing key, a paste or a pasting middle click
// when `elementKnown` is false.
const std::string kFieldUnknown =
    "This computer couldn't tell which field the text would go into, or whether it's a password field, so nothing "
    "was typed. Read the window again and name the field.";
// Expected for typing or pasting into a secret field: a secure role, a textfield, edit or spaced
// "text  field" role named Password or PIN, the password input type, or the one-time-code
// autocomplete.
const std::string kSecret =
    "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.";
// Expected when the hash passed as approved differs from the target's current hash.
// `ApprovedTargets` shows this applies even to a step that would otherwise be allowed.
const std::string kChanged =
    "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.";

// A compact description of a verdict for tables: "allow", "refuse: <text>" or "approve: <reason>".
std::string verdict(const StepTarget& t, std::optional<std::string> approved = std::nullopt) {
  // Each decision is read as exactly one of three kinds. When it is neither allowed nor refused,
  // `needs_approval()` is dereferenced directly to take its reason.
  auto d = evaluate_guard(t, approved);
  if (d.allowed()) return "allow";
  if (auto r = d.refusal()) return "refuse: " + r->message;
  return "approve: " + d.needs_approval()->reason;
}

// Defaults to a known element in the app "Notes", so a row sets only the fact it tests. A row that
// wants an unknown element clears `elementKnown`, and the "no app" row resets `app`.
StepTarget desktop(std::string action, std::string app = "Notes") {
  StepTarget t;
  t.action = std::move(action);
  t.app = std::move(app);
  t.surface = Surface::Desktop;
  t.elementKnown = true;
  return t;
}

// Sets no app, so for browser rows the url, window title and element decide the verdict. The "not
// a url" row shows that an unparsable url gets no payment reason.
StepTarget browser(std::string action, std::string url) {
  StepTarget t;
  t.action = std::move(action);
  t.url = std::move(url);
  t.surface = Surface::Browser;
  t.elementKnown = true;
  return t;
}

// `why` is streamed into each failing expectation, so a failure names its row rather than an
// index.
struct Row {
  StepTarget target;
  std::string want;
  const char* why;
};

// Takes the target by value, so each row changes its own copy of what the builder returned and no
// two rows share state.
template <class F>
StepTarget with(StepTarget t, F change) {
  change(t);
  return t;
}

// Several rows pin the order of the checks. On a checkout url, "Place order" gets the payment
// reason, not the consequential one. "Send feedback" typed into a textbox is allowed, because a
// field's action-like name matters only for clicks and Enter. Arrow keys are allowed with no
// element, while letter and space keys without a known element are refused as typing.
TEST(Guard, DecisionTable) {
  // The reasons are compared whole, including suffixes: the "no app" row expects this reason
  // followed by " (no app was in front)".
  const std::string unknown = "approve: this computer couldn't tell what the step would act on";
  const std::string payment = "approve: it's on a checkout or payment page";
  const std::string consequential = "approve: it may pay, buy, send, post, submit or delete";
  const std::string enter = "approve: pressing Enter there may send a message or submit a form";
  // Example from the "terminal name normalised" row: "  Windows   Terminal.exe" is trimmed, its
  // spaces collapsed, ".exe" dropped and the text lower-cased to "windows terminal", which the
  // guard treats as a terminal. Example of a shortcut row: "cmd+backspace" needs approval as
  // deleting, while "shift+delete" is allowed because shift is not a deleting modifier.
  const std::vector<Row> rows = {
      // Typing checks.
      {with(desktop("type_text"), [](auto& t) { t.elementKnown = false; }), "refuse: " + kFieldUnknown, "field unknown"},
      {with(desktop("type_text"), [](auto& t) { t.role = "AXSecureTextField"; }), "refuse: " + kSecret, "secure role"},
      {with(desktop("type_text"), [](auto& t) { t.role = "textfield"; t.name = "Password"; }), "refuse: " + kSecret,
       "desktop textfield judged as axtextfield"},
      {with(desktop("type_text"), [](auto& t) { t.role = "edit"; t.name = "PIN"; }), "refuse: " + kSecret,
       "edit judged as textbox"},
      {with(browser("fill", "https://site.example/login"), [](auto& t) { t.role = "textfield"; t.name = "Password"; }),
       "refuse: " + kSecret, "browser textfield judged as textbox"},
      {with(browser("fill", "https://site.example/x"), [](auto& t) { t.role = "textbox"; t.fieldType = "password"; }),
       "refuse: " + kSecret, "password input type"},
      {with(browser("type", "https://site.example/x"), [](auto& t) { t.role = "textbox"; t.autocomplete = "one-time-code"; }),
       "refuse: " + kSecret, "secret autocomplete"},
      {with(desktop("type_text"), [](auto& t) { t.role = "AXTextArea"; t.name = "Body"; }), "allow", "plain text area"},
      {with(desktop("press_key"), [](auto& t) { t.key = "a"; t.role = "textbox"; t.name = "Body"; }), "allow",
       "typing key into a known text box"},
      {with(desktop("press_key"), [](auto& t) { t.key = "a"; t.elementKnown = false; }), "refuse: " + kFieldUnknown,
       "typing key into an unknown field"},
      {with(desktop("press_key"), [](auto& t) { t.key = "space"; t.role = "button"; t.name = "OK"; }), "allow",
       "space on a known button"},
      {with(desktop("press_key"), [](auto& t) { t.key = "space"; t.elementKnown = false; }),
       "refuse: " + kFieldUnknown, "space counts as typing"},
      // Shortcuts and apps.
      {with(desktop("press_key"), [](auto& t) { t.key = "cmd+s"; }), "allow", "plain shortcut"},
      {with(desktop("press_key", "Terminal"), [](auto& t) { t.key = "cmd+s"; }),
       "approve: anything typed or pressed in a terminal can run commands", "terminal"},
      {with(desktop("click", "  Windows   Terminal.exe"), [](auto& t) { t.name = "x"; }),
       "approve: anything typed or pressed in a terminal can run commands", "terminal name normalised"},
      {with(desktop("click", "Code"), [](auto& t) { t.window = "Windows PowerShell"; t.name = "x"; }),
       "approve: anything typed or pressed in a terminal can run commands", "terminal window title"},
      {with(desktop("click", "System Settings.app"), [](auto& t) { t.name = "Wi-Fi"; }),
       "approve: it changes system settings, security or saved passwords", "settings app"},
      {with(desktop("click", "Apple Passwords"), [](auto& t) { t.name = "x"; }),
       "approve: it changes system settings, security or saved passwords", "password app by word"},
      {with(desktop("hotkey", "Finder"), [](auto& t) { t.key = "cmd+backspace"; }), "approve: that shortcut deletes",
       "deleting shortcut"},
      {with(desktop("hotkey", "Finder"), [](auto& t) { t.key = "shift+delete"; }), "allow", "shift is no deleting modifier"},
      {with(desktop("press_key", "Finder"), [](auto& t) { t.key = " Control + ForwardDelete"; }),
       "approve: that shortcut deletes", "pieces trimmed and lower-cased"},
      // Desktop step without an app.
      {with(desktop("click"), [](auto& t) { t.app.reset(); t.name = "OK"; }),
       "approve: this computer couldn't tell what the step would act on (no app was in front)", "no app"},
      // Pages.
      {with(browser("click", "https://shop.example/products"), [](auto& t) { t.name = "Place order"; t.role = "button"; }),
       consequential, "consequential control"},
      {with(browser("click", "https://shop.example/cart/checkout"), [](auto& t) { t.name = "Place order"; }), payment,
       "payment path tried first"},
      {with(browser("click", "https://pay.example.com/x"), [](auto& t) { t.name = "Next"; }), payment, "payment host"},
      {with(browser("click", "https://connect.stripe.com/x"), [](auto& t) { t.name = "Next"; }), payment,
       "payment service subdomain"},
      {with(browser("click", "https://notstripe.com/x"), [](auto& t) { t.name = "Next"; }), "allow",
       "look-alike domain"},
      {with(browser("click", "https://shop.example/x"), [](auto& t) { t.window = "Shopping Cart - Shop"; t.name = "Next"; }),
       payment, "payment title"},
      {with(browser("press", "https://shop.example/checkout"), [](auto& t) { t.key = "Tab"; }), "allow",
       "tab is not acting"},
      {with(browser("fill", "https://shop.example/checkout"), [](auto& t) { t.role = "textbox"; t.name = "Name"; }), payment,
       "typing on a payment page"},
      {with(browser("click", "not a url"), [](auto& t) { t.name = "Next"; }), "allow", "unparsable url"},
      // Element reasons.
      {with(desktop("click"), [](auto& t) { t.elementKnown = false; }), unknown, "unknown element"},
      {with(desktop("click", "Mail"), [](auto& t) { t.name = "Send"; t.role = "AXButton"; }), consequential, "send button"},
      {with(desktop("type_text", "Mail"), [](auto& t) { t.name = "Send feedback"; t.role = "textbox"; }), "allow",
       "typing into a field named like an action"},
      {with(desktop("press_key", "Chat"), [](auto& t) { t.key = "enter"; t.name = "Message"; t.role = "textbox"; }), enter,
       "enter in a text box"},
      {with(desktop("press_key", "Chat"), [](auto& t) { t.key = "Return"; t.name = "Post"; t.role = "textbox"; }), enter,
       "enter in a text box named like an action"},
      {with(desktop("press_key", "Chat"), [](auto& t) { t.key = "enter"; t.name = "Find"; t.role = "textbox"; t.fieldType = "search"; }),
       "allow", "enter in a search field"},
      {with(desktop("press_key", "Chat"), [](auto& t) { t.key = "enter"; t.elementKnown = false; }), unknown,
       "enter with an unknown element"},
      {with(desktop("press_key", "Mail"), [](auto& t) { t.key = "enter"; t.name = "Delete"; t.role = "button"; }),
       consequential, "enter on a consequential button"},
      {with(desktop("press_key"), [](auto& t) { t.key = "down"; t.elementKnown = false; }), "allow",
       "arrow key needs no element"},
      // Names, titles and roles read as a person reads them: any white space is one space, and
      // invisible characters are no letters.
      {with(browser("click", "https://shop.example/products"), [](auto& t) { t.name = "Place  order"; }),
       consequential, "two spaces"},
      {with(browser("click", "https://shop.example/products"), [](auto& t) { t.name = "Place\u00a0order"; }),
       consequential, "no-break space"},
      {with(browser("click", "https://shop.example/products"), [](auto& t) { t.name = "Place\norder"; }),
       consequential, "line break"},
      {with(browser("click", "https://shop.example/products"), [](auto& t) { t.name = "Pla\u00adce or\u200bder"; }),
       consequential, "soft hyphen and zero-width space"},
      {with(desktop("click", "Mail"), [](auto& t) { t.name = "Cancel my\u00a0membership"; }), consequential,
       "no-break space in a longer phrase"},
      {with(browser("click", "https://shop.example/x"), [](auto& t) { t.window = "Shopping\u00a0Cart - Shop"; t.name = "Next"; }),
       payment, "payment title with a no-break space"},
      {with(desktop("click", "Code"), [](auto& t) { t.window = "Windows  Terminal"; t.name = "x"; }),
       "approve: anything typed or pressed in a terminal can run commands", "terminal title with two spaces"},
      {with(desktop("type_text"), [](auto& t) { t.role = "text  field"; t.name = "Password"; }), "refuse: " + kSecret,
       "role with two spaces"},
      // Deleting shortcuts in every spelling the key readers take.
      {with(desktop("hotkey", "Finder"), [](auto& t) { t.key = "\u2318+backspace"; }), "approve: that shortcut deletes",
       "command symbol"},
      {with(desktop("hotkey", "Finder"), [](auto& t) { t.key = "super+backspace"; }), "approve: that shortcut deletes",
       "super"},
      {with(desktop("press_key", "Finder"), [](auto& t) { t.key = "\u2303+forwarddelete"; }),
       "approve: that shortcut deletes", "control symbol"},
      // Pasting is typing: into a secret field, an unknown field, or a known plain one.
      {with(desktop("hotkey"), [](auto& t) { t.key = "cmd+v"; t.role = "AXSecureTextField"; }), "refuse: " + kSecret,
       "paste into a password field"},
      {with(desktop("press_key"), [](auto& t) { t.key = "shift+insert"; t.role = "AXTextField"; t.name = "Password"; }),
       "refuse: " + kSecret, "shift+insert into a password field"},
      {with(desktop("hotkey"), [](auto& t) { t.key = "cmd+v"; t.elementKnown = false; }), "refuse: " + kFieldUnknown,
       "paste into an unknown field"},
      {with(browser("press", "https://site.example/login"), [](auto& t) { t.key = "Meta+v"; t.role = "textbox"; t.fieldType = "password"; }),
       "refuse: " + kSecret, "browser paste into a password input"},
      {with(desktop("hotkey"), [](auto& t) { t.key = "cmd+v"; t.role = "AXTextArea"; t.name = "Body"; }), "allow",
       "paste into a plain text area"},
      // A line break in typed text presses Enter.
      {with(desktop("type_text", "Chat"), [](auto& t) { t.role = "textbox"; t.name = "Message"; t.typing_presses_enter = true; }),
       enter, "typing then Enter in a message field"},
      {with(desktop("type_text", "Chat"), [](auto& t) { t.role = "textbox"; t.name = "Find"; t.fieldType = "search"; t.typing_presses_enter = true; }),
       "allow", "typing then Enter in a search field"},
      {with(browser("type", "https://mail.example/inbox"), [](auto& t) { t.role = "textbox"; t.name = "Reply"; t.typing_presses_enter = true; }),
       enter, "browser typing then Enter"},
      {with(desktop("type_text", "Chat"), [](auto& t) { t.role = "textbox"; t.name = "Message"; }), "allow",
       "typing without Enter"},
  };
  // `EXPECT_EQ` rather than `ASSERT_EQ`, so every row is checked even after one fails.
  for (const auto& row : rows) EXPECT_EQ(verdict(row.target), row.want) << row.why;
}

// Keys as the desktop helper of this platform presses them, and a click whose button pastes.
TEST(Guard, KeysAsTheDesktopHelperPressesThem) {
  const std::string enter = "approve: pressing Enter there may send a message or submit a form";
  // A textbox named "Message" in "Chat" is a field where Enter may send, so each Enter spelling
  // given here should need approval.
  auto message = [](std::string key) {
    return with(desktop("press_key", "Chat"), [&](auto& t) { t.key = key; t.name = "Message"; t.role = "textbox"; });
  };
  // A plain `AXTextField` named "Password" counts as secret, so a key that pastes into it is
  // refused, and the same key via `press_key` or `hotkey` must give the same verdict.
  auto password = [](std::string action, std::string key) {
    return with(desktop(action), [&](auto& t) { t.key = key; t.role = "AXTextField"; t.name = "Password"; });
  };
  // `click_pastes` is set before the row's own change runs, so a row can still override it.
  auto middle_click = [](auto change) {
    return with(desktop("click"), [&](auto& t) { t.click_pastes = true; change(t); });
  };
  // Rows inside `#ifdef __linux__` hold only where the helper's own names apply: keypadenter as
  // Enter, help as Insert, super as Control, and a pasting middle click. The rows after it hold on
  // every build. "help" alone is allowed even on a password field, since Insert without Shift
  // pastes nothing. keypadenter in a browser is allowed because browser keys are not read by the
  // desktop helper's names.
  const std::vector<Row> rows = {
#ifdef __linux__
      {message("keypadenter"), enter, "the keypad's Enter"},
      {message("shift + NumpadEnter"), enter, "the keypad's Enter with a modifier, in any case"},
      {password("press_key", "shift+help"), "refuse: " + kSecret, "help is Insert: Shift+Insert pastes"},
      {password("hotkey", "super+v"), "refuse: " + kSecret, "super is Control: Control+V pastes"},
      {with(desktop("press_key"), [](auto& t) { t.key = "shift+help"; t.elementKnown = false; }),
       "refuse: " + kFieldUnknown, "a paste into an unknown field"},
      {middle_click([](auto& t) { t.role = "AXSecureTextField"; }), "refuse: " + kSecret, "middle click on a secret field"},
      {middle_click([](auto& t) { t.role = "textbox"; t.fieldType = "password"; }), "refuse: " + kSecret,
       "middle click on a password input"},
      {middle_click([](auto& t) { t.elementKnown = false; }), "refuse: " + kFieldUnknown, "middle click on no known field"},
#endif
      {message("return"), enter, "Return"},
      {password("press_key", "help"), "allow", "Insert alone pastes nothing"},
      {with(desktop("press_key"), [](auto& t) { t.key = "help"; t.name = "x"; }), "allow", "help alone"},
      {with(browser("press", "https://mail.example/inbox"), [](auto& t) { t.key = "keypadenter"; t.role = "textbox"; t.name = "Reply"; }),
       "allow", "a browser's keys are no desktop helper's"},
      {middle_click([](auto& t) { t.role = "AXTextArea"; t.name = "Body"; }), "allow", "middle click into a plain text area"},
  };
  // Same loop as the decision table: every row runs, and a failure is labelled with its `why`.
  for (const auto& row : rows) EXPECT_EQ(verdict(row.target), row.want) << row.why;
}

// Linux terminals, by each name the desktop helper may report for their windows (the window
// class in either part, the desktop entry's id or name).
TEST(Guard, TerminalsOfThisDesktop) {
  // Not inside `#ifdef __linux__`, so every name below is judged the same way on every build.
  const std::string terminal = "approve: anything typed or pressed in a terminal can run commands";
  // Names match whole after trimming and case folding: "  Tilda  " matches, but "kitty-cat",
  // "konsole-profile", "st.example" and "Foot Locker" show that starting like a terminal's name is
  // not enough. "Console" alone is not a terminal.
  const std::vector<std::pair<std::string, bool>> apps = {
      {"gnome-terminal-server", true}, {"Gnome-terminal", true},  {"org.gnome.Terminal", true},
      {"org.gnome.Terminal.desktop", true}, {"XTerm", true},      {"UXTerm", true},
      {"debian-xterm", true},          {"URxvt", true},           {"rxvt-unicode", true},
      {"kitty", true},                 {"Alacritty", true},       {"org.wezfurlong.wezterm", true},
      {"foot", true},                  {"footclient", true},      {"konsole", true},
      {"org.kde.konsole", true},       {"Konsole.desktop", true}, {"tilix", true},
      {"com.gexperts.Tilix", true},    {"Terminator", true},      {"st-256color", true},
      {"St", true},                    {"guake", true},           {"kgx", true},
      {"org.gnome.Console", true},     {"org.gnome.Ptyxis", true}, {"Yakuake", true},
      {"xfce4-terminal", true},        {"  Tilda  ", true},       {"Black Box", true},
      {"com.raggesilver.BlackBox", true}, {"cool-retro-term", true}, {"Contour", true},
      {"org.contourterminal.Contour", true}, {"rio", true},        {"zutty", true},
      // Not terminals: other programs, and names that only begin like one.
      {"firefox", false},              {"org.gnome.Nautilus", false}, {"steam", false},
      {"Foot Locker", false},          {"kitty-cat", false},       {"org.kde.dolphin", false},
      {"konsole-profile", false},      {"st.example", false},      {"Console", false},
  };
  // Each app is typed into a plain text area, which on its own is allowed, so only terminal
  // detection can change the verdict.
  for (const auto& [app, is_terminal] : apps) {
    auto t = with(desktop("type_text", app), [](auto& t) { t.role = "AXTextArea"; t.name = "Body"; });
    EXPECT_EQ(verdict(t), is_terminal ? terminal : "allow") << app;
  }
  // By the app's id where its name says nothing (GNOME's Console, a translated GNOME Terminal).
  const std::vector<std::pair<std::pair<std::string, std::string>, bool>> ids = {
      {{"Console", "org.gnome.Console"}, true},
      {{"Terminal", "org.gnome.Terminal.desktop"}, true},
      {{"Терминал", "org.gnome.Terminal"}, true},
      {{"Black Box", "com.raggesilver.BlackBox"}, true},
      {{"Files", "org.gnome.Nautilus"}, false},
      {{"Console", "org.example.GameConsole"}, false},
  };
  // The id decides when the name does not: "Console" with "org.gnome.Console" is a terminal, but
  // with "org.example.GameConsole" it is not. An id ending in ".desktop" still matches.
  for (const auto& [names, is_terminal] : ids) {
    // Capturing by reference is fine here because `with` calls the lambda before returning, while
    // `names` is still in scope.
    auto t = with(desktop("type_text", names.first), [&](auto& t) {
      t.appId = names.second;
      t.role = "AXTextArea";
      t.name = "Body";
    });
    EXPECT_EQ(verdict(t), is_terminal ? terminal : "allow") << names.second;
  }
}

// The approval carries the target's hash and its JSON. Passing that same hash back as approved
// turns the need for approval into an allow.
TEST(Guard, ApprovedTargets) {
  auto t = with(desktop("click", "Mail"), [](auto& t) { t.name = "Send"; });
  auto decision = evaluate_guard(t, std::nullopt);
  ASSERT_TRUE(decision.needs_approval());
  const auto& need = *decision.needs_approval();
  EXPECT_EQ(need.target_hash, approval_hash(t));
  EXPECT_EQ(need.target, approval_target_json(t));
  EXPECT_EQ(verdict(t, need.target_hash), "allow");
  std::string off_by_one = need.target_hash;
  // Changes the eleventh character to a different letter whatever it was, so the hash always
  // differs. This needs a hash at least eleven characters long.
  off_by_one[10] = off_by_one[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(verdict(t, off_by_one), "refuse: " + kChanged);

  // A step that needs no approval is still refused when its approval no longer matches.
  auto plain = desktop("press_key");
  plain.key = "cmd+s";
  // `off_by_one` was derived from the Mail "Send" target's hash, so for `plain` it is a mismatch
  // and the step is refused rather than allowed.
  EXPECT_EQ(verdict(plain, approval_hash(plain)), "allow");
  EXPECT_EQ(verdict(plain, off_by_one), "refuse: " + kChanged);

  // Whether typing ends with Enter is no part of the approval target.
  auto typed = with(desktop("type_text", "Chat"), [](auto& t) { t.role = "textbox"; t.name = "Message"; });
  auto typed_then_enter = typed;
  typed_then_enter.typing_presses_enter = true;
  // `approval_hash` ignores `typing_presses_enter`: both targets give the same hash.
  EXPECT_EQ(approval_hash(typed), approval_hash(typed_then_enter));

  // Typing into an unknown field is refused even when approved.
  auto typing = desktop("type_text");
  typing.elementKnown = false;
  // A matching approval does not lift the unknown-field refusal for typing.
  EXPECT_EQ(verdict(typing, approval_hash(typing)), "refuse: " + kFieldUnknown);
}

// The facts shown to the person are trimmed and cleaned. `autocomplete` and `point` are left out,
// while an empty role is kept as "".
TEST(Guard, FactsAreReadable) {
  auto t = with(desktop("click", "  Mail  "), [](auto& t) {
    t.name = "  a\nb ";
    // 301 characters, one over the window limit pinned below.
    t.window = std::string(301, 'w');
    t.role = "";
    t.autocomplete = "off";
    t.point = "1,2";
  });
  // Overrides the name set inside `with`. "Send  \n now" becomes "Send now" in the facts because
  // the line break and spaces collapse into one space.
  t.name = "Send  \n now";
  auto decision = evaluate_guard(t, std::nullopt);
  ASSERT_TRUE(decision.needs_approval());
  const Json& facts = decision.needs_approval()->facts;
  EXPECT_EQ(facts["name"], "Send now");
  EXPECT_EQ(facts["app"], "Mail");
  EXPECT_EQ(facts["role"], "");
  // 301 characters are cut to 299 plus an ellipsis, giving 300 characters in all.
  EXPECT_EQ(facts["window"], std::string(299, 'w') + "\u2026");
  EXPECT_EQ(facts["surface"], "desktop");
  EXPECT_EQ(facts["action"], "click");
  EXPECT_EQ(facts["elementKnown"], true);
  EXPECT_FALSE(facts.contains("autocomplete"));
  EXPECT_FALSE(facts.contains("point"));
  // "action" is the first key in the compact JSON of the facts.
  EXPECT_EQ(to_compact(facts).substr(0, 10), R"({"action":)");

  // Exactly 300 characters are kept whole, so the limit is 300 inclusive.
  t.window = std::string(300, 'w');
  EXPECT_EQ(evaluate_guard(t, std::nullopt).needs_approval()->facts["window"], std::string(300, 'w'));
  // Wraps a reason in the fixed approval sentence and ends it with a full stop.
  EXPECT_EQ(needs_approval_text("that shortcut deletes"),
            "This step needs the person's OK before it runs on this computer: that shortcut deletes.");
}

TEST(Guard, Helpers) {
  // Besides trimming, collapsing spaces and lower-casing, ".exe" and ".app" are removed in any
  // case. ".app" alone becomes "", while "app" with no dot stays.
  EXPECT_EQ(normalize_app_name("  Windows  Terminal.exe"), "windows terminal");
  EXPECT_EQ(normalize_app_name("Safari.APP"), "safari");
  EXPECT_EQ(normalize_app_name(".app"), "");
  EXPECT_EQ(normalize_app_name("app"), "app");
  // Words are matched within pieces split at "-" or "_" ("Billing-Portal", "my_cart"), but
  // "paypals" and "buyer" don't count even though they contain pay and buy.
  EXPECT_TRUE(has_payment_word({"www", "Billing-Portal"}));
  EXPECT_FALSE(has_payment_word({"paypals", "buyer"}));
  EXPECT_TRUE(has_payment_word({"x", "my_cart"}));
  // A field type alone ("Email") makes a text input where Enter may submit. A search role keeps it
  // a text input but stops Enter from counting as submitting. A role containing "secure" counts as
  // text input with no field type.
  StepTarget t;
  t.fieldType = "Email";
  EXPECT_TRUE(is_text_input(t));
  EXPECT_TRUE(enter_may_submit(t));
  t.role = "AXSearchField";
  EXPECT_TRUE(is_text_input(t));
  EXPECT_FALSE(enter_may_submit(t));
  t.role = "custom-secure-box";
  t.fieldType.reset();
  EXPECT_TRUE(is_text_input(t));
}

}  // namespace
}  // namespace orv::computer::safety
