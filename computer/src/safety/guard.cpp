/*
 * Decides for one input step whether it runs now, waits for the person's OK, or is refused.
 * evaluate_guard first refuses any typing into an unidentified or secret field. It then asks
 * reason_for and pick_reason for a reason to ask: a terminal, a settings or password app, a
 * payment page, a deleting shortcut, a consequential control, or an Enter that may submit. When
 * typed text holds a line break, it checks again as a press of Enter. An approved target then
 * decides alone, allowing only an exact match with the step's current approval hash. Without one,
 * any reason yields NeedsApproval with the hash, reason, target JSON and readable facts.
 */
#include "safety/guard.h"

#include <algorithm>
#include <array>

#include "orv/text.h"
#include "common/pcre_regex.h"
#include "safety/keys.h"
#include "safety/secret_field.h"
#include "orv/unicode_text.h"
#include "orv/url.h"

namespace orv::computer::safety {
namespace {

// Returned before the approval check, so not even an approved target can type into a field that
// wasn't identified.
constexpr std::string_view kFieldUnknownText =
    "This computer couldn't tell which field the text would go into, or whether it's a password field, so nothing "
    "was typed. Read the window again and name the field.";
constexpr std::string_view kSecretFieldText =
    "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.";

// Each reason ends the sentence needs_approval_text builds, so it starts lower-case and has no
// final period.
constexpr std::string_view kReasonUnknownTarget = "this computer couldn't tell what the step would act on";
constexpr std::string_view kReasonTerminal = "anything typed or pressed in a terminal can run commands";
constexpr std::string_view kReasonSettings = "it changes system settings, security or saved passwords";
constexpr std::string_view kReasonPayment = "it's on a checkout or payment page";
constexpr std::string_view kReasonDeletingShortcut = "that shortcut deletes";
constexpr std::string_view kReasonConsequential = "it may pay, buy, send, post, submit or delete";
constexpr std::string_view kReasonEnter = "pressing Enter there may send a message or submit a form";

// Compared exactly with the app name after normalize_app_name, so "PowerShell.exe" becomes
// "powershell" and matches.
constexpr std::array<std::string_view, 22> kTerminalApps = {
    "cmd",      "warp",         "pwsh",      "iterm",          "kitty",          "hyper",
    "tabby",    "xterm",        "iterm2",    "wezterm",        "ghostty",        "conhost",
    "terminal", "alacritty",    "powershell", "wezterm-gui",   "openconsole",    "powershell ise",
    "command prompt", "windowsterminal", "windows terminal", "windows powershell"};

// The terminals of Linux desktops, by the names the desktop helper reports for their windows:
// the window's class (WM_CLASS, both parts) and its desktop entry's id and name, lower-cased;
// the app's id is read too (GNOME's Console reports the name "Console", GNOME Terminal a
// translated one outside English).
// xterm, Alacritty, kitty and WezTerm are in the list above, and names holding "terminal"
// (gnome-terminal-server, xfce4-terminal, org.gnome.Terminal, ...) are terminals already; a
// reverse-DNS id is also read by its last part (org.kde.konsole, org.wezfurlong.wezterm,
// com.gexperts.Tilix), and a desktop entry id without its ".desktop".
constexpr std::array<std::string_view, 31> kLinuxTerminalApps = {
    "konsole",     "uxterm",      "lxterm",      "debian-xterm", "debian-uxterm",     "tilix",
    "terminator",  "urxvt",       "urxvtc",      "rxvt",         "rxvt-unicode",      "st",
    "st-256color", "guake",       "foot",        "footclient",   "foot-server",       "kgx",
    "ptyxis",      "yakuake",     "tilda",       "terminology",  "org.gnome.console", "sakura",
    "black box",   "blackbox",    "cool-retro-term", "cool retro term", "contour",    "rio",
    "zutty"};

// Besides these exact names, is_settings_app takes any app name holding "keychain" or "password".
constexpr std::array<std::string_view, 19> kSettingsApps = {
    "mmc",            "regedit",          "settings",          "dashlane",          "lastpass",
    "passwords",      "1password",        "bitwarden",         "keepassxc",         "control panel",
    "systemsettings", "system settings",  "keychain access",   "registry editor",   "windows security",
    "system preferences", "credential manager", "group policy editor", "local security policy"};

// has_payment_word compares these with whole lower-cased ASCII words, so "checkout-v2" hits
// through "checkout" but "paying" does not.
constexpr std::array<std::string_view, 10> kPaymentWords = {"pay",     "buy",      "cart",     "basket",   "payment",
                                                            "billing", "checkout", "payments", "purchase", "subscribe"};

// The payment services whose pages always count as payment pages.
constexpr std::array<std::string_view, 6> kPaymentDomains = {"stripe.com", "paypal.com",   "checkout.com",
                                                             "adyen.com",  "squareup.com", "braintreegateway.com"};

// Compared with the lower-cased role; any role holding "secure" also counts in is_text_input.
constexpr std::array<std::string_view, 14> kTextInputRoles = {
    "edit",       "input",      "textbox",     "textarea",    "combobox",      "searchbox",       "textfield",
    "spinbutton", "text field", "axtextarea",  "axtextfield", "axsearchfield", "securetextfield", "axsecuretextfield"};

// Field types (lower-cased) that make is_text_input true even when the role is unknown.
constexpr std::array<std::string_view, 7> kTextInputTypes = {"tel", "url", "text", "email", "search", "number", "password"};

// Linear, exact and case-sensitive, so callers lower-case the text first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  for (auto item : list)
    if (item == text) return true;
  return false;
}

// Used on the window title, and only for steps that act.
const Regex& payment_title_pattern() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(R"((?i)\b(checkout|check out|payment|billing|your cart|shopping cart|place order)\b)",
                             "payment title pattern");
  return *pattern;
}

