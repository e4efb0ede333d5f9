// Environment objects over a running engine: block pre-fill, cloning and recreation, the kind
// names, this-objects, non-syntactic chains, and the global and lexical bindings that global
// scripts declare.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/EnvironmentWalker.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalDeclarations.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "kelcom/base/Seam.h"

namespace js {
namespace {

// Makes scopes and environment objects by hand, so a test can choose the exact bindings and flags
// without compiling a script. The helpers return values and so can only use EXPECT; a null result
// has to be checked by the test.
class EnvironmentTest : public EngineFixture {
 protected:
  // A scope of aKind over the names (closed over: bit 0, const: bit 1 of each flag).
  gc::Cell* Scope(ScopeKind aKind, std::initializer_list<std::pair<const char*, uintptr_t>> aNames,
                  bool aEnvironment = true) {
    uint32_t count = uint32_t(aNames.size());
    // Var scopes' names start at word 1, lexical scopes' at word 2.
    uint32_t first = aKind == ScopeKind::FunctionBodyVar ? 1 : 2;
    // Word 0 is the number of names. Each name word is the atom's address with the flags put into
    // its low bits, so the address must leave those bits clear.
    uintptr_t* data = NewScopeBindingData(cx(), first + count);
    EXPECT_NE(data, nullptr);
    data[0] = count;
    uint32_t i = 0;
    // The span starts after the reserved slots and grows by one for each closed-over name; other
    // names take no slot. With the first binding at slot 4, four closed-over names out of five
    // give a span of 8.
    uint32_t span = FirstEnvironmentBindingSlot(aKind);
    for (const auto& [name, flags] : aNames) {
      data[first + i++] = reinterpret_cast<uintptr_t>(Atom(name)) | flags;
      if (flags & kNameClosedOver) ++span;
    }
    gc::Cell* scope = NewScopeWithBindings(cx(), aKind, nullptr, data, aEnvironment, span);
    EXPECT_NE(scope, nullptr);
    return scope;
  }
  NativeObject* Plain() {
    NativeObject* object =
        NativeObject::Create(cx(), &PlainObjectClass, nullptr, NativeObject::AllocKindForSlots(4));
    EXPECT_NE(object, nullptr);
    return object;
  }
  // False covers both ways to fail: an exception from the define, or a refusal that is only noted
  // in the result record.
  bool Define(NativeObject* aObject, const char* aName, uint8_t aFlags,
              JS::Value aValue = JS::Int32Value(1)) {
    ObjectOpResult result;
    return NativeDefineProperty(cx(), aObject, PropertyKey::NonIntAtom(Atom(aName)),
                                PropertyDescriptor::Data(aValue, aFlags), &result) &&
           result.ok();
  }
  // The object itself is the receiver, so a getter would see it as this. An absent property reads
  // as undefined, so a test that must tell the two apart looks up the descriptor.
  JS::Value Get(JSObject* aObject, const char* aName) {
    JS::Value v;
    EXPECT_TRUE(NativeGetProperty(cx(), aObject->asNative(), JS::ObjectValue(aObject),
                                  PropertyKey::NonIntAtom(Atom(aName)), &v));
    return v;
  }
  JSObject* Enclosing(JSObject* aEnv) {
    return aEnv->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  }
};

// Compares the whole bit pattern, so every other value, undefined included, counts as initialized.
bool IsUninitialized(const JS::Value& aValue) {
  return aValue.AsRawBits() == UninitializedLexicalValue().AsRawBits();
}

TEST_F(EnvironmentTest, BlockEnvironmentsStartUninitializedAndCloneWithoutTheirDisposables) {
  gc::Cell* empty = Scope(ScopeKind::Lexical, {});
  NativeObject* bare = NewBlockEnvironment(cx(), empty, global());
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->slotSpan(), kLexicalReservedSlots);
  EXPECT_TRUE(bare->getSlot(kLexicalDisposablesSlot).IsUndefined());

  // Only the four closed-over names get slots, a, b, c and d in slots 4 to 7. The plain local in
  // the middle checks that it is skipped and leaves no gap.
  gc::Cell* scope = Scope(ScopeKind::Lexical,
                          {{"a", kNameClosedOver}, {"b", kNameClosedOver}, {"local", 0},
                           {"c", kNameClosedOver}, {"d", kNameClosedOver | kNameConstOrFunction}});
  NativeObject* env = NewBlockEnvironment(cx(), scope, global());
  ASSERT_NE(env, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(env));
  ASSERT_EQ(env->slotSpan(), 8u);
  for (uint32_t slot = 4; slot < 8; ++slot) EXPECT_TRUE(IsUninitialized(env->getSlot(slot))) << slot;
  EXPECT_TRUE(env->getSlot(kLexicalDisposablesSlot).IsUndefined());
  EXPECT_EQ(LexicalEnvironmentScope(env), scope);
  EXPECT_EQ(Enclosing(env), global());
  // The set of bindings is fixed by the scope, so nothing may add a property to the environment
  // later on.
  EXPECT_FALSE(env->nonProxyIsExtensible());

  // Sets the first and the last binding and the disposables slot, and leaves slots 5 and 6
  // uninitialized. The copy below then has to carry over both states, and drop the disposables.
  env->setSlot(4, JS::Int32Value(10));
  env->setSlot(7, JS::Int32Value(70));
  env->setSlot(kLexicalDisposablesSlot, JS::ObjectValue(Plain()));
  NativeObject* copy = CloneBlockEnvironment(cx(), env);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, env);
  EXPECT_EQ(copy->getSlot(4).ToInt32(), 10);
  EXPECT_TRUE(IsUninitialized(copy->getSlot(5)));
  EXPECT_EQ(copy->getSlot(7).ToInt32(), 70);
  // The list belongs to the environment it was made for; a copy that took it along would have the
  // same resources in two environments.
  EXPECT_TRUE(copy->getSlot(kLexicalDisposablesSlot).IsUndefined());
  EXPECT_EQ(LexicalEnvironmentScope(copy), scope);
  EXPECT_EQ(Enclosing(copy), global());

  // Unlike the clone, a recreated environment takes only the scope and enclosing environment from
  // the old one: the 10 and 70 are still in env, but both slots start uninitialized here.
  NativeObject* fresh = RecreateBlockEnvironment(cx(), env);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(IsUninitialized(fresh->getSlot(4)));
  EXPECT_TRUE(IsUninitialized(fresh->getSlot(7)));

  // Class bodies are not pre-filled.
  gc::Cell* body = Scope(ScopeKind::ClassBody, {{"#x", kNameClosedOver}});
  NativeObject* classBody = NewClassBodyEnvironment(cx(), body, global());
  ASSERT_NE(classBody, nullptr);
  // The slot holds plain undefined and not the uninitialized marker that block environments get.
  EXPECT_TRUE(classBody->getSlot(4).IsUndefined());
}

TEST_F(EnvironmentTest, EnvironmentsNameTheirKind) {
  NativeObject* lexical = GlobalLexicalEnvironment(cx());
  ASSERT_NE(lexical, nullptr);
  EXPECT_EQ(GlobalLexicalEnvironment(cx()), lexical);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(lexical));
  EnvironmentObjectList list;
  ASSERT_TRUE(list.envChain.Append(Plain()));
  JSObject* nonSyntactic = BuildNonSyntacticChain(cx(), list);
  ASSERT_NE(nonSyntactic, nullptr);
  // The checks after the loop pick entries 6, 8 and 9 by position, so a new case belongs at the
  // end. The bare 1 in the scopes is the closed-over flag.
  struct Case {
    JSObject* env;
    const char* name;
  } cases[] = {
      {lexical, "GlobalLexicalEnvironmentObject"},
      {nonSyntactic, "NonSyntacticLexicalEnvironmentObject"},
      {Enclosing(nonSyntactic), "WithEnvironmentObject"},
      {NewBlockEnvironment(cx(), Scope(ScopeKind::Lexical, {{"a", 1}}), lexical),
       "BlockLexicalEnvironmentObject"},
      {NewBlockEnvironment(cx(), Scope(ScopeKind::SimpleCatch, {{"e", 1}}), lexical),
       "BlockLexicalEnvironmentObject"},
      {NewClassBodyEnvironment(cx(), Scope(ScopeKind::ClassBody, {{"#p", 1}}), lexical),
       "ClassBodyLexicalEnvironmentObject"},
      {NewNamedLambdaEnvironment(cx(), Scope(ScopeKind::NamedLambda, {{"f", 1}}), global(),
                                 lexical),
       "NamedLambdaObject"},
      {NewVarEnvironment(cx(), Scope(ScopeKind::FunctionBodyVar, {{"v", 1}}), lexical),
       "VarEnvironmentObject"},
      {NewNonSyntacticVariablesObject(cx()), "NonSyntacticVariablesObject"},
      {NewRuntimeLexicalErrorEnvironment(cx(), lexical, 101), "RuntimeLexicalErrorObject"},
      {Plain(), "EnvironmentObject"},
      {global(), "EnvironmentObject"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.env, nullptr) << c.name;
    EXPECT_STREQ(EnvironmentTypeName(c.env), c.name);
  }
  // The named-lambda environment holds its callee.
  EXPECT_EQ(cases[6].env->asNative()->getSlot(4).ToObjectOrNull(), global());
  // Entry 8 is the variables object: var declarations stop at it, and it is enclosed by the global
  // lexical environment.
  EXPECT_TRUE(cases[8].env->hasFlag(kObjectFlagHoldsVarDeclarations));
  EXPECT_EQ(Enclosing(cases[8].env), lexical);
  EXPECT_TRUE(Enclosing(cases[9].env) == lexical);
}

