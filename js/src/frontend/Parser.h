// The recursive-descent parser: reads a global script, eval text or function body into a tree
// of parse nodes, records every function in a function box and every declared name in its
// scope, and reports the first syntax or early error by message number on the compilation
// context. One template over the source unit width (UTF-8 or UTF-16); the nodes come from a
// node factory so that a variant which builds nothing can share the grammar.
#ifndef JS_SRC_FRONTEND_PARSER_H_
#define JS_SRC_FRONTEND_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Tokenizer.h"
#include "js/src/vm/EngineVector.h"

namespace js::frontend {

enum class ParseGoal : uint8_t { Script = 0, Eval = 1, Module = 2 };

class ScopeContext;

struct ParserOptions {
  TokenizerOptions tokenizer;
  ParseGoal goal = ParseGoal::Script;
  bool strict = false;
  // Code compiled inside an existing scope chain (direct eval): what its top level may use of
  // the enclosing function and classes. Borrowed for the parse.
  const ScopeContext* scopeContext = nullptr;
};

// How a name is declared; the value stored per name in a scope's table.
enum class DeclarationKind : uint8_t {
  Var = 1,
  Let,
  Const,
  Class,
  BodyLevelFunction,    // a function declared at the top of a script or function body
  LexicalFunction,      // a function declared in a block
  SloppyBlockFunction,  // a sloppy block function that also gets a var binding
  Parameter,
  CatchParameter,
  SimpleCatchParameter,
  VarPassingThrough,  // a var that hoists out through this block
  Using,
  AwaitUsing,
};

enum class ParseScopeKind : uint8_t { FunctionBody, Block, Catch, CatchBody, For, Switch };

struct ParseContext;

// One block scope during parsing: its declared names (atom to kind and offset).
struct ParseScope {
  ParseScopeKind kind;
  ParseScope* enclosing;
  ParseContext* pc;
  PooledNameMap* names = nullptr;
  EngineVector<ParserAtomRef, 8> order;
};

enum class StatementKind : uint8_t { Loop, Switch, Label, Block, Try, With };

struct StatementFrame {
  StatementKind kind;
  ParserAtomRef label;
  StatementFrame* enclosing;
};

// The state of the function (or script) being parsed.
struct ParseContext {
  ParseContext* enclosing = nullptr;
  FunctionBox* box = nullptr;  // null for the script or eval body
  ParseScope* varScope = nullptr;
  ParseScope* innermostScope = nullptr;
  StatementFrame* innermostStatement = nullptr;
  bool strict = false;
  bool isGenerator = false;
  bool isAsync = false;
  bool isArrow = false;
  bool inParameters = false;
  bool newDirectiveStrict = false;  // a "use strict" directive asks for a reparse
};

// What the caller learns from a parse: the tree, or null with exactly one error (or a flag) on
// the context.
template <typename Unit>
class Parser final : public StrictModeSource {
 public:
  Parser(CompilationContext* aCx, ParserAtomTable* aAtoms, NodeArena* aArena,
         const ParserOptions& aOptions, const Unit* aUnits, size_t aLength);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The whole source as a script (or eval text); null on failure.
  ParseNode* ParseScript();

  // The function boxes of the compilation, in the order their functions start.
  FunctionBox* FunctionBoxes() const { return mFirstBox; }
  Tokenizer<Unit>& tokens() { return mTokens; }
  bool strictMode() const override { return mPc ? mPc->strict : mOptions.strict; }

 private:
  struct PossibleError {
    uint32_t offset = UINT32_MAX;
    unsigned number = 0;
    bool pending() const { return offset != UINT32_MAX; }
    void set(uint32_t aOffset, unsigned aNumber) {
      if (!pending()) {
        offset = aOffset;
        number = aNumber;
      }
    }
  };
  enum class InHandling : uint8_t { Allowed, Prohibited };

  // Errors.
  bool error(unsigned aNumber, uint32_t aOffset, const char* aArg0 = nullptr,
             const char* aArg1 = nullptr, const char* aArg2 = nullptr);
  bool errorUnexpected(const Token& aToken);
  const char* atomChars(ParserAtomRef aAtom, int aSlot);
  bool checkRecursion();

  // Tokens.
  bool next(TokenKind* aKind, ScanMode aMode = ScanMode::OperatorSlash) {
    return mTokens.nextToken(aKind, aMode);
  }
  bool peek(TokenKind* aKind, ScanMode aMode = ScanMode::OperatorSlash) {
    return mTokens.peekNextToken(aKind, aMode);
  }
  bool peekSameLine(TokenKind* aKind, ScanMode aMode = ScanMode::OperatorSlash);
  bool mustMatch(TokenKind aKind, unsigned aNumber, ScanMode aMode = ScanMode::OperatorSlash);
  bool matchSemicolon();
  const Token& current() const { return mTokens.currentToken(); }
  bool newlineBetween(uint32_t aFrom, uint32_t aTo);
  ParserAtomRef tokenAtom(const Token& aToken) const;
  bool isIdentifierToken(TokenKind aKind) const;

