// The CPU-core-class back end: efficiency classes of the system's CPU sets.
#include <vector>

#include "hal/Hal.h"
#include "hal/HalImpl.h"
#include "platform/win/kernel32.h"

namespace hal_impl {

// Sorts the system's CPU sets into big, medium and little cores by comparing their efficiency
// classes. The records are read into one buffer and walked twice: the first pass checks sizes,
// counts CPU sets and finds the lowest and highest class, and the second turns record positions
// into mask bits. A failed query or a malformed record gives nullopt, not a partial result.
std::optional<hal::CpuCoreClasses> GetCpuCoreClasses() {
  ULONG needed = 0;
  (void)GetSystemCpuSetInformation(nullptr, 0, &needed, GetCurrentProcess(), 0);  // the size
  if (needed == 0) return std::nullopt;
  std::vector<unsigned char> buffer(needed);
  ULONG returned = 0;
  if (!GetSystemCpuSetInformation(reinterpret_cast<PSYSTEM_CPU_SET_INFORMATION>(buffer.data()),
                                  needed, &returned, GetCurrentProcess(), 0) ||
      returned == 0 || returned > needed) {
    return std::nullopt;
  }

  // Records are of variable size, each starting with its own.
  auto recordAt = [&](size_t aOffset) {
    return reinterpret_cast<const SYSTEM_CPU_SET_INFORMATION*>(buffer.data() + aOffset);
  };
  uint64_t count = 0;
  // Both start outside the 0 to 255 an efficiency byte can hold, so the first counted record
  // replaces both.
  int lowest = 256, highest = -1;
  for (size_t offset = 0; offset < returned;) {
    if (returned - offset < sizeof(DWORD) * 2) return std::nullopt;
    const SYSTEM_CPU_SET_INFORMATION* record = recordAt(offset);
    // A zero size would keep the loop at one offset for good, and too large a size would lead past
    // the data: 40 with 32 bytes left is refused.
    if (record->Size == 0 || record->Size > returned - offset) return std::nullopt;
    if (record->Type == 0 && record->Size >= sizeof(SYSTEM_CPU_SET_INFORMATION) &&
        record->CpuSet.Id != 0) {
      ++count;
      int efficiency = record->CpuSet.EfficiencyClass;
      lowest = efficiency < lowest ? efficiency : lowest;
      highest = efficiency > highest ? efficiency : highest;
    }
    offset += record->Size;
  }
  if (count == 0) return std::nullopt;

  hal::CpuCoreClasses classes;
  classes.mTotalNumCores = count;
  size_t offset = 0;
  for (int position = 0; position < 32 && offset < returned; ++position) {
    const SYSTEM_CPU_SET_INFORMATION* record = recordAt(offset);
    int efficiency = record->CpuSet.EfficiencyClass;
    uint64_t bit = uint64_t(1) << position;
    // Testing the highest class first makes equal cores big, not little. Classes 1, 1, 0 set bits
    // 0 and 1 in mBig and bit 2 in mLittle.
    if (efficiency == highest) {
      classes.mBig |= bit;
    } else if (efficiency == lowest) {
      classes.mLittle |= bit;
    } else {
      classes.mMedium |= bit;
    }
    offset += record->Size;
  }
  return classes;
}

}  // namespace hal_impl