// The hook below is a lambda without captures, so what it returns has to be reachable from
// namespace scope.
JSObject* sWindowProxy = nullptr;

TEST_F(EnvironmentTest, AWithEnvironmentOverAGlobalRecordsItsWindowProxy) {
  NativeObject* proxy = Plain();
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(proxy));
  sWindowProxy = proxy;
  halvane::AutoSeamOverride guard(WindowProxySeam(),
                                  {.windowProxyOf = [](JSObject*) { return sWindowProxy; }});
  NativeObject* with = NewWithEnvironment(cx(), global(), nullptr, true);
  ASSERT_NE(with, nullptr);
  // The object slot keeps the global itself, and only the this slot takes the WindowProxy. Script
  // code must see the proxy as this, while name lookups go to the global.
  EXPECT_EQ(with->getSlot(kWithObjectSlot).ToObjectOrNull(), global());
  EXPECT_EQ(with->getSlot(kWithThisSlot).ToObjectOrNull(), proxy);
  EXPECT_TRUE(with->getSlot(kEnvEnclosingSlot).IsNull());
  EXPECT_TRUE(with->getSlot(kWithScopeOrFlagSlot).ToBoolean());
  // Any other object is its own this-object.
  NativeObject* plain = Plain();
  // The hook ignores its argument and would give the proxy for this object too, so the result
  // shows that it is not applied to an object that is no global.
  EXPECT_EQ(NewWithEnvironment(cx(), plain, with, false)->getSlot(kWithThisSlot).ToObjectOrNull(),
            plain);
  // The global lexical environment takes the WindowProxy as its this-object as well.
  NativeObject* lexical = GlobalLexicalEnvironment(cx());
  ASSERT_NE(lexical, nullptr);
  EXPECT_EQ(lexical->getSlot(kLexicalScopeOrThisSlot).ToObjectOrNull(), proxy);
  NativeObject* other = Plain();
  // Replaces the this-object in place: the global lexical environment stays the same object, so
  // environments that enclose it need no change.
  SetGlobalLexicalWindowProxy(lexical, other);
  EXPECT_EQ(lexical->getSlot(kLexicalScopeOrThisSlot).ToObjectOrNull(), other);
  // The pointer is not a root, and the object it names goes away with this test's heap.
  sWindowProxy = nullptr;
}

TEST_F(EnvironmentTest, NonSyntacticChainsWrapTheirObjectsInnermostFirst) {
  NativeObject* a = Plain();
  Rooted<JS::Value> ra(cx()->runtime(), RootKind::Value, JS::ObjectValue(a));
  NativeObject* b = Plain();
  Rooted<JS::Value> rb(cx()->runtime(), RootKind::Value, JS::ObjectValue(b));
  EnvironmentObjectList list;
  ASSERT_TRUE(list.envChain.Append(a) && list.envChain.Append(b));
  // From the inside out the chain is the lexical environment, a with environment over a, one over
  // b, and then the global lexical environment. The first entry of the list is thus the innermost
  // object.
  JSObject* env = BuildNonSyntacticChain(cx(), list);
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(IsExtensibleLexicalEnvironment(env));
  // The innermost object also serves as the this-object of the whole chain.
  EXPECT_EQ(env->asNative()->getSlot(kLexicalScopeOrThisSlot).ToObjectOrNull(), a);
  JSObject* withA = Enclosing(env);
  JSObject* withB = Enclosing(withA);
  EXPECT_EQ(withA->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull(), a);
  EXPECT_EQ(withB->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull(), b);
  // Only the innermost with environment is marked to hold vars, so a var declared in this chain
  // lands on a and never on b.
  EXPECT_TRUE(withA->hasFlag(kObjectFlagHoldsVarDeclarations));
  EXPECT_FALSE(withB->hasFlag(kObjectFlagHoldsVarDeclarations));
  EXPECT_FALSE(withA->asNative()->getSlot(kWithScopeOrFlagSlot).ToBoolean());
  EXPECT_EQ(Enclosing(withB), GlobalLexicalEnvironment(cx()));
  // The realm keeps one lexical environment per innermost object.
  EXPECT_EQ(BuildNonSyntacticChain(cx(), list), env);
  // The kept environment is found through the with environment of the innermost object. An object
  // further out, such as b, has none of its own and gives null.
  EXPECT_EQ(LexicalEnvironmentForVariablesObject(cx(), withA), env);
  EXPECT_EQ(LexicalEnvironmentForVariablesObject(cx(), global()), GlobalLexicalEnvironment(cx()));
  EXPECT_EQ(LexicalEnvironmentForVariablesObject(cx(), b), nullptr);
  // The target is found by walking outwards to the first environment marked to hold vars: from the
  // lexical environment that is withA, and from the global lexical environment it is the global.
  EXPECT_EQ(VarDeclarationTarget(env), withA);
  EXPECT_EQ(VarDeclarationTarget(GlobalLexicalEnvironment(cx())), global());
  // An object that is no environment counts as enclosed by the global, and the global ends the
  // chain with null.
  EXPECT_EQ(EnclosingEnvironmentOf(cx(), a), global());
  EXPECT_EQ(EnclosingEnvironmentOf(cx(), global()), nullptr);
}

