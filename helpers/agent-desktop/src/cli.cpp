/*
 * Parses the helper's command line into global options, per-command options and positional
 * arguments, and checks numbers, points, session names, standard input and UTF-8. parse_global
 * splits off the command word and passes what follows to parse_command_args, which checks it
 * against the command's OptionSpec list. run_limit can read --timeout-ms from the same arguments
 * first. Every failure is a Result made by fail with an error code, a message and often a hint;
 * nothing here keeps state between calls.
 */
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

namespace agent_desktop {

Result<GlobalOptions> parse_global(std::span<const std::string> args) {
  GlobalOptions out;
  std::size_t i = 0;
  // A --version or --help later in the arguments overrides an earlier one, and a later unknown
  // option still fails.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headed") {
      out.headed = true;
    } else if (a == "--version") {
      out.command = "version";
    } else if (a == "--help") {
      out.command = "help";
    } else if (a.starts_with("--")) {
      return fail(code::kBadArgs, "The option " + a + " isn't one agent-desktop takes before its command.",
                  "Put the command first, e.g. agent-desktop list-windows.");
    } else {
      break;
    }
  }
  // After --version or --help, the word that stopped the scan is ignored rather than taken as the
  // command; with no arguments at all, the command stays "".
  if (i < args.size() && out.command.empty()) {
    out.command = args[i];
    out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  }
  return out;
}

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = options.find(name);
  // The last value given wins; an option given as a flag has an empty list and so yields no value.
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::values(std::string_view name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

Result<ParsedArgs> parse_command_args(std::string_view command, std::span<const std::string> args,
                                      std::span<const OptionSpec> specs, std::size_t min_positional,
                                      std::size_t max_positional) {
  ParsedArgs out;
  const std::string cmd(command);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a;
    std::optional<std::string> inline_value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    const OptionSpec* known = nullptr;
    // If two specs share a name, the later one is used.
    for (const auto& s : specs)
      if (s.name == name) known = &s;
    if (known == nullptr)
      return fail(code::kBadArgs, "\"" + cmd + "\" takes no option " + name + ".",
                  "Run agent-desktop help to see each command's options.");
    // This check comes before the value is read, so a flag given twice is refused as well.
    if (!known->repeatable && out.has(name)) return fail(code::kBadArgs, "The option " + name + " was given twice.");
    if (!known->takes_value) {
      if (inline_value) return fail(code::kBadArgs, "The option " + name + " takes no value.");
      // A flag is recorded with an empty list, so has() sees it while value() returns none.
      out.options[name];
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return fail(code::kBadArgs, "The option " + name + " needs a value after it.");
      // The next argument is taken as the value even if it begins with "--"; "--name=" gives an
      // empty value.
      inline_value = args[++i];
    }
    out.options[name].push_back(*inline_value);
  }
  if (out.positional.size() < min_positional || out.positional.size() > max_positional) {
    // With min 1 and max 2 the message reads "takes 1 to 2 arguments"; the plural depends only on
    // max_positional.
    std::string want = min_positional == max_positional
                           ? std::to_string(min_positional)
                           : std::to_string(min_positional) + " to " + std::to_string(max_positional);
    return fail(code::kBadArgs,
                "\"" + cmd + "\" takes " + want + " argument" + (max_positional == 1 ? "" : "s") +
                    " besides its options, not " + std::to_string(out.positional.size()) + ".",
                "Run agent-desktop help to see how each command is written.");
  }
  return out;
}

Result<std::optional<std::chrono::milliseconds>> run_limit(std::span<const std::string> args) {
  constexpr std::string_view kOption = "--timeout-ms";
  // Only the first --timeout-ms is read, and nothing else is checked here; "--timeout-msX" is
  // skipped as an unrelated word.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> value;
    if (a == kOption) {
      if (i + 1 >= args.size()) return fail(code::kBadArgs, "The option --timeout-ms needs a value after it.");
      value = args[i + 1];
    } else if (a.starts_with(kOption) && a.size() > kOption.size() && a[kOption.size()] == '=') {
      value = a.substr(kOption.size() + 1);
    } else {
      continue;
    }
    auto ms = parse_whole(*value, "time limit (--timeout-ms)", 1000, 600000);
    if (!ms) return std::unexpected(ms.error());
    return std::chrono::milliseconds(*ms);
  }
  return std::nullopt;
}

