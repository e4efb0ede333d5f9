/*
 * Renders the statistics of a major collection as compact lines, a detailed report, JSON, and a
 * columned profile. The formatters build their output in a growing buffer that hands over a
 * malloc'ed string, or null once an allocation has failed; whoever takes the string frees it.
 * Profile output follows settings read from the environment on first use, and it shares its stream
 * and its line counter with the buffer statistics. The timer report keeps a stream of its own.
 * Settings and streams are statics that last for the life of the process unless the testing resets
 * clear them.
 */
#include "js/src/gc/GCReports.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "js/src/gc/GCPhases.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Nursery.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

namespace {

// How many of the coming buffer allocations are to fail; at 0 they go to malloc.
std::atomic<int> sFailReportAllocations{0};

// Each refused request uses up one count, so a count of 2 fails the next two calls and the third
// reaches malloc.
void* ReportMalloc(size_t aSize) {
  if (sFailReportAllocations.load(std::memory_order_relaxed) > 0) {
    sFailReportAllocations.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return malloc(aSize);
}

// A growing text; once an allocation fails it stays failed and take() answers null.
class Text {
 public:
  ~Text() { free(mData); }
  // The text is formatted twice: the first pass has no buffer and yields only the length, the
  // second writes into the space reserved for it. A va_list cannot be read again once vsnprintf
  // has consumed it, so the first pass runs on a copy.
  void append(const char* aFormat, ...) __attribute__((format(printf, 2, 3))) {
    if (mFailed) return;
    va_list args;
    va_start(args, aFormat);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, aFormat, copy);
    va_end(copy);
    if (n < 0 || !reserve(mLength + size_t(n) + 1)) {
      mFailed = true;
      va_end(args);
      return;
    }
    vsnprintf(mData + mLength, size_t(n) + 1, aFormat, args);
    va_end(args);
    // The terminator is not counted, so the next append overwrites it.
    mLength += size_t(n);
  }
  // Reserving again matters for a text to which nothing was appended: it has no buffer yet, but
  // the result must be an empty string rather than null. Clearing mData passes ownership to the
  // caller and keeps the destructor from freeing the string.
  char* take() {
    if (mFailed || !reserve(mLength + 1)) return nullptr;
    mData[mLength] = '\0';
    char* data = mData;
    mData = nullptr;
    return data;
  }

 private:
  // Capacity starts at 128 and doubles, so a first request for 300 bytes gives 512. The old buffer
  // is freed only after the copy, so a failed allocation leaves the text intact.
  bool reserve(size_t aCapacity) {
    if (aCapacity <= mCapacity) return true;
    size_t capacity = mCapacity ? mCapacity : 128;
    while (capacity < aCapacity) capacity *= 2;
    char* data = static_cast<char*>(ReportMalloc(capacity));
    if (!data) return false;
    if (mData) memcpy(data, mData, mLength);
    free(mData);
    mData = data;
    mCapacity = capacity;
    return true;
  }
  char* mData = nullptr;
  size_t mLength = 0;
  size_t mCapacity = 0;
  bool mFailed = false;
};

double Ms(int64_t aTicks) { return TicksToMilliseconds(aTicks); }
double MiB(size_t aBytes) { return double(aBytes) / double(1 << 20); }

const char* OptionsName(JS::GCOptions aOptions) {
  switch (aOptions) {
    case JS::GCOptions::Normal:
      return "Normal";
    case JS::GCOptions::Shrink:
      return "Shrink";
    case JS::GCOptions::Shutdown:
      return "Shutdown";
  }
  HLV_CRASH("Unexpected GCOptions value");
}

// An index past the recorded slices, such as 0 when there are none, stops the process.
const SliceRecord& SliceAt(const GCStatistics& aStats, size_t aIndex) {
  if (aIndex >= aStats.slices.Length()) {
    halvane::detail::InvalidArrayIndex_CRASH(aIndex, aStats.slices.Length());
  }
  return aStats.slices[aIndex];
}

// The two parts are printed back to back, giving either "no" or "yes - " followed by the name of
// the abort reason.
void ResetPair(JS::GCAbortReason aReason, const char** aFirst, const char** aSecond) {
  bool reset = aReason != JS::GCAbortReason::None;
  *aSecond = reset ? JS::GCAbortReasonName(aReason) : "";
  *aFirst = reset ? "yes - " : "no";
}

// Milliseconds as whole ms, ".", three digits of microseconds, truncated.
void AppendJsonMs(Text& aText, const char* aKey, int64_t aTicks) {
  // For example, 1.23456 ms is cut to 1234 microseconds and prints as 1.234.
  int64_t us = int64_t(Ms(aTicks) * 1000.0);
  aText.append("\"%s\":%lld.%03lld", aKey, (long long)(us / 1000), (long long)(us % 1000));
}

// Seconds as whole s, ".", three digits of ms.
void AppendJsonSeconds(Text& aText, const char* aKey, int64_t aTicks) {
  // For example, 12345.9 ms is cut to 12345 and prints as 12.345.
  int64_t ms = int64_t(Ms(aTicks));
  aText.append("\"%s\":%lld.%03lld", aKey, (long long)(ms / 1000), (long long)(ms % 1000));
}

// Sums direct children only. A phase's time includes that of its children, so adding deeper
// descendants would count time twice.
int64_t ChildrenTicks(const int64_t* aTimes, gcstats::Phase aPhase) {
  int64_t sum = 0;
  for (gcstats::Phase child = gcstats::PhaseFirstChild(aPhase); child != gcstats::Phase::NONE;
       child = gcstats::PhaseNextSibling(child)) {
    sum += aTimes[uint32_t(child)];
  }
  return sum;
}

// "Name: 1.234ms" for every phase over 0.1 ms, each followed by the part its children do not
// account for when that is over 0.1 ms too.
void AppendCompactPhaseTimes(Text& aText, const int64_t* aTimes) {
  const char* separator = "";
  for (uint32_t i = 0; i < gcstats::kPhaseCount; ++i) {
    gcstats::Phase phase = gcstats::Phase(i);
    double ms = Ms(aTimes[i]);
    if (!(ms > 0.1)) continue;
    aText.append("%s%s: %.3fms", separator, gcstats::PhaseName(phase), ms);
    // Set only after a phase has been printed, so the list does not open with a comma.
    separator = ", ";
    int64_t children = ChildrenTicks(aTimes, phase);
    double other = ms - Ms(children);
    // A phase of 5 ms whose children add up to 3 ms is followed by "Other: 2.000ms". A sum of 0,
    // as for a phase without children, gets no remainder, which would only repeat the phase's own
    // time.
    if (children != 0 && other > 0.1) {
      aText.append("%s%s: %.3fms", separator, "Other", other);
    }
  }
}

// One indented line per phase of at least 0.001 ms, with the children's remainder as "Other".
void AppendDetailedPhaseTimes(Text& aText, const int64_t* aTimes) {
  for (uint32_t i = 0; i < gcstats::kPhaseCount; ++i) {
    gcstats::Phase phase = gcstats::Phase(i);
    // The threshold test below lets infinities through whatever their sign, so the lowest tick
    // value is dropped before it is converted.
    if (aTimes[i] == INT64_MIN) continue;
    double ms = Ms(aTimes[i]);
    if (!(ms >= 0.001) && !isinf(ms)) continue;
    // Used as the field width of an empty string, which prints that many blanks: depth 2 gives 4
    // on top of the fixed 6.
    int indent = 2 * gcstats::PhaseDepth(phase);
    aText.append("      %*s%s: %.3fms\n", indent, "", gcstats::PhaseName(phase), ms);
    int64_t children = ChildrenTicks(aTimes, phase);
    double other = ms - Ms(children);
    // The remainder has a lower bar here, 0.05 ms, than in the compact list, and is indented like
    // a child of the phase.
    if (children != 0 && other > 0.05) {
      aText.append("      %*s%s: %.3fms\n", indent + 2, "", "Other", other);
    }
  }
}

// {"path":ms,...} of the phases with a non-zero time, in phase order.
void AppendJsonPhaseTimes(Text& aText, const char* aKey, const int64_t* aTimes) {
  // The values are cut to microseconds, so a positive time shorter than one is still listed, as
  // 0.000.
  aText.append("\"%s\":{", aKey);
  const char* separator = "";
  for (uint32_t i = 0; i < gcstats::kPhaseCount; ++i) {
    if (aTimes[i] == 0) continue;
    aText.append("%s", separator);
    AppendJsonMs(aText, gcstats::PhasePath(gcstats::Phase(i)), aTimes[i]);
    separator = ",";
  }
  aText.append("}");
}

// Stream of the timer report. Null while sTimerFileOpened is true means that there is no report to
// write, not that the stream is yet to be opened.
FILE* sTimerFile = nullptr;
bool sTimerFileOpened = false;

}  // namespace

