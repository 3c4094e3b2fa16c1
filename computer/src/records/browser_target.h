// The record an acting browser step hands to the browser engine once its target is resolved:
// what the guard judged, and against which browser and page.
#pragma once

#include "orv/computer/browser_engine.h"
#include "records/step_target.h"

namespace orv::computer {

struct ResolvedBrowserTarget {
  safety::StepTarget target;
  Json args;      // the step's arguments as rewritten (a name target becomes "@ref")
  Json identity;  // the page identity the guard judged
  StartedBrowser browser;
};

}  // namespace orv::computer
