// The nursery's reports: the JSON object of its last collection, the "MinorGC:" profile lines
// and the totals line.
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "js/src/gc/GCReports.h"
#include "js/src/gc/Nursery.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Printer.h"

namespace js::gc {

// Indexed by MinorPhase value: writeNurseryJson pairs entry p with phaseTime[p], so the strings
// must stay in enumerator order. A missing entry would still compile and leave a null pointer at
// the end.
const char* const kMinorPhaseNames[kMinorPhaseCount] = {
    "Total",
    "TraceValues",
    "TraceCells",
    "TraceSlots",
    "TraceWasmAnyRefs",
    "TraceWholeCells",
    "TraceGenericEntries",
    "CheckHashTables",
    "MarkRuntime",
    "MarkDebugger",
    "TraceWeakMaps",
    "SweepCaches",
    "CollectToObjFP",
    "CollectToStrFP",
    "ObjectsTenuredCallback",
    "Sweep",
    "UpdateJitActivations",
    "FreeMallocedBuffers",
    "ClearNursery",
    "PurgeStringToAtomCache",
    "Pretenure",
};

// Same order as MinorPhase. Six characters is the limit, since the header cuts longer names to fit
// the six-wide times below them.
const char* const kMinorPhaseColumns[kMinorPhaseCount] = {
    "total",  "mkVals", "mkClls", "mkSlts", "mkWars", "mcWCll", "mkGnrc",
    "ckTbls", "mkRntm", "mkDbgr", "trWkMp", "swpCch", "colObj", "colStr",
    "tenCB",  "sweep",  "updtIn", "frSlts", "clear",  "pStoA",  "pretnr",
};

namespace {

// A profile line built in memory and written whole; a line that cannot be built is dropped.
class ProfileLine {
 public:
  // The format attribute counts the implicit this as argument 1, hence 2 for the format and 3 for
  // the first variadic argument.
  void append(const char* aFormat, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, aFormat);
    mText.vprintf(aFormat, args);
    va_end(args);
  }
  // Microseconds: three decimals between 0.001 and 1, else a whole number.
  void appendTime(int64_t aTicks) {
    // 0.0004 ms becomes 0.4 and prints as 0.400; 0.0016 ms becomes 1.6 and prints as 2; zero takes
    // the whole-number branch.
    double us = TicksToMilliseconds(aTicks) * 1000.0;
    if (us >= 0.001 && us < 1) {
      append(" %6.3f", us);
    } else {
      append(" %6ld", lround(us));
    }
  }
  void write() {
    // A line that failed to grow is dropped whole.
    char* text = mReady ? mText.Release() : nullptr;
    if (!text) return;
    WriteProfileText(text);
    // Release handed the buffer to this function, so it is freed here once written.
    js_free(text);
  }

 private:
  StringPrinter mText;
  // Must stay declared after mText: members initialize in declaration order, and Init needs a
  // constructed printer.
  bool mReady = mText.Init();
};

}  // namespace

