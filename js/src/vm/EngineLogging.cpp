/*
 * Defines the log module handles that JS_LOG reaches by pasting names.
 */
#include "js/src/vm/EngineLogging.h"

namespace js {

halvane::LazyLogModuleHandle gMtqLog("mtq");
halvane::LazyLogModuleHandle gFuseInvalidationLog("fuseInvalidation");
halvane::LazyLogModuleHandle gGCLog("gc");

}  // namespace js
