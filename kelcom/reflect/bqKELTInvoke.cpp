/*
 * Translates between typed argument arrays and raw x86-64 calls in both directions. Outward,
 * BQ_CallMethodByIndex describes each argument to libffi and calls the function found in the
 * object's virtual table. Inward, a call on a stub in slots 3 to 249 passes through a small entry
 * and the common trampoline into bq_kelt_DispatchStubCall, which decodes the saved registers by
 * the method's record and ends in the target's CallMethod. The assembly and the constants around
 * it depend on each other and must change together.
 */
#include "kelcom/reflect/bqKELTInvoke.h"

#include <ffi.h>
#include <string.h>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

using halvane::kelt::kLastStubbedSlot;
using halvane::kelt::kMaxCallArguments;
using halvane::kelt::kStubTableSlots;

// ---- The invoker ----

namespace {

// By-address arguments are tested first because their tag describes the value behind the pointer,
// not what is passed. Signedness matters for narrow types, as libffi widens an Int8 of -1 by sign
// and a Uint8 of 255 with zeros.
ffi_type* ArgumentType(const bqKELTCallArgument& aArgument) {
  if (aArgument.IsByAddress()) {
    return &ffi_type_pointer;
  }
  switch (aArgument.mType.GetTag()) {
    case bqKELTType::Int8:
    case bqKELTType::Char:
      return &ffi_type_sint8;
    case bqKELTType::Uint8:
    case bqKELTType::Bool:
      return &ffi_type_uint8;
    case bqKELTType::Int16:
      return &ffi_type_sint16;
    case bqKELTType::Uint16:
    case bqKELTType::WideChar:
      return &ffi_type_uint16;
    case bqKELTType::Int32:
      return &ffi_type_sint32;
    case bqKELTType::Uint32:
      return &ffi_type_uint32;
    case bqKELTType::Int64:
      return &ffi_type_sint64;
    case bqKELTType::Uint64:
      return &ffi_type_uint64;
    case bqKELTType::Float:
      return &ffi_type_float;
    case bqKELTType::Double:
      return &ffi_type_double;
    default:
      return &ffi_type_pointer;
  }
}

}  // namespace

bqresult BQ_CallMethodByIndex(bqISupports* aThat, uint32_t aMethodIndex, uint32_t aParamCount,
                              bqKELTCallArgument* aParams) {
  // The argument area lives on this frame; a count beyond any method's signature would overrun
  // it.
  HLV_RELEASE_ASSERT(aParamCount <= kMaxCallArguments);
  ffi_type* types[kMaxCallArguments + 1];
  void* values[kMaxCallArguments + 1];
  void* addresses[kMaxCallArguments];
  // The object is the hidden first argument of a virtual call, so parameter i goes to place i + 1.
  types[0] = &ffi_type_pointer;
  values[0] = &aThat;
  for (uint32_t i = 0; i < aParamCount; ++i) {
    bqKELTCallArgument& argument = aParams[i];
    types[i + 1] = ArgumentType(argument);
    if (argument.IsByAddress()) {
      // libffi wants a pointer to each argument's value. Here that value is itself an address, so
      // it needs storage that lasts until ffi_call.
      addresses[i] = &argument.mVal;
      values[i + 1] = &addresses[i];
    } else {
      values[i + 1] = &argument.mVal;
    }
  }
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, aParamCount + 1, &ffi_type_uint32, types) != FFI_OK) {
    HLV_CRASH("ffi_prep_cif refused a method signature");
  }
  void* const* vtable = *reinterpret_cast<void* const* const*>(aThat);
  // libffi widens an integer result narrower than a register to a full ffi_arg; a 32-bit variable
  // here would be overrun.
  ffi_arg result = 0;
  ffi_call(&cif, reinterpret_cast<void (*)()>(vtable[aMethodIndex]), &result, values);
  return static_cast<bqresult>(static_cast<uint32_t>(result));
}

// ---- Forwarding stubs ----
//
// Slot N (3 to 249) of the shared table is a 16-byte entry that loads N into r11 and jumps to the
// trampoline. The trampoline saves the five integer argument registers after the object (rsi,
// rdx, rcx, r8, r9) and the eight vector argument registers (xmm0 to xmm7) in its frame and
// calls the dispatcher with the stub, the slot, the caller's first stack argument and the two
// saved arrays; the dispatcher's result comes back in eax and the caller's stack is untouched.

extern "C" __attribute__((visibility("hidden"))) bqresult bq_kelt_DispatchStubCall(
    bqKELTForwardingStub* aStub, uint32_t aMethodIndex, const uint64_t* aStackArgs,
    const uint64_t* aIntegerArgs, const uint64_t* aFloatArgs);
