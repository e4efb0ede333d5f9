/*
 * Turns operands of a bytecode instruction back into source text, so that error messages can name
 * the expression that went wrong. OperandOrigins simulates the stack up to the instruction and
 * notes which earlier instruction pushed each entry; ExpressionPrinter then follows those notes
 * recursively and builds the text. The frame to look at comes from StackFrameIter: the innermost
 * one for an operand, the one below it for a call argument. Where no expression can be named, the
 * result is an empty string or the placeholder, and the reporting functions test for both before
 * falling back to text made from the value.
 */
#include "js/src/vm/ValueDecompile.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

std::string Utf8Text(const JSString* aString) {
  // Three bytes per UTF-16 unit is the worst case, since a surrogate pair takes four bytes for two
  // units, so the buffer holds the whole text. It is then cut to the bytes written, or to nothing
  // when encoding gives no result.
  std::string out(size_t(aString->Length()) * 3, '\0');
  std::optional<EncodeResult> result = EncodeStringToUTF8Partial(aString, out.data(), out.size());
  out.resize(result ? result->written : 0);
  return out;
}

// For every offset reached by straight-line flow or a forward jump, the offsets of the
// instructions that pushed each operand on the stack before it (bottom first).
class OperandOrigins {
 public:
  explicit OperandOrigins(JSScript* aScript) : mScript(aScript) {}

  // Walks the bytecode up to and including aStop; false when aStop was not reached with a
  // known stack.
  bool parse(uint32_t aStop) {
    const uint8_t* code = mScript->code();
    uint32_t length = mScript->codeLength();
    if (aStop >= length) return false;
    // Both tables cover offsets 0 to aStop only, which is why jump targets beyond aStop are
    // dropped below.
    mBefore.assign(size_t(aStop) + 1, {});
    mKnown.assign(size_t(aStop) + 1, false);
    mKnown[0] = true;
    std::vector<int32_t> stack;
    bool live = true;
    for (uint32_t offset = 0; offset <= aStop;) {
      const uint8_t* pc = code + offset;
      if (*pc >= JSOP_LIMIT) return false;
      JSOp op = JSOp(*pc);
      unsigned opLength = CodeSpec(op).length;
      // A zero length would keep the walk at the same offset for ever.
      if (opLength == 0) return false;
      // Three cases meet here. Dead code that no earlier jump reaches is stepped over without
      // being simulated. Dead code that is a jump target becomes live again with the stack saved
      // by that jump. Where fall-through and a jump meet, the fall-through stack is kept and
      // replaces the saved one.
      if (!live || mKnown[offset]) {
        if (!mKnown[offset]) {
          offset += opLength;
          continue;
        }
        if (!live) stack = mBefore[offset];
      }
      live = true;
      mKnown[offset] = true;
      mBefore[offset] = stack;
      // The stack is recorded before the instruction runs, so before(aStop) still holds the
      // operands it is about to consume.
      if (offset == aStop) return true;
      if (!step(pc, int32_t(offset), &stack)) return false;
      if (IsJumpOpcode(op)) {
        int64_t target = int64_t(offset) + GET_JUMP_OFFSET(pc);
        // A backward target has already been walked and needs no entry. Among several forward
        // jumps to one target, the first to be met supplies the stack. The stack saved is the one
        // after the jump has popped its own operands.
        if (target > int64_t(offset) && target <= int64_t(aStop) && !mKnown[size_t(target)]) {
          mKnown[size_t(target)] = true;
          mBefore[size_t(target)] = stack;
        }
      }
      // Code after an instruction that never falls through is known only as a jump target.
      if (OpNeverFallsThrough(op)) live = false;
      offset += opLength;
    }
    // Reached when aStop lies inside an instruction or in dead code that no recorded jump leads
    // to.
    return false;
  }