void detail::FailReportAllocationsForTesting(int aCount) {
  sFailReportAllocations.store(aCount, std::memory_order_relaxed);
}

namespace {

// State of the profile output. The flags read and fileOpened record that the environment has been
// consulted, so a false enabled or a null file is then a settled answer. The lines counter is
// advanced for profile and buffer statistics lines alike.
struct ProfileSettings {
  bool read = false;
  bool enabled = false;
  bool allRuntimes = false;
  double thresholdMs = 0;
  bool fileOpened = false;
  FILE* file = nullptr;
  uint64_t lines = 0;
};
ProfileSettings sProfile;

// Accepts "N", "N,main" or "N,all" with N of at least 0: "5,all" reports slices of 5 ms or more in
// all runtimes, while "5" and "5,main" leave out runtimes that have a parent. An unset or empty
// variable leaves profiling off; other text prints the usage and ends the process.
void ReadProfileSettings() {
  // Set ahead of the early return, so that an unset variable is looked up only once.
  sProfile.read = true;
  const char* value = getenv("JS_GC_PROFILE");
  if (!value || !*value) return;
  char* end = nullptr;
  double threshold = strtod(value, &end);
  // strtod leaves end at value when it finds no number, and the comparison with 0 also turns down
  // NaN.
  bool valid = end != value && threshold >= 0;
  bool all = false;
  if (valid && *end == ',') {
    all = strcmp(end + 1, "all") == 0;
    valid = all || strcmp(end + 1, "main") == 0;
  } else if (valid && *end) {
    valid = false;
  }
  if (!valid) {
    fprintf(stderr, "%s=N[,(main|all)]\n", "JS_GC_PROFILE");
    fprintf(stderr, "Report major GCs taking more than N milliseconds for all or just the main "
                    "runtime\n");
    exit(0);
  }
  sProfile.enabled = true;
  sProfile.allRuntimes = all;
  sProfile.thresholdMs = threshold;
}

// A null result is remembered as well, so with "none" in the variable the lookup is not repeated
// for each line.
FILE* ProfileFile() {
  if (!sProfile.fileOpened) {
    sProfile.fileOpened = true;
    sProfile.file = OpenReportFileFromEnv("JS_GC_PROFILE_FILE", stderr);
  }
  return sProfile.file;
}

// Titles and values are matched by position only, so the order must stay that of columns[] in
// PrintSliceProfile.
const char* const kProfileTimeTitles[] = {"total", "bgwrk", "evct4m", "waitBG", "prep",
                                          "mark",  "sweep", "cmpct",  "dcmmt"};

// Times from 0.001 up to but not including 1 show three decimals, others are rounded to whole
// milliseconds: 0.25 prints as 0.250 and 12.7 as 13, both padded to six characters. Infinities are
// replaced by a finite number, because lround has no usable result for them.
void AppendProfileTime(Text& aText, double aMs) {
  if (aMs < 0.001 || aMs >= 1 || isinf(aMs)) {
    aText.append(" %6ld", isinf(aMs) ? (aMs > 0 ? long(INT32_MAX) : 0L) : lround(aMs));
  } else {
    aText.append(" %6.3f", aMs);
  }
}

// Takes over the string from Text::take() and frees it.
void WriteProfileLine(char* aLine) {
  if (!aLine) return;  // no memory for the line: nothing is written
  WriteProfileText(aLine);
  free(aLine);
}

}  // namespace

