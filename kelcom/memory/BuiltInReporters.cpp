/*
 * Creates the built-in memory reporters and hands them out through AppendBuiltInReporters. The
 * reporters keep no state: CollectReports measures the process anew and passes its figures to the
 * caller's callback through Report. A figure that cannot be obtained is left out, and the
 * collection still returns BQ_OK. Two helpers in detail do the longer work: CommittedStackSize
 * measures a thread's stack for ThreadsReporter, and ClassifyAddressSpace groups the regions found
 * by AddressSpaceReporter into named totals.
 */
#include "kelcom/memory/BuiltInReporters.h"

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

constexpr int32_t KIND_NONHEAP = bqIMemoryReporter::KIND_NONHEAP;
constexpr int32_t KIND_HEAP = bqIMemoryReporter::KIND_HEAP;
constexpr int32_t KIND_OTHER = bqIMemoryReporter::KIND_OTHER;
constexpr int32_t UNITS_BYTES = bqIMemoryReporter::UNITS_BYTES;

// Every thread's kernel-side cost: its kernel stack and thread records.
constexpr int64_t kKernelBytesPerThread = 0x6000;

// The unit is fixed to bytes here, so a count or a percentage cannot go through this helper.
void Report(bqIHandleReportCallback* aHandleReport, bqISupports* aData, const bqACString& aPath,
            int32_t aKind, int64_t aAmount, const char* aDescription) {
  // A callback's failure does not stop the other reports.
  (void)aHandleReport->Callback(bqCString(), aPath, aKind, UNITS_BYTES, aAmount,
                                bqCString(aDescription), aData);
}
void Report(bqIHandleReportCallback* aHandleReport, bqISupports* aData, const char* aPath,
            int32_t aKind, int64_t aAmount, const char* aDescription) {
  Report(aHandleReport, aData, bqCString(aPath), aKind, aAmount, aDescription);
}

// The shared body of the stateless reporters.
class BuiltInReporter : public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS
 protected:
  // Reference counting is implemented in this base, so a derived reporter is deleted through a
  // BuiltInReporter pointer and needs the virtual destructor. Being protected, it keeps outside
  // code from deleting a reporter that is still referenced.
  virtual ~BuiltInReporter() = default;
};
BQ_IMPL_ISUPPORTS(BuiltInReporter, bqIMemoryReporter)

class HeapReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    bqTArray<jemalloc_bin_stats_t> bins;
    // The allocator fills this array through a bare pointer, so it must have a slot for every bin
    // before the call.
    bins.SetLength(jemalloc_stats_num_bins());
    jemalloc_stats_t stats;
    // One call supplies all the allocator figures below, so the subtraction for the unmapped
    // amount works on numbers from the same moment.
    jemalloc_stats_internal(&stats, bins.Elements());

    Report(aHandleReport, aData, "heap/committed/allocated", KIND_OTHER, int64_t(stats.allocated),
           "Memory mapped by the heap allocator that is currently allocated to the application. "
           "This may exceed the amount of memory requested by the application because the "
           "allocator regularly rounds up request sizes. (The exact amount requested is not "
           "recorded.)");
    Report(aHandleReport, aData, "heap-allocated", KIND_OTHER, int64_t(stats.allocated),
           "The same as 'heap/committed/allocated'.");
    // Bins without unused bytes are reported too, with an amount of zero, unlike the waste figure
    // below.
    for (const jemalloc_bin_stats_t& bin : bins) {
      bqCString path;
      AppendPrintfText(path, "heap/committed/bin-unused/bin-%zu", bin.size);
      Report(aHandleReport, aData, path, KIND_NONHEAP, int64_t(bin.bytes_unused),
             "Unused bytes in all runs of all bins for this size class");
    }
    if (stats.waste > 0) {
      Report(aHandleReport, aData, "heap/committed/waste", KIND_NONHEAP, int64_t(stats.waste),
             "Committed bytes which do not correspond to an active allocation and which the "
             "allocator is not intentionally keeping alive (i.e., not "
             "'heap/{bookkeeping,unused-pages,bin-unused}').");
    }
    Report(aHandleReport, aData, "heap/committed/bookkeeping", KIND_NONHEAP,
           int64_t(stats.bookkeeping),
           "Committed bytes which the heap allocator uses for internal data structures.");
    Report(aHandleReport, aData, "heap/committed/unused-pages/dirty", KIND_NONHEAP,
           int64_t(stats.page_cache),
           "Memory which the allocator could return to the operating system, but hasn't. The "
           "allocator keeps this memory around as an optimization, so it doesn't have to ask the "
           "OS the next time it needs to fulfill a request. This value is typically not larger "
           "than a few megabytes.");
    const char* const kFresh = "Amount of memory currently mapped but has never been used.";
    // The same amount goes out under both the "heap" and the "decommitted" tree, as do the
    // madvised and unmapped figures. Adding the two trees together would count it twice.
    Report(aHandleReport, aData, "heap/decommitted/unused-pages/fresh", KIND_OTHER,
           int64_t(stats.pages_fresh), kFresh);
    Report(aHandleReport, aData, "decommitted/heap/unused-pages/fresh", KIND_OTHER,
           int64_t(stats.pages_fresh), kFresh);
    const char* const kMadvised =
        "Amount of memory currently mapped, not used and that the OS should remove from the "
        "application's resident set.";
    Report(aHandleReport, aData, "heap/decommitted/unused-pages/madvised", KIND_OTHER,
           int64_t(stats.pages_madvised), kMadvised);
    Report(aHandleReport, aData, "decommitted/heap/unused-pages/madvised", KIND_OTHER,
           int64_t(stats.pages_madvised), kMadvised);
    // What remains of the mapped bytes once the listed parts are taken away. With 100 mapped, 60
    // allocated, 10 page cache, 5 fresh, 3 bookkeeping, 2 unused in bins and no waste, 20 remain.
    // The casts come before the subtraction, so parts that add up to more than the total give a
    // negative number and not a huge unsigned one.
    const int64_t unmapped = int64_t(stats.mapped) - int64_t(stats.allocated) -
                             int64_t(stats.waste) - int64_t(stats.page_cache) -
                             int64_t(stats.pages_fresh) - int64_t(stats.bookkeeping) -
                             int64_t(stats.bin_unused);
    const char* const kUnmapped =
        "Amount of memory currently mapped but not committed, neither in physical memory nor "
        "paged to disk.";
    Report(aHandleReport, aData, "heap/decommitted/unmapped", KIND_OTHER, unmapped, kUnmapped);
    Report(aHandleReport, aData, "decommitted/heap/decommitted", KIND_OTHER, unmapped, kUnmapped);
    Report(aHandleReport, aData, "heap-chunksize", KIND_OTHER, int64_t(stats.chunksize),
           "Size of chunks.");

    phc::MemoryUsage usage;
    // The PHC figures come from a separate call and are not part of the snapshot in stats.
    phc::PHCMemoryUsage(usage);
    Report(aHandleReport, aData, "explicit/phc/metadata", KIND_NONHEAP,
           int64_t(usage.mMetadataBytes),
           "Memory used by PHC to store stacks and other metadata for each allocation");
    Report(aHandleReport, aData, "explicit/phc/fragmentation", KIND_NONHEAP,
           int64_t(usage.mFragmentationBytes),
           "The amount of memory lost due to rounding up allocations to the next page size. This "
           "is also known as 'internal fragmentation'. Note that all allocators have some "
           "internal fragmentation, there may still be some internal fragmentation without PHC.");
    return BQ_OK;
  }
};

class VsizeReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    // Left uninitialised on purpose of the check below: it is read only after the call has
    // succeeded.
    int64_t amount;
    if (BQ_SUCCEEDED(VsizeDistinguishedAmount(&amount))) {
      Report(aHandleReport, aData, "vsize", KIND_OTHER, amount,
             "Memory mapped by the process, including code and data segments, the heap, "
             "thread stacks, memory explicitly mapped by the process via mmap and similar "
             "operations, and memory shared with other processes. This is the vsize figure as "
             "reported by 'top' and 'ps'. This figure is of limited use on Mac, where processes "
             "share huge amounts of memory with one another. But even on other operating "
             "systems, 'resident' is a much better measure of the memory resources used by the "
             "process.");
    }
    return BQ_OK;
  }
};

class ResidentReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    int64_t amount;
    if (BQ_SUCCEEDED(ResidentDistinguishedAmount(&amount))) {
      Report(aHandleReport, aData, "resident", KIND_OTHER, amount,
             "Memory mapped by the process that is present in physical memory, also known as "
             "the resident set size (RSS). This is the best single figure to use when "
             "considering the memory resources used by the process, but it depends both on "
             "other processes being run and details of the OS kernel and so is best used for "
             "comparing the memory usage of a single process at different points in time.");
    }
    return BQ_OK;
  }
};

class VsizeMaxContiguousReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    Report(aHandleReport, aData, "vsize-max-contiguous", KIND_OTHER,
           VsizeMaxContiguousDistinguishedAmount(),
           "Size of the maximum contiguous block of available virtual memory.");
    return BQ_OK;
  }
};

class ResidentUniqueReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    int64_t amount;
    // GetCurrentProcess() returns a pseudo handle, which does not have to be closed.
    if (BQ_SUCCEEDED(ResidentUniqueDistinguishedAmountOf(GetCurrentProcess(), &amount))) {
      Report(aHandleReport, aData, "resident-unique", KIND_OTHER, amount,
             "Memory mapped by the process that is present in physical memory and not shared "
             "with any other processes. This is also known as the process's unique set size "
             "(USS). This is the amount of RAM we'd expect to be freed if we closed this "
             "process.");
    }
    return BQ_OK;
  }
};

class PrivateReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    PROCESS_MEMORY_COUNTERS_EX counters;
    // The API takes a pointer to the shorter structure and tells from the size argument that the
    // extended one was passed. With the shorter size, PrivateUsage would not be filled in.
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters),
                             sizeof(counters))) {
      Report(aHandleReport, aData, "private", KIND_OTHER, int64_t(counters.PrivateUsage),
             "Memory that cannot be shared with other processes, including memory that is "
             "committed and marked MEM_PRIVATE, data that is not mapped, and executable pages "
             "that have been written to.");
    }
    return BQ_OK;
  }
};

// Adds up the busy blocks of the process's default Windows heap by walking it under its lock. The
// figure is reported only if the walk reached the end, since a partial sum would look like a real
// but smaller one.
class SystemHeapReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    HANDLE heap = GetProcessHeap();
    // The lock keeps other threads from changing the heap between two HeapWalk calls.
    if (!HeapLock(heap)) {
      return BQ_OK;
    }
    int64_t busy = 0;
    // The entry must start zeroed: a null lpData tells HeapWalk to begin at the first block.
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry)) {
      // Free blocks, uncommitted ranges and region headers lack this flag and are skipped.
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        busy += entry.cbData;
      }
    }
    // HeapWalk returns false both at the end and on an error, and only the last error tells them
    // apart. It has to be read before HeapUnlock, which may overwrite it.
    const bool walked = GetLastError() == ERROR_NO_MORE_ITEMS;
    // HeapUnlock stands first so that it runs even when the walk failed; with the operands
    // swapped, && would skip it and leave the heap locked. The callback then runs with the lock
    // released and may allocate from this heap.
    if (HeapUnlock(heap) && walked) {
      Report(aHandleReport, aData, "system-heap-allocated", KIND_OTHER, busy,
             "Memory used by the system allocator that is currently allocated to the "
             "application. This is distinct from the jemalloc heap that Quillfin uses for most "
             "or all of its heap allocations. Ideally this number is zero, but on some "
             "platforms we cannot force every heap allocation through jemalloc.");
    }
    return BQ_OK;
  }
};

class AtomTablesReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    AtomsSizes sizes;
    AddSizeOfAtoms(hlv_malloc_size_of, sizes);
    Report(aHandleReport, aData, "explicit/atoms/table", KIND_HEAP, int64_t(sizes.mTable),
           "Memory used by the atom table.");
    Report(aHandleReport, aData, "explicit/atoms/dynamic-objects-and-chars", KIND_HEAP,
           int64_t(sizes.mDynamicAtomObjects),
           "Memory used by dynamic atom objects and chars (which are stored at the end of each "
           "atom object).");
    return BQ_OK;
  }
};

// Makes one pass over the thread list to gather totals and stack sizes, then reports from the
// local copies. Callbacks are unshown code that could need the thread list themselves, so they are
// kept out of the pass.
class ThreadsReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    struct StackInfo {
      // The name is copied because the thread may be gone by the time its stack is reported.
      bqCString mName;
      uint32_t mThreadId;
      uint64_t mSize;
    };
    bqTArray<StackInfo> stacks;
    int64_t eventQueues = 0, wrappers = 0, kernel = 0;
    // Collected under the thread list's lock; the callbacks run after it.
    bqThreadManager::get().ForEachThread([&](bqThread* aThread) {
      eventQueues += int64_t(aThread->SizeOfEventQueues(hlv_malloc_size_of));
      wrappers += int64_t(aThread->SizeOfIncludingThis(hlv_malloc_size_of));
      // A flat estimate, not a measurement: 0x6000 is 24576 bytes, so ten threads give 245760.
      kernel += kKernelBytesPerThread;
      // A thread without a known stack base still counts towards the overhead totals but gets no
      // stack entry.
      if (aThread->StackBase()) {
        StackInfo info;
        aThread->GetName(info.mName);
        info.mThreadId = aThread->ThreadId();
        info.mSize = detail::CommittedStackSize(aThread->StackBase(), aThread->StackSize());
        stacks.AppendElement(std::move(info));
      }
    });
    for (const StackInfo& stack : stacks) {
      bqCString path;
      // The thread id keeps threads that share a name on separate paths.
      AppendPrintfText(path, "explicit/threads/stacks/%s (tid=%u)", stack.mName.get(),
                       stack.mThreadId);
      Report(aHandleReport, aData, path, KIND_NONHEAP, int64_t(stack.mSize),
             "The sizes of thread stacks which have been committed to memory.");
    }
    Report(aHandleReport, aData, "explicit/threads/overhead/event-queues", KIND_HEAP, eventQueues,
           "The sizes of bqThread event queues and observers.");
    Report(aHandleReport, aData, "explicit/threads/overhead/wrappers", KIND_HEAP, wrappers,
           "The sizes of bqThread/KTThread wrappers.");
    Report(aHandleReport, aData, "explicit/threads/overhead/kernel", KIND_NONHEAP, kernel,
           "The total kernel overhead for all active threads.");
    return BQ_OK;
  }
};

// Walks the address space from zero upwards with VirtualQuery and leaves the grouping to
// ClassifyAddressSpace. No lock covers the walk, so other threads, and the growing array itself,
// can change the map while it is read.
class AddressSpaceReporter final : public BuiltInReporter {
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    bqTArray<MEMORY_BASIC_INFORMATION> regions;
    MEMORY_BASIC_INFORMATION info;
    for (uintptr_t address = 0;;) {
      // The query fails beyond the highest address open to the process, which is the normal end of
      // the loop.
      if (!VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof(info))) {
        break;
      }
      regions.AppendElement(info);
      // Each step lands on the end of the previous region, so address is a region's start and
      // RegionSize can be added to it directly.
      const uintptr_t next = address + info.RegionSize;
      // Ends the loop if the sum wraps around or the size is zero, which would otherwise repeat
      // addresses forever.
      if (next <= address) {
        break;
      }
      address = next;
    }
    bqTArray<detail::AddressSpaceSegment> segments;
    detail::ClassifyAddressSpace(regions.Elements(), regions.Length(), &segments);
    for (const detail::AddressSpaceSegment& segment : segments) {
      Report(aHandleReport, aData, segment.mPath, KIND_OTHER, int64_t(segment.mSize),
             "From MEMORY_BASIC_INFORMATION.");
    }
    return BQ_OK;
  }
};