  // The index is not checked: ask known() first, or rely on a parse() that returned true for this
  // offset.
  const std::vector<int32_t>& before(uint32_t aOffset) const { return mBefore[aOffset]; }
  bool known(uint32_t aOffset) const { return aOffset < mKnown.size() && mKnown[aOffset]; }

 private:
  // Applies one instruction to a stack of origins. Instructions that copy or reorder entries carry
  // the original offsets along, so a duplicated value is still traced to the instruction that
  // computed it. False means the stack is too shallow for the instruction.
  static bool step(const uint8_t* aPc, int32_t aOffset, std::vector<int32_t>* aStack) {
    JSOp op = OpAt(aPc);
    std::vector<int32_t>& s = *aStack;
    size_t depth = s.size();
    switch (op) {
      case JSOp::Dup:
        if (depth < 1) return false;
        s.push_back(s[depth - 1]);
        return true;
      case JSOp::Dup2:
        if (depth < 2) return false;
        s.push_back(s[depth - 2]);
        s.push_back(s[depth - 1]);
        return true;
      case JSOp::DupAt: {
        uint32_t n = GET_UINT24(aPc);
        if (n >= depth) return false;
        // The count starts at the top: n = 0 copies the top entry, n = 1 the one below it.
        s.push_back(s[depth - 1 - n]);
        return true;
      }
      case JSOp::Swap:
        if (depth < 2) return false;
        std::swap(s[depth - 1], s[depth - 2]);
        return true;
      case JSOp::Pick: {
        uint32_t n = GET_UINT8(aPc);
        if (n >= depth) return false;
        int32_t moved = s[depth - 1 - n];
        // With origins 10, 14, 20 (top last) and n = 2, index 0 is taken out and pushed again,
        // giving 14, 20, 10.
        s.erase(s.begin() + long(depth - 1 - n));
        s.push_back(moved);
        return true;
      }
      case JSOp::Unpick: {
        uint32_t n = GET_UINT8(aPc);
        if (n >= depth) return false;
        int32_t moved = s.back();
        s.pop_back();
        // The reverse of Pick. The position uses the depth from before the pop: 10, 14, 20 with n
        // = 2 inserts 20 at index 0, giving 20, 10, 14.
        s.insert(s.begin() + long(depth - 1 - n), moved);
        return true;
      }
      default:
        break;
    }
    // Any other instruction pops its uses and becomes the origin of everything it pushes. At depth
    // 5 with two uses and one result, three entries stay and aOffset is added as the fourth.
    unsigned uses = StackUses(aPc);
    if (uses > depth) return false;
    s.resize(depth - uses);
    for (unsigned i = 0; i < StackDefs(aPc); ++i) s.push_back(aOffset);
    return true;
  }

  JSScript* mScript;
  std::vector<std::vector<int32_t>> mBefore;
  std::vector<bool> mKnown;
};

// Borrows the origins, which must outlive the printer and belong to the same script.
class ExpressionPrinter {
 public:
  ExpressionPrinter(JSScript* aScript, const OperandOrigins& aOrigins)
      : mScript(aScript), mOrigins(aOrigins) {}

