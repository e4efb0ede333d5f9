// Module-load records over arbitrary bytes: each 120-byte slice fills a record's plain fields
// (the owned pointers are built from the bytes after it, never taken from the input), the
// backlog and record checks decide, and accepted records go through the queued-load and event
// construction. A check must never accept a wrong tag or layout version.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "toolkit/vre/DllServices.h"
#include "toolkit/vre/UntrustedModulesData.h"

namespace {

constexpr size_t kRecordBytes = 120;

uint64_t Read(const uint8_t* aData, size_t aAt, int aSize) {
  uint64_t value = 0;
  for (int i = 0; i < aSize; ++i) value |= uint64_t(aData[aAt + i]) << (8 * i);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane;
  ModuleLoadInfoVec backlog;
  for (size_t at = 0; at + kRecordBytes <= aSize; at += kRecordBytes) {
    const uint8_t* record = aData + at;
    ModuleLoadInfo info;
    info.mTag = Read(record, 0, 8);
    info.mLayoutVersion = uint32_t(Read(record, 8, 4));
    info.mLoadBegin = int64_t(Read(record, 16, 8));
    info.mLoadDurationTicks = int64_t(Read(record, 24, 8));
    info.mThreadId = uint32_t(Read(record, 32, 4));
    info.mBaseAddress = Read(record, 72, 8);
    info.mLoadStatus = uint32_t(Read(record, 112, 4));
    info.mIsDependent = record[116] & 1;
    // The name bytes: the counted strings' lengths, clamped to what follows the record.
    const size_t rest = aSize - at - kRecordBytes;
    const size_t nameChars = std::min<size_t>(Read(record, 40, 2) / 2, rest / 2);
    std::u16string name(nameChars, u'\0');
    memcpy(name.data(), record + kRecordBytes, nameChars * 2);
    info.SetRequestedDllName(name.data(), name.size());
    info.SetSectionName(name.data(), name.size());
    const bool accepted = DllServices::IsAcceptableLoad(info);
    if (accepted != (info.mTag == kModuleLoadInfoTag && info.mLayoutVersion == 2)) abort();
    if (accepted) {
      ProcessedModuleLoadEvent event(QueuedModuleLoad(ModuleLoadInfo(std::move(info))), nullptr);
      if (event.IsValid() || !event.mRequestedDllName.IsEmpty()) abort();
      continue;
    }
    if (!backlog.Append(std::move(info))) break;
  }
  const bool first = backlog.IsEmpty() || DllServices::IsAcceptableLoad(backlog[0]);
  if (DllServices::IsAcceptableBacklog(backlog) != first) abort();
  return 0;
}
