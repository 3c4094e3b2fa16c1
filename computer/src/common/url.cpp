/*
 * Parses absolute URLs into scheme, credentials, host, port, path, query and fragment, and writes
 * them back with href and origin. parse cleans the input, cuts off the fragment and then the
 * query, reads the authority, and hands the host to parse_host. parse_host tries bracketed IPv6,
 * then an opaque host for non-special schemes, or IDNA followed by IPv4 for special ones. Every
 * part is stored already percent-encoded by the set its place calls for, so href only joins the
 * parts together.
 */
#include "orv/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>

#include "orv/text.h"

namespace orv {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only schemes with a default port get a tuple origin; origin() gives "null" for every other
// scheme, file included.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Percent-encode sets, as predicates on one byte of UTF-8 (every non-ASCII byte is encoded).
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Each set extends another: fragment and query build on the C0 set, special query on query, path
// on query, and userinfo on path. A space is encoded everywhere but in the C0 set, and a slash
// only in userinfo.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Pred>
void percent_encode(std::string& out, std::string_view text, Pred in_set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      char buf[4];
      // Each byte is encoded on its own in upper-case hex, so é (C3 A9) becomes %C3%A9 and a space
      // becomes %20.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % not followed by two hex digits is kept as it is, so %zz and a trailing %4 stay literal.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal. Nothing on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // Empty parts fail here; 0x and a lone 0 give 0 once the prefix is gone, and 08 fails as octal.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Without the clamp, a long part could wrap the 64-bit value round to a small, valid-looking
    // number.
    if (value > (1ULL << 40)) value = 1ULL << 40;  // far past any valid address; stays a failure
  }
  return value;
}

