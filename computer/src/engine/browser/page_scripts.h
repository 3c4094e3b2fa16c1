// The scripts the browser engine runs in the page (through agent-browser's "eval -b", in Base64).
#pragma once

#include <string_view>

namespace orv::computer::engine {

// Names the document shown in the active tab: its address, origin and time origin.
inline constexpr std::string_view kPageIdentityScript =
    "({url: location.href, origin: location.origin, timeOrigin: performance.timeOrigin})";

// Describes the field that has focus, following it through open shadow roots and readable
// frames (at most 32 levels): {unknown: true} for a frame it can't read, null when nothing (or
// the body or root element) has focus, else {role, name, type, autocomplete}; type is lower
// case and empty when missing, autocomplete as written and empty when missing.
inline constexpr std::string_view kFocusedFieldScript =
    "(() => {\n"
    "  let e = document.activeElement;\n"
    "  for (let depth = 0; e && depth < 32; depth++) {\n"
    "    if (e.shadowRoot && e.shadowRoot.activeElement) { e = e.shadowRoot.activeElement; continue; }\n"
    "    const tag = e.tagName ? e.tagName.toLowerCase() : \"\";\n"
    "    if (tag === \"iframe\" || tag === \"frame\" || tag === \"object\" || tag === \"embed\") {\n"
    "      let inner = null;\n"
    "      try { inner = e.contentDocument; } catch (_) { inner = null; }\n"
    "      if (!inner) return { unknown: true };\n"
    "      const next = inner.activeElement;\n"
    "      if (!next || next === inner.body || next === inner.documentElement) return null;\n"
    "      e = next;\n"
    "      continue;\n"
    "    }\n"
    "    break;\n"
    "  }\n"
    "  if (!e || e === document.body || e === document.documentElement) return null;\n"
    "  const tag = e.tagName.toLowerCase();\n"
    "  const type = (e.getAttribute(\"type\") || \"\").toLowerCase();\n"
    "  const implicit = tag === \"textarea\" || e.isContentEditable ? \"textbox\"\n"
    "    : tag === \"input\" ? (type === \"search\" ? \"searchbox\" : [\"button\", \"submit\", \"reset\", \"image\"].includes(type) ? \"button\" : [\"checkbox\", \"radio\"].includes(type) ? type : \"textbox\")\n"
    "    : tag === \"button\" ? \"button\" : tag === \"a\" ? \"link\" : tag === \"select\" ? \"combobox\" : tag;\n"
    "  const label = e.getAttribute(\"aria-label\") || (e.labels && e.labels[0] ? e.labels[0].innerText : \"\")\n"
    "    || (tag === \"button\" || tag === \"a\" || type === \"submit\" ? (e.innerText || e.value || \"\") : \"\")\n"
    "    || e.getAttribute(\"placeholder\") || e.getAttribute(\"name\") || \"\";\n"
    "  return { role: e.getAttribute(\"role\") || implicit, name: String(label).slice(0, 200), type, autocomplete: e.getAttribute(\"autocomplete\") || \"\" };\n"
    "})()";

}  // namespace orv::computer::engine
