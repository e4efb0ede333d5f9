#include "js/src/builtin/ReflectParse.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <span>
#include <string>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/ValueDecompile.h"

namespace js {

namespace {

using frontend::FunctionBox;
using frontend::FunctionSyntaxKind;
using frontend::ParseNode;
using frontend::ParserAtomRef;
using PNK = frontend::ParseNodeKind;
using Tokens = frontend::Tokenizer<char16_t>;

// The node types; the number is the index into kNames.
enum class NodeType : uint8_t {
  Program = 0,
  Identifier,
  Literal,
  Property,
  PrototypeMutation,
  ModuleDeclaration,
  FunctionDeclaration,
  VariableDeclaration,
  VariableDeclarator,
  SequenceExpression,
  ConditionalExpression,
  UnaryExpression,
  BinaryExpression,
  AssignmentExpression,
  LogicalExpression,
  UpdateExpression,
  NewExpression,
  CallExpression,
  OptionalCallExpression,
  MemberExpression,
  OptionalMemberExpression,
  FunctionExpression,
  ArrowFunctionExpression,
  ArrayExpression,
  DeleteOptionalExpression,
  OptionalExpression,
  SpreadExpression,
  ObjectExpression,
  ThisExpression,
  YieldExpression,
  ClassExpression,
  MetaProperty,
  Super,
  CallImport,
  CallImportSource,
  EmptyStatement,
  BlockStatement,
  ExpressionStatement,
  LabeledStatement,
  IfStatement,
  SwitchStatement,
  WhileStatement,
  DoWhileStatement,
  ForStatement,
  ForInStatement,
  ForOfStatement,
  BreakStatement,
  ContinueStatement,
  WithStatement,
  ReturnStatement,
  TryStatement,
  ThrowStatement,
  DebuggerStatement,
  LetStatement,
  ModuleRequest,
  ImportAttribute,
  ImportDeclaration,
  ImportSourceDeclaration,
  ImportSpecifier,
  ImportNamespaceSpecifier,
  ExportDeclaration,
  ExportSpecifier,
  ExportNamespaceSpecifier,
  ExportBatchSpecifier,
  SwitchCase,
  CatchClause,
  ArrayPattern,
  ObjectPattern,
  PatternProperty,
  TemplateLiteral,
  TaggedTemplate,
  CallSiteObject,
  ComputedName,
  ClassStatement,
  ClassMethod,
  ClassField,
  StaticClassBlock,
};

// Node type names at 0 to 76, binary operators from 78, assignment operators from 102, unary
// operators from 118.
const char* const kNames[] = {
    "Program", "Identifier", "Literal", "Property", "PrototypeMutation", "ModuleDeclaration",
    "FunctionDeclaration", "VariableDeclaration", "VariableDeclarator", "SequenceExpression",
    "ConditionalExpression", "UnaryExpression", "BinaryExpression", "AssignmentExpression",
    "LogicalExpression", "UpdateExpression", "NewExpression", "CallExpression",
    "OptionalCallExpression", "MemberExpression", "OptionalMemberExpression",
    "FunctionExpression", "ArrowFunctionExpression", "ArrayExpression",
    "DeleteOptionalExpression", "OptionalExpression", "SpreadExpression", "ObjectExpression",
    "ThisExpression", "YieldExpression", "ClassExpression", "MetaProperty", "Super",
    "CallImport", "CallImportSource", "EmptyStatement", "BlockStatement", "ExpressionStatement",
    "LabeledStatement", "IfStatement", "SwitchStatement", "WhileStatement", "DoWhileStatement",
    "ForStatement", "ForInStatement", "ForOfStatement", "BreakStatement", "ContinueStatement",
    "WithStatement", "ReturnStatement", "TryStatement", "ThrowStatement", "DebuggerStatement",
    "LetStatement", "ModuleRequest", "ImportAttribute", "ImportDeclaration",
    "ImportSourceDeclaration", "ImportSpecifier", "ImportNamespaceSpecifier",
    "ExportDeclaration", "ExportSpecifier", "ExportNamespaceSpecifier", "ExportBatchSpecifier",
    "SwitchCase", "CatchClause", "ArrayPattern", "ObjectPattern", "Property", "TemplateLiteral",
    "TaggedTemplate", "CallSiteObject", "ComputedName", "ClassStatement", "ClassMethod",
    "ClassField", "StaticClassBlock", "",
    // Binary operators.
    "==", "!=", "===", "!==", "<", "<=", ">", ">=", "<<", ">>", ">>>", "+", "-", "*", "/", "%",
    "**", "|", "^", "&", "in", "instanceof", "??", "",
    // Assignment operators.
    "=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "|=", "^=", "&=", "?" "?=",
    "||=", "&&=",
    // Unary operators.
    "delete", "-", "+", "!", "~", "typeof", "void", "await"};

constexpr unsigned kBinaryBase = 78;
constexpr unsigned kAssignmentBase = 102;
constexpr unsigned kUnaryBase = 118;
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kUnaryBase + 8);

// Binary operator numbers (offsets from kBinaryBase) of the chain kinds from ?? to **; the ||
// and && kinds become logical expressions and have no entry.
const uint8_t kBinaryOperators[26] = {22, 0,  0,  17, 18, 19, 2,  0,  3,  1,  4,  5,  6,
                                      7,  21, 20, 20, 8,  9,  10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kBinaryOperatorMask = 0x3FFFFF9;
// Assignment operator numbers of the kinds from = to **=.
const uint8_t kAssignmentOperators[16] = {0, 1, 2, 13, 14, 15, 10, 11, 12, 7, 8, 9, 3, 4, 5, 6};

// A span of source offsets; a node made without one has a null "loc".
struct Span {
  uint32_t begin;
  uint32_t end;
};
Span SpanOf(const ParseNode* aNode) { return Span{aNode->begin, aNode->end}; }

// Makes the tree objects. Values under construction live on one rooted stack: every serialize
// step leaves exactly one value on it, and a node takes its fields from the top of the stack
// and replaces them, so nothing the collector may move is ever held outside the stack.
class SyntaxTreeBuilder {
 public:
  SyntaxTreeBuilder(JSContext* aCx, Tokens* aTokens, bool aLocations)
      : mCx(aCx), mTokens(aTokens), mLocations(aLocations), mStack(aCx) {}

  // The source name held by every location object (null when none); kept as the stack's
  // bottom entry.
  bool init(JSString* aSourceName) {
    return mStack.append(aSourceName ? JS::StringValue(aSourceName) : JS::NullValue());
  }

  size_t depth() const { return mStack.length(); }
  JS::Value top() { return mStack[mStack.length() - 1]; }
  bool push(const JS::Value& aValue) { return mStack.append(aValue); }
  bool pushNull() { return push(JS::NullValue()); }
  bool pushBool(bool aValue) { return push(JS::BooleanValue(aValue)); }
  bool pushString(const char* aText) {
    JSAtom* atom = Atomize(mCx, aText, strlen(aText));
    return atom && push(JS::StringValue(atom));
  }
  bool pushName(unsigned aIndex) { return pushString(kNames[aIndex]); }
  void swapTop() {
    size_t n = mStack.length();
    JS::Value upper = mStack[n - 1];
    mStack[n - 1] = mStack[n - 2];
    mStack[n - 2] = upper;
  }
  void popTo(size_t aDepth) {
    while (mStack.length() > aDepth) mStack.popBack();
  }

  // The values above aBase become one array.
  bool array(size_t aBase) {
    size_t count = depth() - aBase;
    if (count > UINT32_MAX - 1) {
      return ReportErrorNumberASCII(mCx, JSMSG_ALLOC_OVERFLOW);
    }
    JSObject* result = JS::NewArrayObjectFromValues(mCx, mStack.begin() + aBase, count);
    if (!result) return false;
    popTo(aBase);
    return push(JS::ObjectValue(result));
  }

  // The top aFields.size() values become the fields, in order, of a new node of aType.
  bool node(NodeType aType, const Span* aSpan, std::initializer_list<const char*> aFields) {
    size_t base = depth() - aFields.size();
    NativeObject* object = NewPlainObjectInRealm(mCx);
    if (!object || !push(JS::ObjectValue(object))) return false;
    size_t self = depth() - 1;
    if (mLocations) {
      if (aSpan) {
        if (!location(*aSpan)) return false;
      } else if (!pushNull()) {
        return false;
      }
      if (!define(self, "loc", depth() - 1)) return false;
      popTo(self + 1);
    }
    if (!pushName(unsigned(aType)) || !define(self, "type", depth() - 1)) return false;
    popTo(self + 1);
    size_t i = base;
    for (const char* field : aFields) {
      if (!define(self, field, i++)) return false;
    }
    JS::Value result = mStack[self];
    popTo(base);
    return push(result);
  }

 private:
  bool define(size_t aObject, const char* aName, size_t aValue) {
    JSAtom* atom = Atomize(mCx, aName, strlen(aName));
    if (!atom) return false;
    JS::Value value = mStack[aValue];
    return DefineDataPropertyById(mCx, mStack[aObject].ToObjectOrNull(),
                                  PropertyKey::NonIntAtom(atom), value, AttrEnumerate);
  }

  static JS::Value Number(uint32_t aValue) { return NumberValue(double(aValue)); }

  bool position(uint32_t aOffset) {
    uint32_t line = 0, column = 0;
    mTokens->lineAndColumnOf(aOffset, &line, &column);
    NativeObject* object = NewPlainObjectInRealm(mCx);
    if (!object || !push(JS::ObjectValue(object))) return false;
    size_t self = depth() - 1;
    bool ok = push(Number(line)) && define(self, "line", self + 1) && push(Number(column)) &&
              define(self, "column", self + 2);
    popTo(self + 1);
    return ok;
  }

  bool location(const Span& aSpan) {
    NativeObject* object = NewPlainObjectInRealm(mCx);
    if (!object || !push(JS::ObjectValue(object))) return false;
    size_t self = depth() - 1;
    if (!position(aSpan.begin) || !define(self, "start", self + 1)) return false;
    popTo(self + 1);
    if (!position(aSpan.end) || !define(self, "end", self + 1)) return false;
    popTo(self + 1);
    return define(self, "source", 0);
  }

  JSContext* mCx;
  Tokens* mTokens;
  bool mLocations;
  RootedValueVector mStack;
};

// Walks the parser's tree in statement, expression and pattern positions; each step pushes
// one value on the builder's stack or fails with an exception pending.
class SyntaxTreeSerializer {
 public:
  SyntaxTreeSerializer(JSContext* aCx, frontend::ParserAtomTable* aAtoms, const char16_t* aChars,
                       size_t aLength, SyntaxTreeBuilder* aBuilder)
      : mCx(aCx), mAtoms(aAtoms), mChars(aChars), mLength(aLength), b(*aBuilder) {}

  bool program(ParseNode* aList) {
    size_t base = b.depth();
    for (ParseNode* s = aList->u.list.head; s; s = s->next) {
      if (!statement(s)) return false;
    }
    Span span = SpanOf(aList);
    return b.array(base) && b.node(NodeType::Program, &span, {"body"});
  }

 private:
  bool badNode() { return ReportErrorNumberASCII(mCx, JSMSG_BAD_PARSE_NODE); }

  bool stackOk() {
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp > mCx->StackLimitForCurrentRealm()) return true;
    mCx->ReportOverRecursed();
    return false;
  }

  bool text(ParserAtomRef aAtom, EngineVector<char16_t, 32>* aOut) {
    if (!mAtoms->AppendText(aAtom, aOut)) {
      mCx->ReportOutOfMemory();
      return false;
    }
    return true;
  }

  bool atomValue(ParserAtomRef aAtom) {
    EngineVector<char16_t, 32> chars;
    if (aAtom != frontend::kNullAtom && !text(aAtom, &chars)) return false;
    JSAtom* atom = AtomizeTwoByteChars(mCx, chars.Begin(), chars.Length());
    return atom && b.push(JS::StringValue(atom));
  }

  bool isProtoKey(const ParseNode* aKey) {
    if (!aKey->isKind(PNK::PropertyName) && !aKey->isKind(PNK::StringLiteral)) return false;
    EngineVector<char16_t, 32> chars;
    if (!mAtoms->AppendText(aKey->u.name.atom, &chars)) return false;
    return std::u16string_view(chars.Begin(), chars.Length()) == u"__proto__";
  }

  // An Identifier from an atom; aSpan null makes it without a location.
  bool identifier(ParserAtomRef aAtom, const Span* aSpan) {
    return atomValue(aAtom) && b.node(NodeType::Identifier, aSpan, {"name"});
  }
  bool identifierText(const char* aText, const Span& aSpan) {
    return b.pushString(aText) && b.node(NodeType::Identifier, &aSpan, {"name"});
  }

  bool name(ParseNode* aNode) {
    if (aNode->u.name.atom == frontend::kNullAtom) return badNode();
    Span span = SpanOf(aNode);
    return identifier(aNode->u.name.atom, &span);
  }

  bool nameOrLiteral(ParseNode* aNode) {
    if (aNode->isKind(PNK::StringLiteral)) return literal(aNode);
    return name(aNode);
  }

  bool optional(ParseNode* aNode, bool (SyntaxTreeSerializer::*aWalk)(ParseNode*)) {
    return aNode ? (this->*aWalk)(aNode) : b.pushNull();
  }

  bool expressions(ParseNode* aFirst) {
    size_t base = b.depth();
    for (ParseNode* e = aFirst; e; e = e->next) {
      if (!expression(e)) return false;
    }
    return b.array(base);
  }

  bool blockOf(ParseNode* aList, NodeType aType = NodeType::BlockStatement) {
    if (!aList->isKind(PNK::StatementList)) return badNode();
    size_t base = b.depth();
    for (ParseNode* s = aList->u.list.head; s; s = s->next) {
      if (!statement(s)) return false;
    }
    Span span = SpanOf(aList);
    return b.array(base) && b.node(aType, &span, {"body"});
  }

  // ---- Statements ----

  bool statement(ParseNode* aNode) {
    if (!stackOk()) return false;
    Span span = SpanOf(aNode);
    ParseNode* k1 = nullptr;
    ParseNode* k2 = nullptr;
    ParseNode* k3 = nullptr;
    if (aNode->shape() == frontend::NodeShape::OneChild ||
        aNode->shape() == frontend::NodeShape::TwoChild ||
        aNode->shape() == frontend::NodeShape::ThreeChild) {
      k1 = aNode->u.kids.kid1;
      k2 = aNode->u.kids.kid2;
      k3 = aNode->u.kids.kid3;
    }
    switch (aNode->kind) {
      case PNK::EmptyStatement:
        return b.node(NodeType::EmptyStatement, &span, {});
      case PNK::ExpressionStatement:
        return expression(k1) && b.node(NodeType::ExpressionStatement, &span, {"expression"});
      case PNK::StatementList:
        return blockOf(aNode);
      case PNK::LexicalScope: {
        ParseNode* body = aNode->u.scope.body;
        return body->isKind(PNK::StatementList) ? blockOf(body) : statement(body);
      }
      case PNK::LabeledStatement:
        return identifier(aNode->u.labeled.label, nullptr) &&
               statement(aNode->u.labeled.statement) &&
               b.node(NodeType::LabeledStatement, &span, {"label", "body"});
      case PNK::Function:
        return function(aNode, NodeType::FunctionDeclaration);
      case PNK::IfStatement:
        return expression(k1) && statement(k2) && optional(k3, &SyntaxTreeSerializer::statement) &&
               b.node(NodeType::IfStatement, &span, {"test", "consequent", "alternate"});
      case PNK::SwitchStatement:
        return switchStatement(aNode);
      case PNK::WhileStatement:
        return expression(k1) && statement(k2) &&
               b.node(NodeType::WhileStatement, &span, {"test", "body"});
      case PNK::DoWhileStatement:
        return statement(k1) && expression(k2) &&
               b.node(NodeType::DoWhileStatement, &span, {"body", "test"});
      case PNK::WithStatement:
        return expression(k1) && statement(k2) &&
               b.node(NodeType::WithStatement, &span, {"object", "body"});
      case PNK::ForStatement:
        return forStatement(aNode);
      case PNK::BreakStatement:
      case PNK::ContinueStatement: {
        bool ok = aNode->u.name.atom != frontend::kNullAtom
                      ? identifier(aNode->u.name.atom, nullptr)
                      : b.pushNull();
        return ok && b.node(aNode->isKind(PNK::BreakStatement) ? NodeType::BreakStatement
                                                                : NodeType::ContinueStatement,
                            &span, {"label"});
      }
      case PNK::VarDeclaration:
      case PNK::LetDeclaration:
      case PNK::ConstDeclaration:
      case PNK::UsingDeclaration:
      case PNK::AwaitUsingDeclaration:
        return declaration(aNode);
      case PNK::ReturnStatement:
        return optional(k1, &SyntaxTreeSerializer::expression) &&
               b.node(NodeType::ReturnStatement, &span, {"argument"});
      case PNK::TryStatement:
        return tryStatement(aNode);
      case PNK::ThrowStatement:
        return expression(k1) && b.node(NodeType::ThrowStatement, &span, {"argument"});
      case PNK::DebuggerStatement:
        return b.node(NodeType::DebuggerStatement, &span, {});
      case PNK::ImportDeclaration:
        return importDeclaration(aNode);
      case PNK::ExportDeclaration:
      case PNK::ExportFrom:
      case PNK::ExportDefault:
        return exportDeclaration(aNode);
      case PNK::ClassDeclaration:
        return classDefinition(aNode, false);
      default:
        return badNode();
    }
  }

  bool isDeclarationKind(const ParseNode* aNode) {
    return aNode->isKind(PNK::VarDeclaration) || aNode->isKind(PNK::LetDeclaration) ||
           aNode->isKind(PNK::ConstDeclaration) || aNode->isKind(PNK::UsingDeclaration) ||
           aNode->isKind(PNK::AwaitUsingDeclaration);
  }

  bool declaration(ParseNode* aList) {
    const char* kind = aList->isKind(PNK::VarDeclaration)          ? "var"
                       : aList->isKind(PNK::LetDeclaration)        ? "let"
                       : aList->isKind(PNK::UsingDeclaration)      ? "using"
                       : aList->isKind(PNK::AwaitUsingDeclaration) ? "await using"
                                                                   : "const";
    if (!b.pushString(kind)) return false;
    size_t base = b.depth();
    for (ParseNode* item = aList->u.list.head; item; item = item->next) {
      Span span = SpanOf(item);
      bool ok;
      if (item->isKind(PNK::Initialization) || item->isKind(PNK::Assignment)) {
        ok = pattern(item->u.kids.kid1) && expression(item->u.kids.kid2);
      } else {
        ok = pattern(item) && b.pushNull();
      }
      if (!ok || !b.node(NodeType::VariableDeclarator, &span, {"id", "init"})) return false;
    }
    Span span = SpanOf(aList);
    return b.array(base) &&
           b.node(NodeType::VariableDeclaration, &span, {"kind", "declarations"});
  }

  bool switchStatement(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    if (!expression(aNode->u.kids.kid1)) return false;
    ParseNode* scope = aNode->u.kids.kid2;
    ParseNode* cases = scope->isKind(PNK::LexicalScope) ? scope->u.scope.body : scope;
    size_t base = b.depth();
    for (ParseNode* c = cases->u.list.head; c; c = c->next) {
      Span caseSpan = SpanOf(c);
      if (!optional(c->u.kids.kid1, &SyntaxTreeSerializer::expression)) return false;
      size_t bodyBase = b.depth();
      for (ParseNode* s = c->u.kids.kid2->u.list.head; s; s = s->next) {
        if (!statement(s)) return false;
      }
      if (!b.array(bodyBase) || !b.node(NodeType::SwitchCase, &caseSpan, {"test", "consequent"})) {
        return false;
      }
    }
    return b.array(base) && b.pushBool(true) &&
           b.node(NodeType::SwitchStatement, &span, {"discriminant", "cases", "lexical"});
  }

  bool forLeft(ParseNode* aNode) {
    if (aNode->isKind(PNK::LexicalScope)) aNode = aNode->u.scope.body;
    if (isDeclarationKind(aNode)) return declaration(aNode);
    return pattern(aNode);
  }

  bool forStatement(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    ParseNode* head = aNode->u.kids.kid1;
    ParseNode* body = aNode->u.kids.kid2;
    if (head->isKind(PNK::ForInHead) || head->isKind(PNK::ForOfHead)) {
      return forLeft(head->u.kids.kid1) && expression(head->u.kids.kid3) && statement(body) &&
             b.node(head->isKind(PNK::ForInHead) ? NodeType::ForInStatement
                                                 : NodeType::ForOfStatement,
                    &span, {"left", "right", "body"});
    }
    if (!head->isKind(PNK::ForHead)) return badNode();
    ParseNode* init = head->u.kids.kid1;
    bool ok = !init                       ? b.pushNull()
              : isDeclarationKind(init)   ? declaration(init)
              : init->isKind(PNK::LexicalScope) ? forLeft(init)
                                          : expression(init);
    return ok && optional(head->u.kids.kid2, &SyntaxTreeSerializer::expression) &&
           optional(head->u.kids.kid3, &SyntaxTreeSerializer::expression) && statement(body) &&
           b.node(NodeType::ForStatement, &span, {"init", "test", "update", "body"});
  }

  bool tryStatement(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    if (!statement(aNode->u.kids.kid1)) return false;
    ParseNode* scope = aNode->u.kids.kid2;
    if (scope) {
      ParseNode* clause = scope->isKind(PNK::LexicalScope) ? scope->u.scope.body : scope;
      if (!clause->isKind(PNK::CatchClause)) return badNode();
      Span clauseSpan = SpanOf(clause);
      if (!optional(clause->u.kids.kid1, &SyntaxTreeSerializer::pattern) ||
          !statement(clause->u.kids.kid2) ||
          !b.node(NodeType::CatchClause, &clauseSpan, {"param", "body"})) {
        return false;
      }
    } else if (!b.pushNull()) {
      return false;
    }
    return optional(aNode->u.kids.kid3, &SyntaxTreeSerializer::statement) &&
           b.node(NodeType::TryStatement, &span, {"block", "handler", "finalizer"});
  }

  // ---- Modules ----

  bool moduleRequest(ParseNode* aRequest, const Span& aSpan) {
    if (!literal(aRequest->u.kids.kid1)) return false;
    size_t base = b.depth();
    if (ParseNode* attributes = aRequest->u.kids.kid2) {
      for (ParseNode* a = attributes->u.list.head; a; a = a->next) {
        Span attributeSpan = SpanOf(a);
        ParseNode* key = a->u.kids.kid1;
        // A key written as a name is an Identifier, a quoted one a Literal.
        bool quoted = key->begin < mLength && (mChars[key->begin] == '"' || mChars[key->begin] == '\'');
        Span keySpan = SpanOf(key);
        bool ok = quoted ? literal(key) : identifier(key->u.name.atom, &keySpan);
        if (!ok || !literal(a->u.kids.kid2) ||
            !b.node(NodeType::ImportAttribute, &attributeSpan, {"key", "value"})) {
          return false;
        }
      }
    }
    return b.array(base) && b.node(NodeType::ModuleRequest, &aSpan, {"source", "attributes"});
  }

  bool importDeclaration(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    if (aNode->flags & frontend::kNodeSourcePhaseImport) {
      // The declaration's only specifier holds the bound name.
      return name(aNode->u.kids.kid1->u.list.head->u.kids.kid1) &&
             moduleRequest(aNode->u.kids.kid2, span) &&
             b.node(NodeType::ImportSourceDeclaration, &span, {"binding", "moduleRequest"});
    }
    size_t base = b.depth();
    for (ParseNode* s = aNode->u.kids.kid1->u.list.head; s; s = s->next) {
      Span specSpan = SpanOf(s);
      bool ok;
      if (s->isKind(PNK::ImportNamespaceSpecifier)) {
        ok = name(s->u.kids.kid1) &&
             b.node(NodeType::ImportNamespaceSpecifier, &specSpan, {"name"});
      } else {
        ok = nameOrLiteral(s->u.kids.kid1) && name(s->u.kids.kid2) &&
             b.node(NodeType::ImportSpecifier, &specSpan, {"id", "name"});
      }
      if (!ok) return false;
    }
    return b.array(base) && moduleRequest(aNode->u.kids.kid2, span) &&
           b.node(NodeType::ImportDeclaration, &span, {"specifiers", "moduleRequest"});
  }

  bool exportSpecifiers(ParseNode* aWhat, const Span& aStatement) {
    size_t base = b.depth();
    if (aWhat->isKind(PNK::ExportSpecifierList)) {
      for (ParseNode* s = aWhat->u.list.head; s; s = s->next) {
        Span specSpan = SpanOf(s);
        if (!nameOrLiteral(s->u.kids.kid1) || !nameOrLiteral(s->u.kids.kid2) ||
            !b.node(NodeType::ExportSpecifier, &specSpan, {"id", "name"})) {
          return false;
        }
      }
    } else if (aWhat->isKind(PNK::ExportStarAs)) {
      Span specSpan = SpanOf(aWhat);
      if (!nameOrLiteral(aWhat->u.kids.kid1) ||
          !b.node(NodeType::ExportNamespaceSpecifier, &specSpan, {"name"})) {
        return false;
      }
    } else if (!b.node(NodeType::ExportBatchSpecifier, &aStatement, {})) {
      return false;
    }
    return b.array(base);
  }

  bool exportDeclaration(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    ParseNode* what = aNode->u.kids.kid1;
    bool isDefault = aNode->isKind(PNK::ExportDefault);
    bool list = what->isKind(PNK::ExportSpecifierList) || what->isKind(PNK::ExportStarAs) ||
                what->isKind(PNK::ExportBatchSpecifier);
    bool ok;
    if (list) {
      ok = b.pushNull() && exportSpecifiers(what, span);
    } else {
      ok = what->isKind(PNK::Function)           ? function(what, NodeType::FunctionDeclaration)
           : isDeclarationKind(what)             ? declaration(what)
           : what->isKind(PNK::ClassDeclaration) ? classDefinition(what, false)
                                                 : expression(what);
      ok = ok && b.pushNull();
    }
    if (!ok) return false;
    ok = aNode->isKind(PNK::ExportFrom) ? moduleRequest(aNode->u.kids.kid2, span) : b.pushNull();
    return ok && b.pushBool(isDefault) &&
           b.node(NodeType::ExportDeclaration, &span,
                  {"declaration", "specifiers", "moduleRequest", "isDefault"});
  }

  // ---- Functions and classes ----

  static bool isTarget(const ParseNode* aNode) {
    return aNode->isKind(PNK::Name) || aNode->isKind(PNK::ArrayLiteral) ||
           aNode->isKind(PNK::ObjectLiteral);
  }

  bool function(ParseNode* aNode, NodeType aType) {
    if (!stackOk()) return false;
    Span span = SpanOf(aNode);
    FunctionBox* box = aNode->u.function.box;
    bool arrow = box->syntaxKind == FunctionSyntaxKind::Arrow;
    if (aType == NodeType::FunctionExpression && arrow) aType = NodeType::ArrowFunctionExpression;
    bool named = box->name != frontend::kNullAtom &&
                 !(box->flags & (frontend::kFunHasInferredName | frontend::kFunHasGuessedName));
    if (!(named ? identifier(box->name, nullptr) : b.pushNull())) return false;

    ParseNode* list = aNode->u.function.body;
    if (!list || !list->isKind(PNK::ParamsBody) || !list->u.list.head) return badNode();
    ParseNode* body = list->u.list.head;
    while (body->next) body = body->next;
    // The parameters' targets, then their defaults.
    ParseNode* rest = nullptr;
    size_t base = b.depth();
    bool anyDefault = false;
    for (ParseNode* p = list->u.list.head; p != body; p = p->next) {
      ParseNode* target = p;
      if (p->isKind(PNK::Spread)) {
        rest = p;
        continue;
      }
      if (!isTarget(p)) {
        if (!p->isKind(PNK::Assignment)) return badNode();
        target = p->u.kids.kid1;
        anyDefault = true;
      }
      if (!pattern(target)) return false;
    }
    if (!b.array(base)) return false;
    base = b.depth();
    if (anyDefault) {
      for (ParseNode* p = list->u.list.head; p != body; p = p->next) {
        bool ok = p->isKind(PNK::Assignment) ? expression(p->u.kids.kid2) : b.pushNull();
        if (!ok) return false;
      }
    }
    if (!b.array(base)) return false;

    bool expressionBody = false;
    if (body->isKind(PNK::StatementList)) {
      if (!blockOf(body)) return false;
    } else if (arrow) {
      expressionBody = true;
      if (!expression(body)) return false;
    } else {
      return badNode();
    }
    if (!optional(rest ? rest->u.kids.kid1 : nullptr, &SyntaxTreeSerializer::pattern)) {
      return false;
    }
    bool generator = box->flags & frontend::kFunIsGenerator;
    if (!b.pushBool(generator) || !b.pushBool(box->flags & frontend::kFunIsAsync)) return false;
    if (generator) {
      return b.pushString("es6") && b.pushBool(expressionBody) &&
             b.node(aType, &span,
                    {"id", "params", "defaults", "body", "rest", "generator", "async", "style",
                     "expression"});
    }
    return b.pushBool(expressionBody) &&
           b.node(aType, &span,
                  {"id", "params", "defaults", "body", "rest", "generator", "async",
                   "expression"});
  }

  // The body list of a synthesized function (static blocks and field initializers).
  static ParseNode* functionBodyList(ParseNode* aFunction) {
    if (!aFunction || !aFunction->isKind(PNK::Function)) return nullptr;
    ParseNode* list = aFunction->u.function.body;
    if (!list || !list->isKind(PNK::ParamsBody) || !list->u.list.head) return nullptr;
    ParseNode* body = list->u.list.head;
    while (body->next) body = body->next;
    return body->isKind(PNK::StatementList) ? body : nullptr;
  }

  bool classMember(ParseNode* aMember) {
    if (aMember->isKind(PNK::LexicalScope)) aMember = aMember->u.scope.body;
    Span span = SpanOf(aMember);
    switch (aMember->kind) {
      case PNK::ClassStaticBlock: {
        ParseNode* list = functionBodyList(aMember->u.kids.kid1);
        if (!list) return badNode();
        return blockOf(list) && b.node(NodeType::StaticClassBlock, &span, {"body"});
      }
      case PNK::FieldDefinition: {
        if (!propertyKey(aMember->u.kids.kid1)) return false;
        ParseNode* list = functionBodyList(aMember->u.kids.kid2);
        ParseNode* statement = list ? list->u.list.head : nullptr;
        ParseNode* init = statement && statement->isKind(PNK::ExpressionStatement)
                              ? statement->u.kids.kid1
                              : nullptr;
        if (!init || !init->isKind(PNK::Initialization)) return badNode();
        ParseNode* value = init->u.kids.kid2;
        bool ok = value->isKind(PNK::RawUndefined) ? b.pushNull() : expression(value);
        return ok && b.node(NodeType::ClassField, &span, {"name", "init"});
      }
      case PNK::MethodDefinition: {
        uint8_t flags = aMember->flags;
        const char* kind = flags & frontend::kMemberGetter   ? "get"
                           : flags & frontend::kMemberSetter ? "set"
                                                             : "method";
        return propertyKey(aMember->u.kids.kid1) &&
               function(aMember->u.kids.kid2, NodeType::FunctionExpression) &&
               b.pushString(kind) && b.pushBool(flags & frontend::kMemberStatic) &&
               b.node(NodeType::ClassMethod, &span, {"name", "body", "kind", "static"});
      }
      default:
        return badNode();
    }
  }

  bool classDefinition(ParseNode* aNode, bool aExpression) {
    if (!stackOk()) return false;
    Span span = SpanOf(aNode);
    ParseNode* bindings = aNode->u.kids.kid1;
    if (!(bindings ? name(bindings->u.kids.kid2) : b.pushNull())) return false;
    if (!optional(aNode->u.kids.kid2, &SyntaxTreeSerializer::expression)) return false;
    ParseNode* members = aNode->u.kids.kid3;
    while (members && (members->isKind(PNK::LexicalScope) || members->isKind(PNK::ScopedClassBody))) {
      members = members->u.scope.body;
    }
    if (!members || !members->isKind(PNK::ClassElementList)) return badNode();
    size_t base = b.depth();
    for (ParseNode* m = members->u.list.head; m; m = m->next) {
      ParseNode* member = m->isKind(PNK::LexicalScope) ? m->u.scope.body : m;
      if (member->isKind(PNK::DefaultConstructorDefinition)) continue;
      if (!classMember(member)) return false;
    }
    return b.array(base) &&
           b.node(aExpression ? NodeType::ClassExpression : NodeType::ClassStatement, &span,
                  {"id", "superClass", "body"});
  }

  // ---- Expressions ----

  bool literal(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    bool ok;
    switch (aNode->kind) {
      case PNK::NumberLiteral:
        ok = b.push(NumberValue(aNode->u.number.value));
        break;
      case PNK::BigIntLiteral: {
        EngineVector<char16_t, 32> digits;
        uint32_t end = aNode->end > aNode->begin ? aNode->end - 1 : aNode->begin;
        for (uint32_t i = aNode->begin; i < end && i < mLength; ++i) {
          if (mChars[i] != '_' && !digits.Append(mChars[i])) {
            mCx->ReportOutOfMemory();
            return false;
          }
        }
        JS::BigInt* value =
            BigIntFromSourceLiteral(mCx, std::span<const char16_t>(digits.Begin(), digits.Length()));
        ok = value && b.push(JS::BigIntValue(value));
        break;
      }
      case PNK::StringLiteral:
      case PNK::TemplateString:
        ok = atomValue(aNode->u.name.atom);
        break;
      case PNK::RegExpLiteral: {
        ok = atomValue(aNode->u.regExp.pattern);
        if (!ok) return false;
        JSObject* regExp =
            NewRegExpLiteralObject(mCx, b.top().ToString(), aNode->u.regExp.regExpFlags);
        if (!regExp) return false;
        b.popTo(b.depth() - 1);
        ok = b.push(JS::ObjectValue(regExp));
        break;
      }
      case PNK::True:
      case PNK::False:
        ok = b.pushBool(aNode->isKind(PNK::True));
        break;
      case PNK::Null:
        ok = b.pushNull();
        break;
      case PNK::RawUndefined:
        ok = b.push(JS::UndefinedValue());
        break;
      default:
        return badNode();
    }
    return ok && b.node(NodeType::Literal, &span, {"value"});
  }

  bool propertyKey(ParseNode* aKey) {
    switch (aKey->kind) {
      case PNK::NumberLiteral:
      case PNK::BigIntLiteral:
      case PNK::StringLiteral:
        return literal(aKey);
      case PNK::PropertyName:
      case PNK::PrivateName:
        return name(aKey);
      case PNK::ComputedPropertyName:
        return expression(aKey);
      default:
        return badNode();
    }
  }

  bool arguments(ParseNode* aList) {
    if (!aList) return b.array(b.depth());
    return expressions(aList->u.list.head);
  }

  bool memberObject(ParseNode* aObject) {
    if (aObject->isKind(PNK::SuperBase)) {
      Span span = SpanOf(aObject);
      return b.node(NodeType::Super, &span, {});
    }
    return expression(aObject);
  }

  bool callSiteObject(ParseNode* aSite) {
    Span span = SpanOf(aSite);
    size_t base = b.depth();
    for (ParseNode* s = aSite->u.list.head; s; s = s->next) {
      if (!rawTemplateText(s)) return false;
    }
    if (!b.array(base)) return false;
    base = b.depth();
    for (ParseNode* s = aSite->u.list.head; s; s = s->next) {
      // A part with an escape that cooks to nothing has an undefined cooked value.
      bool cooked = s->isKind(PNK::TemplateString) && s->u.name.atom != frontend::kNullAtom &&
                    !hasInvalidEscape(s);
      if (!(cooked ? atomValue(s->u.name.atom) : b.push(JS::UndefinedValue()))) return false;
    }
    return b.array(base) && b.node(NodeType::CallSiteObject, &span, {"raw", "cooked"});
  }

  static bool IsHex(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Whether the part's text holds an escape that a template without a tag rejects: \x and \u
  // without their digits, a code point above 10FFFF, \0 before a digit, \1 to \9.
  bool hasInvalidEscape(const ParseNode* aPart) {
    uint32_t end = aPart->end < mLength ? aPart->end : uint32_t(mLength);
    for (uint32_t i = aPart->begin + 1; i + 1 < end; ++i) {
      if (mChars[i] != '\\') continue;
      char16_t c = mChars[++i];
      auto hexRun = [&](uint32_t aFrom, uint32_t aCount) {
        for (uint32_t j = 0; j < aCount; ++j) {
          if (aFrom + j >= end || !IsHex(mChars[aFrom + j])) return false;
        }
        return true;
      };
      if (c == 'x') {
        if (!hexRun(i + 1, 2)) return true;
      } else if (c == 'u') {
        if (i + 1 < end && mChars[i + 1] == '{') {
          uint32_t j = i + 2;
          uint32_t value = 0;
          for (; j < end && IsHex(mChars[j]); ++j) {
            uint32_t digit = mChars[j] <= '9' ? mChars[j] - '0' : (mChars[j] | 0x20) - 'a' + 10;
            value = value * 16 + digit;
            if (value > 0x10FFFF) return true;
          }
          if (j == i + 2 || j >= end || mChars[j] != '}') return true;
        } else if (!hexRun(i + 1, 4)) {
          return true;
        }
      } else if (c == '0') {
        if (i + 1 < end && mChars[i + 1] >= '0' && mChars[i + 1] <= '9') return true;
      } else if (c >= '1' && c <= '9') {
        return true;
      }
    }
    return false;
  }

  // The source text of a template part between its delimiters, line breaks normalised to LF.
  bool rawTemplateText(ParseNode* aPart) {
    uint32_t begin = aPart->begin;
    uint32_t end = aPart->end < mLength ? aPart->end : uint32_t(mLength);
    if (begin < end && (mChars[begin] == '`' || mChars[begin] == '}')) ++begin;
    if (end > begin && mChars[end - 1] == '`') {
      --end;
    } else if (end >= begin + 2 && mChars[end - 1] == '{' && mChars[end - 2] == '$') {
      end -= 2;
    }
    EngineVector<char16_t, 32> raw;
    for (uint32_t i = begin; i < end; ++i) {
      char16_t c = mChars[i];
      if (c == '\r') {
        if (i + 1 < end && mChars[i + 1] == '\n') ++i;
        c = '\n';
      }
      if (!raw.Append(c)) {
        mCx->ReportOutOfMemory();
        return false;
      }
    }
    JSAtom* atom = AtomizeTwoByteChars(mCx, raw.Begin(), raw.Length());
    return atom && b.push(JS::StringValue(atom));
  }

  bool objectLiteral(ParseNode* aNode) {
    Span span = SpanOf(aNode);
    size_t base = b.depth();
    for (ParseNode* m = aNode->u.list.head; m; m = m->next) {
      Span memberSpan = SpanOf(m);
      bool ok;
      if (m->isKind(PNK::Spread)) {
        ok = expression(m);
      } else if (m->isKind(PNK::PropertyDefinition) || m->isKind(PNK::Shorthand)) {
        bool shorthand = m->isKind(PNK::Shorthand);
        uint8_t accessor = shorthand ? 0 : (m->flags & 0x38);
        if (!shorthand && !accessor && isProtoKey(m->u.kids.kid1)) {
          ok = expression(m->u.kids.kid2) &&
               b.node(NodeType::PrototypeMutation, &memberSpan, {"value"});
        } else {
          const char* kind = accessor == 0x08 ? "get" : accessor == 0x10 ? "set" : "init";
          ok = propertyKey(m->u.kids.kid1) && expression(m->u.kids.kid2) &&
               b.pushString(kind) && b.pushBool(accessor == 0x20) && b.pushBool(shorthand) &&
               b.node(NodeType::Property, &memberSpan,
                      {"key", "value", "kind", "method", "shorthand"});
        }
      } else {
        return badNode();
      }
      if (!ok) return false;
    }
    return b.array(base) && b.node(NodeType::ObjectExpression, &span, {"properties"});
  }

  bool leftChain(ParseNode* aNode) {
    uint16_t index = uint16_t(aNode->kind) - uint16_t(PNK::CoalesceOperator);
    bool logical = aNode->isKind(PNK::CoalesceOperator) || aNode->isKind(PNK::LogicalOr) ||
                   aNode->isKind(PNK::LogicalAnd);
    if (!logical && !(kBinaryOperatorMask & (1u << index))) return badNode();
    const char* op = aNode->isKind(PNK::CoalesceOperator) ? "??"
                     : aNode->isKind(PNK::LogicalOr)      ? "||"
                     : aNode->isKind(PNK::LogicalAnd)     ? "&&"
                                                          : kNames[kBinaryBase + kBinaryOperators[index]];
    ParseNode* first = aNode->u.list.head;
    if (!first || !first->next) return badNode();
    if (!expression(first)) return false;
    for (ParseNode* e = first->next; e; e = e->next) {
      Span span{aNode->begin, e->end};
      // The operator goes below the accumulated left side: fields are operator, left, right.
      if (!b.pushString(op)) return false;
      b.swapTop();
      if (!expression(e) ||
          !b.node(logical ? NodeType::LogicalExpression : NodeType::BinaryExpression, &span,
                  {"operator", "left", "right"})) {
        return false;
      }
    }
    return true;
  }

  bool rightChain(ParseNode* aNode) {
    EngineVector<ParseNode*, 8> operands;
    for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
      if (!operands.Append(e)) {
        mCx->ReportOutOfMemory();
        return false;
      }
    }
    if (operands.Length() < 2) return badNode();
    // a ** b ** c is a ** (b ** c): the operator strings and left operands go down first, the
    // innermost right side last, and the nodes close from the inside out.
    for (size_t i = 0; i + 1 < operands.Length(); ++i) {
      if (!b.pushString("**") || !expression(operands[i])) return false;
    }
    if (!expression(operands[operands.Length() - 1])) return false;
    for (size_t i = operands.Length() - 1; i > 0; --i) {
      Span span{operands[i - 1]->begin, aNode->end};
      if (!b.node(NodeType::BinaryExpression, &span, {"operator", "left", "right"})) return false;
    }
    return true;
  }

  bool metaProperty(const char* aMeta, const char* aProperty, const Span& aSpan) {
    size_t metaLength = strlen(aMeta);
    size_t propertyLength = strlen(aProperty);
    Span meta{aSpan.begin, uint32_t(aSpan.begin + metaLength)};
    Span property{aSpan.end >= propertyLength ? uint32_t(aSpan.end - propertyLength) : aSpan.end,
                  aSpan.end};
    return identifierText(aMeta, meta) && identifierText(aProperty, property) &&
           b.node(NodeType::MetaProperty, &aSpan, {"meta", "property"});
  }

  bool expression(ParseNode* aNode) {
    if (!stackOk()) return false;
    Span span = SpanOf(aNode);
    uint16_t kind = uint16_t(aNode->kind);
    if (frontend::IsBinaryOperatorKind(aNode->kind)) {
      return aNode->isKind(PNK::Exponentiation) ? rightChain(aNode) : leftChain(aNode);
    }
    if (frontend::IsAssignmentKind(aNode->kind) || aNode->isKind(PNK::Initialization)) {
      unsigned op = aNode->isKind(PNK::Initialization)
                        ? 0
                        : kAssignmentOperators[kind - uint16_t(PNK::Assignment)];
      return b.pushName(kAssignmentBase + op) && pattern(aNode->u.kids.kid1) &&
             expression(aNode->u.kids.kid2) &&
             b.node(NodeType::AssignmentExpression, &span, {"operator", "left", "right"});
    }
    ParseNode* k1 = nullptr;
    ParseNode* k2 = nullptr;
    ParseNode* k3 = nullptr;
    frontend::NodeShape shape = aNode->shape();
    if (shape == frontend::NodeShape::OneChild || shape == frontend::NodeShape::TwoChild ||
        shape == frontend::NodeShape::ThreeChild) {
      k1 = aNode->u.kids.kid1;
      k2 = aNode->u.kids.kid2;
      k3 = aNode->u.kids.kid3;
    }
    auto unary = [&](unsigned aOperator) {
      return b.pushName(kUnaryBase + aOperator) && expression(k1) && b.pushBool(true) &&
             b.node(NodeType::UnaryExpression, &span, {"operator", "argument", "prefix"});
    };
    auto update = [&](bool aIncrement, bool aPrefix) {
      return b.pushString(aIncrement ? "++" : "--") && expression(k1) && b.pushBool(aPrefix) &&
             b.node(NodeType::UpdateExpression, &span, {"operator", "argument", "prefix"});
    };
    auto call = [&](NodeType aType) {
      bool ok = aNode->isKind(PNK::SuperCall) ? memberObject(k1) : expression(k1);
      return ok && arguments(k2) && b.node(aType, &span, {"callee", "arguments"});
    };
    switch (aNode->kind) {
      case PNK::CommaExpression:
        return expressions(aNode->u.list.head) &&
               b.node(NodeType::SequenceExpression, &span, {"expressions"});
      case PNK::ConditionalExpression:
        return expression(k1) && expression(k2) && expression(k3) &&
               b.node(NodeType::ConditionalExpression, &span,
                      {"test", "consequent", "alternate"});
      case PNK::UnaryPlus:
        return unary(2);
      case PNK::UnaryMinus:
        return unary(1);
      case PNK::DeleteName:
      case PNK::DeleteProperty:
      case PNK::DeleteElement:
      case PNK::DeleteExpression:
        return unary(0);
      case PNK::TypeOfName:
      case PNK::TypeOfExpression:
        return unary(5);
      case PNK::VoidOperator:
        return unary(6);
      case PNK::LogicalNot:
        return unary(3);
      case PNK::BitwiseNot:
        return unary(4);
      case PNK::AwaitOperator:
        return unary(7);
      case PNK::PreIncrement:
        return update(true, true);
      case PNK::PostIncrement:
        return update(true, false);
      case PNK::PreDecrement:
        return update(false, true);
      case PNK::PostDecrement:
        return update(false, false);
      case PNK::DotAccess:
      case PNK::ArgumentsLength:
      case PNK::OptionalDotAccess:
        return memberObject(k1) && identifier(k2->u.name.atom, nullptr) && b.pushBool(false) &&
               b.node(aNode->isKind(PNK::OptionalDotAccess) ? NodeType::OptionalMemberExpression
                                                           : NodeType::MemberExpression,
                      &span, {"object", "property", "computed"});
      case PNK::ElementAccess:
      case PNK::OptionalElementAccess:
      case PNK::PrivateMemberAccess:
      case PNK::OptionalPrivateMemberAccess: {
        bool optionalForm = aNode->isKind(PNK::OptionalElementAccess) ||
                            aNode->isKind(PNK::OptionalPrivateMemberAccess);
        return memberObject(k1) && expression(k2) && b.pushBool(true) &&
               b.node(optionalForm ? NodeType::OptionalMemberExpression
                                   : NodeType::MemberExpression,
                      &span, {"object", "property", "computed"});
      }
      case PNK::OptionalChain:
        return expression(k1) && b.node(NodeType::OptionalExpression, &span, {"expression"});
      case PNK::OptionalCall:
        return call(NodeType::OptionalCallExpression);
      case PNK::Call:
      case PNK::SuperCall:
        return call(NodeType::CallExpression);
      case PNK::New:
        return call(NodeType::NewExpression);
      case PNK::TaggedTemplate: {
        if (!expression(k1)) return false;
        ParseNode* site = k2 ? k2->u.list.head : nullptr;
        if (!site || !site->isKind(PNK::CallSiteObject)) return badNode();
        size_t base = b.depth();
        if (!callSiteObject(site)) return false;
        for (ParseNode* a = site->next; a; a = a->next) {
          if (!expression(a)) return false;
        }
        return b.array(base) && b.node(NodeType::TaggedTemplate, &span, {"callee", "arguments"});
      }
      case PNK::SetThis:
        return expression(k2);
      case PNK::ArrayLiteral: {
        size_t base = b.depth();
        for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
          if (!(e->isKind(PNK::Elision) ? b.pushNull() : expression(e))) return false;
        }
        return b.array(base) && b.node(NodeType::ArrayExpression, &span, {"elements"});
      }
      case PNK::ObjectLiteral:
        return objectLiteral(aNode);
      case PNK::Name:
      case PNK::PrivateName:
        return name(aNode);
      case PNK::ComputedPropertyName:
        return expression(k1) && b.node(NodeType::ComputedName, &span, {"name"});
      case PNK::NumberLiteral:
      case PNK::BigIntLiteral:
      case PNK::StringLiteral:
      case PNK::TemplateString:
      case PNK::RegExpLiteral:
      case PNK::True:
      case PNK::False:
      case PNK::Null:
      case PNK::RawUndefined:
        return literal(aNode);
      case PNK::TemplateLiteral:
        return expressions(aNode->u.list.head) &&
               b.node(NodeType::TemplateLiteral, &span, {"elements"});
      case PNK::CallSiteObject:
        return callSiteObject(aNode);
      case PNK::This:
        return b.node(NodeType::ThisExpression, &span, {});
      case PNK::Function:
        return function(aNode, NodeType::FunctionExpression);
      case PNK::DeleteOptionalChain:
        return expression(k1) && b.node(NodeType::DeleteOptionalExpression, &span, {"expression"});
      case PNK::Yield:
      case PNK::YieldStar:
        return optional(k1, &SyntaxTreeSerializer::expression) &&
               b.pushBool(aNode->isKind(PNK::YieldStar)) &&
               b.node(NodeType::YieldExpression, &span, {"argument", "delegate"});
      case PNK::Spread:
        return expression(k1) && b.node(NodeType::SpreadExpression, &span, {"expression"});
      case PNK::ClassDeclaration:
        return classDefinition(aNode, true);
      case PNK::NewTarget:
        return metaProperty("new", "target", span);
      case PNK::ImportMeta:
        return metaProperty("import", "meta", span);
      case PNK::CallImport:
      case PNK::CallImportSource: {
        Span ident{span.begin, span.begin + 6};
        bool source = aNode->isKind(PNK::CallImportSource);
        if (!identifierText("import", ident)) return false;
        if (source && !identifierText("source", ident)) return false;
        size_t base = b.depth();
        if (!expression(k1)) return false;
        if (k2 && !k2->isKind(PNK::Placeholder) && !expression(k2)) return false;
        if (!b.array(base)) return false;
        return source ? b.node(NodeType::CallImportSource, &span, {"meta", "property", "arguments"})
                      : b.node(NodeType::CallImport, &span, {"ident", "arguments"});
      }
      default:
        return badNode();
    }
  }

