/*
 * Supplies reference counting and interface lookup for the two helpers; the collector answers for
 * two callback interfaces, so its lookup uses a table naming both.
 */
#include "kelcom/memory/tests/ReportCollector.h"

namespace halvane::testing {

bqresult ReportCollector::QueryInterface(const bqIID& aIID, void** aResult) {
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<ReportCollector, bqIHandleReportCallback,
                                  bqIFinishReportingCallback>(this));
}
BQ_IMPL_ADDREF(ReportCollector)
BQ_IMPL_RELEASE(ReportCollector)

BQ_IMPL_ISUPPORTS(FunctionReporter, bqIMemoryReporter)

}  // namespace halvane::testing
