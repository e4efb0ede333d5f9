// Page-granular memory for the collector and the rest of the engine: aligned regions at random
// addresses, release, decommit and recommit, guard pages, read-only file views, and two
// process-wide counters of mapped memory. Callable from any thread once InitMemoryMapping has run
// during engine start-up; argument errors and failed releases stop the process.
//
// Under AddressSanitizer decommitted and discarded ranges are poisoned, so that a stray use of
// memory the collector handed back is reported; mapping and recommitting unpoison.
#ifndef JS_SRC_GC_MEMORY_H_
#define JS_SRC_GC_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace js {
namespace gc {

enum class StallAndRetry : bool { No = false, Yes = true };

void InitMemoryMapping();
size_t SystemPageSize();
size_t SystemAddressBits();
size_t SystemAllocGranularity();
bool PageDecommitEnabled();

// Committed read-write memory of aLength bytes aligned to max(aAlignment, the allocation
// granularity); null when the address space has no room.
void* MapAlignedMemory(size_t aLength, size_t aAlignment,
                       StallAndRetry aStall = StallAndRetry::No);
void UnmapMemory(void* aRegion, size_t aLength);

bool DiscardPages(void* aRegion, size_t aLength);
void ReusePages(void* aRegion, size_t aLength);
bool DecommitPages(void* aRegion, size_t aLength);
bool CommitPages(void* aRegion, size_t aLength);
void ProtectPagesNoAccess(void* aRegion, size_t aLength);

// A read-only copy-on-write view of aLength bytes of the file from aOffset (a multiple of
// aAlignment); the pointer is to the requested bytes. Null on failure.
void* MapFileView(intptr_t aFileHandle, size_t aOffset, size_t aLength, size_t aAlignment);
void UnmapFileView(void* aPointer, size_t aLength);

void RecordMappedMemory(size_t aBytes);
void RecordUnmappedMemory(size_t aBytes);
uint64_t MappedMemoryBytes();
uint64_t MapOperationCount();

size_t ProcessPageFaultCount();

// Marks a range the collector no longer uses, or uses again, for AddressSanitizer (no-ops in
// other builds).
void PoisonUnusedRange(void* aRegion, size_t aLength);
void UnpoisonRange(void* aRegion, size_t aLength);

namespace detail {
// Tests only: pretends the system has aBits address bits (0: the real value) so that the
// random-placement and plain paths can both be shown.
void SetSystemAddressBitsForTesting(size_t aBits);
}  // namespace detail

}  // namespace gc

}  // namespace js

#endif  // JS_SRC_GC_MEMORY_H_