  // Nodes.
  ParseNode* newNode(ParseNodeKind aKind, uint32_t aBegin, uint32_t aEnd);
  ParseNode* newList(ParseNodeKind aKind, uint32_t aBegin);
  ParseNode* newUnary(ParseNodeKind aKind, uint32_t aBegin, ParseNode* aKid);
  ParseNode* newBinary(ParseNodeKind aKind, ParseNode* aLeft, ParseNode* aRight);
  ParseNode* newTernary(ParseNodeKind aKind, uint32_t aBegin, ParseNode* a, ParseNode* b,
                        ParseNode* c, uint32_t aEnd);
  ParseNode* newName(ParseNodeKind aKind, ParserAtomRef aAtom, uint32_t aBegin, uint32_t aEnd);
  FunctionBox* newFunctionBox(FunctionSyntaxKind aKind, uint32_t aBegin);

  // Scopes and names.
  bool pushScope(ParseScope* aScope, ParseScopeKind aKind);
  void popScope(ParseScope* aScope);
  bool declareName(ParserAtomRef aAtom, DeclarationKind aKind, uint32_t aOffset);
  const uint64_t* lookupIn(ParseScope* aScope, ParserAtomRef aAtom) const;
  bool redeclaration(ParserAtomRef aAtom, DeclarationKind aKind, uint32_t aOffset);
  bool checkBindingIdentifier(ParserAtomRef aAtom, const Token& aToken);
  bool awaitInArrowParameters() const;

  // Statements.
  // aEndOfScriptError, when not 0, is reported for an end of script before aEnd.
  ParseNode* statementList(TokenKind aEnd, unsigned aEndOfScriptError = 0);
  ParseNode* statementListItem();
  ParseNode* statement(bool aSingleStatementContext = false);
  ParseNode* blockStatement();
  ParseNode* variableStatement(ParseNodeKind aKind, bool aForHead, InHandling aIn,
                               bool* aSingleBindingNoInit = nullptr);
  ParseNode* ifStatement();
  ParseNode* whileStatement();
  ParseNode* doWhileStatement();
  ParseNode* forStatement();
  ParseNode* switchStatement();
  ParseNode* breakOrContinue(bool aIsBreak);
  ParseNode* returnStatement();
  ParseNode* throwStatement();
  ParseNode* tryStatement();
  ParseNode* withStatement();
  ParseNode* labeledStatement(bool aSingleStatementContext);
  ParseNode* expressionStatement();
  ParseNode* parenthesizedCondition();
  bool isLetDeclarationStart(bool* aResult);
  // The current token is "using" (aAwait: "await", with "using" next): whether a using
  // declaration starts here. With aForHead, `using of` declares "of" only before "=".
  bool isUsingDeclarationStart(bool aAwait, bool aForHead, bool* aResult);
  bool usingAllowedHere() const;

  // Functions.
  ParseNode* functionDefinition(uint32_t aBegin, FunctionSyntaxKind aKind, bool aIsAsync,
                                bool aIsGenerator, bool aIsStatement, ParserAtomRef aName);
  bool functionParametersAndBody(ParseNode* aFun, ParseContext* aPc, FunctionSyntaxKind aKind);
  bool formalParameters(ParseNode* aParams, ParseContext* aPc);
  ParseNode* functionBody(ParseContext* aPc, bool aExpressionBody);
  bool directivePrologue(ParseNode* aList, bool* aSawUseStrict);
  ParseNode* arrowFunction(uint32_t aBegin, bool aIsAsync, InHandling aIn);

  // Bindings.
  ParseNode* bindingTarget(DeclarationKind aKind);
  ParseNode* bindingIdentifier(DeclarationKind aKind);
  ParseNode* bindingIdentifierOf(const Token& aToken, TokenKind aKind, DeclarationKind aDecl);
  ParseNode* bindingPattern(DeclarationKind aKind);
  ParseNode* bindingElement(DeclarationKind aKind);