  // ---- Patterns ----

  bool pattern(ParseNode* aNode) {
    if (!stackOk()) return false;
    Span span = SpanOf(aNode);
    if (aNode->isKind(PNK::ArrayLiteral)) {
      size_t base = b.depth();
      for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
        bool ok;
        if (e->isKind(PNK::Elision)) {
          ok = b.pushNull();
        } else if (e->isKind(PNK::Spread)) {
          Span spreadSpan = SpanOf(e);
          ok = pattern(e->u.kids.kid1) &&
               b.node(NodeType::SpreadExpression, &spreadSpan, {"expression"});
        } else {
          ok = pattern(e);
        }
        if (!ok) return false;
      }
      return b.array(base) && b.node(NodeType::ArrayPattern, &span, {"elements"});
    }
    if (aNode->isKind(PNK::ObjectLiteral)) {
      size_t base = b.depth();
      for (ParseNode* m = aNode->u.list.head; m; m = m->next) {
        Span memberSpan = SpanOf(m);
        bool ok;
        if (m->isKind(PNK::Spread)) {
          ok = pattern(m->u.kids.kid1) &&
               b.node(NodeType::SpreadExpression, &memberSpan, {"expression"});
        } else if (m->isKind(PNK::PropertyDefinition) || m->isKind(PNK::Shorthand)) {
          bool shorthand = m->isKind(PNK::Shorthand);
          if (!shorthand && (m->flags & 0x38)) return badNode();
          if (!shorthand && isProtoKey(m->u.kids.kid1)) {
            ok = b.pushString("__proto__") &&
                 b.node(NodeType::Literal, &memberSpan, {"value"});
          } else {
            ok = propertyKey(m->u.kids.kid1);
          }
          ok = ok && pattern(m->u.kids.kid2) && b.pushString("init") && b.pushBool(shorthand) &&
               b.node(NodeType::PatternProperty, &memberSpan,
                      {"key", "value", "kind", "shorthand"});
        } else {
          return badNode();
        }
        if (!ok) return false;
      }
      return b.array(base) && b.node(NodeType::ObjectPattern, &span, {"properties"});
    }
    return expression(aNode);
  }

  JSContext* mCx;
  frontend::ParserAtomTable* mAtoms;
  const char16_t* mChars;
  size_t mLength;
  SyntaxTreeBuilder& b;
};