// Drops the text when the stream is null. The flush after each line means that what was written is
// not lost if the process later ends abruptly.
void WriteProfileText(const char* aLine) {
  if (FILE* file = ProfileFile()) {
    fputs(aLine, file);
    fflush(file);
  }
}

// Runtimes with a parent are left out here whatever JS_GC_PROFILE says.
void MaybePrintBufferStats(GCRuntime* aGC, bool aAfterMajorGC) {
  if (!BufferStatsEnabled() || aGC->rt->parentRuntime) return;
  FILE* file = ProfileFile();
  if (!file) return;
  if (sProfile.lines++ % 200 == 0) PrintBufferStatsHeader(file);
  PrintBufferStatsLine(aGC, int64_t(aGC->stats.created.RawTicks()), aAfterMajorGC, file);
  fflush(file);
}

// Advances the line counter on each call and prints headers when it stood at 0, 200, 400 and so
// on, so callers invoke it once per line, just before writing it. With a null aGC the nursery's
// header is left out.
void MaybePrintProfileHeaders(GCRuntime* aGC) {
  if (sProfile.lines++ % 200 != 0) return;
  if (!sProfile.read) ReadProfileSettings();
  if (sProfile.enabled) {
    Text text;
    text.append("MajorGC:");
    // The widths have to agree with the value format in PrintSliceProfile, or titles and values
    // drift apart; the 20 of Reason, for instance, goes with %-20.20s there.
    struct Column {
      const char* title;
      int width;
    } columns[] = {{"PID", 7},    {"Runtime", 14}, {"Timestamp", 10}, {"Reason", 20},
                   {"States", 6}, {"FSNR", 4},     {"SizeKB", 8},     {"MllcKB", 8},
                   {"Zs", 3},     {"Cs", 3},       {"Rs", 3},         {"Budget", 6}};
    for (const Column& c : columns) text.append(" %-*s", c.width, c.title);
    for (const char* title : kProfileTimeTitles) text.append(" %-6.6s", title);
    text.append("\n");
    WriteProfileLine(text.take());
  }
  if (aGC && aGC->nursery && aGC->nursery->profileEnabled) aGC->nursery->printHeaderLine();
}

