// The reporters the memory reporter manager registers itself: the heap allocator, the process
// figures of the operating system, the atom table, the threads and the address-space map. Each
// is stateless, runs on the main thread when the manager queues it, and reports nothing for a
// figure the system cannot give (never a guess).
#ifndef KELCOM_MEMORY_BUILTINREPORTERS_H_
#define KELCOM_MEMORY_BUILTINREPORTERS_H_

#include <stdint.h>

#include "kelcom/containers/bqTArray.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/wintypes.h"

namespace halvane {

// Appends new instances in registration order.
void AppendBuiltInReporters(bqTArray<bqCOMPtr<bqIMemoryReporter>>* aList);

// The platform figures the manager reports too; each fails (BQ_ERROR_FAILURE) when the system call
// does.
bqresult VsizeDistinguishedAmount(int64_t* aAmount);
int64_t VsizeMaxContiguousDistinguishedAmount();
bqresult ResidentDistinguishedAmount(int64_t* aAmount);
bqresult ResidentUniqueDistinguishedAmountOf(HANDLE aProcess, int64_t* aAmount);

namespace detail {

// The address-space map: one entry per kind of region with its count and total size.
struct AddressSpaceSegment {
  bqCString mPath;
  uint32_t mCount = 0;
  uint64_t mSize = 0;
};
// Classifies aRegions (in address order) into the map's paths, "(segments=N)" included.
void ClassifyAddressSpace(const MEMORY_BASIC_INFORMATION* aRegions, size_t aCount,
                          bqTArray<AddressSpaceSegment>* aSegments);
// The committed part of [aBase, aBase + aSize), region by region, capped at aSize.
uint64_t CommittedStackSize(uint64_t aBase, uint64_t aSize);

}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_MEMORY_BUILTINREPORTERS_H_
