/*
 * Checks the function interceptor against x86-64 code assembled by hand in executable memory and
 * against exports of loaded modules. The byte-level tests install a detour and compare the patched
 * target, the trampoline and the slot headers with exact expected bytes, or check that a refused
 * target is unchanged. Where the code is really run, the hook reaches the original through a
 * file-level call-through pointer, which has to be set after the hook is installed and before the
 * target is called. Tests that would use up the trampoline pool or stop the process run in a
 * child.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

#include "kelcom/build/FunctionInterceptor.h"
#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"

namespace halvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value low byte first, the order in which x86 stores immediates and displacements.
void PutU32(Bytes& aBytes, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aBytes.push_back(uint8_t(aValue >> (8 * i)));
}
void PutU64(Bytes& aBytes, uint64_t aValue) {
  for (int i = 0; i < 8; ++i) aBytes.push_back(uint8_t(aValue >> (8 * i)));
}
// The rel32 from the end of an instruction at aEnd to aDestination.
uint32_t Rel32(uintptr_t aEnd, uintptr_t aDestination) {
  // The displacement counts from the end of the instruction, not its start: a five-byte jump at
  // 0x200 to 0x300 holds 0x300 - 0x205 = 0xFB. The cast keeps 32 bits, so both addresses must lie
  // within 2 GiB of one another.
  return static_cast<uint32_t>(static_cast<int32_t>(intptr_t(aDestination) - intptr_t(aEnd)));
}

// One granule of executable, writable memory where the prologues are assembled.
class CodeBuffer {
 public:
  CodeBuffer() {
    // A failed allocation leaves mBase null, which is why tests assert on Base() before they write
    // to it.
    mBase = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  }
  ~CodeBuffer() {
    if (mBase) {
      // MEM_RELEASE requires a size of 0 and frees the whole reservation. Code in the buffer must
      // not be called after this.
      EXPECT_TRUE(VirtualFree(mBase, 0, MEM_RELEASE));
    }
  }
  uint8_t* Base() const { return mBase; }
  static constexpr size_t kSize = 0x10000;

 private:
  uint8_t* mBase;
};

// The hooks of the executed cases: the call-through result plus 100.
int (*sCallThrough)(int) = nullptr;
// sCallThrough must already hold the trampoline when a hooked function is called. Calling the
// patched function itself from here would enter the hook again without end.
int HookAdding100(int aValue) { return sCallThrough(aValue) + 100; }

int (*sAddCallThrough)(int, int) = nullptr;
int sAddHookCalls = 0;
// Multiplying by ten tells a hooked call from a plain one: 2 + 3 gives 50 through the hook and 5
// without it. The counter shows how often the hook was entered.
int HookedAdd(int aLeft, int aRight) {
  ++sAddHookCalls;
  return sAddCallThrough(aLeft, aRight) * 10;
}

// Its instructions end at offsets 1, 4, 5, 9, 11, 13 and 15, so a 13-byte patch replaces whole
// instructions and needs no filler.
const uint8_t kFramePrologue[] = {0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x83, 0xEC,
                                  0x18, 0x89, 0xF8, 0x89, 0xF3, 0x01, 0xD8};
// Written into patches and compared, never called. Its eight bytes all differ, so a swapped or
// truncated address would show up.
constexpr uintptr_t kFakeHook = 0x1122334455667788;

// The long patch loads the hook's address into r11 and jumps through it: 2 + 8 bytes for the load
// and 3 for the jump make 13. When the last replaced instruction ends later than that, nops fill
// the rest, so a length of 14 adds one.
Bytes LongPatchTo(uintptr_t aHook, size_t aLength) {
  Bytes patch = {0x49, 0xBB};
  PutU64(patch, aHook);
  patch.insert(patch.end(), {0x41, 0xFF, 0xE3});
  while (patch.size() < aLength) patch.push_back(0x90);
  return patch;
}

// The count covers the ModRM byte itself plus any SIB byte and displacement. 0x44 has mod 01 and
// rm 4, which gives ModRM, SIB and one displacement byte, so 3. A RIP-relative operand gives a
// negative result instead of a length, because it cannot simply be copied to another address.
TEST(FunctionInterceptor, CountsOperandBytesOfEveryAddressingForm) {
  const struct {
    Bytes mBytes;
    int mCount;
    int mReg;
  } cases[] = {
      {{0xC1}, 1, 0},              // mod 11
      {{0x45, 0xF8}, 2, 0},        // mod 01 disp8
      {{0x44, 0x24, 0x08}, 3, 0},  // mod 01 with SIB
      {{0x85, 0, 0, 0, 0}, 5, 0},  // mod 10 disp32
      {{0x84, 0x24, 0, 0, 0, 0}, 6, 0},
      {{0x05, 0, 0, 0, 0}, -2, 0},       // RIP-relative
      {{0x04, 0x24}, 2, 0},              // SIB, base register
      {{0x04, 0x25, 0, 0, 0, 0}, 6, 0},  // SIB without base: disp32
      {{0x38}, 1, 7},                    // [rax] with reg 7
  };
  for (const auto& c : cases) {
    TargetReader reader(c.mBytes.data(), uint32_t(c.mBytes.size()), true);
    // Starts at a value no register field can have, so the check also fails if the decoder leaves
    // it unset, the RIP-relative case included.
    int reg = -1;
    EXPECT_EQ(FunctionInterceptor::CountModRmBytes(reader, 0, &reg), c.mCount);
    EXPECT_EQ(reg, c.mReg);
  }
}

// Lays several jump forms into one buffer at fixed offsets and follows them. The main chain runs
// from 0 to 0x200, 0x300, 0x306 and finally 0x800.
TEST(FunctionInterceptor, ResolvesJumpThunks) {
  CodeBuffer buffer;
  ASSERT_NE(buffer.Base(), nullptr);
  uint8_t* code = buffer.Base();
  uintptr_t base = reinterpret_cast<uintptr_t>(code);
  uintptr_t final = base + 0x800;
  // Filler that is neither a jump nor a nop, so a resolver that lands in the wrong place stops
  // there and gives a wrong address.
  memset(code, 0xCC, 0x1000);
  // 0x000: FF 25 through a pointer at 0x100 to 0x200.
  Bytes indirect = {0xFF, 0x25};
  // The pointer's displacement counts from the end of the six-byte jump.
  PutU32(indirect, Rel32(base + 6, base + 0x100));
  memcpy(code, indirect.data(), indirect.size());
  uintptr_t target200 = base + 0x200;
  memcpy(code + 0x100, &target200, 8);
  // 0x200: E9 to 0x300; 0x300: EB over nops to 0x306; 0x306: 48 FF 25 through 0x110 to 0x800.
  Bytes relative = {0xE9};
  PutU32(relative, Rel32(base + 0x205, base + 0x300));
  memcpy(code + 0x200, relative.data(), relative.size());
  // The jump ends at 0x302 and skips four bytes, landing on 0x306. It may be followed because
  // everything it skips is a nop.
  const uint8_t nopJump[] = {0xEB, 0x04, 0x90, 0x90, 0x90, 0x90};
  memcpy(code + 0x300, nopJump, sizeof(nopJump));
  Bytes rexIndirect = {0x48, 0xFF, 0x25};
  // The REX prefix makes this form seven bytes long, one more than the plain indirect jump, and
  // the displacement has to allow for it.
  PutU32(rexIndirect, Rel32(base + 0x306 + 7, base + 0x110));
  memcpy(code + 0x306, rexIndirect.data(), rexIndirect.size());
  memcpy(code + 0x110, &final, 8);
  // 0x400: EB over a non-nop stays; 0x420: EB backward to an FF 25 thunk at 0x410 stops there.
  const uint8_t busyJump[] = {0xEB, 0x02, 0x90, 0x55};
  memcpy(code + 0x400, busyJump, sizeof(busyJump));
  // Two opcode bytes are enough here: the expected answer is this address itself, so the filler
  // that stands in the displacement must not be followed.
  memcpy(code + 0x410, indirect.data(), 2);
  // The jump ends at 0x422 and its displacement 0xEE is -18, which leads back to 0x410.
  const uint8_t backJump[] = {0xEB, 0xEE};
  memcpy(code + 0x420, backJump, sizeof(backJump));
  // 0x500: a jump to itself.
  const uint8_t self[] = {0xE9, 0xFB, 0xFF, 0xFF, 0xFF};
  // A displacement of -5 cancels the instruction's own five bytes. Resolving must end and give
  // back the starting address rather than loop.
  memcpy(code + 0x500, self, sizeof(self));

  EXPECT_EQ(FunctionInterceptor::ResolveRedirection(base), final);
  EXPECT_EQ(FunctionInterceptor::ResolveRedirection(base + 0x400), base + 0x400);
  EXPECT_EQ(FunctionInterceptor::ResolveRedirection(base + 0x420), base + 0x410);
  EXPECT_EQ(FunctionInterceptor::ResolveRedirection(base + 0x500), base + 0x500);
  EXPECT_EQ(FunctionInterceptor::ResolveRedirection(final), final);
}

// A prologue assembled at `code` (data words may go at `data`, which holds 0x1234); what hooking
// it must give. Executed cases are called with 0x34.
struct PrologueCase {
  const char* mName;
  // A function rather than fixed bytes, because RIP-relative displacements depend on where the
  // buffer was allocated.
  std::function<Bytes(uintptr_t aCode, uintptr_t aData)> mBuild;
  bool mHooks;
  // When hooked: the length of the long patch written at the target.
  size_t mPatchLength;
  // When set, the function is called after hooking and must return this (through the hook).
  int mResult;
};

// Runs one interceptor over a table of prologues, with a fresh buffer for each. The long patch
// needs 13 bytes, and mPatchLength is where the instruction that reaches or crosses that offset
// ends. Cases with a result are also executed, which shows that the moved instructions still do
// their work; the others are checked by their bytes.
TEST(FunctionInterceptor, PrologueTableHooksOrRefusesAndRefusalsLeaveTheCodeUnchanged) {
  const PrologueCase cases[] = {
      {"frame set-up",
       [](uintptr_t, uintptr_t) { return Bytes(kFramePrologue, kFramePrologue + 15); }, true, 13,
       0},
      {"returns 7 through the trampoline",
       [](uintptr_t, uintptr_t) {
         // Thirteen bytes are moved and the return stays in place at offset 13, so the call passes
         // through the trampoline and back: 7, plus 100 from the hook.
         return Bytes{0xB8, 0x07, 0, 0, 0, 0x89, 0xC9, 0x89, 0xD2, 0x48, 0x89, 0xC9, 0x90, 0xC3};
       },
       true, 13, 107},
      {"RIP-relative loads and LEA into r10, r11 and rax",
       [](uintptr_t aCode, uintptr_t aData) {
         // mov r10, [data]; lea r11, [data]; mov rax, r10; mov r11, [r11]; add rax, r11; ret
         Bytes b = {0x4C, 0x8B, 0x15};
         // The load ends at 7 and the LEA at 14, so the patch grows to 14 bytes. Both operands
         // must still reach the original data word from the trampoline; the function adds that
         // word to itself, 0x1234 + 0x1234 = 0x2468.
         PutU32(b, Rel32(aCode + 7, aData));
         b.insert(b.end(), {0x4C, 0x8D, 0x1D});
         PutU32(b, Rel32(aCode + 14, aData));
         b.insert(b.end(), {0x4C, 0x89, 0xD0, 0x4D, 0x8B, 0x1B, 0x4C, 0x01, 0xD8, 0xC3});
         return b;
       },
       true, 14, 0x2468 + 100},
      {"RIP-relative load into rax",
       [](uintptr_t aCode, uintptr_t aData) {
         Bytes b = {0x48, 0x8B, 0x05};
         // The loaded 0x1234 is cancelled by the subtraction that stays behind in the original
         // code, so a correct load leaves 0 and the hook returns 100.
         PutU32(b, Rel32(aCode + 7, aData));
         b.insert(b.end(), {0x48, 0x89, 0xC9, 0x48, 0x89, 0xD2, 0x2D, 0x34, 0x12, 0, 0, 0xC3});
         return b;
       },
       true, 13, 100},
      {"RIP-relative byte compare",
       [](uintptr_t aCode, uintptr_t aData) {
         // cmp byte [data], 0x34; mov eax, 0; nop; sete al; ret
         Bytes b = {0x80, 0x3D};
         // The end is 7 and not 6 because the immediate byte follows the displacement, and
         // RIP-relative addresses count from the end of the whole instruction. The compare runs in
         // the trampoline but sete runs in the original code, so the flags must survive the jump
         // back.
         PutU32(b, Rel32(aCode + 7, aData));
         b.insert(b.end(), {0x34, 0xB8, 0, 0, 0, 0, 0x90, 0x0F, 0x94, 0xC0, 0xC3});
         return b;
       },
       true, 13, 101},
      {"RIP-relative byte compare keeps the red zone",
       [](uintptr_t aCode, uintptr_t aData) {
         // mov [rsp-8], rdi; cmp byte [data], 0x34; mov eax, 0; sete al; add eax, [rsp-8]; ret
         Bytes b = {0x48, 0x89, 0x7C, 0x24, 0xF8, 0x80, 0x3D};
         // The argument is saved below the stack pointer before the compare and read back after
         // it. A translated compare that simply pushed a register would overwrite it. The patch is
         // 17 bytes because the move after the compare runs from 12 to 17. The result is 0x34 + 1
         // + 100 = 153.
         PutU32(b, Rel32(aCode + 12, aData));
         b.insert(b.end(),
                  {0x34, 0xB8, 0, 0, 0, 0, 0x0F, 0x94, 0xC0, 0x03, 0x44, 0x24, 0xF8, 0xC3});
         return b;
       },
       true, 17, 0x34 + 1 + 100},
      {"RIP-relative compare with a byte register",
       [](uintptr_t aCode, uintptr_t aData) {
         // cmp [data], dil; mov eax, 0; nop; sete al; ret
         Bytes b = {0x40, 0x38, 0x3D};
         // The 0x40 prefix has to be kept in translation: with it register field 7 means dil,
         // without it bh. The argument 0x34 equals the low byte of the data word, so sete gives 1.
         PutU32(b, Rel32(aCode + 7, aData));
         b.insert(b.end(), {0xB8, 0, 0, 0, 0, 0x90, 0x0F, 0x94, 0xC0, 0xC3});
         return b;
       },
       true, 13, 101},
      {"forward conditional branch past the patch",
       [](uintptr_t, uintptr_t) {
         // The branch ends at 4 and goes to 0x24, well past the 13 replaced bytes, so it can be
         // turned into a jump to that address.
         return Bytes{0x85, 0xC9, 0x74, 0x20, 0x89, 0xC0, 0x89,
                      0xC0, 0x89, 0xC0, 0x89, 0xC0, 0x90, 0x90};
       },
       true, 13, 0},
      {"short conditional branch into the patched bytes",
       [](uintptr_t, uintptr_t) {
         // The branch ends at 4 and lands on 6. That offset will hold patch bytes, so the function
         // cannot be hooked.
         return Bytes{0x85, 0xC9, 0x74, 0x02, 0x89, 0xC0, 0x89,
                      0xC0, 0x89, 0xC0, 0x89, 0xC0, 0x90, 0x90};
       },
       false, 0, 0},
      {"near conditional branch into the patched bytes",
       [](uintptr_t, uintptr_t) {
         // The six-byte branch ends at 8 and goes back 8 to offset 0, where the patch will stand.
         return Bytes{0x85, 0xC9, 0x0F, 0x84, 0xF8, 0xFF, 0xFF,
                      0xFF, 0x89, 0xC0, 0x89, 0xC0, 0x90, 0x90};
       },
       false, 0, 0},
      {"branch into copied bytes past the patch size",
       [](uintptr_t, uintptr_t) {
         // je +10 lands on offset 14, inside the 15 replaced bytes.
         return Bytes{0x85, 0xC9, 0x74, 0x0A, 0x89, 0xC0, 0x89, 0xC0,
                      0x89, 0xC0, 0x90, 0x90, 0x48, 0x89, 0xC0, 0x90};
       },
       false, 0, 0},
      {"backward short conditional branch",
       [](uintptr_t, uintptr_t) {
         // The displacement 0xFC is -4, which leads from offset 4 back to the function's first
         // byte.
         return Bytes{0x85, 0xC9, 0x75, 0xFC, 0x89, 0xC0, 0x89,
                      0xC0, 0x89, 0xC0, 0x89, 0xC0, 0x90, 0x90};
       },
       false, 0, 0},
      {"short function then padding",
       [](uintptr_t aCode, uintptr_t) {
         // The function ends with its jump at offset 7, and the six filler bytes after it bring
         // the total to 13. Padding belongs to no function, so the patch may cover it.
         Bytes b = {0x31, 0xC0, 0xE9};
         PutU32(b, Rel32(aCode + 7, aCode + 0x100));
         b.insert(b.end(), {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
         return b;
       },
       true, 13, 0},
      {"short function then another function",
       [](uintptr_t aCode, uintptr_t) {
         // The same seven-byte function, but after one padding byte other code starts at offset 8.
         // A 13-byte patch would destroy it.
         Bytes b = {0x31, 0xC0, 0xE9};
         PutU32(b, Rel32(aCode + 7, aCode + 0x100));
         b.insert(b.end(), {0xCC, 0x55, 0x48, 0x89, 0xE5, 0x90, 0x90});
         return b;
       },
       false, 0, 0},
      {"RIP-relative store",
       [](uintptr_t, uintptr_t) {
         return Bytes{0x48, 0x89, 0x05, 0, 1, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"RIP-relative operand of a plain move",
       [](uintptr_t, uintptr_t) {
         // The same addressing as the accepted loads above, but without the 64-bit prefix; this
         // form is refused.
         return Bytes{0x8B, 0x05, 0, 1, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"unknown opcode",
       [](uintptr_t, uintptr_t) {
         // The first instruction is decodable and the second is not, so the refusal comes after
         // decoding has begun and must still leave the target as it was.
         return Bytes{0x55, 0x06, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"shift of memory",
       [](uintptr_t, uintptr_t) {
         return Bytes{0xD1, 0x20, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"REX.X prefix",
       [](uintptr_t, uintptr_t) {
         return Bytes{0x42, 0x8B, 0x04, 0x08, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"16-bit immediate move",
       [](uintptr_t, uintptr_t) {
         // The 0x66 prefix shortens the immediate to two bytes. Read as the usual four-byte form,
         // it would put every later instruction boundary in the wrong place.
         return Bytes{0x66, 0xB8, 0x01, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
       },
       false, 0, 0},
      {"xor with a memory operand keeps its length",
       [](uintptr_t, uintptr_t) {
         // The three xors are 3, 3 and 5 bytes long, with a displacement, a SIB byte and both.
         // They end at 11, and two nops bring the patch to 13.
         return Bytes{0x31, 0x45, 0xF8, 0x33, 0x04, 0x24, 0x45,
                      0x33, 0x44, 0x24, 0x08, 0x90, 0x90, 0x90};
       },
       true, 13, 0},
  };

  // Passing flags to the constructor settles them without Init, so bare addresses can be hooked.
  // With no flags set, the long patch is what the cases expect.
  FunctionInterceptor interceptor(nullptr, InterceptorFlags::None);
  for (const PrologueCase& c : cases) {
    SCOPED_TRACE(c.mName);
    CodeBuffer buffer;
    ASSERT_NE(buffer.Base(), nullptr);
    uintptr_t code = reinterpret_cast<uintptr_t>(buffer.Base());
    uintptr_t data = code + 0x800;
    memset(buffer.Base(), 0xCC, 0x1000);
    uint64_t value = 0x1234;
    memcpy(buffer.Base() + 0x800, &value, 8);
    // A lone return, the destination of the jumps that end the short functions above.
    buffer.Base()[0x100] = 0xC3;
    Bytes bytes = c.mBuild(code, data);
    memcpy(buffer.Base(), bytes.data(), bytes.size());
    // Reaches well past the longest patch, 17 bytes, so stray writes behind it are noticed too.
    Bytes before(buffer.Base(), buffer.Base() + 0x40);

    // Starts non-null so that a refusal has to clear it, not merely leave it alone.
    void* callThrough = reinterpret_cast<void*>(1);
    void* hook =
        c.mResult ? reinterpret_cast<void*>(&HookAdding100) : reinterpret_cast<void*>(kFakeHook);
    bool hooked = interceptor.InstallDetour(buffer.Base(), hook, &callThrough);
    EXPECT_EQ(hooked, c.mHooks);
    if (!c.mHooks) {
      EXPECT_EQ(callThrough, nullptr);
      EXPECT_EQ(Bytes(buffer.Base(), buffer.Base() + 0x40), before);
      continue;
    }
    ASSERT_NE(callThrough, nullptr);
    Bytes patch = LongPatchTo(reinterpret_cast<uintptr_t>(hook), c.mPatchLength);
    EXPECT_EQ(Bytes(buffer.Base(), buffer.Base() + c.mPatchLength), patch);
    // The bytes past the patch are untouched.
    EXPECT_EQ(Bytes(buffer.Base() + c.mPatchLength, buffer.Base() + 0x40),
              Bytes(before.begin() + c.mPatchLength, before.end()));
    if (c.mResult) {
      // Must come before the call below, since the hook goes through this pointer.
      sCallThrough = reinterpret_cast<int (*)(int)>(callThrough);
      auto function = reinterpret_cast<int (*)(int)>(buffer.Base());
      EXPECT_EQ(function(0x34), c.mResult);
    }
  }
}

// Compares a whole trampoline byte for byte. Relative branches cannot be copied to another
// address, so each one becomes an indirect jump or call through an eight-byte address stored
// beside it.
TEST(FunctionInterceptor, TranslatesBranchesIntoAbsoluteForms) {
  CodeBuffer buffer;
  ASSERT_NE(buffer.Base(), nullptr);
  uint8_t* code = buffer.Base();
  uintptr_t base = reinterpret_cast<uintptr_t>(code);
  memset(code, 0x90, 0x100);
  // test ecx, ecx; je +0x20; call rel32 to 0x80; nop...
  Bytes b = {0x85, 0xC9, 0x74, 0x20, 0xE8};
  PutU32(b, Rel32(base + 9, base + 0x80));
  memcpy(code, b.data(), b.size());

  FunctionInterceptor interceptor(nullptr, InterceptorFlags::None);
  void* callThrough = nullptr;
  ASSERT_TRUE(interceptor.InstallDetour(code, reinterpret_cast<void*>(kFakeHook), &callThrough));
  // The condition is inverted: jne skips 0x0E bytes, the six of the indirect jump and the eight of
  // its address, when the original je would not be taken.
  Bytes expected = {0x85, 0xC9, 0x75, 0x0E, 0xFF, 0x25, 0, 0, 0, 0};
  PutU64(expected, base + 4 + 0x20);
  // The call reads its address from two bytes past its own end. When it returns, the two-byte jump
  // placed there skips the eight address bytes, which must not be run as code.
  expected.insert(expected.end(), {0xFF, 0x15, 0x02, 0, 0, 0, 0xEB, 0x08});
  PutU64(expected, base + 0x80);
  expected.insert(expected.end(), {0x90, 0x90, 0x90, 0x90});  // to 13 bytes
  // After the 13 replaced bytes the trampoline jumps back to the first instruction left intact.
  expected.insert(expected.end(), {0xFF, 0x25, 0, 0, 0, 0});
  PutU64(expected, base + 13);
  auto* trampoline = static_cast<uint8_t*>(callThrough);
  EXPECT_EQ(Bytes(trampoline, trampoline + expected.size()), expected);
  // The slot's header holds the encoded interceptor and target.
  void* words[2];
  // The call-through points at the code, so the header is found kTrampolineCodeOffset bytes before
  // it. Its pointers are stored encoded and must be decoded before comparing.
  memcpy(words, trampoline - kTrampolineCodeOffset, sizeof(words));
  EXPECT_EQ(DecodePointer(words[0]), &interceptor);
  EXPECT_EQ(DecodePointer(words[1]), code);
}

TEST(FunctionInterceptor, HooksTheDestinationOfAJumpIntoAnotherRegion) {
  CodeBuffer first;
  CodeBuffer second;
  ASSERT_NE(first.Base(), nullptr);
  ASSERT_NE(second.Base(), nullptr);
  memcpy(second.Base(), kFramePrologue, sizeof(kFramePrologue));
  Bytes jump = {0xE9};
  uintptr_t from = reinterpret_cast<uintptr_t>(first.Base());
  uintptr_t to = reinterpret_cast<uintptr_t>(second.Base());
  intptr_t distance = intptr_t(to) - intptr_t(from + 5);
  // A rel32 jump reaches 2 GiB either way, and the two allocations may land further apart. Then
  // the jump cannot be encoded and there is nothing to test.
  if (distance != static_cast<int32_t>(distance)) GTEST_SKIP() << "regions too far apart";
  PutU32(jump, Rel32(from + 5, to));
  jump.insert(jump.end(), 10, 0xCC);
  memcpy(first.Base(), jump.data(), jump.size());

  FunctionInterceptor interceptor(nullptr, InterceptorFlags::None);
  void* callThrough = nullptr;
  ASSERT_TRUE(
      interceptor.InstallDetour(first.Base(), reinterpret_cast<void*>(kFakeHook), &callThrough));
  // The jump itself stays untouched and the patch goes to its destination, so callers that reach
  // the second buffer directly are hooked as well.
  EXPECT_EQ(Bytes(first.Base(), first.Base() + jump.size()), jump);
  EXPECT_EQ(Bytes(second.Base(), second.Base() + 13), LongPatchTo(kFakeHook, 13));
}

// The stub loads a 64-bit address into rax and jumps to it. Hooking such a stub swaps the address
// and hands the old one back as the call-through, so the earlier hook is still reached and no
// instructions have to be moved.
TEST(FunctionInterceptor, SecondHookOnAnAbsoluteJumpStubChains) {
  CodeBuffer buffer;
  ASSERT_NE(buffer.Base(), nullptr);
  constexpr uintptr_t kPrevious = 0x0102030405060708;
  Bytes stub = {0x48, 0xB8};
  PutU64(stub, kPrevious);
  stub.insert(stub.end(), {0xFF, 0xE0, 0xCC, 0xCC});
  memcpy(buffer.Base(), stub.data(), stub.size());

  FunctionInterceptor interceptor(nullptr, InterceptorFlags::None);
  void* callThrough = nullptr;
  ASSERT_TRUE(
      interceptor.InstallDetour(buffer.Base(), reinterpret_cast<void*>(kFakeHook), &callThrough));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(callThrough), kPrevious);
  Bytes chained = {0x48, 0xB8};
  PutU64(chained, kFakeHook);
  chained.insert(chained.end(), {0xFF, 0xE0, 0xCC, 0xCC});
  EXPECT_EQ(Bytes(buffer.Base(), buffer.Base() + chained.size()), chained);
}

// The function is 12 bytes long and another follows at once, so the 13-byte patch does not fit.
// The short patch takes 10: mov eax with a 32-bit address, movsxd to widen it, and jmp rax. That
// address is of a stub, which in turn jumps to the real hook.
TEST(FunctionInterceptor, ShortPatchBelow2GiBForShortFunctions) {
  CodeBuffer buffer;
  ASSERT_NE(buffer.Base(), nullptr);
  uint8_t* code = buffer.Base();
  uintptr_t base = reinterpret_cast<uintptr_t>(code);
  memset(code, 0xCC, 0x200);
  code[0x100] = 0xC3;
  // mov eax, 7; mov ecx, ecx; jmp 0x100 (12 bytes); then another function.
  Bytes b = {0xB8, 0x07, 0, 0, 0, 0x89, 0xC9, 0xE9};
  PutU32(b, Rel32(base + 12, base + 0x100));
  b.insert(b.end(), {0x55, 0x48, 0x89, 0xE5});
  memcpy(code, b.data(), b.size());
  Bytes before(code, code + b.size());

  // Without trampolines below 2 GiB the function is refused and left alone.
  FunctionInterceptor unbounded(nullptr, InterceptorFlags::None);
  void* callThrough = nullptr;
  EXPECT_FALSE(
      unbounded.InstallDetour(code, reinterpret_cast<void*>(&HookAdding100), &callThrough));
  EXPECT_EQ(Bytes(code, code + b.size()), before);

  FunctionInterceptor low(nullptr, InterceptorFlags::AllowShortPatch);
  ASSERT_TRUE(low.InstallDetour(code, reinterpret_cast<void*>(&HookAdding100), &callThrough));
  EXPECT_LT(reinterpret_cast<uintptr_t>(callThrough), uintptr_t(1) << 31);
  EXPECT_EQ(code[0], 0xB8);
  uint32_t stub;
  memcpy(&stub, code + 1, 4);
  // movsxd copies bit 31 into the upper half, so a stub at or above 0x80000000 would become a
  // wrong 64-bit address.
  EXPECT_LT(stub, 0x80000000u);
  // The replaced jump runs from 7 to 12, so two nops follow the 10-byte patch to cover what is
  // left of it.
  EXPECT_EQ(Bytes(code + 5, code + 12), (Bytes{0x48, 0x63, 0xC0, 0xFF, 0xE0, 0x90, 0x90}));
  EXPECT_EQ(Bytes(code + 12, code + b.size()), Bytes(before.begin() + 12, before.end()));
  // The stub slot: encoded null, encoded trampoline, then the jump to the hook.
  auto* stubSlot = reinterpret_cast<uint8_t*>(uintptr_t(stub) - kTrampolineCodeOffset);
  void* words[2];
  memcpy(words, stubSlot, sizeof(words));
  EXPECT_EQ(DecodePointer(words[0]), nullptr);
  EXPECT_EQ(DecodePointer(words[1]), callThrough);
  sCallThrough = reinterpret_cast<int (*)(int)>(callThrough);
  // The argument is ignored: the body gives 7 and the hook adds 100.
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(code)(5), 107);
}

TEST(FunctionInterceptor, ForcedShortPatchOnAnOrdinaryPrologue) {
  CodeBuffer buffer;
  ASSERT_NE(buffer.Base(), nullptr);
  const uint8_t body[] = {0xB8, 0x07, 0, 0, 0, 0x89, 0xC9, 0x89, 0xD2, 0x90, 0x90, 0xC3};
  memcpy(buffer.Base(), body, sizeof(body));
  // Unlike the test above, no neighbouring function stands in the way here; the flag value makes
  // the interceptor use the short patch all the same.
  FunctionInterceptor forced(nullptr, static_cast<InterceptorFlags>(0x3));
  void* callThrough = nullptr;
  ASSERT_TRUE(
      forced.InstallDetour(buffer.Base(), reinterpret_cast<void*>(&HookAdding100), &callThrough));
  EXPECT_EQ(buffer.Base()[0], 0xB8);
  // An instruction ends exactly at offset 10, so the patch needs no filler. The nop checked at
  // offset 10 is the body's own.
  EXPECT_EQ(Bytes(buffer.Base() + 5, buffer.Base() + 11),
            (Bytes{0x48, 0x63, 0xC0, 0xFF, 0xE0, 0x90}));
  sCallThrough = reinterpret_cast<int (*)(int)>(callThrough);
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(buffer.Base())(5), 107);
}

// 512 slots fill the pool, refused attempts included; the next hook fails and changes nothing.
// Gives 0 when that holds.
int FillThePoolThenHookOnceMore() {
  CodeBuffer buffer;
  FunctionInterceptor interceptor(nullptr, InterceptorFlags::None);
  const uint8_t refused[] = {0x06, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                             0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
  int failures = 0;
  for (int i = 0; i < 512; ++i) {
    // Targets stand 32 bytes apart, more than a patch needs, and 513 of them take a little over
    // 0x4000 bytes, well inside the buffer.
    uint8_t* at = buffer.Base() + 32 * i;
    void* callThrough = nullptr;
    bool refusing = i < 100;
    memcpy(at, refusing ? refused : kFramePrologue, 14);
    // Success on a refused prologue and failure on a good one both make the two sides equal, so
    // one comparison counts either mistake.
    if (interceptor.InstallDetour(at, reinterpret_cast<void*>(kFakeHook), &callThrough) ==
        refusing) {
      ++failures;
    }
  }
  uint8_t* last = buffer.Base() + 32 * 512;
  memcpy(last, kFramePrologue, sizeof(kFramePrologue));
  void* callThrough = reinterpret_cast<void*>(1);
  bool full = !interceptor.InstallDetour(last, reinterpret_cast<void*>(kFakeHook), &callThrough) &&
              callThrough == nullptr && memcmp(last, kFramePrologue, sizeof(kFramePrologue)) == 0;
  // The 10 keeps the exit code nonzero when the first 512 attempts went as expected and just the
  // last one did not.
  return failures == 0 && full ? 0 : 10 + failures;
}

// Runs in a child so that the filled pool stays there.
TEST(FunctionInterceptorDeathTest, PoolOf512SlotsThenRefusal) {
  EXPECT_EXIT(exit(FillThePoolThenHookOnceMore()), testing::ExitedWithCode(0), "");
}

// A default-constructed interceptor has no flags until Init supplies them. Installing a detour
// before that must stop on the release assertion instead of going on without a choice of patch.
TEST(FunctionInterceptorDeathTest, HookingBeforeTheFlagsAreDecidedStops) {
  EXPECT_DEATH(
      {
        FunctionInterceptor interceptor;
        void* callThrough = nullptr;
        uint8_t code[16] = {0x90};
        (void)interceptor.InstallDetour(code, nullptr, &callThrough);
      },
      "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
}

TEST(FunctionInterceptor, HooksAnExportOfALoadedLibrary) {
  FunctionInterceptor interceptor;
  ASSERT_TRUE(interceptor.Init(u"kelcom_intercept_testlib.dll"));
  auto add = reinterpret_cast<int (*)(int, int)>(
      reinterpret_cast<void*>(GetProcAddress(interceptor.Module(), "InterceptAdd")));
  ASSERT_NE(add, nullptr);
  // Taken before hooking, to show that the address works and what it gives when unpatched.
  EXPECT_EQ(add(2, 3), 5);

  static FunctionHook<int (*)(int, int)> sAddHook;
  ASSERT_TRUE(sAddHook.Set(interceptor, "InterceptAdd", &HookedAdd));
  // Fetched before the next call to add, because HookedAdd goes through this pointer.
  sAddCallThrough = sAddHook.CallThrough();
  ASSERT_NE(sAddCallThrough, nullptr);
  EXPECT_EQ(add(2, 3), 50);
  EXPECT_EQ(sAddHookCalls, 1);
  // Calling the trampoline directly gives the plain sum and does not enter the hook, so the
  // counter stays at 1 until the next call to add.
  EXPECT_EQ(sAddCallThrough(4, 5), 9);
  // The once-guard keeps the first result; the function is not hooked twice.
  EXPECT_TRUE(sAddHook.Set(interceptor, "InterceptAdd", &HookedAdd));
  EXPECT_EQ(add(1, 1), 20);
  EXPECT_EQ(sAddHookCalls, 2);

  // A jump thunk is followed to its body; the thunk itself stays as it was.
  auto twice = reinterpret_cast<int (*)(int)>(
      reinterpret_cast<void*>(GetProcAddress(interceptor.Module(), "InterceptTwice")));
  ASSERT_NE(twice, nullptr);
  uint8_t thunk[5];
  memcpy(thunk, reinterpret_cast<void*>(twice), 5);
  static int (*sTwiceCallThrough)(int) = nullptr;
  static FunctionHook<int (*)(int)> sTwiceHook;
  // The unary plus turns the captureless lambda into a plain function pointer. It cannot capture,
  // which is why the call-through it uses is a static.
  auto hookedTwice = +[](int aValue) { return sTwiceCallThrough(aValue) + 1; };
  ASSERT_TRUE(sTwiceHook.Set(interceptor, "InterceptTwice", hookedTwice));
  sTwiceCallThrough = sTwiceHook.CallThrough();
  EXPECT_EQ(memcmp(thunk, reinterpret_cast<void*>(twice), 5), 0);
  // Twice 21 is 42, and the hook adds 1.
  EXPECT_EQ(twice(21), 43);

  // Names the module does not export are refused.
  void* callThrough = reinterpret_cast<void*>(1);
  EXPECT_FALSE(
      interceptor.AddHook("InterceptMissing", reinterpret_cast<void*>(&HookedAdd), &callThrough));
  EXPECT_EQ(callThrough, nullptr);
}

NtQueryObjectFn sNtQueryObjectCallThrough = nullptr;
int sNtQueryObjectHookCalls = 0;
NTSTATUS HookedNtQueryObject(HANDLE aHandle, DWORD aClass, PVOID aInfo, ULONG aLength,
                             PULONG aReturned) {
  // Forwards every argument unchanged, so the status seen by the caller must be the same as
  // without the hook.
  ++sNtQueryObjectHookCalls;
  return sNtQueryObjectCallThrough(aHandle, aClass, aInfo, aLength, aReturned);
}

// Hooks of "ntdll.dll" may use the short patch: their trampolines lie in the lowest 2 GiB.
TEST(FunctionInterceptor, NtdllHooksGetTrampolinesBelow2GiB) {
  FunctionInterceptor interceptor;
  ASSERT_TRUE(interceptor.Init(u"ntdll.dll"));
  auto query = reinterpret_cast<NtQueryObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(interceptor.Module(), "NtQueryObject")));
  ASSERT_NE(query, nullptr);
  // The status itself does not matter. It is the reference for the hooked call below, which passes
  // the same arguments.
  NTSTATUS unhooked = query(nullptr, 0, nullptr, 0, nullptr);

  void* callThrough = nullptr;
  ASSERT_TRUE(interceptor.AddHook("NtQueryObject", reinterpret_cast<void*>(&HookedNtQueryObject),
                                  &callThrough));
  EXPECT_LT(reinterpret_cast<uintptr_t>(callThrough), uintptr_t(1) << 31);
  sNtQueryObjectCallThrough = reinterpret_cast<NtQueryObjectFn>(callThrough);
  EXPECT_EQ(query(nullptr, 0, nullptr, 0, nullptr), unhooked);
  EXPECT_EQ(sNtQueryObjectHookCalls, 1);
}

DWORD (*sQueryDosDeviceCallThrough)(LPCWSTR, LPWSTR, DWORD) = nullptr;
int sQueryDosDeviceHookCalls = 0;
DWORD HookedQueryDosDevice(LPCWSTR aName, LPWSTR aTarget, DWORD aMax) {
  ++sQueryDosDeviceHookCalls;
  return sQueryDosDeviceCallThrough(aName, aTarget, aMax);
}

TEST(FunctionInterceptor, HooksAnExportOfThePlatformKernel32) {
  FunctionInterceptor interceptor;
  ASSERT_TRUE(interceptor.Init(u"kernel32.dll"));
  auto query = reinterpret_cast<DWORD (*)(LPCWSTR, LPWSTR, DWORD)>(
      reinterpret_cast<void*>(GetProcAddress(interceptor.Module(), "QueryDosDeviceW")));
  ASSERT_NE(query, nullptr);
  char16_t unhooked[64] = {};
  // The test does not assume how the drive is mapped. It records the answer and expects the same
  // one through the hook.
  DWORD unhookedLength = query(u"d:", reinterpret_cast<LPWSTR>(unhooked), 64);

  static FunctionHook<DWORD (*)(LPCWSTR, LPWSTR, DWORD)> sHook;
  ASSERT_TRUE(sHook.Set(interceptor, "QueryDosDeviceW", &HookedQueryDosDevice));
  sQueryDosDeviceCallThrough = sHook.CallThrough();
  char16_t hooked[64] = {};
  EXPECT_EQ(query(u"d:", reinterpret_cast<LPWSTR>(hooked), 64), unhookedLength);
  EXPECT_EQ(sQueryDosDeviceHookCalls, 1);
  // Both arrays start zeroed and are compared in full, so a difference past the returned length
  // would be found too.
  EXPECT_EQ(memcmp(hooked, unhooked, sizeof(hooked)), 0);
  // The directly linked name is the same function.
  (void)QueryDosDeviceW(u"d:", reinterpret_cast<LPWSTR>(hooked), 64);
  // The patch is in the function's own code, not in a table of imports, so a call by the linked
  // name enters the hook as well.
  EXPECT_EQ(sQueryDosDeviceHookCalls, 2);
}

}  // namespace
}  // namespace halvane