// Looks at the last slice only, so it has to run after each slice, once the slice's end and phase
// times are recorded. Slices that are filtered out here, by threshold or by runtime, do not enter
// the totals either.
void PrintSliceProfile(const GCStatistics& aStats, GCRuntime* aGC) {
  if (!sProfile.read) ReadProfileSettings();
  if (!sProfile.enabled || aStats.slices.Length() == 0) return;
  if (!sProfile.allRuntimes && aGC->rt->parentRuntime) return;
  const SliceRecord& slice = aStats.slices[aStats.slices.Length() - 1];
  double total = Ms(slice.durationTicks());
  if (total < sProfile.thresholdMs) return;
  MaybePrintProfileHeaders(aGC);
  bool incremental = aStats.nonincrementalReason == JS::GCAbortReason::None;
  char states[16];
  snprintf(states, sizeof(states), "%1d -> %1d", int(slice.initialState), int(slice.finalState));
  // One position for each letter of the FSNR title: all zones collected, shrinking,
  // non-incremental, reset. A non-incremental collection of all zones with Normal options and no
  // reset gives "F N ".
  char flags[5] = {aStats.collectedZoneCount == aStats.zoneCount ? 'F' : ' ',
                   aStats.options == JS::GCOptions::Shrink ? 'S' : ' ', incremental ? ' ' : 'N',
                   slice.resetReason != JS::GCAbortReason::None ? 'R' : ' ', '\0'};
  char budget[16] = "";
  // The column stays blank for non-incremental collections and for negative budgets.
  if (incremental && slice.budgetMs >= 0) {
    snprintf(budget, sizeof(budget), "%6lli", (long long)slice.budgetMs);
  }
  // Added up over the zones with relaxed loads, so the figure is a snapshot that other threads may
  // already have changed.
  size_t mallocBytes = 0;
  aGC->forEachZone([&](ZoneHeap* aZone) {
    mallocBytes += aZone->mallocHeapSize.load(std::memory_order_relaxed);
  });
  Text text;
  text.append("MajorGC: %7zu 0x%12p %10.6f %-20.20s %6s %4s %8zu %8zu %3zu %3zu %3zu %6s",
              size_t(getpid()), static_cast<void*>(aGC->rt),
              Ms(SaturatingSubtract(slice.end, aStats.created)) / 1000.0,
              JS::GCReasonName(slice.reason), states, flags,
              aGC->heapSize.load(std::memory_order_relaxed) >> 10, mallocBytes >> 10,
              aGC->zones.Length(), aStats.compartmentCount, aStats.realmCount, budget);
  const int64_t* t = slice.phaseTimes;
  int64_t background = 0;
  // The entries are simply added, so work done on several threads at once counts in full and this
  // column can exceed the slice's total.
  for (int64_t parallel : slice.parallelTimes) background += parallel;
  int64_t waiting = 0;
  // Waiting can have several places in the phase tree, so the time is gathered along the kind's
  // whole chain.
  for (gcstats::Phase phase = gcstats::FirstPhaseOfKind(gcstats::PhaseKind::WAIT_BACKGROUND_THREAD);
       phase != gcstats::Phase::NONE; phase = gcstats::PhaseNextWithKind(phase)) {
    waiting += t[uint32_t(phase)];
  }
  using gcstats::Phase;
  // Must keep the order of kProfileTimeTitles. Marking is the sum of two phases.
  int64_t columns[] = {slice.durationTicks(),
                       background,
                       t[uint32_t(Phase::EVICT_NURSERY_FOR_MAJOR_GC)],
                       waiting,
                       t[uint32_t(Phase::PREPARE)],
                       t[uint32_t(Phase::MARK)] + t[uint32_t(Phase::MARK_2)],
                       t[uint32_t(Phase::SWEEP)],
                       t[uint32_t(Phase::COMPACT)],
                       t[uint32_t(Phase::DECOMMIT)]};
  for (size_t i = 0; i < 9; ++i) {
    AppendProfileTime(text, Ms(columns[i]));
    // Raw ticks are added instead of the printed values, so rounding does not build up in the
    // totals.
    aGC->stats.totalProfileTimes[i] += columns[i];
  }
  ++aGC->stats.profiledSliceCount;
  text.append("\n");
  WriteProfileLine(text.take());
}