Result<double> parse_number(std::string_view text, std::string_view what) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // One leading "+" is dropped, since from_chars won't accept it. The fixed format refuses
  // exponents and hexadecimal, and ptr != last refuses trailing text, e.g. "2.5x".
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != last || !std::isfinite(value))
    return fail(code::kBadArgs, "The " + std::string(what) + " \"" + std::string(text) + "\" isn't a number.",
                "Give a plain decimal number.");
  return value;
}

Result<std::int64_t> parse_whole(std::string_view text, std::string_view what, std::int64_t low, std::int64_t high) {
  auto number = parse_number(text, what);
  if (!number) return std::unexpected(number.error());
  // The checks use doubles, so "3.0" passes as 3 and "2.5" fails. The bounds are turned into
  // doubles for the comparison.
  double v = *number;
  if (v != std::floor(v) || v < static_cast<double>(low) || v > static_cast<double>(high))
    return fail(code::kBadArgs, "The " + std::string(what) + " must be a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not " + std::string(text) + ".");
  return static_cast<std::int64_t>(v);
}

Result<Point> parse_point(std::string_view text) {
  // Splits at the first comma; a second comma makes the y part fail to parse.
  auto comma = text.find(',');
  if (comma == std::string_view::npos)
    return fail(code::kBadArgs, "The point \"" + std::string(text) + "\" isn't written as x,y.");
  constexpr double kLimit = 1e6;
  Point p;
  for (int axis = 0; axis < 2; ++axis) {
    std::string_view part = axis == 0 ? text.substr(0, comma) : text.substr(comma + 1);
    auto v = parse_number(part, axis == 0 ? "x coordinate" : "y coordinate");
    if (!v)
      return fail(code::kBadArgs,
                  "The point \"" + std::string(text) + "\" has no usable " + (axis == 0 ? "x" : "y") + " coordinate.",
                  "Give the point in screen pixels as two numbers, e.g. --xy=100,200.");
    // A number parsed but beyond 1e6 pixels in either direction gets kNotOnScreen, not kBadArgs.
    if (std::fabs(*v) > kLimit)
      return fail(code::kNotOnScreen, "The point " + std::string(text) + " is far off the screen.");
    (axis == 0 ? p.x : p.y) = static_cast<std::int64_t>(std::llround(*v));
  }
  return p;
}

Result<std::string> parse_session_name(std::string_view text) {
  // Each character is checked even after a failure. The message shows at most 80 characters of the
  // name.
  bool good = !text.empty() && text.size() <= 64 && text.front() != '.';
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    good = good && ok;
  }
  if (!good)
    return fail(code::kBadArgs, "The session name \"" + std::string(text.substr(0, 80)) + "\" can't be used.",
                "Use 1 to 64 letters, digits, dots, dashes or underscores.");
  return std::string(text);
}

Result<std::string> read_stdin(std::size_t limit, std::string_view what) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(code::kBadArgs, "The " + std::string(what) + " couldn't be read from standard input.");
    if (n == 0) break;
    // The limit is checked before appending, so exactly `limit` bytes is accepted. The KiB in the
    // message is rounded down.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail(code::kTooLarge, "The " + std::string(what) + " is longer than " + std::to_string(limit / 1024) +
                                       " KiB, too long for this helper.");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Compares byte ranges directly, so the result doesn't depend on the locale.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Decodes one code point at i; -1 when the bytes there are not valid UTF-8.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must pass i < s.size(). On -1, i is left where it was.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  // The lead byte gives the length, its payload bits and the smallest code point that length may
  // encode.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + static_cast<std::size_t>(k));
    // Each following byte must have the form 10xxxxxx and adds six bits.
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the two-byte minimum of 0x80), values past
  // 0x10FFFF (F4 90 80 80 gives 0x110000) and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (next_code_point(text, i) < 0) return false;
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t cp = next_code_point(text, i);
    if (cp < 0) {
      // Each bad byte becomes one U+FFFD, and decoding carries on at the next byte, so the output
      // never stops early.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

}  // namespace agent_desktop