extern "C" __attribute__((visibility("hidden"))) const char bq_kelt_StubEntries[];

// The frame holds 5 integer words (bytes 0 to 39) and 8 vector words (40 to 103), rounded up to
// 112 to keep the stack 16-byte aligned at the call. rdi is left alone and still carries the stub;
// rsi must be saved before the slot number overwrites it. 16(%rbp) skips the saved rbp and the
// return address. The 247 entries starting at 3 end at slot 249, matching kLastStubbedSlot.
asm(R"(
  .pushsection .text
  .p2align 4
  .type bq_kelt_StubTrampoline, @function
bq_kelt_StubTrampoline:
  .cfi_startproc
  endbr64
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  subq $112, %rsp
  movq %rsi, 0(%rsp)
  movq %rdx, 8(%rsp)
  movq %rcx, 16(%rsp)
  movq %r8, 24(%rsp)
  movq %r9, 32(%rsp)
  movsd %xmm0, 40(%rsp)
  movsd %xmm1, 48(%rsp)
  movsd %xmm2, 56(%rsp)
  movsd %xmm3, 64(%rsp)
  movsd %xmm4, 72(%rsp)
  movsd %xmm5, 80(%rsp)
  movsd %xmm6, 88(%rsp)
  movsd %xmm7, 96(%rsp)
  movl %r11d, %esi
  leaq 16(%rbp), %rdx
  movq %rsp, %rcx
  leaq 40(%rsp), %r8
  call bq_kelt_DispatchStubCall@PLT
  leave
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size bq_kelt_StubTrampoline, .-bq_kelt_StubTrampoline

  .p2align 4
  .globl bq_kelt_StubEntries
  .hidden bq_kelt_StubEntries
  .type bq_kelt_StubEntries, @function
bq_kelt_StubEntries:
  .set bq_kelt_slot, 3
  .rept 247
  .balign 16
  endbr64
  movl $bq_kelt_slot, %r11d
  jmp bq_kelt_StubTrampoline
  .set bq_kelt_slot, bq_kelt_slot + 1
  .endr
  .size bq_kelt_StubEntries, .-bq_kelt_StubEntries
  .popsection
)");

namespace {

// Must equal the .balign of the entries, since StubTable computes their addresses from it.
constexpr size_t kStubEntrySize = 16;

// The stub answers for its own interface only and leaves other IDs to the target. It has no
// reference count, so the reference is added to the target, where StubRelease later gives it back.
bqresult StubQueryInterface(bqKELTForwardingStub* aStub, const bqIID& aIID, void** aResult) {
  if (aIID.Equals(aStub->mInterface->IID())) {
    aStub->mTarget->AddRef();
    *aResult = aStub;
    return BQ_OK;
  }
  return aStub->mTarget->QueryInterface(aIID, aResult);
}

uint32_t StubAddRef(bqKELTForwardingStub* aStub) { return aStub->mTarget->AddRef(); }

uint32_t StubRelease(bqKELTForwardingStub* aStub) { return aStub->mTarget->Release(); }

bqresult StubSentinel() { return BQ_ERROR_NOT_IMPLEMENTED; }

const void* const* StubTable() {
  // Built once, on the first call, and then shared by every stub; initialization of a
  // function-local static is thread-safe.
  static const struct Table {
    const void* mSlots[kStubTableSlots];
    Table() {
      mSlots[0] = reinterpret_cast<const void*>(&StubQueryInterface);
      mSlots[1] = reinterpret_cast<const void*>(&StubAddRef);
      mSlots[2] = reinterpret_cast<const void*>(&StubRelease);
      for (uint32_t slot = 3; slot <= kLastStubbedSlot; ++slot) {
        // Slot 3 gives offset 0, slot 10 gives (10 - 3) * 16 = 112.
        mSlots[slot] = bq_kelt_StubEntries + (slot - 3) * kStubEntrySize;
      }
      for (uint32_t slot = kLastStubbedSlot + 1; slot < kStubTableSlots; ++slot) {
        mSlots[slot] = reinterpret_cast<const void*>(&StubSentinel);
      }
    }
  } sTable;
  return sTable.mSlots;
}

constexpr uint32_t kIntegerRegisters = 5;  // rsi, rdx, rcx, r8, r9
constexpr uint32_t kFloatRegisters = 8;    // xmm0 to xmm7
constexpr uint32_t kMaxStubParams = 14;

}  // namespace