// Needs no threshold test, since only slices that passed it were added. The runtime filter is the
// one PrintSliceProfile uses.
void PrintProfileTotals(GCRuntime* aGC) {
  if (!sProfile.read) ReadProfileSettings();
  if (!sProfile.enabled) return;
  if (!sProfile.allRuntimes && aGC->rt->parentRuntime) return;
  Text text;
  char slices[64];
  snprintf(slices, sizeof(slices), "TOTALS: %7llu slices:",
           (unsigned long long)aGC->stats.profiledSliceCount);
  // The 80 characters stand in for the columns from Timestamp to Budget, 71 characters of fields
  // and 9 blanks between them, which puts each total under its title.
  text.append("MajorGC: %7zu 0x%12p %-*s", size_t(getpid()), static_cast<void*>(aGC->rt), 80,
              slices);
  for (int64_t total : aGC->stats.totalProfileTimes) AppendProfileTime(text, Ms(total));
  text.append("\n");
  WriteProfileLine(text.take());
}

// The standard streams belong to the process and stay open. A fresh ProfileSettings makes the next
// use read the environment again.
void detail::ResetProfileForTesting() {
  if (sProfile.file && sProfile.file != stdout && sProfile.file != stderr) fclose(sProfile.file);
  sProfile = ProfileSettings();
}

// After this the next timer report consults HLV_GCTIMER again.
void detail::ResetTimerFileForTesting() {
  if (sTimerFile && sTimerFile != stdout && sTimerFile != stderr) fclose(sTimerFile);
  sTimerFile = nullptr;
  sTimerFileOpened = false;
}

// The smallest share of a window of this length that collection leaves to the program, from 0 to
// 1. Slices must be in time order and must not overlap. Slices at 0 to 5 ms and 10 to 14 ms fit
// together into a 20 ms window, so gcMax is 9 and the result (20 - 9) / 20 = 0.55. Without slices
// the result is 0.
double ComputeMMU(const GCStatistics& aStats, int64_t aWindowTicks) {
  size_t n = aStats.slices.Length();
  if (n == 0 || aWindowTicks <= 0) return 0;
  // A window slides over the slices; gc is the collection time of the slices inside it.
  int64_t gc = aStats.slices[0].durationTicks();
  // A pause at least as long as the window can fill it, which leaves the program nothing.
  if (gc >= aWindowTicks) return 0;
  int64_t gcMax = gc;
  size_t startIndex = 0;
  for (size_t endIndex = 1; endIndex < n; ++endIndex) {
    const SliceRecord& endSlice = aStats.slices[endIndex];
    int64_t d = endSlice.durationTicks();
    if (d >= aWindowTicks) return 0;
    gc += d;
    // The window ends with endSlice, and slices that ended at or before its start drop out. The
    // loop stops at endSlice at the latest, because its distance to itself is 0 and the window is
    // positive.
    while (SaturatingSubtract(endSlice.end, aStats.slices[startIndex].end) >= aWindowTicks) {
      gc -= aStats.slices[startIndex].durationTicks();
      ++startIndex;
    }
    int64_t cur = gc;
    int64_t span = SaturatingSubtract(endSlice.end, aStats.slices[startIndex].start);
    // The oldest slice left may begin before the window, and the part sticking out is taken off.
    // With a 20 ms window, slices at 0 to 5 and 18 to 24 span 24, so 4 of their 11 ms go and 7
    // remain.
    if (span > aWindowTicks) cur -= span - aWindowTicks;
    gcMax = cur > gcMax ? cur : gcMax;
  }
  return double(aWindowTicks - gcMax) / double(aWindowTicks);
}

