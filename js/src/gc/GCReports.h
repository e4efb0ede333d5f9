// Texts of the collector's statistics: the compact slice and summary lines, the detailed report
// written to the timer file ("HLV_GCTIMER"), and the JSON of a slice and of a collection. Every
// text is a malloc'ed string the caller frees; null when memory runs out.
#ifndef JS_SRC_GC_GCREPORTS_H_
#define JS_SRC_GC_GCREPORTS_H_

#include <stdio.h>

#include "js/src/gc/GCDriver.h"

namespace js::gc {

class GCRuntime;

char* FormatCompactSliceLine(const GCStatistics& aStats);
char* FormatCompactSummaryLine(const GCStatistics& aStats);
char* FormatDetailedReport(const GCStatistics& aStats);
char* RenderJsonSlice(const GCStatistics& aStats, size_t aIndex);
char* RenderJsonMessage(const GCStatistics& aStats, GCRuntime* aGC);
// The minimum mutator utilisation of the collection over windows of aWindowTicks (0 to 1).
double ComputeMMU(const GCStatistics& aStats, int64_t aWindowTicks);
// Writes the detailed report of the collection that just ended to the timer file, when
// "HLV_GCTIMER" names one.
void PrintTimerReport(const GCStatistics& aStats);
// Opens the file an environment variable names: aDefault when unset, null for "none", the
// standard streams for "stdout" and "stderr", else the path (under "HLV_UPLOAD_DIR" when
// relative) opened for appending.
FILE* OpenReportFileFromEnv(const char* aName, FILE* aDefault);
// With "JS_GC_PROFILE" = N[,main|all]: a "MajorGC:" line for the last slice when it took N ms or
// more, to the file "JS_GC_PROFILE_FILE" names (standard error by default), with the column
// header before the first line and every 200 lines.
void PrintSliceProfile(const GCStatistics& aStats, GCRuntime* aGC);
// The totals line of the profile columns over every profiled slice, printed as the collector is
// torn down.
void PrintProfileTotals(GCRuntime* aGC);
// The shared part of both profiles: every 200th line is preceded by the "MajorGC:" and "MinorGC:"
// column headers; a line is written whole to the profile file.
void MaybePrintProfileHeaders(GCRuntime* aGC);
void WriteProfileText(const char* aLine);
// With "JS_GC_BUFFER_STATS" set to a non-zero number: the buffer heaps' "BufAllc:" line (after its
// header on the first line and every 200 lines) to the profile file, for a main runtime.
void MaybePrintBufferStats(GCRuntime* aGC, bool aAfterMajorGC);

namespace detail {
// Tests only: the next aCount report allocations fail.
void FailReportAllocationsForTesting(int aCount);
// Tests only: the timer file is read again from the environment.
void ResetTimerFileForTesting();
// Tests only: the profile settings and the line counter are read again from the environment.
void ResetProfileForTesting();
}  // namespace detail

}  // namespace js::gc

#endif  // JS_SRC_GC_GCREPORTS_H_
