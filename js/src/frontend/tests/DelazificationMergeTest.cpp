// Merging delazifications into a copy of the initial stencil. The lazy initial stencil and the
// delazification are cut out of an eager compilation of the same text, so the merged function
// must come out with the eager compilation's bytecode and things.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "js/src/frontend/tests/StencilTestSupport.h"

namespace js::frontend {
namespace {

using test::BuildIdScope;
using test::Compiler;

// Checks that putting a separately compiled function back into a lazy stencil gives what compiling
// everything at once gives. One eager compilation supplies both halves: LazyInitial copies it and
// strips one function, and Delazification extracts that function into a stencil with its own
// numbering. The set joins the two, and the merged function is compared by its bytecode image and
// by a description of its things that avoids storage indexes where they may differ. The text uses
// strings, a template, a regular expression, a BigInt, scopes and a nested function, so that many
// kinds of thing are renumbered.
const char kText[] =
    "function outer(a) { let k = 1; function inner(b) { return a + b + k; }\n"
    "  return inner(2) + 'some text' + `t${k}` + /re+/g.source + 10n; }\n"
    "function other() { return 'other text'; }\n"
    "outer(1);";

// Scripts whose text lies inside script aIndex's, in index order.
std::vector<uint32_t> Descendants(const CompilationStencil& aS, uint32_t aIndex) {
  std::vector<uint32_t> out;
  const StencilScriptExtra& e = aS.items.scriptExtras[aIndex];
  // Starting past aIndex is enough because a function's inner functions have higher indexes than
  // the function itself.
  for (uint32_t c = aIndex + 1; c < aS.ScriptCount(); ++c) {
    const StencilScriptExtra& x = aS.items.scriptExtras[c];
    // Containment is judged by source extent alone. For outer (1) this finds inner (2), while
    // other (3) starts after outer ends and is left out.
    if (x.sourceStart >= e.sourceStart && x.sourceEnd <= e.sourceEnd) out.push_back(c);
  }
  return out;
}

// The scope that encloses function aIndex's own scope in aS, or -1.
int64_t EnclosingScopeOf(const CompilationStencil& aS, uint32_t aIndex) {
  for (const StencilScope& scope : aS.items.scopes) {
    // The result is 64 bits wide so that -1 cannot be mistaken for a scope index. It is returned
    // both when there is no function scope and when that scope has no parent.
    if (scope.kind == ScopeKind::Function && scope.functionIndex == aIndex) {
      return (scope.flags & kScopeHasEnclosing) ? int64_t(scope.enclosingScopeIndex) : -1;
    }
  }
  return -1;
}

// aEager with function aIndex and everything inside it lazy again.
CompilationStencil* LazyInitial(const CompilationStencil& aEager, uint32_t aIndex) {
  CompilationStencil* g = CompilationStencil::Create();
  // The work is done on a clone, because the eager stencil is still needed as the reference.
  EXPECT_TRUE(CloneStencil(aEager, g));
  g->lazyParsing = true;
  std::vector<uint32_t> lazy = Descendants(aEager, aIndex);
  lazy.insert(lazy.begin(), aIndex);
  for (uint32_t c : lazy) {
    StencilScript& script = g->items.scripts[c];
    // The bytecode and the flag that announces it must go together, or the script would claim data
    // it no longer has.
    g->items.sharedData.Drop(c);
    script.scriptFlags &= ~kScriptHasSharedData;
    // The new list goes at the end of the shared table. The old entries stay where they are, so
    // the starts of the other scripts' lists remain right.
    script.gcThingsStart = uint32_t(g->items.gcThings.Length());
    std::vector<uint32_t> inner = Descendants(aEager, c);
    script.gcThingsLength = uint32_t(inner.size());
    for (uint32_t x : inner) EXPECT_TRUE(g->items.gcThings.Append(kThingFunctionTag | x));
  }
  // Only the outermost lazy function gets this scope. Its encloser is still compiled, while the
  // scopes around its inner functions belong to code that has just been made lazy.
  int64_t enclosing = EnclosingScopeOf(aEager, aIndex);
  if (enclosing >= 0) {
    g->items.scripts[aIndex].scriptFlags |= kScriptHasLazyEnclosingScope;
    g->items.scripts[aIndex].lazyEnclosingScope = kThingScopeTag | uint32_t(enclosing);
  }
  return g;
}

// The stencil that compiles function aIndex of aEager on its own: the function as script 0 with
// its things renumbered, its inner functions lazy, and the scopes and literals it names.
CompilationStencil* Delazification(const CompilationStencil& aEager, uint32_t aIndex) {
  CompilationStencil* d = CompilationStencil::Create();
  const GrowableCompilationStencil& e = aEager.items;
  GrowableCompilationStencil& t = d->items;
  d->lazyFunctionKey = e.scriptExtras[aIndex].sourceStart + 1;
  // Things that name atoms are copied unchanged further down, which works only if each atom has
  // the same index here. So the whole table is interned in its order, not just the atoms in use.
  for (const ParserAtom* atom : aEager.atoms.Records()) {
    EXPECT_NE(d->atoms.InternTwoByte(atom->chars, atom->length), kNullAtom);
  }
  std::vector<uint32_t> inner = Descendants(aEager, aIndex);
  // Maps an eager script index to the new one: the function becomes 0 and its inner functions
  // follow. For outer, 1 becomes 0 and 2 becomes 1.
  auto local = [&](uint32_t aScript) -> uint32_t {
    if (aScript == aIndex) return 0;
    for (size_t k = 0; k < inner.size(); ++k) {
      if (inner[k] == aScript) return uint32_t(k + 1);
    }
    ADD_FAILURE() << "script " << aScript << " is not inside " << aIndex;
    return 0;
  };
  // The scopes of the function, in index order, and the literals its things name.
  std::vector<uint32_t> scopes;
  uint32_t length = 0;
  const ScriptThingRef* things = aEager.GCThingSpan(aIndex, &length);
  for (uint32_t j = 0; j < length; ++j) {
    if (ThingKind(things[j]) == 6) scopes.push_back(things[j] & kThingIndexMask);
  }
  // A scope's place in this sorted list becomes its new index, so the scopes must later be
  // appended in the same order.
  std::sort(scopes.begin(), scopes.end());
  auto localScope = [&](uint32_t aScope) -> int64_t {
    for (size_t k = 0; k < scopes.size(); ++k) {
      if (scopes[k] == aScope) return int64_t(k);
    }
    return -1;
  };
  EXPECT_TRUE(t.scripts.Append(e.scripts[aIndex]));
  // The list keeps its length and only moves to the front, so the copied gcThingsLength stays
  // right.
  t.scripts[0].gcThingsStart = 0;
  for (uint32_t j = 0; j < length; ++j) {
    ScriptThingRef thing = things[j];
    uint32_t index = thing & kThingIndexMask;
    switch (ThingKind(thing)) {
      case 3:
        // The new index is the table's length before the append, so it has to be taken first.
        thing = kThingBigIntTag | uint32_t(t.bigInts.Length());
        EXPECT_TRUE(t.bigInts.Append(e.bigInts[index]));
        break;
      case 4: {
        ObjectTemplate record = e.objectTemplates[index];
        thing = kThingObjectTemplateTag | uint32_t(t.objectTemplates.Length());
        // The old start is saved before it is overwritten, since it is still needed to copy the
        // template's code.
        uint32_t start = record.codeStart;
        record.codeStart = uint32_t(t.templateCode.Length());
        EXPECT_TRUE(t.objectTemplates.Append(record));
        EXPECT_TRUE(t.templateCode.Append(e.templateCode.Begin() + start, record.codeLength));
        break;
      }
      case 5:
        thing = kThingRegExpTag | uint32_t(t.regExps.Length());
        EXPECT_TRUE(t.regExps.Append(e.regExps[index]));
        break;
      case 6:
        // The scope is sure to be found, because the list was collected from these same things.
        thing = kThingScopeTag | uint32_t(localScope(index));
        break;
      case 7:
        thing = kThingFunctionTag | local(index);
        break;
      default:
        break;
    }
    EXPECT_TRUE(t.gcThings.Append(thing));
  }
  // Function indexes and parents are rewritten to the new numbering, and the bindings are copied
  // with new start offsets.
  for (uint32_t k : scopes) {
    StencilScope scope = e.scopes[k];
    if (scope.kind == ScopeKind::Function) scope.functionIndex = local(scope.functionIndex);
    int64_t enclosing = localScope(scope.enclosingScopeIndex);
    if ((scope.flags & kScopeHasEnclosing) && enclosing >= 0) {
      scope.enclosingScopeIndex = uint32_t(enclosing);
    } else {
      // The parent lies outside the function and has no index here, so the link is cut. The merge
      // has to restore it from the lazy enclosing scope.
      scope.flags &= ~kScopeHasEnclosing;
      scope.enclosingScopeIndex = 0;
    }
    EXPECT_TRUE(t.scopes.Append(scope));
    EXPECT_TRUE(t.scopeBindingStarts.Append(uint32_t(t.scopeBindings.Length())));
    // Only the starts are stored, so a scope's bindings end where the next scope's begin, or at
    // the end of the table for the last scope.
    uint32_t end = k + 1 < e.scopes.Length() ? e.scopeBindingStarts[k + 1]
                                             : uint32_t(e.scopeBindings.Length());
    for (uint32_t b = e.scopeBindingStarts[k]; b < end; ++b) {
      EXPECT_TRUE(t.scopeBindings.Append(e.scopeBindings[b]));
    }
  }
  SharedImmutableScriptData* shared = e.sharedData.Get(aIndex);
  EXPECT_NE(shared, nullptr);
  // A copy of the function's image, owned by the delazification.
  ImmutableScriptData* image =
      static_cast<ImmutableScriptData*>(js_malloc(sizeof(ImmutableScriptData)));
  // js_malloc returns raw memory, so the object is constructed in place before its vectors are
  // appended to.
  new (image) ImmutableScriptData();
  const ImmutableScriptData& from = *shared->data;
  image->mainOffset = from.mainOffset;
  image->nfixed = from.nfixed;
  image->nslots = from.nslots;
  image->bodyScopeIndex = from.bodyScopeIndex;
  image->numICEntries = from.numICEntries;
  image->funLength = from.funLength;
  image->flags = from.flags;
  EXPECT_TRUE(
      image->code.Append(from.code.Begin(), from.code.Length()) &&
      image->notes.Append(from.notes.Begin(), from.notes.Length()) &&
      image->resumeOffsets.Append(from.resumeOffsets.Begin(), from.resumeOffsets.Length()) &&
      image->scopeNotes.Append(from.scopeNotes.Begin(), from.scopeNotes.Length()) &&
      image->tryNotes.Append(from.tryNotes.Begin(), from.tryNotes.Length()));
  EXPECT_TRUE(t.sharedData.AddAndShare(0, image));
  // The inner functions are appended in the order that the index mapping assumes, right after
  // script 0.
  for (uint32_t c : inner) {
    StencilScript script = e.scripts[c];
    // With no flags set, the inner function has neither bytecode nor a lazy enclosing scope.
    script.scriptFlags = 0;
    // Its list starts after everything appended so far, so the function's own things keep their
    // positions from 0.
    script.gcThingsStart = uint32_t(t.gcThings.Length());
    std::vector<uint32_t> nested = Descendants(aEager, c);
    script.gcThingsLength = uint32_t(nested.size());
    for (uint32_t x : nested) EXPECT_TRUE(t.gcThings.Append(kThingFunctionTag | local(x)));
    EXPECT_TRUE(t.scripts.Append(script));
  }
  return d;
}

// A thing described by what it is, not by where it is stored.
std::string Describe(const CompilationStencil& aS, ScriptThingRef aThing) {
  uint32_t index = aThing & kThingIndexMask;
  switch (ThingKind(aThing)) {
    case 1:
    case 2: {
      EngineVector<char16_t, 32> text;
      EXPECT_TRUE(aS.atoms.AppendText(aThing, &text));
      // Each unit is narrowed to one char, which is enough for the ASCII atoms of this text.
      return "atom " + std::string(text.Begin(), text.End());
    }
    case 3:
      // The position in the source is the same in both stencils, while the index in the BigInt
      // table may not be.
      return "bigint at " + std::to_string(aS.items.bigInts[index].sourceBegin);
    case 4:
      return "template of kind " + std::to_string(int(aS.items.objectTemplates[index].kind())) +
             " with " + std::to_string(aS.items.objectTemplates[index].propertyCount);
    case 5:
      return "regexp at " + std::to_string(aS.items.regExps[index].pattern);
    case 6: {
      std::string out = "scope";
      // Walks outward to the scope without a parent and names each scope on the way by its kind,
      // so a link that the merge restored wrongly changes the text.
      for (uint32_t k = index;;) {
        const StencilScope& scope = aS.items.scopes[k];
        out += std::string(" ") + ScopeKindText(scope.kind);
        if (scope.kind == ScopeKind::Function) out += "#" + std::to_string(scope.functionIndex);
        if (!(scope.flags & kScopeHasEnclosing)) break;
        k = scope.enclosingScopeIndex;
      }
      return out;
    }
    case 7:
      // The merge must turn the delazification's own numbers back into those of the initial
      // stencil for this index to match.
      return "function " + std::to_string(index);
    default:
      return "thing " + std::to_string(aThing);
  }
}

std::vector<std::string> Things(const CompilationStencil& aS, uint32_t aScript) {
  uint32_t length = 0;
  const ScriptThingRef* things = aS.GCThingSpan(aScript, &length);
  std::vector<std::string> out;
  for (uint32_t j = 0; j < length; ++j) out.push_back(Describe(aS, things[j]));
  return out;
}

TEST(DelazificationMerge, MergedFunctionEqualsTheEagerCompilation) {
  BuildIdScope buildId;
  Compiler c;
  StencilRef eager(c.Utf8(kText));
  ASSERT_TRUE(eager);
  ASSERT_EQ(eager->ScriptCount(), 4u);  // top level, outer, inner, other
  // Function 1 contains another function and function 3 does not, so the merge is tried with and
  // without inner scripts.
  for (uint32_t function : {1u, 3u}) {
    SCOPED_TRACE(function);
    StencilRef initial(LazyInitial(*eager.get(), function));
    ASSERT_TRUE(initial->Validate());
    CompiledScriptData* data = CompiledScriptData::Create(&c.cx, initial.get());
    ASSERT_NE(data, nullptr);
    CompilationStencil* d = Delazification(*eager.get(), function);
    // The set now owns the stencil. The pointer is used again below, which is valid because the
    // set is released last.
    ASSERT_EQ(data->StoreDelazification(d), d);

    StencilRef merged(BuildMergedStencil(&c.cx, data));
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->Validate());
    SharedImmutableScriptData* image = merged->items.sharedData.Get(function);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->data->SameContents(*eager->items.sharedData.Get(function)->data));
    // The lists are compared in order, so a thing that moved to another position counts as a
    // difference.
    EXPECT_EQ(Things(*merged.get(), function), Things(*eager.get(), function));
    // The function's own scope is now linked to its parent, so the placeholder for the lazy case
    // must be gone.
    EXPECT_FALSE(merged->items.scripts[function].scriptFlags & kScriptHasLazyEnclosingScope);
    // Merging the same function again changes nothing.
    size_t things = merged->items.gcThings.Length();
    ASSERT_TRUE(MergeDelazification(merged.get(), *d));
    // A second merge that appended the things again would make the table longer.
    EXPECT_EQ(merged->items.gcThings.Length(), things);

    // The set serialises as the merged stencil.
    TranscodeBuffer bytes;
    ASSERT_EQ(JS::SerializeCompiledScriptData(&c.cx, data, &bytes), TranscodeStatus::Ok);
    CompilationStencil* decoded = nullptr;
    ASSERT_EQ(DeserializeCompilationStencil(&c.cx, {}, bytes.Begin(), bytes.Length(), &decoded),
              TranscodeStatus::Ok);
    EXPECT_TRUE(decoded->SameContents(*merged.get()));
    // The decoded stencil is held by a plain pointer, so its reference has to be dropped by hand.
    ReleaseCompilationStencil(decoded);
    JS::ReleaseCompiledScriptData(data);
  }
}

}  // namespace
}  // namespace js::frontend