// Matched against the element's name and its role; word bounds keep "sender" or "postal" from
// hitting "send" or "post".
const Regex& consequential_control_pattern() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(
      R"((?i)\b(pay|payment|buy|purchase|checkout|check out|place (an |the |my |your )?order|order now|complete (the |my |your )?(order|purchase|payment)|confirm (the |my |your )?(order|purchase|payment|transfer|deletion)|subscribe|upgrade|donate|send|post|publish|submit|tweet|transfer|wire|withdraw|delete|remove|erase|destroy|cancel (the |my |your )?(subscription|account|membership|plan|order)|close (the |my |your )?account|deactivate|e-?sign|sign (the |this )?(contract|document|agreement)|docusign)\b)",
      "consequential control pattern");
  return *pattern;
}

// Names, titles and roles are matched as a person reads them: white space of any kind as one
// space, invisible characters gone. A pattern the engine could not finish counts as a match:
// asking the person is the safe side.
bool matches(const Regex& pattern, const std::optional<std::string>& text) {
  return text && pattern.search(text_for_matching(*text)) != MatchResult::NoMatch;
}

// Absent text becomes the empty string, which equals no entry of the lists above.
std::string lower_of(const std::optional<std::string>& text) {
  return text ? unicode_lower(text_for_matching(*text)) : std::string();
}

bool is_press_like(const StepTarget& t) { return t.action == "press" || t.action == "hotkey" || t.action == "press_key"; }

bool is_typing_action(const StepTarget& t) { return t.action == "type_text" || t.action == "fill" || t.action == "type"; }

// A desktop key step as the platform's desktop helper presses it.
PressedKeys pressed(const StepTarget& t) {
  // Page steps and keyless steps get a default PressedKeys, so only desktop key steps can count as
  // Enter or paste through it.
  if (t.surface != Surface::Desktop || !t.key) return {};
  return pressed_keys(*t.key);
}

// Enter as the combination names it, or as the desktop helper presses it (keypadenter).
bool presses_enter(const StepTarget& t) { return t.key && (is_enter_key(*t.key) || pressed(t).enter); }

// Enter always commits; space commits only outside a text input, where it would activate a button
// or checkbox rather than type a space.
bool has_committing_key(const StepTarget& t) {
  if (!is_press_like(t) || !t.key) return false;
  if (presses_enter(t)) return true;
  std::string key = normalize_key_name(*t.key);
  return (key == "space" || key == "spacebar") && !is_text_input(t);
}

// A paste shortcut (or a click that pastes) puts text into the field just as typing does.
bool is_typing(const StepTarget& t) {
  return is_typing_action(t) || t.click_pastes ||
         (is_press_like(t) && t.key && (is_typing_key(*t.key) || is_paste_key(*t.key) || pressed(t).paste));
}

// Anything that isn't a press (a click, a scroll) counts as acting; a press counts only when it
// types or commits, so pressing Tab does not.
bool is_acting(const StepTarget& t) { return is_typing(t) || has_committing_key(t) || !is_press_like(t); }

bool is_terminal_name(std::string_view app) {
  return one_of(kTerminalApps, app) || one_of(kLinuxTerminalApps, app) || app.find("terminal") != std::string::npos;
}

// A reverse-DNS name needs at least two dots before its last part is read, e.g. "org.kde.konsole"
// gives "konsole". The window title is checked last, catching a shell hosted under another app
// name.
bool is_terminal(const std::string& app, const std::optional<std::string>& window) {
  std::string_view name = app;
  if (name.ends_with(".desktop")) name.remove_suffix(std::string_view(".desktop").size());
  if (is_terminal_name(name)) return true;
  if (std::count(name.begin(), name.end(), '.') >= 2 && is_terminal_name(name.substr(name.rfind('.') + 1))) return true;
  std::string title = lower_of(window);
  for (std::string_view needle : {"powershell", "command prompt", "cmd.exe", "windows terminal"})
    if (title.find(needle) != std::string::npos) return true;
  return false;
}