  // Expressions.
  ParseNode* expression(InHandling aIn, PossibleError* aPe = nullptr);
  ParseNode* assignment(InHandling aIn, PossibleError* aPe = nullptr);
  ParseNode* conditional(InHandling aIn, PossibleError* aPe);
  ParseNode* binary(InHandling aIn, PossibleError* aPe);
  ParseNode* unary(PossibleError* aPe);
  ParseNode* memberOrCall(PossibleError* aPe, bool aAllowCall);
  ParseNode* primary(TokenKind aKind, PossibleError* aPe);
  ParseNode* arrayLiteral(PossibleError* aPe);
  ParseNode* objectLiteral(PossibleError* aPe);
  ParseNode* propertyKey(ParserAtomRef* aNameOut);
  // The atom of a big-integer property key's decimal text; kNullAtom after reporting.
  ParserAtomRef bigIntKeyAtom(const TokenSpan& aSpan);
  ParseNode* templateLiteral(bool aTagged);
  ParseNode* argumentList(uint32_t aBegin);
  ParseNode* yieldExpression(InHandling aIn);
  bool checkAssignmentTarget(ParseNode* aTarget, bool aAllowPattern, unsigned aNumber);
  bool checkDestructuringTarget(ParseNode* aNode);
  ParseNode* superExpression(uint32_t aBegin, bool aAllowCall);

  // Classes.
  struct PrivateDecl {
    ParserAtomRef atom;
    uint32_t offset;
    PrivateSlotKind kind;
    bool isStatic;
  };
  struct PrivateUse {
    ParserAtomRef atom;
    uint32_t offset;
  };
  // The private names one class body declares and the uses it has not resolved yet; uses that
  // no class resolves are reported when the outermost class ends.
  struct ClassFrame {
    ClassFrame* enclosing = nullptr;
    EngineVector<PrivateDecl, 8> declared;
    EngineVector<PrivateUse, 8> used;
  };
  struct ClassMemberCounts {
    uint64_t instanceFields = 0;
    uint64_t instanceComputedKeys = 0;
    uint64_t staticFields = 0;
    uint64_t staticComputedKeys = 0;
    uint64_t privateMethods = 0;
    uint64_t privateAccessors = 0;
  };
  ParseNode* classDefinition(uint32_t aBegin, bool aIsExpression);

  // Modules: import and export declarations at a module's top level.
  bool atModuleTopLevel() const;
  ParseNode* importDeclaration(uint32_t aBegin);
  ParseNode* sourcePhaseImport(uint32_t aBegin, ParseNode* aSpecifiers);
  ParseNode* exportDeclaration(uint32_t aBegin);
  ParseNode* moduleRequest();
  ParseNode* moduleExportName();
  bool noteExportName(ParserAtomRef aName, uint32_t aOffset);
  bool checkLocalExports();
  bool classElement(ParseNode* aList, ParserAtomRef aClassName, uint32_t aClassBegin,
                    bool aHeritage, ClassMemberCounts* aCounts, FunctionBox** aConstructor,
                    bool* aDone);
  ParseNode* fieldInitializer(uint32_t aBegin, ParseNode* aKey, ParserAtomRef aKeyAtom,
                              bool aIsStatic, ClassMemberCounts* aCounts);
  ParseNode* staticBlock(uint32_t aBegin);
  ParseNode* defaultConstructor(ParserAtomRef aClassName, uint32_t aBegin, uint32_t aEnd,
                                bool aHeritage);
  ParseNode* withInitializersScope(ParseNode* aMember);
  bool notePrivateName(ParseNode* aKey, PrivateSlotKind aKind, bool aIsStatic, uint32_t aOffset);
  bool usePrivateName(ParserAtomRef aAtom, uint32_t aOffset);
  ParserAtomRef hiddenAtom(const char* aText);
  ParseContext* functionContext() const;
  bool inStaticBlock() const;
  ParserAtomRef accessorName(bool aSetter, ParserAtomRef aKey, const char* aSuffix);
  bool checkAccessorArity(bool aGetter, bool aSetter, ParseNode* aFun, ParseNode* aKey);
  ScopeData* scopeDataOf(ParseScope* aScope, const ParserAtomRef* aExtra, uint32_t aExtraCount);

  CompilationContext* mCx;
  ParserAtomTable* mAtoms;
  NodeArena* mArena;
  ParserOptions mOptions;
  Tokenizer<Unit> mTokens;
  ParseContext* mPc = nullptr;
  FunctionBox* mFirstBox = nullptr;
  FunctionBox** mBoxTail = &mFirstBox;
  ClassFrame* mClass = nullptr;
  char mArgBuffers[2][96];
  // A module's export names so far, and the local names its export lists name.
  struct NamedOffset {
    ParserAtomRef atom;
    uint32_t offset;
  };
  EngineVector<NamedOffset, 8> mExportNames;
  EngineVector<NamedOffset, 8> mLocalExports;
  ParseScope* mModuleScope = nullptr;
  // Set when the module's own top level awaits.
  bool mModuleAwaits = false;
};

extern template class Parser<unsigned char>;
extern template class Parser<char16_t>;

// Writes a tree as nested lists "(Kind begin-end children...)", names and strings quoted; false
// when the output cannot grow.
[[nodiscard]] bool DumpParseTree(const ParseNode* aNode, const ParserAtomTable& aAtoms,
                                 EngineVector<char, 256>* aOut);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_PARSER_H_