TEST_F(EnvironmentTest, GlobalNamesBindAheadOnlyWhenTheTargetIsSettled) {
  ASSERT_TRUE(Define(global(), "fixed", kEnumerable, JS::UndefinedValue()));
  ASSERT_TRUE(Define(global(), "loose", kDefaultDataFlags));
  NativeObject* lexical = GlobalLexicalEnvironment(cx());
  ASSERT_TRUE(Define(lexical, "early", kEnumerable | kWritable, UninitializedLexicalValue()));
  ASSERT_TRUE(Define(lexical, "done", kEnumerable | kWritable));
  ASSERT_TRUE(Define(lexical, "fixedLet", kEnumerable));
  // A name is bound early only when nothing can change its holder or require a check at each
  // access. An uninitialized binding still needs its check, a read-only let refuses writes, and a
  // configurable global property can be deleted, so these give null, as does an absent name.
  struct Case {
    const char* name;
    JSObject* target;
  } cases[] = {{"early", nullptr}, {"done", lexical}, {"fixedLet", nullptr},
               {"fixed", global()}, {"loose", nullptr}, {"absent", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(BindTargetForGlobalName(cx(), global(), Atom(c.name)), c.target) << c.name;
  }
}

TEST_F(EnvironmentTest, TheDisposableListIsMadeOnceAndCleared) {
  NativeObject* env = NewBlockEnvironment(cx(), Scope(ScopeKind::Lexical, {}), global());
  ASSERT_NE(env, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(env));
  NativeObject* list = GetOrCreateDisposableList(cx(), env);
  ASSERT_NE(list, nullptr);
  // The first call stores the new list in the environment's slot, and a second call has to find it
  // there; a fresh list would lose what was already registered.
  EXPECT_EQ(GetOrCreateDisposableList(cx(), env), list);
  EXPECT_EQ(ArrayLength(list), 0u);
  // Clearing puts the slot back to undefined, the state in which the next request would make a new
  // list.
  ClearDisposableList(env);
  EXPECT_TRUE(env->getSlot(kLexicalDisposablesSlot).IsUndefined());
}

TEST_F(EnvironmentTest, DebuggerPlaceholdersHoldOptimizedOutBindings) {
  // The names carry no flags and the scopes have no environment, as for bindings that live only in
  // a frame. The placeholders below still show each name as a property, so a debugger can list it.
  gc::Cell* block = Scope(ScopeKind::Lexical, {{"a", 0}, {"b", 0}}, false);
  gc::Cell* var = Scope(ScopeKind::FunctionBodyVar, {{"v", 0}}, false);
  NativeObject* blockEnv = NewBlockEnvironmentDebugPlaceholder(cx(), block);
  ASSERT_NE(blockEnv, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(blockEnv));
  NativeObject* varEnv = NewVarEnvironmentDebugPlaceholder(cx(), var);
  ASSERT_NE(varEnv, nullptr);
  // A value of its own marks a binding whose contents are gone, so that it can be told from one
  // that really holds undefined.
  JS::Value optimizedOut = MagicValue(MagicReason::OptimizedOut);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(Get(blockEnv, name).AsRawBits(), optimizedOut.AsRawBits()) << name;
    PropertyDescriptor desc;
    bool found = false;
    // Each placeholder binding looks like an ordinary data property, with all three attributes
    // set, although the environment accepts no further names.
    ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), blockEnv, PropertyKey::NonIntAtom(Atom(name)),
                                             &desc, &found));
    EXPECT_TRUE(found && desc.writable && desc.enumerable && desc.configurable) << name;
  }
  EXPECT_FALSE(blockEnv->nonProxyIsExtensible());
  EXPECT_EQ(LexicalEnvironmentScope(blockEnv), block);
  EXPECT_STREQ(EnvironmentTypeName(blockEnv), "BlockLexicalEnvironmentObject");
  EXPECT_EQ(Enclosing(blockEnv), GlobalLexicalEnvironment(cx()));
  EXPECT_EQ(Get(varEnv, "v").AsRawBits(), optimizedOut.AsRawBits());
  EXPECT_TRUE(varEnv->hasFlag(kObjectFlagHoldsVarDeclarations));
  EXPECT_EQ(ScopeOfEnvironment(varEnv), var);
  EXPECT_STREQ(EnvironmentTypeName(varEnv), "VarEnvironmentObject");
}

TEST_F(EnvironmentTest, AnEmptyNonSyntacticChainStopsTheProcess) {
  EnvironmentObjectList list;
  // The chain takes its this-object and its var holder from the first entry of the list, and an
  // empty list has neither. The process stops at once instead of building a chain without them.
  EXPECT_DEATH((void)BuildNonSyntacticChain(cx(), list),
               "HLV_RELEASE_ASSERT\\(!envChain.empty\\(\\)\\)");
}

TEST_F(EnvironmentTest, GlobalScriptsDeclareOnTheGlobalAndItsLexicalEnvironment) {
  EXPECT_EQ(Run("var a = 3; let b = 4; const c = 5;"), "");
  NativeObject* lexical = GlobalLexicalEnvironment(cx());
  // The var becomes a property of the global object, whereas the let and the const become bindings
  // of the global lexical environment.
  EXPECT_EQ(Get(global(), "a").ToInt32(), 3);
  EXPECT_EQ(Get(lexical, "b").ToInt32(), 4);
  EXPECT_EQ(Get(lexical, "c").ToInt32(), 5);
  PropertyDescriptor desc;
  bool found = false;
  ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), global(), PropertyKey::NonIntAtom(Atom("a")),
                                           &desc, &found));
  // A var of a global script cannot be deleted, so it is not configurable; the eval test further
  // down expects the opposite for eval code.
  EXPECT_TRUE(found && !desc.configurable && desc.enumerable && desc.writable);
  ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), lexical, PropertyKey::NonIntAtom(Atom("c")),
                                           &desc, &found));
  EXPECT_TRUE(found && !desc.writable);
  ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), global(), PropertyKey::NonIntAtom(Atom("b")),
                                           &desc, &found));
  // A let must not show up as a property of the global object.
  EXPECT_FALSE(found);
  // Later scripts see the bindings; an outer let survives an inner block's own.
  EXPECT_EQ(Run("if (a + b + c !== 12) throw 1; { let b = 9; } if (b !== 4) throw 2;"), "");
  // Each Run is a script of its own, so this also shows that an assignment from a later script
  // reaches the let made by the first one.
  EXPECT_EQ(Run("b = 6; if (b !== 6) throw 3;"), "");
}

TEST_F(EnvironmentTest, GlobalRedeclarationsThrow) {
  ASSERT_TRUE(Define(global(), "fixed", kEnumerable));
  ASSERT_TRUE(Define(global(), "loose", kDefaultDataFlags));
  // These bindings are what the cases below collide with. They come from an earlier script, so the
  // conflicts are found when a later script declares its names and not while parsing a single
  // source.
  EXPECT_EQ(Run("let l = 1; const k = 2; var v;"), "");
  // A let conflicts with any non-configurable global property, so the property fixed and the var v
  // give the same message. The last two cases fail while running, not while declaring: z is read
  // before its initializer, and k is assigned.
  struct Case {
    const char* source;
    const char* report;
  } cases[] = {
      {"let fixed;", "t.js:1:1 SyntaxError: redeclaration of non-configurable global property "
                     "fixed\n"},
      {"var l;", "t.js:1:1 SyntaxError: redeclaration of let l\n"},
      {"var k;", "t.js:1:1 SyntaxError: redeclaration of const k\n"},
      {"let v;", "t.js:1:1 SyntaxError: redeclaration of non-configurable global property v\n"},
      {"let l;", "t.js:1:1 SyntaxError: redeclaration of let l\n"},
      {"z; let z;", "t.js:1:1 ReferenceError: can't access lexical declaration 'z' before "
                           "initialization\n"},
      {"k = 3;", "t.js:1:1 TypeError: invalid assignment to const 'k'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string report = Run(c.source);
    // The report's column may follow the statement; the message is what matters, not the source
    // line and caret that follow it.
    if (size_t end = report.find(":\n"); end != std::string::npos) report.replace(end, 1, "");
    // Cuts the report after its first line, keeping the line break that the expected texts end in.
    report = report.substr(0, report.find('\n') + 1);
    // Both sides drop everything before the first space, which is the file, line and column. A
    // report "t.js:1:5 SyntaxError: redeclaration of let l" is compared from " SyntaxError" on.
    EXPECT_EQ(report.substr(report.find(' ')), std::string(c.report).substr(
                                                   std::string(c.report).find(' ')));
  }
  // A let over a configurable global property is allowed; nothing of a failed script was made.
  EXPECT_EQ(Run("let loose = 2;"), "");
  // Starts as true, so the lookup has to write false for the check to pass.
  bool found = true;
  PropertyDescriptor desc;
  ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), GlobalLexicalEnvironment(cx()),
                                           PropertyKey::NonIntAtom(Atom("fixed")), &desc, &found));
  EXPECT_FALSE(found);
}

TEST_F(EnvironmentTest, ANonExtensibleGlobalRefusesNewVarNames) {
  // The property must exist before the global is closed to new ones; afterwards it is the example
  // of a var that needs no new property.
  ASSERT_TRUE(Define(global(), "old", kDefaultDataFlags));
  ASSERT_TRUE(MakeNonExtensibleOrReport(cx(), global()));
  std::string report = Run("var fresh;");
  EXPECT_NE(report.find("TypeError: cannot declare global binding 'fresh': global is "
                        "non-extensible"),
            std::string::npos)
      << report;
  EXPECT_EQ(Run("var old;"), "");
  // The last argument tells whether the name is declared by a function. Here old is configurable
  // and may be redeclared either way, while other would need a new property and is refused even as
  // a var.
  EXPECT_TRUE(MayDeclareGlobalName(cx(), global(), Atom("old"), true));
  EXPECT_FALSE(MayDeclareGlobalName(cx(), global(), Atom("other"), false));
  // The refusal left an exception pending, which would otherwise be carried into later calls on
  // this context.
  cx()->ClearExceptionIfThrowing();
}

