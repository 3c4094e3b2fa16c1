#include "shell/settings.h"

#include <fcntl.h>
#include <locale.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orv/log.h"
#include "orv/text.h"
#include "platform/app.h"
#include "shell/log_targets.h"

namespace orv::app {

namespace {

// A JSON value that keeps every member of an object, repeated ones included, and knows how each
// number was written (unsigned, signed or with a fraction or exponent).
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  explicit Node(Kind k = Kind::Null) : kind(k) {}
  Kind kind;
  bool boolean = false;
  double number = 0;
  std::uint64_t whole = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  [[nodiscard]] bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
};

constexpr std::size_t kMaxDepth = 64;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<Node> root;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n{Node::Kind::Bool};
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n{Node::Kind::Signed};
    n.number = static_cast<double>(v);
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Kind::Unsigned};
    n.whole = v;
    n.number = static_cast<double>(v);
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n{Node::Kind::Float};
    n.number = v;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n{Node::Kind::String};
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(Node{kind});
    return true;
  }
  bool close() {
    Node done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  bool add(Node n) {
    if (open_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& parent = open_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.emplace_back(std::move(keys_.back()), std::move(n));
      keys_.pop_back();
    }
    return true;
  }
  std::vector<Node> open_;
  std::vector<std::string> keys_;
};

// A point: {"x": n, "y": n} with each present once (other members ignored) or [x, y]; both finite.
std::optional<Point> read_point(const Node& n) {
  std::optional<double> x, y;
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != 2 || !n.items[0].is_number() || !n.items[1].is_number()) return std::nullopt;
    x = n.items[0].number;
    y = n.items[1].number;
  } else if (n.kind == Node::Kind::Object) {
    for (const auto& [key, value] : n.members) {
      if (key != "x" && key != "y") continue;
      auto& slot = key == "x" ? x : y;
      if (slot || !value.is_number()) return std::nullopt;
      slot = value.number;
    }
  }
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return Point{*x, *y};
}

std::map<std::string, Point> read_positions(const Node& n) {
  std::map<std::string, Point> out;
  if (n.kind != Node::Kind::Object) return out;
  for (const auto& [key, value] : n.members) {
    if (!is_voice_position_key(key)) continue;
    if (auto p = read_point(value)) out[key] = *p;  // a key given twice: the last one counts
  }
  // Past the cap, the last ones by key go.
  while (out.size() > kMaxVoicePositions) out.erase(std::prev(out.end()));
  return out;
}

bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The JSON reader refuses a whole text for one number too large for a double. Each such number
// (outside strings) is written over with null, which every place of the file that takes a number
// refuses just as it would refuse the number, and which drops only its own position. Written over
// in place and padded with blanks ("null" is shorter than any such number), nothing else moves.
void neutralize_overflowing_numbers(std::string& text) {
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  // A number starts after white space or punctuation only, never inside a word ("x1e999").
  auto in_word = [&](char c) { return in_number(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (!(c == '-' || (c >= '0' && c <= '9')) || (i > 0 && in_word(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    std::string token = text.substr(i, end - i);
    if (c_locale != nullptr && is_json_number(token) && std::isinf(::strtod_l(token.c_str(), nullptr, c_locale)))
      text.replace(i, token.size(), "null" + std::string(token.size() - 4, ' '));
    i = end;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double; a whole number keeps ".0"; exponents
// without "+" or leading zeros ("1e21", "1.5e-7").
std::string format_coordinate(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::string new_device_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) platform::fatal_stop("unable to read the system's entropy source");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_well_formed_device_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Settings default_settings() {
  Settings s;
  s.device_id = new_device_id();
  return s;
}

bool is_voice_position_key(std::string_view key) { return !key.empty() && key.size() <= 64 && is_valid_utf8(key); }

void remember_voice_position(Settings& settings, const std::string& key, Point point) {
  auto& positions = settings.voice_positions;
  positions[key] = point;
  // The one just saved stays; of the others, the last by key go.
  while (positions.size() > kMaxVoicePositions) {
    auto last = std::prev(positions.end());
    if (last->first == key) --last;
    positions.erase(last);
  }
}

std::optional<Settings> parse_settings(std::string_view original) {
  if (!is_valid_utf8(original)) return std::nullopt;
  // A byte-order mark is not white space: such a file is not plain JSON.
  if (original.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::string text(original);
  neutralize_overflowing_numbers(text);
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok || !builder.root || builder.root->kind != Node::Kind::Object) return std::nullopt;

  Settings s;
  std::optional<std::string> device_id;
  std::vector<std::string> seen;
  for (const auto& [key, value] : builder.root->members) {
    bool* flag = nullptr;
    if (key == "computerEnabled") flag = &s.computer_enabled;
    else if (key == "clipboardAlways") flag = &s.clipboard_always;
    else if (key == "allowPhoneCalls") flag = &s.allow_phone_calls;
    else if (key == "wakeWordEnabled") flag = &s.wake_word_enabled;
    else if (key != "deviceId" && key != "phoneConsentEpoch" && key != "voicePositions") continue;  // unknown: skipped
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return std::nullopt;
    seen.push_back(key);
    if (flag != nullptr) {
      if (value.kind != Node::Kind::Bool) return std::nullopt;
      *flag = value.boolean;
    } else if (key == "deviceId") {
      if (value.kind != Node::Kind::String) return std::nullopt;
      device_id = value.text;
    } else if (key == "phoneConsentEpoch") {
      // Only a plain non-negative integer: "-1", "1.5", "1e3" and "1.0" are refused.
      if (value.kind != Node::Kind::Unsigned) return std::nullopt;
      s.phone_consent_epoch = value.whole;
    } else {
      s.voice_positions = read_positions(value);
    }
  }
  s.device_id = device_id ? *device_id : new_device_id();
  return s;
}

std::string serialize_settings(const Settings& s) {
  std::string out = "{\n  \"deviceId\": ";
  append_json_string(out, s.device_id);
  out += fmt::format(
      ",\n  \"computerEnabled\": {},\n  \"clipboardAlways\": {},\n  \"allowPhoneCalls\": {},\n"
      "  \"phoneConsentEpoch\": {},\n  \"wakeWordEnabled\": {},\n  \"voicePositions\": ",
      s.computer_enabled, s.clipboard_always, s.allow_phone_calls, s.phone_consent_epoch, s.wake_word_enabled);
  if (std::ranges::none_of(s.voice_positions, [](const auto& entry) { return is_voice_position_key(entry.first); })) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    std::size_t written = 0;
    for (const auto& [key, p] : s.voice_positions) {
      // What the reader keeps, and no more: the first kMaxVoicePositions by key.
      if (!is_voice_position_key(key)) continue;
      if (written++ == kMaxVoicePositions) break;
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_json_string(out, key);
      out += fmt::format(": {{\n      \"x\": {},\n      \"y\": {}\n    }}", format_coordinate(p.x), format_coordinate(p.y));
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

namespace {

// What reading the file came to: the record, or nothing when it is missing (`missing`) or
// refused as a whole.
struct ReadSettings {
  std::optional<Settings> settings;
  bool missing = false;
};

ReadSettings read_settings_file(const std::filesystem::path& path) {
  // Not held up by a pipe: only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {.settings = std::nullopt, .missing = errno == ENOENT};
  struct stat st {};
  std::string text;
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::uintmax_t>(st.st_size) <= kMaxSettingsBytes;
  char buf[8192];
  while (whole) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      whole = false;
    } else {
      text.append(buf, static_cast<std::size_t>(n));
      // A file too large to be ours is treated like an unreadable one.
      whole = text.size() <= kMaxSettingsBytes;
    }
  }
  ::close(fd);
  if (!whole) return {};
  return {.settings = parse_settings(text)};
}

// "20261201T090503.123Z": UTC to the millisecond, so that names sort as the refusals came.
std::string refusal_time(std::chrono::system_clock::time_point now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millis % 1000);
}

// A file the reader refused goes aside under a name of its own instead of being overwritten, so
// that what the person had is never lost without a trace; the newest few are kept.
void keep_refused_file(const std::filesystem::path& path) {
  std::string prefix = fmt::format("{}{}", kSettingsFile, kRefusedSettingsInfix);
  std::string stem = prefix + refusal_time(std::chrono::system_clock::now());
  std::filesystem::path aside = path.parent_path() / stem;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = path.parent_path() / fmt::format("{}-{}", stem, n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log_warn(kLogSettings, "settings: the settings file {} couldn't be read, and keeping it as {} failed: {}; the "
             "defaults are used", path.string(), aside.filename().string(), std::strerror(errno));
    return;
  }
  // Owner-only, as the settings file itself (a link is left as it is: its mode is its target's).
  if (::lstat(aside.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    ::chmod(aside.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
  log_warn(kLogSettings, "settings: the settings file {} couldn't be read; it was kept as {} and the defaults are used",
           path.string(), aside.filename().string());

  std::vector<std::filesystem::path> kept;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) kept.push_back(it->path());
  std::ranges::sort(kept);
  for (std::size_t i = 0; i + kKeptRefusedSettings < kept.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove_all(kept[i], ignored);
  }
}

}  // namespace

std::shared_ptr<SettingsStore> SettingsStore::load(const std::filesystem::path& folder) {
  auto path = folder / kSettingsFile;
  // Temporary files of saves that a killed process left behind.
  std::error_code dir_ec;
  for (std::filesystem::directory_iterator it(folder, dir_ec), end; !dir_ec && it != end; it.increment(dir_ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(std::string(kSettingsFile) + ".") && name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  ReadSettings read = read_settings_file(path);
  if (!read.settings && !read.missing) keep_refused_file(path);
  Settings settings = read.settings ? std::move(*read.settings) : default_settings();
  if (!is_well_formed_device_id(settings.device_id)) settings.device_id = new_device_id();
  auto store = std::make_shared<SettingsStore>(path, std::move(settings));
  store->save();
  return store;
}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Settings SettingsStore::change(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(mu_);
  edit(settings_);
  return settings_;
}

void SettingsStore::save() {
  std::lock_guard serial(save_mu_);
  std::string text = serialize_settings(snapshot());

  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);  // a failure shows at the write

  // A temporary file beside the real one (same file system, so the rename is atomic), private
  // from its creation.
  auto temp = path_;
  temp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_error(kLogSettings, "settings: {}", os_error("cannot create", temp));
    return;
  }
  std::string error;
  if (::fchmod(fd, 0600) != 0) error = os_error("cannot set the permissions of", temp);
  std::size_t written = 0;
  while (error.empty() && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error("cannot write", temp);
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && error.empty()) error = os_error("cannot close", temp);
  if (error.empty() && ::rename(temp.c_str(), path_.c_str()) != 0) error = os_error("cannot replace", path_);
  if (!error.empty()) {
    ::unlink(temp.c_str());
    log_error(kLogSettings, "settings: {}", error);
  }
}

}  // namespace orv::app
