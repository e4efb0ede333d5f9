/*
 * Implements boxes that each hold one value and hand it back through a typed interface, or as text
 * through ToString. The string boxes are plain classes; numbers, bool and character share the
 * template bqSupportsScalar, whose out-of-line members are defined here and instantiated once per
 * box type. A scalar's ToString formats into a stack buffer and returns a heap copy, while the
 * string boxes copy their stored text straight to the heap. The interface pointer box also owns a
 * counted reference and an IID copy, which its destructor gives back.
 */
#include "kelcom/reflect/bqSupportsPrimitives.h"

#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/hlvglue/HlvMemory.h"

namespace {

// Number texts are formatted into 32 bytes first, so at most 31 characters survive (only "%f"
// of very large floats and doubles is cut).
template <class ValueType>
void FormatScalar(ValueType aValue, char (&aBuffer)[32]) {
  // The order of the branches matters: bool and char are integral types too and would otherwise
  // reach the number branches, printing 1 for true and 65 for 'A'.
  if constexpr (std::is_same_v<ValueType, bool>) {
    SprintfIntoBuffer32(aBuffer, "%s", aValue ? "true" : "false");
  } else if constexpr (std::is_same_v<ValueType, char>) {
    // A zero character gives an empty text, since the first byte is then already the terminator.
    aBuffer[0] = aValue;
    aBuffer[1] = '\0';
  } else if constexpr (std::is_floating_point_v<ValueType>) {
    // The format writes six decimals, so 1.5 becomes 1.500000 and 0.0000001 becomes 0.000000.
    SprintfIntoBuffer32(aBuffer, "%f", static_cast<double>(aValue));
  } else if constexpr (sizeof(ValueType) == 8) {
    // A negative time prints as its unsigned reading, like every 64-bit box but the signed one.
    if constexpr (std::is_same_v<ValueType, int64_t>) {
      SprintfIntoBuffer32(aBuffer, "%lld", static_cast<long long>(aValue));
    } else {
      SprintfIntoBuffer32(aBuffer, "%llu", static_cast<unsigned long long>(aValue));
    }
  } else if constexpr (std::is_signed_v<ValueType>) {
    // Integers of 16 and 32 bits are passed as int to match the format; a uint8_t of 200 is not
    // signed and takes the branch below, printing 200.
    SprintfIntoBuffer32(aBuffer, "%d", static_cast<int>(aValue));
  } else {
    SprintfIntoBuffer32(aBuffer, "%u", static_cast<unsigned>(aValue));
  }
}

// Copies first, so that a copy that runs out of memory leaves the stored text as it was.
template <class String, class Source>
bqresult ReplaceFallible(String& aStored, const Source& aData) {
  String copy;
  if (!copy.AssignStringFallible(aData)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  aStored.MoveAssignString(copy);
  return BQ_OK;
}

}  // namespace

// ---- Strings ----

BQ_IMPL_ISUPPORTS(bqSupportsCString, bqISupportsCString, bqISupportsPrimitive)

bqresult bqSupportsCString::GetType(uint16_t* aType) {
  *aType = TYPE_CSTRING;
  return BQ_OK;
}

bqresult bqSupportsCString::GetData(bqACString& aData) {
  aData.AssignString(mData);
  return BQ_OK;
}

bqresult bqSupportsCString::SetData(const bqACString& aData) {
  return ReplaceFallible(mData, aData);
}

// A null copy is turned into an error code, so callers must look at the result before they use the
// text.
bqresult bqSupportsCString::ToString(char** aResult) {
  *aResult = CopyToNewCStringFallible(mData);
  return *aResult ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}

BQ_IMPL_ISUPPORTS(bqSupportsString, bqISupportsString, bqISupportsPrimitive)

bqresult bqSupportsString::GetType(uint16_t* aType) {
  *aType = TYPE_STRING;
  return BQ_OK;
}

bqresult bqSupportsString::GetData(bqAString& aData) {
  aData.AssignString(mData);
  return BQ_OK;
}

bqresult bqSupportsString::SetData(const bqAString& aData) { return ReplaceFallible(mData, aData); }

// Gives 16-bit units where the other boxes give char text, so generic code has to know the box
// type before it calls ToString.
bqresult bqSupportsString::ToString(char16_t** aResult) {
  *aResult = CopyToNewWideStringFallible(mData);
  return *aResult ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}

// ---- Scalars ----

template <class Interface, class ValueType, class CountType, uint16_t kType>
bqresult bqSupportsScalar<Interface, ValueType, CountType, kType>::QueryInterface(const bqIID& aIID,
                                                                                  void** aResult) {
  // The table names the typed interface and bqISupportsPrimitive; an interface added to the
  // template must be added here too, or queries for it will not find it.
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqSupportsScalar, Interface, bqISupportsPrimitive>(this));
}

template <class Interface, class ValueType, class CountType, uint16_t kType>
uint32_t bqSupportsScalar<Interface, ValueType, CountType, kType>::AddRef() {
  return static_cast<uint32_t>(++mRefCnt);
}