  // The source text of what the instruction at aOffset pushed; the placeholder when it cannot
  // be named.
  std::string print(int32_t aOffset, unsigned aNesting = 0) {
    // The nesting limit bounds the recursion: an operand more than 16 levels down prints as the
    // placeholder while the text around it is kept. The known() test must come before before() is
    // read.
    if (aOffset < 0 || !mOrigins.known(uint32_t(aOffset)) || aNesting > 16) {
      return kIntermediateValueText;
    }
    const uint8_t* pc = mScript->code() + aOffset;
    const std::vector<int32_t>& operands = mOrigins.before(uint32_t(aOffset));
    // Operands are counted from the top of the stack, 0 being the topmost. Each is printed from
    // the instruction that pushed it, one nesting level deeper.
    auto operand = [&](unsigned aFromTop) -> std::string {
      if (aFromTop >= operands.size()) return kIntermediateValueText;
      return print(operands[operands.size() - 1 - aFromTop], aNesting + 1);
    };
    char number[32];
    switch (OpAt(pc)) {
      case JSOp::Undefined:
        return "undefined";
      case JSOp::Null:
        return "null";
      case JSOp::True:
        return "true";
      case JSOp::False:
        return "false";
      case JSOp::Zero:
        return "0";
      case JSOp::One:
        return "1";
      case JSOp::Int8:
        snprintf(number, sizeof number, "%d", int(GET_INT8(pc)));
        return number;
      case JSOp::Uint16:
        snprintf(number, sizeof number, "%u", unsigned(GET_UINT16(pc)));
        return number;
      case JSOp::Uint24:
        snprintf(number, sizeof number, "%u", unsigned(GET_UINT24(pc)));
        return number;
      case JSOp::Int32:
        snprintf(number, sizeof number, "%d", int(GET_INT32(pc)));
        return number;
      case JSOp::String:
        return "\"" + atomText(pc) + "\"";
      case JSOp::GlobalThis:
      case JSOp::NonSyntacticGlobalThis:
      case JSOp::FunctionThis:
        return "this";
      case JSOp::GetName:
      case JSOp::GetGName:
      case JSOp::GetImport:
        return atomText(pc);
      case JSOp::GetProp:
        return operand(0) + "." + atomText(pc);
      case JSOp::GetElem:
        // The key was pushed after the object, so it is on top and the object is operand 1.
        return operand(1) + "[" + operand(0) + "]";
      case JSOp::Call:
      case JSOp::CallContent:
      case JSOp::CallIgnoresRv:
        // Below the arguments lie this and then the callee. With two arguments, these are operands
        // 0 and 1, this is 2 and the callee 3, which is argc + 1.
        return operand(GET_ARGC(pc) + 1) + "(...)";
      case JSOp::New:
      case JSOp::NewContent:
        // new.target on top of the arguments moves the callee one place further down than in a
        // plain call.
        return "new " + operand(GET_ARGC(pc) + 2) + "(...)";
      default:
        return kIntermediateValueText;
    }
  }

 private:
  // Only for instructions whose 32-bit immediate is the index of an atom among the script's GC
  // things; the cell is cast without a check.
  std::string atomText(const uint8_t* aPc) {
    const JSString* atom =
        reinterpret_cast<const JSString*>(mScript->data()->thing(GET_UINT32(aPc)).asCell());
    return Utf8Text(atom);
  }

  JSScript* mScript;
  const OperandOrigins& mOrigins;
};

}  // namespace

std::string DecompileOperandExpression(JSContext* aCx, int aStackIndex, const JS::Value& aValue) {
  if (aStackIndex == kDecompileIgnoreStack) return {};
  StackFrameIter iter(aCx);
  // Only an interpreter frame past its prologue has operands to match against the bytecode; other
  // frames yield an empty string.
  if (iter.done() || !iter.interpFrame() || !iter.pc() || iter.isInPrologue()) return {};
  JSScript* script = iter.script();
  if (!script) return {};
  uint32_t offset = uint32_t(iter.pc() - script->code());
  OperandOrigins origins(script);
  if (!origins.parse(offset)) return {};
  const std::vector<int32_t>& operands = origins.before(offset);
  const JS::Value* sp = iter.interpSp();
  size_t position;
  if (aStackIndex == kDecompileSearchStack) {
    // Deepest operand first: a callee or a property base sits below the arguments and keys.
    unsigned uses = StackUses(iter.pc());
    if (uses > operands.size() || !sp) return {};
    size_t found = operands.size();
    // operands.size() stands for "not found". Slot sp[-i] pairs with operands[size - i]: with five
    // operands and three uses, positions 2, 3 and 4 are tried in that order. Values are compared
    // by raw bits, so the first identical one wins even if a later operand holds the same value.
    for (unsigned i = uses; i >= 1 && found == operands.size(); --i) {
      if (sp[-int(i)].AsRawBits() == aValue.AsRawBits()) found = operands.size() - i;
    }
    if (found == operands.size()) return {};
    position = found;
  } else {
    if (aStackIndex > 0 || size_t(-aStackIndex) > operands.size()) return {};
    // Index -1 is the top of the stack: with five operands it gives position 4.
    position = operands.size() - size_t(-aStackIndex);
    // A slot that holds some other value would put the wrong expression in the message, so nothing
    // is named.
    if (sp && sp[aStackIndex].AsRawBits() != aValue.AsRawBits()) return {};
  }
  ExpressionPrinter printer(script, origins);
  return printer.print(operands[position]);
}

