/*
 * Supplies the shared log module through which HLV_PROMISE_LOG writes its messages.
 */
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::detail {

LogModule* PromiseLogModule() {
  static LazyLogModuleHandle sLog("HlvPromise");
  return sLog.get();
}

}  // namespace halvane::detail