TEST_F(EnvironmentTest, FunctionNamesNeedAConfigurableOrWritableEnumerableProperty) {
  // With no attribute set, a function could not store its value here, so the function declaration
  // is refused. A plain var only needs the name to exist, and passes for the same property.
  ASSERT_TRUE(Define(global(), "frozen", 0, JS::UndefinedValue()));
  ASSERT_TRUE(Define(global(), "open", kEnumerable | kWritable));
  EXPECT_FALSE(MayDeclareGlobalName(cx(), global(), Atom("frozen"), true));
  cx()->ClearExceptionIfThrowing();
  EXPECT_TRUE(MayDeclareGlobalName(cx(), global(), Atom("frozen"), false));
  // This property cannot be reconfigured, but being both writable and enumerable is enough to take
  // a function's value.
  EXPECT_TRUE(MayDeclareGlobalName(cx(), global(), Atom("open"), true));
}

}  // namespace
}  // namespace js

namespace js {
namespace {

// A function script whose first GC thing is its named-lambda scope, called through a frame made
// on the interpreter stack.
class NamedLambdaTest : public EnvironmentTest {
 protected:
  // Builds the script by hand: the function scope is enclosed by the named-lambda scope, and its
  // code is a single return. aNeedsCallObject decides whether the function scope asks for an
  // environment of its own.
  JSScript* LambdaScript(bool aNeedsCallObject) {
    gc::Cell* lambda = Scope(ScopeKind::NamedLambda, {{"f", kNameClosedOver}});
    uintptr_t* data = NewScopeBindingData(cx(), 4);
    gc::Cell* body = NewScopeWithBindings(cx(), ScopeKind::Function, lambda, data,
                                          aNeedsCallObject, 2);
    EXPECT_NE(body, nullptr);
    static const uint8_t kCode[] = {uint8_t(JSOp::RetRval)};
    BytecodeDataInit init;
    init.code = kCode;
    init.codeLength = sizeof kCode;
    init.nslots = 2;
    init.isFunction = true;
    // Has to match the position of the function scope in the things array below, where the
    // named-lambda scope comes first at index 0.
    init.bodyScopeThingIndex = 1;
    SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
    EXPECT_NE(shared, nullptr);
    // The test keeps its own reference to each piece of shared data, to be given back in TearDown.
    mShared.push_back(shared);
    JS::GCCellPtr things[] = {JS::GCCellPtr(lambda), JS::GCCellPtr(body)};
    CompiledScriptData compiled;
    compiled.immutableFlags = BaseScript::kIsFunction;
    compiled.sharedData = shared;
    compiled.gcThings = things;
    compiled.gcThingCount = 2;
    JSScript* script = JSScript::fromCompiledData(cx(), compiled);
    EXPECT_NE(script, nullptr);
    return script;
  }
  // The references go first, because the base class destroys the context and may shut the engine
  // down.
  void TearDown() override {
    for (SharedBytecodeData* shared : mShared) shared->Release();
    EnvironmentTest::TearDown();
  }
  std::vector<SharedBytecodeData*> mShared;
};

JSScript* sCalleeScript = nullptr;

TEST_F(NamedLambdaTest, TheNamedLambdaEnvironmentCompletesTheFrameWithoutACallObject) {
  for (bool needsCallObject : {false, true}) {
    SCOPED_TRACE(needsCallObject ? "with a call object" : "without a call object");
    sCalleeScript = LambdaScript(needsCallObject);
    // Starts from the current hooks and replaces the two that look into the callee. The callee
    // here is a plain object without a script, so the hooks supply the script and a formal count
    // of 0.
    InterpreterFrameHooks hooks = GetInterpreterFrameHooks();
    hooks.calleeScript = [](JSObject*) -> BaseScript* { return sCalleeScript; };
    hooks.calleeFormalCount = [](JSObject*) -> uint32_t { return 0; };
    halvane::AutoSeamOverride guard(InterpreterFrameSeam(), hooks);
    NativeObject* callee = Plain();
    // The layout is the callee, then this; the argument count is 0, so the third value is no
    // argument of the call.
    JS::Value vp[] = {JS::ObjectValue(callee), JS::UndefinedValue(), JS::UndefinedValue()};
    CallArgs args{vp, 0, false};
    InterpreterStack stack;
    InterpreterFrame* frame = stack.pushInvokeFrame(cx(), args);
    ASSERT_NE(frame, nullptr);
    frame->setEnvironmentChain(GlobalLexicalEnvironment(cx()));
    // A block environment of another scope is never the initial one.
    NativeObject* other =
        NewBlockEnvironment(cx(), Scope(ScopeKind::NamedLambda, {{"g", 1}}), global());
    EXPECT_FALSE(IsInitialNamedLambdaEnvironment(frame, other));

    // The named-lambda environment is pushed first and the call object, if needed, inside it. The
    // frame's chain therefore starts at the call object in one round and at the named-lambda
    // environment in the other.
    ASSERT_TRUE(PushFunctionEnvironments(cx(), frame));
    EXPECT_TRUE(frame->flags() & InterpreterFrame::kEnvironmentReady);
    JSObject* env = frame->environmentChain();
    JSObject* lambdaEnv = needsCallObject ? Enclosing(env) : env;
    EXPECT_STREQ(EnvironmentTypeName(lambdaEnv), "NamedLambdaObject");
    EXPECT_EQ(lambdaEnv->asNative()->getSlot(4).ToObjectOrNull(), callee);
    // The named-lambda environment counts as the initial one only when no call object follows.
    // With one, the frame is not complete until the call object is pushed, so the answer is false
    // for the same kind of environment.
    EXPECT_EQ(IsInitialNamedLambdaEnvironment(frame, lambdaEnv), !needsCallObject);
    if (needsCallObject) {
      EXPECT_STREQ(EnvironmentTypeName(env), "CallObject");
      EXPECT_EQ(env->asNative()->getSlot(kCallCalleeSlot).ToObjectOrNull(), callee);
    }
    // The stack is local to this round, so its frame is popped before the stack goes out of scope.
    stack.popFrame(frame);
  }
  sCalleeScript = nullptr;
}

}  // namespace
}  // namespace js

#include <stdio.h>
#include <unistd.h>

#include "js/src/vm/CompileAndEvaluate.h"

namespace js {
namespace {

class CompileAndEvaluateTest : public EnvironmentTest {
};

TEST_F(CompileAndEvaluateTest, ScriptsCompileFromEveryKindOfText) {
  JS::CompileOptions options;
  options.fileName = "u.js";
  JS::Value result;
  const char16_t wide[] = u"var w = 40 + 2;";
  // The length is in char16_t units without the terminator: 32 bytes / 2 - 1 = 15.
  ASSERT_TRUE(JS::Evaluate(cx(), options, wide, sizeof wide / 2 - 1, &result));
  EXPECT_EQ(Get(global(), "w").ToInt32(), 42);
  JSScript* script = JS::CompileScriptUtf8(cx(), options, "w = w + 1", 9);
  ASSERT_NE(script, nullptr);
  ASSERT_TRUE(JS::ExecuteScript(cx(), script, &result));
  EXPECT_EQ(Get(global(), "w").ToInt32(), 43);
  // Runs the script compiled above a second time: w goes from 42 to 43 and then to 44, so a
  // compiled script can be executed more than once, with or without asking for its result.
  EXPECT_TRUE(JS::ExecuteScriptNoResult(cx(), script));
  EXPECT_EQ(Get(global(), "w").ToInt32(), 44);

  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/compile-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "let fromFile = w * 2;\n", 22), 22);
  close(fd);
  script = JS::CompileScriptFromPath(cx(), options, path);
  ASSERT_NE(script, nullptr);
  ASSERT_TRUE(JS::ExecuteScript(cx(), script, &result));
  // The file doubles the 44 left by the runs above. Comparing raw bits also requires the value to
  // be stored as an int32.
  EXPECT_EQ(Get(GlobalLexicalEnvironment(cx()), "fromFile").AsRawBits(), JS::Int32Value(88).AsRawBits());
  // The script is named after the path it was read from, which takes the place of the u.js set in
  // the options.
  EXPECT_STREQ(ScriptFileName(script), path);
  FILE* file = fopen(path, "rb");
  ASSERT_NE(file, nullptr);
  // This time the script is only compiled. Running it would declare fromFile again and fail, as
  // the name is already a let in this realm.
  EXPECT_NE(JS::CompileScriptFromFile(cx(), options, file), nullptr);
  fclose(file);
  unlink(path);