// Describes the last slice. The @ offset is counted from the start of the first one, so a
// collection's only slice shows 0.000. The result is null when there are no slices or memory runs
// out.
char* FormatCompactSliceLine(const GCStatistics& aStats) {
  if (aStats.slices.Length() == 0) return nullptr;
  size_t index = aStats.slices.Length() - 1;
  const SliceRecord& slice = aStats.slices[index];
  const char* reset1;
  const char* reset2;
  ResetPair(slice.resetReason, &reset1, &reset2);
  Text text;
  text.append("GC Slice %u - Pause: %.3fms of %s budget (@ %.3fms); Reason: %s; Reset: %s%s; "
              "Times: ",
              unsigned(index), Ms(slice.durationTicks()), slice.budget,
              Ms(SaturatingSubtract(slice.start, aStats.slices[0].start)),
              JS::GCReasonName(slice.reason), reset1, reset2);
  AppendCompactPhaseTimes(text, slice.phaseTimes);
  return text.take();
}

namespace {

// Both counts become signed before the subtraction, since the difference may be negative: 3 new
// and 5 destroyed chunks give -2 here and 8 in ChunkMagnitude.
int ChunkDelta(const GCStatistics& aStats) {
  return int(aStats.getCount(StatisticsCount::NewChunks)) -
         int(aStats.getCount(StatisticsCount::DestroyedChunks));
}
unsigned ChunkMagnitude(const GCStatistics& aStats) {
  return aStats.getCount(StatisticsCount::NewChunks) +
         aStats.getCount(StatisticsCount::DestroyedChunks);
}
double RelocatedMiB(const GCStatistics& aStats) {
  return MiB(size_t(aStats.getCount(StatisticsCount::ArenasRelocated)) * kArenaSize);
}

}  // namespace

// Pause and utilization figures appear only for incremental collections; others give the total
// time and the reason they were not incremental.
char* FormatCompactSummaryLine(const GCStatistics& aStats) {
  Text text;
  text.append("Summary - ");
  if (aStats.nonincrementalReason == JS::GCAbortReason::None) {
    text.append("Max Pause: %.3fms; MMU 20ms: %.1f%%; MMU 50ms: %.1f%%; Total: %.3fms; ",
                Ms(aStats.maxPauseTicks()),
                ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(20)) * 100,
                ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(50)) * 100,
                Ms(aStats.totalTicks()));
  } else {
    text.append("Non-Incremental: %.3fms (%s); ", Ms(aStats.totalTicks()),
                JS::GCAbortReasonName(aStats.nonincrementalReason));
  }
  text.append("Zones: %zu of %zu (-%zu); Compartments: %zu of %zu (-%zu); HeapSize: %.3f MiB; "
              "HeapChange (abs): %+d (%u); ",
              aStats.collectedZoneCount, aStats.zoneCount, aStats.sweptZoneCount,
              aStats.collectedCompartmentCount, aStats.compartmentCount, size_t(0),
              MiB(aStats.preHeapSize), ChunkDelta(aStats), ChunkMagnitude(aStats));
  if (aStats.options == JS::GCOptions::Shrink) {
    text.append("Kind: %s; Relocated: %.3f MiB; ", OptionsName(aStats.options),
                RelocatedMiB(aStats));
  }
  return text.take();
}