template <class Interface, class ValueType, class CountType, uint16_t kType>
uint32_t bqSupportsScalar<Interface, ValueType, CountType, kType>::Release() {
  // This one decrement decides whether to delete. Reading mRefCnt again could see another thread's
  // change in the bool box, whose count is the thread-safe one, and after the delete the member no
  // longer exists, hence the literal 0.
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    mRefCnt.Stabilize();
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

template <class Interface, class ValueType, class CountType, uint16_t kType>
bqresult bqSupportsScalar<Interface, ValueType, CountType, kType>::ToString(char** aResult) {
  char buffer[32];
  // KTTIME and KTINT64 both store an int64_t, so only kType tells them apart. A time of -1 is cast
  // and prints as 18446744073709551615, while an int64 box holding -1 prints -1.
  if constexpr (kType == bqISupportsPrimitive::TYPE_KTTIME) {
    FormatScalar(static_cast<uint64_t>(mData), buffer);
  } else {
    FormatScalar(mData, buffer);
  }
  *aResult = hlv_xstrdup(buffer);
  return BQ_OK;
}

// Because the members are defined in this file, other files can link only against the combinations
// instantiated here. A new alias in the header needs a matching line with the same four arguments.
template class bqSupportsScalar<bqISupportsKTBool, bool, ThreadSafeAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTBOOL>;
template class bqSupportsScalar<bqISupportsKTUint8, uint8_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTUINT8>;
template class bqSupportsScalar<bqISupportsKTUint16, uint16_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTUINT16>;
template class bqSupportsScalar<bqISupportsKTUint32, uint32_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTUINT32>;
template class bqSupportsScalar<bqISupportsKTUint64, uint64_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTUINT64>;
template class bqSupportsScalar<bqISupportsKTTime, int64_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTTIME>;
template class bqSupportsScalar<bqISupportsChar, char, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_CHAR>;
template class bqSupportsScalar<bqISupportsKTInt16, int16_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTINT16>;
template class bqSupportsScalar<bqISupportsKTInt32, int32_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTINT32>;
template class bqSupportsScalar<bqISupportsKTInt64, int64_t, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_KTINT64>;
template class bqSupportsScalar<bqISupportsFloat, float, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_FLOAT>;
template class bqSupportsScalar<bqISupportsDouble, double, bqAutoRefCnt,
                                bqISupportsPrimitive::TYPE_DOUBLE>;

// ---- Interface pointer ----

BQ_IMPL_ISUPPORTS(bqSupportsInterfacePointer, bqISupportsInterfacePointer, bqISupportsPrimitive)

bqSupportsInterfacePointer::~bqSupportsInterfacePointer() {
  // The IID came from CopyToHeap and is given back with free; the object is shared, so the box
  // drops just its own reference.
  free(mIID);
  if (mData) {
    mData->Release();
  }
}

bqresult bqSupportsInterfacePointer::GetType(uint16_t* aType) {
  *aType = TYPE_INTERFACE_POINTER;
  return BQ_OK;
}

// The caller receives its own reference and must release it. An empty box gives null and still
// reports BQ_OK.
bqresult bqSupportsInterfacePointer::GetData(bqISupports** aData) {
  *aData = mData;
  if (mData) {
    mData->AddRef();
  }
  return BQ_OK;
}

// The new reference is taken before the old one is dropped. If the box holds the sole reference
// and the same object is set again, the count goes 1, 2, 1; the other order would reach 0 and
// destroy it. The member is switched before Release because that call may run a destructor that
// comes back to this box.
bqresult bqSupportsInterfacePointer::SetData(bqISupports* aData) {
  if (aData) {
    aData->AddRef();
  }
  bqISupports* old = mData;
  mData = aData;
  if (old) {
    old->Release();
  }
  return BQ_OK;
}

bqresult bqSupportsInterfacePointer::GetDataIID(bqIID** aIID) {
  *aIID = mIID ? mIID->CopyToHeap() : nullptr;
  return BQ_OK;
}

// Null clears the stored IID. The IID and the reference are independent: SetData leaves mIID
// alone, and this method does not check that the held object supports the new IID.
bqresult bqSupportsInterfacePointer::SetDataIID(const bqIID* aIID) {
  free(mIID);
  mIID = aIID ? aIID->CopyToHeap() : nullptr;
  return BQ_OK;
}

// The text is fixed and does not depend on the held pointer, so an empty box gives it too.
bqresult bqSupportsInterfacePointer::ToString(char** aResult) {
  *aResult = hlv_xstrdup("[interface pointer]");
  return BQ_OK;
}

// ---- Dependent C string ----

BQ_IMPL_ISUPPORTS(bqSupportsDependentCString, bqISupportsCString, bqISupportsPrimitive)

bqSupportsDependentCString::bqSupportsDependentCString(const char* aText) : mData(aText) {}

bqresult bqSupportsDependentCString::GetType(uint16_t* aType) {
  if (!aType) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aType = TYPE_CSTRING;
  return BQ_OK;
}

bqresult bqSupportsDependentCString::GetData(bqACString& aData) {
  aData.AssignString(mData);
  return BQ_OK;
}

// The characters are borrowed and the box has no storage of its own to replace them with, so
// writing is refused and the text stays as constructed.
bqresult bqSupportsDependentCString::SetData(const bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqSupportsDependentCString::ToString(char** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = CopyToNewCStringFallible(mData);
  return *aResult ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}