// A segment key: {state, type, protection, is-stack}, as four 32-bit words.
struct SegmentKey {
  // Words that have no meaning for a region's state must be set to zero by whoever builds the key,
  // because equality and hashing use all four.
  uint32_t mWords[4];
  bool operator==(const SegmentKey&) const = default;
};

// Entry key type for bqBaseHashtable. KeyEquals and HashKey both work on the full four words, so
// keys that compare equal also hash alike, as lookups require.
class SegmentHashKey {
 public:
  using KeyType = const SegmentKey&;
  using KeyTypePointer = const SegmentKey*;
  explicit SegmentHashKey(KeyTypePointer aKey) : mKey(*aKey) {}
  // As mKey is const, moving an entry copies the four words.
  SegmentHashKey(SegmentHashKey&&) = default;
  const SegmentKey& GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return *aKey == mKey; }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey) {
    uint32_t hash = 0;
    for (uint32_t word : aKey->mWords) {
      // Rotates left by five bits, mixes in the word and multiplies, wrapping at 32 bits. The
      // rotation and multiplication make the position of a word count, so the same values in
      // another order generally hash differently.
      hash = (((hash << 5) | (hash >> 27)) ^ word) * 0x9E3779B9u;
    }
    return hash;
  }

 private:
  // Const because a key changed in place would no longer match the slot its hash chose.
  const SegmentKey mKey;
};

// Running totals for one key. Both start at zero, so a newly inserted entry can be added to
// straight away.
struct SegmentTotals {
  uint32_t mCount = 0;
  uint64_t mSize = 0;
};

}  // namespace

// Adds one new instance of each reporter behind whatever aList already holds. The list's smart
// pointers hold the references, and calling it twice on a list would give every figure twice.
void AppendBuiltInReporters(bqTArray<bqCOMPtr<bqIMemoryReporter>>* aList) {
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new HeapReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new VsizeReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new ResidentReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new VsizeMaxContiguousReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new ResidentUniqueReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new PrivateReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new SystemHeapReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new AtomTablesReporter()));
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new ThreadsReporter()));
  // The profiler's state reporter belongs to the profiler, which registers it when it exists.
  aList->AppendElement(bqCOMPtr<bqIMemoryReporter>(new AddressSpaceReporter()));
}

namespace detail {

// Sums the committed bytes in [aBase, aBase + aSize), where aBase is the lowest address. For a
// base of 0x100000 and a size of 0x100000, with memory reserved up to 0x1F0000 and committed
// above, the first step skips 0xF0000 bytes and the second adds 0x10000, the result. If a query
// fails, the bytes counted so far are returned.
uint64_t CommittedStackSize(uint64_t aBase, uint64_t aSize) {
  const uint64_t end = aBase + aSize;
  uint64_t committed = 0;
  MEMORY_BASIC_INFORMATION info;
  for (uint64_t address = aBase; address < end;) {
    if (!VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof(info))) {
      break;
    }
    // Measured from BaseAddress, since VirtualQuery rounds the address down to a page. Adding
    // RegionSize to an address inside a page would overshoot.
    const uint64_t regionEnd = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    // Without progress the loop would not end.
    if (regionEnd <= address) {
      break;
    }
    // Cut off at the end of the stack, because the last region may run on past it.
    const uint64_t counted = (regionEnd < end ? regionEnd : end) - address;
    if (info.State == MEM_COMMIT) {
      committed += counted;
    }
    address += counted;
  }
  return committed < aSize ? committed : aSize;
}