  // An empty file is an empty script; a missing path and a directory are reported.
  file = tmpfile();
  EXPECT_NE(JS::CompileScriptFromFile(cx(), options, file), nullptr);
  fclose(file);
  EXPECT_EQ(JS::CompileScriptFromPath(cx(), options, "/nonexistent/x.js"), nullptr);
  EXPECT_TRUE(cx()->IsExceptionPending());
  cx()->ClearExceptionIfThrowing();
  // Opening a directory for reading succeeds on Linux and the first read fails, so this covers a
  // failure while reading, whereas the missing path above fails on opening.
  file = fopen("/tmp", "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(JS::CompileScriptFromFile(cx(), options, file), nullptr);
  EXPECT_TRUE(cx()->IsExceptionPending());
  cx()->ClearExceptionIfThrowing();
  fclose(file);
}

TEST_F(CompileAndEvaluateTest, ReportsOfMissingAndUnreadableFilesSayWhy) {
  JS::CompileOptions options;
  EXPECT_EQ(JS::CompileScriptFromPath(cx(), options, "/nonexistent/x.js"), nullptr);
  FILE* out = tmpfile();
  ASSERT_TRUE(PrintAndClearPendingException(cx(), out));
  rewind(out);
  // Zero filled, and the read below asks for one byte less than the size, so the text is always
  // terminated.
  char text[256] = {};
  ASSERT_GT(fread(text, 1, sizeof text - 1, out), 0u);
  fclose(out);
  EXPECT_NE(std::string(text).find("can't open /nonexistent/x.js: No such file or directory"),
            std::string::npos)
      << text;
}

TEST_F(CompileAndEvaluateTest, CompilableUnitsAreThoseThatDoNotEndTooEarly) {
  // Text is incomplete only when the parser runs into its end while it still needs more, as after
  // an open brace. The error in "x = ;" comes before the end and more input could not mend it, so
  // it counts as a complete unit.
  struct Case {
    const char* text;
    bool compilable;
  } cases[] = {
      {"function f() {", false},
      {"x = ;", true},
      {"1 + 2", true},
      {"if (a) {", false},
      {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JS::IsCompilableUnit(cx(), global(), c.text, strlen(c.text)), c.compilable)
        << c.text;
    // The parse errors met along the way are used for the answer and must not stay pending.
    EXPECT_FALSE(cx()->IsExceptionPending()) << c.text;
  }
}

TEST_F(CompileAndEvaluateTest, ANonSyntacticScriptDeclaresOnItsChain) {
  JS::CompileOptions options;
  // Marks the script as one that may run outside the global scope; the test after this one shows
  // that running it in a chain stops the process without it.
  options.nonSyntacticScope = true;
  const char source[] = "var v = 1; let l = 2; x = l + v;";
  JSScript* script = JS::CompileScriptUtf8(cx(), options, source, sizeof source - 1);
  ASSERT_NE(script, nullptr);
  NativeObject* object = Plain();
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(object));
  EnvironmentObjectList list;
  ASSERT_TRUE(list.envChain.Append(object));
  JS::Value result;
  ASSERT_TRUE(JS::ExecuteScriptInChain(cx(), list, script, &result)) << Run("");
  // The three names go to three places: the var to the innermost object of the chain, the let to
  // the lexical environment made for that object, and the undeclared x to the global, with 2 + 1 =
  // 3.
  EXPECT_EQ(Get(object, "v").ToInt32(), 1);
  JSObject* lexical = LexicalEnvironmentForVariablesObject(cx(), object);
  ASSERT_NE(lexical, nullptr);
  EXPECT_EQ(Get(lexical, "l").ToInt32(), 2);
  EXPECT_EQ(Get(global(), "x").ToInt32(), 3);
  PropertyDescriptor desc;
  bool found = true;
  ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), global(), PropertyKey::NonIntAtom(Atom("v")),
                                           &desc, &found));
  EXPECT_FALSE(found);
}

TEST_F(CompileAndEvaluateTest, AGlobalScriptRunsOnlyInTheGlobalLexicalEnvironment) {
  JS::CompileOptions options;
  JSScript* script = JS::CompileScriptUtf8(cx(), options, "1", 1);
  ASSERT_NE(script, nullptr);
  EnvironmentObjectList list;
  ASSERT_TRUE(list.envChain.Append(Plain()));
  JS::Value result;
  // The script was compiled for the global scope, so its names may already be resolved against the
  // global. Running it in another chain would look them up in the wrong place, hence the hard
  // stop.
  EXPECT_DEATH((void)JS::ExecuteScriptInChain(cx(), list, script, &result),
               "HLV_RELEASE_ASSERT\\(script->hasNonSyntacticScope\\(\\)\\)");
}

}  // namespace
}  // namespace js

namespace js {
namespace {

// Eval code's declarations, checked against the chain it runs in.
class EvalDeclarationTest : public NamedLambdaTest {
 protected:
  // An eval script declaring the var names (its body scope enclosed by aEnclosing).
  JSScript* EvalScript(std::initializer_list<const char*> aNames, gc::Cell* aEnclosing) {
    uint32_t count = uint32_t(aNames.size());
    uintptr_t* data = NewScopeBindingData(cx(), 1 + count);
    // An eval scope is laid out like a var scope, with the count in word 0 and names from word 1.
    // The names carry no flags and the scope has no environment, so its vars must land on an
    // environment further out.
    data[0] = count;
    uint32_t i = 0;
    for (const char* name : aNames) data[1 + i++] = reinterpret_cast<uintptr_t>(Atom(name));
    gc::Cell* body = NewScopeWithBindings(cx(), ScopeKind::Eval, aEnclosing, data, false, 0);
    return ScriptOver(body, BaseScript::kIsForEval, {});
  }
  // Makes a script over any body scope. The scope is put first among the GC things because init
  // leaves the index of the body scope at its default, and aMore follows it.
  JSScript* ScriptOver(gc::Cell* aBody, uint32_t aFlags, std::vector<JS::GCCellPtr> aMore) {
    static const uint8_t kCode[] = {uint8_t(JSOp::RetRval)};
    BytecodeDataInit init;
    init.code = kCode;
    init.codeLength = sizeof kCode;
    init.nslots = 2;
    init.isFunction = aFlags & BaseScript::kIsFunction;
    SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
    // Handed to the list of the base class, whose TearDown gives the reference back.
    mShared.push_back(shared);
    std::vector<JS::GCCellPtr> things{JS::GCCellPtr(aBody)};
    things.insert(things.end(), aMore.begin(), aMore.end());
    CompiledScriptData compiled;
    compiled.immutableFlags = aFlags;
    compiled.sharedData = shared;
    compiled.gcThings = things.data();
    compiled.gcThingCount = uint32_t(things.size());
    JSScript* script = JSScript::fromCompiledData(cx(), compiled);
    EXPECT_NE(script, nullptr);
    return script;
  }
  // Returns the printed report and clears the exception. When printing fails this gives an empty
  // text, where TakePendingReport gives "(stopped)", so a search for a message then fails the
  // test.
  std::string Failure() {
    FILE* out = tmpfile();
    if (!PrintAndClearPendingException(cx(), out)) {
      fclose(out);
      return "";
    }
    std::string text;
    rewind(out);
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    fclose(out);
    return text;
  }
};

TEST_F(EvalDeclarationTest, AVarMayRedeclareASimpleCatchParameterOnly) {
  NativeObject* lexical = GlobalLexicalEnvironment(cx());
  for (ScopeKind kind : {ScopeKind::SimpleCatch, ScopeKind::Catch}) {
    SCOPED_TRACE(kind == ScopeKind::Catch ? "destructuring catch" : "simple catch");
    gc::Cell* catchScope = Scope(kind, {{"e", kNameClosedOver}});
    NativeObject* catchEnv = NewBlockEnvironment(cx(), catchScope, lexical);
    ASSERT_NE(catchEnv, nullptr);
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(catchEnv));
    // The eval scope is enclosed by the catch scope, just as the catch environment starts the
    // chain. The check walks from there outwards to where the var will go.
    JSScript* eval = EvalScript({"e"}, catchScope);
    bool ok = DeclareTopLevelBindings(cx(), catchEnv, eval, 0);
    if (kind == ScopeKind::SimpleCatch) {
      EXPECT_TRUE(ok);
      // Eval code's vars can be deleted.
      PropertyDescriptor desc;
      bool found = false;
      ASSERT_TRUE(GetOwnPropertyDescriptorById(cx(), global(), PropertyKey::NonIntAtom(Atom("e")),
                                               &desc, &found));
      // The var passes over the catch parameter and lands on the global, so the parameter itself
      // is left as it was.
      EXPECT_TRUE(found && desc.configurable);
    } else {
      EXPECT_FALSE(ok);
      // The message says let although e is a parameter of a catch clause; the destructuring kind
      // is reported as any lexical binding.
      EXPECT_NE(Failure().find("SyntaxError: redeclaration of let e"), std::string::npos);
    }
  }
}

// Both are read by hooks without captures, so they live at namespace scope. The test puts them
// back at its end, as they would otherwise name a script of a heap that is gone.
JSScript* sParameterScript = nullptr;
bool sArrow = false;

TEST_F(EvalDeclarationTest, ArgumentsInAParameterExpressionOfANonArrowFunctionIsRefused) {
  // function f(a = eval("var arguments")) {}: the callee's function scope has parameter
  // expressions.
  uintptr_t* functionData = NewScopeBindingData(cx(), 4);
  // With 8-byte words, this is the first byte of word 1, where the scope data records that the
  // function has parameter expressions. The assertion on the script below confirms that the flag
  // is read from here.
  reinterpret_cast<uint8_t*>(functionData)[8] = 1;
  gc::Cell* functionScope = NewScopeWithBindings(cx(), ScopeKind::Function, nullptr, functionData,
                                                 true, 2);
  ASSERT_NE(functionScope, nullptr);
  sParameterScript = ScriptOver(functionScope, BaseScript::kIsFunction, {});
  ASSERT_TRUE(sParameterScript->hasParameterExpressions());
  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  frames.calleeScript = [](JSObject*) -> BaseScript* { return sParameterScript; };
  frames.calleeFormalCount = [](JSObject*) -> uint32_t { return 0; };
  halvane::AutoSeamOverride frameGuard(InterpreterFrameSeam(), frames);
  // The callee is a plain object, so whether it is an arrow function also has to come from a hook;
  // the loop below changes the answer through sArrow.
  DeclarationFunctionHooks functions = DeclarationFunctionSeam().Get();
  functions.isArrow = [](JSObject*) { return sArrow; };
  halvane::AutoSeamOverride functionGuard(DeclarationFunctionSeam(), functions);

  NativeObject* callee = Plain();
  JS::Value vp[] = {JS::ObjectValue(callee), JS::UndefinedValue(), JS::UndefinedValue()};
  CallArgs args{vp, 0, false};
  InterpreterStack stack;
  InterpreterFrame* frame = stack.pushInvokeFrame(cx(), args);
  ASSERT_NE(frame, nullptr);
  frame->setEnvironmentChain(GlobalLexicalEnvironment(cx()));
  ASSERT_TRUE(PushFunctionEnvironments(cx(), frame));
  JSObject* call = frame->environmentChain();
  ASSERT_STREQ(EnvironmentTypeName(call), "CallObject");
  // Marks the call object as the place where vars go, so the declaration of arguments stops here
  // and does not reach the global.
  ASSERT_TRUE(call->asNative()->addObjectFlags(cx(), kObjectFlagHoldsVarDeclarations));

  JSScript* eval = EvalScript({"arguments"}, functionScope);
  // The order matters. The refused round declares nothing and its exception is cleared by Failure,
  // so the arrow round starts from the same state. An arrow function has no arguments binding of
  // its own, and the name is free for the var.
  for (bool arrow : {false, true}) {
    SCOPED_TRACE(arrow ? "arrow" : "function");
    sArrow = arrow;
    bool ok = DeclareTopLevelBindings(cx(), call, eval, 0);
    EXPECT_EQ(ok, arrow);
    if (!arrow) {
      EXPECT_NE(Failure().find("SyntaxError: redeclaration of let arguments"), std::string::npos);
    }
  }
  stack.popFrame(frame);
  sParameterScript = nullptr;
  sArrow = false;
}

}  // namespace
}  // namespace js