// Builds a header, one block for each slice and the totals, taking the collection's reason from
// its first slice. Null means no slices or no memory.
char* FormatDetailedReport(const GCStatistics& aStats) {
  if (aStats.slices.Length() == 0) return nullptr;
  const char* incremental = aStats.nonincrementalReason == JS::GCAbortReason::None ? "yes" : "no - ";
  const char* why = aStats.nonincrementalReason == JS::GCAbortReason::None
                        ? ""
                        : JS::GCAbortReasonName(aStats.nonincrementalReason);
  Text text;
  text.append("=================================================================\n"
              "  Invocation Kind: %s\n  Reason: %s\n  Incremental: %s%s\n"
              "  Zones Collected: %d of %d (-%d)\n  Compartments Collected: %d of %d (-%d)\n"
              "  MinorGCs since last GC: %d\n  Store Buffer Overflows: %d\n"
              "  MMU 20ms:%.1f%%; 50ms:%.1f%%\n  SCC Sweep Total (MaxPause): %.3fms (%.3fms)\n"
              "  HeapSize: %.3f MiB\n  Chunk Delta (magnitude): %+d  (%d)\n"
              "  Arenas Relocated: %.3f MiB\n",
              OptionsName(aStats.options), JS::GCReasonName(aStats.slices[0].reason), incremental,
              why, int(aStats.collectedZoneCount), int(aStats.zoneCount),
              int(aStats.sweptZoneCount), int(aStats.collectedCompartmentCount),
              int(aStats.compartmentCount), 0,
              int(aStats.getCount(StatisticsCount::MinorGCs)),
              int(aStats.getCount(StatisticsCount::StoreBufferOverflows)),
              ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(20)) * 100,
              ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(50)) * 100,
              0.0, 0.0, MiB(aStats.preHeapSize), ChunkDelta(aStats), int(ChunkMagnitude(aStats)),
              RelocatedMiB(aStats));
  for (size_t i = 0; i < aStats.slices.Length(); ++i) {
    const SliceRecord& slice = aStats.slices[i];
    const char* reset1;
    const char* reset2;
    ResetPair(slice.resetReason, &reset1, &reset2);
    char trigger[80] = "n/a";
    if (slice.hasTrigger) {
      snprintf(trigger, sizeof(trigger), "%.3f MiB of %.3f MiB threshold\n",
               MiB(slice.triggerAmount), MiB(slice.triggerThreshold));
    }
    text.append("  ---- Slice %u ----\n    Reason: %s\n    Trigger: %s\n    Reset: %s%s\n"
                "    State: %s -> %s\n    Page Faults: %llu\n"
                "    Pause: %.3fms of %s budget (@ %.3fms)\n",
                unsigned(i), JS::GCReasonName(slice.reason), trigger, reset1, reset2,
                StateName(slice.initialState), StateName(slice.finalState), 0ull,
                Ms(slice.durationTicks()), slice.budget,
                Ms(SaturatingSubtract(slice.start, aStats.slices[0].start)));
    AppendDetailedPhaseTimes(text, slice.phaseTimes);
  }
  text.append("  ---- Totals ----\n    Total Time: %.3fms\n    Max Pause: %.3fms\n",
              Ms(aStats.totalTicks()), Ms(aStats.maxPauseTicks()));
  // These are the collection's own recorded times, not a sum made from the slices above.
  AppendDetailedPhaseTimes(text, aStats.phaseTimes);
  return text.take();
}

// The Append helpers for JSON write neither a leading nor a trailing comma, so the text around
// each call has to supply them; keep this in mind when adding or moving a member.
char* RenderJsonSlice(const GCStatistics& aStats, size_t aIndex) {
  const SliceRecord& slice = SliceAt(aStats, aIndex);
  Text text;
  text.append("{\"slice\":%u,", unsigned(aIndex));
  AppendJsonMs(text, "pause", slice.durationTicks());
  text.append(",\"reason\":\"%s\",\"initial_state\":\"%s\",\"final_state\":\"%s\","
              "\"budget\":\"%s\",\"major_gc_number\":%llu,",
              JS::GCReasonName(slice.reason), StateName(slice.initialState),
              StateName(slice.finalState), slice.budget,
              (unsigned long long)aStats.startMajorGCNumber);
  // Both trigger members are absent when none was recorded, so readers of the JSON must treat them
  // as optional.
  if (slice.hasTrigger) {
    text.append("\"trigger_amount\":%llu,\"trigger_threshold\":%llu,",
                (unsigned long long)slice.triggerAmount,
                (unsigned long long)slice.triggerThreshold);
  }
  int64_t sinceStartup = SaturatingSubtract(slice.start, halvane::TimeStamp::Startup());
  // A start before process startup is held at 0, because the remainder of a negative time would
  // put a second minus sign after the point.
  AppendJsonSeconds(text, "start_timestamp", sinceStartup < 0 ? 0 : sinceStartup);
  text.append(",");
  AppendJsonPhaseTimes(text, "times", slice.phaseTimes);
  text.append("}");
  return text.take();
}

