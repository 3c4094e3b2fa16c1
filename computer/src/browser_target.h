// The record an acting browser step hands to the browser engine once its target is resolved.
#pragma once

#include "engine/browser/resolved_target.h"
