// The instruction-set tables against the instruction table as the system defines it (copied
// here row by row), the operand kinds' fixed lengths and the flag bits, operand decoding, and
// the stop for bytes that are not instructions.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "js/src/frontend/BytecodeUtil.h"

namespace js {
namespace {

// Holds a second copy of the instruction set as plain rows and compares it with the tables in
// BytecodeUtil.h, then runs the operand readers over raw bytes. The per-opcode test walks kTable,
// turns the flag words of a row into bits through FlagBits and kFlags, and looks the operand kind
// up by name. The kind test walks kKinds, whose order has to follow the kind numbers. The
// remaining tests build short byte arrays by hand, an opcode and then its operand, and need none
// of these tables. Expected values are literals, so a change to the instruction set must be made
// on both sides.
struct Row {
  // The row carries its own number instead of relying on its position, and the per-opcode test
  // looks the instruction up by this value. The column has to list 0 to 241 once each, because the
  // test compares only the total number of rows.
  unsigned op;
  const char* name;
  // Length in bytes with the opcode byte included, so an instruction without an operand has length
  // 1 and one with a four-byte operand, such as Goto, has length 5.
  unsigned length;
  // Stack values consumed. Signed because -1 marks a count that depends on the operand, as for
  // Call and PopN; StackUses works out the real number from the instruction bytes.
  int uses;
  // Stack values produced. The change in depth is defs minus uses: Dup uses 1 and defines 2, so
  // the stack grows by one, while SetLocal uses 1 and defines 1 and leaves the depth as it was.
  int defs;
  // Must match an entry of kOperandKindName letter for letter, since the kind is compared as text
  // and not as a number.
  const char* operand;
  // Flag words from kFlags with exactly one space between them, or an empty string for no flags.
  // Their order does not matter because the bits are combined with OR.
  const char* flags;
};

// op, name, length, uses (-1 variable), defs, operand kind, flags
const Row kTable[] = {
      {0, "Undefined", 1, 0, 1, "none", ""},
      {1, "Null", 1, 0, 1, "none", ""},
      {2, "False", 1, 0, 1, "none", ""},
      {3, "True", 1, 0, 1, "none", ""},
      {4, "Int32", 5, 0, 1, "i32", ""},
      {5, "Zero", 1, 0, 1, "none", ""},
      {6, "One", 1, 0, 1, "none", ""},
      {7, "Int8", 2, 0, 1, "i8", ""},
      {8, "Uint16", 3, 0, 1, "u16", ""},
      {9, "Uint24", 4, 0, 1, "u24", ""},
      {10, "Double", 9, 0, 1, "double", ""},
      {11, "BigInt", 5, 0, 1, "bigint", ""},
      {12, "String", 5, 0, 1, "string", ""},
      {13, "Symbol", 2, 0, 1, "u8", ""},
      {14, "Void", 1, 1, 1, "none", ""},
      {15, "Typeof", 1, 1, 1, "none", "ic"},
      {16, "TypeofExpr", 1, 1, 1, "none", "ic"},
      {17, "TypeofEq", 2, 1, 1, "u8", "ic"},
      {18, "Pos", 1, 1, 1, "none", "ic"},
      {19, "Neg", 1, 1, 1, "none", "ic"},
      {20, "BitNot", 1, 1, 1, "none", "ic"},
      {21, "Not", 1, 1, 1, "none", "ic"},
      {22, "BitOr", 1, 2, 1, "none", "ic"},
      {23, "BitXor", 1, 2, 1, "none", "ic"},
      {24, "BitAnd", 1, 2, 1, "none", "ic"},
      {25, "Eq", 1, 2, 1, "none", "ic"},
      {26, "Ne", 1, 2, 1, "none", "ic"},
      {27, "StrictEq", 1, 2, 1, "none", "ic"},
      {28, "StrictNe", 1, 2, 1, "none", "ic"},
      {29, "StrictConstantEq", 3, 1, 1, "u16", ""},
      {30, "StrictConstantNe", 3, 1, 1, "u16", ""},
      {31, "Lt", 1, 2, 1, "none", "ic"},
      {32, "Gt", 1, 2, 1, "none", "ic"},
      {33, "Le", 1, 2, 1, "none", "ic"},
      {34, "Ge", 1, 2, 1, "none", "ic"},
      {35, "Instanceof", 1, 2, 1, "none", "ic"},
      {36, "In", 1, 2, 1, "none", "ic"},
      {37, "Lsh", 1, 2, 1, "none", "ic"},
      {38, "Rsh", 1, 2, 1, "none", "ic"},
      {39, "Ursh", 1, 2, 1, "none", "ic"},
      {40, "Add", 1, 2, 1, "none", "ic"},
      {41, "Sub", 1, 2, 1, "none", "ic"},
      {42, "Inc", 1, 1, 1, "none", "ic"},
      {43, "Dec", 1, 1, 1, "none", "ic"},
      {44, "Mul", 1, 2, 1, "none", "ic"},
      {45, "Div", 1, 2, 1, "none", "ic"},
      {46, "Mod", 1, 2, 1, "none", "ic"},
      {47, "Pow", 1, 2, 1, "none", "ic"},
      {48, "NopIsAssignOp", 1, 0, 0, "none", ""},
      {49, "ToPropertyKey", 1, 1, 1, "none", "ic"},
      {50, "ToNumeric", 1, 1, 1, "none", "ic"},
      {51, "ToString", 1, 1, 1, "none", ""},
      {52, "IsNullOrUndefined", 1, 1, 2, "none", ""},
      {53, "GlobalThis", 1, 0, 1, "none", ""},
      {54, "NonSyntacticGlobalThis", 1, 0, 1, "none", ""},
      {55, "NewTarget", 1, 0, 1, "none", ""},
      {56, "DynamicImport", 2, 2, 1, "u8", ""},
      {57, "ImportMeta", 1, 0, 1, "none", "ic"},
      {58, "NewInit", 2, 0, 1, "u8", "ic"},
      {59, "NewObject", 5, 0, 1, "shape", "ic"},
      {60, "Object", 5, 0, 1, "object", ""},
      {61, "ObjWithProto", 1, 1, 1, "none", ""},
      {62, "InitProp", 5, 2, 1, "atom", "init ic"},
      {63, "InitHiddenProp", 5, 2, 1, "atom", "init ic"},
      {64, "InitLockedProp", 5, 2, 1, "atom", "init ic"},
      {65, "InitElem", 1, 3, 1, "none", "init ic"},
      {66, "InitHiddenElem", 1, 3, 1, "none", "init ic"},
      {67, "InitLockedElem", 1, 3, 1, "none", "init ic"},
      {68, "InitPropGetter", 5, 2, 1, "atom", "init"},
      {69, "InitHiddenPropGetter", 5, 2, 1, "atom", "init"},
      {70, "InitElemGetter", 1, 3, 1, "none", "init"},
      {71, "InitHiddenElemGetter", 1, 3, 1, "none", "init"},
      {72, "InitPropSetter", 5, 2, 1, "atom", "init"},
      {73, "InitHiddenPropSetter", 5, 2, 1, "atom", "init"},
      {74, "InitElemSetter", 1, 3, 1, "none", "init"},
      {75, "InitHiddenElemSetter", 1, 3, 1, "none", "init"},
      {76, "GetProp", 5, 1, 1, "atom", "ic"},
      {77, "GetElem", 1, 2, 1, "none", "ic"},
      {78, "SetProp", 5, 2, 1, "atom", "set sloppy ic"},
      {79, "StrictSetProp", 5, 2, 1, "atom", "set strict ic"},
      {80, "SetElem", 1, 3, 1, "none", "set sloppy ic"},
      {81, "StrictSetElem", 1, 3, 1, "none", "set strict ic"},
      {82, "DelProp", 5, 1, 1, "atom", "sloppy"},
      {83, "StrictDelProp", 5, 1, 1, "atom", "strict"},
      {84, "DelElem", 1, 2, 1, "none", "sloppy"},
      {85, "StrictDelElem", 1, 2, 1, "none", "strict"},
      {86, "HasOwn", 1, 2, 1, "none", "ic"},
      {87, "CheckPrivateField", 3, 2, 3, "u8u8", "strict ic"},
      {88, "NewPrivateName", 5, 0, 1, "atom", ""},
      {89, "SuperBase", 1, 1, 1, "none", ""},
      {90, "GetPropSuper", 5, 2, 1, "atom", "ic"},
      {91, "GetElemSuper", 1, 3, 1, "none", "ic"},
      {92, "SetPropSuper", 5, 3, 1, "atom", "set sloppy"},
      {93, "StrictSetPropSuper", 5, 3, 1, "atom", "set strict"},
      {94, "SetElemSuper", 1, 4, 1, "none", "set sloppy"},
      {95, "StrictSetElemSuper", 1, 4, 1, "none", "set strict"},
      {96, "Iter", 1, 1, 1, "none", "ic"},
      {97, "MoreIter", 1, 1, 2, "none", ""},
      {98, "IsNoIter", 1, 1, 2, "none", ""},
      {99, "EndIter", 1, 2, 0, "none", ""},
      {100, "CloseIter", 2, 1, 0, "u8", "ic"},
      {101, "OptimizeGetIterator", 1, 1, 1, "none", "ic"},
      {102, "CheckIsObj", 2, 1, 1, "u8", ""},
      {103, "CheckObjCoercible", 1, 1, 1, "none", ""},
      {104, "ToAsyncIter", 1, 2, 1, "none", ""},
      {105, "MutateProto", 1, 2, 1, "none", ""},
      {106, "NewArray", 5, 0, 1, "u32", "ic"},
      {107, "InitElemArray", 5, 2, 1, "u32", "init"},
      {108, "InitElemInc", 1, 3, 2, "none", "init ic"},
      {109, "Hole", 1, 0, 1, "none", ""},
      {110, "RegExp", 5, 0, 1, "regexp", ""},
      {111, "Lambda", 5, 0, 1, "object", "ic env"},
      {112, "SetFunName", 2, 2, 1, "u8", ""},
      {113, "InitHomeObject", 1, 2, 1, "none", ""},
      {114, "CheckClassHeritage", 1, 1, 1, "none", ""},
      {115, "FunWithProto", 5, 1, 1, "object", "env"},
      {116, "BuiltinObject", 2, 0, 1, "u8", "ic"},
      {117, "Call", 3, -1, 1, "argc", "invoke ic"},
      {118, "CallContent", 3, -1, 1, "argc", "invoke ic"},
      {119, "CallIter", 3, -1, 1, "argc", "invoke ic"},
      {120, "CallContentIter", 3, -1, 1, "argc", "invoke ic"},
      {121, "CallIgnoresRv", 3, -1, 1, "argc", "invoke ic"},
      {122, "SpreadCall", 1, 3, 1, "none", "invoke spread ic"},
      {123, "OptimizeSpreadCall", 1, 1, 1, "none", "ic"},
      {124, "Eval", 3, -1, 1, "argc", "sloppy invoke ic"},
      {125, "SpreadEval", 1, 3, 1, "none", "sloppy invoke spread ic"},
      {126, "StrictEval", 3, -1, 1, "argc", "strict invoke ic"},
      {127, "StrictSpreadEval", 1, 3, 1, "none", "strict invoke spread ic"},
      {128, "ImplicitThis", 1, 1, 1, "none", ""},
      {129, "CallSiteObj", 5, 0, 1, "object", ""},
      {130, "IsConstructing", 1, 0, 1, "none", ""},
      {131, "New", 3, -1, 1, "argc", "invoke construct ic"},
      {132, "NewContent", 3, -1, 1, "argc", "invoke construct ic"},
      {133, "SuperCall", 3, -1, 1, "argc", "invoke construct ic"},
      {134, "SpreadNew", 1, 4, 1, "none", "invoke construct spread ic"},
      {135, "SpreadSuperCall", 1, 4, 1, "none", "invoke construct spread ic"},
      {136, "SuperFun", 1, 1, 1, "none", ""},
      {137, "CheckThisReinit", 1, 1, 1, "none", ""},
      {138, "Generator", 1, 0, 1, "none", "env"},
      {139, "InitialYield", 4, 1, 3, "resume", ""},
      {140, "AfterYield", 5, 0, 0, "ic", ""},
      {141, "FinalYieldRval", 1, 1, 0, "none", ""},
      {142, "Yield", 4, 2, 3, "resume", ""},
      {143, "IsGenClosing", 1, 1, 2, "none", ""},
      {144, "AsyncAwait", 1, 2, 1, "none", ""},
      {145, "AsyncResolve", 1, 2, 1, "none", ""},
      {146, "AsyncReject", 1, 3, 1, "none", ""},
      {147, "Await", 4, 2, 3, "resume", ""},
      {148, "CanSkipAwait", 1, 1, 2, "none", ""},
      {149, "MaybeExtractAwaitValue", 1, 2, 2, "none", ""},
      {150, "ResumeKind", 2, 0, 1, "u8", ""},
      {151, "CheckResumeKind", 1, 3, 1, "none", ""},
      {152, "Resume", 1, 3, 1, "none", "invoke"},
      {153, "JumpTarget", 5, 0, 0, "ic", ""},
      {154, "LoopHead", 6, 0, 0, "loophead", ""},
      {155, "Goto", 5, 0, 0, "jump", ""},
      {156, "JumpIfFalse", 5, 1, 0, "jump", "ic"},
      {157, "JumpIfTrue", 5, 1, 0, "jump", "ic"},
      {158, "And", 5, 1, 1, "jump", "ic"},
      {159, "Or", 5, 1, 1, "jump", "ic"},
      {160, "Coalesce", 5, 1, 1, "jump", ""},
      {161, "Case", 5, 2, 1, "jump", ""},
      {162, "Default", 5, 1, 0, "jump", ""},
      {163, "TableSwitch", 16, 1, 0, "tableswitch", ""},
      {164, "Return", 1, 1, 0, "none", ""},
      {165, "GetRval", 1, 0, 1, "none", ""},
      {166, "SetRval", 1, 1, 0, "none", ""},
      {167, "RetRval", 1, 0, 0, "none", ""},
      {168, "CheckReturn", 1, 1, 1, "none", ""},
      {169, "Throw", 1, 1, 0, "none", ""},
      {170, "ThrowWithStack", 1, 2, 0, "none", ""},
      {171, "CreateSuppressedError", 1, 2, 1, "none", ""},
      {172, "ThrowMsg", 2, 0, 0, "u8", ""},
      {173, "ThrowSetConst", 5, 0, 0, "atom", ""},
      {174, "Try", 1, 0, 0, "none", ""},
      {175, "TryDestructuring", 1, 0, 0, "none", ""},
      {176, "Exception", 1, 0, 1, "none", ""},
      {177, "ExceptionAndStack", 1, 0, 2, "none", ""},
      {178, "Finally", 1, 0, 0, "none", ""},
      {179, "Uninitialized", 1, 0, 1, "none", ""},
      {180, "InitLexical", 4, 1, 1, "local", ""},
      {181, "InitGLexical", 5, 1, 1, "atom", "init gname ic"},
      {182, "InitAliasedLexical", 6, 1, 1, "envcoord", "init"},
      {183, "CheckLexical", 4, 1, 1, "local", ""},
      {184, "CheckAliasedLexical", 6, 1, 1, "envcoord", ""},
      {185, "CheckThis", 1, 1, 1, "none", ""},
      {186, "BindUnqualifiedGName", 5, 0, 1, "atom", "gname ic"},
      {187, "BindUnqualifiedName", 5, 0, 1, "atom", "ic env"},
      {188, "BindName", 5, 0, 1, "atom", "ic env"},
      {189, "GetName", 5, 0, 1, "atom", "ic env"},
      {190, "GetGName", 5, 0, 1, "atom", "gname ic"},
      {191, "GetArg", 3, 0, 1, "arg", ""},
      {192, "GetFrameArg", 3, 0, 1, "arg", ""},
      {193, "GetLocal", 4, 0, 1, "local", ""},
      {194, "ArgumentsLength", 1, 0, 1, "none", ""},
      {195, "GetActualArg", 1, 1, 1, "none", ""},
      {196, "GetAliasedVar", 6, 0, 1, "envcoord", "env"},
      {197, "GetAliasedDebugVar", 6, 0, 1, "debugcoord", ""},
      {198, "GetImport", 5, 0, 1, "atom", "ic"},
      {199, "GetBoundName", 5, 1, 1, "atom", "ic"},
      {200, "GetIntrinsic", 5, 0, 1, "atom", "ic"},
      {201, "Callee", 1, 0, 1, "none", ""},
      {202, "EnvCallee", 3, 0, 1, "u16", ""},
      {203, "SetName", 5, 2, 1, "atom", "set sloppy ic env"},
      {204, "StrictSetName", 5, 2, 1, "atom", "set strict ic env"},
      {205, "SetGName", 5, 2, 1, "atom", "set sloppy gname ic"},
      {206, "StrictSetGName", 5, 2, 1, "atom", "set strict gname ic"},
      {207, "SetArg", 3, 1, 1, "arg", ""},
      {208, "SetLocal", 4, 1, 1, "local", ""},
      {209, "SetAliasedVar", 6, 1, 1, "envcoord", "set env"},
      {210, "SetIntrinsic", 5, 1, 1, "atom", ""},
      {211, "PushLexicalEnv", 5, 0, 0, "scope", "env"},
      {212, "PopLexicalEnv", 1, 0, 0, "none", "env"},
      {213, "DebugLeaveLexicalEnv", 1, 0, 0, "none", ""},
      {214, "RecreateLexicalEnv", 5, 0, 0, "scope", ""},
      {215, "FreshenLexicalEnv", 5, 0, 0, "scope", ""},
      {216, "PushClassBodyEnv", 5, 0, 0, "scope", ""},
      {217, "PushVarEnv", 5, 0, 0, "scope", "env"},
      {218, "EnterWith", 5, 1, 0, "scope", ""},
      {219, "LeaveWith", 1, 0, 0, "none", ""},
      {220, "AddDisposable", 2, 3, 0, "u8", "env"},
      {221, "TakeDisposeCapability", 1, 0, 1, "none", "env"},
      {222, "BindVar", 1, 0, 1, "none", "env"},
      {223, "GlobalOrEvalDeclInstantiation", 5, 0, 0, "gcthing", "env"},
      {224, "DelName", 5, 0, 1, "atom", "sloppy env"},
      {225, "Arguments", 1, 0, 1, "none", "env"},
      {226, "Rest", 1, 0, 1, "none", "ic"},
      {227, "FunctionThis", 1, 0, 1, "none", ""},
      {228, "Pop", 1, 1, 0, "none", ""},
      {229, "PopN", 3, -1, 0, "u16", ""},
      {230, "Dup", 1, 1, 2, "none", ""},
      {231, "Dup2", 1, 2, 4, "none", ""},
      {232, "DupAt", 4, 0, 1, "u24", ""},
      {233, "Swap", 1, 2, 2, "none", ""},
      {234, "Pick", 2, 0, 0, "u8", ""},
      {235, "Unpick", 2, 0, 0, "u8", ""},
      {236, "Nop", 1, 0, 0, "none", ""},
      {237, "Lineno", 5, 0, 0, "u32", ""},
      {238, "NopDestructuring", 1, 0, 0, "none", ""},
      {239, "ForceInterpreter", 1, 0, 0, "none", ""},
      {240, "DebugCheckSelfHosted", 1, 1, 1, "none", ""},
      {241, "Debugger", 1, 0, 0, "none", ""},
};

// Maps the flag words used in kTable to their bits. The ten values are single, neighbouring bits
// from 0x0010000 up to 0x2000000, so a combination of words can't be mistaken for another one.
// They are spelled out as numbers rather than taken from the JOF_ constants; otherwise a changed
// constant would alter both sides of the comparison and go unnoticed.
const struct {
  const char* name;
  uint32_t bit;
} kFlags[] = {{"set", 0x0010000},    {"init", 0x0020000},      {"sloppy", 0x0040000},
              {"strict", 0x0080000}, {"invoke", 0x0100000},    {"construct", 0x0200000},
              {"spread", 0x0400000}, {"gname", 0x0800000},     {"ic", 0x1000000},
              {"env", 0x2000000}};

// The position in this array is the number of the kind: "none" is 0, "u8" is 1, "u16" is 2. A new
// kind must therefore be inserted at its own number, since adding it elsewhere shifts the entries
// after it and fails the name comparison. As in kTable, lengths count the opcode byte, so "double"
// is 1 + 8 = 9 and "envcoord" is 1 + 2 + 3 = 6.
const struct {
  const char* name;
  unsigned length;
} kKinds[] = {{"none", 1},     {"u8", 2},         {"u16", 3},     {"u24", 4},       {"u32", 5},
              {"i8", 2},       {"i32", 5},        {"jump", 5},    {"tableswitch", 16},
              {"envcoord", 6}, {"argc", 3},       {"arg", 3},     {"local", 4},     {"resume", 4},
              {"double", 9},   {"gcthing", 5},    {"atom", 5},    {"object", 5},    {"regexp", 5},
              {"scope", 5},    {"bigint", 5},     {"ic", 5},      {"loophead", 6},  {"u8u8", 3},
              {"debugcoord", 6}, {"shape", 5},    {"string", 5}};

// Splits the text at spaces and ORs together the bits of the words found in kFlags. For "init ic"
// the first pass takes characters 0 to 3 and adds 0x0020000, the second starts at 5 and adds
// 0x1000000, giving 0x1020000. An empty string never enters the loop and gives 0.
uint32_t FlagBits(const std::string& aFlags) {
  uint32_t bits = 0;
  size_t at = 0;
  while (at < aFlags.size()) {
    size_t end = aFlags.find(' ', at);
    // The last word has no space after it, so the end of the text closes it.
    if (end == std::string::npos) end = aFlags.size();
    std::string word = aFlags.substr(at, end - at);
    bool known = false;
    // The scan goes on after a match, which is harmless because the names in kFlags are distinct.
    for (const auto& f : kFlags) {
      if (word == f.name) {
        bits |= f.bit;
        known = true;
      }
    }
    // A misspelled word in kTable would otherwise just contribute no bit and show up later as a
    // puzzling mismatch; here the word itself is printed. A doubled space fails too, because it
    // yields an empty word. EXPECT is needed because the ASSERT macros return without a value and
    // can't be used in a function that returns one.
    EXPECT_TRUE(known) << word;
    // Steps over the space. After the last word this is one past the size, which ends the loop.
    at = end + 1;
  }
  return bits;
}

// Looks up the spec and name for a row's opcode and compares them field by field. Failures are
// non-fatal, so one run reports all mismatching rows, labelled with the instruction's name, or
// with its number where the name itself is being checked.
TEST(OpcodeTable, EveryOpcodeMatchesTheDefinedTable) {
  // Adding or removing an opcode stops the build here, a reminder that kTable has to change along
  // with the limit.
  static_assert(JSOP_LIMIT == 242);
  // Catches a row forgotten or added by mistake, which the loop alone would not notice because it
  // visits just the rows that exist.
  ASSERT_EQ(sizeof(kTable) / sizeof(kTable[0]), size_t(JSOP_LIMIT));
  for (const Row& row : kTable) {
    JSOp op = JSOp(row.op);
    const JSCodeSpec& spec = CodeSpec(op);
    EXPECT_STREQ(CodeName(op), row.name) << row.op;
    EXPECT_EQ(spec.length, row.length) << row.name;
    // Variable counts are compared as the stored -1; the resolved counts are tested through
    // StackUses further down.
    EXPECT_EQ(spec.uses, row.uses) << row.name;
    EXPECT_EQ(spec.defs, row.defs) << row.name;
    // The format word packs two things: the operand kind number under JOF_KIND_MASK, and flag bits
    // in the rest. The masked part serves directly as the index into the kind tables.
    EXPECT_STREQ(kOperandKindName[spec.format & JOF_KIND_MASK], row.operand) << row.name;
    // Compares all the bits outside the kind at once, so an extra flag in the spec fails just as a
    // missing one does. For GetName the expected value is ic plus env, 0x1000000 | 0x2000000 =
    // 0x3000000.
    EXPECT_EQ(spec.format & ~JOF_KIND_MASK, FlagBits(row.flags)) << row.name;
    // Ties the two engine tables to each other: the length stored for the opcode must equal the
    // one its operand kind implies. GetAliasedVar, for instance, needs 6 both in its spec and
    // under "envcoord".
    EXPECT_EQ(spec.length, kOperandKindLength[spec.format & JOF_KIND_MASK]) << row.name;
  }
}

TEST(OpcodeTable, OperandKindsHaveTheirFixedLengthsAndFlagsTheirBits) {
  // Has to be fatal, since the loop below runs to kOperandKindCount and would index past the end
  // of kKinds if that were the larger of the two.
  ASSERT_EQ(sizeof(kKinds) / sizeof(kKinds[0]), size_t(kOperandKindCount));
  for (unsigned k = 0; k < kOperandKindCount; ++k) {
    EXPECT_STREQ(kOperandKindName[k], kKinds[k].name);
    EXPECT_EQ(kOperandKindLength[k], kKinds[k].length) << kKinds[k].name;
  }
  // Checks the named constants, which the per-opcode test never mentions because it works with the
  // literals in kFlags. The three chosen are the lowest flag bit and the two highest.
  EXPECT_EQ(JOF_SET, 0x0010000u);
  EXPECT_EQ(JOF_IC, 0x1000000u);
  EXPECT_EQ(JOF_ENV, 0x2000000u);
}

TEST(OpcodeTable, OperandsDecodeLittleEndian) {
  // The operand starts right after the opcode byte with its lowest byte first, so 01 02 03 reads
  // as 0x030201. Three different bytes make a swapped order visible.
  const uint8_t getLocal[] = {uint8_t(JSOp::GetLocal), 0x01, 0x02, 0x03};
  EXPECT_EQ(GET_UINT24(getLocal), 0x030201u);
  // Two fields share this operand: a 16-bit hop count in bytes 1 and 2, then a 24-bit slot in
  // bytes 3 to 5. The five differing values show that neither field borrows a byte from the other.
  const uint8_t aliased[] = {uint8_t(JSOp::GetAliasedVar), 0x02, 0x01, 0x05, 0x04, 0x03};
  EXPECT_EQ(GET_ENVCOORD_HOPS(aliased), 0x0102u);
  EXPECT_EQ(GET_ENVCOORD_SLOT(aliased), 0x030405u);
  // Jump offsets are signed, as backward jumps need. The bytes form 0xFFFFFFFB, which is -5 in
  // two's complement; read as unsigned it would be 4294967291.
  const uint8_t jump[] = {uint8_t(JSOp::Goto), 0xFB, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GET_JUMP_OFFSET(jump), -5);
  // Variable use counts come from the operand: New with 2 arguments uses 5, PopN 7 uses 7.
  const uint8_t newOp[] = {uint8_t(JSOp::New), 2, 0};
  // The operand counts the arguments alone. New also consumes the callee, the this value and
  // new.target, so 2 + 3 = 5.
  EXPECT_EQ(StackUses(newOp), 5u);
  // Call takes two extra values, the callee and this, so 3 + 2 = 5. Reaching the same total as New
  // from a different argument count shows that the extras depend on the opcode.
  const uint8_t call[] = {uint8_t(JSOp::Call), 3, 0};
  EXPECT_EQ(StackUses(call), 5u);
  // PopN adds nothing to its operand, unlike the calls above.
  const uint8_t popN[] = {uint8_t(JSOp::PopN), 7, 0};
  EXPECT_EQ(StackUses(popN), 7u);
}

// The suite name ends in DeathTest so that GoogleTest runs it before the ordinary suites, its
// convention for tests that start child processes.
TEST(OpcodeTableDeathTest, BytesAtOrAboveTheLimitStop) {
  // 242 is the first value that is not an opcode, so it catches a comparison written with <=
  // instead of <; 255 is the largest value a byte can hold.
  for (uint8_t byte : {uint8_t(242), uint8_t(254), uint8_t(255)}) {
    const uint8_t code[] = {byte};
    // The pattern is a regular expression, hence the escaped parentheses and star. It contains the
    // text of the asserted condition, so rewording that condition in OpAt, even just renaming pc,
    // means updating this line. The statement runs in a child process, which lets the loop carry
    // on with the next byte.
    EXPECT_DEATH((void)OpAt(code), "HLV_RELEASE_ASSERT\\(\\*pc < JSOP_LIMIT\\)");
  }
}

}  // namespace
}  // namespace js
