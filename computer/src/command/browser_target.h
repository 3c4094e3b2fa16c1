// The record an acting browser step hands to the browser engine once its target is resolved.
#pragma once

#include "orv/computer/browser_engine.h"
#include "safety/step_target.h"

namespace orv::computer {

struct ResolvedBrowserTarget {
  safety::StepTarget target;
  Json args;      // the step's arguments as rewritten (a name target becomes "@ref")
  Json identity;  // the page identity the guard judged
  StartedBrowser browser;
};

// Follows the focused element through shadow roots and readable frames and describes it:
// {unknown: true}, null, or {role, name, type, autocomplete}.
extern const char* const kFocusedFieldScript;

}  // namespace orv::computer