extern "C" bqresult bq_kelt_DispatchStubCall(bqKELTForwardingStub* aStub, uint32_t aMethodIndex,
                                             const uint64_t* aStackArgs,
                                             const uint64_t* aIntegerArgs,
                                             const uint64_t* aFloatArgs) {
  const bqKELTMethodRecord* method = nullptr;
  if (BQ_FAILED(aStub->mInterface->LookupMethod(static_cast<uint16_t>(aMethodIndex), &method))) {
    // A slot beyond the interface: answered like the slots beyond the table.
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  const uint8_t count = method->ParamCount();
  if (count > kMaxStubParams) {
    return BQ_ERROR_FAILURE;
  }
  const uint8_t contextPosition = method->ContextPosition();

  bqKELTCallValue values[kMaxStubParams];
  // Integer and vector arguments use up their registers separately but spill to the same stack
  // area in parameter order. Seven Int32 parameters take registers 0 to 4, then stack slots 0 and
  // 1; a Double after them still comes from xmm0.
  uint32_t r = 0;  // integer registers used
  uint32_t f = 0;  // vector registers used
  uint32_t s = 0;  // stack slots used
  auto nextInteger = [&](bool* aFromRegister) -> uint64_t {
    if (r < kIntegerRegisters) {
      *aFromRegister = true;
      return aIntegerArgs[r++];
    }
    *aFromRegister = false;
    return aStackArgs[s++];
  };

  for (uint8_t i = 0; i < count; ++i) {
    // Position 255 (no context) cannot match, as i stays below 14. On a match one integer word
    // must be consumed, or later integer parameters would be read one place too early.
    if (i == contextPosition) {
      // The script context is a pointer argument that the target does not see.
      bool ignored;
      (void)nextInteger(&ignored);
    }
    const bqKELTType& type = method->Param(i);
    bqKELTCallValue& value = values[i];
    value.u64 = 0;
    bool fromRegister = false;
    // An out parameter is an address whatever its tag, so even an out Double takes an integer word
    // and no vector register.
    if (type.IsOut() || type.GetTag() >= bqKELTType::Void) {
      value.u64 = nextInteger(&fromRegister);
      continue;
    }
    switch (type.GetTag()) {
      case bqKELTType::Float:
        if (f < kFloatRegisters) {
          value.u64 = aFloatArgs[f++];
        } else {
          uint32_t bits;
          memcpy(&bits, &aStackArgs[s++], sizeof(bits));
          value.u64 = bits;
        }
        break;
      case bqKELTType::Double:
        value.u64 = f < kFloatRegisters ? aFloatArgs[f++] : aStackArgs[s++];
        break;
      // Only the low byte decides, since the bits above it are not part of the value: a word of
      // 0x100 reads as false.
      case bqKELTType::Bool: {
        const uint64_t word = nextInteger(&fromRegister);
        value.u8 = fromRegister ? ((word & 0xff) != 0) : static_cast<uint8_t>(word);
        break;
      }
      case bqKELTType::Int8:
      case bqKELTType::Uint8:
      case bqKELTType::Char:
        value.u8 = static_cast<uint8_t>(nextInteger(&fromRegister));
        break;
      case bqKELTType::Int16:
      case bqKELTType::Uint16:
      case bqKELTType::WideChar:
        value.u16 = static_cast<uint16_t>(nextInteger(&fromRegister));
        break;
      case bqKELTType::Int32:
      case bqKELTType::Uint32:
        value.u32 = static_cast<uint32_t>(nextInteger(&fromRegister));
        break;
      default:
        value.u64 = nextInteger(&fromRegister);
        break;
    }
  }
  return aStub->mTarget->CallMethod(static_cast<uint16_t>(aMethodIndex), method, values);
}

namespace halvane::kelt {

bqresult CreateForwardingStubFor(const bqKELTInterfaceRecord* aInterface, bqIStubTarget* aTarget,
                                 bqISupports** aResult) {
  if (!aTarget || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!aInterface || aInterface->IsNativeOnly()) {
    return BQ_ERROR_FAILURE;
  }
  auto* stub = static_cast<bqKELTForwardingStub*>(hlv_xmalloc(sizeof(bqKELTForwardingStub)));
  // The table pointer is the stub's first word, where callers look for an object's virtual table;
  // this lets the stub pass as a bqISupports.
  stub->mVTable = StubTable();
  stub->mTarget = aTarget;
  stub->mInterface = aInterface;
  *aResult = reinterpret_cast<bqISupports*>(stub);
  return BQ_OK;
}

}  // namespace halvane::kelt

bqresult BQ_CreateForwardingStub(const bqIID& aIID, bqIStubTarget* aTarget, bqISupports** aResult) {
  if (!aTarget || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  // An ID without a record gives a null interface, which CreateForwardingStubFor reports as
  // BQ_ERROR_FAILURE.
  return halvane::kelt::CreateForwardingStubFor(bqKELTInterfaceRecord::FindByID(aIID), aTarget,
                                                aResult);
}