bool is_settings_app(const std::string& app) {
  return one_of(kSettingsApps, app) || app.find("keychain") != std::string::npos ||
         app.find("password") != std::string::npos;
}

// The host must equal a payment domain or end with "." plus it, so "notstripe.com" doesn't count
// but "js.stripe.com" does. Host labels and then path segments are searched for payment words; an
// address that fails to parse is no payment page.
bool is_payment_page(const std::optional<std::string>& address) {
  if (!address) return false;
  auto url = Url::parse(*address);
  if (!url) return false;
  std::string host = unicode_lower(url->host());
  for (auto domain : kPaymentDomains)
    if (host == domain || host.ends_with("." + std::string(domain))) return true;
  std::vector<std::string_view> labels;
  for (auto label : collect_split(host, '.')) labels.push_back(label);
  if (has_payment_word(labels)) return true;
  std::string_view path = url->path();
  if (path.starts_with("/")) {
    std::vector<std::string_view> segments;
    for (auto segment : collect_split(path.substr(1), '/')) segments.push_back(segment);
    if (has_payment_word(segments)) return true;
  }
  return false;
}

// The last '+' piece must be a delete key with cmd or ctrl among the earlier pieces:
// "ctrl+shift+backspace" is true, a bare "backspace" false.
bool is_deleting_shortcut(const std::optional<std::string>& key) {
  if (!key) return false;
  auto pieces = collect_split(*key, '+');
  std::string last = trim_lower(pieces.back());
  if (last != "forwarddelete" && last != "backspace" && last != "delete") return false;
  // Every spelling the key readers take for cmd or ctrl (⌘, super, ⌃, ...).
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto modifier = modifier_alias(pieces[i]);
    if (modifier == "cmd" || modifier == "ctrl") return true;
  }
  return false;
}

// The role as the secret-field test should read it.
std::optional<std::string> role_for_secret_test(const StepTarget& t) {
  // On the desktop a bare role such as "textfield" becomes "axtextfield" when that is a text entry
  // role. Other generic input roles map to "textbox", so the secret-field test sees one spelling.
  if (!t.role) return std::nullopt;
  std::string lower = lower_of(t.role);
  if (t.surface == Surface::Desktop && !lower.starts_with("ax") && is_text_entry_role("ax" + lower)) return "ax" + lower;
  if (is_text_entry_role(lower)) return lower;
  if (one_of(kTextInputRoles, lower)) return std::string("textbox");
  return lower;
}

// Terminal and settings apps need approval for any step, even a non-acting press; payment pages
// and titles only for acting steps.
std::optional<std::string_view> pick_reason(const StepTarget& t) {
  const bool acting = is_acting(t);
  if (!t.app) {
    if (t.surface == Surface::Desktop) return std::nullopt;  // the caller names the missing app
  } else {
    std::string app = normalize_app_name(text_for_matching(*t.app));
    // The app id is read as well, without a window title, for apps whose reported name differs
    // from their id.
    if (is_terminal(app, t.window) || (t.appId && is_terminal(normalize_app_name(text_for_matching(*t.appId)), std::nullopt)))
      return kReasonTerminal;
    if (is_settings_app(app)) return kReasonSettings;
  }
  if (acting && is_payment_page(t.url)) return kReasonPayment;
  if (acting && matches(payment_title_pattern(), t.window)) return kReasonPayment;
  if (is_deleting_shortcut(t.key)) return kReasonDeletingShortcut;
  // Only non-press steps and committing presses reach the element checks; a plain key press such
  // as Tab skips them.
  if (!(is_press_like(t) && !has_committing_key(t))) {
    if (!t.elementKnown) return kReasonUnknownTarget;
    bool consequential = matches(consequential_control_pattern(), t.name) || matches(consequential_control_pattern(), t.role);
    // Typing into a field named, say, "Send message" is exempt, as is pressing in a text input;
    // Enter there is judged on its own below.
    bool exempt = is_typing_action(t) || (is_press_like(t) && is_text_input(t));
    if (consequential && !exempt) return kReasonConsequential;
    if (is_press_like(t) && presses_enter(t) && enter_may_submit(t)) return kReasonEnter;
  }
  return std::nullopt;
}

std::optional<std::string> reason_for(const StepTarget& t) {
  // Checked before pick_reason, which returns nothing in this case, so the reason can say no app
  // was in front.
  if (!t.app && t.surface == Surface::Desktop) return std::string(kReasonUnknownTarget) + " (no app was in front)";
  if (auto picked = pick_reason(t)) return std::string(*picked);
  return std::nullopt;
}

