#include "records/step_target.h"

#include <openssl/evp.h>

#include <cstdio>

#include "orv/unicode_text.h"
#include "orv/url.h"

namespace orv::computer::safety {

std::string_view surface_name(Surface surface) { return surface == Surface::Desktop ? "desktop" : "browser"; }

Json approval_target_json(const StepTarget& t) {
  Json out = Json::object();
  out["v"] = 2;
  out["surface"] = surface_name(t.surface);
  out["action"] = t.action;
  out["elementKnown"] = t.elementKnown;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"role", &t.role}, {"name", &t.name}, {"fieldType", &t.fieldType}, {"autocomplete", &t.autocomplete},
      {"url", &t.url},   {"browserDocument", &t.browserDocument},      {"app", &t.app},
      {"appId", &t.appId}, {"key", &t.key}, {"point", &t.point},       {"window", &t.window}};
  for (const auto& [key, value] : fields)
    if (*value) out[key] = **value;
  return out;
}

std::string approval_text(const StepTarget& target) {
  // Json keeps object members in byte order of their keys; compact output escapes exactly
  // the quotation mark, reverse solidus and control characters, and writes every other
  // character as itself.
  return to_compact(approval_target_json(target));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

std::string approval_hash(const StepTarget& target) { return sha256_hex(approval_text(target)); }

bool text_presses_enter(std::string_view text) {
  // The whole text, past a NUL too: what a helper reading C strings types is a part of it.
  return text.find_first_of("\n\r") != std::string_view::npos;
}

std::optional<std::string> url_summary(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return url->scheme();
  return url->origin() + url->path();
}

}  // namespace orv::computer::safety
