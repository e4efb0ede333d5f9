// The interpreter tests' scripts are assembled by hand: BytecodeAssembler writes instructions
// with named jump labels and try notes, and InterpreterTest turns the result into scripts and
// function objects over the properties fixture's heap and runs them.
#ifndef JS_SRC_VM_TESTS_INTERPRETERFIXTURE_H_
#define JS_SRC_VM_TESTS_INTERPRETERFIXTURE_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js::test {

class BytecodeAssembler {
 public:
  BytecodeAssembler& op(JSOp aOp);
  BytecodeAssembler& u8(uint8_t aValue);
  BytecodeAssembler& u16(uint16_t aValue);
  BytecodeAssembler& u24(uint32_t aValue);
  BytecodeAssembler& u32(uint32_t aValue);
  BytecodeAssembler& raw(std::vector<uint8_t> aBytes);
  // Common forms.
  BytecodeAssembler& int32(int32_t aValue) { return op(JSOp::Int32).u32(uint32_t(aValue)); }
  BytecodeAssembler& dbl(double aValue);
  BytecodeAssembler& call(JSOp aOp, uint16_t aArgc) { return op(aOp).u16(aArgc); }
  BytecodeAssembler& getArg(uint16_t aIndex) { return op(JSOp::GetArg).u16(aIndex); }
  BytecodeAssembler& local(JSOp aOp, uint32_t aSlot) { return op(aOp).u24(aSlot); }
  // A GC-thing operand: the index of the script's thing (0 is the body scope).
  BytecodeAssembler& thing(JSOp aOp, uint32_t aIndex) { return op(aOp).u32(aIndex); }
  // A jump to a label bound before or after.
  BytecodeAssembler& jump(JSOp aOp, const std::string& aLabel);
  BytecodeAssembler& label(const std::string& aName);
  // A try note covering [aStart, aEnd) by label.
  BytecodeAssembler& tryNote(TryNoteKind aKind, uint32_t aDepth, const std::string& aStart,
                             const std::string& aEnd);
  // A TableSwitch over [aLow, aHigh] with the default and one label per case.
  BytecodeAssembler& tableSwitch(const std::string& aDefault, int32_t aLow, int32_t aHigh,
                                 const std::vector<std::string>& aCases);

  // Labels appended to the script's resume-offset list.
  BytecodeAssembler& resumePoints(const std::vector<std::string>& aLabels) {
    mResumeLabels.insert(mResumeLabels.end(), aLabels.begin(), aLabels.end());
    return *this;
  }

  // A lexical scope over [aStart, aEnd) by label: GC thing 1 of the script, enclosed by the
  // body scope, with an environment of its own.
  BytecodeAssembler& lexicalScope(const std::string& aStart, const std::string& aEnd) {
    mScopeStart = aStart;
    mScopeEnd = aEnd;
    return *this;
  }
  bool hasLexicalScope() const { return !mScopeStart.empty(); }
  uint32_t offsetOf(const std::string& aLabel) const { return at(aLabel); }
  const std::string& scopeStart() const { return mScopeStart; }
  const std::string& scopeEnd() const { return mScopeEnd; }

  // Resolves the labels.
  std::vector<uint8_t> code() const;
  std::vector<uint8_t> tryNotes() const;
  std::vector<uint32_t> resumeOffsets() const;

 private:
  struct Fixup {
    size_t instruction;
    size_t operand;
    std::string label;
  };
  struct PendingNote {
    TryNoteKind kind;
    uint32_t depth;
    std::string start;
    std::string end;
  };
  uint32_t at(const std::string& aLabel) const;
  std::vector<uint8_t> mCode;
  std::map<std::string, size_t> mLabels;
  std::vector<Fixup> mFixups;
  std::vector<PendingNote> mNotes;
  std::vector<std::string> mResumeLabels;
  std::string mScopeStart;
  std::string mScopeEnd;
};

// A script's fixed slots, stack depth and GC things after the body scope (atoms by their text).
struct ScriptShape {
  uint32_t nfixed = 0;
  uint32_t depth = 16;
  std::vector<std::string> atoms;
};
inline ScriptShape Fixed(uint32_t aSlots) {
  ScriptShape shape;
  shape.nfixed = aSlots;
  return shape;
}
inline ScriptShape Atoms(std::vector<std::string> aAtoms) {
  ScriptShape shape;
  shape.atoms = std::move(aAtoms);
  return shape;
}

class InterpreterTest : public PropertiesTest {
 protected:
  InterpreterTest();
  ~InterpreterTest() override;

  JSScript* script(const BytecodeAssembler& aCode, const ScriptShape& aShape = {},
                   bool aFunction = false);
  // An interpreted function of aFormals declared arguments running aCode.
  JS::Value function(const BytecodeAssembler& aCode, uint16_t aFormals,
                     const ScriptShape& aShape = {});
  // Runs a global script in a fresh global environment (or aEnvironment); the exception stays
  // pending on failure.
  bool run(const BytecodeAssembler& aCode, JS::Value* aResult, const ScriptShape& aShape = {},
           JSObject* aEnvironment = nullptr);
  // The completion value of a script that must succeed.
  JS::Value eval(const BytecodeAssembler& aCode, const ScriptShape& aShape = {});
  // The message of the error a script must fail with.
  std::string failure(const BytecodeAssembler& aCode, const ScriptShape& aShape = {});
  // The message of an error value (as the catch block received it).
  std::string messageOf(const JS::Value& aError);

  JSObject* global = nullptr;
  static inline bool sTrusted = false;

 private:
  gc::Cell* scope(ScopeKind aKind, gc::Cell* aEnclosing = nullptr, bool aEnvironment = false);
  std::vector<BaseScript*> mScripts;
  std::vector<uintptr_t*> mScopeData;
  std::vector<SharedBytecodeData*> mShared;
  std::optional<halvane::AutoSeamOverride<InterpreterFrameHooks>> mFrames;
  std::optional<halvane::AutoSeamOverride<InterpreterHooks>> mInterpreter;
};

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_INTERPRETERFIXTURE_H_