std::string join_words(std::string_view text) {
  std::string joined;
  for (auto word : white_space_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// A fact's text for the person: single spaces between words, at most 300 characters.
std::string readable(std::string_view text) {
  std::string joined = join_words(text);
  // Over 300 characters, 299 are kept and the ellipsis makes 300: a 450-character title shows as
  // 299 characters plus "…".
  if (count_chars(joined) > 300) joined = truncate_chars(joined, 299) + "\u2026";
  return joined;
}

Json facts_of(const StepTarget& t) {
  Json facts = Json::object();
  facts["surface"] = surface_name(t.surface);
  facts["action"] = t.action;
  facts["elementKnown"] = t.elementKnown;
  // Pointers to the optional members, so that only the fields that are present appear in the
  // facts.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"role", &t.role}, {"name", &t.name}, {"fieldType", &t.fieldType}, {"url", &t.url},
      {"app", &t.app},   {"window", &t.window}, {"key", &t.key}};
  for (const auto& [key, value] : fields)
    if (*value) facts[key] = readable(**value);
  return facts;
}

}  // namespace

std::string needs_approval_text(std::string_view reason) {
  return "This step needs the person's OK before it runs on this computer: " + std::string(reason) + ".";
}

GuardDecision evaluate_guard(const StepTarget& t, const std::optional<std::string>& approved_target) {
  // Secret-field refusals come before approval, so no approved hash can let text into such a
  // field.
  if (is_typing(t)) {
    if (!t.elementKnown) return {GuardDecision::Refuse{std::string(kFieldUnknownText)}};
    // Any role holding "secure" is refused outright, before the fuller is_secret_field test.
    if (lower_of(t.role).find("secure") != std::string::npos) return {GuardDecision::Refuse{std::string(kSecretFieldText)}};
    FieldDescription field;
    field.role = role_for_secret_test(t);
    field.type = t.fieldType;
    field.autocomplete = t.autocomplete;
    field.name = t.name;
    if (is_secret_field(field)) return {GuardDecision::Refuse{std::string(kSecretFieldText)}};
  }

  std::optional<std::string> reason = reason_for(t);
  // A line break in typed text presses Enter.
  if (!reason && t.typing_presses_enter) {
    // A copy keeps the same element, app and window, so only the key and action change what
    // reason_for sees.
    StepTarget enter = t;
    enter.action = t.surface == Surface::Desktop ? "press_key" : "press";
    enter.key = "enter";
    reason = reason_for(enter);
  }

  // The hash is of the step as given, not of the Enter copy, so an approval matches the step
  // itself.
  std::string hash = approval_hash(t);
  if (approved_target) {
    // Exact string match; a mismatch refuses even when the step would now need no approval.
    if (*approved_target == hash) return {GuardDecision::Allow{}};
    return {GuardDecision::Refuse{std::string(kTargetChangedText)}};
  }
  if (!reason) return {GuardDecision::Allow{}};
  return {GuardDecision::NeedsApproval{std::move(hash), std::move(*reason), approval_target_json(t), facts_of(t)}};
}

// For example, "  Windows   Terminal.EXE " becomes "windows terminal": trimmed and lower-cased
// first, so ".EXE" is caught too.
std::string normalize_app_name(std::string_view name) {
  std::string lower = trim_lower(name);
  if (lower.size() >= 4 && (lower.ends_with(".exe") || lower.ends_with(".app"))) lower.resize(lower.size() - 4);
  return join_words(lower);
}

std::vector<std::string_view> app_name_words(std::string_view text) { return white_space_words(text); }

bool is_text_input(const StepTarget& t) {
  std::string role = lower_of(t.role);
  if (one_of(kTextInputRoles, role)) return true;
  if (role.find("secure") != std::string::npos) return true;
  return one_of(kTextInputTypes, lower_of(t.fieldType));
}

// Enter in a combobox or a search field picks or searches rather than submits; elsewhere only a
// text input counts.
bool enter_may_submit(const StepTarget& t) {
  std::string role = lower_of(t.role);
  if (role == "combobox" || role == "searchbox" || role == "searchfield" || role == "axsearchfield") return false;
  if (lower_of(t.fieldType) == "search") return false;
  return is_text_input(t);
}

// Words are split at every character that isn't an ASCII letter or digit, and non-ASCII bytes
// split too; "my-Checkout_2" gives "my", "checkout" and "2" and hits.
bool has_payment_word(const std::vector<std::string_view>& pieces) {
  for (auto piece : pieces) {
    std::string word;
    // Clears the word after each check, so the next word starts empty.
    auto check = [&] {
      bool hit = one_of(kPaymentWords, word);
      word.clear();
      return hit;
    };
    for (char c : piece) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (alnum) {
        word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      } else if (check()) {
        return true;
      }
    }
    // The word running to the end of the piece has no separator after it, so it is checked here.
    if (check()) return true;
  }
  return false;
}

}  // namespace orv::computer::safety
