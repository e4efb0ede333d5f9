// Calls through interface information at the level of the machine's calling convention
// (x86-64 System V):
// - BQ_CallMethodByIndex calls virtual slot N of a native object with an array of typed
//   arguments built by the caller;
// - forwarding stubs are objects whose virtual table has one small entry per slot; every entry
//   funnels into one trampoline and a dispatcher that rebuilds the arguments from registers and
//   stack according to the method's record and hands them to the stub's target (CallMethod).
#ifndef KELCOM_REFLECT_BQKELTINVOKE_H_
#define KELCOM_REFLECT_BQKELTINVOKE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/reflect/bqKELTInfo.h"

// One argument of BQ_CallMethodByIndex. The value lives in the first bytes of mVal (width by
// tag), or mVal holds the by-value object itself (a string object, an ID, a script value).
struct bqKELTCallArgument {
  // The callee receives the address of mVal instead of the value: set for every out parameter
  // and every by-value type.
  static constexpr uint8_t kByAddress = 0x01;

  union Value {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float f;
    double d;
    bool b;
    char c;
    char16_t wc;
    void* p;
    alignas(8) unsigned char storage[16];
  } mVal;
  bqKELTType mType;
  uint8_t mFlags;

  bool IsByAddress() const { return mFlags & kByAddress; }
};
static_assert(sizeof(bqKELTCallArgument) == 24);

// One parameter as the dispatcher hands it to CallMethod: a narrow value in the low bytes (the
// others unspecified); out parameters, pointers and by-value types as the pointer the caller
// passed.
union bqKELTCallValue {
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f;
  double d;
  bool b;
  char c;
  char16_t wc;
  void* p;
};
static_assert(sizeof(bqKELTCallValue) == 8);

// The object behind a forwarding stub: every call that arrives through the stub becomes one
// CallMethod with the slot, the method's record and one value per parameter.
class bqIStubTarget : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x28fe94a8, 0x9ebb, 0x4bfe, {0x9b, 0xe5, 0xee, 0x5f, 0xa2, 0x7d, 0xda, 0x51}})
  virtual bqresult CallMethod(uint16_t aMethodIndex, const bqKELTMethodRecord* aMethod,
                              bqKELTCallValue* aParams) = 0;

 protected:
  ~bqIStubTarget() = default;
};

// Three words: the shared stub table, the target (not owned) and the interface record.
struct bqKELTForwardingStub {
  const void* const* mVTable;
  bqIStubTarget* mTarget;
  const bqKELTInterfaceRecord* mInterface;
};

// Calls slot aMethodIndex of aThat's virtual table with the arguments, and returns the method's
// result unchanged. Nothing is checked: the slot and the arguments must match the method's
// native signature.
bqresult BQ_CallMethodByIndex(bqISupports* aThat, uint32_t aMethodIndex, uint32_t aParamCount,
                              bqKELTCallArgument* aParams);

// A stub typed as the interface aIID whose calls go to aTarget. BQ_ERROR_INVALID_ARG for a null
// target or out place; BQ_ERROR_FAILURE (out place untouched) when the engine's tables have no
// record for aIID or the interface is native-only. The creator frees the stub with free(); the
// target must outlive every call through it.
bqresult BQ_CreateForwardingStub(const bqIID& aIID, bqIStubTarget* aTarget, bqISupports** aResult);

namespace halvane::kelt {
// The same for a record of any table set.
bqresult CreateForwardingStubFor(const bqKELTInterfaceRecord* aInterface, bqIStubTarget* aTarget,
                                 bqISupports** aResult);
// Slots a stub reaches: 3 to this one; the slots after it answer BQ_ERROR_NOT_IMPLEMENTED.
constexpr uint32_t kLastStubbedSlot = 249;
constexpr uint32_t kStubTableSlots = 255;
// The most arguments BQ_CallMethodByIndex passes (parameters, context and argument count).
constexpr uint32_t kMaxCallArguments = 32;
}  // namespace halvane::kelt

#endif  // KELCOM_REFLECT_BQKELTINVOKE_H_