// Tries the source expression first, then aFallback, then the value's own text. False comes only
// from flattening the fallback or from making the value's text.
bool DecompileValueText(JSContext* aCx, int aStackIndex, const JS::Value& aValue,
                        JSString* aFallback, std::string* aOut) {
  std::string text = DecompileOperandExpression(aCx, aStackIndex, aValue);
  if (!text.empty() && text != kIntermediateValueText) {
    *aOut = std::move(text);
    return true;
  }
  if (aFallback) {
    JSString* flat = FlattenString(aCx, aFallback);
    if (!flat) return false;
    *aOut = Utf8Text(flat);
    return true;
  }
  if (aValue.IsUndefined()) {
    *aOut = "undefined";
    return true;
  }
  EngineVector<char, 64> own;
  if (!ValueMessageText(aCx, aValue, &own)) return false;
  // The length comes from strlen, so the buffer must end in a NUL, and text after an embedded NUL
  // would be lost.
  aOut->assign(own.Begin(), strlen(own.Begin()));
  return true;
}

// Each return gives true; an empty *aOut is what tells the caller that the argument could not be
// named.
bool DecompileArgumentText(JSContext* aCx, uint32_t aIndex, std::string* aOut) {
  aOut->clear();
  StackFrameIter iter(aCx);
  if (iter.done()) return true;
  // The argument was pushed by the caller, so the innermost frame is stepped over and the next
  // one's pc should rest on the call instruction.
  ++iter;
  if (iter.done() || !iter.interpFrame() || !iter.pc()) return true;
  JSScript* script = iter.script();
  // Self-hosted code is never shown as the source of an argument.
  constexpr uint32_t kSelfHostedFlag = 1u << 3;
  if (!script || (script->immutableFlags() & kSelfHostedFlag)) return true;
  const uint8_t* pc = iter.pc();
  if (pc < script->code() + script->mainOffset() || *pc >= JSOP_LIMIT) return true;
  JSOp op = JSOp(*pc);
  bool construct = op == JSOp::New || op == JSOp::NewContent;
  if (!construct && op != JSOp::Call && op != JSOp::CallContent && op != JSOp::CallIgnoresRv) {
    return true;
  }
  uint32_t argc = GET_ARGC(pc);
  // An argument the call did not pass has no source text.
  if (aIndex >= argc) return true;
  uint32_t offset = uint32_t(pc - script->code());
  OperandOrigins origins(script);
  if (!origins.parse(offset)) return true;
  const std::vector<int32_t>& operands = origins.before(offset);
  // new.target sits above the arguments of a construct call.
  size_t depth = operands.size();
  // For f(a, b) the stack is callee, this, a, b: index 1 gives 4 - 2 + 1 = 3, which is b. For new
  // f(a, b) the depth is 5 and the extra 1 taken off gives 3 again.
  size_t position = depth - argc + aIndex - (construct ? 1 : 0);
  // The arithmetic is unsigned, so a result below zero wraps to a huge number and is turned away
  // here.
  if (position >= depth) return true;
  ExpressionPrinter printer(script, origins);
  *aOut = printer.print(operands[position]);
  return true;
}