// Always gives at least one part: a..b gives a, an empty part and b, and a trailing dot gives an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('.', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so 1.2.3.4. still ends in a number, while a lone dot leaves only
  // an empty part, which is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  // Hex and octal last parts count too, so a.0x1f is sent to parse_ipv4, fails there, and makes
  // the whole host invalid.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes the earlier ones leave. For 127.1 the numbers are 127 and 1,
  // the limit is 2^24, and the address is 127 shifted left by 24 plus 1, written 127.0.0.1.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot after a hex run starts an embedded IPv4 address: the run is re-read as decimal, the
    // four numbers fill two pieces, and the address must start at piece 6 or earlier and end the
    // input.
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p)) || p >= input.size()) return std::nullopt;
        while (p < input.size() && is_ascii_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':' && p < input.size()) {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For 1::2, the 1 goes to piece 0, the second colon sets compress to 2, the 2 lands in piece 2,
  // and piece ends at 3. One swap moves the 2 to piece 7, giving 1:0:0:0:0:0:0:2.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // Only a strictly longer run replaces the best, so among equal runs the first wins, and
    // best_len starting at 1 leaves a single zero written as 0.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The gap writes "::" at the start and a single ':' elsewhere, because the piece before it
      // already ended in ':'; a gap reaching piece 7 leaves text such as 1::.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Domain to ASCII (UTS #46, non-transitional, CheckHyphens and VerifyDnsLength off).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // The handle is opened on first use and kept for the life of the process; if opening fails,
  // every domain fails.
  static UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : u;
  }();
  if (idna == nullptr) return std::nullopt;
  // Four bytes per input byte plus slack usually fits; on overflow ICU reports the needed length,
  // and one retry uses it.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any error outside these, such as a disallowed code point or a failed bidi or joiner check,
    // rejects the domain.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A '[' needs a closing ']' as the very last character; what lies between is parsed as IPv6
    // and written back bracketed.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Non-special schemes keep an opaque host: forbidden characters fail, only controls and
    // non-ASCII bytes are percent-encoded, and there is no IDNA or lower-casing.
    for (char c : input)
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    std::string out;
    percent_encode(out, input, in_c0_control_set);
    return out;
  }
  // Special hosts are percent-decoded first, so ex%41mple.com is read as exAmple.com and then
  // mapped to lower case by IDNA.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Dots may be written percent-encoded, in either case, and still count as the . and .. segments.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<Url> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : lossy_utf8(raw))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::size_t p = 0;
  // The scheme must start with a letter and end at a ':'; it is lower-cased, so HTTP: gives scheme
  // http.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (p < input.size() &&
         (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
    url.scheme_ += ascii_lower(input[p++]);
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  ++p;
  const bool special = url.is_special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view rest(input);
  rest.remove_prefix(p);

  // Fragment and query are cut off first; neither can hold the other's start in the places
  // before them.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_.emplace();
    percent_encode(*url.fragment_, rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::size_t qmark = rest.find('?');
  std::string_view query_text;
  bool has_query = qmark != std::string_view::npos;
  if (has_query) {
    query_text = rest.substr(qmark + 1);
    rest = rest.substr(0, qmark);
  }

  bool authority = false;
  if (special && url.scheme_ != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (url.scheme_ == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      authority = true;
    }
    url.has_host_ = true;  // a file URL always has a (possibly empty) host
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the userinfo, and the first ':' in it splits name from password, so
    // u:p@ss@h has password p@ss, stored as p%40ss.
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      std::size_t colon = userinfo.find(':');
      percent_encode(url.username_, userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) percent_encode(url.password_, userinfo.substr(colon + 1), in_userinfo_set);
      auth.remove_prefix(at + 1);
      if (auth.empty()) return std::nullopt;
    }
    // The port starts at the last ":" outside square brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // The scan stops at the first colon outside brackets, so everything after it is port text and
    // must be all digits; h:1:2 fails.
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view port_text = auth.substr(colon + 1);
      if (url.scheme_ == "file" && !port_text.empty()) return std::nullopt;
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_ascii_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
      }
    }
    if (host_text.empty()) {
      if (special && url.scheme_ != "file") return std::nullopt;
      if (url.port_ || !url.username_.empty() || !url.password_.empty()) return std::nullopt;
      url.has_host_ = true;
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host_ = *host;
      url.has_host_ = true;
      if (url.scheme_ == "file" && url.host_ == "localhost") url.host_.clear();
    }
  }

  // A non-special URL with no authority whose rest does not start with '/' keeps that rest as one
  // opaque path, with only controls and non-ASCII bytes encoded.
  if (!special && !authority && (rest.empty() || rest.front() != '/')) {
    // An opaque path (mailto:x, data:...).
    url.opaque_path_ = true;
    percent_encode(url.path_, rest, in_c0_control_set);
  } else {
    const bool leading_slash = !rest.empty() && is_slash(rest.front());
    if (leading_slash) rest.remove_prefix(1);
    // Special URLs always have a path ("/" at least); "foo://host" has none.
    if (special || leading_slash) {
      std::vector<std::string> segments;
      std::size_t start = 0;
      for (;;) {
        std::size_t end = start;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view segment = rest.substr(start, end - start);
        const bool last = end >= rest.size();
        // A .. drops the previous segment and a . is skipped; as the last segment, either one
        // leaves an empty segment, so the path keeps its trailing slash. For example, /a/./b/../c
        // gives /a/c and /a/b/.. gives /a/.
        if (is_double_dot(segment)) {
          if (!segments.empty()) segments.pop_back();
          if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
          if (last) segments.emplace_back();
        } else {
          std::string encoded;
          percent_encode(encoded, segment, in_path_set);
          segments.push_back(std::move(encoded));
        }
        if (last) break;
        start = end + 1;
      }
      // An empty rest still yields one empty segment, so a special URL written without a path gets
      // "/".
      for (const auto& segment : segments) url.path_ += "/" + segment;
    }
  }

  if (has_query) {
    url.query_.emplace();
    percent_encode(*url.query_, query_text, special ? in_special_query_set : in_query_set);
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (!default_port(scheme_)) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  return query_ ? form_urlencoded_parse(*query_) : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Empty pieces, from && or a leading or trailing '&', are skipped; the check on end stops the
    // loop after the last piece.
    if (piece.empty()) {
      if (end == text.size()) break;
      continue;
    }
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // A '+' becomes a space before decoding, so only a plus written as %2B stays '+'; a piece
    // without '=' gives an empty value, and decoded bytes that are not UTF-8 become U+FFFD.
    for (auto* part : {&name, &value}) {
      for (char& c : *part)
        if (c == '+') c = ' ';
      *part = lossy_utf8(percent_decode(*part));
    }
    pairs.emplace_back(std::move(name), std::move(value));
    if (end == text.size()) break;
  }
  return pairs;
}

}  // namespace orv