// ---- Options ----

// [[HasProperty]], then [[Get]] only when the property is there.
bool ReadOptionOrDefault(JSContext* aCx, JSObject* aOptions, const char* aName,
                         const JS::Value& aDefault, JS::Value* aOut) {
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  PropertyKey key = PropertyKey::NonIntAtom(atom);
  bool found = false;
  if (!ObjectHas(aCx, aOptions, key, &found)) return false;
  if (!found) {
    *aOut = aDefault;
    return true;
  }
  return ObjectGet(aCx, aOptions, key, JS::ObjectValue(aOptions), aOut);
}

bool StringEquals(JSContext* aCx, JSString* aString, const char* aText, bool* aEqual) {
  JSString* flat = FlattenString(aCx, aString);
  if (!flat) return false;
  size_t length = strlen(aText);
  *aEqual = flat->Length() == length;
  for (size_t i = 0; *aEqual && i < length; ++i) {
    *aEqual = flat->CharAt(i) == char16_t(uint8_t(aText[i]));
  }
  return true;
}

// UTF-8 bytes of a string (lone surrogates become U+FFFD).
bool Utf8Of(JSContext* aCx, JSString* aString, std::string* aOut) {
  JSString* flat = FlattenString(aCx, aString);
  if (!flat) return false;
  uint32_t length = flat->Length();
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t c = flat->CharAt(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      uint32_t d = flat->CharAt(i + 1);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    if (c < 0x80) {
      *aOut += char(c);
    } else if (c < 0x800) {
      *aOut += char(0xC0 | (c >> 6));
      *aOut += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *aOut += char(0xE0 | (c >> 12));
      *aOut += char(0x80 | ((c >> 6) & 0x3F));
      *aOut += char(0x80 | (c & 0x3F));
    } else {
      *aOut += char(0xF0 | (c >> 18));
      *aOut += char(0x80 | ((c >> 12) & 0x3F));
      *aOut += char(0x80 | ((c >> 6) & 0x3F));
      *aOut += char(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// A plain Error with the text as its message; always false.
bool ReportPlainError(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return false;
}

}  // namespace

bool ReflectParse(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (aArgc < 1) {
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, "Reflect.parse", "1", "", "0");
  }
  Rooted<JS::Value> sourceText(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  {
    JSString* text = ConvertValueToString(aCx, call.arg(0));
    if (!text) return false;
    sourceText.set(JS::StringValue(text));
  }

  bool locations = true;
  std::string fileName;
  bool haveFileName = false;
  uint32_t line = 1;
  bool module = false;
  JS::Value options = call.arg(1);
  if (!options.IsNullOrUndefined()) {
    if (!options.IsObject()) {
      return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, -1, options, nullptr,
                                            "not an object");
    }
    Rooted<JS::Value> holder(aCx->runtime(), RootKind::Value, options);
    JS::Value value;
    if (!ReadOptionOrDefault(aCx, holder.get().ToObjectOrNull(), "loc", JS::BooleanValue(true),
                             &value)) {
      return false;
    }
    locations = ConvertValueToBoolean(value);
    if (locations) {
      if (!ReadOptionOrDefault(aCx, holder.get().ToObjectOrNull(), "source", JS::NullValue(),
                               &value)) {
        return false;
      }
      if (!value.IsNullOrUndefined()) {
        JSString* name = ConvertValueToString(aCx, value);
        if (!name || !Utf8Of(aCx, name, &fileName)) return false;
        haveFileName = true;
      }
      if (!ReadOptionOrDefault(aCx, holder.get().ToObjectOrNull(), "line", JS::Int32Value(1),
                               &value)) {
        return false;
      }
      int32_t number = 0;
      if (value.IsInt32()) {
        number = value.ToInt32();
      } else if (!ConvertValueToInt32(aCx, value, &number)) {
        return false;
      }
      line = uint32_t(number);
    }
    JSAtom* script = Atomize(aCx, "script", 6);
    if (!script ||
        !ReadOptionOrDefault(aCx, holder.get().ToObjectOrNull(), "target",
                             JS::StringValue(script), &value)) {
      return false;
    }
    if (!value.IsString()) {
      return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, -1, value, nullptr,
                                            "not 'script' or 'module'");
    }
    bool isScript = false, isModule = false;
    if (!StringEquals(aCx, value.ToString(), "script", &isScript) ||
        !StringEquals(aCx, value.ToString(), "module", &isModule)) {
      return false;
    }
    if (!isScript && !isModule) {
      return ReportPlainError(aCx, "Bad target value, expected 'script' or 'module'");
    }
    module = isModule;
  }

  // The characters as UTF-16.
  JSString* flat = FlattenString(aCx, sourceText.get().ToString());
  if (!flat) return false;
  std::u16string chars;
  chars.reserve(flat->Length());
  for (uint32_t i = 0; i < flat->Length(); ++i) chars += flat->CharAt(i);

  CompilationContext fc;
  fc.BindToJSContext(aCx);
  bool ok = false;
  {
    frontend::ParserAtomTable atoms(&fc);
    frontend::NodeArena arena(&fc);
    frontend::ParserOptions parserOptions;
    parserOptions.goal = module ? frontend::ParseGoal::Module : frontend::ParseGoal::Script;
    parserOptions.tokenizer.fileName = haveFileName ? fileName.c_str() : nullptr;
    parserOptions.tokenizer.lineNumber = line;
    parserOptions.tokenizer.columnNumber = 1;
    parserOptions.tokenizer.allowHTMLComments = !module;
    frontend::Parser<char16_t> parser(&fc, &atoms, &arena, parserOptions, chars.data(),
                                      chars.size());
    ParseNode* root = parser.ParseScript();
    if (root) {
      JSString* sourceName = nullptr;
      if (haveFileName) {
        sourceName = NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(fileName.data()),
                                         fileName.size());
        if (!sourceName) return false;
      }
      SyntaxTreeBuilder builder(aCx, &parser.tokens(), locations);
      SyntaxTreeSerializer serializer(aCx, &atoms, chars.data(), chars.size(), &builder);
      ok = builder.init(sourceName) && serializer.program(root);
      call.setResult(ok ? builder.top() : JS::NullValue());
    }
  }
  // A syntax error, a warning or an out-of-memory the parse recorded reaches the context here.
  if (!fc.ConvertToRuntimeErrors(aCx, CompilationContext::WarningMode::Report)) {
    return false;
  }
  return ok;
}

}  // namespace js

bool JS_InitReflectParse(JSContext* aCx, JSObject* aGlobal) {
  using namespace js;
  JSAtom* reflectName = Atomize(aCx, "Reflect", 7);
  if (!reflectName) return false;
  JS::Value reflect;
  if (!ObjectGet(aCx, aGlobal, PropertyKey::NonIntAtom(reflectName), JS::ObjectValue(aGlobal),
                 &reflect)) {
    return false;
  }
  if (!reflect.IsObject()) {
    return js::ReportPlainError(aCx, "%s",
                            "JS_InitReflectParse must be called during global initialization");
  }
  JSAtom* parseName = Atomize(aCx, "parse", 5);
  return parseName && DefineFunctionProperty(aCx, reflect.ToObjectOrNull(),
                                             PropertyKey::NonIntAtom(parseName), ReflectParse, 1,
                                             0) != nullptr;
}