JSString* DecompileArgumentString(JSContext* aCx, uint32_t aIndex, const JS::Value& aValue) {
  std::string text;
  if (!DecompileArgumentText(aCx, aIndex, &text)) return nullptr;
  if (text.empty() || text == kIntermediateValueText) {
    // The current frame's operands are not the caller's arguments, so the stack is ignored and the
    // text is made from the value itself. Null is returned if that fails.
    if (!DecompileValueText(aCx, kDecompileIgnoreStack, aValue, nullptr, &text)) return nullptr;
  }
  return NewStringCopyUTF8N(aCx, std::span<const char>(text.data(), text.size()));
}

void ReportIsNullOrUndefined(JSContext* aCx, int aStackIndex, const JS::Value& aValue) {
  // aValue is expected to be null or undefined: whatever is not null is worded as undefined.
  const char* kind = aValue.IsNull() ? "null" : "undefined";
  if (aStackIndex == kDecompileIgnoreStack) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_CANT_CONVERT_TO, kind, "object");  // false: reported
    return;
  }
  std::string text = DecompileOperandExpression(aCx, aStackIndex, aValue);
  if (text.empty() || text == kIntermediateValueText) text = kind;
  // When the text is only the value's own name, a message without the kind is used, as the kind
  // would say the same word twice.
  if (text == "undefined" || text == "null") {
    (void)ReportErrorNumberUTF8(aCx, JSMSG_NO_PROPERTIES, text.c_str());  // false: reported
    return;
  }
  (void)ReportErrorNumberUTF8(aCx, JSMSG_UNEXPECTED_TYPE, text.c_str(), kind);  // as above
}

void ReportIsNullOrUndefinedForPropertyAccess(JSContext* aCx, const JS::Value& aValue,
                                              int aStackIndex, PropertyKey aKey) {
  // With the preference off, the key is left out of the message altogether.
  if (!GetEnginePrefBool(EnginePref::property_error_message_fix)) {
    ReportIsNullOrUndefined(aCx, aStackIndex, aValue);
    return;
  }
  // The key in source form: a name is a quoted string, an index and a symbol as messages show
  // them.
  std::string key;
  if (aKey.isAtom()) {
    std::string name = Utf8Text(reinterpret_cast<const JSString*>(aKey.toAtom()));
    key = "\"";
    for (char c : name) {
      // The name a"b comes out as "a\"b". Going byte by byte does not disturb other characters,
      // because the bytes of a multi-byte UTF-8 sequence are 0x80 or above and cannot equal a
      // quote or a backslash.
      if (c == '"' || c == '\\') key += '\\';
      key += c;
    }
    key += '"';
  } else {
    EngineVector<char, 64> text;
    if (!KeyToMessageText(aCx, aKey, &text)) return;
    key = text.Begin();
  }
  const char* kind = aValue.IsNull() ? "null" : "undefined";
  std::string text = DecompileOperandExpression(aCx, aStackIndex, aValue);
  if (text.empty() || text == kIntermediateValueText) text = kind;
  // A real expression is reported together with the kind of value it had; otherwise the text
  // already is the kind and is passed alone.
  if (text != "undefined" && text != "null") {
    (void)ReportErrorNumberUTF8(aCx, JSMSG_PROPERTY_FAIL_EXPR, key.c_str(), text.c_str(),
                                kind);  // false: reported
    return;
  }
  (void)ReportErrorNumberUTF8(aCx, JSMSG_PROPERTY_FAIL, key.c_str(), text.c_str());  // as above
}

bool ReportErrorWithDecompiledValue(JSContext* aCx, unsigned aErrorNumber, int aStackIndex,
                                    const JS::Value& aValue, JSString* aFallback, const char* aArg1,
                                    const char* aArg2) {
  std::string text;
  // On failure here the numbered error is not raised. Otherwise the text becomes the first message
  // argument, ahead of aArg1 and aArg2.
  if (!DecompileValueText(aCx, aStackIndex, aValue, aFallback, &text)) return false;
  return ReportErrorNumberUTF8(aCx, aErrorNumber, text.c_str(), aArg1, aArg2);
}