// Groups regions by state, type, protection and stack use, and appends one segment with a path, a
// count and a size for each group. aRegions must be in address order, since a stack is recognised
// by the entry before it. Segments come out in the table's iteration order, so callers should not
// expect them sorted.
void ClassifyAddressSpace(const MEMORY_BASIC_INFORMATION* aRegions, size_t aCount,
                          bqTArray<AddressSpaceSegment>* aSegments) {
  bqBaseHashtable<SegmentHashKey, SegmentTotals> table;
  const MEMORY_BASIC_INFORMATION* previous = nullptr;
  for (size_t i = 0; i < aCount; ++i) {
    const MEMORY_BASIC_INFORMATION& r = aRegions[i];
    const bool committedOrReserved = r.State == MEM_COMMIT || r.State == MEM_RESERVE;
    // Windows stacks grow downwards, so the part in use lies just above a guard page. A committed
    // private read-write region counts as a stack when the entry before it is committed, private
    // and read-write with the guard bit. The guard region itself is not marked.
    const bool isStack = r.State == MEM_COMMIT && r.Type == MEM_PRIVATE &&
                         r.Protect == PAGE_READWRITE && previous && previous->State == MEM_COMMIT &&
                         previous->Type == MEM_PRIVATE &&
                         previous->Protect == (PAGE_READWRITE | PAGE_GUARD);
    // VirtualQuery leaves Type undefined for free regions and Protect undefined for free and
    // reserved ones. Zeroing them keeps stray values from splitting one group into several with
    // the same path.
    const SegmentKey key{{r.State, committedOrReserved ? r.Type : 0u,
                          r.State == MEM_COMMIT ? r.Protect : 0u, isStack ? 1u : 0u}};
    SegmentTotals& totals = table.LookupOrInsert(key);
    ++totals.mCount;
    totals.mSize += r.RegionSize;
    // Points into aRegions, which is not modified here, so it stays valid for the next round.
    previous = &r;
  }
  struct Name {
    uint32_t mBit;
    const char* mText;
  };
  // Order matters, since matching texts are appended as the table is read: access modes come
  // before the "+" modifiers. A protection of 0x104 matches 0x04 and then 0x100, giving
  // "/readwrite+guard".
  static const Name kProtections[] = {
      {0x10, "/execute"},           {0x20, "/execute-read"},  {0x40, "/execute-readwrite"},
      {0x80, "/execute-writecopy"}, {0x01, "/noaccess"},      {0x02, "/readonly"},
      {0x04, "/readwrite"},         {0x08, "/writecopy"},     {0x100, "+guard"},
      {0x200, "+nocache"},          {0x400, "+writecombine"},
  };
  for (auto iter = table.Iter(); !iter.Done(); iter.Next()) {
    const SegmentKey& key = iter.Key();
    AddressSpaceSegment segment;
    segment.mPath.AssignLiteral("address-space");
    const uint32_t state = key.mWords[0];
    segment.mPath.AppendChars(state == MEM_COMMIT    ? "/commit"
                              : state == MEM_RESERVE ? "/reserved"
                              : state == MEM_FREE    ? "/free"
                                                     : "/???");
    if (state == MEM_COMMIT || state == MEM_RESERVE) {
      const uint32_t type = key.mWords[1];
      segment.mPath.AppendChars(type == MEM_PRIVATE  ? "/private"
                                : type == MEM_MAPPED ? "/mapped"
                                : type == MEM_IMAGE  ? "/image"
                                                     : "/???");
    }
    if (state == MEM_COMMIT) {
      // The loop does not stop at the first match, because a modifier bit can accompany an access
      // mode.
      for (const Name& name : kProtections) {
        if (key.mWords[2] & name.mBit) {
          segment.mPath.AppendChars(name.mText);
        }
      }
      if (key.mWords[3]) {
        segment.mPath.AppendChars("+stack");
      }
    }
    // Three stack regions end up as "address-space/commit/private/readwrite+stack(segments=3)". As
    // the count is part of the path, the path for the same kind of memory changes when the number
    // of regions does.
    AppendPrintfText(segment.mPath, "(segments=%u)", iter.Data().mCount);
    segment.mCount = iter.Data().mCount;
    segment.mSize = iter.Data().mSize;
    aSegments->AppendElement(std::move(segment));
  }
}

}  // namespace detail

}  // namespace halvane
