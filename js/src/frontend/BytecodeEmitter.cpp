#include "js/src/frontend/BytecodeEmitter.h"

#include <math.h>
#include <string.h>

#include <new>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/FoldConstants.h"
#include "js/src/frontend/ObjectTemplate.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/ScopeContext.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/ScopeBindings.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

using PNK = ParseNodeKind;

constexpr ParserAtomRef WellKnown(uint32_t aId) { return kWellKnownAtomBase + aId; }
const ParserAtomRef kArguments = WellKnown(cn::arguments);
const ParserAtomRef kEval = WellKnown(cn::eval);
const ParserAtomRef kDotThis = WellKnown(cn::dot_this);
const ParserAtomRef kDotNewTarget = WellKnown(cn::dot_newTarget);
const ParserAtomRef kDotInitializers = WellKnown(cn::dot_initializers);
const ParserAtomRef kDotStaticInitializers = WellKnown(cn::dot_staticInitializers);
const ParserAtomRef kDotFieldKeys = WellKnown(cn::dot_fieldKeys);
const ParserAtomRef kDotStaticFieldKeys = WellKnown(cn::dot_staticFieldKeys);
const ParserAtomRef kDotPrivateBrand = WellKnown(cn::dot_privateBrand);
const ParserAtomRef kConstructor = WellKnown(cn::constructor);
const ParserAtomRef kPrototype = WellKnown(cn::prototype);
const ParserAtomRef kAnonymous = WellKnown(cn::anonymous);
const ParserAtomRef kNoPrivateGetter = WellKnown(cn::NoPrivateGetter);
constexpr uint8_t kBuiltinFunctionPrototype = 6;
const ParserAtomRef kLength = WellKnown(cn::length);
const ParserAtomRef kNext = WellKnown(cn::next);
const ParserAtomRef kDone = WellKnown(cn::done);
const ParserAtomRef kValue = WellKnown(cn::value);
const ParserAtomRef kDotGenerator = WellKnown(cn::dot_generator);
const ParserAtomRef kReturn = WellKnown(cn::return_);
const ParserAtomRef kThrow = WellKnown(cn::throw_);
const ParserAtomRef kProto = WellKnown(cn::proto);
const ParserAtomRef kCopyDataProperties = WellKnown(cn::CopyDataProperties);
const ParserAtomRef kCopyDataPropertiesUnfiltered = WellKnown(cn::CopyDataPropertiesUnfiltered);
// A module's environment holds its module record in this binding, the first one.
const ParserAtomRef kStarNamespace = WellKnown(cn::star_namespace);
const ParserAtomRef kDefault = WellKnown(cn::default_);
constexpr uint8_t kAsyncIteratorSymbol = 11;
constexpr uint8_t kCheckIsObjReturnResult = 1;
constexpr uint8_t kCheckIsObjAsyncIteratorMethodResult = 4;
constexpr uint8_t kTryNoteCatch = 0;
constexpr uint8_t kTryNoteFinally = 1;
constexpr uint8_t kTryNoteForIn = 2;
constexpr uint8_t kTryNoteDestructuring = 3;
constexpr uint8_t kTryNoteForOfIterClose = 5;
// Completion kinds of CloseIter and resume kinds of ResumeKind.
constexpr uint8_t kCompletionNormal = 0, kCompletionReturn = 1, kCompletionThrow = 2;
constexpr uint8_t kResumeNext = 0, kResumeThrow = 1, kResumeReturn = 2;
// Immutable script flags set by self-hosted intrinsics.
constexpr uint32_t kScriptUsesArgumentIntrinsics = 0x40000000;
constexpr uint32_t kScriptIsFunction = 0x4;
constexpr uint32_t kScriptSelfHosted = 0x8;
constexpr uint32_t kScriptIsRunOnce = 0x80;
constexpr uint32_t kScriptStrict = 0x100;
constexpr uint32_t kScriptIsAsync = 0x4000;
constexpr uint32_t kScriptIsGenerator = 0x8000;
constexpr uint32_t kScriptIsInlinableLargeFunction = 0x10000000;
constexpr uint32_t kScriptNeedsArgsObj = 0x4000000;
constexpr uint32_t kScriptHasMappedArgsObj = 0x8000000;
constexpr uint8_t kIteratorSymbol = 1;
constexpr uint8_t kCheckIsObjNextResult = 0;
constexpr uint8_t kCheckIsObjIteratorMethodResult = 3;
constexpr uint8_t kTryNoteForOf = 4;

constexpr uint32_t kSlotLimit = 0x1000000;
constexpr uint32_t kMaxBytecodeLength = 0x7FFFFFFF;

// --- Scope analysis --------------------------------------------------------------------------

struct AFunction;

struct ABinding {
  ParserAtomRef atom;
  BindingKind kind;
  bool closedOver;
  BindingLocation location;
  uint32_t argumentPosition = 0;  // formal parameters: the argument slot (the last one wins)
  bool topLevelFunction = false;  // a var binding made by a top-level function declaration
  bool parameter = false;         // a name the parameter list binds
};

struct AScope {
  ScopeKind kind = ScopeKind::Lexical;
  AScope* enclosing = nullptr;
  AFunction* function = nullptr;
  const ParseNode* node = nullptr;
  EngineVector<ABinding, 4> bindings;
  bool hasEnvironment = false;
  uint32_t firstFrameSlot = 0;
  uint32_t nextFrameSlot = 0;
  uint32_t environmentSlots = 0;
  bool hasDisposables = false;  // a using declaration: the block disposes on every exit
  bool asyncDisposal = false;   // an await using declaration: the disposal awaits
  // The lexical declarations of a function body that declares resources, in a block of their
  // own so that an environment holds the resources; functions stay in the function's scope.
  bool functionBody = false;
  // The scope of a catch clause whose parameter is a single name: eval code may declare a var
  // of that name.
  bool simpleCatch = false;

  // Binding positions by name: 24 scanned in order, then hashed.
  PooledNameMap* names = nullptr;

  ABinding* Find(ParserAtomRef aAtom) {
    if (!names) return nullptr;
    const uint64_t* index = names->Lookup(aAtom);
    return index ? &bindings[size_t(*index)] : nullptr;
  }
};

struct AFunction {
  FunctionBox* box = nullptr;  // null for the top level
  AFunction* enclosing = nullptr;
  AScope* scope = nullptr;
  bool isArrow = false;
  bool strict = false;
  bool sloppyEval = false;  // a non-strict direct eval can add bindings to the function
  bool usesThis = false;
  bool thisBinding = false;  // an inner arrow reads this through ".this"
  bool newTargetBinding = false;
  bool argumentsBinding = false;
  // A derived class's constructor: `this` lives in ".this", unset until super() returns.
  bool derivedConstructor = false;
  AScope* namedLambda = nullptr;  // the scope of a function expression's own name
  // A function whose parameters hold expressions keeps the vars and lexical declarations of
  // its body apart from the parameters, which closures in those expressions see.
  AScope* bodyVar = nullptr;
  // A non-strict function holding a direct eval keeps the lexical declarations of its body in
  // an environment of their own below the call object, where the eval's vars meet them.
  AScope* bodyLexical = nullptr;
  bool parameterExpressions = false;
  AScope* evalLexical = nullptr;  // eval code: the scope of its top-level lexical declarations
  bool module = false;            // module code: the top scope is the module's environment
  bool moduleAwaits = false;      // module code whose top level awaits: it runs as an async body
  // A class with private accessors lies inside: their installers are emitted with the class, so
  // this function is never left lazy.
  bool holdsAccessorInstaller = false;
  // The scope the function's definition is emitted in when that is not the scope it is declared
  // in: instance field initialisers are made inside the scope of the class's ".initializers".
  AScope* emittedIn = nullptr;
  uint32_t frameSlots = 0;
  EngineVector<AScope*, 4> scopes;
  // The functions directly inside, in source order: the inner functions of a lazy record.
  EngineVector<AFunction*, 2> children;
};

bool IsLexicalDeclaration(PNK aKind) {
  return aKind == PNK::LetDeclaration || aKind == PNK::ConstDeclaration;
}

// The function node a statement-list item declares (also through an export), or null; an
// anonymous default export declaration binds *aBinding instead of its name.
ParseNode* HoistedFunctionOf(ParseNode* aItem, ParserAtomRef* aBinding = nullptr) {
  if (aBinding) *aBinding = kNullAtom;
  if (aItem->isKind(PNK::ExportDefault) && aItem->u.kids.kid2) {
    ParseNode* value = aItem->u.kids.kid1;
    if (!value->isKind(PNK::Function) ||
        value->u.function.box->syntaxKind != FunctionSyntaxKind::Statement) {
      return nullptr;
    }
    if (aBinding) *aBinding = aItem->u.kids.kid2->u.name.atom;
    return value;
  }
  if (aItem->isKind(PNK::ExportDeclaration) || aItem->isKind(PNK::ExportDefault)) {
    aItem = aItem->u.kids.kid1;
  }
  if (aItem->isKind(PNK::Function) && aBinding) *aBinding = aItem->u.function.box->name;
  return aItem->isKind(PNK::Function) ? aItem : nullptr;
}


// The target of a pattern element without its default.
ParseNode* WithoutDefault(ParseNode* aTarget) {
  return aTarget->isKind(PNK::Assignment) || aTarget->isKind(PNK::Initialization)
             ? aTarget->u.kids.kid1
             : aTarget;
}

// The member list of a class node and the element holding its constructor (a lexical scope
// around the constructor's member, or the member itself).
struct ClassParts {
  ParseNode* classScope;  // binds the inner name
  ParseNode* bodyScope;   // binds the private names and the hidden class bindings
  ParseNode* members;
  ParseNode* constructorElement = nullptr;
  ParseNode* constructor = nullptr;  // the function node
};

ClassParts PartsOf(ParseNode* aClass) {
  ClassParts parts{aClass->u.kids.kid3, aClass->u.kids.kid3->u.scope.body,
                   aClass->u.kids.kid3->u.scope.body->u.scope.body};
  for (ParseNode* e = parts.members->u.list.head; e; e = e->next) {
    ParseNode* m = e->isKind(PNK::LexicalScope) ? e->u.scope.body : e;
    if (!(m->isKind(PNK::MethodDefinition) || m->isKind(PNK::DefaultConstructorDefinition)) ||
        (m->flags & kMemberStatic)) {
      continue;
    }
    ParseNode* fn = m->u.kids.kid2;
    FunctionSyntaxKind kind = fn->u.function.box->syntaxKind;
    if (kind == FunctionSyntaxKind::ClassConstructor ||
        kind == FunctionSyntaxKind::DerivedClassConstructor) {
      parts.constructorElement = e;
      parts.constructor = fn;
      break;
    }
  }
  return parts;
}

bool IsPrivateAccessor(const ParseNode* aMember) {
  return aMember->isKind(PNK::MethodDefinition) && aMember->u.kids.kid1->isKind(PNK::PrivateName) &&
         (aMember->flags & (kMemberGetter | kMemberSetter));
}

// An anonymous function or arrow given as the initial value of a name takes the name, also
// through parentheses (a comma expression is no function and takes none).
bool IsAnonymousClass(ParseNode* aValue) {
  if (!aValue->isKind(PNK::ClassDeclaration) || aValue->u.kids.kid1) return false;
  ParseNode* ctor = PartsOf(aValue).constructor;
  return ctor && ctor->u.function.box->name == kNullAtom;
}

// An anonymous class's constructor takes the name.
void NameAnonymousClass(ParseNode* aValue, ParserAtomRef aName) {
  if (!IsAnonymousClass(aValue)) return;
  FunctionBox* box = PartsOf(aValue).constructor->u.function.box;
  box->name = aName;
  box->flags |= kFunHasInferredName;
}

void NameAnonymousFunction(ParseNode* aValue, const ParseNode* aTarget) {
  if (aTarget->isInParens()) return;  // `(x) = function() {}` leaves the function unnamed
  if (aTarget->isKind(PNK::Name) && aValue->isKind(PNK::ClassDeclaration)) {
    NameAnonymousClass(aValue, aTarget->u.name.atom);
    return;
  }
  if (aTarget->isKind(PNK::Name) && aValue->isKind(PNK::Function) &&
      aValue->u.function.box->name == kNullAtom) {
    aValue->u.function.box->name = aTarget->u.name.atom;
    aValue->u.function.box->flags |= kFunHasInferredName;
  }
}

// Calls aVisit for every name a binding pattern declares, in source order.
template <typename F>
bool ForEachBoundName(const ParseNode* aPattern, F&& aVisit) {
  const ParseNode* p = WithoutDefault(const_cast<ParseNode*>(aPattern));
  switch (p->kind) {
    case PNK::Name:
      return aVisit(p);
    case PNK::Spread:
      return ForEachBoundName(p->u.kids.kid1, aVisit);
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      for (const ParseNode* e = p->u.list.head; e; e = e->next) {
        if (e->isKind(PNK::Elision)) continue;
        const ParseNode* target = e;
        if (e->isKind(PNK::PropertyDefinition) || e->isKind(PNK::Shorthand)) {
          target = e->u.kids.kid2;
        }
        if (!ForEachBoundName(target, aVisit)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Whether a binding pattern or parameter holds an expression that runs when it is bound: a
// default value or a computed property key.
bool ContainsExpression(const ParseNode* aTarget) {
  switch (aTarget->kind) {
    case PNK::Name:
    case PNK::Elision:
      return false;
    case PNK::Assignment:
    case PNK::Initialization:
      return true;
    case PNK::Spread:
      return ContainsExpression(aTarget->u.kids.kid1);
    case PNK::Shorthand:
      return ContainsExpression(aTarget->u.kids.kid2);
    case PNK::PropertyDefinition:
      return aTarget->u.kids.kid1->isKind(PNK::ComputedPropertyName) ||
             ContainsExpression(aTarget->u.kids.kid2);
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      for (const ParseNode* e = aTarget->u.list.head; e; e = e->next) {
        if (ContainsExpression(e)) return true;
      }
      return false;
    default:
      return true;
  }
}

// What a class constructor runs on the new instance before its body: the private brand, and
// how many member initialisers (instance fields and private accessor installers).
struct MemberInitializerSummary {
  bool hasPrivateBrand = false;
  uint32_t count = 0;
};

// The members of a class body that become initialisers, and whether the class has a brand.
MemberInitializerSummary CountMemberInitializers(const ParseNode* aMembers, bool aStatic) {
  MemberInitializerSummary summary;
  for (const ParseNode* e = aMembers->u.list.head; e; e = e->next) {
    const ParseNode* m = e->isKind(PNK::LexicalScope) ? e->u.scope.body : e;
    bool isStatic = m->flags & kMemberStatic;
    if (m->isKind(PNK::MethodDefinition) && m->u.kids.kid1->isKind(PNK::PrivateName) &&
        !isStatic) {
      summary.hasPrivateBrand = true;
      if (!aStatic && (m->flags & (kMemberGetter | kMemberSetter))) ++summary.count;
    } else if (m->isKind(PNK::FieldDefinition) && isStatic == aStatic) {
      ++summary.count;
    } else if (m->isKind(PNK::ClassStaticBlock) && aStatic) {
      ++summary.count;
    }
  }
  return summary;
}

// Owns the analysis records of one compilation and answers, per tree node, the scope it opens.
class ScopeAnalysis {
 public:
  ScopeAnalysis(CompilationContext* aCx, EmitterErrorReporter* aReporter)
      : mCx(aCx), mReporter(aReporter), mArena(aCx) {}
  ~ScopeAnalysis() {
    for (AScope* s : mAllScopes) {
      if (s->names) {
        s->names->Reset();
        mCx->NameCollections()->ReturnMap(s->names);
      }
      s->~AScope();
    }
    for (AFunction* f : mAllFunctions) f->~AFunction();
  }

  bool AnalyzeScript(ParseNode* aRoot, bool aStrict, bool aEval);
  bool AnalyzeModule(ParseNode* aRoot);
  AScope* ScopeOf(const ParseNode* aNode) const {
    auto p = mScopes.Find(aNode);
    return p.Found() ? p->value : nullptr;
  }
  AFunction* FunctionOf(const FunctionBox* aBox) const {
    auto p = mFunctions.Find(aBox);
    return p.Found() ? p->value : nullptr;
  }
  AFunction* TopLevel() const { return mTop; }
  const EngineVector<AFunction*, 8>& AllFunctions() const { return mAllFunctions; }
  MemberInitializerSummary SummaryOf(const FunctionBox* aConstructor) const {
    auto p = mSummaries.Find(aConstructor);
    return p.Found() ? p->value : MemberInitializerSummary{};
  }

 private:
  bool NotYet(const ParseNode* aNode, const char* aWhat) {
    return mReporter->ReportAt(aNode->begin, JSMSG_SUPPORT_NOT_ENABLED, aWhat);
  }
  bool OutOfMemory() {
    mCx->OnOutOfMemory();
    return false;
  }
  AScope* NewScope(ScopeKind aKind, AScope* aEnclosing, AFunction* aFunction,
                   const ParseNode* aNode);
  AFunction* NewFunction(FunctionBox* aBox, AFunction* aEnclosing);
  bool Declare(AScope* aScope, ParserAtomRef aAtom, BindingKind aKind);
  // Declares every name of a declaration list's items (patterns included).
  bool DeclareAll(AScope* aScope, const ParseNode* aList, BindingKind aKind) {
    for (const ParseNode* item = aList->u.list.head; item; item = item->next) {
      bool ok = ForEachBoundName(item, [&](const ParseNode* aName) {
        return Declare(aScope, aName->u.name.atom, aKind);
      });
      if (!ok) return false;
    }
    return true;
  }
  bool CollectVars(AScope* aVarScope, const ParseNode* aNode, bool aTopLevel);
  bool CollectLexicals(AScope* aScope, const ParseNode* aList);
  // Block-level functions of sloppy code also bind their name as a var of the function or
  // script (web compatibility) unless that var would clash with a lexical declaration or a
  // parameter. CollectVars gathers the functions no enclosing block rules out; SettleAnnexB
  // decides the rest once the var scope's own declarations are known.
  bool AddAnnexBCandidate(const ParseNode* aFun);
  bool SettleAnnexB(AScope* aVarScope, AScope* aParameters, AScope* aLexical, bool aStrict);
  static bool BindsLexically(const ParseNode* aNode, ParserAtomRef aAtom);
  bool Visit(ParseNode* aNode);
  bool VisitFunction(ParseNode* aFun);
  bool VisitClass(ParseNode* aClass);
  bool DeclareScopeData(AScope* aScope, const ScopeData* aData, BindingKind aKind) {
    for (uint32_t i = 0; aData && i < aData->count; ++i) {
      if (!Declare(aScope, aData->names[i], aKind)) return false;
    }
    return true;
  }
  bool Reference(ParserAtomRef aAtom);
  bool AssignSlots(AFunction* aFunction);

 public:
  // Direct eval code: the lexical names of the caller's scopes between the eval and its
  // variables object, which block-level functions of the eval may not also bind as vars.
  EngineVector<ParserAtomRef, 8> mCallerLexicals;

 private:
  CompilationContext* mCx;
  EmitterErrorReporter* mReporter;
  NodeArena mArena;
  AFunction* mTop = nullptr;
  AFunction* mFunction = nullptr;
  AScope* mScope = nullptr;
  EngineVector<AScope*, 16> mAllScopes;
  EngineVector<AFunction*, 8> mAllFunctions;
  EngineHashMap<const ParseNode*, AScope*> mScopes;
  EngineHashMap<const FunctionBox*, AFunction*> mFunctions;
  EngineHashMap<const FunctionBox*, MemberInitializerSummary> mSummaries;
  // While CollectVars walks a body: the blocks, lexical for-heads and catch clauses around the
  // current statement, and the block-level functions that may bind a var.
  EngineVector<const ParseNode*, 8> mEnclosingBlocks;
  EngineVector<FunctionBox*, 8> mAnnexBCandidates;
};

AScope* ScopeAnalysis::NewScope(ScopeKind aKind, AScope* aEnclosing, AFunction* aFunction,
                                const ParseNode* aNode) {
  void* p = mArena.Allocate(sizeof(AScope));
  if (!p) return nullptr;
  AScope* s = new (p) AScope();
  s->kind = aKind;
  s->enclosing = aEnclosing;
  s->function = aFunction;
  s->node = aNode;
  if (!mAllScopes.Append(s) || !aFunction->scopes.Append(s) ||
      (aNode && !mScopes.Put(aNode, s))) {
    s->~AScope();
    mCx->OnOutOfMemory();
    return nullptr;
  }
  return s;
}

AFunction* ScopeAnalysis::NewFunction(FunctionBox* aBox, AFunction* aEnclosing) {
  void* p = mArena.Allocate(sizeof(AFunction));
  if (!p) return nullptr;
  AFunction* f = new (p) AFunction();
  f->box = aBox;
  f->enclosing = aEnclosing;
  if (!mAllFunctions.Append(f) || (aBox && !mFunctions.Put(aBox, f)) ||
      (aEnclosing && !aEnclosing->children.Append(f))) {
    if (!mAllFunctions.Empty() && mAllFunctions.Back() == f) mAllFunctions.PopBack();
    f->~AFunction();
    mCx->OnOutOfMemory();
    return nullptr;
  }
  return f;
}

bool ScopeAnalysis::Declare(AScope* aScope, ParserAtomRef aAtom, BindingKind aKind) {
  if (ABinding* b = aScope->Find(aAtom)) {
    // A function declaration or a later var of the same name keeps the first binding.
    if (aKind == BindingKind::FormalParameter) b->kind = aKind;
    return true;
  }
  if (!aScope->names) {
    aScope->names = mCx->NameCollections()->AcquireMap(mCx);
    if (!aScope->names) return false;
  }
  if (!aScope->names->Put(aAtom, aScope->bindings.Length()) ||
      !aScope->bindings.Append(ABinding{aAtom, aKind, false, {}})) {
    return OutOfMemory();
  }
  return true;
}

// Var declarations and body-level function declarations hoist to the var scope; blocks and
// statements are searched, inner functions are not.
bool ScopeAnalysis::CollectVars(AScope* aVarScope, const ParseNode* aNode, bool aTopLevel) {
  if (!aNode) return true;
  char here = 0;
  if (!mCx->CheckRecursion(&here)) {
    return mReporter->ReportAt(aNode->begin, JSMSG_OVER_RECURSED, nullptr);
  }
  switch (aNode->kind) {
    case PNK::VarDeclaration:
      for (const ParseNode* item = aNode->u.list.head; item; item = item->next) {
        bool ok = ForEachBoundName(item, [&](const ParseNode* aName) {
          return Declare(aVarScope, aName->u.name.atom, BindingKind::Var);
        });
        if (!ok) return false;
      }
      return true;
    case PNK::Function:
      if (aTopLevel && aNode->u.function.box->syntaxKind == FunctionSyntaxKind::Statement &&
          aNode->u.function.box->name != kNullAtom) {
        if (!Declare(aVarScope, aNode->u.function.box->name, BindingKind::Var)) return false;
        aVarScope->Find(aNode->u.function.box->name)->topLevelFunction = true;
      }
      return true;
    case PNK::StatementList:
      for (const ParseNode* s = aNode->u.list.head; s; s = s->next) {
        if (!aTopLevel && s->isKind(PNK::Function) && !AddAnnexBCandidate(s)) return false;
        if (!CollectVars(aVarScope, s, aTopLevel)) return false;
      }
      return true;
    case PNK::ExportDeclaration:
      return CollectVars(aVarScope, aNode->u.kids.kid1, aTopLevel);
    case PNK::ExportDefault:
      return aNode->u.kids.kid2 || CollectVars(aVarScope, aNode->u.kids.kid1, aTopLevel);
    case PNK::LexicalScope: {
      if (!mEnclosingBlocks.Append(aNode)) return OutOfMemory();
      // `if (a) function f() {}` in sloppy code: the function is the block's only statement.
      const ParseNode* body = aNode->u.scope.body;
      bool ok = (!body->isKind(PNK::Function) || AddAnnexBCandidate(body)) &&
                CollectVars(aVarScope, body, false);
      mEnclosingBlocks.PopBack();
      return ok;
    }
    case PNK::LabeledStatement:
      return CollectVars(aVarScope, aNode->u.labeled.statement, false);
    case PNK::IfStatement:
      return CollectVars(aVarScope, aNode->u.kids.kid2, false) &&
             CollectVars(aVarScope, aNode->u.kids.kid3, false);
    case PNK::WhileStatement:
    case PNK::WithStatement:
      return CollectVars(aVarScope, aNode->u.kids.kid2, false);
    case PNK::DoWhileStatement:
      return CollectVars(aVarScope, aNode->u.kids.kid1, false);
    case PNK::ForStatement:
      if (aNode->u.kids.kid1->u.kids.kid1 &&
          !aNode->u.kids.kid1->u.kids.kid1->isKind(PNK::VarDeclaration)) {
        // A lexical head binds its names around the body.
        if (!mEnclosingBlocks.Append(aNode->u.kids.kid1->u.kids.kid1)) return OutOfMemory();
        bool ok = CollectVars(aVarScope, aNode->u.kids.kid2, false);
        mEnclosingBlocks.PopBack();
        return ok;
      }
      return CollectVars(aVarScope, aNode->u.kids.kid1->u.kids.kid1, false) &&
             CollectVars(aVarScope, aNode->u.kids.kid2, false);
    case PNK::SwitchStatement:
      return CollectVars(aVarScope, aNode->u.kids.kid2, false);
    case PNK::CaseClause:
      return CollectVars(aVarScope, aNode->u.kids.kid2, false);
    case PNK::TryStatement:
      return CollectVars(aVarScope, aNode->u.kids.kid1, false) &&
             CollectVars(aVarScope, aNode->u.kids.kid2, false) &&
             CollectVars(aVarScope, aNode->u.kids.kid3, false);
    case PNK::CatchClause:
      return CollectVars(aVarScope, aNode->u.kids.kid2, false);
    default:
      return true;
  }
}

// Whether a block (its statement list or switch cases), a lexical declaration list or a
// catch clause declares aAtom lexically. A catch parameter that is a plain name does not count:
// a var may repeat it.
bool ScopeAnalysis::BindsLexically(const ParseNode* aNode, ParserAtomRef aAtom) {
  auto names = [aAtom](const ParseNode* aPattern) {
    bool found = false;
    ForEachBoundName(aPattern, [&](const ParseNode* aName) {
      if (aName->u.name.atom == aAtom) found = true;
      return true;
    });
    return found;
  };
  if (aNode->isKind(PNK::LexicalScope)) {
    const ParseNode* body = aNode->u.scope.body;
    if (body->isKind(PNK::Function)) return body->u.function.box->name == aAtom;
    if (body->isKind(PNK::CatchClause)) {
      const ParseNode* param = body->u.kids.kid1;
      return param && !param->isKind(PNK::Name) && names(param);
    }
    if (!body->isKind(PNK::StatementList)) return false;
    auto declares = [&](const ParseNode* s) {
      if (IsLexicalDeclaration(s->kind) || s->isKind(PNK::UsingDeclaration) ||
          s->isKind(PNK::AwaitUsingDeclaration)) {
        for (const ParseNode* d = s->u.list.head; d; d = d->next) {
          if (names(d)) return true;
        }
        return false;
      }
      if (s->isKind(PNK::ClassDeclaration)) {
        return s->u.kids.kid1 && s->u.kids.kid1->u.kids.kid1 &&
               s->u.kids.kid1->u.kids.kid1->u.name.atom == aAtom;
      }
      return s->isKind(PNK::Function) && s->u.function.box->name == aAtom;
    };
    for (const ParseNode* item = body->u.list.head; item; item = item->next) {
      if (item->isKind(PNK::CaseClause)) {
        const ParseNode* list = item->u.kids.kid2;
        for (const ParseNode* s = list ? list->u.list.head : nullptr; s; s = s->next) {
          if (declares(s)) return true;
        }
      } else if (declares(item)) {
        return true;
      }
    }
    return false;
  }
  if (IsLexicalDeclaration(aNode->kind) || aNode->isKind(PNK::UsingDeclaration) ||
      aNode->isKind(PNK::AwaitUsingDeclaration)) {
    for (const ParseNode* d = aNode->u.list.head; d; d = d->next) {
      if (names(d)) return true;
    }
  }
  return false;
}

bool ScopeAnalysis::AddAnnexBCandidate(const ParseNode* aFun) {
  FunctionBox* box = aFun->u.function.box;
  if (box->syntaxKind != FunctionSyntaxKind::Statement || box->name == kNullAtom ||
      (box->flags & (kFunIsGenerator | kFunIsAsync))) {
    return true;
  }
  // The function's own block binds it; the blocks around that one must not bind the name.
  size_t count = mEnclosingBlocks.Length();
  for (size_t i = 0; i + 1 < count; ++i) {
    if (BindsLexically(mEnclosingBlocks[i], box->name)) return true;
  }
  return mAnnexBCandidates.Append(box) || OutOfMemory();
}

bool ScopeAnalysis::SettleAnnexB(AScope* aVarScope, AScope* aParameters, AScope* aLexical,
                                 bool aStrict) {
  for (FunctionBox* box : mAnnexBCandidates) {
    if (aStrict) break;
    ParserAtomRef name = box->name;
    ABinding* existing = aVarScope->Find(name);
    if (existing && (existing->kind == BindingKind::Let || existing->kind == BindingKind::Const ||
                     existing->parameter)) {
      continue;
    }
    ABinding* parameter = aParameters ? aParameters->Find(name) : nullptr;
    if (parameter && parameter->parameter) continue;
    // A function's arguments object keeps its binding; the name is not rebound as a var.
    if (aParameters && name == kArguments) continue;
    if (aLexical && aLexical->Find(name)) continue;
    bool callerLexical = false;
    for (ParserAtomRef caller : mCallerLexicals) callerLexical |= caller == name;
    if (callerLexical) continue;
    if (!Declare(aVarScope, name, BindingKind::Var)) return false;
    box->flags |= kFunAnnexBVar;
  }
  mAnnexBCandidates.Clear();
  return true;
}

// The let, const and function declarations directly in a statement list (or a switch's cases).
bool ScopeAnalysis::CollectLexicals(AScope* aScope, const ParseNode* aList) {
  if (!aList) return true;
  if (aList->isKind(PNK::Function)) {
    FunctionBox* box = aList->u.function.box;
    return box->name == kNullAtom || Declare(aScope, box->name, BindingKind::Let);
  }
  if (!aList->isKind(PNK::StatementList)) return true;
  for (const ParseNode* item = aList->u.list.head; item; item = item->next) {
    const ParseNode* s = item;
    if (s->isKind(PNK::CaseClause)) {
      if (!CollectLexicals(aScope, s->u.kids.kid2)) return false;
      continue;
    }
    if (s->isKind(PNK::ImportDeclaration)) {
      // Import bindings are resolved through the module record, not held in its environment.
      for (const ParseNode* spec = s->u.kids.kid1->u.list.head; spec; spec = spec->next) {
        const ParseNode* local = spec->isKind(PNK::ImportNamespaceSpecifier) ? spec->u.kids.kid1
                                                                             : spec->u.kids.kid2;
        if (!Declare(aScope, local->u.name.atom, BindingKind::Import)) return false;
      }
      continue;
    }
    if (s->isKind(PNK::ExportDefault) && s->u.kids.kid2) {
      if (!Declare(aScope, s->u.kids.kid2->u.name.atom, BindingKind::Const)) return false;
      continue;
    }
    if (s->isKind(PNK::ExportDeclaration) || s->isKind(PNK::ExportDefault)) {
      s = s->u.kids.kid1;
      if (s->isKind(PNK::VarDeclaration) || s->isKind(PNK::Function) ||
          s->isKind(PNK::ExportSpecifierList)) {
        continue;
      }
    }
    if (IsLexicalDeclaration(s->kind)) {
      BindingKind kind = s->isKind(PNK::ConstDeclaration) ? BindingKind::Const : BindingKind::Let;
      if (!DeclareAll(aScope, s, kind)) return false;
    } else if (s->isKind(PNK::UsingDeclaration) || s->isKind(PNK::AwaitUsingDeclaration)) {
      if (!DeclareAll(aScope, s, BindingKind::Const)) return false;
      aScope->hasDisposables = true;
      if (s->isKind(PNK::AwaitUsingDeclaration)) aScope->asyncDisposal = true;
    } else if (s->isKind(PNK::ClassDeclaration) && s->u.kids.kid1 &&
               s->u.kids.kid1->u.kids.kid1) {
      if (!Declare(aScope, s->u.kids.kid1->u.kids.kid1->u.name.atom, BindingKind::Let)) {
        return false;
      }
    } else if (s->isKind(PNK::Function) && aScope->kind != ScopeKind::Function &&
               !aScope->functionBody &&
               aScope->kind != ScopeKind::Global && aScope != mTop->evalLexical &&
               aScope != aScope->function->bodyLexical) {
      FunctionBox* box = s->u.function.box;
      if (box->name != kNullAtom && !Declare(aScope, box->name, BindingKind::Let)) return false;
    }
  }
  return true;
}

// A use of aAtom in the current scope: bindings reached across a function boundary, a with
// statement or a direct eval are closed over.
bool ScopeAnalysis::Reference(ParserAtomRef aAtom) {
  bool throughWith = false;
  for (AScope* s = mScope; s; s = s->enclosing) {
    bool crossed = throughWith || s->function != mFunction;
    if (ABinding* b = s->Find(aAtom)) {
      if (crossed) b->closedOver = true;
      // A var named arguments starts out as the arguments object.
      if (aAtom == kArguments && s->kind == ScopeKind::Function && b->kind == BindingKind::Var &&
          !s->function->isArrow && s->function->box) {
        s->function->argumentsBinding = true;
      }
      return true;
    }
    if (s->kind == ScopeKind::With) throughWith = true;
    if (s->kind == ScopeKind::Function) {
      AFunction* f = s->function;
      if (!f->isArrow && f->box && aAtom == kArguments) {
        f->argumentsBinding = true;
        if (!Declare(s, kArguments, BindingKind::Var)) return false;
        if (crossed) s->Find(kArguments)->closedOver = true;
        return true;
      }
    }
  }
  return true;
}

bool ScopeAnalysis::AnalyzeModule(ParseNode* aRoot) {
  mTop = NewFunction(nullptr, nullptr);
  if (!mTop) return false;
  mTop->strict = true;
  mTop->module = true;
  AScope* module = NewScope(ScopeKind::Lexical, nullptr, mTop, nullptr);
  if (!module) return false;
  mTop->scope = module;
  mFunction = mTop;
  mScope = module;
  if (!Declare(module, kStarNamespace, BindingKind::Synthetic)) return false;
  // A module that awaits keeps the generator object of its body beside its bindings.
  mTop->moduleAwaits = aRoot && (aRoot->flags & kNodeModuleAwaits);
  if (mTop->moduleAwaits && !Declare(module, kDotGenerator, BindingKind::Var)) return false;
  if (!CollectVars(module, aRoot, true) || !CollectLexicals(module, aRoot) ||
      !SettleAnnexB(module, nullptr, nullptr, true) || !Visit(aRoot)) {
    return false;
  }
  // Every binding of the module lives in its environment, where importers read it.
  for (ABinding& b : module->bindings) b.closedOver = b.kind != BindingKind::Import;
  return AssignSlots(mTop);
}

bool ScopeAnalysis::AnalyzeScript(ParseNode* aRoot, bool aStrict, bool aEval) {
  mTop = NewFunction(nullptr, nullptr);
  if (!mTop) return false;
  mTop->strict = aStrict;
  ScopeKind kind = !aEval ? ScopeKind::Global : aStrict ? ScopeKind::StrictEval : ScopeKind::Eval;
  AScope* global = NewScope(kind, nullptr, mTop, nullptr);
  if (!global) return false;
  mTop->scope = global;
  mFunction = mTop;
  mScope = global;
  if (!CollectVars(global, aRoot, true)) return false;
  // Eval code keeps its lexical declarations in a block of its own inside its var scope.
  AScope* lexical = global;
  if (aEval) {
    lexical = NewScope(ScopeKind::Lexical, global, mTop, nullptr);
    if (!lexical) return false;
    mTop->evalLexical = lexical;
    mScope = lexical;
  }
  if (!CollectLexicals(lexical, aRoot) ||
      !SettleAnnexB(global, nullptr, aEval ? lexical : nullptr, aStrict)) {
    return false;
  }
  return Visit(aRoot) && AssignSlots(mTop);
}

bool ScopeAnalysis::VisitFunction(ParseNode* aFun) {
  FunctionBox* box = aFun->u.function.box;
  AFunction* f = NewFunction(box, mFunction);
  if (!f) return false;
  f->isArrow = box->syntaxKind == FunctionSyntaxKind::Arrow;
  f->strict = box->flags & kFunStrict;
  // A named function expression's own name lives in a scope of its own around the function.
  AScope* outer = mScope;
  // (A name inferred or guessed from the function's position binds nothing inside it.)
  if (box->syntaxKind == FunctionSyntaxKind::Expression && box->name != kNullAtom &&
      !(box->flags & (kFunHasInferredName | kFunHasGuessedName))) {
    AScope* lambda = NewScope(f->strict ? ScopeKind::StrictNamedLambda : ScopeKind::NamedLambda,
                              mScope, f, nullptr);
    if (!lambda || !Declare(lambda, box->name, BindingKind::NamedLambdaSelf)) return false;
    f->namedLambda = lambda;
    outer = lambda;
  }
  AScope* scope = NewScope(ScopeKind::Function, outer, f, aFun);
  if (!scope) return false;
  f->scope = scope;
  ParseNode* params = aFun->u.function.body;
  ParseNode* body = nullptr;
  uint32_t position = 0;
  for (ParseNode* p = params->u.list.head; p; p = p->next, ++position) {
    if (!p->next) {
      body = p;
      break;
    }
    ParseNode* target = p;
    if (target->isKind(PNK::Spread)) target = target->u.kids.kid1;
    if (target->isKind(PNK::Assignment)) target = target->u.kids.kid1;
    if (!target->isKind(PNK::Name)) {
      // A pattern's names are the function's own variables, set from the argument.
      bool ok = ForEachBoundName(target, [&](const ParseNode* aName) {
        if (!Declare(scope, aName->u.name.atom, BindingKind::Var)) return false;
        scope->Find(aName->u.name.atom)->parameter = true;
        return true;
      });
      if (!ok) return false;
      continue;
    }
    if (!Declare(scope, target->u.name.atom, BindingKind::FormalParameter)) return false;
    scope->Find(target->u.name.atom)->argumentPosition = position;
    scope->Find(target->u.name.atom)->parameter = true;
  }
  // A derived constructor's this is set by its super() call.
  if (box->syntaxKind == FunctionSyntaxKind::DerivedClassConstructor) {
    f->derivedConstructor = true;
    if (!Declare(scope, kDotThis, BindingKind::Var)) return false;
  }
  // Generators and async functions keep their generator object in a binding of the body.
  if ((box->flags & (kFunIsGenerator | kFunIsAsync)) &&
      !Declare(scope, kDotGenerator, BindingKind::Var)) {
    return false;
  }
  bool blockBody = body && body->isKind(PNK::StatementList);
  for (ParseNode* p = params->u.list.head; p && p != body; p = p->next) {
    if (ContainsExpression(p)) f->parameterExpressions = true;
  }
  // With parameter expressions the body's declarations get a scope of their own, made once
  // the parameters' scopes are: its frame slots follow theirs.
  bool separateBody = blockBody && f->parameterExpressions;
  bool bodyResources = false;
  for (const ParseNode* st = blockBody ? body->u.list.head : nullptr; st; st = st->next) {
    if (st->isKind(PNK::UsingDeclaration) || st->isKind(PNK::AwaitUsingDeclaration)) {
      bodyResources = true;
    }
  }
  // A body that declares resources keeps its lexical declarations in a scope of its own, which
  // also serves a direct eval's clash check.
  AScope* resourceLexical = nullptr;
  auto collectBodyLexicals = [&](AScope* aVarScope, AScope* aLexical) {
    if (!bodyResources) return CollectLexicals(aLexical, body);
    resourceLexical = NewScope(ScopeKind::Lexical, aVarScope, f, body);
    if (!resourceLexical) return false;
    resourceLexical->functionBody = true;
    return CollectLexicals(resourceLexical, body);
  };
  if (blockBody && !separateBody && !bodyResources && !f->strict &&
      (box->flags & kFunHasDirectEval)) {
    f->bodyLexical = NewScope(ScopeKind::Lexical, scope, f, nullptr);
    if (!f->bodyLexical) return false;
  }
  AScope* lexical = f->bodyLexical ? f->bodyLexical : scope;
  if (blockBody && !separateBody &&
      (!CollectVars(scope, body, true) || !collectBodyLexicals(scope, lexical) ||
       !SettleAnnexB(scope, scope, f->bodyLexical ? f->bodyLexical : resourceLexical,
                     f->strict))) {
    return false;
  }
  // Without lexical declarations the body needs no environment of its own.
  if (f->bodyLexical && f->bodyLexical->bindings.Empty()) f->bodyLexical = nullptr;
  AFunction* savedFunction = mFunction;
  AScope* savedScope = mScope;
  mFunction = f;
  mScope = scope;
  bool ok = true;
  for (ParseNode* p = params->u.list.head; ok && p; p = p->next) {
    if (p == body && blockBody) {
      if (separateBody) {
        f->bodyVar = NewScope(ScopeKind::FunctionBodyVar, scope, f, nullptr);
        ok = f->bodyVar && CollectVars(f->bodyVar, body, true) &&
             collectBodyLexicals(f->bodyVar, f->bodyVar) &&
             SettleAnnexB(f->bodyVar, scope, resourceLexical, f->strict);
        // The parameters' scope still has an arguments object, whose value a body var of
        // that name starts with.
        ABinding* arguments = ok ? f->bodyVar->Find(kArguments) : nullptr;
        if (arguments && arguments->kind == BindingKind::Var && !f->isArrow &&
            !scope->Find(kArguments)) {
          ok = Declare(scope, kArguments, BindingKind::Var);
          f->argumentsBinding = true;
        }
        mScope = f->bodyVar;
      } else if (f->bodyLexical) {
        mScope = f->bodyLexical;
      }
      if (resourceLexical) mScope = resourceLexical;
      for (ParseNode* s = body->u.list.head; ok && s; s = s->next) ok = Visit(s);
    } else {
      ok = Visit(p);
    }
  }
  mFunction = savedFunction;
  mScope = savedScope;
  if (!ok) return false;
  return AssignSlots(f);
}

bool ScopeAnalysis::VisitClass(ParseNode* aClass) {
  ClassParts parts = PartsOf(aClass);
  AScope* saved = mScope;
  struct Restore {
    ScopeAnalysis* a;
    AScope* s;
    ~Restore() { a->mScope = s; }
  } restore{this, saved};
  AScope* classScope = NewScope(ScopeKind::Lexical, mScope, mFunction, parts.classScope);
  if (!classScope ||
      !DeclareScopeData(classScope, parts.classScope->u.scope.data, BindingKind::Const)) {
    return false;
  }
  mScope = classScope;
  if (!Visit(aClass->u.kids.kid2)) return false;
  AScope* body = NewScope(ScopeKind::ClassBody, classScope, mFunction, parts.bodyScope);
  if (!body || !DeclareScopeData(body, parts.bodyScope->u.scope.data, BindingKind::Synthetic)) {
    return false;
  }
  bool accessors = false;
  for (ParseNode* m = parts.members->u.list.head; m; m = m->next) {
    if (!m->isKind(PNK::MethodDefinition) || !m->u.kids.kid1->isKind(PNK::PrivateName) ||
        (m->flags & kMemberStatic)) {
      continue;
    }
    // An instance private method is shared by every instance: its binding holds the
    // function and the brand guards it.
    if (!(m->flags & (kMemberGetter | kMemberSetter))) {
      if (ABinding* b = body->Find(m->u.kids.kid1->u.name.atom)) b->kind = BindingKind::PrivateMethod;
    } else {
      accessors = true;
    }
  }
  mScope = body;
  if (!Visit(parts.members)) return false;
  // The constructor (or the installers of private accessors) read these from the class.
  if (accessors) {
    for (ABinding& b : body->bindings) b.closedOver = true;
    for (AFunction* a = mFunction; a; a = a->enclosing) a->holdsAccessorInstaller = true;
  }
  if (!parts.constructor) return true;
  MemberInitializerSummary summary = CountMemberInitializers(parts.members, false);
  if (!summary.count && !summary.hasPrivateBrand) return true;
  if (!mSummaries.Put(parts.constructor->u.function.box, summary)) return OutOfMemory();
  if (summary.hasPrivateBrand) {
    if (ABinding* b = body->Find(kDotPrivateBrand)) b->closedOver = true;
  }
  if (summary.count && parts.constructorElement->isKind(PNK::LexicalScope)) {
    AScope* wrapper = ScopeOf(parts.constructorElement);
    if (ABinding* b = wrapper ? wrapper->Find(kDotInitializers) : nullptr) b->closedOver = true;
    for (ParseNode* e = parts.members->u.list.head; wrapper && e; e = e->next) {
      ParseNode* m = e->isKind(PNK::LexicalScope) ? e->u.scope.body : e;
      if (m->flags & kMemberStatic) continue;
      ParseNode* fun = m->isKind(PNK::FieldDefinition) ? m->u.kids.kid2
                       : IsPrivateAccessor(m)          ? m->u.kids.kid2
                                                       : nullptr;
      if (AFunction* f = fun ? FunctionOf(fun->u.function.box) : nullptr) f->emittedIn = wrapper;
    }
  }
  return true;
}

bool ScopeAnalysis::Visit(ParseNode* aNode) {
  if (!aNode) return true;
  char here = 0;
  if (!mCx->CheckRecursion(&here)) {
    return mReporter->ReportAt(aNode->begin, JSMSG_OVER_RECURSED, nullptr);
  }
  switch (aNode->kind) {
    case PNK::Name:
      return Reference(aNode->u.name.atom);
    case PNK::Function:
      return VisitFunction(aNode);
    case PNK::ArgumentsLength: {
      // arguments.length alone needs no arguments object in a function of its own.
      if (mFunction->box && !mFunction->isArrow) {
        bool declared = false;
        for (AScope* s = mScope; s; s = s->enclosing) {
          if (s->Find(kArguments)) declared = true;
          if (s == mFunction->scope) break;
        }
        if (!declared) return true;
      }
      return Visit(aNode->u.kids.kid1);
    }
    case PNK::DeleteProperty:
      // Deleting arguments.length needs the object itself.
      if (aNode->u.kids.kid1->isKind(PNK::ArgumentsLength)) {
        return Visit(aNode->u.kids.kid1->u.kids.kid1);
      }
      break;
    case PNK::DotAccess: {
      // Property names hold no references: a chain goes straight to its base.
      ParseNode* base = aNode->u.kids.kid1;
      while (base->isKind(PNK::DotAccess)) base = base->u.kids.kid1;
      return Visit(base);
    }
    case PNK::PrivateName:
      return Reference(aNode->u.name.atom);
    case PNK::ClassDeclaration:
      return VisitClass(aNode);
    case PNK::SuperCall: {
      // super() reads new.target and sets this: an arrow reaches both through bindings.
      AFunction* f = mFunction;
      while (f->isArrow) f = f->enclosing;
      if (f != mFunction && f->box) {
        if (!Declare(f->scope, kDotNewTarget, BindingKind::Var)) return false;
        f->scope->Find(kDotNewTarget)->closedOver = true;
        f->newTargetBinding = true;
      }
      return Visit(aNode->u.kids.kid2);
    }
    case PNK::SuperBase:
    case PNK::This:
    case PNK::NewTarget: {
      bool isThis = !aNode->isKind(PNK::NewTarget);
      AFunction* f = mFunction;
      while (f->isArrow) f = f->enclosing;
      if (!f->box) return true;  // the global this; new.target is a syntax error there
      if (f != mFunction) {
        // An arrow reads the function's this or new.target from its environment.
        ParserAtomRef atom = isThis ? kDotThis : kDotNewTarget;
        if (!Declare(f->scope, atom, BindingKind::Var)) return false;
        f->scope->Find(atom)->closedOver = true;
        (isThis ? f->thisBinding : f->newTargetBinding) = true;
      }
      return true;
    }
    case PNK::LexicalScope: {
      AScope* scope = NewScope(ScopeKind::Lexical, mScope, mFunction, aNode);
      if (!scope || !CollectLexicals(scope, aNode->u.scope.body)) return false;
      ParseNode* clause = aNode->u.scope.body;
      // A class's own scope binds its inner name; a constructor's, ".initializers".
      if (clause->isKind(PNK::ScopedClassBody) &&
          !DeclareScopeData(scope, aNode->u.scope.data, BindingKind::Const)) {
        return false;
      }
      if ((clause->isKind(PNK::MethodDefinition) ||
           clause->isKind(PNK::DefaultConstructorDefinition)) &&
          !DeclareScopeData(scope, aNode->u.scope.data, BindingKind::Synthetic)) {
        return false;
      }
      if (clause->isKind(PNK::CatchClause) && clause->u.kids.kid1) {
        scope->simpleCatch = clause->u.kids.kid1->isKind(PNK::Name);
        bool ok = ForEachBoundName(clause->u.kids.kid1, [&](const ParseNode* aName) {
          return Declare(scope, aName->u.name.atom, BindingKind::Let);
        });
        if (!ok) return false;
      }
      AScope* saved = mScope;
      mScope = scope;
      bool ok = Visit(aNode->u.scope.body);
      mScope = saved;
      return ok;
    }
    case PNK::WithStatement: {
      if (!Visit(aNode->u.kids.kid1)) return false;
      AScope* scope = NewScope(ScopeKind::With, mScope, mFunction, aNode);
      if (!scope) return false;
      AScope* saved = mScope;
      mScope = scope;
      bool ok = Visit(aNode->u.kids.kid2);
      mScope = saved;
      return ok;
    }
    case PNK::ForStatement: {
      ParseNode* head = aNode->u.kids.kid1;
      ParseNode* init = head->u.kids.kid1;
      bool usingHead = init && (init->isKind(PNK::UsingDeclaration) ||
                                init->isKind(PNK::AwaitUsingDeclaration));
      if (init && (IsLexicalDeclaration(init->kind) || usingHead)) {
        // The head's let and const bindings get their own scope around the loop.
        AScope* scope = NewScope(ScopeKind::Lexical, mScope, mFunction, aNode);
        if (!scope) return false;
        BindingKind kind =
            init->isKind(PNK::LetDeclaration) ? BindingKind::Let : BindingKind::Const;
        if (!DeclareAll(scope, init, kind)) return false;
        if (usingHead) {
          scope->hasDisposables = true;
          scope->asyncDisposal = init->isKind(PNK::AwaitUsingDeclaration);
        }
        AScope* saved = mScope;
        mScope = scope;
        bool ok = Visit(head->u.kids.kid1) && Visit(head->u.kids.kid2) &&
                  Visit(head->u.kids.kid3) && Visit(aNode->u.kids.kid2);
        mScope = saved;
        return ok;
      }
      return Visit(head->u.kids.kid1) && Visit(head->u.kids.kid2) &&
             Visit(head->u.kids.kid3) && Visit(aNode->u.kids.kid2);
    }
    case PNK::Call:
      if (aNode->u.kids.kid1->isKind(PNK::Name) && aNode->u.kids.kid1->u.name.atom == kEval) {
        // A direct eval sees every binding around it; a non-strict one can add vars.
        for (AScope* s = mScope; s; s = s->enclosing) {
          for (ABinding& b : s->bindings) b.closedOver = true;
        }
        if (!mFunction->strict) {
          AFunction* f = mFunction;
          f->sloppyEval = true;
        }
        // The eval code reads this, new.target and arguments of the function by name.
        for (AFunction* f = mFunction; f; f = f->enclosing) {
          if (!f->isArrow && f->box) {
            if (!Declare(f->scope, kDotThis, BindingKind::Var)) return false;
            f->scope->Find(kDotThis)->closedOver = true;
            f->thisBinding = true;
            if (!Declare(f->scope, kDotNewTarget, BindingKind::Var)) return false;
            f->scope->Find(kDotNewTarget)->closedOver = true;
            f->newTargetBinding = true;
            if (!f->scope->Find(kArguments)) {
              if (!Declare(f->scope, kArguments, BindingKind::Var)) return false;
              f->argumentsBinding = true;
            }
            f->scope->Find(kArguments)->closedOver = true;
            break;
          }
        }
      }
      return Visit(aNode->u.kids.kid1) && Visit(aNode->u.kids.kid2);
    default:
      break;
  }
  switch (aNode->shape()) {
    case NodeShape::OneChild:
    case NodeShape::TwoChild:
    case NodeShape::ThreeChild:
      return Visit(aNode->u.kids.kid1) && Visit(aNode->u.kids.kid2) &&
             Visit(aNode->u.kids.kid3);
    case NodeShape::List:
      for (ParseNode* item = aNode->u.list.head; item; item = item->next) {
        if (!Visit(item)) return false;
      }
      return true;
    case NodeShape::Labeled:
      return Visit(aNode->u.labeled.statement);
    default:
      return true;
  }
}

// Places the bindings of a function's scopes: closed-over names in environment slots, formal
// parameters in argument slots, the rest in frame slots numbered on from the enclosing block.
bool ScopeAnalysis::AssignSlots(AFunction* aFunction) {
  for (AScope* s : aFunction->scopes) {
    s->firstFrameSlot =
        s->kind == ScopeKind::FunctionBodyVar ? aFunction->frameSlots
        : s->enclosing && s->enclosing->function == aFunction && s->kind != ScopeKind::Function
            ? s->enclosing->nextFrameSlot
            : 0;
    uint32_t frame = s->firstFrameSlot;
    uint32_t env = FirstEnvironmentBindingSlot(s->kind);
    bool anyClosed = false;
    // The resources a scope registers are kept on its environment.
    if (s->hasDisposables) {
      for (ABinding& b : s->bindings) b.closedOver = true;
    }
    for (ABinding& b : s->bindings) {
      if (frame >= kSlotLimit || env >= kSlotLimit) {
        return mReporter->ReportAt(s->node ? s->node->begin : 0, JSMSG_TOO_MANY_LOCALS,
                                   nullptr);
      }
      BindingLocation loc;
      loc.bindingKind = b.kind;
      // Parameters whose list holds expressions are set in order and start in their dead
      // zone: `function f(a = b, b) {}` cannot read b early.
      bool deadZone = b.parameter && s->kind == ScopeKind::Function &&
                      aFunction->parameterExpressions;
      if (deadZone) loc.bindingKind = BindingKind::Let;
      if (s->kind == ScopeKind::Global) {
        loc = BindingLocation::Global();
        loc.bindingKind = b.kind;
      } else if (s->kind == ScopeKind::Eval) {
        // A non-strict eval's vars are made on the caller's variables object.
        loc = BindingLocation::Dynamic();
        loc.bindingKind = b.kind;
      } else if (s->kind == ScopeKind::StrictEval) {
        // A strict eval's vars live in an environment of its own (inner functions may be
        // called after the eval returned).
        loc.kind = BindingLocationKind::EnvironmentCoordinate;
        loc.hops = 0;
        loc.slot = env++;
        anyClosed = true;
      } else if (b.kind == BindingKind::Import) {
        loc.kind = BindingLocationKind::Import;
      } else if (b.kind == BindingKind::NamedLambdaSelf && !b.closedOver) {
        loc.kind = BindingLocationKind::FunctionSelf;
      } else if (b.closedOver) {
        loc.kind = BindingLocationKind::EnvironmentCoordinate;
        loc.hops = 0;
        loc.slot = env++;
        anyClosed = true;
      } else if (b.kind == BindingKind::FormalParameter && !deadZone) {
        loc.kind = BindingLocationKind::ArgumentSlot;
        loc.slot = b.argumentPosition;
      } else {
        loc.kind = BindingLocationKind::FrameSlot;
        loc.slot = frame++;
      }
      b.location = loc;
    }
    s->nextFrameSlot = frame;
    s->environmentSlots = anyClosed ? env : 0;
    // A non-strict direct eval declares its vars in the function's variables object.
    bool evalVars = (s->kind == ScopeKind::Function || s->kind == ScopeKind::FunctionBodyVar) &&
                    aFunction->sloppyEval;
    s->hasEnvironment =
        s->kind == ScopeKind::With || (s->kind != ScopeKind::Global &&
                                       s->kind != ScopeKind::Eval && (anyClosed || evalVars));
    if (frame > aFunction->frameSlots) aFunction->frameSlots = frame;
  }
  return true;
}

// --- Emitter ---------------------------------------------------------------------------------

enum class ValueUsage : uint8_t { WantValue, IgnoreValue };

// The short-circuit jumps of an optional chain, each taken with the one tested value above the
// chain's base.
struct OptionalJumps {
  int64_t one = -1;
};

class BytecodeEmitter;

// One scope the emitter is inside; names bound there resolve through its analysis record.
struct BytecodeScope {
  BytecodeEmitter* bce;
  BytecodeScope* enclosing;
  AScope* scope;
  uint32_t thingIndex = 0xFFFFFFFF;
  uint32_t noteIndex = 0xFFFFFFFF;
};

// The names of a straight-line region that still need their dead-zone check.
struct TDZCache {
  TDZCache** link;
  TDZCache* enclosing;
  NameCollectionPool* pool;
  PooledNameMap* map = nullptr;
  TDZCache(TDZCache** aLink, NameCollectionPool* aPool)
      : link(aLink), enclosing(*aLink), pool(aPool) {
    *aLink = this;
  }
  ~TDZCache() {
    if (map) {
      map->Reset();
      pool->ReturnMap(map);
    }
    *link = enclosing;
  }
};

enum class ControlKind : uint8_t {
  Label = 0,
  Block = 1,
  Switch = 3,
  Try = 6,
  Finally = 7,
  Loop = 9,
  ForInLoop = 10,
  ForOfLoop = 11,
  SpreadLoop = 15
};

inline bool IsLoopControl(ControlKind aKind) {
  return aKind == ControlKind::Loop || aKind == ControlKind::ForInLoop ||
         aKind == ControlKind::ForOfLoop;
}

struct StatementControl;

// A jump that leaves a try block through its finally block, taken up again after it.
struct FinallyContinuation {
  StatementControl* target;  // null for a return
  int kind;  // 0 continue, 1 break, 2 return, 3 return resolving an async function's promise
};

struct StatementControl {
  StatementControl** link;
  StatementControl* enclosing;
  ControlKind kind;
  BytecodeScope* scope;
  ParserAtomRef label = kNullAtom;
  int64_t breaks = -1;
  int64_t continues = -1;
  uint32_t loopDepth = 0;
  int32_t stackDepth = 0;
  // Try statements with a finally block: the jumps into it, and the continuations after it.
  int64_t finallyJumps = -1;
  bool finallyStarted = false;
  EngineVector<FinallyContinuation, 4>* continuations = nullptr;
  // For-of loops: asynchronous iteration.
  bool async = false;
  StatementControl(StatementControl** aLink, ControlKind aKind, BytecodeScope* aScope,
                   int32_t aDepth)
      : link(aLink), enclosing(*aLink), kind(aKind), scope(aScope), stackDepth(aDepth) {
    *aLink = this;
  }
  ~StatementControl() { *link = enclosing; }
};

struct Compilation {
  CompilationContext* cx;
  ParserAtomTable* atoms;
  EmitterErrorReporter* reporter;
  ScopeAnalysis* analysis;
  GrowableCompilationStencil* stencil;
  EmitOptions options;
  uint32_t lastTopLevelFunction = 0xFFFFFFFF;  // self-hosted code: the last one emitted
  // Compiling one lazy function: its inner functions have the records 1, 2, ... in the order of
  // its children.
  AFunction* delazified = nullptr;
};

// The records of a function that do not depend on its bytecode: name, kind, flags, arguments
// and position. Shared by emitted functions and lazy ones.
void DescribeFunction(const Compilation* aComp, const AFunction* aFunction, StencilScript* aScript,
                      StencilScriptExtra* aExtra) {
  FunctionBox* box = aFunction->box;
  aScript->functionName = box->name;
  switch (box->syntaxKind) {
    case FunctionSyntaxKind::Arrow:
      aScript->functionFlags = kFunctionKindArrow;
      break;
    case FunctionSyntaxKind::Method:
    case FunctionSyntaxKind::FieldInitializer:
    case FunctionSyntaxKind::StaticBlock:
      // Initialisers and static blocks are methods of their class: super properties work there.
      aScript->functionFlags = kFunctionKindMethod;
      break;
    case FunctionSyntaxKind::Getter:
      aScript->functionFlags = kFunctionKindGetter;
      break;
    case FunctionSyntaxKind::Setter:
      aScript->functionFlags = kFunctionKindSetter;
      break;
    case FunctionSyntaxKind::ClassConstructor:
    case FunctionSyntaxKind::DerivedClassConstructor:
      aScript->functionFlags = kFunctionKindClassConstructor | kFunctionFlagConstructor;
      break;
    default:
      aScript->functionFlags = kFunctionKindNormal;
      break;
  }
  bool generatorOrAsync = box->flags & (kFunIsGenerator | kFunIsAsync);
  if ((box->syntaxKind == FunctionSyntaxKind::Statement ||
       box->syntaxKind == FunctionSyntaxKind::Expression) &&
      !generatorOrAsync) {
    aScript->functionFlags |= kFunctionFlagConstructor;
  }
  if (box->syntaxKind == FunctionSyntaxKind::Expression ||
      box->syntaxKind == FunctionSyntaxKind::Arrow) {
    aScript->functionFlags |= kFunctionFlagLambda;
  }
  aScript->functionFlags |= uint16_t(box->flags & (kFunHasInferredName | kFunHasGuessedName));
  aExtra->nargs = uint16_t(box->parameterCount);
  aExtra->funLength = uint16_t(box->length);
  aExtra->immutableFlags |= kScriptIsFunction;
  if (box->flags & kFunStrict) aExtra->immutableFlags |= kScriptStrict;
  if (box->flags & kFunIsAsync) aExtra->immutableFlags |= kScriptIsAsync;
  if (box->flags & kFunIsGenerator) aExtra->immutableFlags |= kScriptIsGenerator;
  if (box->syntaxKind == FunctionSyntaxKind::DerivedClassConstructor) {
    aExtra->immutableFlags |= kImmutableFlagIsDerivedClassConstructor;
  }
  if (box->syntaxKind == FunctionSyntaxKind::FieldInitializer ||
      box->syntaxKind == FunctionSyntaxKind::StaticBlock) {
    aExtra->immutableFlags |= kImmutableFlagFunctionCannotUseArguments;
  }
  if ((box->flags & kFunHasDirectEval) && !(box->flags & kFunStrict)) {
    aExtra->immutableFlags |= kImmutableFlagFunHasExtensibleScope;
  }
  if (aFunction->argumentsBinding) {
    aExtra->immutableFlags |= kScriptNeedsArgsObj;
    // Sloppy functions with simple parameter lists alias their formals to the object.
    if (!(box->flags & kFunStrict) && (box->flags & kFunHasSimpleParameters)) {
      aExtra->immutableFlags |= kScriptHasMappedArgsObj;
    }
  }
  aExtra->lineno = aComp->reporter->LineAt(box->begin);
  aExtra->column = aComp->reporter->ColumnAt(box->begin);
}

class BytecodeEmitter {
 public:
  BytecodeEmitter(Compilation* aComp, BytecodeEmitter* aParent, AFunction* aFunction,
                  uint32_t aScriptIndex)
      : mComp(aComp),
        mCx(aComp->cx),
        mParent(aParent),
        mFunction(aFunction),
        mScriptIndex(aScriptIndex),
        mCode(CompilationAllocPolicy(aComp->cx)),
        mNotes(CompilationAllocPolicy(aComp->cx)),
        mThings(CompilationAllocPolicy(aComp->cx)),
        mScopeNotes(CompilationAllocPolicy(aComp->cx)),
        mTryNotes(CompilationAllocPolicy(aComp->cx)),
        mResumeOffsets(CompilationAllocPolicy(aComp->cx)) {}
  ~BytecodeEmitter() {
    if (mAtomMap) {
      mAtomMap->Reset();
      mCx->NameCollections()->ReturnMap(mAtomMap);
    }
  }

  bool EmitScript(ParseNode* aBody);
  bool EmitFunction(ParseNode* aFun);
  // A stand-in for an enclosing function of a function compiled on its own: names resolve
  // through aInnermost and its enclosing records as they would at the function's position.
  void AdoptEnclosingScopes(BytecodeScope* aInnermost) { mInnermostScope = aInnermost; }

 private:
  friend struct BytecodeScope;

  bool strict() const { return mFunction->strict; }
  bool isFunction() const { return mFunction->box != nullptr; }
  // The own statements of eval code and global scripts (not those of their functions) make
  // its completion value, unless the embedding asked for none.
  bool ProducesCompletionValue() const {
    return !isFunction() && !mComp->options.noScriptRval && !selfHosted() &&
           mComp->options.goal != ParseGoal::Module;
  }
  uint32_t offset() const { return uint32_t(mCode.Length()); }

  // Errors.
  bool Report(const ParseNode* aNode, unsigned aNumber, const char* aArg = nullptr) {
    return mComp->reporter->ReportAt(aNode ? aNode->begin : mScriptStart, aNumber, aArg);
  }
  bool NotYet(const ParseNode* aNode, const char* aWhat) {
    return Report(aNode, JSMSG_SUPPORT_NOT_ENABLED, aWhat);
  }

  // Instruction writing.
  bool EmitCheck(JSOp aOp, size_t aLength, size_t* aOffset);
  void UpdateDepth(size_t aOffset);
  bool Emit1(JSOp aOp);
  bool EmitU8(JSOp aOp, uint8_t aOperand);
  bool EmitU16(JSOp aOp, uint16_t aOperand);
  bool EmitU8U8(JSOp aOp, uint8_t aFirst, uint8_t aSecond);
  // super.x and super[x] as assignment targets: THIS [KEY] BASE, a copy read, the store. The
  // base is read before the key is converted.
  bool EmitSuperReference(ParseNode* aTarget) {
    bool element = aTarget->isKind(PNK::ElementAccess);
    if (!EmitThis(aTarget->u.kids.kid1)) return false;
    if (!element) return EmitSuperBase();
    return EmitTree(aTarget->u.kids.kid2) && EmitSuperBase() && Emit1(JSOp::Swap) &&
           Emit1(JSOp::ToPropertyKey) && Emit1(JSOp::Swap);
  }
  bool EmitSuperReadCopy(ParseNode* aTarget) {
    if (aTarget->isKind(PNK::ElementAccess)) {
      return EmitDupAt(2) && EmitDupAt(2) && EmitDupAt(2) && Emit1(JSOp::GetElemSuper);
    }
    return Emit1(JSOp::Dup2) && EmitAtomOp(JSOp::GetPropSuper, aTarget->u.kids.kid2->u.name.atom);
  }
  bool EmitSuperStore(ParseNode* aTarget) {
    if (aTarget->isKind(PNK::ElementAccess)) {
      return Emit1(strict() ? JSOp::StrictSetElemSuper : JSOp::SetElemSuper);
    }
    return EmitAtomOp(strict() ? JSOp::StrictSetPropSuper : JSOp::SetPropSuper,
                      aTarget->u.kids.kid2->u.name.atom);
  }
  bool EmitU24(JSOp aOp, uint32_t aOperand);
  bool EmitU32(JSOp aOp, uint32_t aOperand);
  bool EmitEnvCoord(JSOp aOp, uint16_t aHops, uint32_t aSlot);
  bool EmitNumber(double aValue);
  bool EmitAtomOp(JSOp aOp, ParserAtomRef aAtom);
  bool EmitThingOp(JSOp aOp, ScriptThingRef aThing);
  bool EmitPopN(unsigned aCount);
  bool EmitDupAt(uint32_t aSlotFromTop);

  // Jumps.
  bool EmitJump(JSOp aOp, int64_t* aChain);
  bool EmitJumpTarget(uint32_t* aOffset = nullptr);
  void PatchJumps(int64_t aChain, uint32_t aTarget);
  bool EmitJumpTargetAndPatch(int64_t aChain);
  bool EmitLoopHead(StatementControl* aLoop, uint32_t* aHead);
  // The loop's try note (kind 6) from its head to its exit.
  bool AddLoopNote(uint32_t aHead, uint8_t aKind = 6);

  // Source notes.
  bool NewNote(uint8_t aType);
  bool NoteOperand(uint32_t aValue);
  bool UpdateLineNotes(uint32_t aPosition);
  bool UpdateLineAndColumnNotes(uint32_t aPosition);
  bool EmitStepSeparator();

  // Scopes and names.
  bool EnterScope(BytecodeScope* aRecord, AScope* aScope, bool aEmitEnvironmentOp);
  bool LeaveScope(BytecodeScope* aRecord, bool aNonLocal);
  BindingLocation Lookup(ParserAtomRef aAtom);
  BindingLocation EnclosingScopeName(ParserAtomRef aAtom, uint32_t aHops) const;
  // aAtom in the scope that binds aAnchor (a private method's own class's brand).
  BindingLocation LookupBeside(ParserAtomRef aAnchor, ParserAtomRef aAtom);
  bool EmitTDZCheck(ParserAtomRef aAtom, const BindingLocation& aLoc, bool aValueOnStack);
  bool NeedsTDZCheck(ParserAtomRef aAtom, bool* aNeeds);
  bool NoteTDZ(ParserAtomRef aAtom, uint32_t aValue);
  bool EmitGetName(ParserAtomRef aAtom, const ParseNode* aNode);
  // Name assignment in three steps: bind (before the value), the value, then the store.
  bool EmitNameBind(ParserAtomRef aAtom, const BindingLocation& aLoc, bool aInitialize = false);
  bool EmitNameStore(ParserAtomRef aAtom, const BindingLocation& aLoc, bool aInitialize,
                     const ParseNode* aNode);
  bool EmitInitializeName(ParserAtomRef aAtom, ParseNode* aValue, const ParseNode* aNode);

  // Expressions and statements.
  bool EmitTree(ParseNode* aNode, ValueUsage aUsage = ValueUsage::WantValue);
  bool EmitExpressionStatement(ParseNode* aNode);
  bool EmitStatementList(ParseNode* aList);
  bool EmitHoistedFunctions(ParseNode* aList);
  bool EmitAnnexBVarCopy(ParseNode* aFun);
  // Module code: the requests, imports and exports of its top-level statements.
  bool CollectModuleEntries(ParseNode* aBody);
  bool AddModuleEntry(const StencilModuleEntry& aEntry);
  bool AddModuleRequest(ParseNode* aRequest, ModulePhase aPhase, uint32_t* aIndex);
  bool EmitExportDefault(ParseNode* aNode);
  bool EmitLambda(ParseNode* aFun, uint32_t* aThing);
  bool CanStayLazy(const AFunction* aFunction) const {
    return mComp->options.lazyFunctions && !selfHosted() && !aFunction->holdsAccessorInstaller;
  }
  // The record of a function left lazy, at aIndex: its position, flags and inner functions (also
  // lazy, with records of their own after it) but no bytecode.
  bool EmitLazyRecord(AFunction* aFunction, uint32_t aIndex, bool aWithInner);
  bool EmitFunctionNode(ParseNode* aFun);
  bool EmitDeclaration(ParseNode* aDecl);
  bool EmitLexicalScope(ParseNode* aNode);
  bool EmitBinaryList(ParseNode* aList, JSOp aOp);
  bool EmitComparison(ParseNode* aList, JSOp aOp);
  bool EmitLogical(ParseNode* aList);
  bool EmitUnary(ParseNode* aNode, JSOp aOp);
  bool EmitTypeof(ParseNode* aNode);
  bool EmitDelete(ParseNode* aNode);
  bool EmitAssignment(ParseNode* aNode, ValueUsage aUsage);
  bool EmitIncDec(ParseNode* aNode, ValueUsage aUsage);
  bool EmitConditional(ParseNode* aNode, ValueUsage aUsage);
  bool EmitCall(ParseNode* aNode, ValueUsage aUsage, OptionalJumps* aShortCircuit = nullptr);
  bool EmitCallee(ParseNode* aCallee, OptionalJumps* aShortCircuit);
  bool EmitArguments(ParseNode* aArgs, uint32_t* aCount);
  bool EmitNew(ParseNode* aNode);
  bool EmitTaggedTemplate(ParseNode* aNode);
  bool EmitTemplate(ParseNode* aNode);
  bool EmitPropertyGet(ParseNode* aNode, OptionalJumps* aShortCircuit);
  bool EmitOptionalChain(ParseNode* aNode);
  bool EmitOptionalCheck(OptionalJumps* aShortCircuit);
  bool EmitThis(ParseNode* aNode);
  bool EmitNewTarget(ParseNode* aNode);
  bool EmitSuperBase();
  uint32_t CalleeEnvironmentHops() const;
  uint32_t OwnEnvironmentHops() const;
  bool DeclaresInThisCompilation(ParserAtomRef aAtom) const;
  // Classes.
  bool EmitClass(ParseNode* aNode, ParserAtomRef aAnonymousName);
  bool EmitClassMember(ParseNode* aMember);
  bool EmitMemberInitializers(ParseNode* aMembers, bool aStatic, bool aDerived);
  bool EmitFieldKeysArray(ParseNode* aMembers, bool aStatic);
  bool EmitRunStaticInitializers(ParseNode* aMembers);
  bool EmitCreatePrivateName(ParserAtomRef aBinding, ParserAtomRef aDescription);
  bool EmitInitializeFromStack(ParserAtomRef aAtom, const ParseNode* aNode);
  bool EmitClearBinding(ParserAtomRef aAtom, const ParseNode* aNode);
  bool EmitInstanceMemberSetup(bool aDerived);
  bool EmitSuperCall(ParseNode* aNode);
  bool EmitSetThis(ParseNode* aNode);
  bool EmitReadThisBinding();  // the derived constructor's ".this", unchecked
  bool EmitFieldInitialization(ParseNode* aNode);
  bool EmitPrivateAccessorInstaller(ParseNode* aMember, ParserAtomRef aStorage);
  bool EmitPrivateAccessorInstallerBody();
  bool EmitPrivateReference(ParseNode* aKey, bool* aIsMethod);
  BindingKind PrivateNameKind(ParserAtomRef aName);
  bool EmitPrivateGet(ParseNode* aNode, bool aForCall);
  bool StorageNameOf(ParseNode* aMember, ParserAtomRef* aOut);
  bool isDerivedConstructor() const {
    return mFunction->derivedConstructor;
  }
  bool EmitArrayLiteral(ParseNode* aNode);
  // Iteration: OBJ -> NEXT ITER; NEXT ITER -> RESULT; NEXT ITER ARR IDX -> ARR FINAL_IDX.
  bool EmitGetIterator();
  bool EmitIteratorNextCall();
  bool EmitSpreadIntoArray();
  // The arguments of a call with spread: one array (a single spread through the fast test).
  bool EmitSpreadArguments(ParseNode* aArgs);
  bool EmitObjectLiteral(ParseNode* aNode);
  bool EmitObjectHomeObject(ParseNode* aValue, uint32_t aDepth);
  // Stores a finished template in the stencil; *aOut is its script-thing reference.
  bool RegisterObjectTemplate(ObjectTemplateWriter& aWriter, ScriptThingRef* aOut);
  // An object literal whose keys are all known: Object with the whole object when its values
  // are constants in run-once placement (*aComplete), else NewObject with the shape of its
  // names. *aDone false when the literal does not qualify.
  bool EmitObjectTemplate(ParseNode* aNode, bool* aDone, bool* aComplete);
  // Appends the constant aValue (IsTemplateConstant) with the writer's pending key.
  bool AppendTemplateConstant(ObjectTemplateWriter& aWriter, ParseNode* aValue);
  // Code that runs at most once: the top level of a run-once script, outside every loop.
  bool InRunOncePlacement() const;
  bool EmitIf(ParseNode* aNode);
  bool EmitWhile(ParseNode* aNode);
  bool EmitDoWhile(ParseNode* aNode);
  bool EmitFor(ParseNode* aNode);
  bool EmitLabeled(ParseNode* aNode);
  bool EmitBreakContinue(ParseNode* aNode, bool aIsBreak);
  bool EmitReturn(ParseNode* aNode);
  bool EmitWith(ParseNode* aNode);
  bool EmitSwitch(ParseNode* aNode);
  bool EmitTableSwitch(ParseNode* aCases, int32_t aLow, int32_t aHigh);
  bool EmitNonLocalJump(StatementControl* aTarget, int kind, const ParseNode* aNode);
  // The jump path from aFrom out to aTarget (null: the function's return).
  bool EmitJumpPath(StatementControl* aFrom, StatementControl* aTarget, int aKind);
  bool EmitReturnTail();
  bool AddTryNote(uint8_t aKind, uint32_t aDepth, uint32_t aStart, uint32_t aEnd);

  // Try statements, written or generated.
  bool EmitTry(ParseNode* aNode);
  bool EmitForLoopRest(ParseNode* aNode, AScope* aScope, BytecodeScope* aRecord);
  // Resources of using declarations: the scope body runs in a try block whose finally block
  // disposes of what the body registered, however it is left.
  template <typename Body>
  bool EmitDisposalScope(bool aAsync, Body&& aBody);
  bool EmitDisposeResources(bool aAsync);
  bool EmitAddDisposable(bool aAsync);
  bool EmitSelfHostedName(const char* aName);
  bool EmitGotoFinally(StatementControl* aControl, uint32_t aContinuation);
  bool EmitFinallyEnd(StatementControl* aControl, int32_t aDepth);
  bool EmitCatchBinding(ParseNode* aBinding);

  // Destructuring: VALUE -> VALUE.
  bool EmitLHSRef(ParseNode* aTarget, bool aInit, uint32_t* aSlots);
  bool EmitSetTarget(ParseNode* aTarget, bool aInit);  // LREF* VALUE -> VALUE
  bool EmitPattern(ParseNode* aPattern, bool aInit);
  bool EmitArrayPattern(ParseNode* aPattern, bool aInit);
  bool EmitArrayPatternIterating(ParseNode* aPattern, bool aInit);
  bool EmitObjectPattern(ParseNode* aPattern, bool aInit);
  bool EmitDefault(ParseNode* aDefault);
  // One step of an array pattern inside a destructuring try note: an exception there closes
  // the iterator at aIterDepth - 2 unless the done flag at aIterDepth - 1 is set.
  template <typename F>
  bool EmitInDestructuringNote(uint32_t aIterDepth, F&& aStep) {
    if (!Emit1(JSOp::TryDestructuring)) return false;
    uint32_t start = offset();
    if (!aStep()) return false;
    return offset() == start || AddTryNote(kTryNoteDestructuring, aIterDepth, start, offset());
  }
  // VALUE -> VALUE: stores the value on top into a target, evaluated after it.
  bool EmitAssignValueOnTop(ParseNode* aTarget, bool aInit);

  // Loops over iterators and enumerations.
  bool EmitForIn(ParseNode* aNode);
  bool EmitForOf(ParseNode* aNode);
  bool EmitForHeadTarget(ParseNode* aTarget);
  bool EmitGetAsyncIterator();
  bool EmitIteratorNext(bool aAsync);
  bool EmitIteratorClose(bool aAsync, uint8_t aCompletion);

  // Suspension.
  bool isGenerator() const { return mFunction->box && (mFunction->box->flags & kFunIsGenerator); }
  bool isAsync() const {
    return mFunction->box ? (mFunction->box->flags & kFunIsAsync) : mFunction->moduleAwaits;
  }
  bool EmitGetGenerator();
  bool EmitResumeOp(JSOp aOp);
  bool EmitAwait();
  bool EmitYield(ParseNode* aNode);
  bool EmitYieldStar(ParseNode* aNode);
  bool EmitDeleteOptionalChain(ParseNode* aNode);
  // Self-hosted code: a call of an intrinsic name. *aHandled is false for an ordinary call.
  bool EmitIntrinsicCall(ParseNode* aNode, bool* aHandled);
  bool selfHosted() const { return mComp->options.selfHosted; }
  // Where a name no scope of the script declares lives.
  BindingLocation FreeName() const {
    if (selfHosted()) return {BindingLocationKind::Intrinsic, BindingKind::Var, 0xFFFF, 0};
    return mComp->options.nonSyntactic ? BindingLocation::Dynamic() : BindingLocation::Global();
  }
  JSOp CallOp() const { return selfHosted() ? JSOp::CallContent : JSOp::Call; }

  bool Finish(ParseNode* aNode);
  // Everything before is the prologue, where no line notes are written.
  void EnterMainSection() {
    HLV_RELEASE_ASSERT(!mMainStarted);
    mMainStarted = true;
    mMainOffset = offset();
  }

  Compilation* mComp;
  CompilationContext* mCx;
  BytecodeEmitter* mParent;
  AFunction* mFunction;
  uint32_t mScriptIndex;
  EngineVector<uint8_t, 64, CompilationAllocPolicy> mCode;
  EngineVector<uint8_t, 64, CompilationAllocPolicy> mNotes;
  EngineVector<ScriptThingRef, 8, CompilationAllocPolicy> mThings;
  EngineVector<ScopeNote, 0, CompilationAllocPolicy> mScopeNotes;
  EngineVector<TryNote, 0, CompilationAllocPolicy> mTryNotes;
  EngineVector<uint32_t, 0, CompilationAllocPolicy> mResumeOffsets;
  uint64_t mLastNoteOffset = 0;
  int64_t mLastTarget = -1;
  uint32_t mMaxDepth = 0;
  int32_t mDepth = 0;
  uint32_t mICEntries = 0;
  uint32_t mBodyScopeIndex = 0xFFFFFFFF;
  bool mMainStarted = false;
  // Set on the emitter of a synthesized function that installs a private accessor.
  ParseNode* mAccessorInstaller = nullptr;
  ParseNode* mClassMembers = nullptr;  // the member list of the class being emitted
  ParserAtomRef mInstallerStorage = kNullAtom;
  uint32_t mMainOffset = 0;
  uint32_t mScriptStart = 0;
  // Line tracking.
  uint32_t mLine = 1;
  uint32_t mColumn = 1;
  uint32_t mLastPosition = 0;
  int64_t mLastLineNote = -1;
  struct {
    uint32_t offset = 0xFFFFFFFF;
    uint32_t position = 0, line = 0, column = 0;
  } mStepSep;
  PooledNameMap* mAtomMap = nullptr;
  BytecodeScope* mInnermostScope = nullptr;
  StatementControl* mInnermostControl = nullptr;
  TDZCache* mInnermostTDZ = nullptr;
  uint32_t mYieldCount = 0;
  uint32_t mImmutableFlags = 0;
};

uint32_t EnclosingLoopDepth(StatementControl* aControl) {
  for (StatementControl* c = aControl; c; c = c->enclosing) {
    if (IsLoopControl(c->kind) || c->kind == ControlKind::SpreadLoop) return c->loopDepth;
  }
  return 0;
}

// Source note types.
constexpr uint8_t kNoteColSpan = 0, kNoteNewLine = 1, kNoteNewLineColumn = 2, kNoteSetLine = 3,
                  kNoteSetLineColumn = 4, kNoteStepSep = 6;

bool BytecodeEmitter::EmitCheck(JSOp aOp, size_t aLength, size_t* aOffset) {
  size_t length = mCode.Length() + aLength;
  if (length > kMaxBytecodeLength) {
    mCx->OnAllocationOverflow();
    return false;
  }
  *aOffset = mCode.Length();
  if (!mCode.GrowBy(aLength)) {
    mCx->OnOutOfMemory();
    return false;
  }
  mCode[*aOffset] = uint8_t(aOp);
  if (HasFormat(aOp, JOF_IC)) ++mICEntries;
  return true;
}

void BytecodeEmitter::UpdateDepth(size_t aOffset) {
  const uint8_t* pc = mCode.Begin() + aOffset;
  mDepth += int32_t(StackDefs(pc)) - int32_t(StackUses(pc));
  if (uint32_t(mDepth) > mMaxDepth && mDepth > 0) mMaxDepth = uint32_t(mDepth);
}

bool BytecodeEmitter::Emit1(JSOp aOp) {
  size_t off;
  if (!EmitCheck(aOp, 1, &off)) return false;
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitU8(JSOp aOp, uint8_t aOperand) {
  size_t off;
  if (!EmitCheck(aOp, 2, &off)) return false;
  mCode[off + 1] = aOperand;
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitU16(JSOp aOp, uint16_t aOperand) {
  size_t off;
  if (!EmitCheck(aOp, 3, &off)) return false;
  SET_UINT16(mCode.Begin() + off, aOperand);
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitU24(JSOp aOp, uint32_t aOperand) {
  size_t off;
  if (!EmitCheck(aOp, 4, &off)) return false;
  SET_UINT24(mCode.Begin() + off, aOperand);
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitU32(JSOp aOp, uint32_t aOperand) {
  size_t off;
  if (!EmitCheck(aOp, 5, &off)) return false;
  SET_UINT32(mCode.Begin() + off, aOperand);
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitEnvCoord(JSOp aOp, uint16_t aHops, uint32_t aSlot) {
  size_t off;
  if (!EmitCheck(aOp, 6, &off)) return false;
  uint8_t* pc = mCode.Begin() + off;
  SET_UINT16(pc, aHops);
  pc[3] = uint8_t(aSlot);
  pc[4] = uint8_t(aSlot >> 8);
  pc[5] = uint8_t(aSlot >> 16);
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitNumber(double aValue) {
  bool inRange = aValue >= -2147483648.0 && aValue <= 2147483647.0;
  int32_t i = inRange ? int32_t(aValue) : 0;
  bool isInt = inRange && double(i) == aValue && !(aValue == 0 && signbit(aValue));
  if (isInt) {
    if (i == 0) return Emit1(JSOp::Zero);
    if (i == 1) return Emit1(JSOp::One);
    if (i >= -128 && i <= 127) return EmitU8(JSOp::Int8, uint8_t(int8_t(i)));
    uint32_t u = uint32_t(i);
    if (u <= 0xFFFF) return EmitU16(JSOp::Uint16, uint16_t(u));
    if (u <= 0xFFFFFF) return EmitU24(JSOp::Uint24, u);
    return EmitU32(JSOp::Int32, u);
  }
  uint64_t bits;
  if (isnan(aValue)) {
    bits = 0x7FF8000000000000ull;
  } else {
    memcpy(&bits, &aValue, sizeof bits);
  }
  size_t off;
  if (!EmitCheck(JSOp::Double, 9, &off)) return false;
  SET_UINT32_AT(mCode.Begin() + off + 1, uint32_t(bits));
  SET_UINT32_AT(mCode.Begin() + off + 5, uint32_t(bits >> 32));
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::EmitAtomOp(JSOp aOp, ParserAtomRef aAtom) {
  if (!mAtomMap) {
    mAtomMap = mCx->NameCollections()->AcquireMap(mCx);
    if (!mAtomMap) return false;
  }
  uint32_t index;
  if (const uint64_t* found = mAtomMap->Lookup(aAtom)) {
    index = uint32_t(*found);
  } else {
    index = uint32_t(mThings.Length());
    if (!mThings.Append(aAtom) || !mAtomMap->Put32(aAtom, index)) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  return EmitU32(aOp, index);
}

bool BytecodeEmitter::EmitThingOp(JSOp aOp, ScriptThingRef aThing) {
  uint32_t index = uint32_t(mThings.Length());
  if (!mThings.Append(aThing)) {
    mCx->OnOutOfMemory();
    return false;
  }
  return EmitU32(aOp, index);
}

bool BytecodeEmitter::EmitPopN(unsigned aCount) {
  if (aCount == 0) return true;
  if (aCount == 1) return Emit1(JSOp::Pop);
  if (aCount == 2) return Emit1(JSOp::Pop) && Emit1(JSOp::Pop);
  return EmitU16(JSOp::PopN, uint16_t(aCount));
}

bool BytecodeEmitter::EmitDupAt(uint32_t aSlotFromTop) {
  if (aSlotFromTop == 0) return Emit1(JSOp::Dup);
  if (aSlotFromTop > 0xFFFFFF) return Report(nullptr, JSMSG_TOO_MANY_LOCALS);
  return EmitU24(JSOp::DupAt, aSlotFromTop);
}

bool BytecodeEmitter::EmitJump(JSOp aOp, int64_t* aChain) {
  size_t off;
  if (!EmitCheck(aOp, 5, &off)) return false;
  int32_t link = *aChain < 0 ? 0 : int32_t(*aChain - int64_t(off));
  SET_UINT32(mCode.Begin() + off, uint32_t(link));
  *aChain = int64_t(off);
  UpdateDepth(off);
  if (!OpNeverFallsThrough(aOp)) return EmitJumpTarget();
  return true;
}

bool BytecodeEmitter::EmitJumpTarget(uint32_t* aOffset) {
  if (mLastTarget >= 0 && uint64_t(mLastTarget) + 5 == mCode.Length()) {
    if (aOffset) *aOffset = uint32_t(mLastTarget);
    return true;
  }
  uint32_t here = offset();
  mLastTarget = here;
  if (aOffset) *aOffset = here;
  size_t off;
  if (!EmitCheck(JSOp::JumpTarget, 5, &off)) return false;
  SET_UINT32(mCode.Begin() + off, mICEntries);
  UpdateDepth(off);
  return true;
}

void BytecodeEmitter::PatchJumps(int64_t aChain, uint32_t aTarget) {
  while (aChain >= 0) {
    uint8_t* pc = mCode.Begin() + aChain;
    int32_t link = GET_JUMP_OFFSET(pc);
    SET_UINT32(pc, uint32_t(int32_t(int64_t(aTarget) - aChain)));
    aChain = link == 0 ? -1 : aChain + link;
  }
}

bool BytecodeEmitter::EmitJumpTargetAndPatch(int64_t aChain) {
  if (aChain < 0) return true;
  uint32_t target;
  if (!EmitJumpTarget(&target)) return false;
  PatchJumps(aChain, target);
  return true;
}

bool BytecodeEmitter::EmitLoopHead(StatementControl* aLoop, uint32_t* aHead) {
  if (offset() == 0 && !Emit1(JSOp::Nop)) return false;
  *aHead = offset();
  size_t off;
  if (!EmitCheck(JSOp::LoopHead, 6, &off)) return false;
  SET_UINT32(mCode.Begin() + off, mICEntries);
  mCode[off + 5] = uint8_t(aLoop->loopDepth > 255 ? 255 : aLoop->loopDepth);
  UpdateDepth(off);
  return true;
}

bool BytecodeEmitter::AddLoopNote(uint32_t aHead, uint8_t aKind) {
  if (!mTryNotes.Append(TryNote{aKind, {0, 0, 0}, uint32_t(mDepth), aHead,
                                offset() - aHead})) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// --- Source notes ----------------------------------------------------------------------------

bool BytecodeEmitter::NewNote(uint8_t aType) {
  uint64_t delta = mCode.Length() - mLastNoteOffset;
  mLastNoteOffset = mCode.Length();
  while (delta >= 16) {
    uint64_t chunk = delta < 127 ? delta : 127;
    if (!mNotes.Append(uint8_t(0x80 | chunk))) {
      mCx->OnOutOfMemory();
      return false;
    }
    delta -= chunk;
  }
  if (mNotes.Length() >= kMaxBytecodeLength) {
    mCx->OnAllocationOverflow();
    return false;
  }
  if (!mNotes.Append(uint8_t(aType << 4 | delta))) {
    mCx->OnOutOfMemory();
    return false;
  }
  mLastLineNote = (aType == kNoteNewLine || aType == kNoteSetLine)
                      ? int64_t(mNotes.Length() - 1)
                      : -1;
  return true;
}

bool BytecodeEmitter::NoteOperand(uint32_t aValue) {
  if (aValue > 0x7FFFFFFF) return Report(nullptr, JSMSG_NEED_DIET, "script");
  bool ok = aValue < 128 ? mNotes.Append(uint8_t(aValue))
                         : (mNotes.Append(uint8_t(0x80 | aValue >> 24)) &&
                            mNotes.Append(uint8_t(aValue >> 16)) &&
                            mNotes.Append(uint8_t(aValue >> 8)) && mNotes.Append(uint8_t(aValue)));
  if (!ok) mCx->OnOutOfMemory();
  return ok;
}

bool BytecodeEmitter::UpdateLineNotes(uint32_t aPosition) {
  if (!mMainStarted) return true;
  uint32_t line = mComp->reporter->LineAt(aPosition);
  if (line == mLine) return true;
  uint32_t delta = line - mLine;
  uint32_t start = mComp->options.startLine;
  mLine = line;
  mColumn = 1;
  mLastPosition = aPosition;
  uint32_t cost = line - start <= 127 ? 2 : 5;
  if (delta < cost) {
    for (uint32_t i = 0; i < delta; ++i) {
      if (!NewNote(kNoteNewLine)) return false;
    }
  } else if (!NewNote(kNoteSetLine) || !NoteOperand(line - start)) {
    return false;
  }
  if (mStepSep.offset == offset()) {
    mStepSep.position = aPosition;
    mStepSep.line = mLine;
    mStepSep.column = mColumn;
  }
  return true;
}

bool BytecodeEmitter::UpdateLineAndColumnNotes(uint32_t aPosition) {
  if (!mMainStarted) return true;
  if (!UpdateLineNotes(aPosition)) return false;
  uint32_t column = mComp->reporter->ColumnAt(aPosition);
  if (column == mColumn) return true;
  if (mLastLineNote >= 0) {
    uint8_t& header = mNotes[size_t(mLastLineNote)];
    uint8_t type = header >> 4;
    header = uint8_t((type == kNoteNewLine ? kNoteNewLineColumn : kNoteSetLineColumn) << 4 |
                     (header & 0x0F));
    mLastLineNote = -1;
    if (!NoteOperand(column)) return false;
  } else if (!NewNote(kNoteColSpan) || !NoteOperand((column - mColumn) & 0x7FFFFFFF)) {
    return false;
  }
  mColumn = column;
  mLastPosition = aPosition;
  if (mStepSep.offset == offset()) {
    mStepSep.position = aPosition;
    mStepSep.line = mLine;
    mStepSep.column = mColumn;
  }
  return true;
}

bool BytecodeEmitter::EmitStepSeparator() {
  if (!mMainStarted) return true;
  if (!NewNote(kNoteStepSep)) return false;
  mStepSep.offset = offset();
  mStepSep.position = mLastPosition;
  mStepSep.line = mLine;
  mStepSep.column = mColumn;
  return true;
}

// --- Scopes ----------------------------------------------------------------------------------

bool BytecodeEmitter::EnterScope(BytecodeScope* aRecord, AScope* aScope,
                                 bool aEmitEnvironmentOp) {
  aRecord->bce = this;
  aRecord->enclosing = mInnermostScope;
  aRecord->scope = aScope;
  GrowableCompilationStencil* st = mComp->stencil;
  uint32_t scopeIndex = uint32_t(st->scopes.Length());
  StencilScope record;
  record.kind = aScope->simpleCatch ? ScopeKind::SimpleCatch : aScope->kind;
  record.frameSlotStart = aScope->firstFrameSlot;
  record.environmentSlotCount = aScope->environmentSlots;
  record.functionIndex = mScriptIndex;
  BytecodeScope* outer = mInnermostScope ? mInnermostScope
                                         : (mParent ? mParent->mInnermostScope : nullptr);
  if (outer && outer->thingIndex != 0xFFFFFFFF) {
    BytecodeEmitter* owner = outer->bce;
    record.enclosingScopeIndex = owner->mThings[outer->thingIndex] & kThingIndexMask;
    record.flags |= kScopeHasEnclosing;
  }
  if (aScope->hasEnvironment) record.flags |= kScopeHasEnvironment;
  if (aScope->kind == ScopeKind::Function && aScope->function->parameterExpressions) {
    record.flags |= kScopeHasParameterExpressions;
  }
  if (!st->scopes.Append(record) ||
      !st->scopeBindingStarts.Append(uint32_t(st->scopeBindings.Length()))) {
    mCx->OnOutOfMemory();
    return false;
  }
  // A global scope's var names come first, then its let and const names.
  bool ranged = aScope->kind == ScopeKind::Global;
  uint32_t written = 0;
  for (int pass = 0; pass < (ranged ? 2 : 1); ++pass) {
    if (ranged && pass == 1) st->scopes.Back().environmentSlotCount = written;
    for (const ABinding& b : aScope->bindings) {
      bool lexical = b.kind == BindingKind::Let || b.kind == BindingKind::Const;
      if (ranged && lexical != (pass == 1)) continue;
      if (b.kind == BindingKind::Import) continue;
      BindingNameEntry entry = b.atom | (b.closedOver ? kBindingClosedOver : 0);
      // A named function expression's own name is read-only in its environment too, where
      // eval code assigns to it by name.
      if (b.kind == BindingKind::Const || b.kind == BindingKind::NamedLambdaSelf ||
          b.kind == BindingKind::PrivateMethod || b.topLevelFunction) {
        entry |= kBindingConstOrFunction;
      }
      if (!st->scopeBindings.Append(entry)) {
        mCx->OnOutOfMemory();
        return false;
      }
      ++written;
    }
  }
  aRecord->thingIndex = uint32_t(mThings.Length());
  if (!mThings.Append(kThingScopeTag | scopeIndex)) {
    mCx->OnOutOfMemory();
    return false;
  }
  if (mBodyScopeIndex == 0xFFFFFFFF) mBodyScopeIndex = aRecord->thingIndex;
  mInnermostScope = aRecord;
  if (aScope->kind == ScopeKind::Lexical) {
    for (const ABinding& b : aScope->bindings) {
      if ((b.kind == BindingKind::Let || b.kind == BindingKind::Const) && !NoteTDZ(b.atom, 1)) {
        return false;
      }
    }
  }
  if (!aEmitEnvironmentOp) return true;
  if (aScope->kind == ScopeKind::With) {
    if (!EmitU32(JSOp::EnterWith, aRecord->thingIndex)) return false;
  } else if (aScope->hasEnvironment) {
    JSOp push = aScope->kind == ScopeKind::ClassBody ? JSOp::PushClassBodyEnv
                : aScope->kind == ScopeKind::StrictEval || aScope->kind == ScopeKind::FunctionBodyVar
                    ? JSOp::PushVarEnv
                    : JSOp::PushLexicalEnv;
    if (!EmitU32(push, aRecord->thingIndex)) return false;
  }
  aRecord->noteIndex = uint32_t(mScopeNotes.Length());
  uint32_t parent = aRecord->enclosing ? aRecord->enclosing->noteIndex : ScopeNote::kNoParent;
  if (!mScopeNotes.Append(ScopeNote{aRecord->thingIndex, offset(), 0, parent})) {
    mCx->OnOutOfMemory();
    return false;
  }
  // Frame bindings of a block start in their dead zone.
  if (aScope->kind == ScopeKind::Lexical && aScope->nextFrameSlot > aScope->firstFrameSlot) {
    if (!Emit1(JSOp::Uninitialized)) return false;
    for (uint32_t slot = aScope->firstFrameSlot; slot < aScope->nextFrameSlot; ++slot) {
      if (!EmitU24(JSOp::InitLexical, slot)) return false;
    }
    if (!Emit1(JSOp::Pop)) return false;
  }
  return true;
}

bool BytecodeEmitter::LeaveScope(BytecodeScope* aRecord, bool aNonLocal) {
  AScope* s = aRecord->scope;
  if (s->kind == ScopeKind::With) {
    if (!Emit1(JSOp::LeaveWith)) return false;
  } else if (s->kind == ScopeKind::Lexical || s->kind == ScopeKind::ClassBody) {
    if (!Emit1(s->hasEnvironment ? JSOp::PopLexicalEnv : JSOp::DebugLeaveLexicalEnv)) {
      return false;
    }
  }
  if (!aNonLocal) {
    if (aRecord->noteIndex != 0xFFFFFFFF) {
      ScopeNote& note = mScopeNotes[aRecord->noteIndex];
      note.length = offset() - note.start;
    }
    mInnermostScope = aRecord->enclosing;
  }
  return true;
}

// The binding of aAtom as seen from the innermost scope: a hop is added for every scope with
// an environment passed on the way out, through the enclosing functions' emitters.
BindingLocation BytecodeEmitter::Lookup(ParserAtomRef aAtom) {
  uint32_t hops = 0;
  for (BytecodeEmitter* bce = this; bce; bce = bce->mParent) {
    for (BytecodeScope* r = bce->mInnermostScope; r; r = r->enclosing) {
      AScope* s = r->scope;
      if (ABinding* b = s->Find(aAtom)) {
        BindingLocation loc = b->location;
        if (loc.kind == BindingLocationKind::EnvironmentCoordinate) {
          loc.hops = uint16_t(loc.hops + hops);
        }
        // The library's own top-level names are intrinsics of the realm that runs it.
        if (loc.kind == BindingLocationKind::Global && selfHosted()) return FreeName();
        return loc;
      }
      if (s->kind == ScopeKind::With) return BindingLocation::Dynamic();
      if ((s->kind == ScopeKind::Function || s->kind == ScopeKind::FunctionBodyVar) &&
          s->function->sloppyEval) {
        return BindingLocation::Dynamic();
      }
      if (s->kind == ScopeKind::Global) return FreeName();
      if (s->hasEnvironment) ++hops;
    }
  }
  if (mComp->options.scopeContext) return EnclosingScopeName(aAtom, hops);
  return FreeName();
}

// A name eval code does not declare, found in the scopes around the eval's call; aHops are the
// environments of the eval code itself.
BindingLocation BytecodeEmitter::EnclosingScopeName(ParserAtomRef aAtom, uint32_t aHops) const {
  BindingLocation loc = mComp->options.scopeContext->lookupFreeName(*mComp->atoms, aAtom);
  switch (loc.kind) {
    case BindingLocationKind::EnvironmentCoordinate:
      if (uint32_t(loc.hops) + aHops > 0xFFFE) return BindingLocation::Dynamic();
      loc.hops = uint16_t(loc.hops + aHops);
      return loc;
    case BindingLocationKind::Global:
      return loc;
    default:
      // Imports and everything the chain cannot settle are looked up by name.
      return BindingLocation::Dynamic();
  }
}

BindingLocation BytecodeEmitter::LookupBeside(ParserAtomRef aAnchor, ParserAtomRef aAtom) {
  uint32_t hops = 0;
  for (BytecodeEmitter* bce = this; bce; bce = bce->mParent) {
    for (BytecodeScope* r = bce->mInnermostScope; r; r = r->enclosing) {
      AScope* s = r->scope;
      if (s->Find(aAnchor)) {
        ABinding* b = s->Find(aAtom);
        if (!b) break;
        BindingLocation loc = b->location;
        if (loc.kind == BindingLocationKind::EnvironmentCoordinate) {
          loc.hops = uint16_t(loc.hops + hops);
        }
        return loc;
      }
      if (s->hasEnvironment) ++hops;
    }
  }
  return Lookup(aAtom);
}

bool BytecodeEmitter::NeedsTDZCheck(ParserAtomRef aAtom, bool* aNeeds) {
  *aNeeds = true;
  if (!mInnermostTDZ) return true;
  for (TDZCache* c = mInnermostTDZ; c; c = c->enclosing) {
    if (c->map) {
      if (const uint64_t* v = c->map->Lookup(aAtom)) {
        *aNeeds = *v != 0;
        break;
      }
    }
  }
  return NoteTDZ(aAtom, *aNeeds ? 1 : 0);
}

bool BytecodeEmitter::NoteTDZ(ParserAtomRef aAtom, uint32_t aValue) {
  TDZCache* c = mInnermostTDZ;
  if (!c) return true;
  if (!c->map) {
    c->map = c->pool->AcquireMap(mCx);
    if (!c->map) return false;
  }
  if (!c->map->Put32(aAtom, aValue)) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

bool BytecodeEmitter::EmitTDZCheck(ParserAtomRef aAtom, const BindingLocation& aLoc,
                                   bool aValueOnStack) {
  bool needs;
  if (!NeedsTDZCheck(aAtom, &needs)) return false;
  if (!needs) return true;
  bool frame = aLoc.kind == BindingLocationKind::FrameSlot;
  if (!aValueOnStack) {
    if (!(frame ? EmitU24(JSOp::GetLocal, aLoc.slot)
                : EmitEnvCoord(JSOp::GetAliasedVar, aLoc.hops, aLoc.slot))) {
      return false;
    }
  }
  if (!(frame ? EmitU24(JSOp::CheckLexical, aLoc.slot)
              : EmitEnvCoord(JSOp::CheckAliasedLexical, aLoc.hops, aLoc.slot))) {
    return false;
  }
  if (!aValueOnStack && !Emit1(JSOp::Pop)) return false;
  return NoteTDZ(aAtom, 0);
}

bool BytecodeEmitter::EmitGetName(ParserAtomRef aAtom, const ParseNode* aNode) {
  BindingLocation loc = Lookup(aAtom);
  switch (loc.kind) {
    case BindingLocationKind::Dynamic:
      return EmitAtomOp(JSOp::GetName, aAtom);
    case BindingLocationKind::Global:
      // The three constant globals are not looked up.
      if (aAtom == WellKnown(cn::undefined)) return Emit1(JSOp::Undefined);
      if (aAtom == WellKnown(cn::NaN)) return EmitNumber(NAN);
      if (aAtom == WellKnown(cn::Infinity)) return EmitNumber(INFINITY);
      return EmitAtomOp(JSOp::GetGName, aAtom);
    case BindingLocationKind::Intrinsic:
      if (aAtom == WellKnown(cn::undefined)) return Emit1(JSOp::Undefined);
      return EmitAtomOp(JSOp::GetIntrinsic, aAtom);
    case BindingLocationKind::FunctionSelf:
      return Emit1(JSOp::Callee);
    case BindingLocationKind::ArgumentSlot:
      return EmitU16(JSOp::GetArg, uint16_t(loc.slot));
    case BindingLocationKind::FrameSlot:
      if (!EmitU24(JSOp::GetLocal, loc.slot)) return false;
      return !loc.IsLexical() || EmitTDZCheck(aAtom, loc, true);
    case BindingLocationKind::EnvironmentCoordinate:
      if (!EmitEnvCoord(JSOp::GetAliasedVar, loc.hops, loc.slot)) return false;
      return !loc.IsLexical() || EmitTDZCheck(aAtom, loc, true);
    case BindingLocationKind::Import:
      return EmitAtomOp(JSOp::GetImport, aAtom);
    default:
      return NotYet(aNode, "this kind of binding");
  }
}

bool BytecodeEmitter::EmitNameBind(ParserAtomRef aAtom, const BindingLocation& aLoc,
                                   bool aInitialize) {
  switch (aLoc.kind) {
    case BindingLocationKind::Dynamic:
      return EmitAtomOp(JSOp::BindUnqualifiedName, aAtom);
    case BindingLocationKind::Global:
      // A global lexical's initialisation needs no environment.
      if (aInitialize && aLoc.IsLexical()) return true;
      return EmitAtomOp(JSOp::BindUnqualifiedGName, aAtom);
    default:
      return true;
  }
}

bool BytecodeEmitter::EmitNameStore(ParserAtomRef aAtom, const BindingLocation& aLoc,
                                    bool aInitialize, const ParseNode* aNode) {
  bool lexical = aLoc.IsLexical();
  if (!aInitialize && lexical && (aLoc.kind == BindingLocationKind::FrameSlot ||
                                  aLoc.kind == BindingLocationKind::EnvironmentCoordinate)) {
    if (!EmitTDZCheck(aAtom, aLoc, false)) return false;
  }
  if (!aInitialize && ((aLoc.bindingKind == BindingKind::Const &&
                         aLoc.kind != BindingLocationKind::Global) ||
                        aLoc.kind == BindingLocationKind::Import)) {
    return EmitAtomOp(JSOp::ThrowSetConst, aAtom);
  }
  switch (aLoc.kind) {
    case BindingLocationKind::Dynamic:
      return EmitAtomOp(strict() ? JSOp::StrictSetName : JSOp::SetName, aAtom);
    case BindingLocationKind::Global:
      if (aInitialize && lexical) return EmitAtomOp(JSOp::InitGLexical, aAtom);
      return EmitAtomOp(strict() ? JSOp::StrictSetGName : JSOp::SetGName, aAtom);
    case BindingLocationKind::Intrinsic:
      return EmitAtomOp(JSOp::SetIntrinsic, aAtom);
    case BindingLocationKind::ArgumentSlot:
      return EmitU16(JSOp::SetArg, uint16_t(aLoc.slot));
    case BindingLocationKind::FrameSlot:
      if (aInitialize && lexical) {
        if (!EmitU24(JSOp::InitLexical, aLoc.slot)) return false;
        return NoteTDZ(aAtom, 0);
      }
      return EmitU24(JSOp::SetLocal, aLoc.slot);
    case BindingLocationKind::EnvironmentCoordinate:
      if (aLoc.bindingKind == BindingKind::NamedLambdaSelf) {
        return !strict() || EmitAtomOp(JSOp::ThrowSetConst, aAtom);
      }
      if (aInitialize && lexical) {
        if (!EmitEnvCoord(JSOp::InitAliasedLexical, aLoc.hops, aLoc.slot)) return false;
        return NoteTDZ(aAtom, 0);
      }
      return EmitEnvCoord(JSOp::SetAliasedVar, aLoc.hops, aLoc.slot);
    case BindingLocationKind::FunctionSelf:
      // Assigning to a function expression's own name does nothing, or throws when strict.
      if (strict()) return EmitAtomOp(JSOp::ThrowSetConst, aAtom);
      return true;
    default:
      return NotYet(aNode, "this kind of binding");
  }
}

bool BytecodeEmitter::EmitInitializeName(ParserAtomRef aAtom, ParseNode* aValue,
                                         const ParseNode* aNode) {
  BindingLocation loc = Lookup(aAtom);
  if (!EmitNameBind(aAtom, loc, true)) return false;
  if (aValue) {
    if (!EmitTree(aValue)) return false;
  } else if (!Emit1(JSOp::Undefined)) {
    return false;
  }
  return EmitNameStore(aAtom, loc, true, aNode) && Emit1(JSOp::Pop);
}

// --- Functions -------------------------------------------------------------------------------

bool BytecodeEmitter::EmitLambda(ParseNode* aFun, uint32_t* aThing) {
  FunctionBox* box = aFun->u.function.box;
  AFunction* f = mComp->analysis->FunctionOf(box);
  HLV_RELEASE_ASSERT(f);
  GrowableCompilationStencil* st = mComp->stencil;
  if (CanStayLazy(f) && mComp->delazified && f->enclosing == mComp->delazified) {
    // An inner function of the function being compiled: its record is already there.
    const EngineVector<AFunction*, 2>& children = mComp->delazified->children;
    uint32_t index = 0;
    while (index < children.Length() && children[index] != f) ++index;
    HLV_RELEASE_ASSERT(index < children.Length());
    *aThing = kThingFunctionTag | (index + 1);
    return EmitLazyRecord(f, index + 1, false);
  }
  uint32_t index = uint32_t(st->scripts.Length());
  if (index >= kThingIndexMask) {
    mCx->OnAllocationOverflow();
    return false;
  }
  if (!st->scripts.Append(StencilScript{}) || !st->scriptExtras.Append(StencilScriptExtra{})) {
    mCx->OnOutOfMemory();
    return false;
  }
  *aThing = kThingFunctionTag | index;
  if (CanStayLazy(f)) return EmitLazyRecord(f, index, true);
  BytecodeEmitter inner(mComp, this, f, index);
  return inner.EmitFunction(aFun);
}

bool BytecodeEmitter::EmitLazyRecord(AFunction* aFunction, uint32_t aIndex, bool aWithInner) {
  GrowableCompilationStencil* st = mComp->stencil;
  StencilScript script;
  StencilScriptExtra extra;
  DescribeFunction(mComp, aFunction, &script, &extra);
  script.scriptFlags = kScriptWasEmittedWithEnclosing;
  const ParseNode* node = aFunction->scope->node;
  extra.sourceStart = node->begin;
  extra.sourceEnd = node->end;
  extra.toStringStart = extra.sourceStart;
  // A class's constructor shows the whole class.
  extra.toStringEnd = aFunction->box->end > node->end ? aFunction->box->end : node->end;
  // The scope the function's own scopes will hang from once it is compiled.
  BytecodeScope* outer = mInnermostScope;
  if (outer && outer->thingIndex != 0xFFFFFFFF) {
    script.lazyEnclosingScope =
        kThingScopeTag | (outer->bce->mThings[outer->thingIndex] & kThingIndexMask);
    script.scriptFlags |= kScriptHasLazyEnclosingScope;
  }
  mComp->atoms->MarkAtomizedByStencil(script.functionName);
  if (aWithInner) {
    const EngineVector<AFunction*, 2>& children = aFunction->children;
    uint32_t first = uint32_t(st->scripts.Length());
    if (size_t(first) + children.Length() >= kThingIndexMask) {
      mCx->OnAllocationOverflow();
      return false;
    }
    script.gcThingsStart = uint32_t(st->gcThings.Length());
    script.gcThingsLength = uint32_t(children.Length());
    for (uint32_t k = 0; k < children.Length(); ++k) {
      if (!st->scripts.Append(StencilScript{}) || !st->scriptExtras.Append(StencilScriptExtra{}) ||
          !st->gcThings.Append(kThingFunctionTag | (first + k))) {
        mCx->OnOutOfMemory();
        return false;
      }
    }
    st->scripts[aIndex] = script;
    st->scriptExtras[aIndex] = extra;
    // Nested functions hang from scopes that do not exist yet.
    BytecodeScope* saved = mInnermostScope;
    mInnermostScope = nullptr;
    bool ok = true;
    for (uint32_t k = 0; ok && k < children.Length(); ++k) {
      ok = EmitLazyRecord(children[k], first + k, true);
    }
    mInnermostScope = saved;
    return ok;
  }
  st->scripts[aIndex] = script;
  st->scriptExtras[aIndex] = extra;
  return true;
}

bool BytecodeEmitter::EmitFunctionNode(ParseNode* aFun) {
  uint32_t thing;
  return EmitLambda(aFun, &thing) && EmitThingOp(JSOp::Lambda, thing);
}

// Function declarations of a body or block are created before its first statement runs.
bool BytecodeEmitter::EmitHoistedFunctions(ParseNode* aList) {
  for (ParseNode* item = aList->u.list.head; item; item = item->next) {
    ParserAtomRef binding;
    ParseNode* s = HoistedFunctionOf(item, &binding);
    if (!s) continue;
    if (mFunction->module && mInnermostScope && mInnermostScope->scope == mFunction->scope) {
      // A module's functions are made when the module is linked, before any module of its
      // graph runs.
      uint32_t thing;
      if (!EmitLambda(s, &thing)) return false;
      if (!mThings.Append(thing)) {
        mCx->OnOutOfMemory();
        return false;
      }
      StencilModuleEntry entry;
      entry.kind = ModuleEntryKind::Function;
      entry.localName = binding;
      entry.request = uint32_t(mThings.Length() - 1);
      if (!AddModuleEntry(entry)) return false;
      continue;
    }
    FunctionBox* box = s->u.function.box;
    if (box->syntaxKind != FunctionSyntaxKind::Statement || box->name == kNullAtom) continue;
    BindingLocation loc = Lookup(box->name);
    ScopeKind top = mFunction->scope->kind;
    if (!isFunction() && mInnermostScope &&
        (mInnermostScope->scope->kind == ScopeKind::Global ||
         (top == ScopeKind::Eval && mInnermostScope->scope == mFunction->evalLexical)) &&
        (loc.kind == BindingLocationKind::Dynamic || loc.bindingKind == BindingKind::Var)) {
      // A global script's top-level function: the declaration instantiation creates it from
      // its thing; nothing is emitted here.
      uint32_t thing;
      if (!EmitLambda(s, &thing)) return false;
      if (!mThings.Append(thing)) {
        mCx->OnOutOfMemory();
        return false;
      }
      continue;
    }
    if (!EmitNameBind(box->name, loc, true) || !EmitFunctionNode(s) ||
        !EmitNameStore(box->name, loc, true, s) || !Emit1(JSOp::Pop)) {
      return false;
    }
  }
  return true;
}

// Evaluating a block-level function declaration that also binds a var copies the function from
// its block's binding to the var.
bool BytecodeEmitter::EmitAnnexBVarCopy(ParseNode* aFun) {
  FunctionBox* box = aFun->u.function.box;
  if (!(box->flags & kFunAnnexBVar)) return true;
  AScope* varScope = mFunction->bodyVar ? mFunction->bodyVar : mFunction->scope;
  uint32_t hops = 0;
  const ABinding* var = nullptr;
  for (BytecodeScope* r = mInnermostScope; r; r = r->enclosing) {
    if (r->scope == varScope) {
      var = varScope->Find(box->name);
      break;
    }
    if (r->scope->hasEnvironment) ++hops;
  }
  HLV_RELEASE_ASSERT(var);
  BindingLocation loc = var->location;
  if (loc.kind == BindingLocationKind::Global || loc.kind == BindingLocationKind::Dynamic) {
    // The var lives on the variables object, whatever lexical binding of the name lies
    // between.
    return Emit1(JSOp::BindVar) && EmitGetName(box->name, aFun) &&
           EmitAtomOp(JSOp::SetName, box->name) && Emit1(JSOp::Pop);
  }
  if (loc.kind == BindingLocationKind::EnvironmentCoordinate) loc.hops = uint16_t(loc.hops + hops);
  return EmitGetName(box->name, aFun) && EmitNameStore(box->name, loc, false, aFun) &&
         Emit1(JSOp::Pop);
}

bool BytecodeEmitter::EmitExportDefault(ParseNode* aNode) {
  ParseNode* value = aNode->u.kids.kid1;
  ParseNode* binding = aNode->u.kids.kid2;
  if (!binding) return EmitTree(value, ValueUsage::IgnoreValue);
  // An anonymous function or class is named "default".
  ParseNode name{};
  name.kind = PNK::Name;
  name.u.name.atom = kDefault;
  if (value->isKind(PNK::ClassDeclaration) || value->isKind(PNK::Function)) {
    NameAnonymousFunction(value, &name);
  }
  return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() &&
         EmitInitializeName(binding->u.name.atom, value, aNode);
}

bool BytecodeEmitter::AddModuleEntry(const StencilModuleEntry& aEntry) {
  if (!mComp->stencil->moduleEntries.Append(aEntry)) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// A request for a specifier and its attributes; equal requests are made once.
bool BytecodeEmitter::AddModuleRequest(ParseNode* aRequest, ModulePhase aPhase, uint32_t* aIndex) {
  StencilModuleEntry entry;
  entry.kind = ModuleEntryKind::Request;
  entry.phase = aPhase;
  ParseNode* specifier = aRequest->u.kids.kid1;
  entry.specifier = specifier->u.name.atom;
  entry.line = mComp->reporter->LineAt(specifier->begin);
  entry.column = mComp->reporter->ColumnAt(specifier->begin);
  if (ParseNode* attributes = aRequest->u.kids.kid2) {
    for (ParseNode* a = attributes->u.list.head; a; a = a->next) {
      ParserAtomRef key = a->u.kids.kid1->u.name.atom;
      if (key == WellKnown(cn::type)) {
        entry.typeValue = a->u.kids.kid2->u.name.atom;
      } else if (entry.unsupportedKey == kNullAtom) {
        entry.unsupportedKey = key;
      }
    }
  }
  EngineVector<StencilModuleEntry, 0, CompilationAllocPolicy>& entries =
      mComp->stencil->moduleEntries;
  uint32_t count = 0;
  for (const StencilModuleEntry& e : entries) {
    if (e.kind != ModuleEntryKind::Request) continue;
    if (e.specifier == entry.specifier && e.typeValue == entry.typeValue &&
        e.unsupportedKey == entry.unsupportedKey && e.phase == entry.phase) {
      *aIndex = count;
      return true;
    }
    ++count;
  }
  *aIndex = count;
  return AddModuleEntry(entry);
}

bool BytecodeEmitter::CollectModuleEntries(ParseNode* aBody) {
  if (!aBody) return true;
  auto exportLocal = [&](ParserAtomRef aExport, ParserAtomRef aLocal, const ParseNode* aAt) {
    StencilModuleEntry entry;
    entry.kind = ModuleEntryKind::LocalExport;
    entry.exportName = aExport;
    entry.localName = aLocal;
    entry.line = mComp->reporter->LineAt(aAt->begin);
    entry.column = mComp->reporter->ColumnAt(aAt->begin);
    return AddModuleEntry(entry);
  };
  for (ParseNode* s = aBody->u.list.head; s; s = s->next) {
    switch (s->kind) {
      case PNK::ImportDeclaration: {
        uint32_t request;
        ModulePhase phase =
            (s->flags & kNodeSourcePhaseImport) ? ModulePhase::Source : ModulePhase::Evaluation;
        if (!AddModuleRequest(s->u.kids.kid2, phase, &request)) return false;
        for (ParseNode* spec = s->u.kids.kid1->u.list.head; spec; spec = spec->next) {
          StencilModuleEntry entry;
          entry.kind = ModuleEntryKind::Import;
          entry.request = request;
          if (spec->isKind(PNK::ImportNamespaceSpecifier)) {
            entry.localName = spec->u.kids.kid1->u.name.atom;
          } else {
            entry.importName = spec->u.kids.kid1->u.name.atom;
            entry.localName = spec->u.kids.kid2->u.name.atom;
          }
          entry.line = mComp->reporter->LineAt(spec->begin);
          entry.column = mComp->reporter->ColumnAt(spec->begin);
          if (!AddModuleEntry(entry)) return false;
        }
        break;
      }
      case PNK::ExportFrom: {
        uint32_t request;
        if (!AddModuleRequest(s->u.kids.kid2, ModulePhase::Evaluation, &request)) return false;
        ParseNode* what = s->u.kids.kid1;
        StencilModuleEntry entry;
        entry.request = request;
        entry.line = mComp->reporter->LineAt(what->begin);
        entry.column = mComp->reporter->ColumnAt(what->begin);
        if (what->isKind(PNK::ExportBatchSpecifier)) {
          entry.kind = ModuleEntryKind::StarExport;
          if (!AddModuleEntry(entry)) return false;
        } else if (what->isKind(PNK::ExportStarAs)) {
          entry.kind = ModuleEntryKind::IndirectExport;
          entry.exportName = what->u.kids.kid1->u.name.atom;
          if (!AddModuleEntry(entry)) return false;
        } else {
          for (ParseNode* spec = what->u.list.head; spec; spec = spec->next) {
            entry.kind = ModuleEntryKind::IndirectExport;
            entry.importName = spec->u.kids.kid1->u.name.atom;
            entry.exportName = spec->u.kids.kid2->u.name.atom;
            entry.line = mComp->reporter->LineAt(spec->begin);
            entry.column = mComp->reporter->ColumnAt(spec->begin);
            if (!AddModuleEntry(entry)) return false;
          }
        }
        break;
      }
      case PNK::ExportDeclaration: {
        ParseNode* d = s->u.kids.kid1;
        if (d->isKind(PNK::ExportSpecifierList)) {
          for (ParseNode* spec = d->u.list.head; spec; spec = spec->next) {
            if (!exportLocal(spec->u.kids.kid2->u.name.atom, spec->u.kids.kid1->u.name.atom,
                             spec)) {
              return false;
            }
          }
        } else if (d->isKind(PNK::Function)) {
          if (!exportLocal(d->u.function.box->name, d->u.function.box->name, d)) return false;
        } else if (d->isKind(PNK::ClassDeclaration)) {
          ParserAtomRef name = d->u.kids.kid1->u.kids.kid1->u.name.atom;
          if (!exportLocal(name, name, d)) return false;
        } else {
          for (ParseNode* item = d->u.list.head; item; item = item->next) {
            bool ok = ForEachBoundName(item, [&](const ParseNode* aName) {
              return exportLocal(aName->u.name.atom, aName->u.name.atom, aName);
            });
            if (!ok) return false;
          }
        }
        break;
      }
      case PNK::ExportDefault: {
        ParseNode* value = s->u.kids.kid1;
        ParserAtomRef local = s->u.kids.kid2 ? s->u.kids.kid2->u.name.atom
                              : value->isKind(PNK::Function)
                                  ? value->u.function.box->name
                                  : value->u.kids.kid1->u.kids.kid1->u.name.atom;
        if (!exportLocal(kDefault, local, s)) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool BytecodeEmitter::EmitScript(ParseNode* aBody) {
  mScriptStart = aBody ? aBody->begin : 0;
  mLine = mComp->options.startLine;
  mColumn = mComp->options.startColumn;
  TDZCache tdz(&mInnermostTDZ, mCx->NameCollections());
  BytecodeScope global;
  AScope* top = mFunction->scope;
  if (!EnterScope(&global, top, top->kind == ScopeKind::StrictEval)) return false;
  BytecodeScope evalLexical;
  if (mFunction->evalLexical && !EnterScope(&evalLexical, mFunction->evalLexical, true)) {
    return false;
  }
  if (aBody && aBody->isKind(PNK::StatementList)) {
    if (!EmitHoistedFunctions(aBody)) return false;
    // The declaration instantiation reads the things registered so far: the script's scope and
    // its top-level functions. A strict eval's own environment already holds its vars.
    if (!top->bindings.Empty() && top->kind != ScopeKind::StrictEval && !mFunction->module &&
        !EmitU32(JSOp::GlobalOrEvalDeclInstantiation, uint32_t(mThings.Length() - 1))) {
      return false;
    }
  }
  if (mFunction->module) {
    // A module's vars start as undefined (its lexical bindings in their dead zone).
    for (const ABinding& b : top->bindings) {
      if (b.kind != BindingKind::Var || b.topLevelFunction) continue;
      if (!Emit1(JSOp::Undefined) || !EmitEnvCoord(JSOp::SetAliasedVar, 0, b.location.slot) ||
          !Emit1(JSOp::Pop)) {
        return false;
      }
    }
    if (!CollectModuleEntries(aBody)) return false;
  }
  EnterMainSection();
  // A module that awaits runs like an async function's body: its generator suspends at each
  // await, and its result is the promise that settles with the body's completion.
  bool awaits = mFunction->moduleAwaits;
  int32_t tryDepth = mDepth;
  uint32_t tryOp = 0;
  if (awaits) {
    mImmutableFlags |= kScriptIsAsync;
    BindingLocation loc = Lookup(kDotGenerator);
    if (!Emit1(JSOp::Generator) || !EmitNameStore(kDotGenerator, loc, true, aBody) ||
        !Emit1(JSOp::Pop) || !Emit1(JSOp::Try)) {
      return false;
    }
    tryOp = offset() - 1;
  }
  auto main = [&]() {
    if (aBody && aBody->isKind(PNK::StatementList)) {
      for (ParseNode* s = aBody->u.list.head; s; s = s->next) {
        if (HoistedFunctionOf(s)) continue;
        if (!EmitTree(s, ValueUsage::IgnoreValue)) return false;
      }
    }
    return true;
  };
  if (mFunction->module && top->hasDisposables) {
    // A module's resources are disposed of when its body has run.
    if (!EmitDisposalScope(top->asyncDisposal, main)) return false;
  } else if (!main()) {
    return false;
  }
  if (awaits) {
    uint32_t tryEnd;
    if (!Emit1(JSOp::Undefined) || !EmitGetGenerator() || !Emit1(JSOp::AsyncResolve) ||
        !Emit1(JSOp::SetRval) || !Emit1(JSOp::RetRval)) {
      return false;
    }
    mDepth = tryDepth;
    if (!EmitJumpTarget(&tryEnd) || !Emit1(JSOp::ExceptionAndStack) || !EmitGetGenerator() ||
        !Emit1(JSOp::AsyncReject) || !Emit1(JSOp::SetRval) || !Emit1(JSOp::RetRval) ||
        !AddTryNote(kTryNoteCatch, uint32_t(tryDepth), tryOp + 1, tryEnd)) {
      return false;
    }
  } else if (!Emit1(JSOp::RetRval)) {
    return false;
  }
  mInnermostScope = nullptr;
  return Finish(aBody);
}

bool BytecodeEmitter::EmitFunction(ParseNode* aFun) {
  FunctionBox* box = aFun->u.function.box;
  mScriptStart = aFun->begin;
  mLine = mComp->reporter->LineAt(aFun->begin);
  mColumn = mComp->reporter->ColumnAt(aFun->begin);
  if (box->parameterCount > 0xFFFF) return Report(aFun, JSMSG_TOO_MANY_FUN_ARGS);
  TDZCache tdz(&mInnermostTDZ, mCx->NameCollections());
  BytecodeScope lambda;
  if (mFunction->namedLambda && !EnterScope(&lambda, mFunction->namedLambda, false)) {
    return false;
  }
  BytecodeScope scope;
  if (!EnterScope(&scope, mFunction->scope, false)) return false;
  mBodyScopeIndex = scope.thingIndex;
  // The prologue: closed-over parameters move into the environment, this, new.target and
  // arguments are bound when inner code reads them through a binding.
  AScope* s = mFunction->scope;
  for (const ABinding& b : s->bindings) {
    if (b.kind != BindingKind::FormalParameter || b.location.IsLexical()) continue;
    if (b.location.kind == BindingLocationKind::EnvironmentCoordinate) {
      if (!EmitU16(JSOp::GetArg, uint16_t(b.argumentPosition)) ||
          !EmitEnvCoord(JSOp::SetAliasedVar, 0, b.location.slot) || !Emit1(JSOp::Pop)) {
        return false;
      }
    }
  }
  auto bindSpecial = [&](ParserAtomRef aAtom, JSOp aOp) {
    BindingLocation loc = Lookup(aAtom);
    return Emit1(aOp) && EmitNameStore(aAtom, loc, true, aFun) && Emit1(JSOp::Pop);
  };
  if (mFunction->argumentsBinding && !bindSpecial(kArguments, JSOp::Arguments)) return false;
  if (mFunction->derivedConstructor) {
    // this is unset until super() returns.
    BindingLocation loc = Lookup(kDotThis);
    if (!Emit1(JSOp::Uninitialized) || !EmitNameStore(kDotThis, loc, true, aFun) ||
        !Emit1(JSOp::Pop)) {
      return false;
    }
  } else if (mFunction->thisBinding && !bindSpecial(kDotThis, JSOp::FunctionThis)) {
    return false;
  }
  if (mFunction->newTargetBinding && !bindSpecial(kDotNewTarget, JSOp::NewTarget)) return false;
  // The body's let and const frame slots start in their dead zone.
  auto fillDeadZone = [&](const AScope* aScope) {
    bool filling = false;
    for (const ABinding& b : aScope->bindings) {
      bool deadParameter = b.parameter && b.location.IsLexical();
      if (b.kind != BindingKind::Let && b.kind != BindingKind::Const && !deadParameter) continue;
      bool frame = b.location.kind == BindingLocationKind::FrameSlot;
      if (!frame && b.location.kind != BindingLocationKind::EnvironmentCoordinate) continue;
      if (!filling && !Emit1(JSOp::Uninitialized)) return false;
      filling = true;
      if (!(frame ? EmitU24(JSOp::InitLexical, b.location.slot)
                  : EmitEnvCoord(JSOp::InitAliasedLexical, 0, b.location.slot))) {
        return false;
      }
    }
    return !filling || Emit1(JSOp::Pop);
  };
  if (!fillDeadZone(s)) return false;
  EnterMainSection();
  if (box->syntaxKind == FunctionSyntaxKind::ClassConstructor && !EmitInstanceMemberSetup(false)) {
    return false;
  }
  if (mAccessorInstaller) {
    if (!EmitPrivateAccessorInstallerBody() || !EmitReturnTail()) return false;
    mInnermostScope = nullptr;
    return Finish(aFun);
  }

  // The generator object of generators and async functions.
  auto emitGenerator = [&]() {
    BindingLocation loc = Lookup(kDotGenerator);
    return Emit1(JSOp::Generator) && EmitNameStore(kDotGenerator, loc, true, aFun) &&
           Emit1(JSOp::Pop);
  };
  // An async function settles its promise: resolved on return, rejected on an exception, also
  // one thrown while its parameters are set.
  bool settles = isAsync() && !isGenerator();
  int32_t tryDepth = mDepth;
  uint32_t tryOp = offset();
  if (settles && (!emitGenerator() || !Emit1(JSOp::Try))) return false;
  tryOp = settles ? offset() - 1 : tryOp;

  ParseNode* params = aFun->u.function.body;
  ParseNode* body = nullptr;
  uint32_t formal = 0;
  for (ParseNode* p = params->u.list.head; p; p = p->next, ++formal) {
    if (!p->next) {
      body = p;
      break;
    }
    ParseNode* bound = WithoutDefault(p->isKind(PNK::Spread) ? p->u.kids.kid1 : p);
    if (!bound->isKind(PNK::Name)) {
      // A pattern matched against its argument (or the rest array), after its default.
      if (!UpdateLineAndColumnNotes(p->begin) ||
          !(p->isKind(PNK::Spread) ? Emit1(JSOp::Rest) : EmitU16(JSOp::GetArg, uint16_t(formal))) ||
          (p->isKind(PNK::Assignment) && !EmitDefault(p->u.kids.kid2)) ||
          !EmitPattern(bound, true) || !Emit1(JSOp::Pop)) {
        return false;
      }
      continue;
    }
    ParserAtomRef name = bound->u.name.atom;
    BindingLocation nameLoc = Lookup(name);
    if (nameLoc.IsLexical() && !p->isKind(PNK::Spread)) {
      // A parameter in its own dead zone is initialised from its argument (or its default).
      if (p->isKind(PNK::Assignment)) NameAnonymousFunction(p->u.kids.kid2, p->u.kids.kid1);
      if (!EmitU16(JSOp::GetArg, uint16_t(formal)) ||
          (p->isKind(PNK::Assignment) && !EmitDefault(p->u.kids.kid2)) ||
          !EmitNameStore(name, nameLoc, true, p) || !Emit1(JSOp::Pop)) {
        return false;
      }
      continue;
    }
    // Defaults and the rest parameter: the argument slot is replaced before the body runs.
    if (p->isKind(PNK::Assignment)) {
      NameAnonymousFunction(p->u.kids.kid2, p->u.kids.kid1);
      ParserAtomRef atom = p->u.kids.kid1->u.name.atom;
      int64_t skip = -1;
      BindingLocation loc = Lookup(atom);
      if (!EmitU16(JSOp::GetArg, uint16_t(formal)) || !Emit1(JSOp::Undefined) ||
          !Emit1(JSOp::StrictNe) || !EmitJump(JSOp::JumpIfTrue, &skip) ||
          !EmitNameBind(atom, loc, true) || !EmitTree(p->u.kids.kid2) ||
          !EmitNameStore(atom, loc, true, p) || !Emit1(JSOp::Pop) ||
          !EmitJumpTargetAndPatch(skip)) {
        return false;
      }
    } else if (p->isKind(PNK::Spread)) {
      ParserAtomRef atom = p->u.kids.kid1->u.name.atom;
      BindingLocation loc = Lookup(atom);
      if (!Emit1(JSOp::Rest) || !EmitNameStore(atom, loc, true, p) || !Emit1(JSOp::Pop)) {
        return false;
      }
    }
  }
  // Generators and async generators start at their initial yield, once the parameters are
  // set (a fault there throws at the call).
  if (isGenerator() && (!emitGenerator() || !EmitGetGenerator() ||
                        !EmitResumeOp(JSOp::InitialYield) || !Emit1(JSOp::CheckResumeKind) ||
                        !Emit1(JSOp::Pop))) {
    return false;
  }
  auto resolve = [&]() {
    return EmitGetGenerator() && Emit1(JSOp::AsyncResolve) && Emit1(JSOp::SetRval) &&
           Emit1(JSOp::RetRval);
  };
  // The body's own variables: a var named like a parameter (or arguments) starts with the
  // parameter's value.
  // (An empty one without an environment changes nothing and is left out.)
  BytecodeScope bodyVar;
  AScope* v = mFunction->bodyVar;
  if (v && !v->hasEnvironment && v->bindings.Empty()) v = nullptr;
  if (v) {
    uint32_t copied = 0;
    for (const ABinding& b : v->bindings) {
      if (b.kind != BindingKind::Var || !s->Find(b.atom)) continue;
      if (!EmitGetName(b.atom, body)) return false;
      ++copied;
    }
    if (!EnterScope(&bodyVar, v, true)) return false;
    for (size_t i = v->bindings.Length(); copied && i-- > 0;) {
      const ABinding& b = v->bindings[i];
      if (b.kind != BindingKind::Var || !s->Find(b.atom)) continue;
      if (!EmitNameStore(b.atom, Lookup(b.atom), true, body) || !Emit1(JSOp::Pop)) return false;
      --copied;
    }
    if (!fillDeadZone(v)) return false;
  }
  BytecodeScope bodyLexical;
  if (mFunction->bodyLexical && !EnterScope(&bodyLexical, mFunction->bodyLexical, true)) {
    return false;
  }
  if (body && body->isKind(PNK::StatementList)) {
    AScope* lexical = mComp->analysis->ScopeOf(body);
    if (lexical && lexical->functionBody) {
      TDZCache region(&mInnermostTDZ, mCx->NameCollections());
      BytecodeScope record;
      if (!EnterScope(&record, lexical, true) ||
          !EmitDisposalScope(lexical->asyncDisposal,
                             [&]() { return EmitStatementList(body); }) ||
          !LeaveScope(&record, false)) {
        return false;
      }
    } else {
      if (!EmitHoistedFunctions(body)) return false;
      for (ParseNode* st = body->u.list.head; st; st = st->next) {
        if (st->isKind(PNK::Function)) continue;
        if (!EmitTree(st, ValueUsage::IgnoreValue)) return false;
      }
    }
    if (settles) {
      if (!Emit1(JSOp::Undefined) || !resolve()) return false;
    } else if (!EmitReturnTail()) {
      return false;
    }
  } else if (body) {
    // An arrow's expression body is its return value.
    if (!UpdateLineAndColumnNotes(body->begin) || !EmitTree(body)) return false;
    if (!(settles ? resolve() : Emit1(JSOp::Return))) return false;
  }
  if (mFunction->bodyLexical && !LeaveScope(&bodyLexical, false)) return false;
  if (v && !LeaveScope(&bodyVar, false)) return false;
  if (settles) {
    uint32_t tryEnd;
    mDepth = tryDepth;
    if (!EmitJumpTarget(&tryEnd) || !Emit1(JSOp::ExceptionAndStack) || !EmitGetGenerator() ||
        !Emit1(JSOp::AsyncReject) || !Emit1(JSOp::SetRval) || !Emit1(JSOp::RetRval) ||
        !AddTryNote(kTryNoteCatch, uint32_t(tryDepth), tryOp + 1, tryEnd)) {
      return false;
    }
  }
  mInnermostScope = nullptr;
  return Finish(aFun);
}

bool BytecodeEmitter::Finish(ParseNode* aNode) {
  GrowableCompilationStencil* st = mComp->stencil;
  void* memory = js_malloc(sizeof(ImmutableScriptData));
  if (!memory) {
    mCx->OnOutOfMemory();
    return false;
  }
  auto* data = new (memory) ImmutableScriptData();
  data->mainOffset = mMainOffset;
  data->nfixed = mFunction->frameSlots;
  data->nslots = mFunction->frameSlots + mMaxDepth;
  data->bodyScopeIndex = mBodyScopeIndex;
  data->numICEntries = mICEntries;
  data->funLength = mFunction->box ? uint16_t(mFunction->box->length) : 0;
  bool ok = data->code.Append(mCode.Begin(), mCode.Length()) &&
            data->notes.Append(mNotes.Begin(), mNotes.Length()) &&
            data->scopeNotes.Append(mScopeNotes.Begin(), mScopeNotes.Length()) &&
            data->tryNotes.Append(mTryNotes.Begin(), mTryNotes.Length()) &&
            data->resumeOffsets.Append(mResumeOffsets.Begin(), mResumeOffsets.Length());
  if (!ok) {
    data->~ImmutableScriptData();
    js_free(data);
    mCx->OnOutOfMemory();
    return false;
  }
  if (!st->sharedData.AddAndShare(mScriptIndex, data)) return false;
  StencilScript script;
  script.gcThingsStart = uint32_t(st->gcThings.Length());
  script.gcThingsLength = uint32_t(mThings.Length());
  script.scriptFlags = kScriptHasSharedData | (mParent ? kScriptWasEmittedWithEnclosing : 0);
  StencilScriptExtra extra;
  extra.sourceStart = aNode ? aNode->begin : 0;
  extra.sourceEnd = aNode ? aNode->end : 0;
  extra.toStringStart = extra.sourceStart;
  extra.toStringEnd =
      mFunction->box && mFunction->box->end > extra.sourceEnd ? mFunction->box->end : extra.sourceEnd;
  if (mFunction->box) {
    DescribeFunction(mComp, mFunction, &script, &extra);
  } else {
    extra.lineno = mComp->options.startLine;
    extra.column = mComp->options.startColumn;
  }
  if (!st->gcThings.Append(mThings.Begin(), mThings.Length())) {
    mCx->OnOutOfMemory();
    return false;
  }
  // The atoms the script refers to become engine atoms when the stencil is instantiated: the
  // name instructions look their operands up as property keys.
  for (ScriptThingRef thing : mThings) {
    // Names and property keys are looked up by identity: they must be atoms at run time.
    if (ThingKind(thing) == 1) mComp->atoms->MarkAtomizedByStencil(thing);
  }
  mComp->atoms->MarkAtomizedByStencil(script.functionName);
  extra.immutableFlags |= mImmutableFlags;
  if (selfHosted()) extra.immutableFlags |= kScriptSelfHosted;
  if (mComp->options.isRunOnce && !isFunction()) extra.immutableFlags |= kScriptIsRunOnce;
  st->scripts[mScriptIndex] = script;
  st->scriptExtras[mScriptIndex] = extra;
  if (mParent && !mParent->mParent && selfHosted()) mComp->lastTopLevelFunction = mScriptIndex;
  return true;
}

// --- Expressions -----------------------------------------------------------------------------

bool HasSpread(const ParseNode* aList) {
  for (const ParseNode* a = aList->u.list.head; a; a = a->next) {
    if (a->isKind(PNK::Spread)) return true;
  }
  return false;
}

JSOp BinaryOpFor(PNK aKind) {
  switch (aKind) {
    case PNK::BitwiseOr: case PNK::BitwiseOrAssignment: return JSOp::BitOr;
    case PNK::BitwiseXor: case PNK::BitwiseXorAssignment: return JSOp::BitXor;
    case PNK::BitwiseAnd: case PNK::BitwiseAndAssignment: return JSOp::BitAnd;
    case PNK::StrictEquality: return JSOp::StrictEq;
    case PNK::Equality: return JSOp::Eq;
    case PNK::StrictInequality: return JSOp::StrictNe;
    case PNK::Inequality: return JSOp::Ne;
    case PNK::LessThan: return JSOp::Lt;
    case PNK::LessThanOrEqual: return JSOp::Le;
    case PNK::GreaterThan: return JSOp::Gt;
    case PNK::GreaterThanOrEqual: return JSOp::Ge;
    case PNK::InstanceOfOperator: return JSOp::Instanceof;
    case PNK::InOperator: return JSOp::In;
    case PNK::LeftShift: case PNK::LeftShiftAssignment: return JSOp::Lsh;
    case PNK::SignedRightShift: case PNK::SignedRightShiftAssignment: return JSOp::Rsh;
    case PNK::UnsignedRightShift: case PNK::UnsignedRightShiftAssignment: return JSOp::Ursh;
    case PNK::Addition: case PNK::AdditionAssignment: return JSOp::Add;
    case PNK::Subtraction: case PNK::SubtractionAssignment: return JSOp::Sub;
    case PNK::Multiplication: case PNK::MultiplicationAssignment: return JSOp::Mul;
    case PNK::Division: case PNK::DivisionAssignment: return JSOp::Div;
    case PNK::Remainder: case PNK::RemainderAssignment: return JSOp::Mod;
    case PNK::Exponentiation: case PNK::ExponentiationAssignment: return JSOp::Pow;
    case PNK::LogicalOr: case PNK::LogicalOrAssignment: return JSOp::Or;
    case PNK::LogicalAnd: case PNK::LogicalAndAssignment: return JSOp::And;
    case PNK::CoalesceOperator: case PNK::CoalesceAssignment: return JSOp::Coalesce;
    default: return JSOp::Nop;
  }
}

bool BytecodeEmitter::EmitBinaryList(ParseNode* aList, JSOp aOp) {
  ParseNode* first = aList->u.list.head;
  if (aOp == JSOp::Pow) {
    // Right-associative: all operands first, then one Pow per operator.
    unsigned count = 0;
    for (ParseNode* n = first; n; n = n->next, ++count) {
      if (!EmitTree(n)) return false;
    }
    for (unsigned i = 1; i < count; ++i) {
      if (!Emit1(JSOp::Pow)) return false;
    }
    return true;
  }
  if (!EmitTree(first)) return false;
  for (ParseNode* n = first->next; n; n = n->next) {
    if (!EmitTree(n) || !Emit1(aOp)) return false;
  }
  return true;
}

// Equality against a small constant fuses into one instruction; typeof x == "t" into TypeofEq.
bool BytecodeEmitter::EmitComparison(ParseNode* aList, JSOp aOp) {
  ParseNode* left = aList->u.list.head;
  ParseNode* right = left->next;
  bool strictPair = aOp == JSOp::StrictEq || aOp == JSOp::StrictNe;
  bool eqPair = strictPair || aOp == JSOp::Eq || aOp == JSOp::Ne;
  if (eqPair && aList->u.list.count == 2) {
    bool negate = aOp == JSOp::StrictNe || aOp == JSOp::Ne;
    ParseNode* typeofSide = nullptr;
    ParseNode* stringSide = nullptr;
    if ((left->isKind(PNK::TypeOfName) || left->isKind(PNK::TypeOfExpression)) &&
        right->isKind(PNK::StringLiteral)) {
      typeofSide = left;
      stringSide = right;
    } else if ((right->isKind(PNK::TypeOfName) || right->isKind(PNK::TypeOfExpression)) &&
               left->isKind(PNK::StringLiteral)) {
      typeofSide = right;
      stringSide = left;
    }
    if (typeofSide) {
      static const struct {
        uint32_t id;
        TypeofEqType type;
      } kTypes[] = {{cn::undefined, TypeofEqType::Undefined}, {cn::object, TypeofEqType::Object},
                    {cn::function, TypeofEqType::Function},   {cn::string, TypeofEqType::String},
                    {cn::number, TypeofEqType::Number},       {cn::boolean, TypeofEqType::Boolean},
                    {cn::symbol, TypeofEqType::Symbol},       {cn::bigint, TypeofEqType::BigInt}};
      for (const auto& t : kTypes) {
        if (stringSide->u.name.atom != WellKnown(t.id)) continue;
        ParseNode* operand = typeofSide->u.kids.kid1;
        if (!EmitTree(operand)) return false;
        return EmitU8(JSOp::TypeofEq, uint8_t(t.type) | (negate ? kTypeofEqNotEqual : 0));
      }
    }
    if (strictPair) {
      auto constantOperand = [](ParseNode* aNode, uint16_t* aOut) {
        switch (aNode->kind) {
          case PNK::NumberLiteral: {
            double v = aNode->u.number.value;
            if (v >= -128 && v <= 127 && double(int(v)) == v && !(v == 0 && signbit(v))) {
              *aOut = uint16_t(uint16_t(ConstantCompareType::Number) << 8 |
                               uint8_t(int8_t(int(v))));
              return true;
            }
            return false;
          }
          case PNK::True:
          case PNK::False:
            *aOut = uint16_t(uint16_t(ConstantCompareType::Boolean) << 8 |
                             (aNode->isKind(PNK::True) ? 1 : 0));
            return true;
          case PNK::RawUndefined:
            *aOut = uint16_t(uint16_t(ConstantCompareType::Undefined) << 8);
            return true;
          case PNK::Null:
            *aOut = uint16_t(uint16_t(ConstantCompareType::Null) << 8);
            return true;
          default:
            return false;
        }
      };
      uint16_t operand;
      ParseNode* other = nullptr;
      if (constantOperand(right, &operand)) {
        other = left;
      } else if (constantOperand(left, &operand)) {
        other = right;
      }
      if (other) {
        return EmitTree(other) &&
               EmitU16(negate ? JSOp::StrictConstantNe : JSOp::StrictConstantEq, operand);
      }
    }
  }
  return EmitBinaryList(aList, aOp);
}

// a || b || c: each operand but the last jumps to the end with its value when it decides.
bool BytecodeEmitter::EmitLogical(ParseNode* aList) {
  JSOp op = BinaryOpFor(aList->kind);
  int64_t end = -1;
  ParseNode* n = aList->u.list.head;
  if (!EmitTree(n)) return false;
  for (n = n->next; n; n = n->next) {
    if (!EmitJump(op, &end) || !Emit1(JSOp::Pop) || !EmitTree(n)) return false;
  }
  return EmitJumpTargetAndPatch(end);
}

bool BytecodeEmitter::EmitUnary(ParseNode* aNode, JSOp aOp) {
  return EmitTree(aNode->u.kids.kid1) && Emit1(aOp);
}

bool BytecodeEmitter::EmitTypeof(ParseNode* aNode) {
  ParseNode* operand = aNode->u.kids.kid1;
  if (aNode->isKind(PNK::TypeOfName) && operand->isKind(PNK::Name)) {
    // typeof of an unbound name is "undefined", not a ReferenceError.
    ParserAtomRef atom = operand->u.name.atom;
    BindingLocation loc = Lookup(atom);
    if (loc.kind == BindingLocationKind::Global || loc.kind == BindingLocationKind::Dynamic) {
      return EmitAtomOp(loc.kind == BindingLocationKind::Global ? JSOp::GetGName : JSOp::GetName,
                        atom) &&
             Emit1(JSOp::Typeof);
    }
    return EmitGetName(atom, operand) && Emit1(JSOp::Typeof);
  }
  return EmitTree(operand) && Emit1(JSOp::TypeofExpr);
}

bool BytecodeEmitter::EmitDelete(ParseNode* aNode) {
  ParseNode* operand = aNode->u.kids.kid1;
  switch (aNode->kind) {
    case PNK::DeleteName: {
      BindingLocation loc = Lookup(operand->u.name.atom);
      if (loc.kind == BindingLocationKind::Dynamic || loc.kind == BindingLocationKind::Global) {
        return EmitAtomOp(JSOp::DelName, operand->u.name.atom);
      }
      return Emit1(JSOp::False);  // a declared binding cannot be deleted
    }
    case PNK::DeleteProperty: {
      if (operand->u.kids.kid1->isKind(PNK::SuperBase)) {
        return EmitThis(operand) && Emit1(JSOp::Pop) &&
               EmitU8(JSOp::ThrowMsg, 2 /* JSMSG_CANT_DELETE_SUPER */) && Emit1(JSOp::Undefined);
      }
      return EmitTree(operand->u.kids.kid1) &&
             EmitAtomOp(strict() ? JSOp::StrictDelProp : JSOp::DelProp,
                        operand->u.kids.kid2->u.name.atom);
    }
    case PNK::DeleteElement:
      if (operand->u.kids.kid1->isKind(PNK::SuperBase)) {
        // The key is evaluated (not converted) before the throw.
        return EmitThis(operand) && Emit1(JSOp::Pop) && EmitTree(operand->u.kids.kid2) &&
               Emit1(JSOp::Pop) && EmitU8(JSOp::ThrowMsg, 2 /* JSMSG_CANT_DELETE_SUPER */) &&
               Emit1(JSOp::Undefined);
      }
      return EmitTree(operand->u.kids.kid1) && EmitTree(operand->u.kids.kid2) &&
             Emit1(strict() ? JSOp::StrictDelElem : JSOp::DelElem);
    case PNK::DeleteOptionalChain:
      return EmitDeleteOptionalChain(operand);
    default: {
      // delete of any other expression evaluates it and answers true.
      bool effects = !(operand->isKind(PNK::NumberLiteral) || operand->isKind(PNK::StringLiteral) ||
                       operand->isKind(PNK::True) || operand->isKind(PNK::False) ||
                       operand->isKind(PNK::Null) || operand->isKind(PNK::RawUndefined));
      if (effects && (!EmitTree(operand) || !Emit1(JSOp::Pop))) return false;
      return Emit1(JSOp::True);
    }
  }
}

bool BytecodeEmitter::EmitThis(ParseNode* aNode) {
  AFunction* f = mFunction;
  while (f->isArrow) f = f->enclosing;
  if (!f->box) {
    // A direct eval in a function sees the function's this through its environment.
    if (mComp->options.evalFunctionThis) return EmitGetName(kDotThis, aNode) && Emit1(JSOp::CheckThis);
    // A module's this is undefined.
    if (f->module) return Emit1(JSOp::Undefined);
    return Emit1(JSOp::GlobalThis);
  }
  // A derived constructor's this exists once super() has returned.
  if (f->derivedConstructor) return EmitGetName(kDotThis, aNode) && Emit1(JSOp::CheckThis);
  if (f != mFunction || f->thisBinding) return EmitGetName(kDotThis, aNode);
  return Emit1(JSOp::FunctionThis);
}

bool BytecodeEmitter::EmitNewTarget(ParseNode* aNode) {
  AFunction* f = mFunction;
  while (f->isArrow) f = f->enclosing;
  if (!f->box) {
    if (mComp->options.evalFunctionThis) return EmitGetName(kDotNewTarget, aNode);
    return Emit1(JSOp::Undefined);
  }
  if (f != mFunction) return EmitGetName(kDotNewTarget, aNode);
  return Emit1(JSOp::NewTarget);
}

// The home object's prototype: the method's callee, or for an arrow its callee reached
// through the environments between them.
// The environments between this code and the call environment of the method or constructor
// whose callee super refers to: through arrows, and for eval code on into the enclosing scopes.
// Whether a scope of this compilation declares the name.
bool BytecodeEmitter::DeclaresInThisCompilation(ParserAtomRef aAtom) const {
  for (const BytecodeEmitter* bce = this; bce; bce = bce->mParent) {
    for (BytecodeScope* r = bce->mInnermostScope; r; r = r->enclosing) {
      if (r->scope->Find(aAtom)) return true;
    }
  }
  return false;
}

// The environments this code and the scripts around it in this compilation put in front of the
// environment they were compiled inside.
uint32_t BytecodeEmitter::OwnEnvironmentHops() const {
  uint32_t hops = 0;
  for (const BytecodeEmitter* bce = this; bce; bce = bce->mParent) {
    for (BytecodeScope* r = bce->mInnermostScope; r; r = r->enclosing) {
      if (r->scope->hasEnvironment) ++hops;
    }
  }
  return hops;
}

uint32_t BytecodeEmitter::CalleeEnvironmentHops() const {
  uint32_t hops = 0;
  for (const BytecodeEmitter* bce = this; bce; bce = bce->mParent) {
    bool stop = bce->isFunction() && !bce->mFunction->isArrow;
    for (BytecodeScope* r = bce->mInnermostScope; r; r = r->enclosing) {
      if (r->scope->kind == ScopeKind::Function && stop) return hops;
      if (r->scope->hasEnvironment) ++hops;
    }
    if (stop) return hops;
  }
  const ScopeContext* context = mComp->options.scopeContext;
  return context ? hops + context->thisEnvironmentHops : hops;
}

bool BytecodeEmitter::EmitSuperBase() {
  if (isFunction() && !mFunction->isArrow) return Emit1(JSOp::Callee) && Emit1(JSOp::SuperBase);
  uint32_t hops = CalleeEnvironmentHops();
  return EmitU16(JSOp::EnvCallee, uint16_t(hops)) && Emit1(JSOp::SuperBase);
}

bool BytecodeEmitter::EmitOptionalCheck(OptionalJumps* aShortCircuit) {
  if (!aShortCircuit) return true;
  return Emit1(JSOp::IsNullOrUndefined) && EmitJump(JSOp::JumpIfTrue, &aShortCircuit->one);
}

// A property or element get, the optional forms checking their object first.
bool BytecodeEmitter::EmitPropertyGet(ParseNode* aNode, OptionalJumps* aShortCircuit) {
  char here = 0;
  if (!mCx->CheckRecursion(&here)) return Report(aNode, JSMSG_OVER_RECURSED);
  ParseNode* object = aNode->u.kids.kid1;
  bool optional = aNode->isKind(PNK::OptionalDotAccess) ||
                  aNode->isKind(PNK::OptionalElementAccess) ||
                  aNode->isKind(PNK::OptionalPrivateMemberAccess);
  bool element = aNode->isKind(PNK::ElementAccess) || aNode->isKind(PNK::OptionalElementAccess);
  if (object->isKind(PNK::SuperBase)) {
    if (!EmitThis(object)) return false;
    if (element) {
      return EmitTree(aNode->u.kids.kid2) && EmitSuperBase() && Emit1(JSOp::GetElemSuper);
    }
    return EmitSuperBase() && EmitAtomOp(JSOp::GetPropSuper, aNode->u.kids.kid2->u.name.atom);
  }
  if (aNode->isKind(PNK::PrivateMemberAccess) || aNode->isKind(PNK::OptionalPrivateMemberAccess)) {
    bool objectIsChain = object->isKind(PNK::DotAccess) || object->isKind(PNK::ElementAccess) ||
                         object->isKind(PNK::OptionalDotAccess) ||
                         object->isKind(PNK::OptionalElementAccess) ||
                         object->isKind(PNK::PrivateMemberAccess) ||
                         object->isKind(PNK::OptionalPrivateMemberAccess);
    if (!(objectIsChain ? EmitPropertyGet(object, aShortCircuit) : EmitTree(object))) return false;
    if (optional && !EmitOptionalCheck(aShortCircuit)) return false;
    return EmitPrivateGet(aNode, false);
  }
  // A chain of plain gets (a.b[c].d...) is walked without recursion: its base first, then
  // each link outwards.
  if (!optional && (object->isKind(PNK::DotAccess) || object->isKind(PNK::ElementAccess)) &&
      !object->u.kids.kid1->isKind(PNK::SuperBase)) {
    EngineVector<ParseNode*, 16> links;
    ParseNode* base = aNode;
    while ((base->isKind(PNK::DotAccess) || base->isKind(PNK::ElementAccess)) &&
           !base->u.kids.kid1->isKind(PNK::SuperBase)) {
      if (!links.Append(base)) {
        mCx->OnOutOfMemory();
        return false;
      }
      base = base->u.kids.kid1;
    }
    bool baseIsAccess = base->isKind(PNK::OptionalDotAccess) ||
                        base->isKind(PNK::OptionalElementAccess) || base->isKind(PNK::DotAccess) ||
                        base->isKind(PNK::ElementAccess) ||
                        base->isKind(PNK::PrivateMemberAccess) ||
                        base->isKind(PNK::OptionalPrivateMemberAccess);
    bool baseIsCall = base->isKind(PNK::Call) || base->isKind(PNK::OptionalCall);
    if (!(baseIsAccess ? EmitPropertyGet(base, aShortCircuit)
          : baseIsCall ? EmitCall(base, ValueUsage::WantValue, aShortCircuit)
                       : EmitTree(base))) {
      return false;
    }
    for (size_t i = links.Length(); i-- > 0;) {
      ParseNode* link = links[i];
      bool ok = link->isKind(PNK::ElementAccess)
                    ? EmitTree(link->u.kids.kid2) && Emit1(JSOp::GetElem)
                    : EmitAtomOp(JSOp::GetProp, link->u.kids.kid2->u.name.atom);
      if (!ok) return false;
    }
    return true;
  }
  if (!(object->isKind(PNK::OptionalDotAccess) || object->isKind(PNK::OptionalElementAccess) ||
        object->isKind(PNK::OptionalCall) || object->isKind(PNK::DotAccess) ||
        object->isKind(PNK::ElementAccess) || object->isKind(PNK::Call) ||
        object->isKind(PNK::PrivateMemberAccess) ||
        object->isKind(PNK::OptionalPrivateMemberAccess))
          ? !EmitTree(object)
          : !(object->isKind(PNK::Call) || object->isKind(PNK::OptionalCall)
                  ? EmitCall(object, ValueUsage::WantValue, aShortCircuit)
                  : EmitPropertyGet(object, aShortCircuit))) {
    return false;
  }
  if (optional && !EmitOptionalCheck(aShortCircuit)) return false;
  if (element) return EmitTree(aNode->u.kids.kid2) && Emit1(JSOp::GetElem);
  return EmitAtomOp(JSOp::GetProp, aNode->u.kids.kid2->u.name.atom);
}

// a?.b.c: a nullish object short-circuits the whole chain to undefined.
bool BytecodeEmitter::EmitOptionalChain(ParseNode* aNode) {
  ParseNode* inner = aNode->u.kids.kid1;
  OptionalJumps jumps;
  int32_t depth = mDepth;
  bool ok = inner->isKind(PNK::Call) || inner->isKind(PNK::OptionalCall)
                ? EmitCall(inner, ValueUsage::WantValue, &jumps)
                : (inner->isKind(PNK::DotAccess) || inner->isKind(PNK::ElementAccess) ||
                   inner->isKind(PNK::OptionalDotAccess) ||
                   inner->isKind(PNK::OptionalElementAccess) ||
                   inner->isKind(PNK::PrivateMemberAccess) ||
                   inner->isKind(PNK::OptionalPrivateMemberAccess))
                      ? EmitPropertyGet(inner, &jumps)
                      : EmitTree(inner);
  if (!ok) return false;
  if (jumps.one < 0) return true;
  int64_t end = -1;
  if (!EmitJump(JSOp::Goto, &end)) return false;
  mDepth = depth + 1;
  if (!EmitJumpTargetAndPatch(jumps.one) || !Emit1(JSOp::Pop) || !Emit1(JSOp::Undefined)) {
    return false;
  }
  return EmitJumpTargetAndPatch(end);
}

bool BytecodeEmitter::EmitGetIterator() {
  return Emit1(JSOp::Dup) && EmitU8(JSOp::Symbol, kIteratorSymbol) && Emit1(JSOp::GetElem) &&
         Emit1(JSOp::Swap) &&
         EmitU16(selfHosted() ? JSOp::CallContentIter : JSOp::CallIter, 0) &&
         EmitU8(JSOp::CheckIsObj, kCheckIsObjIteratorMethodResult) && Emit1(JSOp::Dup) &&
         EmitAtomOp(JSOp::GetProp, kNext) && Emit1(JSOp::Swap);
}

bool BytecodeEmitter::EmitIteratorNextCall() {
  return EmitU16(CallOp(), 0) && EmitU8(JSOp::CheckIsObj, kCheckIsObjNextResult);
}

bool BytecodeEmitter::EmitSpreadIntoArray() {
  StatementControl loop(&mInnermostControl, ControlKind::SpreadLoop, mInnermostScope, mDepth);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  uint32_t head;
  if (!EmitLoopHead(&loop, &head) || !EmitDupAt(3) || !EmitDupAt(3) || !EmitIteratorNextCall() ||
      !Emit1(JSOp::Dup) || !EmitAtomOp(JSOp::GetProp, kDone) ||
      !EmitJump(JSOp::JumpIfTrue, &loop.breaks) || !EmitAtomOp(JSOp::GetProp, kValue) ||
      !Emit1(JSOp::InitElemInc)) {
    return false;
  }
  int64_t back = -1;
  if (!EmitJump(JSOp::Goto, &back)) return false;
  PatchJumps(back, head);
  if (!EmitJumpTarget() || !AddLoopNote(head, kTryNoteForOf)) return false;
  // The break leaves the last result on the stack.
  mDepth += 1;
  if (!EmitJumpTargetAndPatch(loop.breaks)) return false;
  return EmitU8(JSOp::Pick, 4) && EmitU8(JSOp::Pick, 4) && EmitPopN(3);
}

bool BytecodeEmitter::EmitSpreadArguments(ParseNode* aArgs) {
  ParseNode* first = aArgs->u.list.head;
  if (aArgs->u.list.count == 1 && first->isKind(PNK::Spread)) {
    // A value the engine can spread directly is passed as is; anything else is iterated.
    int64_t direct = -1, end = -1;
    if (!EmitTree(first->u.kids.kid1) || !Emit1(JSOp::Dup) ||
        !Emit1(JSOp::OptimizeSpreadCall) || !Emit1(JSOp::Dup) ||
        !EmitU16(JSOp::StrictConstantEq, uint16_t(ConstantCompareType::Undefined) << 8) ||
        !EmitJump(JSOp::JumpIfFalse, &direct)) {
      return false;
    }
    int32_t depth = mDepth;
    if (!Emit1(JSOp::Pop) || !EmitGetIterator() || !EmitU32(JSOp::NewArray, 0) ||
        !Emit1(JSOp::Zero) || !EmitSpreadIntoArray() || !Emit1(JSOp::Pop) ||
        !EmitJump(JSOp::Goto, &end)) {
      return false;
    }
    mDepth = depth;
    return EmitJumpTargetAndPatch(direct) && Emit1(JSOp::Swap) && Emit1(JSOp::Pop) &&
           EmitJumpTargetAndPatch(end);
  }
  return EmitArrayLiteral(aArgs);
}

bool BytecodeEmitter::EmitArguments(ParseNode* aArgs, uint32_t* aCount) {
  uint32_t count = 0;
  for (ParseNode* a = aArgs->u.list.head; a; a = a->next, ++count) {
    HLV_RELEASE_ASSERT(!a->isKind(PNK::Spread));
    if (!EmitTree(a)) return false;
  }
  if (count > 0xFFFF) return Report(aArgs, JSMSG_TOO_MANY_ARGUMENTS);
  *aCount = count;
  return true;
}

// Pushes the callee and the this value of a call.
bool BytecodeEmitter::EmitCallee(ParseNode* aCallee, OptionalJumps* aShortCircuit) {
  char here = 0;
  if (!mCx->CheckRecursion(&here)) return Report(aCallee, JSMSG_OVER_RECURSED);
  switch (aCallee->kind) {
    case PNK::Name: {
      ParserAtomRef atom = aCallee->u.name.atom;
      BindingLocation loc = Lookup(atom);
      if (loc.kind == BindingLocationKind::Dynamic) {
        // A name found on a with object is called with that object as this.
        return EmitAtomOp(JSOp::BindName, atom) && Emit1(JSOp::Dup) &&
               EmitAtomOp(JSOp::GetBoundName, atom) && Emit1(JSOp::Swap) &&
               Emit1(JSOp::ImplicitThis);
      }
      return EmitGetName(atom, aCallee) && Emit1(JSOp::Undefined);
    }
    case PNK::DotAccess:
    case PNK::OptionalDotAccess:
    case PNK::ElementAccess:
    case PNK::OptionalElementAccess: {
      ParseNode* object = aCallee->u.kids.kid1;
      bool element = aCallee->isKind(PNK::ElementAccess) ||
                     aCallee->isKind(PNK::OptionalElementAccess);
      if (object->isKind(PNK::SuperBase)) {
        // super.m(): the callee comes from the home object's prototype, this stays.
        if (!EmitThis(object) || !Emit1(JSOp::Dup)) return false;
        if (element) {
          if (!EmitTree(aCallee->u.kids.kid2) || !EmitSuperBase() || !Emit1(JSOp::GetElemSuper)) {
            return false;
          }
        } else if (!EmitSuperBase() ||
                   !EmitAtomOp(JSOp::GetPropSuper, aCallee->u.kids.kid2->u.name.atom)) {
          return false;
        }
        return Emit1(JSOp::Swap);
      }
      bool objectIsChain = object->isKind(PNK::DotAccess) || object->isKind(PNK::ElementAccess) ||
                           object->isKind(PNK::OptionalDotAccess) ||
                           object->isKind(PNK::OptionalElementAccess);
      bool objectIsCall = object->isKind(PNK::Call) || object->isKind(PNK::OptionalCall);
      if (!(objectIsChain   ? EmitPropertyGet(object, aShortCircuit)
            : objectIsCall ? EmitCall(object, ValueUsage::WantValue, aShortCircuit)
                           : EmitTree(object))) {
        return false;
      }
      if ((aCallee->isKind(PNK::OptionalDotAccess) ||
           aCallee->isKind(PNK::OptionalElementAccess)) &&
          !EmitOptionalCheck(aShortCircuit)) {
        return false;
      }
      if (!Emit1(JSOp::Dup)) return false;
      if (element) {
        if (!EmitTree(aCallee->u.kids.kid2) || !Emit1(JSOp::GetElem)) return false;
      } else if (!EmitAtomOp(JSOp::GetProp, aCallee->u.kids.kid2->u.name.atom)) {
        return false;
      }
      return Emit1(JSOp::Swap);
    }
    case PNK::OptionalChain:
      return EmitOptionalChain(aCallee) && Emit1(JSOp::Undefined);
    case PNK::PrivateMemberAccess:
    case PNK::OptionalPrivateMemberAccess: {
      ParseNode* object = aCallee->u.kids.kid1;
      bool objectIsChain = object->isKind(PNK::DotAccess) || object->isKind(PNK::ElementAccess) ||
                           object->isKind(PNK::OptionalDotAccess) ||
                           object->isKind(PNK::OptionalElementAccess) ||
                           object->isKind(PNK::PrivateMemberAccess) ||
                           object->isKind(PNK::OptionalPrivateMemberAccess);
      if (!(objectIsChain ? EmitPropertyGet(object, aShortCircuit) : EmitTree(object))) {
        return false;
      }
      if (aCallee->isKind(PNK::OptionalPrivateMemberAccess) && !EmitOptionalCheck(aShortCircuit)) {
        return false;
      }
      return EmitPrivateGet(aCallee, true);
    }
    default:
      return EmitTree(aCallee) && Emit1(JSOp::Undefined);
  }
}

bool BytecodeEmitter::EmitCall(ParseNode* aNode, ValueUsage aUsage, OptionalJumps* aShortCircuit) {
  ParseNode* callee = aNode->u.kids.kid1;
  ParseNode* args = aNode->u.kids.kid2;
  bool optionalCall = aNode->isKind(PNK::OptionalCall);
  if (callee->isKind(PNK::Name) && callee->u.name.atom == kEval && !optionalCall) {
    if (!EmitCallee(callee, nullptr)) return false;
    if (HasSpread(args)) {
      return EmitSpreadArguments(args) &&
             Emit1(strict() ? JSOp::StrictSpreadEval : JSOp::SpreadEval);
    }
    uint32_t argc;
    if (!EmitArguments(args, &argc)) return false;
    return EmitU16(strict() ? JSOp::StrictEval : JSOp::Eval, uint16_t(argc));
  }
  if (optionalCall && !aShortCircuit) return NotYet(aNode, "optional calls outside a chain");
  if (selfHosted() && !optionalCall && callee->isKind(PNK::Name)) {
    bool handled = false;
    if (!EmitIntrinsicCall(aNode, &handled)) return false;
    if (handled) return true;
  }
  if (!EmitCallee(callee, aShortCircuit)) return false;
  if (optionalCall) {
    // The callee is tested under its this value; a nullish one leaves the this value as the
    // chain's tested value.
    int64_t callable = -1;
    int32_t depth = mDepth;
    if (!Emit1(JSOp::Swap) || !Emit1(JSOp::IsNullOrUndefined) ||
        !EmitJump(JSOp::JumpIfFalse, &callable) || !Emit1(JSOp::Pop) ||
        !EmitJump(JSOp::Goto, &aShortCircuit->one)) {
      return false;
    }
    mDepth = depth;
    if (!EmitJumpTargetAndPatch(callable) || !Emit1(JSOp::Swap)) return false;
  }
  if (HasSpread(args)) return EmitSpreadArguments(args) && Emit1(JSOp::SpreadCall);
  uint32_t argc;
  if (!EmitArguments(args, &argc)) return false;
  JSOp op = aUsage == ValueUsage::IgnoreValue ? JSOp::CallIgnoresRv : JSOp::Call;
  return EmitU16(op, uint16_t(argc));
}

bool BytecodeEmitter::EmitNew(ParseNode* aNode) {
  if (!EmitTree(aNode->u.kids.kid1) || !Emit1(JSOp::IsConstructing)) return false;
  if (HasSpread(aNode->u.kids.kid2)) {
    return EmitSpreadArguments(aNode->u.kids.kid2) && EmitDupAt(2) && Emit1(JSOp::SpreadNew);
  }
  uint32_t argc;
  if (!EmitArguments(aNode->u.kids.kid2, &argc)) return false;
  // new.target is the callee itself.
  return EmitDupAt(argc + 1) && EmitU16(JSOp::New, uint16_t(argc));
}

bool BytecodeEmitter::EmitTemplate(ParseNode* aNode) {
  bool pushed = false;
  for (ParseNode* part = aNode->u.list.head; part; part = part->next) {
    bool isString = part->isKind(PNK::TemplateString);
    if (isString && part->u.name.atom == kEmptyAtom) continue;
    if (!EmitTree(part)) return false;
    if (!isString && !Emit1(JSOp::ToString)) return false;
    if (pushed && !Emit1(JSOp::Add)) return false;
    pushed = true;
  }
  return pushed || EmitAtomOp(JSOp::String, kEmptyAtom);
}

// tag`a${x}b`: the tag is called with the call-site object and the substitutions.
bool BytecodeEmitter::EmitTaggedTemplate(ParseNode* aNode) {
  ParseNode* args = aNode->u.kids.kid2;
  if (!EmitCallee(aNode->u.kids.kid1, nullptr)) return false;
  ParseNode* site = args->u.list.head;
  // The cooked strings, then the raw ones; a part without a cooked value is undefined.
  ObjectTemplateWriter writer(ObjectTemplateKind::CallSiteObject);
  for (bool raw : {false, true}) {
    for (ParseNode* s = site->u.list.head; s; s = s->next) {
      ParserAtomRef atom = kNullAtom;
      if (s->isKind(PNK::TemplateString)) atom = raw ? s->u.name.raw : s->u.name.atom;
      if (atom == kNullAtom) {
        if (!writer.AppendOp(mCx, TemplateOp::Undefined)) return false;
        continue;
      }
      mComp->atoms->MarkAtomizedByStencil(atom);
      if (!writer.AppendString(mCx, atom)) return false;
    }
  }
  ScriptThingRef thing;
  if (!RegisterObjectTemplate(writer, &thing) || !EmitThingOp(JSOp::CallSiteObj, thing)) {
    return false;
  }
  uint32_t argc = 1;
  for (ParseNode* a = site->next; a; a = a->next, ++argc) {
    if (!EmitTree(a)) return false;
  }
  if (argc > 0xFFFF) return Report(aNode, JSMSG_TOO_MANY_ARGUMENTS);
  return EmitU16(JSOp::Call, uint16_t(argc));
}

bool IsTemplateConstant(const ParseNode* aNode) {
  return aNode->isKind(PNK::NumberLiteral) || aNode->isKind(PNK::StringLiteral) ||
         aNode->isKind(PNK::TemplateString) || aNode->isKind(PNK::True) ||
         aNode->isKind(PNK::False) || aNode->isKind(PNK::Null) || aNode->isKind(PNK::RawUndefined);
}

// The bits of the script value of a number: int32 when it is one (but not -0), else the double
// (NaN in its one form).
uint64_t NumberValueBits(double aValue) {
  if (aValue >= -2147483648.0 && aValue <= 2147483647.0 && aValue == double(int32_t(aValue)) &&
      !(aValue == 0 && signbit(aValue))) {
    return JS::Int32Value(int32_t(aValue)).AsRawBits();
  }
  if (aValue != aValue) return 0x7FF8000000000000ull;
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return bits;
}

// Elements before the first spread go to fixed indexes; from the first spread on, the next
// index is kept on the stack above the array.
bool BytecodeEmitter::EmitArrayLiteral(ParseNode* aNode) {
  // Constant elements without holes or spread, in code that runs once: the array itself.
  bool constants = aNode->u.list.count > 0;
  for (ParseNode* e = aNode->u.list.head; e && constants; e = e->next) {
    constants = IsTemplateConstant(e);
  }
  if (constants && InRunOncePlacement()) {
    ObjectTemplateWriter writer(ObjectTemplateKind::Array);
    for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
      if (!AppendTemplateConstant(writer, e)) return false;
    }
    ScriptThingRef thing;
    return RegisterObjectTemplate(writer, &thing) && EmitThingOp(JSOp::Object, thing);
  }
  uint32_t count = 0;
  for (ParseNode* e = aNode->u.list.head; e && !e->isKind(PNK::Spread); e = e->next) ++count;
  if (!EmitU32(JSOp::NewArray, count)) return false;
  uint32_t index = 0;
  bool indexOnStack = false;
  for (ParseNode* e = aNode->u.list.head; e; e = e->next, ++index) {
    if (e->isKind(PNK::Spread)) {
      if (!indexOnStack && !EmitNumber(index)) return false;
      indexOnStack = true;
      if (!EmitTree(e->u.kids.kid1) || !EmitGetIterator() || !EmitU8(JSOp::Pick, 3) ||
          !EmitU8(JSOp::Pick, 3) || !EmitSpreadIntoArray()) {
        return false;
      }
      continue;
    }
    if (e->isKind(PNK::Elision)) {
      if (!Emit1(JSOp::Hole)) return false;
    } else if (!EmitTree(e)) {
      return false;
    }
    if (!(indexOnStack ? Emit1(JSOp::InitElemInc) : EmitU32(JSOp::InitElemArray, index))) {
      return false;
    }
  }
  return !indexOnStack || Emit1(JSOp::Pop);
}

bool BytecodeEmitter::RegisterObjectTemplate(ObjectTemplateWriter& aWriter, ScriptThingRef* aOut) {
  GrowableCompilationStencil* st = mComp->stencil;
  if (!aWriter.CheckForDuplicateKeys(mCx)) return false;
  if (st->objectTemplates.Length() >= kMaxObjectTemplates ||
      st->templateCode.Length() + aWriter.code().size() > UINT32_MAX) {
    mCx->OnAllocationOverflow();
    return false;
  }
  ObjectTemplate record;
  record.codeStart = uint32_t(st->templateCode.Length());
  record.codeLength = uint32_t(aWriter.code().size());
  record.propertyCount = aWriter.propertyCount();
  record.kindAndFlags = uint8_t(uint8_t(aWriter.kind()) | aWriter.flags() << 3);
  if (!st->templateCode.Append(aWriter.code().data(), aWriter.code().size()) ||
      !st->objectTemplates.Append(record)) {
    mCx->OnOutOfMemory();
    return false;
  }
  *aOut = kThingObjectTemplateTag | uint32_t(st->objectTemplates.Length() - 1);
  return true;
}

bool BytecodeEmitter::InRunOncePlacement() const {
  if (!mComp->options.isRunOnce || isFunction()) return false;
  for (StatementControl* c = mInnermostControl; c; c = c->enclosing) {
    if (IsLoopControl(c->kind) || c->kind == ControlKind::SpreadLoop) return false;
  }
  return true;
}

bool BytecodeEmitter::AppendTemplateConstant(ObjectTemplateWriter& aWriter, ParseNode* aValue) {
  if (aValue->isKind(PNK::NumberLiteral)) {
    return aWriter.AppendNumber(mCx, NumberValueBits(aValue->u.number.value));
  }
  if (aValue->isKind(PNK::StringLiteral) || aValue->isKind(PNK::TemplateString)) {
    mComp->atoms->MarkAtomizedByStencil(aValue->u.name.atom);
    return aWriter.AppendString(mCx, aValue->u.name.atom);
  }
  TemplateOp op = aValue->isKind(PNK::True)    ? TemplateOp::True
                  : aValue->isKind(PNK::False) ? TemplateOp::False
                  : aValue->isKind(PNK::Null)  ? TemplateOp::Null
                                               : TemplateOp::Undefined;
  return aWriter.AppendOp(mCx, op);
}

// A literal of at most 256 plain data members with names or non-negative int32 keys is made
// from a template: whole, or from the shape of its named keys, the members then storing their
// values as usual.
bool BytecodeEmitter::EmitObjectTemplate(ParseNode* aNode, bool* aDone, bool* aComplete) {
  *aDone = *aComplete = false;
  if (aNode->u.list.count > 256) return true;
  bool constants = true;
  for (ParseNode* p = aNode->u.list.head; p; p = p->next) {
    if (!p->isKind(PNK::PropertyDefinition) && !p->isKind(PNK::Shorthand)) return true;
    if (p->isKind(PNK::PropertyDefinition) && (p->flags & 0x18)) return true;
    ParseNode* key = p->u.kids.kid1;
    if (key->isKind(PNK::NumberLiteral)) {
      double v = key->u.number.value;
      if (!(v >= 0 && v <= 2147483647.0) || v != double(int32_t(v)) || signbit(v)) return true;
    } else if (!key->isKind(PNK::PropertyName) && !key->isKind(PNK::StringLiteral)) {
      return true;
    } else if (p->isKind(PNK::PropertyDefinition) && !(p->flags & 0x38) &&
               key->u.name.atom == kProto) {
      // __proto__: v sets the prototype instead of defining a property.
      return true;
    }
    constants = constants && p->isKind(PNK::PropertyDefinition) && !(p->flags & 0x38) &&
                IsTemplateConstant(p->u.kids.kid2);
  }
  bool withValues = constants && aNode->u.list.count > 0 && InRunOncePlacement();
  ObjectTemplateWriter writer(withValues ? ObjectTemplateKind::Object : ObjectTemplateKind::Shape);
  for (ParseNode* p = aNode->u.list.head; p; p = p->next) {
    ParseNode* key = p->u.kids.kid1;
    if (key->isKind(PNK::NumberLiteral)) {
      // A shape leaves index keys to the member code.
      if (!withValues) continue;
      writer.SetIndexKey(uint32_t(key->u.number.value));
    } else {
      mComp->atoms->MarkAtomizedByStencil(key->u.name.atom);
      writer.SetNameKey(key->u.name.atom, !selfHosted());
    }
    if (withValues ? !AppendTemplateConstant(writer, p->u.kids.kid2)
                   : !writer.AppendOp(mCx, TemplateOp::Undefined)) {
      return false;
    }
  }
  ScriptThingRef thing;
  if (!RegisterObjectTemplate(writer, &thing) ||
      !EmitThingOp(withValues ? JSOp::Object : JSOp::NewObject, thing)) {
    return false;
  }
  *aDone = true;
  *aComplete = withValues;
  return true;
}

// A method, getter or setter that reads super properties finds its home object, the literal
// aDepth slots below it.
bool BytecodeEmitter::EmitObjectHomeObject(ParseNode* aValue, uint32_t aDepth) {
  if (!aValue->isKind(PNK::Function) ||
      !(aValue->u.function.box->flags & kFunUsesSuperProperty)) {
    return true;
  }
  return EmitDupAt(aDepth) && Emit1(JSOp::InitHomeObject);
}

// Member by member: data properties and methods, getters and setters by name or computed key,
// spread members copied with the self-hosted copy, and a literal __proto__ setting the
// prototype. An anonymous function under a computed or numeric key is named at run time from
// the key.
bool BytecodeEmitter::EmitObjectLiteral(ParseNode* aNode) {
  uint32_t count = aNode->u.list.count;
  bool fromTemplate = false, complete = false;
  if (!EmitObjectTemplate(aNode, &fromTemplate, &complete)) return false;
  if (complete) return true;
  if (!fromTemplate && !EmitU8(JSOp::NewInit, uint8_t(count > 255 ? 255 : count))) return false;
  for (ParseNode* p = aNode->u.list.head; p; p = p->next) {
    if (p->isKind(PNK::Spread)) {
      if (!UpdateLineAndColumnNotes(p->begin) || !Emit1(JSOp::Dup) ||
          !EmitTree(p->u.kids.kid1) ||
          !EmitAtomOp(JSOp::GetIntrinsic, kCopyDataPropertiesUnfiltered) ||
          !Emit1(JSOp::Undefined) || !EmitU8(JSOp::Pick, 3) || !EmitU8(JSOp::Pick, 3) ||
          !EmitU16(JSOp::CallIgnoresRv, 2) || !Emit1(JSOp::Pop)) {
        return false;
      }
      continue;
    }
    if (!p->isKind(PNK::PropertyDefinition) && !p->isKind(PNK::Shorthand)) {
      return NotYet(p, "this object literal member");
    }
    ParseNode* key = p->u.kids.kid1;
    ParseNode* value = p->u.kids.kid2;
    uint8_t accessor = p->isKind(PNK::PropertyDefinition) ? (p->flags & 0x18) : 0;
    bool method = p->isKind(PNK::PropertyDefinition) && (p->flags & 0x38);
    bool named = key->isKind(PNK::PropertyName) || key->isKind(PNK::StringLiteral);
    if (named && !method && p->isKind(PNK::PropertyDefinition) && key->u.name.atom == kProto) {
      // __proto__: v sets the prototype.
      if (!EmitTree(value) || !Emit1(JSOp::MutateProto)) return false;
      continue;
    }
    if (named) {
      JSOp op = accessor == 0x08   ? JSOp::InitPropGetter
                : accessor == 0x10 ? JSOp::InitPropSetter
                                   : JSOp::InitProp;
      if (!method && key->u.name.atom != kProto) NameAnonymousClass(value, key->u.name.atom);
      if (!EmitTree(value) || !EmitObjectHomeObject(value, 1) ||
          !EmitAtomOp(op, key->u.name.atom)) {
        return false;
      }
      continue;
    }
    bool computed = key->isKind(PNK::ComputedPropertyName);
    ParseNode* keyExpr = computed ? key->u.kids.kid1 : key;
    if (!EmitTree(keyExpr) || (computed && !Emit1(JSOp::ToPropertyKey)) || !EmitTree(value) ||
        !EmitObjectHomeObject(value, 2)) {
      return false;
    }
    // A numeric key names the function as a computed one does, from the key's value.
    bool anonymous = (value->isKind(PNK::Function) &&
                      !(value->u.function.box->flags & kFunHasInferredName) &&
                      value->u.function.box->name == kNullAtom) ||
                     IsAnonymousClass(value);
    if (anonymous &&
        (!EmitDupAt(1) ||
         !EmitU8(JSOp::SetFunName, accessor == 0x08 ? 1 : accessor == 0x10 ? 2 : 0))) {
      return false;
    }
    JSOp op = accessor == 0x08   ? JSOp::InitElemGetter
              : accessor == 0x10 ? JSOp::InitElemSetter
                                 : JSOp::InitElem;
    if (!Emit1(op)) return false;
  }
  return true;
}

// --- Classes ---------------------------------------------------------------------------------

bool BytecodeEmitter::EmitCreatePrivateName(ParserAtomRef aBinding, ParserAtomRef aDescription) {
  BindingLocation loc = Lookup(aBinding);
  return EmitNameBind(aBinding, loc, true) && EmitAtomOp(JSOp::NewPrivateName, aDescription) &&
         EmitNameStore(aBinding, loc, true, nullptr) && Emit1(JSOp::Pop);
}

// Binds aAtom to the value on top of the stack, which stays.
bool BytecodeEmitter::EmitInitializeFromStack(ParserAtomRef aAtom, const ParseNode* aNode) {
  BindingLocation loc = Lookup(aAtom);
  int32_t before = mDepth;
  if (!EmitNameBind(aAtom, loc, true)) return false;
  if (mDepth != before && !Emit1(JSOp::Swap)) return false;
  return EmitNameStore(aAtom, loc, true, aNode);
}

bool BytecodeEmitter::EmitClearBinding(ParserAtomRef aAtom, const ParseNode* aNode) {
  BindingLocation loc = Lookup(aAtom);
  return EmitNameBind(aAtom, loc) && Emit1(JSOp::Undefined) &&
         EmitNameStore(aAtom, loc, false, aNode) && Emit1(JSOp::Pop);
}

// The hidden binding that holds a private accessor's function: the name and ".getter" or
// ".setter".
bool BytecodeEmitter::StorageNameOf(ParseNode* aMember, ParserAtomRef* aOut) {
  EngineVector<char16_t, 32> text;
  if (!mComp->atoms->AppendText(aMember->u.kids.kid1->u.name.atom, &text)) {
    mCx->OnOutOfMemory();
    return false;
  }
  const char* suffix = (aMember->flags & kMemberGetter) ? ".getter" : ".setter";
  for (const char* c = suffix; *c; ++c) {
    if (!text.Append(char16_t(*c))) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  *aOut = mComp->atoms->InternTwoByte(text.Begin(), text.Length());
  return *aOut != kNullAtom;
}

bool BytecodeEmitter::EmitFieldKeysArray(ParseNode* aMembers, bool aStatic) {
  uint32_t count = 0;
  for (ParseNode* m = aMembers->u.list.head; m; m = m->next) {
    if (m->isKind(PNK::FieldDefinition) && bool(m->flags & kMemberStatic) == aStatic &&
        m->u.kids.kid1->isKind(PNK::ComputedPropertyName)) {
      ++count;
    }
  }
  if (!count) return true;
  ParserAtomRef atom = aStatic ? kDotStaticFieldKeys : kDotFieldKeys;
  BindingLocation loc = Lookup(atom);
  return EmitNameBind(atom, loc, true) && EmitU32(JSOp::NewArray, count) &&
         EmitNameStore(atom, loc, true, aMembers) && Emit1(JSOp::Pop);
}

// The array of initialiser functions of the instance (".initializers") or static
// (".staticInitializers") members. Stack: the prototype (and for a derived class the
// heritage) for instance members, the constructor and the prototype for static ones.
bool BytecodeEmitter::EmitMemberInitializers(ParseNode* aMembers, bool aStatic, bool aDerived) {
  MemberInitializerSummary summary = CountMemberInitializers(aMembers, aStatic);
  if (summary.count >= 0x80000000u) {
    mCx->OnAllocationOverflow();
    return false;
  }
  if (!summary.count) return true;
  ParserAtomRef atom = aStatic ? kDotStaticInitializers : kDotInitializers;
  BindingLocation loc = Lookup(atom);
  if (!EmitNameBind(atom, loc, true) || !EmitU32(JSOp::NewArray, summary.count)) return false;
  uint32_t index = 0;
  uint32_t homeSlot = aStatic ? 3 : (aDerived ? 3 : 2);
  auto store = [&](ParseNode* aFun) {
    if (!EmitFunctionNode(aFun)) return false;
    if ((aFun->u.function.box->flags & kFunUsesSuperProperty) &&
        (!EmitDupAt(homeSlot) || !Emit1(JSOp::InitHomeObject))) {
      return false;
    }
    return EmitU32(JSOp::InitElemArray, index++);
  };
  if (!aStatic) {
    // Private accessors first: each is kept in its hidden binding and installed on the
    // instance by an initialiser of its own.
    for (ParseNode* m = aMembers->u.list.head; m; m = m->next) {
      if (!IsPrivateAccessor(m) || (m->flags & kMemberStatic)) continue;
      ParserAtomRef storage;
      if (!StorageNameOf(m, &storage)) return false;
      BindingLocation storageLoc = Lookup(storage);
      ParseNode* fn = m->u.kids.kid2;
      if (!EmitNameBind(storage, storageLoc, true) || !EmitFunctionNode(fn)) return false;
      if ((fn->u.function.box->flags & kFunUsesSuperProperty) &&
          (!EmitDupAt(homeSlot) ||
           !Emit1(JSOp::InitHomeObject))) {
        return false;
      }
      if (!EmitNameStore(storage, storageLoc, true, m) || !Emit1(JSOp::Pop) ||
          !EmitPrivateAccessorInstaller(m, storage) ||
          !EmitU32(JSOp::InitElemArray, index++)) {
        return false;
      }
    }
  }
  for (ParseNode* e = aMembers->u.list.head; e; e = e->next) {
    ParseNode* m = e->isKind(PNK::LexicalScope) ? e->u.scope.body : e;
    bool isStatic = m->flags & kMemberStatic;
    if (m->isKind(PNK::FieldDefinition) && isStatic == aStatic) {
      if (!store(m->u.kids.kid2)) return false;
    } else if (m->isKind(PNK::ClassStaticBlock) && aStatic) {
      if (!store(m->u.kids.kid1)) return false;
    }
  }
  return EmitNameStore(atom, loc, true, aMembers) && Emit1(JSOp::Pop);
}

bool BytecodeEmitter::EmitPrivateAccessorInstaller(ParseNode* aMember, ParserAtomRef aStorage) {
  ParseNode* fun = aMember->u.kids.kid3;
  HLV_RELEASE_ASSERT(fun);
  FunctionBox* box = fun->u.function.box;
  AFunction* f = mComp->analysis->FunctionOf(box);
  HLV_RELEASE_ASSERT(f);
  GrowableCompilationStencil* st = mComp->stencil;
  uint32_t index = uint32_t(st->scripts.Length());
  if (index >= kThingIndexMask) {
    mCx->OnAllocationOverflow();
    return false;
  }
  if (!st->scripts.Append(StencilScript{}) || !st->scriptExtras.Append(StencilScriptExtra{})) {
    mCx->OnOutOfMemory();
    return false;
  }
  BytecodeEmitter inner(mComp, this, f, index);
  inner.mAccessorInstaller = aMember;
  inner.mInstallerStorage = aStorage;
  if (!inner.EmitFunction(fun)) return false;
  return EmitThingOp(JSOp::Lambda, kThingFunctionTag | index);
}

// this[#x] gets the accessor kept in the hidden binding; a lone setter gets a getter that
// throws.
bool BytecodeEmitter::EmitPrivateAccessorInstallerBody() {
  ParseNode* key = mAccessorInstaller->u.kids.kid1;
  ParserAtomRef name = key->u.name.atom;
  bool getter = mAccessorInstaller->flags & kMemberGetter;
  if (!Emit1(JSOp::FunctionThis) || !EmitGetName(name, key) ||
      !EmitGetName(mInstallerStorage, key)) {
    return false;
  }
  switch (PrivateSlotKind(key->u.name.extra)) {
    case PrivateSlotKind::Getter:
    case PrivateSlotKind::GetterSetter:
      if (!Emit1(getter ? JSOp::InitHiddenElemGetter : JSOp::InitHiddenElemSetter)) return false;
      break;
    case PrivateSlotKind::Setter:
      if (!Emit1(JSOp::InitHiddenElemSetter) || !EmitGetName(name, key) ||
          !EmitAtomOp(JSOp::GetIntrinsic, kNoPrivateGetter) ||
          !Emit1(JSOp::InitHiddenElemGetter)) {
        return false;
      }
      break;
    default:
      HLV_CRASH("Invalid op");
  }
  return Emit1(JSOp::Pop);
}

// Calls each static initialiser with the constructor (on top of the stack) as this.
bool BytecodeEmitter::EmitRunStaticInitializers(ParseNode* aMembers) {
  MemberInitializerSummary summary = CountMemberInitializers(aMembers, true);
  if (!summary.count) return true;
  if (!EmitGetName(kDotStaticInitializers, aMembers)) return false;
  for (uint32_t i = 0; i < summary.count; ++i) {
    bool last = i + 1 == summary.count;
    if ((!last && !Emit1(JSOp::Dup)) || !EmitNumber(i) || !Emit1(JSOp::GetElem) ||
        !EmitDupAt(last ? 1 : 2) || !EmitU16(JSOp::CallIgnoresRv, 0) || !Emit1(JSOp::Pop)) {
      return false;
    }
  }
  if (!EmitClearBinding(kDotStaticInitializers, aMembers)) return false;
  for (ParseNode* m = aMembers->u.list.head; m; m = m->next) {
    if (m->isKind(PNK::FieldDefinition) && (m->flags & kMemberStatic) &&
        m->u.kids.kid1->isKind(PNK::ComputedPropertyName)) {
      return EmitClearBinding(kDotStaticFieldKeys, aMembers);
    }
  }
  return true;
}

// One member of the class body, with the constructor and the prototype on the stack; fields
// and static blocks only evaluate their computed keys here.
bool BytecodeEmitter::EmitClassMember(ParseNode* aMember) {
  if (aMember->isKind(PNK::ClassStaticBlock)) return true;
  ParseNode* key = aMember->u.kids.kid1;
  bool isStatic = aMember->flags & kMemberStatic;
  if (aMember->isKind(PNK::FieldDefinition)) {
    if (!key->isKind(PNK::ComputedPropertyName)) return true;
    // The key's slot in the field-key array is its position among the computed keys.
    uint32_t index = 0;
    for (ParseNode* e = mClassMembers->u.list.head; e != aMember; e = e->next) {
      if (e->isKind(PNK::FieldDefinition) && bool(e->flags & kMemberStatic) == isStatic &&
          e->u.kids.kid1->isKind(PNK::ComputedPropertyName)) {
        ++index;
      }
    }
    return EmitGetName(isStatic ? kDotStaticFieldKeys : kDotFieldKeys, aMember) &&
           EmitTree(key->u.kids.kid1) && Emit1(JSOp::ToPropertyKey) &&
           EmitU32(JSOp::InitElemArray, index) && Emit1(JSOp::Pop);
  }
  HLV_RELEASE_ASSERT(aMember->isKind(PNK::MethodDefinition));
  ParseNode* fn = aMember->u.kids.kid2;
  uint8_t accessor = aMember->flags & (kMemberGetter | kMemberSetter);
  bool needsHome = fn->u.function.box->flags & kFunUsesSuperProperty;
  if (key->isKind(PNK::PrivateName)) {
    ParserAtomRef name = key->u.name.atom;
    if (!isStatic) {
      if (accessor) return true;  // installed on each instance by its initialiser
      // The method itself lives in the name's binding; the brand admits instances.
      BindingLocation loc = Lookup(name);
      return EmitNameBind(name, loc, true) && EmitFunctionNode(fn) &&
             (!needsHome || (EmitDupAt(1) && Emit1(JSOp::InitHomeObject))) &&
             EmitNameStore(name, loc, true, aMember) && Emit1(JSOp::Pop);
    }
    JSOp op = accessor == kMemberGetter   ? JSOp::InitHiddenElemGetter
              : accessor == kMemberSetter ? JSOp::InitHiddenElemSetter
                                          : JSOp::InitLockedElem;
    return UpdateLineAndColumnNotes(aMember->begin) && Emit1(JSOp::Dup2) && Emit1(JSOp::Pop) &&
           EmitGetName(name, key) && EmitFunctionNode(fn) &&
           (!needsHome || (EmitDupAt(2) && Emit1(JSOp::InitHomeObject))) && Emit1(op) &&
           Emit1(JSOp::Pop);
  }
  if (isStatic && (!UpdateLineAndColumnNotes(aMember->begin) || !Emit1(JSOp::Dup2) ||
                   !Emit1(JSOp::Pop))) {
    return false;
  }
  bool named = key->isKind(PNK::PropertyName) || key->isKind(PNK::StringLiteral);
  bool computed = key->isKind(PNK::ComputedPropertyName);
  if (!named && !(computed ? EmitTree(key->u.kids.kid1) && Emit1(JSOp::ToPropertyKey)
                           : EmitTree(key))) {
    return false;
  }
  if (!EmitFunctionNode(fn)) return false;
  if (needsHome && (!EmitDupAt(named ? 1 : 2) || !Emit1(JSOp::InitHomeObject))) return false;
  if (!named) {
    FunctionBox* box = fn->u.function.box;
    if (computed && box->name == kNullAtom &&
        (!EmitDupAt(1) || !EmitU8(JSOp::SetFunName, accessor == kMemberGetter   ? 1
                                                     : accessor == kMemberSetter ? 2
                                                                                 : 0))) {
      return false;
    }
    JSOp op = accessor == kMemberGetter   ? JSOp::InitHiddenElemGetter
              : accessor == kMemberSetter ? JSOp::InitHiddenElemSetter
                                          : JSOp::InitHiddenElem;
    if (!Emit1(op)) return false;
  } else {
    JSOp op = accessor == kMemberGetter   ? JSOp::InitHiddenPropGetter
              : accessor == kMemberSetter ? JSOp::InitHiddenPropSetter
                                          : JSOp::InitHiddenProp;
    if (!EmitAtomOp(op, key->u.name.atom)) return false;
  }
  return !isStatic || Emit1(JSOp::Pop);
}

// A class declaration leaves nothing; a class expression leaves its constructor.
bool BytecodeEmitter::EmitClass(ParseNode* aNode, ParserAtomRef aAnonymousName) {
  ClassParts parts = PartsOf(aNode);
  HLV_RELEASE_ASSERT(parts.constructor);
  ParseNode* names = aNode->u.kids.kid1;
  ParseNode* heritage = aNode->u.kids.kid2;
  ParserAtomRef inner = names ? names->u.kids.kid2->u.name.atom : kNullAtom;
  bool declaration = names && names->u.kids.kid1;
  FunctionBox* ctorBox = parts.constructor->u.function.box;
  if (!aAnonymousName && !inner && (ctorBox->flags & kFunHasInferredName)) {
    aAnonymousName = ctorBox->name;  // named by the binding it initialises
  }
  // Class code is strict.
  struct StrictSaver {
    AFunction* f;
    bool saved;
    ~StrictSaver() { f->strict = saved; }
  } strictSaver{mFunction, mFunction->strict};
  mFunction->strict = true;
  ParseNode* savedMembers = mClassMembers;
  struct MembersSaver {
    BytecodeEmitter* e;
    ParseNode* saved;
    ~MembersSaver() { e->mClassMembers = saved; }
  } membersSaver{this, savedMembers};
  mClassMembers = parts.members;

  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  AScope* classScope = mComp->analysis->ScopeOf(parts.classScope);
  AScope* bodyScope = mComp->analysis->ScopeOf(parts.bodyScope);
  BytecodeScope classRecord, bodyRecord;
  bool classOpen = classScope && !classScope->bindings.Empty();
  bool bodyOpen = bodyScope && !bodyScope->bindings.Empty();
  if (classOpen && !EnterScope(&classRecord, classScope, true)) return false;
  if (heritage && (!UpdateLineAndColumnNotes(aNode->begin) || !EmitStepSeparator() ||
                   !EmitTree(heritage))) {
    return false;
  }
  bool brand = false;
  if (bodyOpen) {
    if (!EnterScope(&bodyRecord, bodyScope, true)) return false;
    // The private names, in member order; instance private methods share the brand.
    EngineVector<ParserAtomRef, 8> created;
    for (ParseNode* m = parts.members->u.list.head; m; m = m->next) {
      if (!(m->isKind(PNK::FieldDefinition) || m->isKind(PNK::MethodDefinition)) ||
          !m->u.kids.kid1->isKind(PNK::PrivateName)) {
        continue;
      }
      ParserAtomRef name = m->u.kids.kid1->u.name.atom;
      bool isStatic = m->flags & kMemberStatic;
      if (m->isKind(PNK::MethodDefinition) && !isStatic) {
        brand = true;
        if (!(m->flags & (kMemberGetter | kMemberSetter))) continue;
      }
      bool seen = false;
      for (ParserAtomRef c : created) seen = seen || c == name;
      if (seen) continue;  // a getter and setter pair shares one name
      if (!created.Append(name)) {
        mCx->OnOutOfMemory();
        return false;
      }
      if (!EmitCreatePrivateName(name, name)) return false;
    }
    if (brand && !EmitCreatePrivateName(kDotPrivateBrand, inner ? inner
                                                          : aAnonymousName ? aAnonymousName
                                                                           : kAnonymous)) {
      return false;
    }
  }
  if (!heritage) {
    uint32_t fields = 0;
    for (ParseNode* m = parts.members->u.list.head; m; m = m->next) {
      if (m->isKind(PNK::FieldDefinition)) ++fields;
    }
    if (!EmitU8(JSOp::NewInit, uint8_t(fields > 255 ? 255 : fields))) return false;
  } else {
    // The prototype inherits from heritage.prototype, or from nothing for null; the
    // constructor from the heritage, or from Function.prototype.
    int64_t otherwise = -1, done = -1;
    if (!Emit1(JSOp::CheckClassHeritage) || !Emit1(JSOp::Dup) || !Emit1(JSOp::Null) ||
        !Emit1(JSOp::StrictNe) || !EmitJump(JSOp::JumpIfFalse, &otherwise) ||
        !Emit1(JSOp::Dup) || !EmitAtomOp(JSOp::GetProp, kPrototype) ||
        !EmitJump(JSOp::Goto, &done)) {
      return false;
    }
    mDepth -= 1;
    if (!EmitJumpTargetAndPatch(otherwise) || !Emit1(JSOp::Pop) ||
        !EmitU8(JSOp::BuiltinObject, kBuiltinFunctionPrototype) || !Emit1(JSOp::Null) ||
        !EmitJumpTargetAndPatch(done) || !Emit1(JSOp::ObjWithProto) || !Emit1(JSOp::Swap)) {
      return false;
    }
  }
  // The constructor, inside the scope of its ".initializers" when instances get members.
  ParseNode* element = parts.constructorElement;
  bool instanceMembers = false;
  for (ParseNode* m = parts.members->u.list.head; m; m = m->next) {
    if ((m->isKind(PNK::FieldDefinition) && !(m->flags & kMemberStatic)) ||
        (IsPrivateAccessor(m) && !(m->flags & kMemberStatic))) {
      instanceMembers = true;
    }
  }
  BytecodeScope ctorRecord;
  AScope* ctorScope = element->isKind(PNK::LexicalScope) && instanceMembers
                          ? mComp->analysis->ScopeOf(element)
                          : nullptr;
  TDZCache ctorRegion(&mInnermostTDZ, mCx->NameCollections());
  if (ctorScope && (!EnterScope(&ctorRecord, ctorScope, true) ||
                    !EmitMemberInitializers(parts.members, false, heritage != nullptr))) {
    return false;
  }
  bool ctorNeedsHome = ctorBox->flags & kFunUsesSuperProperty;
  if (ctorBox->name == kNullAtom && aAnonymousName) {
    ctorBox->name = aAnonymousName;
    ctorBox->flags |= kFunHasInferredName;
  }
  uint32_t thing;
  if (!EmitLambda(parts.constructor, &thing) ||
      !EmitThingOp(heritage ? JSOp::FunWithProto : JSOp::Lambda, thing)) {
    return false;
  }
  if (ctorScope && !LeaveScope(&ctorRecord, false)) return false;
  // constructor.prototype (locked) and prototype.constructor (not enumerable).
  if ((ctorNeedsHome && (!EmitDupAt(1) || !Emit1(JSOp::InitHomeObject))) ||
      !Emit1(JSOp::Swap) || !Emit1(JSOp::Dup2) || !EmitAtomOp(JSOp::InitLockedProp, kPrototype) ||
      !EmitAtomOp(JSOp::InitHiddenProp, kConstructor)) {
    return false;
  }
  if (!EmitFieldKeysArray(parts.members, false) ||
      !EmitMemberInitializers(parts.members, true, heritage != nullptr) ||
      !EmitFieldKeysArray(parts.members, true)) {
    return false;
  }
  for (ParseNode* m = parts.members->u.list.head; m; m = m->next) {
    if (m == element) continue;
    if (!EmitClassMember(m)) return false;
  }
  if (!Emit1(JSOp::Pop) || (inner && !EmitInitializeFromStack(inner, names))) return false;
  if (!EmitRunStaticInitializers(parts.members)) return false;
  if (bodyOpen && !LeaveScope(&bodyRecord, false)) return false;
  if (classOpen && !LeaveScope(&classRecord, false)) return false;
  if (declaration) {
    mFunction->strict = strictSaver.saved;
    ParserAtomRef outer = names->u.kids.kid1->u.name.atom;
    if (!EmitInitializeFromStack(outer, names) || !Emit1(JSOp::Pop)) return false;
  }
  return true;
}

// The instance members a constructor sets up once `this` exists: the brand, then the
// initialisers in order.
bool BytecodeEmitter::EmitInstanceMemberSetup(bool aDerived) {
  BytecodeEmitter* bce = this;
  while (bce && bce->mFunction->isArrow) bce = bce->mParent;
  if (!bce || !bce->mFunction->box) return true;
  MemberInitializerSummary summary = mComp->analysis->SummaryOf(bce->mFunction->box);
  auto pushThis = [&]() { return aDerived ? EmitReadThisBinding() : EmitThis(nullptr); };
  if (summary.hasPrivateBrand) {
    if (!pushThis() || !EmitGetName(kDotPrivateBrand, nullptr)) return false;
    if (aDerived && (!EmitU8U8(JSOp::CheckPrivateField, 0, 4) ||
                     !Emit1(JSOp::Pop))) {
      return false;
    }
    if (!Emit1(JSOp::Null) || !Emit1(JSOp::InitHiddenElem) || !Emit1(JSOp::Pop)) return false;
  }
  if (!summary.count) return true;
  if (!EmitGetName(kDotInitializers, nullptr)) return false;
  for (uint32_t i = 0; i < summary.count; ++i) {
    bool last = i + 1 == summary.count;
    if ((!last && !Emit1(JSOp::Dup)) || !EmitNumber(i) || !Emit1(JSOp::GetElem) ||
        !pushThis() || !EmitU16(JSOp::CallIgnoresRv, 0) || !Emit1(JSOp::Pop)) {
      return false;
    }
  }
  return true;
}

bool BytecodeEmitter::EmitReadThisBinding() {
  BindingLocation loc = Lookup(kDotThis);
  switch (loc.kind) {
    case BindingLocationKind::FrameSlot:
      return EmitU24(JSOp::GetLocal, loc.slot);
    case BindingLocationKind::EnvironmentCoordinate:
      return EmitEnvCoord(JSOp::GetAliasedVar, loc.hops, loc.slot);
    default:
      return EmitGetName(kDotThis, nullptr);
  }
}

// super(...args): the parent constructor called with this constructor's new.target.
bool BytecodeEmitter::EmitSuperCall(ParseNode* aNode) {
  if (isFunction() && !mFunction->isArrow) {
    if (!Emit1(JSOp::Callee)) return false;
  } else if (!EmitU16(JSOp::EnvCallee, uint16_t(CalleeEnvironmentHops()))) {
    return false;
  }
  if (!Emit1(JSOp::SuperFun) || !Emit1(JSOp::IsConstructing)) return false;
  ParseNode* args = aNode->u.kids.kid2;
  if (HasSpread(args)) {
    return EmitSpreadArguments(args) && EmitNewTarget(aNode) && Emit1(JSOp::SpreadSuperCall);
  }
  uint32_t argc;
  return EmitArguments(args, &argc) && EmitNewTarget(aNode) &&
         EmitU16(JSOp::SuperCall, uint16_t(argc));
}

// .this = super(...): throws when this was already set, then sets up the instance members.
bool BytecodeEmitter::EmitSetThis(ParseNode* aNode) {
  BindingLocation loc = Lookup(kDotThis);
  if (!EmitNameBind(kDotThis, loc) || !EmitSuperCall(aNode->u.kids.kid2) ||
      !EmitReadThisBinding() || !Emit1(JSOp::CheckThisReinit) || !Emit1(JSOp::Pop) ||
      !EmitNameStore(kDotThis, loc, true, aNode)) {
    return false;
  }
  return EmitInstanceMemberSetup(true);
}

// The private name's key for an access: the brand for an instance private method, else the
// name's own symbol.
// Eval code finds the private names of the classes around it in its scope context.
BindingKind BytecodeEmitter::PrivateNameKind(ParserAtomRef aName) {
  BindingLocation loc = Lookup(aName);
  ScopeContext* context = mComp->options.scopeContext;
  if ((loc.kind == BindingLocationKind::Dynamic || loc.kind == BindingLocationKind::Global) &&
      context && context->privateNamesForEval) {
    if (std::optional<BindingLocation> outer = context->lookupPrivateNameForEval(aName)) {
      return outer->bindingKind;
    }
  }
  return loc.bindingKind;
}

bool BytecodeEmitter::EmitPrivateReference(ParseNode* aKey, bool* aIsMethod) {
  *aIsMethod = PrivateNameKind(aKey->u.name.atom) == BindingKind::PrivateMethod;
  if (!*aIsMethod) return EmitGetName(aKey->u.name.atom, aKey);
  // The brand of the class that declares the method, not of a class nested in it.
  BindingLocation brand = LookupBeside(aKey->u.name.atom, kDotPrivateBrand);
  ScopeContext* context = mComp->options.scopeContext;
  if (context && !DeclaresInThisCompilation(aKey->u.name.atom)) {
    // A method of a class around eval code: its brand is where the scope context found it.
    if (std::optional<BindingLocation> outer =
            context->lookupPrivateBrandForEval(aKey->u.name.atom)) {
      uint32_t hops = OwnEnvironmentHops() + outer->hops;
      if (hops <= 0xFFFE) return EmitEnvCoord(JSOp::GetAliasedVar, uint16_t(hops), outer->slot);
    }
  }
  switch (brand.kind) {
    case BindingLocationKind::FrameSlot:
      return EmitU24(JSOp::GetLocal, brand.slot);
    case BindingLocationKind::EnvironmentCoordinate:
      return EmitEnvCoord(JSOp::GetAliasedVar, brand.hops, brand.slot);
    default:
      return EmitGetName(kDotPrivateBrand, aKey);
  }
}

// OBJ -> VALUE (aForCall: OBJ -> VALUE OBJ).
bool BytecodeEmitter::EmitPrivateGet(ParseNode* aNode, bool aForCall) {
  ParseNode* key = aNode->u.kids.kid2;
  bool method;
  if (aForCall && !Emit1(JSOp::Dup)) return false;
  if (!EmitPrivateReference(key, &method) ||
      !EmitU8U8(JSOp::CheckPrivateField, 1, 5)) {
    return false;
  }
  if (method) {
    if (!EmitPopN(3) || !EmitGetName(key->u.name.atom, key)) return false;
  } else if (!Emit1(JSOp::Pop) || !Emit1(JSOp::GetElem)) {
    return false;
  }
  return !aForCall || Emit1(JSOp::Swap);
}

// A field initialiser's definition of its field on this: OBJ KEY VALUE, defined (not set).
bool BytecodeEmitter::EmitFieldInitialization(ParseNode* aNode) {
  ParseNode* target = aNode->u.kids.kid1;
  ParseNode* value = aNode->u.kids.kid2;
  if (!EmitTree(target->u.kids.kid1)) return false;
  switch (target->kind) {
    case PNK::DotAccess:
      return EmitTree(value) && EmitAtomOp(JSOp::InitProp, target->u.kids.kid2->u.name.atom);
    case PNK::ElementAccess:
      return EmitTree(target->u.kids.kid2) && EmitTree(value) && Emit1(JSOp::InitElem);
    case PNK::PrivateMemberAccess: {
      ParseNode* key = target->u.kids.kid2;
      return EmitGetName(key->u.name.atom, key) &&
             EmitU8U8(JSOp::CheckPrivateField, 0, 3) && Emit1(JSOp::Pop) &&
             EmitTree(value) && Emit1(JSOp::InitHiddenElem);
    }
    default:
      return NotYet(aNode, "this field definition");
  }
}

bool BytecodeEmitter::EmitU8U8(JSOp aOp, uint8_t aFirst, uint8_t aSecond) {
  size_t off;
  if (!EmitCheck(aOp, 3, &off)) return false;
  mCode[off + 1] = aFirst;
  mCode[off + 2] = aSecond;
  UpdateDepth(off);
  return true;
}

// --- Assignments -----------------------------------------------------------------------------

bool IsLogicalAssignment(PNK aKind) {
  return aKind == PNK::LogicalOrAssignment || aKind == PNK::LogicalAndAssignment ||
         aKind == PNK::CoalesceAssignment;
}

bool BytecodeEmitter::EmitAssignment(ParseNode* aNode, ValueUsage aUsage) {
  (void)aUsage;  // an assignment's value is always left for the caller to pop
  ParseNode* target = aNode->u.kids.kid1;
  ParseNode* value = aNode->u.kids.kid2;
  PNK kind = aNode->kind;
  JSOp op = kind == PNK::Assignment ? JSOp::Nop : BinaryOpFor(kind);
  bool logical = IsLogicalAssignment(kind);
  switch (target->kind) {
    case PNK::Name: {
      ParserAtomRef atom = target->u.name.atom;
      BindingLocation loc = Lookup(atom);
      if (kind == PNK::Assignment || logical) NameAnonymousFunction(value, target);
      if (logical) {
        int64_t end = -1;
        TDZCache region(&mInnermostTDZ, mCx->NameCollections());
        return EmitGetName(atom, target) && EmitJump(op, &end) && Emit1(JSOp::Pop) &&
               EmitNameBind(atom, loc) && EmitTree(value) &&
               EmitNameStore(atom, loc, false, aNode) && EmitJumpTargetAndPatch(end);
      }
      if (!EmitNameBind(atom, loc)) return false;
      if (op != JSOp::Nop) {
        bool got = loc.kind == BindingLocationKind::Dynamic
                       ? Emit1(JSOp::Dup) && EmitAtomOp(JSOp::GetBoundName, atom)
                       : EmitGetName(atom, target);
        if (!got) return false;
      }
      if (!EmitTree(value)) return false;
      if (op != JSOp::Nop && !Emit1(op)) return false;
      return EmitNameStore(atom, loc, false, aNode);
    }
    case PNK::DotAccess:
    case PNK::ArgumentsLength:
    case PNK::ElementAccess: {
      bool element = target->isKind(PNK::ElementAccess);
      if (target->u.kids.kid1->isKind(PNK::SuperBase)) {
        if (logical) {
          uint8_t below = element ? 3 : 2;
          int32_t depth = mDepth;
          int64_t decided = -1, end = -1;
          TDZCache region(&mInnermostTDZ, mCx->NameCollections());
          if (!EmitSuperReference(target) || !EmitSuperReadCopy(target) ||
              !EmitJump(op, &decided) || !Emit1(JSOp::Pop) || !EmitTree(value) ||
              !EmitSuperStore(target) || !EmitJump(JSOp::Goto, &end)) {
            return false;
          }
          mDepth = depth + 1;
          return EmitJumpTargetAndPatch(decided) && EmitU8(JSOp::Unpick, below) &&
                 EmitPopN(below) && EmitJumpTargetAndPatch(end);
        }
        return EmitSuperReference(target) && (op == JSOp::Nop || EmitSuperReadCopy(target)) &&
               EmitTree(value) && (op == JSOp::Nop || Emit1(op)) && EmitSuperStore(target);
      }
      ParserAtomRef atom = element ? kNullAtom : target->u.kids.kid2->u.name.atom;
      JSOp setOp = element ? (strict() ? JSOp::StrictSetElem : JSOp::SetElem)
                           : (strict() ? JSOp::StrictSetProp : JSOp::SetProp);
      if (!EmitTree(target->u.kids.kid1)) return false;
      if (element && !EmitTree(target->u.kids.kid2)) return false;
      auto get = [&]() {
        return element ? Emit1(JSOp::Dup2) && Emit1(JSOp::GetElem)
                       : Emit1(JSOp::Dup) && EmitAtomOp(JSOp::GetProp, atom);
      };
      auto set = [&]() { return element ? Emit1(setOp) : EmitAtomOp(setOp, atom); };
      if (logical) {
        int32_t depth = mDepth;
        int64_t decided = -1, end = -1;
        TDZCache region(&mInnermostTDZ, mCx->NameCollections());
        if (!get() || !EmitJump(op, &decided) || !Emit1(JSOp::Pop) || !EmitTree(value) ||
            !set() || !EmitJump(JSOp::Goto, &end)) {
          return false;
        }
        // Decided without assigning: drop the object (and key) below the value.
        mDepth = depth + 1;
        if (!EmitJumpTargetAndPatch(decided) || !Emit1(JSOp::Swap) || !Emit1(JSOp::Pop)) {
          return false;
        }
        if (element && (!Emit1(JSOp::Swap) || !Emit1(JSOp::Pop))) return false;
        return EmitJumpTargetAndPatch(end);
      }
      if (op != JSOp::Nop && !get()) return false;
      if (!EmitTree(value)) return false;
      if (op != JSOp::Nop && !Emit1(op)) return false;
      return set();
    }
    case PNK::PrivateMemberAccess: {
      ParseNode* key = target->u.kids.kid2;
      bool method;
      if (!EmitTree(target->u.kids.kid1) || !EmitPrivateReference(key, &method)) return false;
      if (logical) {
        // OBJ KEY VALUE: the store happens only when the test does not decide.
        int32_t depth = mDepth;
        int64_t decided = -1, end = -1;
        TDZCache region(&mInnermostTDZ, mCx->NameCollections());
        bool got = Emit1(JSOp::Dup2) && EmitU8U8(JSOp::CheckPrivateField, 1, 5) &&
                   (method ? EmitPopN(3) && EmitGetName(key->u.name.atom, key)
                           : Emit1(JSOp::Pop) && Emit1(JSOp::GetElem));
        if (!got || !EmitJump(op, &decided) || !Emit1(JSOp::Pop) || !EmitTree(value)) {
          return false;
        }
        bool stored = method ? EmitU8(JSOp::ThrowMsg, 7) && EmitU8(JSOp::Unpick, 2) && EmitPopN(2)
                             : Emit1(JSOp::StrictSetElem);
        if (!stored || !EmitJump(JSOp::Goto, &end)) return false;
        mDepth = depth + 1;
        return EmitJumpTargetAndPatch(decided) && EmitU8(JSOp::Unpick, 2) && EmitPopN(2) &&
               EmitJumpTargetAndPatch(end);
      }
      if (method) {
        // A private method cannot be assigned.
        return EmitTree(value) && EmitU8(JSOp::ThrowMsg, 7) && EmitPopN(2);
      }
      if (op != JSOp::Nop) {
        return Emit1(JSOp::Dup2) && EmitU8U8(JSOp::CheckPrivateField, 1, 5) &&
               Emit1(JSOp::Pop) && Emit1(JSOp::GetElem) && EmitTree(value) && Emit1(op) &&
               Emit1(JSOp::StrictSetElem);
      }
      return EmitTree(value) && EmitU8(JSOp::Unpick, 2) &&
             EmitU8U8(JSOp::CheckPrivateField, 1, 6) && Emit1(JSOp::Pop) &&
             EmitU8(JSOp::Pick, 2) && Emit1(JSOp::StrictSetElem);
    }
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      return EmitTree(value) && EmitPattern(target, false);
    case PNK::Call:
      // Assigning to a call's result throws once the call is made.
      return EmitTree(target) && EmitU8(JSOp::ThrowMsg, 0);
    default:
      return NotYet(target, "this assignment target");
  }
}

bool BytecodeEmitter::EmitIncDec(ParseNode* aNode, ValueUsage aUsage) {
  ParseNode* target = aNode->u.kids.kid1;
  bool post = aNode->isKind(PNK::PostIncrement) || aNode->isKind(PNK::PostDecrement);
  JSOp op = aNode->isKind(PNK::PreIncrement) || aNode->isKind(PNK::PostIncrement) ? JSOp::Inc
                                                                                  : JSOp::Dec;
  switch (target->kind) {
    case PNK::Name: {
      ParserAtomRef atom = target->u.name.atom;
      BindingLocation loc = Lookup(atom);
      bool bound = loc.kind == BindingLocationKind::Dynamic ||
                   loc.kind == BindingLocationKind::Global;
      if (!EmitNameBind(atom, loc)) return false;
      bool got = loc.kind == BindingLocationKind::Dynamic
                     ? Emit1(JSOp::Dup) && EmitAtomOp(JSOp::GetBoundName, atom)
                     : EmitGetName(atom, target);
      if (!got || !Emit1(JSOp::ToNumeric)) return false;
      bool keepOld = post && aUsage == ValueUsage::WantValue;
      if (keepOld && !Emit1(JSOp::Dup)) return false;
      if (!Emit1(op)) return false;
      // The environment goes back under the new value for the store.
      if (keepOld && bound && (!EmitU8(JSOp::Pick, 2) || !Emit1(JSOp::Swap))) return false;
      if (!EmitNameStore(atom, loc, false, aNode)) return false;
      return !keepOld || Emit1(JSOp::Pop);
    }
    case PNK::DotAccess:
    case PNK::ArgumentsLength:
    case PNK::ElementAccess: {
      if (target->u.kids.kid1->isKind(PNK::SuperBase)) {
        bool keepOld = post && aUsage == ValueUsage::WantValue;
        uint8_t below = target->isKind(PNK::ElementAccess) ? 4 : 3;
        return EmitSuperReference(target) && EmitSuperReadCopy(target) &&
               Emit1(JSOp::ToNumeric) &&
               (!keepOld || (Emit1(JSOp::Dup) && EmitU8(JSOp::Unpick, below))) && Emit1(op) &&
               EmitSuperStore(target) && (!keepOld || Emit1(JSOp::Pop));
      }
      bool element = target->isKind(PNK::ElementAccess);
      if (!EmitTree(target->u.kids.kid1)) return false;
      if (element) {
        if (!EmitTree(target->u.kids.kid2) || !Emit1(JSOp::Dup2) || !Emit1(JSOp::GetElem)) {
          return false;
        }
      } else if (!Emit1(JSOp::Dup) ||
                 !EmitAtomOp(JSOp::GetProp, target->u.kids.kid2->u.name.atom)) {
        return false;
      }
      if (!Emit1(JSOp::ToNumeric)) return false;
      bool keepOld = post && aUsage == ValueUsage::WantValue;
      if (keepOld && (!Emit1(JSOp::Dup) || !EmitU8(JSOp::Unpick, element ? 3 : 2))) return false;
      if (!Emit1(op)) return false;
      bool set = element ? Emit1(strict() ? JSOp::StrictSetElem : JSOp::SetElem)
                         : EmitAtomOp(strict() ? JSOp::StrictSetProp : JSOp::SetProp,
                                      target->u.kids.kid2->u.name.atom);
      return set && (!keepOld || Emit1(JSOp::Pop));
    }
    case PNK::PrivateMemberAccess: {
      bool method;
      bool keepOld = post && aUsage == ValueUsage::WantValue;
      if (!EmitTree(target->u.kids.kid1) || !EmitPrivateReference(target->u.kids.kid2, &method)) {
        return false;
      }
      if (method) return EmitU8(JSOp::ThrowMsg, 7) && Emit1(JSOp::Pop);
      return Emit1(JSOp::Dup2) && EmitU8U8(JSOp::CheckPrivateField, 1, 5) && Emit1(JSOp::Pop) &&
             Emit1(JSOp::GetElem) && Emit1(JSOp::ToNumeric) &&
             (!keepOld || (Emit1(JSOp::Dup) && EmitU8(JSOp::Unpick, 3))) && Emit1(op) &&
             Emit1(JSOp::StrictSetElem) && (!keepOld || Emit1(JSOp::Pop));
    }
    case PNK::Call:
      return EmitTree(target) && EmitU8(JSOp::ThrowMsg, 0);
    default:
      return NotYet(target, "this increment target");
  }
}

bool BytecodeEmitter::EmitConditional(ParseNode* aNode, ValueUsage aUsage) {
  int64_t elseJump = -1, end = -1;
  if (!EmitTree(aNode->u.kids.kid1) || !EmitJump(JSOp::JumpIfFalse, &elseJump)) return false;
  int32_t depth = mDepth;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitTree(aNode->u.kids.kid2, aUsage) || !EmitJump(JSOp::Goto, &end)) return false;
  }
  mDepth = depth;
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  return EmitJumpTargetAndPatch(elseJump) && EmitTree(aNode->u.kids.kid3, aUsage) &&
         EmitJumpTargetAndPatch(end);
}

// --- Statements ------------------------------------------------------------------------------

bool BytecodeEmitter::EmitDeclaration(ParseNode* aDecl) {
  bool isVar = aDecl->isKind(PNK::VarDeclaration);
  for (ParseNode* item = aDecl->u.list.head; item; item = item->next) {
    ParseNode* name = item;
    ParseNode* value = nullptr;
    if (item->isKind(PNK::Initialization) || item->isKind(PNK::Assignment)) {
      name = item->u.kids.kid1;
      value = item->u.kids.kid2;
      NameAnonymousFunction(value, name);
    }
    if (!name->isKind(PNK::Name)) {
      if (!UpdateLineAndColumnNotes(item->begin) || !EmitTree(value) ||
          !EmitPattern(name, !isVar) || !Emit1(JSOp::Pop)) {
        return false;
      }
      continue;
    }
    if (isVar && !value) continue;
    if (!UpdateLineAndColumnNotes(item->begin)) return false;
    if (aDecl->isKind(PNK::UsingDeclaration) || aDecl->isKind(PNK::AwaitUsingDeclaration)) {
      // The resource is registered before its binding is initialised.
      if (!EmitTree(value) || !Emit1(JSOp::Dup) ||
          !EmitAddDisposable(aDecl->isKind(PNK::AwaitUsingDeclaration)) ||
          !EmitInitializeFromStack(name->u.name.atom, item) || !Emit1(JSOp::Pop)) {
        return false;
      }
      continue;
    }
    if (!EmitInitializeName(name->u.name.atom, value, item)) return false;
  }
  return true;
}

bool BytecodeEmitter::EmitStatementList(ParseNode* aList) {
  if (!EmitHoistedFunctions(aList)) return false;
  for (ParseNode* s = aList->u.list.head; s; s = s->next) {
    if (s->isKind(PNK::Function)) {
      if (!EmitAnnexBVarCopy(s)) return false;
      continue;
    }
    if (!EmitTree(s, ValueUsage::IgnoreValue)) return false;
  }
  return true;
}

bool BytecodeEmitter::EmitLexicalScope(ParseNode* aNode) {
  AScope* scope = mComp->analysis->ScopeOf(aNode);
  ParseNode* body = aNode->u.scope.body;
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  if (!scope || scope->bindings.Empty()) {
    return body->isKind(PNK::StatementList) ? EmitStatementList(body)
                                            : EmitTree(body, ValueUsage::IgnoreValue);
  }
  BytecodeScope record;
  if (!EnterScope(&record, scope, true)) return false;
  if (scope->hasDisposables) {
    if (!EmitDisposalScope(scope->asyncDisposal, [&]() { return EmitStatementList(body); })) {
      return false;
    }
  } else if (body->isKind(PNK::StatementList)) {
    if (!EmitStatementList(body)) return false;
  } else if (body->isKind(PNK::Function)) {
    // A sloppy-mode function declared as the body of an if: a block of its own.
    FunctionBox* box = body->u.function.box;
    BindingLocation loc = Lookup(box->name);
    if (!EmitFunctionNode(body) || !EmitNameStore(box->name, loc, true, body) ||
        !Emit1(JSOp::Pop) || !EmitAnnexBVarCopy(body)) {
      return false;
    }
  } else if (!EmitTree(body, ValueUsage::IgnoreValue)) {
    return false;
  }
  return LeaveScope(&record, false);
}

bool BytecodeEmitter::EmitIf(ParseNode* aNode) {
  int64_t elseJump = -1;
  if (!EmitTree(aNode->u.kids.kid1) || !EmitJump(JSOp::JumpIfFalse, &elseJump)) return false;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue)) return false;
  }
  if (!aNode->u.kids.kid3) return EmitJumpTargetAndPatch(elseJump);
  int64_t end = -1;
  if (!EmitJump(JSOp::Goto, &end) || !EmitJumpTargetAndPatch(elseJump)) return false;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitTree(aNode->u.kids.kid3, ValueUsage::IgnoreValue)) return false;
  }
  return EmitJumpTargetAndPatch(end);
}


bool BytecodeEmitter::EmitWhile(ParseNode* aNode) {
  StatementControl loop(&mInnermostControl, ControlKind::Loop, mInnermostScope, mDepth);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  uint32_t head;
  int64_t exit = -1;
  if (!EmitLoopHead(&loop, &head) || !UpdateLineAndColumnNotes(aNode->u.kids.kid1->begin) ||
      !EmitTree(aNode->u.kids.kid1) || !EmitJump(JSOp::JumpIfFalse, &exit) ||
      !EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue)) {
    return false;
  }
  int64_t back = -1;
  if (!EmitJump(JSOp::Goto, &back)) return false;
  PatchJumps(back, head);
  PatchJumps(loop.continues, head);
  return EmitJumpTargetAndPatch(exit) && EmitJumpTargetAndPatch(loop.breaks) &&
         AddLoopNote(head);
}

bool BytecodeEmitter::EmitDoWhile(ParseNode* aNode) {
  StatementControl loop(&mInnermostControl, ControlKind::Loop, mInnermostScope, mDepth);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  uint32_t head;
  if (!EmitLoopHead(&loop, &head) || !EmitTree(aNode->u.kids.kid1, ValueUsage::IgnoreValue) ||
      !EmitJumpTargetAndPatch(loop.continues) ||
      !UpdateLineAndColumnNotes(aNode->u.kids.kid2->begin) || !EmitTree(aNode->u.kids.kid2)) {
    return false;
  }
  int64_t back = -1;
  if (!EmitJump(JSOp::JumpIfTrue, &back)) return false;
  PatchJumps(back, head);
  return EmitJumpTarget() && EmitJumpTargetAndPatch(loop.breaks) && AddLoopNote(head);
}

bool BytecodeEmitter::EmitFor(ParseNode* aNode) {
  ParseNode* head = aNode->u.kids.kid1;
  if (head->isKind(PNK::ForInHead)) return EmitForIn(aNode);
  if (head->isKind(PNK::ForOfHead)) return EmitForOf(aNode);
  TDZCache headRegion(&mInnermostTDZ, mCx->NameCollections());
  BytecodeScope record;
  AScope* scope = mComp->analysis->ScopeOf(aNode);
  bool scoped = scope && !scope->bindings.Empty();
  if (scoped && !EnterScope(&record, scope, true)) return false;
  if (scoped && scope->hasDisposables) {
    // The head's resources are disposed of once, when the loop is left.
    return EmitDisposalScope(scope->asyncDisposal,
                             [&]() { return EmitForLoopRest(aNode, scope, &record); }) &&
           LeaveScope(&record, false);
  }
  return EmitForLoopRest(aNode, scoped ? scope : nullptr, &record) &&
         (!scoped || LeaveScope(&record, false));
}

// A C-style loop after its head scope is entered: the initialiser, then the loop.
bool BytecodeEmitter::EmitForLoopRest(ParseNode* aNode, AScope* aScope, BytecodeScope* aRecord) {
  ParseNode* head = aNode->u.kids.kid1;
  ParseNode* init = head->u.kids.kid1;
  ParseNode* cond = head->u.kids.kid2;
  ParseNode* update = head->u.kids.kid3;
  bool scoped = aScope != nullptr;
  AScope* scope = aScope;
  BytecodeScope& record = *aRecord;
  if (init) {
    if (init->isKind(PNK::VarDeclaration) || IsLexicalDeclaration(init->kind) ||
        init->isKind(PNK::UsingDeclaration) || init->isKind(PNK::AwaitUsingDeclaration)) {
      if (!EmitDeclaration(init)) return false;
    } else if (!EmitTree(init, ValueUsage::IgnoreValue) || !Emit1(JSOp::Pop)) {
      return false;
    }
  }
  // Each iteration gets fresh copies of the head's closed-over bindings, the first one too:
  // closures made by the initialiser keep the bindings as the initialiser left them. A using
  // head's constants stay, and so does the environment that holds its resources.
  bool freshen = scoped && scope->hasEnvironment && !scope->hasDisposables;
  if (freshen && !EmitU32(JSOp::FreshenLexicalEnv, record.thingIndex)) return false;
  StatementControl loop(&mInnermostControl, ControlKind::Loop, mInnermostScope, mDepth);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    uint32_t top;
    int64_t exit = -1;
    if (!EmitLoopHead(&loop, &top)) return false;
    if (cond && (!UpdateLineAndColumnNotes(cond->begin) || !EmitTree(cond) ||
                 !EmitJump(JSOp::JumpIfFalse, &exit))) {
      return false;
    }
    if (!EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue) ||
        !EmitJumpTargetAndPatch(loop.continues)) {
      return false;
    }
    if (freshen && !EmitU32(JSOp::FreshenLexicalEnv, record.thingIndex)) return false;
    if (update && (!UpdateLineAndColumnNotes(update->begin) ||
                   !EmitTree(update, ValueUsage::IgnoreValue) || !Emit1(JSOp::Pop))) {
      return false;
    }
    int64_t back = -1;
    if (!EmitJump(JSOp::Goto, &back)) return false;
    PatchJumps(back, top);
    if (!EmitJumpTargetAndPatch(exit) || !EmitJumpTargetAndPatch(loop.breaks) ||
        !AddLoopNote(top)) {
      return false;
    }
  }
  return true;
}

bool BytecodeEmitter::EmitLabeled(ParseNode* aNode) {
  StatementControl label(&mInnermostControl, ControlKind::Label, mInnermostScope, mDepth);
  label.label = aNode->u.labeled.label;
  return EmitTree(aNode->u.labeled.statement, ValueUsage::IgnoreValue) &&
         EmitJumpTargetAndPatch(label.breaks);
}

// break and continue leave the scopes inside their target and pop what the statements in
// between left on the stack; the linear stack depth is restored after the jump.
bool BytecodeEmitter::EmitNonLocalJump(StatementControl* aTarget, int aKind,
                                       const ParseNode* aNode) {
  (void)aNode;
  return EmitJumpPath(mInnermostControl, aTarget, aKind);
}

bool BytecodeEmitter::EmitBreakContinue(ParseNode* aNode, bool aIsBreak) {
  ParserAtomRef label = aNode->u.name.atom;
  StatementControl* target = nullptr;
  StatementControl* inner = nullptr;
  for (StatementControl* c = mInnermostControl; c; inner = c, c = c->enclosing) {
    if (label != kNullAtom) {
      if (c->kind == ControlKind::Label && c->label == label) {
        target = aIsBreak ? c : inner;
        break;
      }
    } else if (IsLoopControl(c->kind) || (aIsBreak && c->kind == ControlKind::Switch)) {
      target = c;
      break;
    }
  }
  if (!target || (!aIsBreak && !IsLoopControl(target->kind))) {
    return NotYet(aNode, "this jump target");
  }
  return EmitNonLocalJump(target, aIsBreak ? 1 : 0, aNode);
}

bool BytecodeEmitter::EmitReturn(ParseNode* aNode) {
  if (!UpdateLineAndColumnNotes(aNode->begin) || !EmitStepSeparator()) return false;
  ParseNode* value = aNode->u.kids.kid1;
  if (!(value ? EmitTree(value) : Emit1(JSOp::Undefined))) return false;
  // An async function returns the promise of its value; an async generator awaits it. Leaving
  // through finally blocks, the promise is resolved after them, which may still throw.
  bool throughFinally = false;
  for (StatementControl* c = mInnermostControl; c; c = c->enclosing) {
    if (c->kind == ControlKind::Finally && !c->finallyStarted) throughFinally = true;
  }
  bool resolveAtTail = isAsync() && !isGenerator() && throughFinally;
  if (isAsync() && !isGenerator() && !resolveAtTail &&
      (!EmitGetGenerator() || !Emit1(JSOp::AsyncResolve))) {
    return false;
  }
  if (isAsync() && isGenerator() && !EmitAwait()) return false;
  uint32_t setRval = offset();
  if (!Emit1(JSOp::SetRval)) return false;

  // Leaving the blocks, loops and finally blocks between here and the body.
  uint32_t tail = offset();
  if (!EmitJumpPath(mInnermostControl, nullptr, resolveAtTail ? 3 : 2)) return false;
  if (!isGenerator() && setRval + 1 == tail && offset() == tail + 1 &&
      mCode[tail] == uint8_t(JSOp::RetRval)) {
    mCode[setRval] = uint8_t(JSOp::Return);
    mCode.PopBack();
  }
  return true;
}

bool BytecodeEmitter::EmitWith(ParseNode* aNode) {
  if (!EmitTree(aNode->u.kids.kid1)) return false;
  AScope* scope = mComp->analysis->ScopeOf(aNode);
  HLV_RELEASE_ASSERT(scope);
  BytecodeScope record;
  if (!EnterScope(&record, scope, true)) return false;
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  return EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue) && LeaveScope(&record, false);
}

// A condition switch: each case test compares with Case, the default (or the end) is taken
// with Default, then the bodies follow in source order.
bool BytecodeEmitter::EmitSwitch(ParseNode* aNode) {
  if (!UpdateLineAndColumnNotes(aNode->begin) || !EmitStepSeparator() ||
      !EmitTree(aNode->u.kids.kid1)) {
    return false;
  }
  ParseNode* scoped = aNode->u.kids.kid2;
  ParseNode* cases = scoped->isKind(PNK::LexicalScope) ? scoped->u.scope.body : scoped;
  AScope* scope = scoped->isKind(PNK::LexicalScope) ? mComp->analysis->ScopeOf(scoped) : nullptr;
  BytecodeScope record;
  bool hasScope = scope && !scope->bindings.Empty();
  if (hasScope && !EnterScope(&record, scope, true)) return false;
  StatementControl control(&mInnermostControl, ControlKind::Switch, mInnermostScope, mDepth - 1);
  for (ParseNode* c = cases->u.list.head; c; c = c->next) {
    for (ParseNode* s = c->u.kids.kid2->u.list.head; s; s = s->next) {
      if (s->isKind(PNK::Function)) {
        FunctionBox* box = s->u.function.box;
        BindingLocation loc = Lookup(box->name);
        if (!EmitFunctionNode(s) || !EmitNameStore(box->name, loc, true, s) ||
            !Emit1(JSOp::Pop)) {
          return false;
        }
      }
    }
  }
  // Distinct small-integer cases (signed 16-bit) that fill at least half of their range make a
  // table switch; anything else is a chain of Case tests.
  bool table = true;
  int32_t low = INT32_MAX, high = INT32_MIN;
  uint32_t caseCount = 0;
  EngineVector<uint64_t, 16> seen;
  for (ParseNode* c = cases->u.list.head; c && table; c = c->next) {
    ParseNode* test = c->u.kids.kid1;
    if (!test) continue;
    ++caseCount;
    double v = test->isKind(PNK::NumberLiteral) ? test->u.number.value : 0.5;
    bool isInt = test->isKind(PNK::NumberLiteral) && v >= -32768.0 && v <= 32767.0 &&
                 double(int32_t(v)) == v && !(v == 0 && signbit(v));
    if (!isInt) {
      table = false;
      break;
    }
    int32_t value = int32_t(v);
    uint32_t bit = value < 0 ? uint32_t(value + 65536) : uint32_t(value);
    while (seen.Length() <= bit / 64) {
      if (!seen.Append(0)) {
        mCx->OnOutOfMemory();
        return false;
      }
    }
    if (seen[bit / 64] & (uint64_t(1) << (bit % 64))) {
      table = false;  // a repeated value
      break;
    }
    seen[bit / 64] |= uint64_t(1) << (bit % 64);
    low = value < low ? value : low;
    high = value > high ? value : high;
  }
  if (table && caseCount > 0 && 2 * int64_t(caseCount) < int64_t(high) - int64_t(low) + 1) {
    table = false;
  }
  if (table && low <= high && int64_t(high) - int64_t(low) < 0x10000) {
    if (!EmitTableSwitch(cases, low, high) || !EmitJumpTargetAndPatch(control.breaks)) {
      return false;
    }
    return !hasScope || LeaveScope(&record, false);
  }
  EngineVector<int64_t, 8> caseJumps;
  ParseNode* defaultCase = nullptr;
  for (ParseNode* c = cases->u.list.head; c; c = c->next) {
    if (!c->u.kids.kid1) {
      defaultCase = c;
      if (!caseJumps.Append(-1)) return false;
      continue;
    }
    int64_t chain = -1;
    // Case pops the comparison and, when it holds, the discriminant kept under it.
    if (!Emit1(JSOp::Dup) || !EmitTree(c->u.kids.kid1) || !Emit1(JSOp::StrictEq) ||
        !EmitJump(JSOp::Case, &chain) || !caseJumps.Append(chain)) {
      if (!mCx->HadErrors()) mCx->OnOutOfMemory();
      return false;
    }
  }
  int64_t defaultJump = -1;
  if (!EmitJump(JSOp::Default, &defaultJump)) return false;
  size_t i = 0;
  for (ParseNode* c = cases->u.list.head; c; c = c->next, ++i) {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitJumpTargetAndPatch(c == defaultCase ? defaultJump : caseJumps[i])) return false;
    for (ParseNode* s = c->u.kids.kid2->u.list.head; s; s = s->next) {
      if (s->isKind(PNK::Function)) {
        if (!EmitAnnexBVarCopy(s)) return false;
        continue;
      }
      if (!EmitTree(s, ValueUsage::IgnoreValue)) return false;
    }
  }
  if (!defaultCase && !EmitJumpTargetAndPatch(defaultJump)) return false;
  if (!EmitJumpTargetAndPatch(control.breaks)) return false;
  return !hasScope || LeaveScope(&record, false);
}

// TableSwitch jumps through the resume offsets from its first resume index, one per value from
// low to high; a value without a case takes the default (or the end).
bool BytecodeEmitter::EmitTableSwitch(ParseNode* aCases, int32_t aLow, int32_t aHigh) {
  size_t op;
  if (!EmitCheck(JSOp::TableSwitch, 16, &op)) return false;
  uint8_t* pc = mCode.Begin() + op;
  SET_UINT32_AT(pc + 5, uint32_t(aLow));
  SET_UINT32_AT(pc + 9, uint32_t(aHigh));
  UpdateDepth(op);
  uint32_t length = uint32_t(int64_t(aHigh) - int64_t(aLow) + 1);
  EngineVector<uint32_t, 16> targets;
  if (!targets.GrowBy(length)) {
    mCx->OnOutOfMemory();
    return false;
  }
  for (uint32_t& t : targets) t = UINT32_MAX;
  int64_t defaultTarget = -1;
  for (ParseNode* c = aCases->u.list.head; c; c = c->next) {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    uint32_t target;
    if (!EmitJumpTarget(&target)) return false;
    if (ParseNode* test = c->u.kids.kid1) {
      uint32_t slot = uint32_t(int64_t(int32_t(test->u.number.value)) - aLow);
      if (targets[slot] == UINT32_MAX) targets[slot] = target;  // the first case wins
    } else {
      defaultTarget = target;
    }
    for (ParseNode* s = c->u.kids.kid2->u.list.head; s; s = s->next) {
      if (s->isKind(PNK::Function)) {
        if (!EmitAnnexBVarCopy(s)) return false;
        continue;
      }
      if (!EmitTree(s, ValueUsage::IgnoreValue)) return false;
    }
  }
  if (defaultTarget < 0) {
    uint32_t end;
    if (!EmitJumpTarget(&end)) return false;
    defaultTarget = end;
  }
  uint32_t first = uint32_t(mResumeOffsets.Length());
  if (uint64_t(first) + length >= (1u << 24)) {
    return Report(aCases, JSMSG_TOO_MANY_RESUME_INDEXES);
  }
  for (uint32_t t : targets) {
    if (!mResumeOffsets.Append(t == UINT32_MAX ? uint32_t(defaultTarget) : t)) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  pc = mCode.Begin() + op;
  SET_UINT32_AT(pc + 1, uint32_t(int32_t(defaultTarget - int64_t(op))));
  pc[13] = uint8_t(first);
  pc[14] = uint8_t(first >> 8);
  pc[15] = uint8_t(first >> 16);
  return true;
}


// --- Non-local jumps -------------------------------------------------------------------------

bool BytecodeEmitter::AddTryNote(uint8_t aKind, uint32_t aDepth, uint32_t aStart, uint32_t aEnd) {
  HLV_RELEASE_ASSERT(aEnd >= aStart);
  if (!mTryNotes.Append(TryNote{aKind, {0, 0, 0}, aDepth, aStart, aEnd - aStart})) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// The return itself once the value is in the frame's return slot: a generator finishes through
// its generator object.
bool BytecodeEmitter::EmitReturnTail() {
  // A derived constructor returns its this unless it returned an object.
  if (isDerivedConstructor()) {
    return EmitReadThisBinding() && Emit1(JSOp::CheckReturn) && Emit1(JSOp::SetRval) &&
           Emit1(JSOp::RetRval);
  }
  if (isGenerator()) return EmitGetGenerator() && Emit1(JSOp::FinalYieldRval);
  return Emit1(JSOp::RetRval);
}

// Walks the controls from aFrom out to aTarget: for-in enumerations are ended, for-of iterators
// closed (a break out of a for-of loop leaves two undefined values in place of the next method
// and the value), and a try block with a finally is left through its finally block, after which
// the rest of the path is emitted as one of the finally's continuations.
bool BytecodeEmitter::EmitJumpPath(StatementControl* aFrom, StatementControl* aTarget,
                                   int aKind) {
  int32_t depth = mDepth;
  BytecodeScope* cursor = mInnermostScope;
  auto leaveTo = [&](BytecodeScope* aStop) {
    for (; cursor && cursor != aStop; cursor = cursor->enclosing) {
      if (cursor->scope->kind == ScopeKind::Function || cursor->scope->kind == ScopeKind::Global ||
          cursor->scope->kind == ScopeKind::Eval || cursor->scope->kind == ScopeKind::StrictEval) {
        break;
      }
      if (!LeaveScope(cursor, true)) return false;
    }
    return true;
  };
  auto closeForOf = [&](StatementControl* aLoop, bool aIsTarget) {
    if (!EmitPopN(unsigned(mDepth - aLoop->stackDepth)) || !Emit1(JSOp::Pop) ||
        !Emit1(JSOp::Swap) || !Emit1(JSOp::Pop)) {
      return false;
    }
    uint32_t start = offset();
    if (!Emit1(JSOp::Dup) || !EmitIteratorClose(aLoop->async, kCompletionNormal) ||
        !AddTryNote(kTryNoteForOfIterClose, 0, start, offset())) {
      return false;
    }
    return aIsTarget ? Emit1(JSOp::Undefined) && Emit1(JSOp::Undefined) : Emit1(JSOp::Pop);
  };
  for (StatementControl* c = aFrom; c != aTarget; c = c->enclosing) {
    if (!c) break;
    if (!leaveTo(c->scope)) return false;
    switch (c->kind) {
      case ControlKind::ForOfLoop:
        if (!closeForOf(c, false)) return false;
        break;
      case ControlKind::ForInLoop:
        if (!EmitPopN(unsigned(mDepth - c->stackDepth)) || !Emit1(JSOp::EndIter)) return false;
        break;
      case ControlKind::Finally:
        if (c->finallyStarted) break;
        if (!EmitPopN(unsigned(mDepth - c->stackDepth))) return false;
        if (!c->continuations->Append(FinallyContinuation{aTarget, aKind})) {
          mCx->OnOutOfMemory();
          return false;
        }
        if (!EmitGotoFinally(c, uint32_t(c->continuations->Length()))) return false;
        mDepth = depth;
        return true;
      default:
        break;
    }
  }
  if (!aTarget) {
    if (aKind == 3 && (!Emit1(JSOp::GetRval) || !EmitGetGenerator() ||
                       !Emit1(JSOp::AsyncResolve) || !Emit1(JSOp::SetRval))) {
      return false;
    }
    if (!leaveTo(nullptr) || !EmitReturnTail()) return false;
    mDepth = depth;
    return true;
  }
  if (!leaveTo(aTarget->scope)) return false;
  if (aTarget->kind == ControlKind::ForOfLoop && aKind == 1) {
    if (!closeForOf(aTarget, true)) return false;
  } else if (!EmitPopN(unsigned(mDepth - aTarget->stackDepth))) {
    return false;
  }
  if (!EmitJump(JSOp::Goto, aKind == 0 ? &aTarget->continues : &aTarget->breaks)) return false;
  mDepth = depth;
  return true;
}

// --- Try statements --------------------------------------------------------------------------

// Enters the finally block from the normal path: the continuation number, an empty exception
// stack and the not-throwing flag.
bool BytecodeEmitter::EmitGotoFinally(StatementControl* aControl, uint32_t aContinuation) {
  int32_t depth = mDepth;
  if (!EmitNumber(double(aContinuation)) || !Emit1(JSOp::Undefined) || !Emit1(JSOp::False) ||
      !EmitJump(JSOp::Goto, &aControl->finallyJumps)) {
    return false;
  }
  mDepth = depth;
  return true;
}

// The end of a finally block: rethrow when it was entered by an exception, else go on after the
// statement or with the continuation whose number is on the stack.
bool BytecodeEmitter::EmitFinallyEnd(StatementControl* aControl, int32_t aDepth) {
  int64_t normal = -1;
  if (!EmitJump(JSOp::JumpIfFalse, &normal) || !Emit1(JSOp::ThrowWithStack)) return false;
  mDepth = aDepth + 2;
  if (!EmitJumpTargetAndPatch(normal) || !Emit1(JSOp::Pop)) return false;
  EngineVector<FinallyContinuation, 4>& conts = *aControl->continuations;
  if (conts.Empty()) return Emit1(JSOp::Pop);
  // TableSwitch over the continuation number: 0 falls out of the statement.
  size_t op;
  if (!EmitCheck(JSOp::TableSwitch, 16, &op)) return false;
  uint32_t high = uint32_t(conts.Length());
  SET_UINT32_AT(mCode.Begin() + op + 5, 0);
  SET_UINT32_AT(mCode.Begin() + op + 9, high);
  UpdateDepth(op);
  EngineVector<uint32_t, 8> targets;
  if (!targets.GrowBy(high + 1)) {
    mCx->OnOutOfMemory();
    return false;
  }
  StatementControl* outer = aControl->enclosing;
  for (uint32_t k = 0; k < high; ++k) {
    mDepth = aDepth;
    if (!EmitJumpTarget(&targets[k + 1])) return false;
    FinallyContinuation cont = conts[k];
    if (!EmitJumpPath(outer, cont.target, cont.kind)) return false;
  }
  mDepth = aDepth;
  if (!EmitJumpTarget(&targets[0])) return false;
  uint32_t first = uint32_t(mResumeOffsets.Length());
  if (uint64_t(first) + high + 1 >= (1u << 24)) {
    return Report(nullptr, JSMSG_TOO_MANY_RESUME_INDEXES);
  }
  for (uint32_t t : targets) {
    if (!mResumeOffsets.Append(t)) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  uint8_t* pc = mCode.Begin() + op;
  SET_UINT32_AT(pc + 1, uint32_t(int32_t(int64_t(targets[0]) - int64_t(op))));
  pc[13] = uint8_t(first);
  pc[14] = uint8_t(first >> 8);
  pc[15] = uint8_t(first >> 16);
  return true;
}

bool BytecodeEmitter::EmitCatchBinding(ParseNode* aBinding) {
  if (!aBinding) return Emit1(JSOp::Pop);
  if (aBinding->isKind(PNK::Name)) {
    ParserAtomRef atom = aBinding->u.name.atom;
    BindingLocation loc = Lookup(atom);
    return EmitNameStore(atom, loc, true, aBinding) && Emit1(JSOp::Pop);
  }
  return EmitPattern(aBinding, true) && Emit1(JSOp::Pop);
}

bool BytecodeEmitter::EmitTry(ParseNode* aNode) {
  ParseNode* block = aNode->u.kids.kid1;
  ParseNode* catchScope = aNode->u.kids.kid2;
  ParseNode* finallyBlock = aNode->u.kids.kid3;
  int32_t depth = mDepth;
  EngineVector<FinallyContinuation, 4> continuations;
  StatementControl control(&mInnermostControl,
                           finallyBlock ? ControlKind::Finally : ControlKind::Try,
                           mInnermostScope, mDepth);
  control.continuations = &continuations;
  uint32_t tryOp = offset();
  if (!Emit1(JSOp::Try)) return false;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitTree(block, ValueUsage::IgnoreValue)) return false;
  }
  int64_t endJumps = -1;
  auto endBlock = [&]() {
    return finallyBlock ? EmitGotoFinally(&control, 0) : EmitJump(JSOp::Goto, &endJumps);
  };
  if (!endBlock()) return false;
  uint32_t tryEnd;
  if (!EmitJumpTarget(&tryEnd)) return false;
  // The catch block starts with a clean completion value; the finally block keeps the one of
  // the try or catch block on the stack and puts it back when it completes normally.
  bool completion = ProducesCompletionValue();
  if (catchScope) {
    mDepth = depth;
    if (completion && (!Emit1(JSOp::Undefined) || !Emit1(JSOp::SetRval))) return false;
    if (!Emit1(JSOp::Exception)) return false;
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    AScope* scope = mComp->analysis->ScopeOf(catchScope);
    ParseNode* clause = catchScope->u.scope.body;
    BytecodeScope record;
    bool scoped = scope && !scope->bindings.Empty();
    if (scoped && !EnterScope(&record, scope, true)) return false;
    if (!EmitCatchBinding(clause->u.kids.kid1) ||
        !EmitTree(clause->u.kids.kid2, ValueUsage::IgnoreValue)) {
      return false;
    }
    if (scoped && !LeaveScope(&record, false)) return false;
    if (!endBlock()) return false;
  }
  uint32_t finallyStart = 0;
  if (finallyBlock) {
    mDepth = depth + 3;
    if (!EmitJumpTarget(&finallyStart)) return false;
    PatchJumps(control.finallyJumps, finallyStart);
    control.finallyStarted = true;
    if (!Emit1(JSOp::Finally)) return false;
    if (completion &&
        (!Emit1(JSOp::GetRval) || !Emit1(JSOp::Undefined) || !Emit1(JSOp::SetRval))) {
      return false;
    }
    {
      TDZCache region(&mInnermostTDZ, mCx->NameCollections());
      if (!EmitTree(finallyBlock, ValueUsage::IgnoreValue)) return false;
    }
    if (completion && !Emit1(JSOp::SetRval)) return false;
    if (!EmitFinallyEnd(&control, depth)) return false;
  }
  mDepth = depth;
  if (!EmitJumpTargetAndPatch(endJumps)) return false;
  if (catchScope && !AddTryNote(kTryNoteCatch, uint32_t(depth), tryOp + 1, tryEnd)) return false;
  if (finallyBlock && !AddTryNote(kTryNoteFinally, uint32_t(depth), tryOp + 1, finallyStart)) {
    return false;
  }
  return true;
}

// --- Resource disposal -----------------------------------------------------------------------

bool BytecodeEmitter::EmitSelfHostedName(const char* aName) {
  ParserAtomRef atom = mComp->atoms->InternLatin1(reinterpret_cast<const unsigned char*>(aName),
                                                 strlen(aName));
  if (atom == kNullAtom) {
    mCx->OnOutOfMemory();
    return false;
  }
  return EmitAtomOp(JSOp::GetIntrinsic, atom);
}

template <typename Body>
bool BytecodeEmitter::EmitDisposalScope(bool aAsync, Body&& aBody) {
  int32_t depth = mDepth;
  EngineVector<FinallyContinuation, 4> continuations;
  StatementControl control(&mInnermostControl, ControlKind::Finally, mInnermostScope, mDepth);
  control.continuations = &continuations;
  uint32_t tryOp = offset();
  if (!Emit1(JSOp::Try)) return false;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!aBody()) return false;
  }
  if (!EmitGotoFinally(&control, 0)) return false;
  mDepth = depth + 3;
  uint32_t finallyStart = 0;
  if (!EmitJumpTarget(&finallyStart)) return false;
  PatchJumps(control.finallyJumps, finallyStart);
  control.finallyStarted = true;
  if (!Emit1(JSOp::Finally) || !EmitDisposeResources(aAsync) ||
      !EmitFinallyEnd(&control, depth)) {
    return false;
  }
  mDepth = depth;
  return AddTryNote(kTryNoteFinally, uint32_t(depth), tryOp + 1, finallyStart);
}

// In the finally block, EXCEPTION-OR-CONTINUATION STACK THROWING on top: the records the scope's
// environment holds are disposed of, last first. An error of a dispose method is thrown from
// here, suppressing the body's; an await using scope awaits the whole disposal.
bool BytecodeEmitter::EmitDisposeResources(bool aAsync) {
  // A return value set before the disposal is kept across its await.
  uint32_t saved = aAsync ? 1 : 0;
  if (aAsync && !Emit1(JSOp::GetRval)) return false;
  int64_t none = -1;
  if (!Emit1(JSOp::TakeDisposeCapability) || !Emit1(JSOp::Dup) || !Emit1(JSOp::Undefined) ||
      !Emit1(JSOp::StrictEq) || !EmitJump(JSOp::JumpIfTrue, &none)) {
    return false;
  }
  // EXC STACK THROWING [RVAL] LIST -> ... LIST FN undefined LIST THROWING EXC
  if (!EmitSelfHostedName(aAsync ? "DisposeResourceListAsync" : "DisposeResourceList") ||
      !Emit1(JSOp::Undefined) || !EmitDupAt(2) || !EmitDupAt(4 + saved) ||
      !EmitDupAt(7 + saved)) {
    return false;
  }
  if (isGenerator()) {
    // A generator closed by return() completes normally here.
    int64_t notClosing = -1;
    if (!Emit1(JSOp::IsGenClosing) || !EmitJump(JSOp::JumpIfFalse, &notClosing) ||
        !EmitPopN(2) || !Emit1(JSOp::False) || !Emit1(JSOp::Undefined) ||
        !EmitJumpTargetAndPatch(notClosing)) {
      return false;
    }
  }
  if (!EmitU16(JSOp::Call, 3)) return false;
  if (aAsync && !EmitAwait()) return false;
  if (!Emit1(JSOp::Pop)) return false;
  return EmitJumpTargetAndPatch(none) && Emit1(JSOp::Pop) && (!aAsync || Emit1(JSOp::SetRval));
}

// VALUE -> : a record of the value and its dispose method joins the scope's list. A using
// declaration of null or undefined registers nothing; an await using one registers a record
// without a method, whose disposal only awaits.
bool BytecodeEmitter::EmitAddDisposable(bool aAsync) {
  int64_t skip = -1;
  if (!aAsync && (!Emit1(JSOp::IsNullOrUndefined) || !EmitJump(JSOp::JumpIfTrue, &skip))) {
    return false;
  }
  if (!EmitSelfHostedName("UsingDisposeMethod") || !Emit1(JSOp::Undefined) || !EmitDupAt(2) ||
      !EmitNumber(aAsync ? 1 : 0) || !EmitU16(JSOp::Call, 2) || !Emit1(JSOp::False) ||
      !EmitU8(JSOp::AddDisposable, aAsync ? 1 : 0)) {
    return false;
  }
  if (aAsync) return true;
  int64_t done = -1;
  if (!EmitJump(JSOp::Goto, &done)) return false;
  mDepth += 1;
  return EmitJumpTargetAndPatch(skip) && Emit1(JSOp::Pop) && EmitJumpTargetAndPatch(done);
}

// --- Destructuring ---------------------------------------------------------------------------

bool BytecodeEmitter::EmitLHSRef(ParseNode* aTarget, bool aInit, uint32_t* aSlots) {
  int32_t before = mDepth;
  switch (aTarget->kind) {
    case PNK::Name: {
      ParserAtomRef atom = aTarget->u.name.atom;
      if (!EmitNameBind(atom, Lookup(atom), aInit)) return false;
      break;
    }
    case PNK::DotAccess:
    case PNK::ArgumentsLength:
      if (aTarget->u.kids.kid1->isKind(PNK::SuperBase)) {
        if (!EmitSuperReference(aTarget)) return false;
        break;
      }
      if (!EmitTree(aTarget->u.kids.kid1)) return false;
      break;
    case PNK::PrivateMemberAccess: {
      bool method;
      if (!EmitTree(aTarget->u.kids.kid1) ||
          !EmitPrivateReference(aTarget->u.kids.kid2, &method)) {
        return false;
      }
      break;
    }
    case PNK::ElementAccess:
      if (aTarget->u.kids.kid1->isKind(PNK::SuperBase)) {
        if (!EmitSuperReference(aTarget)) return false;
        break;
      }
      if (!EmitTree(aTarget->u.kids.kid1) || !EmitTree(aTarget->u.kids.kid2) ||
          !Emit1(JSOp::ToPropertyKey)) {
        return false;
      }
      break;
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      break;
    case PNK::Call:
      if (!EmitTree(aTarget) || !EmitU8(JSOp::ThrowMsg, 0) || !Emit1(JSOp::Pop)) return false;
      break;
    default:
      return NotYet(aTarget, "this assignment target");
  }
  *aSlots = uint32_t(mDepth - before);
  return true;
}

bool BytecodeEmitter::EmitSetTarget(ParseNode* aTarget, bool aInit) {
  switch (aTarget->kind) {
    case PNK::Name: {
      ParserAtomRef atom = aTarget->u.name.atom;
      return EmitNameStore(atom, Lookup(atom), aInit, aTarget);
    }
    case PNK::DotAccess:
    case PNK::ArgumentsLength: {
      if (aTarget->u.kids.kid1->isKind(PNK::SuperBase)) return EmitSuperStore(aTarget);
      ParserAtomRef atom = aTarget->isKind(PNK::ArgumentsLength) ? kLength
                                                                : aTarget->u.kids.kid2->u.name.atom;
      return EmitAtomOp(strict() ? JSOp::StrictSetProp : JSOp::SetProp, atom);
    }
    case PNK::ElementAccess:
      if (aTarget->u.kids.kid1->isKind(PNK::SuperBase)) return EmitSuperStore(aTarget);
      return Emit1(strict() ? JSOp::StrictSetElem : JSOp::SetElem);
    case PNK::PrivateMemberAccess: {
      // OBJ KEY VALUE -> VALUE
      if (PrivateNameKind(aTarget->u.kids.kid2->u.name.atom) == BindingKind::PrivateMethod) {
        return EmitU8(JSOp::Unpick, 2) && EmitPopN(2) && EmitU8(JSOp::ThrowMsg, 7);
      }
      return EmitU8(JSOp::Unpick, 2) && EmitU8U8(JSOp::CheckPrivateField, 1, 6) &&
             Emit1(JSOp::Pop) && EmitU8(JSOp::Pick, 2) && Emit1(JSOp::StrictSetElem);
    }
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      return EmitPattern(aTarget, aInit);
    case PNK::Call:
      return true;  // the reference already threw
    default:
      return NotYet(aTarget, "this assignment target");
  }
}

bool BytecodeEmitter::EmitAssignValueOnTop(ParseNode* aTarget, bool aInit) {
  uint32_t slots = 0;
  if (!EmitLHSRef(aTarget, aInit, &slots)) return false;
  if (slots == 1 && !Emit1(JSOp::Swap)) return false;
  if (slots == 2 && !EmitU8(JSOp::Pick, 2)) return false;
  return EmitSetTarget(aTarget, aInit);
}

bool BytecodeEmitter::EmitPattern(ParseNode* aPattern, bool aInit) {
  char here = 0;
  if (!mCx->CheckRecursion(&here)) return Report(aPattern, JSMSG_OVER_RECURSED);
  return aPattern->isKind(PNK::ArrayLiteral) ? EmitArrayPattern(aPattern, aInit)
                                             : EmitObjectPattern(aPattern, aInit);
}

// VALUE -> VALUE, or the default in its place when the value is undefined.
bool BytecodeEmitter::EmitDefault(ParseNode* aDefault) {
  int64_t skip = -1;
  if (!Emit1(JSOp::Dup) || !Emit1(JSOp::Undefined) || !Emit1(JSOp::StrictEq) ||
      !EmitJump(JSOp::JumpIfFalse, &skip) || !Emit1(JSOp::Pop)) {
    return false;
  }
  TDZCache region(&mInnermostTDZ, mCx->NameCollections());
  return EmitTree(aDefault) && EmitJumpTargetAndPatch(skip);
}

bool BytecodeEmitter::EmitArrayPattern(ParseNode* aPattern, bool aInit) {
  if (!Emit1(JSOp::Dup)) return false;
  // Names in argument, frame or environment slots (and holes) read a plain array by index
  // when the engine says iterating it would do the same.
  bool fast = true;
  for (ParseNode* e = aPattern->u.list.head; e && fast; e = e->next) {
    if (e->isKind(PNK::Elision)) continue;
    if (!e->isKind(PNK::Name)) {
      fast = false;
      break;
    }
    BindingLocationKind k = Lookup(e->u.name.atom).kind;
    fast = k == BindingLocationKind::ArgumentSlot || k == BindingLocationKind::FrameSlot ||
           k == BindingLocationKind::EnvironmentCoordinate;
  }
  int64_t slowPath = -1, fastEnd = -1;
  if (fast) {
    if (!Emit1(JSOp::Dup) || !Emit1(JSOp::OptimizeGetIterator) ||
        !EmitJump(JSOp::JumpIfFalse, &slowPath) || !EmitAtomOp(JSOp::GetProp, kLength) ||
        !Emit1(JSOp::Swap)) {
      return false;
    }
    // LENGTH OBJ
    uint32_t index = 0;
    for (ParseNode* e = aPattern->u.list.head; e; e = e->next, ++index) {
      if (e->isKind(PNK::Elision)) continue;
      int64_t outside = -1, read = -1;
      if (!Emit1(JSOp::Dup) || !EmitNumber(double(index)) || !Emit1(JSOp::Dup) ||
          !EmitDupAt(4) || !Emit1(JSOp::Lt) || !EmitJump(JSOp::JumpIfFalse, &outside) ||
          !Emit1(JSOp::GetElem) || !EmitJump(JSOp::Goto, &read)) {
        return false;
      }
      mDepth += 1;
      if (!EmitJumpTargetAndPatch(outside) || !EmitPopN(2) || !Emit1(JSOp::Undefined) ||
          !EmitJumpTargetAndPatch(read) || !EmitSetTarget(e, aInit) || !Emit1(JSOp::Pop)) {
        return false;
      }
    }
    if (!Emit1(JSOp::Swap) || !Emit1(JSOp::Pop) || !EmitJump(JSOp::Goto, &fastEnd)) return false;
    mDepth += 1;  // the slow path starts with OBJ OBJ
    if (!EmitJumpTargetAndPatch(slowPath)) return false;
  }
  if (!EmitArrayPatternIterating(aPattern, aInit)) return false;
  return EmitJumpTargetAndPatch(fastEnd);
}

// OBJ OBJ -> OBJ through the iteration protocol.
bool BytecodeEmitter::EmitArrayPatternIterating(ParseNode* aPattern, bool aInit) {
  if (!EmitGetIterator()) return false;
  if (!aPattern->u.list.head) {
    return Emit1(JSOp::Swap) && Emit1(JSOp::Pop) && EmitIteratorClose(false, kCompletionNormal);
  }
  if (!Emit1(JSOp::False)) return false;
  uint32_t iterDepth = uint32_t(mDepth);
  bool first = true;
  for (ParseNode* e = aPattern->u.list.head; e; e = e->next, first = false) {
    bool rest = e->isKind(PNK::Spread);
    ParseNode* sub = rest ? e->u.kids.kid1 : e;
    ParseNode* target = WithoutDefault(sub);
    ParseNode* init = target != sub ? sub->u.kids.kid2 : nullptr;
    bool elision = e->isKind(PNK::Elision);
    uint32_t emitted = 0;
    if (!elision) {
      if (!EmitInDestructuringNote(iterDepth,
                                   [&] { return EmitLHSRef(target, aInit, &emitted); })) {
        return false;
      }
      if (emitted > 0 && !EmitU8(JSOp::Pick, uint8_t(emitted))) return false;
    }
    if (first && !Emit1(JSOp::Pop)) return false;
    if (rest) {
      int64_t elseJump = -1, end = -1;
      int32_t branchDepth = mDepth;
      if (!first && (!EmitJump(JSOp::JumpIfFalse, &elseJump) ||
                     !EmitU32(JSOp::NewArray, 0) || !EmitJump(JSOp::Goto, &end))) {
        return false;
      }
      if (!first) {
        mDepth = branchDepth - 1;
        if (!EmitJumpTargetAndPatch(elseJump)) return false;
      }
      if (!EmitDupAt(emitted + 1) || !EmitDupAt(emitted + 1) || !EmitU32(JSOp::NewArray, 0) ||
          !Emit1(JSOp::Zero) || !EmitSpreadIntoArray() || !Emit1(JSOp::Pop)) {
        return false;
      }
      if (!first && !EmitJumpTargetAndPatch(end)) return false;
      if (!Emit1(JSOp::True) || !EmitU8(JSOp::Unpick, uint8_t(emitted + 1))) return false;
      if (!EmitInDestructuringNote(iterDepth, [&] { return EmitSetTarget(target, aInit); })) {
        return false;
      }
      if (!Emit1(JSOp::Pop)) return false;
      break;
    }
    int64_t doneJump = -1, doneEnd = -1;
    if (!first) {
      // Already done: undefined without calling next.
      int32_t branchDepth = mDepth;
      if (!EmitJump(JSOp::JumpIfFalse, &doneJump) || !Emit1(JSOp::Undefined) ||
          !Emit1(JSOp::NopDestructuring) || !Emit1(JSOp::True) ||
          !EmitU8(JSOp::Unpick, uint8_t(emitted + 1)) || !EmitJump(JSOp::Goto, &doneEnd)) {
        return false;
      }
      mDepth = branchDepth - 1;
      if (!EmitJumpTargetAndPatch(doneJump)) return false;
    }
    int64_t notDone = -1, stepEnd = -1;
    if (!EmitDupAt(emitted + 1) || !EmitDupAt(emitted + 1) ||
        !UpdateLineAndColumnNotes(aPattern->begin) || !EmitIteratorNextCall() ||
        !Emit1(JSOp::Dup) || !EmitAtomOp(JSOp::GetProp, kDone) || !Emit1(JSOp::Dup) ||
        !EmitU8(JSOp::Unpick, uint8_t(emitted + 2)) ||
        !EmitJump(JSOp::JumpIfFalse, &notDone) || !Emit1(JSOp::Pop) ||
        !Emit1(JSOp::Undefined) || !Emit1(JSOp::NopDestructuring) ||
        !EmitJump(JSOp::Goto, &stepEnd)) {
      return false;
    }
    if (!EmitJumpTargetAndPatch(notDone) || !EmitAtomOp(JSOp::GetProp, kValue) ||
        !EmitJumpTargetAndPatch(stepEnd) || !EmitJumpTargetAndPatch(doneEnd)) {
      return false;
    }
    if (init) NameAnonymousFunction(init, target);
    if (init && !EmitInDestructuringNote(iterDepth, [&] { return EmitDefault(init); })) {
      return false;
    }
    if (elision) {
      if (!Emit1(JSOp::Pop)) return false;
      continue;
    }
    if (!EmitInDestructuringNote(iterDepth, [&] { return EmitSetTarget(target, aInit); }) ||
        !Emit1(JSOp::Pop)) {
      return false;
    }
  }
  // OBJ NEXT ITER DONE: close the iterator unless it is done.
  int64_t notDone = -1, end = -1;
  if (!EmitJump(JSOp::JumpIfFalse, &notDone) || !EmitPopN(2) || !EmitJump(JSOp::Goto, &end)) {
    return false;
  }
  mDepth += 2;
  return EmitJumpTargetAndPatch(notDone) && Emit1(JSOp::Swap) && Emit1(JSOp::Pop) &&
         EmitIteratorClose(false, kCompletionNormal) && EmitJumpTargetAndPatch(end);
}

bool BytecodeEmitter::EmitObjectPattern(ParseNode* aPattern, bool aInit) {
  if (!Emit1(JSOp::CheckObjCoercible)) return false;
  ParseNode* last = nullptr;
  for (ParseNode* m = aPattern->u.list.head; m; m = m->next) last = m;
  bool needsSet = last && last->isKind(PNK::Spread) && aPattern->u.list.count >= 2;
  if (needsSet) {
    // The keys named before the rest, as properties of an exclusion object.
    if (!EmitU8(JSOp::NewInit, 4)) return false;
    for (ParseNode* m = aPattern->u.list.head; m != last; m = m->next) {
      ParseNode* key = m->u.kids.kid1;
      if (key->isKind(PNK::ComputedPropertyName)) continue;
      if (key->isKind(PNK::NumberLiteral)) {
        if (!EmitNumber(key->u.number.value) || !Emit1(JSOp::Undefined) ||
            !Emit1(JSOp::InitElem)) {
          return false;
        }
      } else if (!Emit1(JSOp::Undefined) || !EmitAtomOp(JSOp::InitProp, key->u.name.atom)) {
        return false;
      }
    }
    if (!Emit1(JSOp::Swap)) return false;
  }
  for (ParseNode* m = aPattern->u.list.head; m; m = m->next) {
    bool rest = m->isKind(PNK::Spread);
    ParseNode* key = rest ? nullptr : m->u.kids.kid1;
    ParseNode* sub = rest ? m->u.kids.kid1 : m->u.kids.kid2;
    bool computed = key && key->isKind(PNK::ComputedPropertyName);
    if (computed && (!EmitTree(key->u.kids.kid1) || !Emit1(JSOp::ToPropertyKey))) return false;
    ParseNode* target = WithoutDefault(sub);
    ParseNode* init = target != sub ? sub->u.kids.kid2 : nullptr;
    uint32_t emitted = 0;
    if (!EmitLHSRef(target, aInit, &emitted) || !EmitDupAt(emitted + (computed ? 1 : 0))) {
      return false;
    }
    if (rest) {
      if (!UpdateLineAndColumnNotes(m->begin) || !EmitU8(JSOp::NewInit, 4) ||
          !Emit1(JSOp::Dup) || !EmitU8(JSOp::Pick, 2)) {
        return false;
      }
      if (needsSet && !EmitU8(JSOp::Pick, uint8_t(emitted + 4))) return false;
      // CopyDataProperties(target, source[, excluded]) through the self-hosted library.
      uint16_t argc = needsSet ? 3 : 2;
      if (!EmitAtomOp(JSOp::GetIntrinsic,
                      needsSet ? kCopyDataProperties : kCopyDataPropertiesUnfiltered) ||
          !Emit1(JSOp::Undefined)) {
        return false;
      }
      for (int i = 0; i < argc; ++i) {
        if (!EmitU8(JSOp::Pick, uint8_t(argc + 1))) return false;
      }
      if (!EmitU16(JSOp::CallIgnoresRv, argc) || !Emit1(JSOp::Pop)) return false;
      // The exclusion object was picked up by the copy.
      return EmitSetTarget(target, aInit) && Emit1(JSOp::Pop);
    }
    if (computed) {
      if (!EmitU8(JSOp::Pick, uint8_t(emitted + 1))) return false;
      if (needsSet && (!EmitDupAt(emitted + 3) || !EmitDupAt(1) || !Emit1(JSOp::Undefined) ||
                       !Emit1(JSOp::InitElem) || !Emit1(JSOp::Pop))) {
        return false;
      }
      if (!Emit1(JSOp::GetElem)) return false;
    } else if (key->isKind(PNK::NumberLiteral)) {
      if (!EmitNumber(key->u.number.value) || !Emit1(JSOp::GetElem)) return false;
    } else if (!EmitAtomOp(JSOp::GetProp, key->u.name.atom)) {
      return false;
    }
    if (init) NameAnonymousFunction(init, target);
    if (init && !EmitDefault(init)) return false;
    if (!EmitSetTarget(target, aInit) || !Emit1(JSOp::Pop)) return false;
  }
  if (needsSet && (!Emit1(JSOp::Swap) || !Emit1(JSOp::Pop))) return false;
  return true;
}

// --- Iteration -------------------------------------------------------------------------------

bool BytecodeEmitter::EmitGetAsyncIterator() {
  int64_t hasAsync = -1, end = -1;
  if (!Emit1(JSOp::Dup) || !EmitU8(JSOp::Symbol, kAsyncIteratorSymbol) || !Emit1(JSOp::GetElem) ||
      !Emit1(JSOp::IsNullOrUndefined) || !EmitJump(JSOp::JumpIfFalse, &hasAsync)) {
    return false;
  }
  int32_t depth = mDepth;
  // No async method: the sync iterator, wrapped.
  if (!Emit1(JSOp::Pop) || !Emit1(JSOp::Dup) || !EmitU8(JSOp::Symbol, kIteratorSymbol) ||
      !Emit1(JSOp::GetElem) || !Emit1(JSOp::Swap) || !EmitU16(JSOp::CallIter, 0) ||
      !EmitU8(JSOp::CheckIsObj, kCheckIsObjIteratorMethodResult) || !Emit1(JSOp::Dup) ||
      !EmitAtomOp(JSOp::GetProp, kNext) || !Emit1(JSOp::ToAsyncIter) ||
      !EmitJump(JSOp::Goto, &end)) {
    return false;
  }
  mDepth = depth;
  if (!EmitJumpTargetAndPatch(hasAsync) || !Emit1(JSOp::Swap) || !EmitU16(JSOp::CallIter, 0) ||
      !EmitU8(JSOp::CheckIsObj, kCheckIsObjAsyncIteratorMethodResult) ||
      !EmitJumpTargetAndPatch(end)) {
    return false;
  }
  return Emit1(JSOp::Dup) && EmitAtomOp(JSOp::GetProp, kNext) && Emit1(JSOp::Swap);
}

bool BytecodeEmitter::EmitIteratorNext(bool aAsync) {
  return EmitU16(CallOp(), 0) && (!aAsync || EmitAwait()) &&
         EmitU8(JSOp::CheckIsObj, kCheckIsObjNextResult);
}

// ITER -> (nothing). The async form calls return itself and awaits its result; for a throw
// completion anything return throws is swallowed.
bool BytecodeEmitter::EmitIteratorClose(bool aAsync, uint8_t aCompletion) {
  if (!aAsync) return EmitU8(JSOp::CloseIter, aCompletion);
  bool guarded = aCompletion == kCompletionThrow;
  int32_t tryDepth = mDepth;
  uint32_t tryOp = offset();
  if (guarded && !Emit1(JSOp::Try)) return false;
  int64_t noReturn = -1, end = -1;
  if (!Emit1(JSOp::Dup) || !EmitAtomOp(JSOp::GetProp, kReturn) || !Emit1(JSOp::IsNullOrUndefined) ||
      !EmitJump(JSOp::JumpIfTrue, &noReturn) || !Emit1(JSOp::Swap) || !EmitU16(JSOp::Call, 0)) {
    return false;
  }
  if (guarded) {
    if (!EmitAwait()) return false;
  } else if (!Emit1(JSOp::GetRval) || !Emit1(JSOp::Swap) || !EmitAwait() || !Emit1(JSOp::Swap) ||
             !Emit1(JSOp::SetRval) || !EmitU8(JSOp::CheckIsObj, kCheckIsObjReturnResult)) {
    return false;
  }
  if (!EmitJump(JSOp::Goto, &end)) return false;
  if (!EmitJumpTargetAndPatch(noReturn) || !Emit1(JSOp::Pop) || !EmitJumpTargetAndPatch(end)) {
    return false;
  }
  if (guarded) {
    int64_t after = -1;
    if (!EmitJump(JSOp::Goto, &after)) return false;
    uint32_t tryEnd;
    if (!EmitJumpTarget(&tryEnd)) return false;
    mDepth = tryDepth;
    if (!Emit1(JSOp::Exception) || !Emit1(JSOp::Pop)) return false;
    if (!EmitJumpTargetAndPatch(after) ||
        !AddTryNote(kTryNoteCatch, uint32_t(tryDepth), tryOp + 1, tryEnd)) {
      return false;
    }
  }
  return Emit1(JSOp::Pop);
}

// The target of a for-in or for-of head, the iterated value on top: VALUE -> VALUE.
bool BytecodeEmitter::EmitForHeadTarget(ParseNode* aTarget) {
  if (aTarget->isKind(PNK::VarDeclaration) || IsLexicalDeclaration(aTarget->kind) ||
      aTarget->isKind(PNK::UsingDeclaration) || aTarget->isKind(PNK::AwaitUsingDeclaration)) {
    ParseNode* item = aTarget->u.list.head;
    ParseNode* target = WithoutDefault(item);
    if ((aTarget->isKind(PNK::UsingDeclaration) || aTarget->isKind(PNK::AwaitUsingDeclaration)) &&
        (!Emit1(JSOp::Dup) || !EmitAddDisposable(aTarget->isKind(PNK::AwaitUsingDeclaration)))) {
      return false;
    }
    return EmitAssignValueOnTop(target, !aTarget->isKind(PNK::VarDeclaration));
  }
  return EmitAssignValueOnTop(aTarget, false);
}

bool BytecodeEmitter::EmitForIn(ParseNode* aNode) {
  ParseNode* head = aNode->u.kids.kid1;
  ParseNode* decl = head->u.kids.kid1;
  TDZCache headRegion(&mInnermostTDZ, mCx->NameCollections());
  AScope* scope = mComp->analysis->ScopeOf(aNode);
  bool scoped = scope && !scope->bindings.Empty();
  BytecodeScope record;
  if (scoped && !EnterScope(&record, scope, true)) return false;
  // A sloppy var with an initialiser assigns it before the enumeration starts.
  if (decl->isKind(PNK::VarDeclaration) && decl->u.list.head->isKind(PNK::Initialization) &&
      !EmitDeclaration(decl)) {
    return false;
  }
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitTree(head->u.kids.kid3)) return false;
  }
  if (!Emit1(JSOp::Iter)) return false;
  StatementControl loop(&mInnermostControl, ControlKind::ForInLoop, mInnermostScope, mDepth + 1);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  uint32_t top;
  if (!EmitLoopHead(&loop, &top) || !Emit1(JSOp::MoreIter) || !Emit1(JSOp::IsNoIter) ||
      !EmitJump(JSOp::JumpIfTrue, &loop.breaks)) {
    return false;
  }
  if (scoped && scope->hasEnvironment && !EmitU32(JSOp::RecreateLexicalEnv, record.thingIndex)) {
    return false;
  }
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (!EmitForHeadTarget(decl) || !EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue)) {
      return false;
    }
  }
  if (!EmitJumpTargetAndPatch(loop.continues) || !Emit1(JSOp::Pop)) return false;
  int64_t back = -1;
  if (!EmitJump(JSOp::Goto, &back)) return false;
  PatchJumps(back, top);
  if (!EmitJumpTarget() || !AddLoopNote(top, kTryNoteForIn)) return false;
  mDepth += 1;
  if (!EmitJumpTargetAndPatch(loop.breaks) || !Emit1(JSOp::EndIter)) return false;
  return !scoped || LeaveScope(&record, false);
}

bool BytecodeEmitter::EmitForOf(ParseNode* aNode) {
  ParseNode* head = aNode->u.kids.kid1;
  ParseNode* decl = head->u.kids.kid1;
  bool async = aNode->flags & kNodeFlag2;
  TDZCache headRegion(&mInnermostTDZ, mCx->NameCollections());
  AScope* scope = mComp->analysis->ScopeOf(aNode);
  bool scoped = scope && !scope->bindings.Empty();
  BytecodeScope record;
  if (scoped && !EnterScope(&record, scope, true)) return false;
  // Self-hosted code names the iterator method, or the iterator and its next method, with the
  // marker intrinsics.
  ParseNode* iterated = head->u.kids.kid3;
  int kind = 0;
  if (selfHosted() && !async && iterated->isKind(PNK::Call) &&
      iterated->u.kids.kid1->isKind(PNK::Name) && iterated->u.kids.kid2->u.list.count >= 2) {
    ParserAtomRef callee = iterated->u.kids.kid1->u.name.atom;
    kind = callee == WellKnown(cn::allowContentIterWith)       ? 2
           : callee == WellKnown(cn::allowContentIterWithNext) ? 3
                                                               : 0;
  }
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    if (kind == 0) {
      if (!EmitTree(iterated)) return false;
    } else {
      ParseNode* first = iterated->u.kids.kid2->u.list.head;
      if (!EmitTree(first) || !EmitTree(first->next)) return false;
    }
  }
  if (kind == 2) {
    // ITERABLE ITERFN: the method given is called on the iterable.
    if (!Emit1(JSOp::Swap) || !EmitU16(JSOp::CallContentIter, 0) ||
        !EmitU8(JSOp::CheckIsObj, kCheckIsObjIteratorMethodResult) || !Emit1(JSOp::Dup) ||
        !EmitAtomOp(JSOp::GetProp, kNext) || !Emit1(JSOp::Swap)) {
      return false;
    }
  } else if (kind == 3) {
    // ITER NEXT: already the iterator and its next method.
    if (!Emit1(JSOp::Swap)) return false;
  } else if (!(async ? EmitGetAsyncIterator() : EmitGetIterator())) {
    return false;
  }
  int32_t iterDepth = mDepth;
  StatementControl loop(&mInnermostControl, ControlKind::ForOfLoop, mInnermostScope,
                        iterDepth + 1);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  loop.async = async;
  uint32_t top;
  if (!EmitLoopHead(&loop, &top)) return false;
  if (scoped && scope->hasEnvironment && !EmitU32(JSOp::RecreateLexicalEnv, record.thingIndex)) {
    return false;
  }
  if (!UpdateLineAndColumnNotes(aNode->begin) || !Emit1(JSOp::Dup2) ||
      !EmitIteratorNext(async) || !Emit1(JSOp::Dup) || !EmitAtomOp(JSOp::GetProp, kDone) ||
      !EmitJump(JSOp::JumpIfTrue, &loop.breaks) || !EmitAtomOp(JSOp::GetProp, kValue)) {
    return false;
  }
  // The body runs inside a generated try: an exception closes the iterator.
  int32_t tryDepth = mDepth;
  uint32_t tryOp = offset();
  uint32_t yieldsBefore = mYieldCount;
  if (!Emit1(JSOp::Try)) return false;
  {
    TDZCache region(&mInnermostTDZ, mCx->NameCollections());
    auto iteration = [&]() {
      return EmitForHeadTarget(decl) && EmitTree(aNode->u.kids.kid2, ValueUsage::IgnoreValue);
    };
    // A using binding's resource is disposed of at the end of its iteration.
    if (scoped && scope->hasDisposables) {
      // The iteration value is registered inside the disposal's try block.
      if (!EmitDisposalScope(scope->asyncDisposal, iteration)) return false;
    } else if (!iteration()) {
      return false;
    }
  }
  int64_t tryExit = -1;
  if (!EmitJump(JSOp::Goto, &tryExit)) return false;
  uint32_t tryEnd;
  if (!EmitJumpTarget(&tryEnd)) return false;
  mDepth = tryDepth;
  if (!Emit1(JSOp::ExceptionAndStack) || !EmitDupAt(uint32_t(mDepth - iterDepth))) return false;
  uint32_t closeStart = offset();
  if (!EmitIteratorClose(async, kCompletionThrow) ||
      !AddTryNote(kTryNoteForOfIterClose, 0, closeStart, offset()) ||
      !Emit1(JSOp::ThrowWithStack)) {
    return false;
  }
  bool suspends = mYieldCount != yieldsBefore;
  uint32_t finallyStart = 0;
  if (suspends) {
    // A generator closed at a yield in the body closes the iterator too.
    mDepth = tryDepth + 3;
    if (!EmitJumpTarget(&finallyStart) || !Emit1(JSOp::Finally) || !EmitU8(JSOp::Pick, 2) ||
        !Emit1(JSOp::IsGenClosing)) {
      return false;
    }
    int64_t notClosing = -1;
    if (!EmitJump(JSOp::JumpIfFalse, &notClosing) ||
        !EmitDupAt(uint32_t(mDepth - iterDepth)) ||
        !EmitIteratorClose(async, kCompletionNormal) || !EmitJumpTargetAndPatch(notClosing) ||
        !EmitU8(JSOp::Unpick, 2)) {
      return false;
    }
    int64_t normal = -1;
    if (!EmitJump(JSOp::JumpIfFalse, &normal) || !Emit1(JSOp::ThrowWithStack)) return false;
    mDepth = tryDepth + 2;
    if (!EmitJumpTargetAndPatch(normal) || !EmitPopN(2)) return false;
  }
  mDepth = tryDepth;
  if (!EmitJumpTargetAndPatch(tryExit) ||
      !AddTryNote(kTryNoteCatch, uint32_t(tryDepth), tryOp + 1, tryEnd)) {
    return false;
  }
  if (suspends && !AddTryNote(kTryNoteFinally, uint32_t(tryDepth), tryOp + 1, finallyStart)) {
    return false;
  }
  if (!EmitJumpTargetAndPatch(loop.continues) || !Emit1(JSOp::Pop)) return false;
  int64_t back = -1;
  if (!EmitJump(JSOp::Goto, &back)) return false;
  PatchJumps(back, top);
  if (!EmitJumpTarget() || !AddLoopNote(top, kTryNoteForOf)) return false;
  mDepth += 1;
  if (!EmitJumpTargetAndPatch(loop.breaks) || !EmitPopN(3)) return false;
  return !scoped || LeaveScope(&record, false);
}

// --- Suspension ------------------------------------------------------------------------------

bool BytecodeEmitter::EmitGetGenerator() { return EmitGetName(kDotGenerator, nullptr); }

// A resume op with the next resume index, followed by the AfterYield the index names.
bool BytecodeEmitter::EmitResumeOp(JSOp aOp) {
  uint32_t index = uint32_t(mResumeOffsets.Length());
  if (index >= (1u << 24)) return Report(nullptr, JSMSG_TOO_MANY_RESUME_INDEXES);
  if (!EmitU24(aOp, index)) return false;
  ++mYieldCount;
  uint32_t after = offset();
  size_t off;
  if (!EmitCheck(JSOp::AfterYield, 5, &off)) return false;
  SET_UINT32(mCode.Begin() + off, mICEntries);
  UpdateDepth(off);
  if (!mResumeOffsets.Append(after)) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// VALUE -> RESOLVED, skipping the suspension when the engine can.
bool BytecodeEmitter::EmitAwait() {
  int64_t skip = -1;
  if (!Emit1(JSOp::CanSkipAwait) || !Emit1(JSOp::MaybeExtractAwaitValue) ||
      !EmitJump(JSOp::JumpIfTrue, &skip)) {
    return false;
  }
  if (isAsync() && !isGenerator() && (!EmitGetGenerator() || !Emit1(JSOp::AsyncAwait))) {
    return false;
  }
  return EmitGetGenerator() && EmitResumeOp(JSOp::Await) && Emit1(JSOp::CheckResumeKind) &&
         EmitJumpTargetAndPatch(skip);
}

bool BytecodeEmitter::EmitYield(ParseNode* aNode) {
  bool result = isGenerator() && !isAsync();
  if (result && !EmitU8(JSOp::NewInit, 2)) return false;
  ParseNode* value = aNode->u.kids.kid1;
  if (!(value ? EmitTree(value) : Emit1(JSOp::Undefined))) return false;
  if (isAsync() && !EmitAwait()) return false;
  if (result && (!EmitAtomOp(JSOp::InitProp, kValue) || !Emit1(JSOp::False) ||
                 !EmitAtomOp(JSOp::InitProp, kDone))) {
    return false;
  }
  return EmitGetGenerator() && EmitResumeOp(JSOp::Yield) && Emit1(JSOp::CheckResumeKind);
}

// yield*: the inner iterator's results are passed through until it is done; next, throw and
// return sent to the generator are forwarded to the inner iterator's methods of those names.
//   NEXT ITER RECEIVED RESUMEKIND at the loop head.
bool BytecodeEmitter::EmitYieldStar(ParseNode* aNode) {
  bool async = isAsync();
  if (!EmitTree(aNode->u.kids.kid1) || !(async ? EmitGetAsyncIterator() : EmitGetIterator()) ||
      !Emit1(JSOp::Undefined) || !EmitU8(JSOp::ResumeKind, kResumeNext)) {
    return false;
  }
  int32_t depth = mDepth;  // NEXT ITER RECEIVED KIND
  StatementControl loop(&mInnermostControl, ControlKind::SpreadLoop, mInnermostScope, mDepth);
  loop.loopDepth = EnclosingLoopDepth(loop.enclosing) + 1;
  uint32_t head;
  int64_t toNext = -1, toThrow = -1, toResult = -1, toYield = -1, done = -1, returnDone = -1;
  if (!EmitLoopHead(&loop, &head) || !Emit1(JSOp::Dup) ||
      !EmitU8(JSOp::ResumeKind, kResumeNext) || !Emit1(JSOp::StrictEq) ||
      !EmitJump(JSOp::JumpIfTrue, &toNext) || !Emit1(JSOp::Dup) ||
      !EmitU8(JSOp::ResumeKind, kResumeThrow) || !Emit1(JSOp::StrictEq) ||
      !EmitJump(JSOp::JumpIfTrue, &toThrow)) {
    return false;
  }
  // The method of the inner iterator named aName, with a jump when it is null or undefined:
  // NEXT ITER RECEIVED KIND -> NEXT ITER RECEIVED ITER METHOD.
  auto method = [&](ParserAtomRef aName, int64_t* aMissing) {
    return Emit1(JSOp::Pop) && EmitDupAt(1) && Emit1(JSOp::Dup) &&
           EmitAtomOp(JSOp::GetProp, aName) && Emit1(JSOp::IsNullOrUndefined) &&
           EmitJump(JSOp::JumpIfTrue, aMissing);
  };
  // NEXT ITER RECEIVED ITER METHOD -> NEXT ITER RESULT: the call with the value sent in.
  auto call = [&](uint8_t aCheck) {
    return Emit1(JSOp::Swap) && EmitDupAt(2) && EmitU16(JSOp::Call, 1) &&
           (!async || EmitAwait()) && EmitU8(JSOp::CheckIsObj, aCheck) && Emit1(JSOp::Swap) &&
           Emit1(JSOp::Pop);
  };
  // Return: the inner return method's result, or the generator returns the value sent in. A
  // result that is not done is yielded without reading its done a second time.
  int64_t noReturn = -1;
  if (!method(kReturn, &noReturn) || !call(kCheckIsObjReturnResult) || !Emit1(JSOp::Dup) ||
      !EmitAtomOp(JSOp::GetProp, kDone) || !EmitJump(JSOp::JumpIfFalse, &toYield) ||
      !EmitAtomOp(JSOp::GetProp, kValue) || !EmitJump(JSOp::Goto, &returnDone)) {
    return false;
  }
  mDepth = depth + 1;
  if (!EmitJumpTargetAndPatch(noReturn) || !EmitPopN(2) || !EmitJump(JSOp::Goto, &returnDone)) {
    return false;
  }
  // Throw: the inner throw method's result; without one the inner iterator is closed and the
  // delegation throws.
  mDepth = depth;
  int64_t noThrow = -1;
  if (!EmitJumpTargetAndPatch(toThrow) || !method(kThrow, &noThrow) ||
      !call(kCheckIsObjNextResult) || !EmitJump(JSOp::Goto, &toResult)) {
    return false;
  }
  mDepth = depth + 1;
  if (!EmitJumpTargetAndPatch(noThrow) || !Emit1(JSOp::Pop) ||
      !EmitIteratorClose(async, kCompletionNormal) || !EmitU8(JSOp::ThrowMsg, 1)) {
    return false;
  }
  // Next: the inner next method with the value sent in.
  mDepth = depth;
  if (!EmitJumpTargetAndPatch(toNext) || !Emit1(JSOp::Pop) || !EmitDupAt(2) || !EmitDupAt(2) ||
      !EmitU8(JSOp::Pick, 2) || !EmitU16(JSOp::Call, 1) || (async && !EmitAwait()) ||
      !EmitU8(JSOp::CheckIsObj, kCheckIsObjNextResult)) {
    return false;
  }
  // NEXT ITER RESULT: done ends the delegation with its value, else the result is yielded as
  // it is (an async generator yields its value).
  if (!EmitJumpTargetAndPatch(toResult) || !Emit1(JSOp::Dup) ||
      !EmitAtomOp(JSOp::GetProp, kDone) || !EmitJump(JSOp::JumpIfTrue, &done) ||
      !EmitJumpTargetAndPatch(toYield)) {
    return false;
  }
  if (async && !EmitAtomOp(JSOp::GetProp, kValue)) return false;
  if (!EmitGetGenerator() || !EmitResumeOp(JSOp::Yield) || !Emit1(JSOp::Swap) ||
      !Emit1(JSOp::Pop)) {
    return false;
  }
  int64_t back = -1;
  if (!EmitJump(JSOp::Goto, &back)) return false;
  PatchJumps(back, head);
  if (!EmitJumpTarget() || !AddLoopNote(head)) return false;
  // NEXT ITER RESULT -> VALUE.
  mDepth = depth - 1;
  int64_t end = -1;
  if (!EmitJumpTargetAndPatch(done) || !EmitAtomOp(JSOp::GetProp, kValue) ||
      !EmitU8(JSOp::Unpick, 2) || !EmitPopN(2) || !EmitJump(JSOp::Goto, &end)) {
    return false;
  }
  // Returning: NEXT ITER VALUE, and the generator returns VALUE.
  mDepth = depth - 1;
  if (!EmitJumpTargetAndPatch(returnDone) || !EmitU8(JSOp::Unpick, 2) || !EmitPopN(2) ||
      (async && !EmitAwait()) || !Emit1(JSOp::SetRval) ||
      !EmitJumpPath(mInnermostControl, nullptr, 2)) {
    return false;
  }
  mDepth = depth - 3;
  return EmitJumpTargetAndPatch(end);
}

// delete a?.b: the chain up to the last link, then the delete; a nullish link answers true.
bool BytecodeEmitter::EmitDeleteOptionalChain(ParseNode* aChain) {
  ParseNode* access = aChain->u.kids.kid1;
  bool element = access->isKind(PNK::ElementAccess) || access->isKind(PNK::OptionalElementAccess);
  bool optional = access->isKind(PNK::OptionalDotAccess) ||
                  access->isKind(PNK::OptionalElementAccess);
  if (!element && !access->isKind(PNK::DotAccess) && !access->isKind(PNK::OptionalDotAccess)) {
    // delete a?.() and the like: the chain's value is dropped.
    return EmitOptionalChain(aChain) && Emit1(JSOp::Pop) && Emit1(JSOp::True);
  }
  ParseNode* object = access->u.kids.kid1;
  if (object->isKind(PNK::SuperBase)) return NotYet(access, "delete of super properties");
  OptionalJumps jumps;
  int32_t depth = mDepth;
  bool isAccess = object->isKind(PNK::OptionalDotAccess) ||
                  object->isKind(PNK::OptionalElementAccess) || object->isKind(PNK::DotAccess) ||
                  object->isKind(PNK::ElementAccess);
  bool isCall = object->isKind(PNK::Call) || object->isKind(PNK::OptionalCall);
  if (!(isAccess ? EmitPropertyGet(object, &jumps)
        : isCall ? EmitCall(object, ValueUsage::WantValue, &jumps)
                 : EmitTree(object))) {
    return false;
  }
  if (optional && !EmitOptionalCheck(&jumps)) return false;
  bool ok = element ? EmitTree(access->u.kids.kid2) &&
                          Emit1(strict() ? JSOp::StrictDelElem : JSOp::DelElem)
                    : EmitAtomOp(strict() ? JSOp::StrictDelProp : JSOp::DelProp,
                                 access->u.kids.kid2->u.name.atom);
  if (!ok) return false;
  if (jumps.one < 0) return true;
  int64_t end = -1;
  if (!EmitJump(JSOp::Goto, &end)) return false;
  mDepth = depth + 1;
  return EmitJumpTargetAndPatch(jumps.one) && Emit1(JSOp::Pop) && Emit1(JSOp::True) &&
         EmitJumpTargetAndPatch(end);
}

// --- Self-hosted intrinsics ------------------------------------------------------------------

bool BytecodeEmitter::EmitIntrinsicCall(ParseNode* aNode, bool* aHandled) {
  ParserAtomRef name = aNode->u.kids.kid1->u.name.atom;
  ParseNode* args = aNode->u.kids.kid2;
  ParseNode* argv[3] = {nullptr, nullptr, nullptr};
  uint32_t argc = 0;
  for (ParseNode* a = args->u.list.head; a; a = a->next, ++argc) {
    if (a->isKind(PNK::Spread)) return true;  // an ordinary call
    if (argc < 3) argv[argc] = a;
  }
  auto arg = [&](uint32_t i) { return argv[i] ? EmitTree(argv[i]) : Emit1(JSOp::Undefined); };
  auto rest = [&](uint32_t aFrom) {
    uint32_t i = 0;
    for (ParseNode* a = args->u.list.head; a; a = a->next, ++i) {
      if (i >= aFrom && !EmitTree(a)) return false;
    }
    return true;
  };
  // The string literal naming a built-in, as its atom; kNullAtom after the error.
  auto builtinName = [&](ParserAtomRef* aAtom) {
    if (!argv[0] || !argv[0]->isKind(PNK::StringLiteral)) {
      return mComp->reporter->ReportAt(aNode->begin, JSMSG_UNEXPECTED_TYPE, "built-in name",
                                       "not a string constant");
    }
    *aAtom = argv[0]->u.name.atom;
    return true;
  };
  auto notBuiltin = [&]() {
    return mComp->reporter->ReportAt(aNode->begin, JSMSG_UNEXPECTED_TYPE, "built-in name",
                                     "not a valid built-in");
  };
  *aHandled = true;
  if (name == WellKnown(cn::allowContentIter) || name == WellKnown(cn::allowContentIterWith) ||
      name == WellKnown(cn::allowContentIterWithNext)) {
    return arg(0);
  }
  if (name == WellKnown(cn::callFunction) || name == WellKnown(cn::callContentFunction)) {
    if (argc < 2) {
      *aHandled = false;
      return true;
    }
    return rest(0) && EmitU16(name == WellKnown(cn::callFunction) ? JSOp::Call : JSOp::CallContent,
                              uint16_t(argc - 2));
  }
  if (name == WellKnown(cn::constructContentFunction)) {
    if (argc < 2) {
      *aHandled = false;
      return true;
    }
    return arg(0) && Emit1(JSOp::IsConstructing) && rest(2) && arg(1) &&
           EmitU16(JSOp::NewContent, uint16_t(argc - 2));
  }
  if (name == WellKnown(cn::resumeGenerator)) {
    uint8_t kind = kResumeReturn;
    if (argv[2] && argv[2]->isKind(PNK::StringLiteral)) {
      ParserAtomRef k = argv[2]->u.name.atom;
      kind = k == kNext ? kResumeNext : k == kThrow ? kResumeThrow : kResumeReturn;
    }
    return arg(0) && arg(1) && EmitU8(JSOp::ResumeKind, kind) && Emit1(JSOp::Resume);
  }
  if (name == WellKnown(cn::forceInterpreter)) {
    return Emit1(JSOp::ForceInterpreter) && Emit1(JSOp::Undefined);
  }
  if (name == WellKnown(cn::DefineDataProperty) && argc == 3) {
    return arg(0) && arg(1) && arg(2) && Emit1(JSOp::InitElem);
  }
  if (name == WellKnown(cn::hasOwn)) return arg(0) && arg(1) && Emit1(JSOp::HasOwn);
  if (name == WellKnown(cn::getPropertySuper)) {
    return arg(2) && arg(1) && arg(0) && Emit1(JSOp::GetElemSuper);
  }
  if (name == WellKnown(cn::ToNumeric)) return arg(0) && Emit1(JSOp::ToNumeric);
  if (name == WellKnown(cn::ToString)) return arg(0) && Emit1(JSOp::ToString);
  if (name == WellKnown(cn::IsNullOrUndefined)) {
    return arg(0) && Emit1(JSOp::IsNullOrUndefined) && Emit1(JSOp::Swap) && Emit1(JSOp::Pop);
  }
  if (name == WellKnown(cn::IteratorClose)) {
    return arg(0) && EmitU8(JSOp::CloseIter, kCompletionNormal) && Emit1(JSOp::Undefined);
  }
  if (name == WellKnown(cn::GetBuiltinConstructor) || name == WellKnown(cn::GetBuiltinPrototype)) {
    ParserAtomRef builtin = kNullAtom;
    if (!builtinName(&builtin)) return false;
    bool constructor = name == WellKnown(cn::GetBuiltinConstructor);
    static const uint32_t kConstructors[] = {cn::Array, cn::Map,    cn::Promise,
                                             cn::RegExp, cn::Set, cn::Symbol};
    static const uint32_t kPrototypes[] = {cn::Function, cn::Iterator};
    const uint32_t* list = constructor ? kConstructors : kPrototypes;
    uint8_t count = constructor ? 6 : 2;
    for (uint8_t i = 0; i < count; ++i) {
      if (builtin == WellKnown(list[i])) {
        return EmitU8(JSOp::BuiltinObject, uint8_t(constructor ? i : 6 + i));
      }
    }
    return notBuiltin();
  }
  if (name == WellKnown(cn::GetBuiltinSymbol)) {
    ParserAtomRef builtin = kNullAtom;
    if (!builtinName(&builtin)) return false;
    ParserAtomRef first = WellKnown(cn::isConcatSpreadable);
    if (builtin < first || builtin > WellKnown(cn::asyncDispose)) return notBuiltin();
    return EmitU8(JSOp::Symbol, uint8_t(builtin - first));
  }
  if (name == WellKnown(cn::ArgumentsLength)) {
    mImmutableFlags |= kScriptUsesArgumentIntrinsics;
    return Emit1(JSOp::ArgumentsLength);
  }
  if (name == WellKnown(cn::GetArgument)) {
    mImmutableFlags |= kScriptUsesArgumentIntrinsics;
    return arg(0) && Emit1(JSOp::GetActualArg);
  }
  if (name == WellKnown(cn::SetIsInlinableLargeFunction)) {
    uint32_t last = mComp->lastTopLevelFunction;
    if (last != 0xFFFFFFFF) {
      mComp->stencil->scriptExtras[last].immutableFlags |= kScriptIsInlinableLargeFunction;
    }
    return Emit1(JSOp::Undefined);
  }
  *aHandled = false;
  return true;
}

bool HasNoSideEffects(const ParseNode* aNode) {
  switch (aNode->kind) {
    case PNK::EmptyStatement: case PNK::Elision: case PNK::NumberLiteral:
    case PNK::BigIntLiteral: case PNK::StringLiteral: case PNK::TemplateString:
    case PNK::RegExpLiteral: case PNK::True: case PNK::False: case PNK::Null:
    case PNK::RawUndefined: case PNK::Function:
      return true;
    default:
      return false;
  }
}

bool BytecodeEmitter::EmitExpressionStatement(ParseNode* aNode) {
  ParseNode* expr = aNode->u.kids.kid1;
  if (ProducesCompletionValue()) {
    return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() && EmitTree(expr) &&
           Emit1(JSOp::SetRval);
  }
  if (HasNoSideEffects(expr)) return true;
  if (!UpdateLineAndColumnNotes(aNode->begin) || !EmitStepSeparator()) return false;
  if (!EmitTree(expr, ValueUsage::IgnoreValue)) return false;
  return Emit1(JSOp::Pop);
}

bool BytecodeEmitter::EmitTree(ParseNode* aNode, ValueUsage aUsage) {
  char here = 0;
  if (!mCx->CheckRecursion(&here)) return Report(aNode, JSMSG_OVER_RECURSED);
  PNK kind = aNode->kind;
  if (kind != PNK::Function && kind != PNK::WhileStatement && kind != PNK::ForStatement &&
      !UpdateLineNotes(aNode->begin)) {
    return false;
  }
  // A statement whose completion is never empty starts from undefined; the expression
  // statements inside it set what it ends with.
  if (ProducesCompletionValue() &&
      (kind == PNK::IfStatement || kind == PNK::SwitchStatement || kind == PNK::WhileStatement ||
       kind == PNK::DoWhileStatement || kind == PNK::ForStatement ||
       kind == PNK::WithStatement || kind == PNK::TryStatement) &&
      (!Emit1(JSOp::Undefined) || !Emit1(JSOp::SetRval))) {
    return false;
  }
  // The self-hosted library keeps to forms whose meaning script cannot change.
  if (selfHosted()) {
    if (kind == PNK::ClassDeclaration) return Report(aNode, JSMSG_SELFHOSTED_CLASS);
    if (kind == PNK::LetDeclaration || kind == PNK::ConstDeclaration) {
      return Report(aNode, JSMSG_SELFHOSTED_LEXICAL);
    }
    if (kind == PNK::Call && (aNode->u.kids.kid1->isKind(PNK::DotAccess) ||
                              aNode->u.kids.kid1->isKind(PNK::ElementAccess))) {
      return Report(aNode, JSMSG_SELFHOSTED_METHOD_CALL);
    }
  }
  switch (kind) {
    case PNK::EmptyStatement:
      return true;
    case PNK::ExpressionStatement:
      return EmitExpressionStatement(aNode);
    case PNK::CommaExpression:
      for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
        if (!EmitTree(e)) return false;
        if (e->next && !Emit1(JSOp::Pop)) return false;
      }
      return true;
    case PNK::ConditionalExpression:
      return EmitConditional(aNode, aUsage);
    case PNK::True: return Emit1(JSOp::True);
    case PNK::False: return Emit1(JSOp::False);
    case PNK::Null: return Emit1(JSOp::Null);
    case PNK::RawUndefined: return Emit1(JSOp::Undefined);
    case PNK::NumberLiteral: return EmitNumber(aNode->u.number.value);
    case PNK::StringLiteral:
    case PNK::TemplateString:
      return EmitAtomOp(JSOp::String, aNode->u.name.atom);
    case PNK::BigIntLiteral: {
      GrowableCompilationStencil* st = mComp->stencil;
      uint32_t index = uint32_t(st->bigInts.Length());
      if (!st->bigInts.Append(StencilBigInt{aNode->begin, aNode->end - aNode->begin - 1})) {
        mCx->OnOutOfMemory();
        return false;
      }
      return EmitThingOp(JSOp::BigInt, kThingBigIntTag | index);
    }
    case PNK::RegExpLiteral: {
      GrowableCompilationStencil* st = mComp->stencil;
      uint32_t index = uint32_t(st->regExps.Length());
      if (!st->regExps.Append(StencilRegExp{aNode->u.regExp.pattern,
                                            aNode->u.regExp.regExpFlags})) {
        mCx->OnOutOfMemory();
        return false;
      }
      mComp->atoms->MarkAtomizedByStencil(aNode->u.regExp.pattern);
      return EmitThingOp(JSOp::RegExp, kThingRegExpTag | index);
    }
    case PNK::Name:
      return EmitGetName(aNode->u.name.atom, aNode);
    case PNK::TemplateLiteral:
      return EmitTemplate(aNode);
    case PNK::TaggedTemplate:
      return EmitTaggedTemplate(aNode);
    case PNK::This:
      return EmitThis(aNode);
    case PNK::NewTarget:
      return EmitNewTarget(aNode);
    case PNK::Function:
      return EmitFunctionNode(aNode);
    case PNK::ArrayLiteral:
      return EmitArrayLiteral(aNode);
    case PNK::ObjectLiteral:
      return EmitObjectLiteral(aNode);
    case PNK::DotAccess:
    case PNK::ElementAccess:
    case PNK::PrivateMemberAccess:
    case PNK::OptionalPrivateMemberAccess:
      return EmitPropertyGet(aNode, nullptr);
    case PNK::ArgumentsLength:
      if (isFunction() && !mFunction->isArrow && !mFunction->sloppyEval) {
        // Without a binding of its own the name is the function's arguments, whatever an
        // enclosing function binds under it.
        bool declared = false;
        for (BytecodeScope* r = mInnermostScope; r && !declared; r = r->enclosing) {
          declared = r->scope->Find(kArguments) != nullptr;
        }
        if (!declared) return Emit1(JSOp::ArgumentsLength);
      }
      return EmitGetName(kArguments, aNode->u.kids.kid1) && EmitAtomOp(JSOp::GetProp, kLength);
    case PNK::OptionalChain:
      return EmitOptionalChain(aNode);
    case PNK::Call:
      return EmitCall(aNode, aUsage);
    case PNK::New:
      return EmitNew(aNode);
    case PNK::UnaryPlus: return EmitUnary(aNode, JSOp::Pos);
    case PNK::UnaryMinus: return EmitUnary(aNode, JSOp::Neg);
    case PNK::LogicalNot: return EmitUnary(aNode, JSOp::Not);
    case PNK::BitwiseNot: return EmitUnary(aNode, JSOp::BitNot);
    case PNK::VoidOperator: return EmitUnary(aNode, JSOp::Void);
    case PNK::TypeOfName:
    case PNK::TypeOfExpression:
      return EmitTypeof(aNode);
    case PNK::DeleteName:
    case PNK::DeleteProperty:
    case PNK::DeleteElement:
    case PNK::DeleteOptionalChain:
    case PNK::DeleteExpression:
      return EmitDelete(aNode);
    case PNK::PreIncrement:
    case PNK::PostIncrement:
    case PNK::PreDecrement:
    case PNK::PostDecrement:
      return EmitIncDec(aNode, aUsage);
    case PNK::LogicalOr:
    case PNK::LogicalAnd:
    case PNK::CoalesceOperator: {
      TDZCache region(&mInnermostTDZ, mCx->NameCollections());
      return EmitLogical(aNode);
    }
    case PNK::StrictEquality:
    case PNK::Equality:
    case PNK::StrictInequality:
    case PNK::Inequality:
      return EmitComparison(aNode, BinaryOpFor(kind));
    case PNK::PrivateInOperator: {
      // #x in o: a brand or field test that does not throw for objects.
      ParseNode* key = aNode->u.list.head;
      bool method;
      if (!EmitTree(key->next) || !EmitPrivateReference(key, &method) ||
          !EmitU8U8(JSOp::CheckPrivateField, 2, 3) || !EmitU8(JSOp::Unpick, 2) ||
          !EmitPopN(2)) {
        return false;
      }
      for (ParseNode* e = key->next->next; e; e = e->next) {
        if (!EmitTree(e) || !Emit1(JSOp::In)) return false;
      }
      return true;
    }
    case PNK::VarDeclaration:
    case PNK::LetDeclaration:
    case PNK::ConstDeclaration:
      return EmitDeclaration(aNode);
    case PNK::UsingDeclaration:
    case PNK::AwaitUsingDeclaration:
      return EmitDeclaration(aNode);
    case PNK::LexicalScope:
      return EmitLexicalScope(aNode);
    case PNK::StatementList:
      return EmitStatementList(aNode);
    case PNK::IfStatement:
      return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() && EmitIf(aNode);
    case PNK::WhileStatement:
      return EmitWhile(aNode);
    case PNK::DoWhileStatement:
      return EmitDoWhile(aNode);
    case PNK::ForStatement:
      return EmitFor(aNode);
    case PNK::LabeledStatement:
      return EmitLabeled(aNode);
    case PNK::BreakStatement:
    case PNK::ContinueStatement:
      return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() &&
             EmitBreakContinue(aNode, kind == PNK::BreakStatement);
    case PNK::ReturnStatement:
      return EmitReturn(aNode);
    case PNK::WithStatement:
      return EmitWith(aNode);
    case PNK::SwitchStatement:
      return EmitSwitch(aNode);
    case PNK::ThrowStatement:
      return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() &&
             EmitTree(aNode->u.kids.kid1) && Emit1(JSOp::Throw);
    case PNK::DebuggerStatement:
      return UpdateLineAndColumnNotes(aNode->begin) && EmitStepSeparator() &&
             Emit1(JSOp::Debugger);
    case PNK::TryStatement:
      return EmitTry(aNode);
    case PNK::Yield:
      return EmitYield(aNode);
    case PNK::YieldStar:
      return EmitYieldStar(aNode);
    case PNK::AwaitOperator:
      return EmitTree(aNode->u.kids.kid1) && EmitAwait();
    case PNK::ClassDeclaration:
      return EmitClass(aNode, kNullAtom);
    case PNK::SetThis:
      return EmitSetThis(aNode);
    case PNK::Initialization:
      return EmitFieldInitialization(aNode);
    case PNK::ImportDeclaration:
    case PNK::ExportFrom:
      // Resolved when the module is linked.
      return true;
    case PNK::ExportDeclaration:
      if (aNode->u.kids.kid1->isKind(PNK::ExportSpecifierList)) return true;
      return EmitTree(aNode->u.kids.kid1, ValueUsage::IgnoreValue);
    case PNK::ExportDefault:
      return EmitExportDefault(aNode);
    case PNK::CallImport:
      return EmitTree(aNode->u.kids.kid1) &&
             (aNode->u.kids.kid2->isKind(PNK::Placeholder) ? Emit1(JSOp::Undefined)
                                                           : EmitTree(aNode->u.kids.kid2)) &&
             EmitU8(JSOp::DynamicImport, 1);
    case PNK::CallImportSource:
      return EmitTree(aNode->u.kids.kid1) && Emit1(JSOp::Undefined) &&
             EmitU8(JSOp::DynamicImport, 0);
    case PNK::ImportMeta:
      return Emit1(JSOp::ImportMeta);
    default:
      break;
  }
  if (IsBinaryOperatorKind(kind)) return EmitBinaryList(aNode, BinaryOpFor(kind));
  if (IsAssignmentKind(kind)) return EmitAssignment(aNode, aUsage);
  return NotYet(aNode, ParseNodeKindName(kind));
}

// The line and column of offsets, from the tokenizer's line table.
template <typename Unit>
class TokenizerReporter final : public EmitterErrorReporter {
 public:
  explicit TokenizerReporter(Tokenizer<Unit>* aTokens) : mTokens(aTokens) {}
  uint32_t LineAt(uint32_t aOffset) override { return mTokens->lineOfOffset(aOffset); }
  uint32_t ColumnAt(uint32_t aOffset) override { return mTokens->columnOfOffset(aOffset); }
  bool ReportAt(uint32_t aOffset, unsigned aNumber, const char* aArg,
                const char* aArg2) override {
    const char* args[2] = {aArg ? aArg : "", aArg2 ? aArg2 : ""};
    const JS::ErrorFormatEntry* entry = js::GetErrorMessage(nullptr, aNumber);
    bool takesArg = entry && entry->argumentCount;
    (void)mTokens->errorAtOffset(aOffset, aNumber, takesArg ? args : nullptr);
    return false;
  }

 private:
  Tokenizer<Unit>* mTokens;
};

}  // namespace

bool EmitScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                         EmitterErrorReporter* aReporter, ParseNode* aRoot,
                         const EmitOptions& aOptions, GrowableCompilationStencil* aStencil) {
  if (!aCx->NameCollections() && !aCx->AllocateOwnNameCollectionPool()) return false;
  GrowableCompilationStencil::Mark mark = aStencil->TakeMark();
  ScopeAnalysis analysis(aCx, aReporter);
  Compilation comp{aCx, aAtoms, aReporter, &analysis, aStencil, aOptions};
  for (size_t i = 0; i < aOptions.callerLexicalCount; ++i) {
    const std::u16string_view& name = aOptions.callerLexicals[i];
    ParserAtomRef atom = aAtoms->InternTwoByte(name.data(), name.size());
    if (!atom) return false;
    if (!analysis.mCallerLexicals.Append(atom)) {
      aCx->OnOutOfMemory();
      return false;
    }
  }
  if (aOptions.scopeContext) {
    bool appended = true;
    aOptions.scopeContext->forEachLexicalBindingForEval([&](ParserAtomRef aName, EvalLexicalKind) {
      appended = appended && analysis.mCallerLexicals.Append(aName);
    });
    if (!appended) {
      aCx->OnOutOfMemory();
      return false;
    }
  }
  bool strict = aOptions.strict || (aRoot && (aRoot->flags & kNodeStrictScript));
  bool ok = aOptions.goal == ParseGoal::Module
                ? analysis.AnalyzeModule(aRoot)
                : analysis.AnalyzeScript(aRoot, strict, aOptions.goal == ParseGoal::Eval);
  if (ok) {
    uint32_t index = uint32_t(aStencil->scripts.Length());
    ok = aStencil->scripts.Append(StencilScript{}) &&
         aStencil->scriptExtras.Append(StencilScriptExtra{});
    if (!ok) aCx->OnOutOfMemory();
    if (ok) {
      BytecodeEmitter bce(&comp, nullptr, analysis.TopLevel(), index);
      ok = bce.EmitScript(aRoot);
    }
  }
  if (!ok) {
    aStencil->Rewind(mark);
    if (!aCx->HadErrors()) aCx->OnOutOfMemory();
  }
  return ok;
}

namespace {

// Stand-ins for the emitters of the functions around a function compiled on its own, holding the
// scopes between it and the top level as they stand where its definition is emitted.
class EnclosingEmitters {
 public:
  explicit EnclosingEmitters(Compilation* aComp) : mComp(aComp) {}
  ~EnclosingEmitters() {
    for (BytecodeEmitter* e : mEmitters) {
      e->~BytecodeEmitter();
      js_free(e);
    }
  }
  EnclosingEmitters(const EnclosingEmitters&) = delete;
  EnclosingEmitters& operator=(const EnclosingEmitters&) = delete;

  bool Build(AFunction* aFunction) {
    AScope* first = aFunction->namedLambda ? aFunction->namedLambda : aFunction->scope;
    size_t count = 0;
    for (AScope* s = Outer(first); s; s = Outer(s)) ++count;
    if (!mScopes.Reserve(count)) return OutOfMemory();
    for (size_t i = 0; i < count; ++i) mScopes.InfallibleAppend(BytecodeScope{});
    // Outermost first, so that each function's stand-in has its enclosing one as parent.
    size_t i = count;
    for (AScope* s = Outer(first); s; s = Outer(s)) mScopes[--i].scope = s;
    BytecodeEmitter* current = nullptr;
    for (i = 0; i < count; ++i) {
      BytecodeScope& record = mScopes[i];
      bool sameFunction = i > 0 && mScopes[i - 1].scope->function == record.scope->function;
      if (!sameFunction) {
        void* memory = js_malloc(sizeof(BytecodeEmitter));
        if (!memory || !mEmitters.Append(static_cast<BytecodeEmitter*>(memory))) {
          js_free(memory);
          return OutOfMemory();
        }
        current = new (memory) BytecodeEmitter(mComp, current, record.scope->function, 0);
      }
      record.bce = current;
      record.enclosing = sameFunction ? &mScopes[i - 1] : nullptr;
      current->AdoptEnclosingScopes(&record);
    }
    mInnermost = current;
    return true;
  }
  BytecodeEmitter* Innermost() const { return mInnermost; }

 private:
  // The scope around aScope where its code is emitted.
  static AScope* Outer(AScope* aScope) {
    AFunction* f = aScope->function;
    bool outermost = f && aScope == (f->namedLambda ? f->namedLambda : f->scope);
    return outermost && f->emittedIn ? f->emittedIn : aScope->enclosing;
  }
  bool OutOfMemory() {
    mComp->cx->OnOutOfMemory();
    return false;
  }

  Compilation* mComp;
  EngineVector<BytecodeScope, 8> mScopes;
  EngineVector<BytecodeEmitter*, 4> mEmitters;
  BytecodeEmitter* mInnermost = nullptr;
};

}  // namespace

bool EmitLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                 EmitterErrorReporter* aReporter, ParseNode* aRoot,
                                 const EmitOptions& aOptions, const uint32_t* aSourceStarts,
                                 size_t aCount, LazyFunctionSink* aSink) {
  if (!aCx->NameCollections() && !aCx->AllocateOwnNameCollectionPool()) return false;
  ScopeAnalysis analysis(aCx, aReporter);
  bool strict = aOptions.strict || (aRoot && (aRoot->flags & kNodeStrictScript));
  bool ok = aOptions.goal == ParseGoal::Module
                ? analysis.AnalyzeModule(aRoot)
                : analysis.AnalyzeScript(aRoot, strict, aOptions.goal == ParseGoal::Eval);
  EngineHashMap<uint32_t, AFunction*> byStart;
  for (size_t i = 0; ok && i < analysis.AllFunctions().Length(); ++i) {
    AFunction* f = analysis.AllFunctions()[i];
    if (f->box && !byStart.Put(f->scope->node->begin, f)) {
      aCx->OnOutOfMemory();
      ok = false;
    }
  }
  for (size_t i = 0; ok && i < aCount; ++i) {
    auto found = byStart.Find(aSourceStarts[i]);
    if (!found.Found()) {
      ok = aReporter->ReportAt(aSourceStarts[i], JSMSG_SUPPORT_NOT_ENABLED,
                               "compiling a function that does not start here");
      break;
    }
    AFunction* f = found->value;
    GrowableCompilationStencil* stencil = aSink->StencilFor(i);
    HLV_RELEASE_ASSERT(stencil && stencil->scripts.Empty());
    GrowableCompilationStencil::Mark mark = stencil->TakeMark();
    Compilation comp{aCx, aAtoms, aReporter, &analysis, stencil, aOptions};
    comp.options.lazyFunctions = true;
    comp.delazified = f;
    for (size_t k = 0; ok && k <= f->children.Length(); ++k) {
      ok = stencil->scripts.Append(StencilScript{}) &&
           stencil->scriptExtras.Append(StencilScriptExtra{});
      if (!ok) aCx->OnOutOfMemory();
    }
    if (ok) {
      EnclosingEmitters enclosing(&comp);
      ok = enclosing.Build(f);
      if (ok) {
        BytecodeEmitter bce(&comp, enclosing.Innermost(), f, 0);
        ok = bce.EmitFunction(const_cast<ParseNode*>(f->scope->node));
      }
    }
    if (!ok) {
      stencil->Rewind(mark);
      break;
    }
    ok = aSink->Emitted(i, stencil);
  }
  if (!ok && !aCx->HadErrors()) aCx->OnOutOfMemory();
  return ok;
}

namespace {

// Parses and folds the text as aOptions say, then hands the tree to aEmit.
template <typename Unit, typename Emit>
bool ParseThen(CompilationContext* aCx, ParserAtomTable* aAtoms, const Unit* aUnits,
               size_t aLength, const EmitOptions& aOptions, Emit&& aEmit) {
  NodeArena arena(aCx);
  ParserOptions options;
  options.strict = aOptions.strict;
  options.goal = aOptions.goal;
  options.scopeContext = aOptions.scopeContext;
  options.tokenizer.fileName = aOptions.fileName;
  options.tokenizer.mutedErrors = aOptions.mutedErrors;
  options.tokenizer.allowHTMLComments = aOptions.goal != ParseGoal::Module;
  options.tokenizer.lineNumber = aOptions.startLine;
  options.tokenizer.columnNumber = aOptions.startColumn;
  Parser<Unit> parser(aCx, aAtoms, &arena, options, aUnits, aLength);
  ParseNode* root = parser.ParseScript();
  if (!root || !FoldConstants(aCx, aAtoms, &root, &arena)) return false;
  TokenizerReporter<Unit> reporter(&parser.tokens());
  return aEmit(&reporter, root);
}

template <typename Unit>
bool ParseForLazyFunctions(CompilationContext* aCx, ParserAtomTable* aAtoms, const Unit* aUnits,
                           size_t aLength, const EmitOptions& aOptions,
                           const uint32_t* aSourceStarts, size_t aCount, LazyFunctionSink* aSink) {
  return ParseThen(aCx, aAtoms, aUnits, aLength, aOptions,
                   [&](EmitterErrorReporter* aReporter, ParseNode* aRoot) {
                     return EmitLazyFunctionsToStencils(aCx, aAtoms, aReporter, aRoot, aOptions,
                                                        aSourceStarts, aCount, aSink);
                   });
}

template <typename Unit>
bool CompileUnits(CompilationContext* aCx, ParserAtomTable* aAtoms, const Unit* aUnits,
                  size_t aLength, const EmitOptions& aOptions,
                  GrowableCompilationStencil* aStencil) {
  return ParseThen(aCx, aAtoms, aUnits, aLength, aOptions,
                   [&](EmitterErrorReporter* aReporter, ParseNode* aRoot) {
                     return EmitScriptToStencil(aCx, aAtoms, aReporter, aRoot, aOptions,
                                                aStencil);
                   });
}

}  // namespace

bool CompileScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                            const unsigned char* aUnits, size_t aLength,
                            const EmitOptions& aOptions, GrowableCompilationStencil* aStencil) {
  return CompileUnits(aCx, aAtoms, aUnits, aLength, aOptions, aStencil);
}

bool CompileScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                            const char16_t* aUnits, size_t aLength, const EmitOptions& aOptions,
                            GrowableCompilationStencil* aStencil) {
  return CompileUnits(aCx, aAtoms, aUnits, aLength, aOptions, aStencil);
}

bool CompileLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                    const unsigned char* aUnits, size_t aLength,
                                    const EmitOptions& aOptions, const uint32_t* aSourceStarts,
                                    size_t aCount, LazyFunctionSink* aSink) {
  return ParseForLazyFunctions(aCx, aAtoms, aUnits, aLength, aOptions, aSourceStarts, aCount,
                               aSink);
}

bool CompileLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                    const char16_t* aUnits, size_t aLength,
                                    const EmitOptions& aOptions, const uint32_t* aSourceStarts,
                                    size_t aCount, LazyFunctionSink* aSink) {
  return ParseForLazyFunctions(aCx, aAtoms, aUnits, aLength, aOptions, aSourceStarts, aCount,
                               aSink);
}

}  // namespace js::frontend
