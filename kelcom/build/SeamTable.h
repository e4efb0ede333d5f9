// Every seam of the component model (kelcom/base/Seam.h) in one table: its name, how many slots
// it has and who fills them, with views of its defaults and of what is installed now. The table's
// test checks that no slot of any seam is ever null. Three seams that are swapped while other
// threads may call through them keep an atomic pointer instead and are not listed: the cycle
// collector's (kelcom/containers/CycleCollectorHooks.h), the script iterators'
// (kelcom/reflect/bqSimpleEnumerator.h) and the timer factory (kelcom/threads/TimerHooks.h).
#ifndef KELCOM_BUILD_SEAMTABLE_H_
#define KELCOM_BUILD_SEAMTABLE_H_

#include <stddef.h>

#include <span>
#include <type_traits>

#include "kelcom/base/Seam.h"

namespace halvane {

struct SeamRow {
  const char* mName;
  // Who installs the real slots: the composition root, a test, or nobody yet.
  const char* mFilledBy;
  size_t mSlotCount;
  const void* mDefaults;
  const void* mInstalled;
};

// A seam's slots are function pointers and nothing else, so its table reads as an array of them.
template <class Slots>
SeamRow MakeSeamRow(const char* aName, const char* aFilledBy, Seam<Slots>& aSeam) {
  using AnySlot = void (*)();
  static_assert(std::is_trivially_copyable_v<Slots>);
  static_assert(sizeof(Slots) % sizeof(AnySlot) == 0 && alignof(Slots) == alignof(AnySlot),
                "a seam holds function pointers only");
  return {aName, aFilledBy, sizeof(Slots) / sizeof(AnySlot), &aSeam.Defaults(), &aSeam.Get()};
}

// The seams of the component model's families.
std::span<const SeamRow> KelcomSeamTable();

namespace detail {
// The networking seam's row, made where the network headers do not meet the chrome registry's
// least URI interface.
SeamRow NetworkSeamRow();
// The proxy service's row, for the same reason.
SeamRow ProxySeamRow();
// The Negotiate authenticator's row, for the same reason.
SeamRow AuthSeamRow();
// The file channels' row, kept apart for the same reason.
SeamRow FileSeamRow();
SeamRow ArchiveProtocolSeamRow();
}  // namespace detail

// Whether slot aIndex of a row's defaults (or installed slots) is set.
bool SeamDefaultSlotIsSet(const SeamRow& aRow, size_t aIndex);
bool SeamInstalledSlotIsSet(const SeamRow& aRow, size_t aIndex);

}  // namespace halvane

#endif  // KELCOM_BUILD_SEAMTABLE_H_