#include "js/src/vm/FrameIter.h"

namespace js {
namespace {

// The flags start as true and the rest as empty, so a walk that finds no frame cannot satisfy the
// checks, which expect every flag to be false.
struct WalkedFrame {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  bool function = true;
  bool eval = true;
  bool module = true;
  bool muted = true;
  JSObject* environment = nullptr;
  size_t count = 0;
};
WalkedFrame sWalked;

// Copies what the iterator says about the innermost script frame and then counts the frames up to
// the end. The static record is reset first, so nothing of an earlier call shows through.
bool WalkFromHost(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t, JS::Value* aResult) {
  sWalked = WalkedFrame();
  StackFrameIter it(aCx);
  if (!it.done()) {
    sWalked.file = it.filename() ? it.filename() : "";
    // Returns the line and writes the column through the pointer.
    sWalked.line = it.computeLine(&sWalked.column);
    sWalked.function = it.isFunctionFrame();
    sWalked.eval = it.isEvalFrame();
    sWalked.module = it.isModuleFrame();
    sWalked.muted = it.mutedErrors();
    sWalked.environment = it.environmentChain();
  }
  for (; !it.done(); ++it) ++sWalked.count;
  *aResult = JS::UndefinedValue();
  return true;
}

TEST_F(EnvironmentTest, AGlobalScriptsFrameIsFoundFromAHostFunction) {
  ASSERT_TRUE(DefineHostFunction(cx(), global(), "walk", WalkFromHost, 0, 0));
  EXPECT_EQ(Run("let before = 1;\n  walk();"), "");
  // Only the script's frame is counted; the host function that does the walking has none in the
  // iteration.
  EXPECT_EQ(sWalked.count, 1u);
  EXPECT_EQ(sWalked.file, "t.js");
  EXPECT_EQ(sWalked.line, 2u);
  EXPECT_EQ(sWalked.column, 3u);
  EXPECT_FALSE(sWalked.function || sWalked.eval || sWalked.module || sWalked.muted);
  EXPECT_EQ(sWalked.environment, GlobalLexicalEnvironment(cx()));
  // Once Run has returned, its frame is gone and a new iterator is done from the start.
  EXPECT_TRUE(StackFrameIter(cx()).done());
}

}  // namespace
}  // namespace js

