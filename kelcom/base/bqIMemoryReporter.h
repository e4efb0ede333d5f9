// Memory reporting: a reporter hands its measurements, one path each, to the callback the
// collector gives it. The memory-reporter manager that collects them does not exist yet; until it
// does, callers ask reporters directly.
#ifndef KELCOM_BASE_BQIMEMORYREPORTER_H_
#define KELCOM_BASE_BQIMEMORYREPORTER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIHandleReportCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x62ef8e1b, 0xab13, 0x4e4d, {0x9b, 0x80, 0x0f, 0x55, 0x6e, 0x6e, 0x4a, 0x86}})
  virtual bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                            int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                            bqISupports* aData) = 0;

 protected:
  ~bqIHandleReportCallback() = default;
};

class bqIMemoryReporter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x92a36db1, 0x46bd, 0x4fe6, {0x98, 0x8e, 0x47, 0xdb, 0x47, 0x23, 0x6d, 0x14}})
  static constexpr int32_t KIND_NONHEAP = 0;
  static constexpr int32_t KIND_HEAP = 1;
  static constexpr int32_t KIND_OTHER = 2;
  static constexpr int32_t UNITS_BYTES = 0;
  static constexpr int32_t UNITS_COUNT = 1;

  virtual bqresult CollectReports(bqIHandleReportCallback* aCallback, bqISupports* aData,
                                  bool aAnonymize) = 0;

 protected:
  ~bqIMemoryReporter() = default;
};

#endif  // KELCOM_BASE_BQIMEMORYREPORTER_H_
