// Lazy and eager compilations of one text side by side: scripts are matched by where their
// text starts, and things are described by what they are rather than where they are stored, so
// that a delazified function can be held against the eager compilation's.
#ifndef JS_SRC_FRONTEND_TESTS_LAZYFUNCTIONTESTSUPPORT_H_
#define JS_SRC_FRONTEND_TESTS_LAZYFUNCTIONTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeDisassembler.h"
#include "js/src/frontend/tests/StencilTestSupport.h"

namespace js::frontend::test {

inline CompileOptions LazyOptions(CompileOptions aOptions = {}) {
  aOptions.eagerDelazificationStrategy = DelazificationOption::OnDemandOnly;
  return aOptions;
}

inline std::string AtomText(const ParserAtomTable& aAtoms, ParserAtomRef aAtom) {
  if (aAtom == kNullAtom) return "(none)";
  EngineVector<char16_t, 32> text;
  EXPECT_TRUE(aAtoms.AppendText(aAtom, &text));
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// Scope aIndex and the scopes around it inside aItems: kinds, flags, slots and binding names.
inline std::string DescribeScope(const ParserAtomTable& aAtoms,
                                 const GrowableCompilationStencil& aItems, uint32_t aIndex) {
  std::string out = "scope";
  for (uint32_t k = aIndex;;) {
    const StencilScope& scope = aItems.scopes[k];
    out += std::string(" [") + ScopeKindText(scope.kind) + " " +
           std::to_string(scope.flags & ~kScopeHasEnclosing) + " " +
           std::to_string(scope.frameSlotStart) + " " + std::to_string(scope.environmentSlotCount);
    uint32_t end = k + 1 < aItems.scopes.Length() ? aItems.scopeBindingStarts[k + 1]
                                                  : uint32_t(aItems.scopeBindings.Length());
    for (uint32_t b = aItems.scopeBindingStarts[k]; b < end; ++b) {
      BindingNameEntry entry = aItems.scopeBindings[b];
      out += " " + AtomText(aAtoms, entry & kBindingAtomMask) + ":" + std::to_string(entry >> 30);
    }
    out += "]";
    if (!(scope.flags & kScopeHasEnclosing)) break;
    k = scope.enclosingScopeIndex;
  }
  return out;
}

// The things of script aScript. Functions are named by their source start.
inline std::vector<std::string> DescribeThings(const ParserAtomTable& aAtoms,
                                               const GrowableCompilationStencil& aItems,
                                               uint32_t aScript) {
  std::vector<std::string> out;
  const StencilScript& script = aItems.scripts[aScript];
  for (uint32_t j = 0; j < script.gcThingsLength; ++j) {
    ScriptThingRef thing = aItems.gcThings[script.gcThingsStart + j];
    uint32_t index = thing & kThingIndexMask;
    switch (ThingKind(thing)) {
      case 1:
      case 2:
        out.push_back("atom " + AtomText(aAtoms, thing));
        break;
      case 5:
        out.push_back("regexp " + AtomText(aAtoms, aItems.regExps[index].pattern) + "/" +
                      std::to_string(aItems.regExps[index].flags));
        break;
      case 6:
        out.push_back(DescribeScope(aAtoms, aItems, index));
        break;
      case 7:
        out.push_back("function@" + std::to_string(aItems.scriptExtras[index].sourceStart));
        break;
      default:
        out.push_back("thing " + std::to_string(ThingKind(thing)));
        break;
    }
  }
  return out;
}

// Script indexes by source start (the top level is left out).
inline std::map<uint32_t, uint32_t> ScriptsByStart(const GrowableCompilationStencil& aItems) {
  std::map<uint32_t, uint32_t> out;
  for (uint32_t i = 1; i < aItems.scripts.Length(); ++i) {
    out[aItems.scriptExtras[i].sourceStart] = i;
  }
  return out;
}

// The listing of script aScript's code, shown when two differ.
inline std::string Listing(const ParserAtomTable& aAtoms, const GrowableCompilationStencil& aItems,
                           uint32_t aScript) {
  const StencilScript& script = aItems.scripts[aScript];
  const ImmutableScriptData& data = *aItems.sharedData.Get(aScript)->data;
  EngineVector<char, 256> out;
  EXPECT_TRUE(DisassembleCode(data.code.Begin(), data.code.Length(),
                              aItems.gcThings.Begin() + script.gcThingsStart, script.gcThingsLength,
                              aAtoms, &out));
  return std::string(out.Begin(), out.End());
}

// Function aScript of aGot has the bytecode, records and things of the eager compilation's
// function that starts at the same place.
inline void ExpectSameFunction(const CompilationStencil& aEager, const ParserAtomTable& aAtoms,
                               const GrowableCompilationStencil& aGot, uint32_t aScript,
                               bool aCompareScopeChains = true) {
  uint32_t start = aGot.scriptExtras[aScript].sourceStart;
  SCOPED_TRACE("function at " + std::to_string(start));
  std::map<uint32_t, uint32_t> eagerScripts = ScriptsByStart(aEager.items);
  auto it = eagerScripts.find(start);
  ASSERT_NE(it, eagerScripts.end());
  uint32_t e = it->second;
  SharedImmutableScriptData* got = aGot.sharedData.Get(aScript);
  SharedImmutableScriptData* want = aEager.items.sharedData.Get(e);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  EXPECT_TRUE(got->data->SameContents(*want->data))
      << Listing(aAtoms, aGot, aScript) << "-- eager:\n"
      << Listing(aEager.atoms, aEager.items, e);
  const StencilScriptExtra& a = aGot.scriptExtras[aScript];
  const StencilScriptExtra& b = aEager.items.scriptExtras[e];
  EXPECT_EQ(a.immutableFlags, b.immutableFlags);
  EXPECT_EQ(a.sourceEnd, b.sourceEnd);
  EXPECT_EQ(a.lineno, b.lineno);
  EXPECT_EQ(a.column, b.column);
  EXPECT_EQ(a.nargs, b.nargs);
  if (aCompareScopeChains) {
    // (A function compiled on its own takes the name its position gives it from its record.)
    EXPECT_EQ(aGot.scripts[aScript].functionFlags, aEager.items.scripts[e].functionFlags);
    EXPECT_EQ(AtomText(aAtoms, aGot.scripts[aScript].functionName),
              AtomText(aEager.atoms, aEager.items.scripts[e].functionName));
  }
  std::vector<std::string> gotThings = DescribeThings(aAtoms, aGot, aScript);
  std::vector<std::string> wantThings = DescribeThings(aEager.atoms, aEager.items, e);
  if (!aCompareScopeChains) {
    // A function compiled on its own holds its own scopes only: compare those.
    ASSERT_EQ(gotThings.size(), wantThings.size());
    for (size_t j = 0; j < gotThings.size(); ++j) {
      if (gotThings[j].rfind("scope", 0) == 0) {
        EXPECT_EQ(wantThings[j].rfind(gotThings[j], 0), 0u) << gotThings[j];
      } else {
        EXPECT_EQ(gotThings[j], wantThings[j]);
      }
    }
  } else {
    EXPECT_EQ(gotThings, wantThings);
  }
}

}  // namespace js::frontend::test

#endif  // JS_SRC_FRONTEND_TESTS_LAZYFUNCTIONTESTSUPPORT_H_