namespace js {
namespace {

JSObject* sProbedEnvironment = nullptr;

bool ProbeEnvironment(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                      JS::Value* aResult) {
  // The host function adds no frame, so the first one is that of the function that called probe,
  // and its chain is what is recorded.
  StackFrameIter it(aCx);
  sProbedEnvironment = it.done() ? nullptr : it.environmentChain();
  *aResult = JS::UndefinedValue();
  return true;
}

// A function whose locals are closed over runs in a call object pushed at its entry: the
// closed-over parameter and local are its properties, the callee is in its reserved slot, and
// the closures of one call share it while each call makes its own.
TEST_F(EnvironmentTest, ClosedOverBindingsLiveInTheCallObjectOfTheirCall) {
  ASSERT_TRUE(DefineHostFunction(cx(), global(), "probe", ProbeEnvironment, 0, 0));
  EXPECT_EQ(Run("function mk(a) { let n = a; var plain = 0;\n"
                "  return [function () { probe(); return ++n; }, function () { return n + a; }];\n"
                "}\n"
                "var one = mk(10), two = mk(20);\n"
                "one[0](); var r = [one[0](), one[1](), two[0](), two[1]()];"),
            "");
  JS::Value r = Get(global(), "r");
  ASSERT_TRUE(r.IsObject());
  // The first call, made before the array, raises n of one to 11. Then one[0] gives 12, one[1]
  // gives 12 + 10 = 22, two[0] gives 21 and two[1] gives 21 + 20 = 41. Had the two calls shared an
  // environment, the last two would differ.
  const int32_t expected[] = {12, 22, 21, 41};
  for (int32_t i = 0; i < 4; ++i) {
    JS::Value v;
    ASSERT_TRUE(NativeGetProperty(cx(), r.ToObjectOrNull()->asNative(), r,
                                  PropertyKey::Int(i), &v));
    EXPECT_EQ(v.ToInt32(), expected[i]) << i;
  }
  // The last probe ran inside the first closure of the second call.
  ASSERT_NE(sProbedEnvironment, nullptr);
  // The closure that called probe has no closed-over names of its own, so its chain starts
  // directly at the call object of mk(20).
  EXPECT_STREQ(EnvironmentTypeName(sProbedEnvironment), "CallObject");
  EXPECT_EQ(Get(sProbedEnvironment, "n").ToInt32(), 21);
  EXPECT_EQ(Get(sProbedEnvironment, "a").ToInt32(), 20);
  // A local no closure reads stays in its frame.
  PropertyResult prop;
  // This lookup cannot run script code. It has to succeed with nothing found, which is different
  // from a failed lookup.
  EXPECT_TRUE(NativeLookupOwnPropertyPure(cx(), sProbedEnvironment->asNative(),
                                          PropertyKey::NonIntAtom(Atom("plain")), &prop));
  EXPECT_FALSE(prop.found());
  JS::Value mk = Get(global(), "mk");
  // The callee slot names mk, the function whose call made the environment, and not the closure
  // that was running.
  EXPECT_EQ(sProbedEnvironment->asNative()->getSlot(kCallCalleeSlot).ToObjectOrNull(),
            mk.ToObjectOrNull());
  EXPECT_EQ(Enclosing(sProbedEnvironment), GlobalLexicalEnvironment(cx()));
  // Cleared because the pointer is not a root and must not outlive the heap of this test.
  sProbedEnvironment = nullptr;
}

// Each turn of a let loop closes over its own copy of the loop variable.
TEST_F(EnvironmentTest, LetLoopClosuresKeepTheirTurnsValue) {
  EXPECT_EQ(Run("var fs = {}; var count = 0;\n"
                "for (let i = 0; i < 3; i++) { fs[count++] = function () { return i; }; }\n"
                "var s = fs[0]() * 100 + fs[1]() * 10 + fs[2]();"),
            "");
  // The closures return 0, 1 and 2, so 0 * 100 + 1 * 10 + 2 = 12. With one variable shared by all
  // turns each would return 3, and the sum would be 333.
  EXPECT_EQ(Get(global(), "s").ToInt32(), 12);
}

// ---- Property operations of with and runtime-lexical-error environments ----

bool ReturnThis(JSContext*, unsigned, JS::Value* aVp) {
  // On entry the second value is this, and the result is returned in the first, where the callee
  // was.
  aVp[0] = aVp[1];
  return true;
}

// The with operations are called directly here, not through a script, so that each can be checked
// on its own.
class WithOperationsTest : public EnvironmentTest {
 protected:
  PropertyKey Key(const char* aName) { return PropertyKey::NonIntAtom(Atom(aName)); }
  PropertyKey SymbolKey(WellKnownSymbolCode aCode) {
    return PropertyKey::Symbol(cx()->runtime()->wellKnownSymbols->Get(aCode));
  }
  // An object {x, y, ".this", ".newTarget", get self} whose Symbol.unscopables marks x.
  NativeObject* Target() {
    NativeObject* object = Plain();
    for (const char* name : {"x", "y", ".this", ".newTarget"}) EXPECT_TRUE(Define(object, name, 0));
    // x is marked true and y with 0, as only a truthy entry hides a name. Both entries exist, so a
    // check for mere presence would wrongly hide y.
    NativeObject* unscopables = Plain();
    EXPECT_TRUE(Define(unscopables, "x", 0, JS::BooleanValue(true)));
    EXPECT_TRUE(Define(unscopables, "y", 0, JS::Int32Value(0)));
    EXPECT_TRUE(DefineDataPropertyById(cx(), object, SymbolKey(WellKnownSymbolCode::unscopables),
                                       JS::ObjectValue(unscopables), 0));
    // The getter returns its receiver, which lets a test see what object was passed as this.
    NativeObject* getter = NewNativeFunction(cx(), ReturnThis, 0, Atom("self"));
    EXPECT_NE(getter, nullptr);
    EXPECT_TRUE(DefineAccessorFromAttributes(cx(), object, Key("self"), getter, nullptr, 0));
    return object;
  }
  // Asks both the lookup and the has operation and requires the same answer, apart from the names
  // that begin with a dot. The value returned is that of the lookup.
  bool Finds(JSObject* aEnv, const char* aName) {
    JSObject* holder = nullptr;
    PropertyResult result;
    EXPECT_TRUE(WithEnvironmentLookupProperty(cx(), aEnv, Key(aName), &holder, &result));
    bool found = false;
    EXPECT_TRUE(WithEnvironmentHasProperty(cx(), aEnv, Key(aName), &found));
    // Only the lookup hides the internal names of this and new.target.
    if (aName[0] != '.') {
      EXPECT_EQ(found, result.found()) << aName;
    }
    return result.found();
  }
};

TEST_F(WithOperationsTest, UnscopablesAreHonouredOnlyWhereTheEnvironmentSaysSo) {
  NativeObject* object = Target();
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(object));
  // The two environments wrap the same object and differ only in the last argument, so a different
  // answer for x can come from nothing else.
  NativeObject* honouring = NewWithEnvironment(cx(), object, GlobalLexicalEnvironment(cx()), true);
  ASSERT_NE(honouring, nullptr);
  Rooted<JS::Value> honouringRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(honouring));
  NativeObject* ignoring = NewWithEnvironment(cx(), object, GlobalLexicalEnvironment(cx()), false);
  ASSERT_NE(ignoring, nullptr);
  struct Case {
    const char* name;
    bool honouring;
    bool ignoring;
  };
  for (const Case& c : std::vector<Case>{
           {"x", false, true},  // marked true
           {"y", true, true},   // marked with a falsy value
           {"self", true, true},
           {".this", false, false},
           {".newTarget", false, false},
           {"absent", false, false},
       }) {
    EXPECT_EQ(Finds(honouring, c.name), c.honouring) << c.name;
    EXPECT_EQ(Finds(ignoring, c.name), c.ignoring) << c.name;
  }
  // Starts as true, so the call has to write false for the check to pass.
  bool scopable = true;
  ASSERT_TRUE(UnscopablesVerdict(cx(), object, Key("x"), &scopable));
  EXPECT_FALSE(scopable);
}

TEST_F(WithOperationsTest, TheEnvironmentAsReceiverStandsForItsObject) {
  NativeObject* object = Target();
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(object));
  NativeObject* env = NewWithEnvironment(cx(), object, GlobalLexicalEnvironment(cx()), false);
  ASSERT_NE(env, nullptr);
  JS::Value self;
  // The environment is passed as receiver, yet the getter must see the wrapped object. Otherwise
  // script code could get hold of the environment itself through this.
  ASSERT_TRUE(WithEnvironmentGetProperty(cx(), env, JS::ObjectValue(env), Key("self"), &self));
  EXPECT_EQ(self.ToObjectOrNull(), object);
  ObjectOpResult result;
  ASSERT_TRUE(WithEnvironmentSetProperty(cx(), env, Key("z"), JS::Int32Value(7),
                                         JS::ObjectValue(env), &result));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(Get(object, "z").ToInt32(), 7);
  // The environment has no properties of its own: the set went to the object and did not define z
  // on the receiver.
  EXPECT_TRUE(env->asNative()->shape()->propMapLength() == 0);
  PropertyDescriptor desc;
  bool found = false;
  ASSERT_TRUE(WithEnvironmentGetOwnPropertyDescriptor(cx(), env, Key("z"), &desc, &found));
  EXPECT_TRUE(found);
  ASSERT_TRUE(WithEnvironmentDefineProperty(
      cx(), env, Key("w"), PropertyDescriptor::Data(JS::Int32Value(3), 0), &result));
  EXPECT_EQ(Get(object, "w").ToInt32(), 3);
  // w is not configurable: the delete fails in the result record; z goes.
  ASSERT_TRUE(WithEnvironmentDeleteProperty(cx(), env, Key("w"), &result));
  EXPECT_FALSE(result.ok());
  ASSERT_TRUE(WithEnvironmentDeleteProperty(cx(), env, Key("z"), &result));
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(Get(object, "z").IsUndefined());
}

TEST_F(WithOperationsTest, WithStatementsSeeTheObjectAsThisButNotItsInternalNames) {
  // The object offers numbers under both internal names, so a lookup that found them would make
  // the typeof results "number". The getter g is true only when its this is o itself and not the
  // with environment.
  EXPECT_EQ(
      Run("var o = {x: 1, get g() { return this === o; }, '.this': 5, '.newTarget': 6};"
          "function f() { with (o) { return typeof this + ' ' + typeof new.target + ' ' + g; } }"
          "if (f.call({}) !== 'object undefined true') throw f.call({});"),
      "");
}

