/*
 * Keeps one table of cell-making functions that callers read and replace whole; until it is
 * replaced, its makers fail and log at most once.
 */
#include "js/src/vm/EngineCellHooks.h"

#include <atomic>

#include "js/src/vm/ErrorReporting.h"
#include "kelcom/diagnostics/Logging.h"

namespace js {

namespace {

halvane::LazyLogModuleHandle sCellLog("jsCells");
// One flag serves every default maker: once an atom has failed, a later symbol failure returns
// null with no log line.
std::atomic<bool> sWarned{false};

void WarnOnce(const char* aWhat) {
  if (!sWarned.exchange(true)) {
    HLV_LOG(sCellLog, halvane::LogLevel::Warning, "no collector cells yet: cannot make %s",
            aWhat);
  }
}

EngineCellHooks sHooks = DefaultEngineCellHooks();

}  // namespace

EngineCellHooks DefaultEngineCellHooks() {
  return EngineCellHooks{
      .newAtom = [](JSContext*, const void*, uint32_t, bool, HashNumber) -> JSAtom* {
        WarnOnce("an atom");
        return nullptr;
      },
      .newSymbol = [](JSContext*, uint32_t, JSAtom*) -> JS::Symbol* {
        WarnOnce("a symbol");
        return nullptr;
      },
      .newErrorObject = [](JSContext*, int16_t, JS::ErrorReport* aCopy, JS::Value*) -> bool {
        WarnOnce("an error object");
        DestroyErrorReportCopy(aCopy);
        return false;
      },
      .finishRuntimeCells = [](JSRuntime*) {},
      // Without cells there is nothing to mark; every cell shares bit 0.
      .atomMarkingBit = [](const void*) -> size_t { return 0; },
  };
}

// The reference is to the live table, which SetEngineCellHooks overwrites in place, so a caller
// that means to restore it later must copy it first.
const EngineCellHooks& GetEngineCellHooks() { return sHooks; }
void SetEngineCellHooks(const EngineCellHooks& aHooks) { sHooks = aHooks; }

}  // namespace js