void Nursery::writeNurseryJson(JSONTextPrinter& aJson) const {
  aJson.openObject();
  // Tested before the reason, so a disabled nursery reports only its status, whatever
  // lastCollection still holds.
  if (capacity == 0) {
    aJson.writeProperty("status", "nursery disabled");
    aJson.closeObject();
    return;
  }
  // NO_REASON is the initial value, so this is the state before a collection has been recorded;
  // isEmpty() is not consulted.
  if (lastCollection.reason == JS::GCReason::NO_REASON) {
    aJson.writeProperty("status", "nursery empty");
    aJson.closeObject();
    return;
  }
  aJson.writeProperty("status", "complete");
  aJson.writeProperty("reason", JS::GCReasonName(lastCollection.reason));
  aJson.writeProperty("bytes_tenured", uint64_t(lastCollection.tenuredBytes));
  aJson.writeProperty("cells_tenured", uint64_t(lastCollection.tenuredCells));
  // Strings and BigInts are never promoted out of the nursery yet.
  aJson.writeProperty("strings_tenured", uint64_t(0));
  aJson.writeProperty("strings_deduplicated", uint64_t(0));
  aJson.writeProperty("bigints_tenured", uint64_t(0));
  aJson.writeProperty("bytes_used", uint64_t(lastCollection.usedBytes));
  aJson.writeProperty("cur_capacity", uint64_t(lastCollection.capacity));
  // Written only when the capacity now differs from the one the collection ran with; a reader
  // takes a missing key as unchanged.
  if (capacity != lastCollection.capacity) {
    aJson.writeProperty("new_capacity", uint64_t(capacity));
  }
  if (lastCollection.committed != lastCollection.capacity) {
    aJson.writeProperty("lazy_capacity", uint64_t(lastCollection.committed));
  }
  if (chunkAllocTicks != 0) {
    aJson.writeProperty("chunk_alloc_us", TickDuration{chunkAllocTicks},
                        JSONTimePrecision::Microseconds);
  }
  int64_t total = phaseTime[size_t(MinorPhase::Total)];
  // Guards the division below. 524288 bytes promoted in 2 ms give 524288 / 0.002 = 262144000 bytes
  // per second.
  if (total > 0) {
    double seconds = TicksToMilliseconds(total) / 1000.0;
    aJson.writeProperty("tenured_allocation_rate",
                        uint64_t(double(lastCollection.tenuredBytes) / seconds));
  }
  // The allocation counts are for a recording profiler.
  if (gc->rt->profilerMarker) {
    aJson.writeProperty("cells_allocated_nursery", uint64_t(lastCollection.nurseryCellsAllocated));
    aJson.writeProperty("cells_allocated_tenured", uint64_t(gc->stats.tenuredCellsAllocated));
  }
  aJson.openObjectProperty("phase_times");
  for (size_t p = 0; p < kMinorPhaseCount; ++p) {
    aJson.writeProperty(kMinorPhaseNames[p], TickDuration{phaseTime[p]},
                        JSONTimePrecision::Microseconds);
  }
  aJson.closeObject();
  aJson.closeObject();
}

void Nursery::printHeaderLine() const {
  ProfileLine line;
  line.append("MinorGC:");
  // These widths must match the fields of printProfileRow: Runtime's 14 is "0x" plus 12, and
  // PRate's 6 is %5.1f plus the percent sign.
  static constexpr struct {
    const char* title;
    int width;
  } kColumns[] = {{"PID", 7},   {"Runtime", 14}, {"Timestamp", 10}, {"Reason", 20},
                  {"PRate", 6}, {"OldKB", 6},    {"NewKB", 6},      {"Dedup", 6}};
  for (const auto& c : kColumns) line.append(" %-*s", c.width, c.title);
  for (const char* column : kMinorPhaseColumns) line.append(" %-6.6s", column);
  line.append("\n");
  line.write();
}

void Nursery::printProfileRow(JS::GCReason aReason, double aPromotionRate) const {
  // Comes first so that any header lands above this row.
  MaybePrintProfileHeaders(gc);
  ProfileLine line;
  double timestamp = TicksToMilliseconds(SaturatingSubtract(phaseStart[size_t(MinorPhase::Total)],
                                                            gc->stats.created)) /
                     1000.0;
  // OldKB is the capacity collected with and NewKB the current one, so the row shows a resize only
  // if printed after it. A rate of 0.125 prints as 12.5%.
  line.append("MinorGC: %7zu 0x%12p %10.6f %-20.20s %5.1f%% %6zu %6zu %6zu", size_t(getpid()),
              static_cast<void*>(gc->rt), timestamp, JS::GCReasonName(aReason),
              aPromotionRate * 100, lastCollection.capacity >> 10, capacity >> 10, size_t(0));
  for (int64_t time : phaseTime) line.appendTime(time);
  line.append("\n");
  line.write();
}

void Nursery::printProfileTotals() const {
  if (!profileEnabled) return;
  ProfileLine line;
  char totals[64];
  snprintf(totals, sizeof(totals),
           "TOTALS: %7llu collections:", (unsigned long long)gc->minorGCNumber);
  // 59 spans the columns from Timestamp to Dedup: 10 + 20 + 6 + 6 + 6 + 6 plus five separating
  // spaces. This keeps the phase totals under their headings.
  line.append("MinorGC: %7zu 0x%12p %-*s", size_t(getpid()), static_cast<void*>(gc->rt), 59,
              totals);
  for (int64_t time : phaseTotal) line.appendTime(time);
  line.append("\n");
  line.write();
}

}  // namespace js::gc