TEST_F(WithOperationsTest, RuntimeLexicalErrorEnvironmentsThrowForEveryAccess) {
  NativeObject* env = NewRuntimeLexicalErrorEnvironment(cx(), nullptr, JSMSG_BAD_CONST_ASSIGN);
  ASSERT_NE(env, nullptr);
  EXPECT_FALSE(RuntimeLexicalErrorAccess(cx(), env, Key("c")));
  EXPECT_TRUE(cx()->IsExceptionPending());
  // The pending exception is cleared after each step; if it stayed, the next check for a pending
  // exception would pass whatever the call did.
  cx()->ClearExceptionIfThrowing();
  // Scripts reach it through the name lookup; the lookup operation of the class reports too.
  EXPECT_EQ(Run("const c = 1; c = 2;"),
            "t.js:1:14 TypeError: invalid assignment to const 'c':\n"
            "t.js:1:14 const c = 1; c = 2;\n"
            "t.js:1:14 .............^\n");
  JSObject* holder = nullptr;
  PropertyResult result;
  // A lookup here fails with an exception instead of succeeding with nothing found, so the search
  // cannot go on to an enclosing environment.
  EXPECT_FALSE(LookupPropertyById(cx(), env, Key("c"), &holder, &result));
  EXPECT_TRUE(cx()->IsExceptionPending());
  cx()->ClearExceptionIfThrowing();
  EXPECT_FALSE(ReportLexicalErrorForId(cx(), JSMSG_UNINITIALIZED_LEXICAL, Key("u")));
  EXPECT_TRUE(cx()->IsExceptionPending());
  cx()->ClearExceptionIfThrowing();
}

TEST_F(WithOperationsTest, RuntimeLexicalErrorEnvironmentsRefuseKeysThatAreNotNames) {
  NativeObject* env = NewRuntimeLexicalErrorEnvironment(cx(), nullptr, JSMSG_BAD_CONST_ASSIGN);
  ASSERT_NE(env, nullptr);
  // The error message is built around a name, and an integer key is not one. Such a key can only
  // come from a mistake in the engine, so it stops the process.
  EXPECT_DEATH((void)RuntimeLexicalErrorAccess(cx(), env, PropertyKey::Int(1)),
               "RuntimeLexicalErrorObject should only be used with property names");
}

}  // namespace
}  // namespace js

namespace js {
namespace {

// ---- The environment walker ----

// What a walk from the innermost script frame gave, step by step: the scope kind, "+" when the
// step is at an environment, and "|" once the walk has left the frame it started in.
std::string sWalk;

// Starts a walker at the innermost script frame and its current position in the code, so the
// blocks around the call are part of the walk. With no script frame, sWalk stays empty.
bool WalkEnvironments(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                      JS::Value* aResult) {
  StackFrameIter it(aCx);
  sWalk.clear();
  if (!it.done()) {
    bool left = false;
    for (EnvironmentWalker walker(aCx, it.frameHandle(), it.pc()); !walker.done();
         walker.advance()) {
      // The separator is written once, before the first step outside the frame; the flag keeps
      // later steps from adding more.
      if (!walker.insideStartFrame() && !left) {
        sWalk += "| ";
        left = true;
      }
      sWalk += std::to_string(int(ScopeView(walker.scope()).kind()));
      sWalk += walker.atEnvironment() ? "+ " : " ";
    }
  }
  *aResult = JS::UndefinedValue();
  return true;
}

using EnvironmentWalkerTest = EnvironmentTest;

TEST_F(EnvironmentWalkerTest, AFunctionFrameIsLeftAtItsScriptsEnclosingScope) {
  ASSERT_TRUE(DefineHostFunction(cx(), global(), "walk", WalkEnvironments, 0, 0));
  // Function scope (0) with a call object, a block (2) without an environment, then the global
  // scope (12), which is outside the frame.
  EXPECT_EQ(Run("function f(a) { var g = () => a; { let b = 1; walk(); } } f(1);"), "");
  // Reading from the inside out, the block step gives "2 ", the function step "0+ ", then the
  // separator and "12+ ". The local b is not closed over, so only the function has an environment,
  // the call object that holds a.
  EXPECT_EQ(sWalk, "2 0+ | 12+ ");
  // A closed-over block binding gives the block an environment; a function without any
  // environment still walks its scope.
  EXPECT_EQ(Run("function h() { { let c = 1; var k = () => c; walk(); } } h();"), "");
  EXPECT_EQ(sWalk, "2+ 0 | 12+ ");
}

TEST_F(EnvironmentWalkerTest, AFrameInItsPrologueHasNoFunctionEnvironmentsYet) {
  // Both functions are called once so that their scripts are compiled; the loop below needs the
  // scopes of a full script and checks that it is not lazy.
  ASSERT_EQ(Run("function f(a) { var g = () => a; } f(1);"
                "var h = function nl() { var k = () => nl; }; h();"),
            "");
  for (const char* name : {"f", "h"}) {
    JS::Value callee = Get(global(), name);
    ASSERT_TRUE(callee.IsObject());
    BaseScript* script = FunctionScript(callee.ToObjectOrNull());
    ASSERT_TRUE(script && !script->isLazy());
    EXPECT_TRUE(ScriptHasInitialEnvironmentShape(script)) << name;
    EXPECT_EQ(ScriptNeedsNamedLambdaEnvironment(script), name[0] == 'h');
    // The frame is pushed by hand and PushFunctionEnvironments is never called, which leaves it as
    // it would be before its prologue has made the environments.
    InterpreterStack stack;
    JS::Value values[2] = {callee, JS::UndefinedValue()};
    InterpreterFrame* frame = stack.pushInvokeFrame(cx(), CallArgs{values, 0, false});
    ASSERT_NE(frame, nullptr);
    JSObject* outside = GlobalLexicalEnvironment(cx());
    frame->setEnvironmentChain(outside);
    if (ScriptNeedsNamedLambdaEnvironment(script)) {
      // A named-lambda environment already pushed is stepped over with its scope.
      gc::Cell* lambda = static_cast<JSScript*>(script)->gcThingScope(0);
      NativeObject* env = NewNamedLambdaEnvironment(cx(), lambda, callee.ToObjectOrNull(), outside);
      ASSERT_NE(env, nullptr);
      frame->setEnvironmentChain(env);
    }
    // The walk starts at the first instruction. The function's scope says that there is an
    // environment, but the chain does not have it yet, so a walker that trusted the scope would
    // take an outer environment for the call object. It has to begin at the global scope instead.
    EnvironmentWalker walker(cx(), FrameHandle(frame), static_cast<JSScript*>(script)->code());
    ASSERT_FALSE(walker.done());
    EXPECT_FALSE(walker.insideStartFrame()) << name;
    EXPECT_EQ(ScopeView(walker.scope()).kind(), ScopeKind::Global) << name;
    EXPECT_EQ(walker.environment(), outside) << name;
    stack.popFrame(frame);
  }
}

TEST_F(EnvironmentWalkerTest, ANonSyntacticScopeCoversEveryEnvironmentOfTheChain) {
  NativeObject* a = Plain();
  Rooted<JS::Value> ra(cx()->runtime(), RootKind::Value, JS::ObjectValue(a));
  NativeObject* b = Plain();
  Rooted<JS::Value> rb(cx()->runtime(), RootKind::Value, JS::ObjectValue(b));
  EnvironmentObjectList list;
  ASSERT_TRUE(list.envChain.Append(a) && list.envChain.Append(b));
  JSObject* env = BuildNonSyntacticChain(cx(), list);
  ASSERT_NE(env, nullptr);
  // A scope without names, enclosing scope or environment: the walker cannot learn from it how
  // many environments it covers, and has to look at the chain itself.
  gc::Cell* scope = NewScopeWithBindings(cx(), ScopeKind::NonSyntactic, nullptr, nullptr, false, 0);
  ASSERT_NE(scope, nullptr);
  std::vector<JSObject*> seen;
  // Made from an environment and a scope and not from a frame, so no step is inside a start frame.
  EnvironmentWalker walker(cx(), env, scope);
  for (; !walker.done(); walker.advance()) {
    EXPECT_EQ(walker.scope(), scope);
    EXPECT_TRUE(walker.onNonSyntacticEnvironment());
    EXPECT_FALSE(walker.insideStartFrame());
    seen.push_back(walker.environment());
    // A copy walks on by itself.
    EnvironmentWalker copy(walker);
    copy.advance();
    EXPECT_EQ(walker.environment(), seen.back());
  }
  // The non-syntactic lexical environment, the two with environments and the global lexical
  // environment; at the global, which is no environment, the scope moves on.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], env);
  EXPECT_EQ(seen[1]->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull(), a);
  EXPECT_EQ(seen[2]->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull(), b);
  EXPECT_EQ(seen[3], GlobalLexicalEnvironment(cx()));
  // The walk ends with the global still at hand, as the object that follows the last environment.
  EXPECT_EQ(walker.environment(), global());
}

}  // namespace
}  // namespace js
