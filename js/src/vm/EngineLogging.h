// The engine's log modules. Engine code logs through the component model's named modules, so
// HLV_LOG settings such as "mtq:5" reach it:
//
//   JS_LOG(Mtq, Debug, "enqueued job %p", job);
#ifndef JS_SRC_VM_ENGINELOGGING_H_
#define JS_SRC_VM_ENGINELOGGING_H_

#include "kelcom/diagnostics/Logging.h"

namespace js {

// The microtask queue ("mtq") and fuse invalidation ("fuseInvalidation").
extern halvane::LazyLogModuleHandle gMtqLog;
extern halvane::LazyLogModuleHandle gFuseInvalidationLog;
// The collector ("gc").
extern halvane::LazyLogModuleHandle gGCLog;

}  // namespace js

#define JS_LOG(aModule, aLevel, ...) \
  HLV_LOG(js::g##aModule##Log, halvane::LogLevel::aLevel, __VA_ARGS__)

#endif  // JS_SRC_VM_ENGINELOGGING_H_