bool ReportIsNotDefinedName(JSContext* aCx, JSAtom* aName) {
  BindingNameText text(aCx, aName);
  return ReportErrorNumberUTF8(aCx, JSMSG_NOT_DEFINED, text.get());
}

bool ReportIsNotDefinedId(JSContext* aCx, PropertyKey aKey) {
  // Atoms take the binding-name route; index and symbol keys are worded by KeyToMessageText.
  if (aKey.isAtom()) return ReportIsNotDefinedName(aCx, aKey.toAtom());
  EngineVector<char, 64> text;
  if (!KeyToMessageText(aCx, aKey, &text)) return false;
  return ReportErrorNumberUTF8(aCx, JSMSG_NOT_DEFINED, text.Begin());
}

namespace {

// The result is held in a variable because va_end has to run before the return.
bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool result =
      ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Utf8, args);
  va_end(args);
  return result;
}

}  // namespace

// The message is passed as a %s argument and not as the format, so a percent sign in it is printed
// as it stands.
void ReportUsageError(JSContext* aCx, JSObject* aCallee, const char* aMessage) {
  JS::Value usage;
  JSAtom* name = AtomizeUTF8Chars(aCx, "usage", 5);
  if (!name || !aCallee->isNative() ||
      !NativeGetProperty(aCx, aCallee->asNative(), JS::ObjectValue(aCallee),
                         AtomToPropertyKey(name), &usage)) {
    return;
  }
  // A usage property that is not a string is ignored and the message goes out alone. With the
  // string "f(x)", the message "bad call" becomes "bad call. Usage: f(x)".
  if (usage.IsString()) {
    JSString* flat = FlattenString(aCx, usage.ToString());
    if (!flat) return;
    std::string text = Utf8Text(flat);
    (void)ReportFormatted(aCx, "%s. Usage: %s", aMessage, text.c_str());  // false: reported
    return;
  }
  (void)ReportFormatted(aCx, "%s", aMessage);  // always false: reported
}

bool DecompileScriptInstructions(JSScript* aScript, std::vector<std::string>* aTexts) {
  uint32_t length = aScript->codeLength();
  // One slot per byte of code, indexed by offset: slots inside an instruction stay empty.
  aTexts->assign(length, {});
  if (length == 0) return true;
  uint32_t last = 0;
  for (uint32_t offset = 0; offset < length;) {
    uint8_t op = aScript->code()[offset];
    // This first pass checks every opcode and finds where the last instruction starts. The
    // printing loop below relies on it when it steps by CodeSpec lengths without checks of its
    // own.
    if (op >= JSOP_LIMIT || CodeSpec(JSOp(op)).length == 0) return false;
    last = offset;
    offset += CodeSpec(JSOp(op)).length;
  }
  OperandOrigins origins(aScript);
  // Not reaching the last instruction with a known stack only leaves the rest unnamed.
  (void)origins.parse(last);
  ExpressionPrinter printer(aScript, origins);
  for (uint32_t offset = 0; offset < length;) {
    (*aTexts)[offset] = printer.print(int32_t(offset));
    offset += CodeSpec(JSOp(aScript->code()[offset])).length;
  }
  return true;
}

// Instructions differ in length, so boundaries can be found only by walking from the start. With
// lengths 1 and 5, offsets 0 and 1 are boundaries, 3 is not, and 6 is the end of the code and is
// refused.
bool IsInstructionBoundary(JSScript* aScript, size_t aOffset) {
  const uint8_t* code = aScript->code();
  size_t length = aScript->codeLength();
  size_t position = 0;
  while (position < aOffset && position < length) {
    if (code[position] >= JSOP_LIMIT) return false;
    unsigned step = CodeSpec(JSOp(code[position])).length;
    if (step == 0) return false;
    position += step;
  }
  // The walk overshoots when aOffset lies inside an instruction, and then the two positions
  // differ.
  return position == aOffset && position < length;
}

}  // namespace js