char* RenderJsonMessage(const GCStatistics& aStats, GCRuntime* aGC) {
  Text text;
  if (aStats.aborted) {
    text.append("{status:\"aborted\"}");
    return text.take();
  }
  // Comes after the aborted case on purpose: SliceAt stops the process when there is no slice, so
  // a completed collection must have at least one.
  const SliceRecord& first = SliceAt(aStats, 0);
  text.append("{\"status\":\"completed\",");
  AppendJsonMs(text, "max_pause", aStats.maxPauseTicks());
  text.append(",");
  AppendJsonMs(text, "total_time", aStats.totalTicks());
  text.append(",\"reason\":\"%s\",\"options\":\"%s\",\"zones_collected\":%u,\"total_zones\":%u,"
              "\"total_compartments\":%u,\"minor_gcs\":%u,\"minor_gc_number\":%llu,"
              "\"major_gc_number\":%llu,",
              JS::GCReasonName(first.reason), OptionsName(aStats.options),
              unsigned(aStats.collectedZoneCount), unsigned(aStats.zoneCount),
              unsigned(aStats.compartmentCount), aStats.getCount(StatisticsCount::MinorGCs),
              (unsigned long long)aGC->minorGCNumber, (unsigned long long)aGC->majorGCNumber);
  // Written only when non-zero, as are the chunk counts further down, so a missing member means
  // none.
  if (uint32_t overflows = aStats.getCount(StatisticsCount::StoreBufferOverflows)) {
    text.append("\"store_buffer_overflows\":%u,", overflows);
  }
  // Utilization is given in whole percent, cut and not rounded: 0.559 becomes 55.
  text.append("\"slices\":%u,\"mmu_20ms\":%u,\"mmu_50ms\":%u,",
              unsigned(aStats.slices.Length()),
              unsigned(ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(20)) * 100),
              unsigned(ComputeMMU(aStats, halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(50)) * 100));
  AppendJsonMs(text, "scc_sweep_total", 0);
  text.append(",");
  AppendJsonMs(text, "scc_sweep_max_pause", 0);
  if (aStats.nonincrementalReason != JS::GCAbortReason::None) {
    text.append(",\"nonincremental_reason\":\"%s\"",
                JS::GCAbortReasonName(aStats.nonincrementalReason));
  }
  text.append(",\"allocated_bytes\":%zu,\"post_heap_size\":%zu,\"pre_malloc_heap_size\":%zu,"
              "\"post_malloc_heap_size\":%zu,",
              aStats.preHeapSize, aStats.postHeapSize, aStats.preMallocSize,
              aStats.postMallocSize);
  if (uint32_t added = aStats.getCount(StatisticsCount::NewChunks)) {
    text.append("\"added_chunks\":%u,", added);
  }
  if (uint32_t removed = aStats.getCount(StatisticsCount::DestroyedChunks)) {
    text.append("\"removed_chunks\":%u,", removed);
  }
  text.append("\"major_gc_number\":%llu,\"minor_gc_number\":%llu,\"slice_number\":%llu,",
              (unsigned long long)aStats.startMajorGCNumber,
              (unsigned long long)aStats.startMinorGCNumber,
              (unsigned long long)aStats.startSliceNumber);
  AppendJsonPhaseTimes(text, "totals", aStats.phaseTimes);
  text.append("}");
  return text.take();
}

// An unset or empty variable gives aDefault and "none" gives null, so callers must be ready for a
// null stream. Text other than the stream names is a path opened for appending; a relative one
// goes under HLV_UPLOAD_DIR if that is set, so "gc.log" with "/tmp/up" opens "/tmp/up/gc.log". The
// result may be a standard stream, which callers must not close.
FILE* OpenReportFileFromEnv(const char* aName, FILE* aDefault) {
  const char* value = getenv(aName);
  if (!value || !*value) return aDefault;
  if (strcmp(value, "none") == 0) return nullptr;
  if (strcmp(value, "stdout") == 0) return stdout;
  if (strcmp(value, "stderr") == 0) return stderr;
  char path[300];
  const char* dir = getenv("HLV_UPLOAD_DIR");
  if (value[0] != '/' && dir) {
    snprintf(path, sizeof(path), "%s/%s", dir, value);
  } else {
    snprintf(path, sizeof(path), "%s", value);
  }
  FILE* file = fopen(path, "a");
  // Line buffering passes each finished line on to the file. A file that cannot be set up ends the
  // process instead of quietly losing the reports.
  if (!file || setvbuf(file, nullptr, _IOLBF, 256) != 0) {
    perror("Error opening log file");
    HLV_CRASH("Failed to open log file.");
  }
  return file;
}

void PrintTimerReport(const GCStatistics& aStats) {
  if (!sTimerFileOpened) {
    sTimerFile = OpenReportFileFromEnv("HLV_GCTIMER", nullptr);
    sTimerFileOpened = true;
  }
  if (!sTimerFile) return;
  if (aStats.aborted) {
    fputs("OOM during GC statistics collection. The report is unavailable for this GC.\n",
          sTimerFile);
  } else if (char* report = FormatDetailedReport(aStats)) {
    // A non-null report implies at least one slice, so the first one can be read here.
    double seconds = Ms(SaturatingSubtract(aStats.slices[0].start, halvane::TimeStamp::Startup())) / 1000.0;
    fprintf(sTimerFile, "GC(T+%.3fs) %s\n", seconds < 0 ? 0.0 : seconds, report);
    free(report);
  }
  fflush(sTimerFile);
}

}  // namespace js::gc
