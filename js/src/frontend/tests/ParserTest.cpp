/*
 * Runs short JavaScript snippets through the parser and the constant folder, then compares the
 * results with tables of expected trees, error numbers and positions, function boxes and class
 * scopes. Tree and error tests go through Parse, which parses each snippet as bytes and again as
 * char16_t units and reduces the result to an Outcome. Tests that inspect boxes, scopes or keys
 * build their own parser instead, because they follow pointers into the context, atom table and
 * arena and must do so while those are alive. Folded adds the folding pass between the parse and
 * the dump. Every parse builds a new context, so no case depends on one that ran before it.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/FoldConstants.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/Parser.h"
#include "js/src/vm/EngineMessages.h"

namespace js::frontend {
namespace {

// Result of one parse in plain values, so that it outlives the parser and arena it came from.
// After a successful parse only ok and tree are set; after a failed one tree stays empty and the
// other three describe the error.
struct Outcome {
  bool ok = false;
  std::string tree;
  // Stays 0 when the parse succeeds, which is why a 0 in the error tables can stand for "parses".
  unsigned number = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

// Turns each byte into exactly one char16_t, so a source offset means the same place in both
// encodings and the dumped trees can be compared as text. Iterating as unsigned char keeps a byte
// of 0x80 or above from being sign-extended on platforms where char is signed.
std::u16string Widen(const std::string& aText) {
  std::u16string out;
  for (unsigned char c : aText) out += char16_t(c);  // the snippets are ASCII
  return out;
}

// Parses one buffer with a context of its own and copies whatever the tests need into an Outcome
// before returning. The length is passed explicitly, so the buffer needs no terminator. Only the
// deep-nesting test passes a stack limit; all other callers leave it at 0.
template <typename Unit>
Outcome ParseUnits(const Unit* aUnits, size_t aLength, bool aStrict, uintptr_t aStackLimit = 0) {
  // The declaration order matters: the atom table, the arena and the parser hold pointers to what
  // is declared above them, and locals are destroyed in reverse order, so the context goes last.
  CompilationContext cx;
  cx.SetStackLimit(aStackLimit);
  ParserAtomTable atoms(&cx);
  NodeArena arena(&cx);
  ParserOptions options;
  options.strict = aStrict;
  Parser<Unit> parser(&cx, &atoms, &arena, options, aUnits, aLength);
  ParseNode* root = parser.ParseScript();
  Outcome out;
  out.ok = root != nullptr;
  // Both branches check that the returned root and the context agree: a tree means no recorded
  // error, and a null root means there is one. A parser that returned null silently, or returned a
  // tree after reporting, would fail here whatever the snippet.
  if (root) {
    EngineVector<char, 256> text;
    EXPECT_TRUE(DumpParseTree(root, atoms, &text));
    // The dump has to happen here, since root points into the arena, which is gone once this
    // function returns. The text is taken by length, not as a terminated string.
    out.tree.assign(text.Begin(), text.Length());
    EXPECT_FALSE(cx.HadErrors());
  } else {
    EXPECT_TRUE(cx.HadErrors());
    // The guard matters when the expectation above has already failed: EXPECT does not stop the
    // function, and a null record would otherwise be dereferenced. The number then stays 0 and the
    // caller's comparison fails too.
    if (const CompileErrorRecord* e = cx.Error()) {
      out.number = e->errorNumber;
      out.line = e->lineNumber;
      out.column = e->columnNumber;
    }
  }
  return out;
}

// Parses the source in both encodings and requires the same success, tree and error number from
// each. Line and column are not compared, and the narrow result is the one returned, so the
// positions in the error tables are checked against the byte parse only.
Outcome Parse(const std::string& aSource, bool aStrict = false) {
  // std::string stores plain char, while the one-byte parser is instantiated for unsigned char,
  // hence the cast. aSource outlives the call, so the pointer stays valid throughout the parse.
  Outcome narrow = ParseUnits(reinterpret_cast<const unsigned char*>(aSource.data()),
                              aSource.size(), aStrict);
  std::u16string wide = Widen(aSource);
  Outcome w = ParseUnits(wide.data(), wide.size(), aStrict);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns an Outcome. The source is streamed so that a failure names its snippet.
  EXPECT_EQ(narrow.ok, w.ok) << aSource;
  EXPECT_EQ(narrow.tree, w.tree) << aSource;
  EXPECT_EQ(narrow.number, w.number) << aSource;
  return narrow;
}

// Trees ----------------------------------------------------------------------------------------

struct TreeCase {
  const char* source;
  const char* tree;
};

// The statement list of the script is stripped: each expected tree is its only statement.
std::string OnlyStatement(const std::string& aTree) {
  // Skips two spaces, the one after the kind name and the one after the span, and drops the final
  // parenthesis. For "(StatementList 0-1 (EmptyStatement 0-1))", 40 characters long, the spaces
  // are at 14 and 18, so the result is the 20 characters from 19 on. If the script had two
  // statements, both would remain and the comparison with a single expected tree would fail.
  size_t open = aTree.find(' ', 1);
  open = aTree.find(' ', open + 1);
  return aTree.substr(open + 1, aTree.size() - open - 2);
}

// Compares whole dumps, so a wrong kind, span, child order or missing child all show up as a text
// difference.
TEST(ParserTrees, EveryShapeFromSnippets) {
  // Spans are zero-based and exclude the end offset: in "a, b" the second name is 3-4. A
  // statement's closing semicolon is left out, so "while (a) break;" spans 0-15 of its 16
  // characters, and an absent child is printed as null. Chains of one left-associative operator
  // form a flat list, as in "1 + 2 + 3" with three children, while "a ** b ** c" nests to the
  // right, with the inner node at 5-11.
  const TreeCase cases[] = {
      {";", "(EmptyStatement 0-1)"},
      {"a", "(ExpressionStatement 0-1 (Name 0-1 \"a\"))"},
      {"a, b", "(ExpressionStatement 0-4 (CommaExpression 0-4 (Name 0-1 \"a\") (Name 3-4 \"b\")))"},
      {"a ? b : c",
       "(ExpressionStatement 0-9 (ConditionalExpression 0-9 (Name 0-1 \"a\") (Name 4-5 \"b\") "
       "(Name 8-9 \"c\")))"},
      {"1 + 2 + 3",
       "(ExpressionStatement 0-9 (Addition 0-9 (NumberLiteral 0-1 1) (NumberLiteral 4-5 2) "
       "(NumberLiteral 8-9 3)))"},
      {"a * b + c",
       "(ExpressionStatement 0-9 (Addition 0-9 (Multiplication 0-5 (Name 0-1 \"a\") (Name 4-5 "
       "\"b\")) (Name 8-9 \"c\")))"},
      {"a ** b ** c",
       "(ExpressionStatement 0-11 (Exponentiation 0-11 (Name 0-1 \"a\") (Exponentiation 5-11 "
       "(Name 5-6 \"b\") (Name 10-11 \"c\"))))"},
      {"x = y += 1",
       "(ExpressionStatement 0-10 (Assignment 0-10 (Name 0-1 \"x\") (AdditionAssignment 4-10 "
       "(Name 4-5 \"y\") (NumberLiteral 9-10 1))))"},
      {"-x++", "(ExpressionStatement 0-4 (UnaryMinus 0-4 (PostIncrement 1-4 (Name 1-2 \"x\"))))"},
      {"--a.b",
       "(ExpressionStatement 0-5 (PreDecrement 0-5 (DotAccess 2-5 (Name 2-3 \"a\") "
       "(PropertyName 4-5 \"b\"))))"},
      {"a[0](1)",
       "(ExpressionStatement 0-7 (Call 0-7 (ElementAccess 0-4 (Name 0-1 \"a\") (NumberLiteral "
       "2-3 0)) (ArgumentList 4-7 (NumberLiteral 5-6 1))))"},
      {"new A", "(ExpressionStatement 0-5 (New 0-5 (Name 4-5 \"A\") (ArgumentList 5-5)))"},
      {"a?.b.c",
       "(ExpressionStatement 0-6 (OptionalChain 0-6 (OptionalDotAccess 0-6 (OptionalDotAccess "
       "0-4 (Name 0-1 \"a\") (PropertyName 3-4 \"b\")) (PropertyName 5-6 \"c\"))))"},
      {"a?.[1]?.()",
       "(ExpressionStatement 0-10 (OptionalChain 0-10 (OptionalCall 0-10 (OptionalElementAccess "
       "0-6 (Name 0-1 \"a\") (NumberLiteral 4-5 1)) (ArgumentList 8-10))))"},
      {"[, ...a]",
       "(ExpressionStatement 0-8 (ArrayLiteral 0-8 (Elision 1-2) (Spread 3-7 (Name 6-7 "
       "\"a\"))))"},
      {"({a, b: 1, [c]: 2})",
       "(ExpressionStatement 0-19 (ObjectLiteral 1-18 (Shorthand 2-3 (PropertyName 2-3 \"a\") "
       "(Name 2-3 \"a\")) (PropertyDefinition 5-9 (PropertyName 5-6 \"b\") (NumberLiteral 8-9 "
       "1)) (PropertyDefinition 11-17 (ComputedPropertyName 11-14 (Name 12-13 \"c\")) "
       "(NumberLiteral 16-17 2))))"},
      {"`a${b}c`",
       "(ExpressionStatement 0-8 (TemplateLiteral 0-8 (TemplateString 0-4 \"a\") (Name 4-5 "
       "\"b\") (TemplateString 5-8 \"c\")))"},
      {"t`x`",
       "(ExpressionStatement 0-4 (TaggedTemplate 0-4 (Name 0-1 \"t\") (ArgumentList 1-4 "
       "(CallSiteObject 1-4 (TemplateString 1-4 \"x\")))))"},
      {"/re/g", "(ExpressionStatement 0-5 (RegExpLiteral 0-5))"},
      {"this", "(ExpressionStatement 0-4 (This 0-4))"},
      {"typeof x, typeof 1",
       "(ExpressionStatement 0-18 (CommaExpression 0-18 (TypeOfName 0-8 (Name 7-8 \"x\")) "
       "(TypeOfExpression 10-18 (NumberLiteral 17-18 1))))"},
      {"delete a.b", "(ExpressionStatement 0-10 (DeleteProperty 0-10 (DotAccess 7-10 (Name 7-8 \"a\") (PropertyName 9-10 \"b\"))))"},
      {"void !~a", "(ExpressionStatement 0-8 (VoidOperator 0-8 (LogicalNot 5-8 (BitwiseNot 6-8 (Name 7-8 \"a\")))))"},
      {"if (a) b; else c;",
       "(IfStatement 0-16 (Name 4-5 \"a\") (ExpressionStatement 7-8 (Name 7-8 \"b\")) "
       "(ExpressionStatement 15-16 (Name 15-16 \"c\")))"},
      {"while (a) break;",
       "(WhileStatement 0-15 (Name 7-8 \"a\") (BreakStatement 10-15))"},
      {"do continue; while (0)",
       "(DoWhileStatement 0-22 (ContinueStatement 3-11) (NumberLiteral 20-21 0))"},
      {"for (var i = 0; i; i++) ;",
       "(ForStatement 0-25 (ForHead 0-22 (VarDeclaration 5-14 (Initialization 9-14 (Name 9-10 "
       "\"i\") (NumberLiteral 13-14 0))) (Name 16-17 \"i\") (PostIncrement 19-22 (Name 19-20 "
       "\"i\"))) (EmptyStatement 24-25))"},
      {"for (let x of y) ;",
       "(ForStatement 0-18 (ForOfHead 5-15 (LetDeclaration 5-10 (Name 9-10 \"x\")) null (Name "
       "14-15 \"y\")) (EmptyStatement 17-18))"},
      {"for (x in y) ;",
       "(ForStatement 0-14 (ForInHead 5-11 (Name 5-6 \"x\") null (Name 10-11 \"y\")) "
       "(EmptyStatement 13-14))"},
      {"switch (a) { case 1: default: }",
       "(SwitchStatement 0-31 (Name 8-9 \"a\") (LexicalScope 11-31 (StatementList 11-31 "
       "(CaseClause 13-20 (NumberLiteral 18-19 1) (StatementList 20-20)) (CaseClause 21-29 null "
       "(StatementList 29-29)))))"},
      {"L: for (;;) continue L;",
       "(LabeledStatement 0-22 \"L\" (ForStatement 3-22 (ForHead 3-10 null null null) "
       "(ContinueStatement 12-22 \"L\")))"},
      {"with (o) x", "(WithStatement 0-10 (Name 6-7 \"o\") (ExpressionStatement 9-10 (Name 9-10 \"x\")))"},
      {"try {} catch (e) {} finally {}",
       "(TryStatement 0-30 (LexicalScope 4-6 (StatementList 4-6)) (LexicalScope 7-19 "
       "(CatchClause 7-19 (Name 14-15 \"e\") (LexicalScope 17-19 (StatementList 17-19)))) "
       "(LexicalScope 28-30 (StatementList 28-30)))"},
      {"throw a", "(ThrowStatement 0-7 (Name 6-7 \"a\"))"},
      {"debugger", "(DebuggerStatement 0-8)"},
      {"let [a, , ...b] = c",
       "(LetDeclaration 0-19 (Initialization 4-19 (ArrayLiteral 4-15 (Name 5-6 \"a\") (Elision "
       "8-9) (Spread 10-14 (Name 13-14 \"b\"))) (Name 18-19 \"c\")))"},
      {"const {a = 1} = b",
       "(ConstDeclaration 0-17 (Initialization 6-17 (ObjectLiteral 6-13 (Shorthand 7-12 "
       "(PropertyName 7-8 \"a\") (Assignment 7-12 (Name 7-8 \"a\") (NumberLiteral 11-12 1)))) "
       "(Name 16-17 \"b\")))"},
      {"function f(a, ...b) { return a }",
       "(Function 0-32 \"f\" (ParamsBody 10-32 (Name 11-12 \"a\") (Spread 17-18 (Name 17-18 "
       "\"b\")) (StatementList 20-32 (ReturnStatement 22-30 (Name 29-30 \"a\")))))"},
      {"(a, b) => 1",
       "(ExpressionStatement 0-11 (Function 0-11 (ParamsBody 0-11 (Name 1-2 \"a\") (Name 4-5 "
       "\"b\") (NumberLiteral 10-11 1))))"},
      {"async x => x",
       "(ExpressionStatement 0-12 (Function 0-12 (ParamsBody 0-12 (Name 6-7 \"x\") (Name 11-12 "
       "\"x\"))))"},
      {"async(x)",
       "(ExpressionStatement 0-8 (Call 0-8 (Name 0-5 \"async\") (ArgumentList 5-8 (Name 6-7 "
       "\"x\"))))"},
      {"function* g() { yield 1; yield* a }",
       "(Function 0-35 \"g\" (ParamsBody 11-35 (StatementList 14-35 (ExpressionStatement 16-23 "
       "(Yield 16-23 (NumberLiteral 22-23 1))) (ExpressionStatement 25-33 (YieldStar 25-33 "
       "(Name 32-33 \"a\"))))))"},
      {"async function f() { await x }",
       "(Function 0-30 \"f\" (ParamsBody 16-30 (StatementList 19-30 (ExpressionStatement 21-28 "
       "(AwaitOperator 21-28 (Name 27-28 \"x\"))))))"},
      {"function f() { new.target }",
       "(Function 0-27 \"f\" (ParamsBody 10-27 (StatementList 13-27 (ExpressionStatement 15-25 "
       "(NewTarget 15-25 null null)))))"},
      {"import('m')",
       "(ExpressionStatement 0-11 (CallImport 0-11 (StringLiteral 7-10 \"m\") (Placeholder 10-10)))"},
      {"a ?? b", "(ExpressionStatement 0-6 (CoalesceOperator 0-6 (Name 0-1 \"a\") (Name 5-6 \"b\")))"},
      {"a || b && c",
       "(ExpressionStatement 0-11 (LogicalOr 0-11 (Name 0-1 \"a\") (LogicalAnd 5-11 (Name 5-6 "
       "\"b\") (Name 10-11 \"c\"))))"},
      {"a in b instanceof c",
       "(ExpressionStatement 0-19 (InstanceOfOperator 0-19 (InOperator 0-6 (Name 0-1 \"a\") "
       "(Name 5-6 \"b\")) (Name 18-19 \"c\")))"},
      {"arguments.length", "(ExpressionStatement 0-16 (ArgumentsLength 0-16 (Name 0-9 \"arguments\") (PropertyName 10-16 \"length\")))"},
      {"true, false, null, 1n, 'x'",
       "(ExpressionStatement 0-26 (CommaExpression 0-26 (True 0-4) (False 6-11) (Null 13-17) "
       "(BigIntLiteral 19-21) (StringLiteral 23-26 \"x\")))"},
  };
  for (const TreeCase& c : cases) {
    // Sloppy mode is needed for the whole table to pass, because it contains a with statement,
    // which strict code rejects.
    Outcome out = Parse(c.source);
    // The assertion ends the test at the first snippet that does not parse, since its empty tree
    // would only add a meaningless mismatch. A wrong tree, by contrast, is reported and the loop
    // goes on.
    ASSERT_TRUE(out.ok) << c.source << " error " << out.number;
    EXPECT_EQ(OnlyStatement(out.tree), c.tree) << c.source;
  }
}

// Pins the numeric value and the shape of a sample of node kinds, so that renumbering any listed
// kind, or moving it to another shape, fails. A new kind has to leave these numbers as they are.
TEST(ParserTrees, KindNumberingFollowsTheFixedTable) {
  struct {
    ParseNodeKind kind;
    uint16_t number;
    // The shape tells which part of a node's union holds its data. The class tests below rely on
    // this when they read u.kids of a ClassDeclaration, which has three children, and u.scope of a
    // ScopedClassBody, which shares its shape with LexicalScope.
    NodeShape shape;
  } const fixed[] = {
      {ParseNodeKind::EmptyStatement, 1001, NodeShape::Leaf},
      {ParseNodeKind::PropertyName, 1013, NodeShape::Name},
      {ParseNodeKind::OptionalCall, 1022, NodeShape::TwoChild},
      {ParseNodeKind::LabeledStatement, 1026, NodeShape::Labeled},
      {ParseNodeKind::Name, 1030, NodeShape::Name},
      {ParseNodeKind::NumberLiteral, 1034, NodeShape::Number},
      {ParseNodeKind::BigIntLiteral, 1035, NodeShape::BigInt},
      {ParseNodeKind::Function, 1047, NodeShape::Function},
      {ParseNodeKind::VarDeclaration, 1057, NodeShape::List},
      {ParseNodeKind::DeleteName, 1064, NodeShape::OneChild},
      {ParseNodeKind::DeleteExpression, 1068, NodeShape::OneChild},
      {ParseNodeKind::LexicalScope, 1077, NodeShape::LexicalScope},
      {ParseNodeKind::ExportDeclaration, 1087, NodeShape::OneChild},
      {ParseNodeKind::ExportDefault, 1089, NodeShape::TwoChild},
      {ParseNodeKind::ExportSpecifierList, 1090, NodeShape::List},
      {ParseNodeKind::ForInHead, 1094, NodeShape::ThreeChild},
      {ParseNodeKind::ForHead, 1096, NodeShape::ThreeChild},
      {ParseNodeKind::ClassDeclaration, 1100, NodeShape::ThreeChild},
      {ParseNodeKind::DefaultConstructorDefinition, 1101, NodeShape::TwoChild},
      {ParseNodeKind::ScopedClassBody, 1102, NodeShape::LexicalScope},
      {ParseNodeKind::ClassStaticBlock, 1104, NodeShape::OneChild},
      {ParseNodeKind::ClassElementList, 1106, NodeShape::List},
      {ParseNodeKind::ClassBindings, 1107, NodeShape::TwoChild},
      {ParseNodeKind::SuperCall, 1111, NodeShape::TwoChild},
      {ParseNodeKind::Placeholder, 1109, NodeShape::Leaf},
      {ParseNodeKind::ImportMeta, 1113, NodeShape::TwoChild},
      {ParseNodeKind::Initialization, 1117, NodeShape::TwoChild},
      {ParseNodeKind::AwaitOperator, 1123, NodeShape::OneChild},
      {ParseNodeKind::CoalesceOperator, 1124, NodeShape::List},
      {ParseNodeKind::PrivateInOperator, 1140, NodeShape::List},
      {ParseNodeKind::Exponentiation, 1149, NodeShape::List},
      {ParseNodeKind::Assignment, 1150, NodeShape::TwoChild},
      {ParseNodeKind::CoalesceAssignment, 1153, NodeShape::TwoChild},
      {ParseNodeKind::ExponentiationAssignment, 1165, NodeShape::TwoChild},
  };
  for (const auto& f : fixed) {
    // The kind is a scoped enum and does not convert implicitly, hence the cast; as a number it
    // also prints readably. The kind's name is streamed to tell which row failed.
    EXPECT_EQ(uint16_t(f.kind), f.number) << ParseNodeKindName(f.kind);
    EXPECT_EQ(ParseNodeKindShape(f.kind), f.shape) << ParseNodeKindName(f.kind);
  }
  // Start and Limit mark the ends of the range and are not kinds of node, so both must give the
  // placeholder name. EXPECT_STREQ compares the characters; EXPECT_EQ would compare the two
  // pointers.
  EXPECT_STREQ(ParseNodeKindName(ParseNodeKind::Start), "<bad ParseNodeKind>");
  EXPECT_STREQ(ParseNodeKindName(ParseNodeKind::Limit), "<bad ParseNodeKind>");
}

// Checks that ReplaceNode puts a node into a list in place of another: the new node takes over the
// link to the next sibling and only some of the old node's flags.
TEST(ParserTrees, ReplacementTakesParenFlagsAndSibling) {
  // The empty braces zero the nodes, so every next pointer starts out null and c starts without
  // flags. Whatever c has at the end therefore came from the replacement.
  ParseNode list{}, a{}, b{}, c{};
  list.kind = ParseNodeKind::StatementList;
  // An empty list has its tail pointing at its own head link. This lets append write through tail
  // without treating the first node as a special case, and it has to be set before the first
  // append.
  list.u.list.tail = &list.u.list.head;
  EXPECT_EQ(list.u.list.tail, &list.u.list.head);
  a.flags = kNodeInParens | kNodeFlag2 | kNodeFlag3;
  list.append(&a);
  list.append(&b);
  // After each append, tail is the address of the last node's next link, the place where the
  // following node will be stored.
  EXPECT_EQ(list.u.list.tail, &b.next);
  // The argument is the address of the link that leads to the old node, not the node itself, so
  // the function can redirect that link to c without searching the list for a predecessor.
  ReplaceNode(&list.u.list.head, &c);
  EXPECT_EQ(list.u.list.head, &c);
  EXPECT_EQ(c.next, &b);
  // Exact equality checks both sides: the parenthesis flag and kNodeFlag2 are carried over from a,
  // and kNodeFlag3, which a also had, is not.
  EXPECT_EQ(c.flags, kNodeInParens | kNodeFlag2);
}

// Early errors ---------------------------------------------------------------------------------

struct ErrorCase {
  // One snippet and the error it must give. When number is 0 the line and column are not looked
  // at.
  const char* source;
  unsigned number;  // 0: parses
  // Lines and columns count from 1, unlike the zero-based spans in the trees. In "let x; var x"
  // the error is at column 12, the second x, whose offset is 11.
  uint32_t line;
  uint32_t column;
};

// Runs a table in one strictness mode. It takes a pointer and a count so that tables of different
// lengths can share it, and failure messages say when the strict run was the one that failed.
void CheckErrors(const ErrorCase* aCases, size_t aCount, bool aStrict) {
  for (size_t i = 0; i < aCount; ++i) {
    const ErrorCase& c = aCases[i];
    Outcome out = Parse(c.source, aStrict);
    // Rows that must parse print the unexpected error with its position, since the snippet alone
    // would not show what the parser objected to.
    if (!c.number) {
      EXPECT_TRUE(out.ok) << c.source << (aStrict ? " (strict)" : "") << " error "
                          << out.number << " at " << out.line << ":" << out.column;
      continue;
    }
    EXPECT_FALSE(out.ok) << c.source << (aStrict ? " (strict)" : "");
    // When the snippet parsed there is no error to compare, so the three checks below would only
    // repeat the same failure with zeros.
    if (out.ok) continue;
    EXPECT_EQ(out.number, c.number) << c.source << (aStrict ? " (strict)" : "");
    // The position is part of the expectation, so reporting the right error at another token fails
    // as well.
    EXPECT_EQ(out.line, c.line) << c.source;
    EXPECT_EQ(out.column, c.column) << c.source;
  }
}

// Errors in both strictness modes.
const ErrorCase kBothModes[] = {
    {"let x; var x", JSMSG_REDECLARED_VAR, 1, 12},
    // A bad token right after a labelled statement's first identifier ends the parse.
    {"a: x');\n", JSMSG_EOL_BEFORE_END_OF_STRING, 1, 8},
    {"var x; let x", JSMSG_REDECLARED_VAR, 1, 12},
    {"{ var x; } let x", JSMSG_REDECLARED_VAR, 1, 16},
    {"let let = 1", JSMSG_LEXICAL_DECL_DEFINES_LET, 1, 5},
    {"switch (0) { case 1: let a; default: let a }", JSMSG_REDECLARED_VAR, 1, 42},
    {"try {} catch (e) { let e }", JSMSG_REDECLARED_VAR, 1, 24},
    {"try {} catch (e) { var e }", 0, 0, 0},
    {"try {} catch ([e]) { var e }", JSMSG_REDECLARED_VAR, 1, 26},
    {"break", JSMSG_TOUGH_BREAK, 1, 1},
    {"continue", JSMSG_BAD_CONTINUE, 1, 1},
    {"while (1) { break L }", JSMSG_LABEL_NOT_FOUND, 1, 13},
    {"L: { continue L }", JSMSG_BAD_CONTINUE, 1, 6},
    {"L: L: ;", JSMSG_DUPLICATE_LABEL, 1, 4},
    {"L: { break L }", 0, 0, 0},
    {"switch (0) { case 0: continue }", JSMSG_BAD_CONTINUE, 1, 22},
    {"while (0) { function f() { break } }", JSMSG_TOUGH_BREAK, 1, 28},
    {"return", JSMSG_BAD_RETURN_OR_YIELD, 1, 1},
    {"function f(a = 1, a) {}", JSMSG_DUPLICATE_FORMAL, 1, 19},
    {"(a, a) => 1", JSMSG_DUPLICATE_FORMAL, 1, 5},
    {"function f(a = 1) { 'use strict' }", JSMSG_STRICT_NON_SIMPLE_PARAMS, 1, 19},
    {"function* g(a = yield) {}", JSMSG_YIELD_IN_PARAMETER, 1, 17},
    {"async function f(a = await 1) {}", JSMSG_AWAIT_IN_PARAMETER, 1, 22},
    {"new.target", JSMSG_BAD_NEWTARGET, 1, 1},
    {"() => new.target", JSMSG_BAD_NEWTARGET, 1, 7},
    {"function f() { return () => new.target }", 0, 0, 0},
    {"1 = 2", JSMSG_BAD_LEFTSIDE_OF_ASS, 1, 1},
    {"a?.b = 1", JSMSG_BAD_LEFTSIDE_OF_ASS, 1, 1},
    {"({a:1}) = 1", JSMSG_BAD_DESTRUCT_PARENS, 1, 2},
    {"({a:1} = 1)", JSMSG_BAD_DESTRUCT_TARGET, 1, 5},
    {"[a, b] = c", 0, 0, 0},
    {"({a = 1})", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 5},
    {"({a = 1} = b)", 0, 0, 0},
    {"[{a = 1}] = b", 0, 0, 0},
    {"for (let x of y, z) ;", JSMSG_PAREN_AFTER_FOR_CTRL, 1, 16},
    {"for (let x = 1 of y) ;", JSMSG_OF_AFTER_FOR_LOOP_DECL, 1, 6},
    {"for await (x of y) ;", JSMSG_FOR_AWAIT_OUTSIDE_ASYNC, 1, 5},
    {"async function f() { for await (x of y) ; }", 0, 0, 0},
    {"if (1) let x = 1", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 8},
    {"while (1) const x = 1", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 11},
    {"if (1) function* g() {}", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 8},
    {"if (1) async function f() {}", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 8},
    {"L: async function f() {}", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 4},
    {"if (1) async\nfunction f() {}", 0, 0, 0},
    {"a ?? b || c", JSMSG_BAD_COALESCE_MIXING, 1, 11},
    {"-a ** 2", JSMSG_BAD_POW_LEFTSIDE, 1, 1},
    {"a?.b`t`", JSMSG_BAD_OPTIONAL_TEMPLATE, 1, 5},
    {"new a?.b()", JSMSG_BAD_NEW_OPTIONAL, 1, 6},
    {"throw\n1", JSMSG_LINE_BREAK_AFTER_THROW, 1, 1},
    {"function () {}", JSMSG_UNNAMED_FUNCTION_STMT, 1, 10},
    {"import.meta", JSMSG_IMPORT_META_OUTSIDE_MODULE, 1, 1},
    {"try {}", JSMSG_CATCH_OR_FINALLY, 1, 7},
    {"switch (a) { default: default: }", JSMSG_TOO_MANY_DEFAULTS, 1, 23},
    {"({get a(x) {}})", JSMSG_ACCESSOR_WRONG_ARGS, 1, 7},
    {"({get a(x = 1) {}})", JSMSG_ACCESSOR_WRONG_ARGS, 1, 7},
    {"({set a(...x) {}})", JSMSG_ACCESSOR_WRONG_ARGS, 1, 7},
    {"({set a() {}})", JSMSG_ACCESSOR_WRONG_ARGS, 1, 7},
};

// Errors in strict code only; the same snippets parse as sloppy code.
const ErrorCase kStrictOnly[] = {
    {"with (a) {}", JSMSG_STRICT_CODE_WITH, 1, 1},
    {"delete x", JSMSG_DEPRECATED_DELETE_OPERAND, 1, 8},
    {"eval = 1", JSMSG_BAD_STRICT_ASSIGN_EVAL, 1, 1},
    {"arguments++", JSMSG_BAD_STRICT_ASSIGN_ARGUMENTS, 1, 1},
    {"var eval", JSMSG_BAD_STRICT_ASSIGN, 1, 5},
    {"function f(arguments) {}", JSMSG_BAD_STRICT_ASSIGN, 1, 12},
    {"function f(a, a) {}", JSMSG_DUPLICATE_FORMAL, 1, 15},
    {"010", JSMSG_DEPRECATED_OCTAL_LITERAL, 1, 2},
    {"if (1) function f() {}", JSMSG_FORBIDDEN_AS_STATEMENT, 1, 8},
    {"L: function f() {}", JSMSG_FUNCTION_LABEL, 1, 4},
    {"var yield", JSMSG_RESERVED_ID, 1, 5},
    {"let x = implements", JSMSG_RESERVED_ID, 1, 9},
    {"{ function f() {} function f() {} }", JSMSG_REDECLARED_VAR, 1, 28},
};

// Runs one table in both modes, because these rules do not depend on strictness. An example is the
// duplicate parameter in "(a, a) => 1", which is an error for an arrow function even in sloppy
// code, while "function f(a, a) {}" is one only in strict code and so belongs to the other table.
TEST(ParserEarlyErrors, BothModes) {
  // The count is computed from the array itself, so rows can be added without changing the calls.
  CheckErrors(kBothModes, sizeof(kBothModes) / sizeof(kBothModes[0]), false);
  CheckErrors(kBothModes, sizeof(kBothModes) / sizeof(kBothModes[0]), true);
}

// Each snippet has to fail in strict mode with the listed error and also parse in sloppy mode. The
// second half keeps out rows that are errors in both modes, which would pass the first check
// alone.
TEST(ParserEarlyErrors, StrictOnly) {
  CheckErrors(kStrictOnly, sizeof(kStrictOnly) / sizeof(kStrictOnly[0]), true);
  for (const ErrorCase& c : kStrictOnly) {
    EXPECT_TRUE(Parse(c.source, false).ok) << c.source;
  }
}

// Covers code that turns strict only once a directive has been read, including text that comes
// before the directive.
TEST(ParserEarlyErrors, UseStrictDirectiveReparses) {
  // In "function f(a, a) { 'use strict' }" the duplicate at column 15 was legal when first read
  // and becomes an error because of the body. The last two rows are strings that are no directive,
  // one because it contains an escape and one because it is parenthesized; the with statement
  // after them shows that the function stayed sloppy, as strict code would reject it.
  const ErrorCase cases[] = {
      {"'use strict'; with (a) {}", JSMSG_STRICT_CODE_WITH, 1, 15},
      {"function f(a, a) { 'use strict' }", JSMSG_DUPLICATE_FORMAL, 1, 15},
      {"function eval() { 'use strict' }", JSMSG_BAD_STRICT_ASSIGN, 1, 1},
      {"function f() { 'use strict'; 010 }", JSMSG_DEPRECATED_OCTAL_LITERAL, 1, 31},
      {"function f() { 'use\\x20strict'; with (a) {} }", 0, 0, 0},
      {"function f() { ('use strict'); with (a) {} }", 0, 0, 0},
  };
  // Only the sloppy run makes sense here: with strict options the last two rows would fail on
  // their with statements whatever the directive did.
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), false);
}

// Checks when the word using starts a declaration and when it is an ordinary name, and that the
// answer is the same in both modes.
TEST(ParserEarlyErrors, UsingDeclarations) {
  // In "for (using of of a) ;" using is the loop variable, the first of is the keyword and the
  // second is the value iterated over, so the parser wants the closing parenthesis and reports a,
  // at column 18. A line break after using likewise makes it a name: "using\nx = a;" is two
  // statements and parses even at the top of a script, where "using x = a;" is an error.
  const ErrorCase cases[] = {
      {"{ using x = a, y = b; }", 0, 0, 0},
      {"function f() { using x = a; }", 0, 0, 0},
      {"async function f() { await using x = a; }", 0, 0, 0},
      {"async function f() { { await using x = null; } }", 0, 0, 0},
      {"{ using x; }", JSMSG_BAD_USING_DECL, 1, 9},
      {"{ using x = a, [b] = c; }", JSMSG_NO_DESTRUCT_IN_USING, 1, 16},
      {"async function f() { await using x = a, {b} = c; }", JSMSG_NO_DESTRUCT_IN_USING, 1, 41},
      // A pattern after `using` makes an expression.
      {"{ using [a] = b; }", 0, 0, 0},
      {"{ using let = a; }", JSMSG_LEXICAL_DECL_DEFINES_LET, 1, 9},
      {"{ using x = a; let x; }", JSMSG_REDECLARED_VAR, 1, 20},
      {"{ using x = a; var x; }", JSMSG_REDECLARED_VAR, 1, 20},
      // At the top of a script or directly in a case clause: not a declaration.
      {"using x = a;", JSMSG_USING_OUTSIDE_BLOCK_OR_MODULE, 1, 1},
      {"switch (0) { case 0: using x = a; }", JSMSG_USING_OUTSIDE_BLOCK_OR_MODULE, 1, 22},
      {"switch (0) { case 0: { using x = a; } }", 0, 0, 0},
      {"using\nx = a;", 0, 0, 0},
      {"using = 1; using.x; using[0]; using(a);", 0, 0, 0},
      {"{ using\nx = a; }", 0, 0, 0},
      // `await using` needs an async context; elsewhere `await` is a name.
      {"function f() { await using x = a; }", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 22},
      {"async function f() { await using\nx = a; }", 0, 0, 0},
      {"if (1) using x = a;", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 14},
      // Loop heads.
      {"for (using x of a) ;", 0, 0, 0},
      {"for (using x = a; ;) ;", 0, 0, 0},
      // `using of` declares "of" only before "=".
      {"for (using of of a) ;", JSMSG_PAREN_AFTER_FOR_CTRL, 1, 18},
      {"for (using of a) ;", 0, 0, 0},
      {"for (using of = a; ;) ;", 0, 0, 0},
      {"async function f() { for (await using x of a) ; }", 0, 0, 0},
      {"async function f() { for await (await using x of a) ; }", 0, 0, 0},
      {"for (using x in a) ;", JSMSG_NO_IN_WITH_USING, 1, 12},
      {"for (using x; ;) ;", JSMSG_BAD_USING_DECL, 1, 12},
      {"for (using x = a of b) ;", JSMSG_OF_AFTER_FOR_LOOP_DECL, 1, 6},
  };
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), false);
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), true);
}

// Tables of the grammar's ambiguities ----------------------------------------------------------

TEST(ParserGrammar, SemicolonInsertion) {
  const ErrorCase cases[] = {
      {"a\nb", 0, 0, 0},
      {"a b", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 3},
      {"{ a } b", 0, 0, 0},
      {"do ; while (0) x", 0, 0, 0},
      {"a\n++b", 0, 0, 0},
      {"for (;;) {}", 0, 0, 0},
      {"for (\n;) {}", JSMSG_SEMI_AFTER_FOR_COND, 2, 2},
      {"var a = 1 var b", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 11},
  };
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), false);
  // "return\nx" returns nothing; "a\n++b" increments b.
  Outcome r = Parse("function f() { return\nx }");
  ASSERT_TRUE(r.ok);
  // The closing parenthesis right after the span is the point of this search: it shows that the
  // statement has no operand. The return keyword ends at offset 21, and x becomes a statement of
  // its own.
  EXPECT_NE(r.tree.find("(ReturnStatement 15-21)"), std::string::npos) << r.tree;
  Outcome p = Parse("a\n++b");
  // The span starts at 2, after the line break, so the operator belongs to b. If it had been
  // attached to a, the node would be a PostIncrement and the search would fail; it would also fail
  // on the empty tree of a failed parse.
  EXPECT_NE(p.tree.find("(PreIncrement 2-5"), std::string::npos) << p.tree;
}

TEST(ParserGrammar, ArrowCover) {
  const ErrorCase cases[] = {
      {"(a, b) => 1", 0, 0, 0},
      {"(a, ...b) => 1", 0, 0, 0},
      {"() => {}", 0, 0, 0},
      {"({a, b: [c]}, d = 1) => c", 0, 0, 0},
      {"async (x) => x", 0, 0, 0},
      {"async(x)", 0, 0, 0},
      {"async\n(x) => x", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 2, 5},
      {"(a)\n=> 1", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 2, 1},
      {"()", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 2},
      {"(a, ...b)", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 5},
      {"(a)(b) => 1", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 8},
      {"(1) => 1", JSMSG_NO_VARIABLE_NAME, 1, 2},
      {"x => y => x", 0, 0, 0},
      {"a ? (b) : c => d", 0, 0, 0},
  };
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), false);
}

TEST(ParserGrammar, InOperatorInsideForHeads) {
  // At the top level of a for head the word in separates the target from the object and is not an
  // operator. Parentheses, or the middle part of a conditional, make it an operator again, as in
  // "for (a ? b in c : d;;) ;". In "for (x => x in y;;) ;" the arrow body ends before in, which
  // leaves the arrow function as the loop target, and that is rejected at column 6.
  const ErrorCase cases[] = {
      {"for (var i = (a in b); i; ) ;", 0, 0, 0},
      {"for (a in b) ;", 0, 0, 0},
      {"for (var a = b in c;;) ;", JSMSG_INVALID_FOR_IN_DECL_WITH_INIT, 1, 6},
      {"for (let a = b in c;;) ;", JSMSG_INVALID_FOR_IN_DECL_WITH_INIT, 1, 6},
      {"for (a ? b in c : d;;) ;", 0, 0, 0},
      {"for (x => x in y;;) ;", JSMSG_BAD_FOR_LEFTSIDE, 1, 6},
  };
  // The table is run as strict code because sloppy code allows an initializer on a var in a for-in
  // head, as the check below shows, so the var row would not give this error there.
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), true);
  EXPECT_TRUE(Parse("for (var a = b in c) ;", false).ok);  // the sloppy-code initializer form
}

TEST(ParserGrammar, RegExpVersusDivision) {
  // Whether a slash divides or starts a regular expression depends on what precedes it. After the
  // parenthesis in "(a) / 2" it divides, but after the one closing an if head it starts a literal.
  // The line break in "a\n/b/g" does not end the statement, since the slash can continue it, so
  // the result is a division spanning 0-6.
  const TreeCase cases[] = {
      {"a / b / c", "(Division 0-9"},
      {"a\n/b/g", "(Division 0-6"},
      {"x = /b/g", "(RegExpLiteral 4-8)"},
      {"(a) / 2", "(Division 1-7"},
      {"if (a) /b/.test(c)", "(RegExpLiteral 7-10)"},
      {"a++ / 2", "(Division 0-7"},
      {"{} /b/", "(RegExpLiteral 3-6)"},
      {"typeof /x/", "(RegExpLiteral 7-10)"},
      {"new /z/()", "(New 0-9 (RegExpLiteral 4-7)"},
  };
  for (const TreeCase& c : cases) {
    Outcome out = Parse(c.source);
    ASSERT_TRUE(out.ok) << c.source;
    // The expected text is only the beginning of a node, without its children, so a substring
    // search is used instead of full equality.
    EXPECT_NE(out.tree.find(c.tree), std::string::npos) << c.source << " -> " << out.tree;
  }
}

// Function boxes -------------------------------------------------------------------------------

TEST(ParserFunctions, BoxesRecordFlagsAndDeclaredNames) {
  // Pairs each function with the facts its box must record. Flags are compared as a whole, so an
  // extra flag fails just as a missing one does.
  struct Case {
    const char* source;
    uint32_t flags;  // of the first box
    // Counts the formals as written: the rest parameter counts, and "f(a, a)" gives 2.
    uint32_t parameterCount;
    // The declared names in list order, separated by spaces. Parameters come before the body's
    // variables, and a duplicate parameter appears once, so "f(a, a)" gives 2 parameters but only
    // "a".
    const char* declared;
  } const cases[] = {
      {"function f(a, b) { var c; let d; }", kFunHasSimpleParameters, 2, "a b c d"},
      {"function f(a = 1, ...r) {}", kFunHasDefaults | kFunHasRest, 2, "a r"},
      {"function* g() { yield this }", kFunIsGenerator | kFunHasSimpleParameters | kFunUsesThis, 0,
       ""},
      {"async function h() { arguments }",
       kFunIsAsync | kFunHasSimpleParameters | kFunUsesArguments, 0, ""},
      {"function f() { 'use strict'; eval(x) }",
       kFunStrict | kFunHasSimpleParameters | kFunHasDirectEval, 0, ""},
      {"function f(a, a) {}", kFunHasSimpleParameters | kFunHasDuplicateParameters, 2, "a"},
      {"var f = function () {}", kFunHasSimpleParameters | kFunHasInferredName, 0, ""},
      {"o.p = () => {}", kFunHasSimpleParameters | kFunHasGuessedName, 0, ""},
  };
  for (const Case& c : cases) {
    // The setup is written out here because ParseUnits returns only text and numbers, while the
    // box and its names have to be read before the context, atom table and arena are destroyed.
    CompilationContext cx;
    ParserAtomTable atoms(&cx);
    NodeArena arena(&cx);
    ParserOptions options;
    // Keeps the bytes alive in this scope for as long as the parser that reads them.
    std::string src = c.source;
    Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                                 reinterpret_cast<const unsigned char*>(src.data()), src.size());
    ASSERT_NE(parser.ParseScript(), nullptr) << c.source;
    // The start of the list of boxes. Each snippet contains a single function, so the first box is
    // the one described by the row.
    FunctionBox* box = parser.FunctionBoxes();
    ASSERT_NE(box, nullptr) << c.source;
    EXPECT_EQ(box->flags, c.flags) << c.source;
    EXPECT_EQ(box->parameterCount, c.parameterCount) << c.source;
    std::string names;
    for (auto* n = box->declaredNames; n; n = n->next) {
      // The table yields UTF-16 text, which is appended to a new buffer for every name and then
      // narrowed unit by unit. This loses nothing because the names in the table are ASCII.
      EngineVector<char16_t, 32> text;
      ASSERT_TRUE(atoms.AppendText(n->atom, &text));
      if (!names.empty()) names += ' ';
      for (char16_t ch : text) names += char(ch);
    }
    EXPECT_EQ(names, c.declared) << c.source;
  }
}

// Classes --------------------------------------------------------------------------------------

TEST(ParserClasses, TreesShowSynthesizedConstructorsAndFieldFunctions) {
  // Shows the code that the parser adds to a class. Added names start with a dot, so no identifier
  // in a script can clash with them. For the computed field "[k]", the key expression stays in the
  // FieldDefinition, and the field's function reads element 0 of ".fieldKeys" instead of
  // evaluating k again; without a written value, the field is initialized with RawUndefined. A
  // synthesized constructor is the last element and is placed at the closing brace, while its
  // function spans the whole class, 9-10 and 0-10 for "class A {}".
  const TreeCase cases[] = {
      // A base class without a constructor gets an empty one spanning the class.
      {"class A {}",
       "(ClassDeclaration 0-10 (ClassBindings 6-7 (Name 6-7 \"A\") (Name 6-7 \"A\")) null "
       "(LexicalScope 8-10 (ScopedClassBody 8-10 (ClassElementList 8-10 (LexicalScope 9-10 "
       "(DefaultConstructorDefinition 9-10 (PropertyName 9-10 \"constructor\") (Function 0-10 "
       "\"A\" (ParamsBody 0-10 (StatementList 0-10)))))))))"},
      // A derived class's synthesized constructor passes its rest parameter to super.
      {"class B extends A {}",
       "(ClassDeclaration 0-20 (ClassBindings 6-7 (Name 6-7 \"B\") (Name 6-7 \"B\")) (Name "
       "16-17 \"A\") (LexicalScope 18-20 (ScopedClassBody 18-20 (ClassElementList 18-20 "
       "(LexicalScope 19-20 (DefaultConstructorDefinition 19-20 (PropertyName 19-20 "
       "\"constructor\") (Function 0-20 \"B\" (ParamsBody 0-20 (Spread 0-20 (Name 0-20 "
       "\".args\")) (StatementList 0-20 (ExpressionStatement 0-20 (SetThis 0-20 (Name 0-20 "
       "\".this\") (SuperCall 0-20 (SuperBase 0-20 (Name 0-20 \".this\")) (ArgumentList 0-20 "
       "(Spread 0-20 (Name 0-20 \".args\")))))))))))))))"},
      // A field becomes a function defining it on this; a written constructor stops synthesis.
      {"class A { x = 1; constructor() {} }",
       "(ClassDeclaration 0-35 (ClassBindings 6-7 (Name 6-7 \"A\") (Name 6-7 \"A\")) null "
       "(LexicalScope 8-35 (ScopedClassBody 8-35 (ClassElementList 8-35 (FieldDefinition 10-15 "
       "(PropertyName 10-11 \"x\") (Function 10-15 (ParamsBody 10-15 (StatementList 10-15 "
       "(ExpressionStatement 10-15 (Initialization 10-15 (DotAccess 10-11 (This 10-10 (Name "
       "10-10 \".this\")) (PropertyName 10-11 \"x\")) (NumberLiteral 14-15 1))))))) "
       "(LexicalScope 17-33 (MethodDefinition 17-33 (PropertyName 17-28 \"constructor\") "
       "(Function 0-33 \"A\" (ParamsBody 28-33 (StatementList 31-33)))))))))"},
      // Computed and private fields without values, a static block and a super property.
      {"(class { [k]; #p; static { this.q } m() { return super.m } })",
       "(ExpressionStatement 0-61 (ClassDeclaration 1-60 null null (LexicalScope 7-60 "
       "(ScopedClassBody 7-60 (ClassElementList 7-60 (FieldDefinition 9-12 "
       "(ComputedPropertyName 9-12 (Name 10-11 \"k\")) (Function 9-12 (ParamsBody 9-12 "
       "(StatementList 9-12 (ExpressionStatement 9-12 (Initialization 9-9 (ElementAccess 9-12 "
       "(This 9-9 (Name 9-9 \".this\")) (ElementAccess 9-12 (Name 9-9 \".fieldKeys\") "
       "(NumberLiteral 9-12 0))) (RawUndefined 9-9))))))) (FieldDefinition 14-16 (PrivateName "
       "14-16 \"#p\") (Function 14-16 (ParamsBody 14-16 (StatementList 14-16 "
       "(ExpressionStatement 14-16 (Initialization 14-14 (PrivateMemberAccess 14-16 (This 14-14 "
       "(Name 14-14 \".this\")) (PrivateName 14-16 \"#p\")) (RawUndefined 14-14))))))) "
       "(ClassStaticBlock 18-35 (Function 18-35 (ParamsBody 18-35 (StatementList 27-34 "
       "(ExpressionStatement 27-33 (DotAccess 27-33 (This 27-31) (PropertyName 32-33 "
       "\"q\"))))))) (MethodDefinition 36-58 (PropertyName 36-37 \"m\") (Function 36-58 \"m\" "
       "(ParamsBody 37-58 (StatementList 40-58 (ReturnStatement 42-56 (DotAccess 49-56 "
       "(SuperBase 49-54 (Name 49-54 \".this\")) (PropertyName 55-56 \"m\"))))))) (LexicalScope "
       "59-60 (DefaultConstructorDefinition 59-60 (PropertyName 59-60 \"constructor\") "
       "(Function 1-60 (ParamsBody 1-60 (StatementList 1-60))))))))))"},
      // Accessors are named "get key" and "set key"; a private instance accessor carries the
      // initializer of its hidden storage binding, a static one does not.
      {"(class { get #x() {} static set y(v) {} })",
       "(ExpressionStatement 0-42 (ClassDeclaration 1-41 null null (LexicalScope 7-41 "
       "(ScopedClassBody 7-41 (ClassElementList 7-41 (MethodDefinition 9-20 (PrivateName 13-15 "
       "\"#x\") (Function 9-20 \"get #x\" (ParamsBody 15-20 (StatementList 18-20))) (Function "
       "9-20 (ParamsBody 9-20 (StatementList 9-9)))) (MethodDefinition 28-39 (PropertyName "
       "32-33 \"y\") (Function 28-39 \"set y\" (ParamsBody 33-39 (Name 34-35 \"v\") "
       "(StatementList 37-39)))) (LexicalScope 40-41 (DefaultConstructorDefinition 40-41 "
       "(PropertyName 40-41 \"constructor\") (Function 1-41 (ParamsBody 1-41 (StatementList "
       "1-41))))))))))"},
      {"class A extends B { constructor() { super(1) } }",
       "(ClassDeclaration 0-48 (ClassBindings 6-7 (Name 6-7 \"A\") (Name 6-7 \"A\")) (Name "
       "16-17 \"B\") (LexicalScope 18-48 (ScopedClassBody 18-48 (ClassElementList 18-48 "
       "(LexicalScope 20-46 (MethodDefinition 20-46 (PropertyName 20-31 \"constructor\") "
       "(Function 0-46 \"A\" (ParamsBody 31-46 (StatementList 34-46 (ExpressionStatement 36-44 "
       "(SetThis 36-44 (Name 43-44 \".this\") (SuperCall 36-44 (SuperBase 36-41 (Name 36-41 "
       "\".this\")) (ArgumentList 41-44 (NumberLiteral 42-43 1))))))))))))))"},
  };
  for (const TreeCase& c : cases) {
    Outcome o = Parse(c.source);
    ASSERT_TRUE(o.ok) << c.source;
    // Full equality is used, so the spans of the added nodes are fixed along with those of the
    // written ones.
    EXPECT_EQ(OnlyStatement(o.tree), c.tree) << c.source;
  }
}

// Covers private names, super, constructors and static blocks, whose rules depend on the
// surrounding class.
TEST(ParserClasses, EarlyErrors) {
  // A private name may be used before its declaration, as in "m() { this.#x } #x;", so whether it
  // exists can be decided only once the class body has been read. The search goes outward but not
  // inward: in "class A { m() { class B { #x; } this.#x } }" the use at column 38 is outside B and
  // fails. A name may be declared twice only as one getter and one setter that are both static or
  // both not. A super call is accepted in a derived constructor, also through an arrow function,
  // but not in a method or a field initializer.
  const ErrorCase cases[] = {
      {"class A { #x; #x }", JSMSG_MISMATCHED_PLACEMENT, 1, 15},
      {"class A { #m() {} #m() {} }", JSMSG_MISMATCHED_PLACEMENT, 1, 19},
      {"class A { get #a() {} set #a(v) {} }", 0, 0, 0},
      {"class A { static get #a() {} static set #a(v) {} }", 0, 0, 0},
      {"class A { get #a() {} static set #a(v) {} }", JSMSG_MISMATCHED_PLACEMENT, 1, 34},
      {"class A { #a; get #a() {} }", JSMSG_MISMATCHED_PLACEMENT, 1, 19},
      {"class A { get #a() {} set #a(v) {} get #a() {} }", JSMSG_MISMATCHED_PLACEMENT, 1, 40},
      {"class A { m() { this.#x } }", JSMSG_MISSING_PRIVATE_DECL, 1, 22},
      {"class A { m() { this.#x } #x; }", 0, 0, 0},
      {"class A { #x; m() { class B { n() { this.#x } } } }", 0, 0, 0},
      {"class A { m() { class B { #x; } this.#x } }", JSMSG_MISSING_PRIVATE_DECL, 1, 38},
      {"this.#x", JSMSG_MISSING_PRIVATE_DECL, 1, 6},
      {"class A { #x; m(o) { return #x in o } }", 0, 0, 0},
      {"class A { m(o) { return #y in o } }", JSMSG_MISSING_PRIVATE_DECL, 1, 25},
      {"class A { #x; m() { delete this.#x } }", JSMSG_PRIVATE_DELETE, 1, 28},
      {"class A { constructor() { super() } }", JSMSG_BAD_SUPERCALL, 1, 27},
      {"class A extends B { constructor() { super() } }", 0, 0, 0},
      {"class A extends B { m() { super() } }", JSMSG_BAD_SUPERCALL, 1, 27},
      {"class A extends B { x = () => super() }", JSMSG_BAD_SUPERCALL, 1, 31},
      {"class A extends B { constructor() { () => super() } }", 0, 0, 0},
      {"function f() { super.x }", JSMSG_BAD_SUPERPROP, 1, 16},
      {"({ m() { return super.x } })", 0, 0, 0},
      {"class A { static { super.x } }", 0, 0, 0},
      {"class A extends B { m() { super.#x } }", JSMSG_BAD_SUPERPRIVATE, 1, 33},
      {"super", JSMSG_BAD_SUPER, 1, 1},
      {"class A extends B { constructor() { new super() } }", JSMSG_BAD_SUPER, 1, 41},
      {"class A { get constructor() {} }", JSMSG_BAD_CONSTRUCTOR_DEF, 1, 11},
      {"class A { *constructor() {} }", JSMSG_BAD_CONSTRUCTOR_DEF, 1, 11},
      {"class A { async constructor() {} }", JSMSG_BAD_CONSTRUCTOR_DEF, 1, 11},
      {"class A { constructor = 1 }", JSMSG_BAD_CONSTRUCTOR_DEF, 1, 11},
      {"class A { #constructor() {} }", JSMSG_BAD_CONSTRUCTOR_DEF, 1, 11},
      {"class A { constructor() {} 'constructor'() {} }", JSMSG_DUPLICATE_CONSTRUCTOR, 1, 28},
      {"class A { constructor() {} ['constructor']() {} static constructor() {} }", 0, 0, 0},
      {"class A { static prototype() {} }", JSMSG_CLASS_STATIC_PROTO, 1, 18},
      {"class A { static prototype = 1 }", JSMSG_CLASS_STATIC_PROTO, 1, 18},
      {"class A { prototype() {} }", 0, 0, 0},
      {"class A { x = arguments }", JSMSG_BAD_ARGUMENTS, 1, 15},
      {"class A { x = () => arguments }", JSMSG_BAD_ARGUMENTS, 1, 21},
      {"class A { static { arguments } }", JSMSG_BAD_ARGUMENTS, 1, 20},
      {"class A { x = function () { arguments } }", 0, 0, 0},
      {"class A { static { await } }", JSMSG_RESERVED_ID, 1, 20},
      {"class A { static { (await) => 0 } }", JSMSG_RESERVED_ID, 1, 21},
      {"class A { static { () => { let await } } }", 0, 0, 0},
      {"class A { static { return } }", JSMSG_BAD_RETURN_OR_YIELD, 1, 20},
      {"class A { static {", JSMSG_UNTERMINATED_STATIC_CLASS_BLOCK, 1, 19},
      {"async function f() { class A { x = await } }", 0, 0, 0},
      {"class {}", JSMSG_UNNAMED_CLASS_STMT, 1, 7},
      {"class A extends B ;", JSMSG_CURLY_BEFORE_CLASS, 1, 19},
      {"class A { a: 1 }", JSMSG_BAD_CLASS_MEMBER_DEF, 1, 11},
      {"class A { a b }", JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, 1, 13},
      {"class A { a\n b }", 0, 0, 0},
      {"class A { get\n *g() {} static\n m() {} static; static = 1; static() {} }", 0, 0, 0},
      {"class A {} let A", JSMSG_REDECLARED_VAR, 1, 16},
      {"let B = class A {}; let A", 0, 0, 0},
      {"class A { m() { with (a) {} } }", JSMSG_STRICT_CODE_WITH, 1, 17},
      {"class yield {}", JSMSG_RESERVED_ID, 1, 7},
      {"class A { get a(x) {} }", JSMSG_ACCESSOR_WRONG_ARGS, 1, 15},
  };
  // Both runs must give the same results because class code is always strict. That is why "with"
  // inside a method and the class name yield are errors here even when the script itself is
  // sloppy.
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), false);
  CheckErrors(cases, sizeof(cases) / sizeof(cases[0]), true);
}

// Reads the names bound by the inner class scope, which holds private names together with the
// hidden names the class needs at run time.
TEST(ParserClasses, BodyScopesBindPrivateNamesAndHiddenNames) {
  // The order of the names is checked as well. The private method and the instance accessor pair
  // add ".privateBrand", while the static accessor adds nothing beyond its own name. A getter and
  // setter pair gives one binding for each function and one for the shared name. The last row has
  // no private name at all, yet its computed keys and static elements need three hidden bindings.
  const struct {
    const char* source;
    const char* names;
  } cases[] = {
      {"class A { m() {} }", ""},
      {"class A { #m() {} }", "#m .privateBrand"},
      {"class A { get #x() {} set #x(v) {} }", "#x.getter #x.setter #x .privateBrand"},
      {"class A { static get #x() {} }", "#x"},
      {"class A { [a] = 1; static [b]; static {} }", ".fieldKeys .staticInitializers .staticFieldKeys"},
  };
  for (const auto& c : cases) {
    // The tree is walked directly instead of being dumped, because the dump does not print scope
    // bindings. All four objects have to stay alive until the names have been read.
    CompilationContext cx;
    ParserAtomTable atoms(&cx);
    NodeArena arena(&cx);
    ParserOptions options;
    std::string src = c.source;
    Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                                 reinterpret_cast<const unsigned char*>(src.data()), src.size());
    ParseNode* root = parser.ParseScript();
    ASSERT_NE(root, nullptr) << c.source;
    // The root is the script's statement list and each snippet holds just the class, so the first
    // statement is the declaration. The kind is asserted before its children are read, since they
    // lie in a union that depends on the kind.
    const ParseNode* cls = root->u.list.head;
    ASSERT_TRUE(cls->isKind(ParseNodeKind::ClassDeclaration));
    // The third child is the scope around the class body, after the bindings and the heritage
    // expression. It contains the ScopedClassBody, so there are two nested scopes: the outer one
    // for the class name and the inner one for the names tested here.
    const ParseNode* classScope = cls->u.kids.kid3;
    const ParseNode* body = classScope->u.scope.body;
    ASSERT_TRUE(body->isKind(ParseNodeKind::ScopedClassBody));
    // The class scope binds the class's own name for its body.
    ASSERT_EQ(classScope->u.scope.data->count, 1u) << c.source;
    std::string names;
    // The first row binds nothing, yet its count is still read, so an empty class body scope is
    // expected to carry data with a count of 0.
    const ScopeData* data = body->u.scope.data;
    for (uint32_t i = 0; i < data->count; ++i) {
      EngineVector<char16_t, 32> text;
      ASSERT_TRUE(atoms.AppendText(data->names[i], &text));
      if (!names.empty()) names += ' ';
      for (char16_t ch : text) names += char(ch);
    }
    EXPECT_EQ(names, c.names) << c.source;
  }
}

// Checks the mark that each private key node carries in the tree, which tells what sort of member
// the name refers to.
TEST(ParserClasses, PrivateKeysRecordWhatTheyName) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  NodeArena arena(&cx);
  ParserOptions options;
  // The order of the members matters, as the expected kinds below are matched to them one by one.
  // The setter has to follow the getter for it to be the one that completes the pair.
  std::string src = "class A { get #a() {} set #a(v) {} #f; #m() {} }";
  Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                               reinterpret_cast<const unsigned char*>(src.data()), src.size());
  ParseNode* root = parser.ParseScript();
  ASSERT_NE(root, nullptr);
  // Goes from the script's first statement to the class's third child, then through the class name
  // scope and the ScopedClassBody to the list of elements.
  const ParseNode* members = root->u.list.head->u.kids.kid3->u.scope.body->u.scope.body;
  // The getter keeps its own kind; the setter completing the pair says so.
  const PrivateSlotKind expected[] = {PrivateSlotKind::Getter, PrivateSlotKind::GetterSetter,
                                      PrivateSlotKind::Field, PrivateSlotKind::Method};
  const ParseNode* m = members->u.list.head;
  // Walks the expected kinds and not the members, because the class has no written constructor and
  // so the list also holds a synthesized one after these four. That element has no private key to
  // check.
  for (PrivateSlotKind kind : expected) {
    ASSERT_NE(m, nullptr);
    // The key is the member's first child. Its extra field stores the kind as a plain number, so
    // it is converted back before the comparison.
    EXPECT_EQ(PrivateSlotKind(m->u.kids.kid1->u.name.extra), kind);
    m = m->next;
  }
}

// Checks the boxes of written and synthesized constructors, whose recorded source range is the
// whole class and not just the constructor's own text.
TEST(ParserClasses, ConstructorBoxesCoverTheClassAndCarryTheirKind) {
  // The synthesized constructor of a derived class forwards a rest parameter to super, so it has
  // one parameter, the rest flag and no simple-parameters flag. The super call also sets the flag
  // for using this, in the written derived constructor as well. The base class versions have
  // neither effect.
  struct Case {
    const char* source;
    FunctionSyntaxKind kind;
    uint32_t flags;
    uint32_t parameterCount;
  } const cases[] = {
      {"class A {}", FunctionSyntaxKind::ClassConstructor,
       kFunStrict | kFunIsSynthesized | kFunHasSimpleParameters, 0},
      {"class A extends B {}", FunctionSyntaxKind::DerivedClassConstructor,
       kFunStrict | kFunIsSynthesized | kFunHasRest | kFunUsesThis, 1},
      {"class A { constructor(a) {} }", FunctionSyntaxKind::ClassConstructor,
       kFunStrict | kFunHasSimpleParameters, 1},
      {"class A extends B { constructor() { super() } }",
       FunctionSyntaxKind::DerivedClassConstructor,
       kFunStrict | kFunHasSimpleParameters | kFunUsesThis, 0},
  };
  for (const Case& c : cases) {
    CompilationContext cx;
    ParserAtomTable atoms(&cx);
    NodeArena arena(&cx);
    ParserOptions options;
    std::string src = c.source;
    Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                                 reinterpret_cast<const unsigned char*>(src.data()), src.size());
    ASSERT_NE(parser.ParseScript(), nullptr) << c.source;
    const FunctionBox* ctor = nullptr;
    // The constructor is found by its syntax kind, so the test does not depend on where its box
    // stands in the list. Each snippet has one constructor of the kind looked for.
    for (const FunctionBox* b = parser.FunctionBoxes(); b; b = b->nextInCompilation) {
      if (b->syntaxKind == c.kind) ctor = b;
    }
    ASSERT_NE(ctor, nullptr) << c.source;
    EXPECT_EQ(ctor->flags, c.flags) << c.source;
    EXPECT_EQ(ctor->parameterCount, c.parameterCount) << c.source;
    EXPECT_EQ(ctor->begin, 0u) << c.source;
    // For "class A { constructor(a) {} }" the range is 0 to 29, the full length of the snippet,
    // although the constructor itself starts at offset 10.
    EXPECT_EQ(ctor->end, uint32_t(src.size())) << c.source;
  }
}

// Deep input -----------------------------------------------------------------------------------

TEST(ParserLimits, DeepNestingReportsOverRecursion) {
  // Each opener makes the parser recurse by another route: grouping, array literals, blocks, unary
  // operators and nested function bodies. Every route needs its own stack check, and one without
  // it would overflow the real stack here.
  const char* openers[] = {"(", "[", "{", "!", "x=function(){"};
  char here = 0;
  // The address of a local stands for the current stack position, and the limit lies 1 MiB below
  // it, which assumes a stack that grows downward. The thread must really have that much stack
  // left, or it would run out before the limit is reached.
  uintptr_t limit = uintptr_t(&here) - 1024 * 1024;
  for (const char* opener : openers) {
    std::string src;
    // The openers are never closed, so a parser that reached the end would report some other
    // error. With 100000 levels in 1048576 bytes, a level would have to take less than 11 bytes of
    // stack for that to happen.
    for (int i = 0; i < 100000; ++i) src += opener;
    // Calls ParseUnits directly, since Parse has no way to pass a stack limit. Only the byte form
    // is parsed here.
    Outcome out = ParseUnits(reinterpret_cast<const unsigned char*>(src.data()), src.size(),
                             false, limit);
    EXPECT_FALSE(out.ok) << opener;
    // The error number is what shows that the limit stopped the parser, because this unfinished
    // input would fail in any case.
    EXPECT_EQ(out.number, unsigned(JSMSG_OVER_RECURSED)) << opener;
  }
}

}  // namespace
}  // namespace js::frontend

namespace js::frontend {
namespace {

// Parses in sloppy mode, folds the tree and returns the dump of the whole script. On a failed
// parse it records a failure and returns an empty string, so callers need no check of their own.
std::string Folded(const std::string& aSource) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  NodeArena arena(&cx);
  ParserOptions options;
  Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                               reinterpret_cast<const unsigned char*>(aSource.data()),
                               aSource.size());
  ParseNode* root = parser.ParseScript();
  EXPECT_NE(root, nullptr) << aSource;
  if (!root) return "";
  // The root is passed by address because folding replaces nodes through the links that lead to
  // them, and the arena is passed so that new nodes live as long as the tree.
  EXPECT_TRUE(FoldConstants(&cx, &atoms, &root, &arena));
  EngineVector<char, 256> text;
  EXPECT_TRUE(DumpParseTree(root, atoms, &text));
  return std::string(text.Begin(), text.Length());
}

// Checks both what is folded and what has to stay, because folding may not change what a script
// computes.
TEST(ParserFolding, ExpressionsFoldToTrees) {
  // Folding goes from left to right: "1 + 2 + 'x' + 3" becomes 3, then "3x", then "3x3". "x + 1 +
  // 2" stays as it is, because x could be a string, and "a" + 1 + 2 is "a12", not "a3". Shift
  // counts are taken modulo 32, so 1 << 33 is 1 << 1, or 2. A remainder takes the sign of its left
  // operand, so -4 % 2 is -0. "(0, o.f)()" keeps its comma, since calling o.f directly would pass
  // o as this.
  const TreeCase cases[] = {
      {"1 + 2 + 3", "(NumberLiteral 0-9 6)"},
      {"'a' + 'b' + 1", "(StringLiteral 0-13 \"ab1\")"},
      {"1 + 2 + 'x' + 3", "(StringLiteral 0-15 \"3x3\")"},
      {"x + 1 + 2", "(Addition 0-9 (Name 0-1 \"x\") (NumberLiteral 4-5 1) (NumberLiteral 8-9 2))"},
      {"typeof 1", "(StringLiteral 0-8 \"number\")"},
      {"typeof 'a'", "(StringLiteral 0-10 \"string\")"},
      {"typeof null", "(StringLiteral 0-11 \"object\")"},
      {"typeof x", "(TypeOfName 0-8 (Name 7-8 \"x\"))"},
      {"!0", "(True 0-2)"},
      {"!'a'", "(False 0-4)"},
      {"-0", "(NumberLiteral 0-2 -0)"},
      {"-x", "(UnaryMinus 0-2 (Name 1-2 \"x\"))"},
      {"~5", "(NumberLiteral 0-2 -6)"},
      {"-7 % 2", "(NumberLiteral 0-6 -1)"},
      {"-4 % 2", "(NumberLiteral 0-6 -0)"},
      {"7 % -2", "(NumberLiteral 0-6 1)"},
      {"2 ** 10", "(NumberLiteral 0-7 1024)"},
      {"1 / 0", "(NumberLiteral 0-5 inf)"},
      {"1 << 33", "(NumberLiteral 0-7 2)"},
      {"-1 >>> 0", "(NumberLiteral 0-8 4294967295)"},
      {"1 ? a : b", "(Name 4-5 \"a\")"},
      {"0 ? a : b", "(Name 8-9 \"b\")"},
      {"'' ? a : b", "(Name 9-10 \"b\")"},
      {"void 0 ?? a", "(Name 10-11 \"a\")"},
      {"a || 1 || b", "(LogicalOr 0-11 (Name 0-1 \"a\") (NumberLiteral 5-6 1))"},
      {"0 && a", "(NumberLiteral 0-1 0)"},
      {"delete 1", "(True 0-8)"},
      {"(0, o.f)()",
       "(Call 1-10 (CommaExpression 1-7 (NumberLiteral 1-2 0) (DotAccess 4-7 (Name 4-5 \"o\") "
       "(PropertyName 6-7 \"f\"))) (ArgumentList 8-10))"},
  };
  for (const TreeCase& c : cases) {
    std::string tree = Folded(c.source);
    // Stripped twice, first of the statement list and then of the ExpressionStatement, so the
    // table needs only the expression. An empty string from a failed parse also gets through: npos
    // + 1 wraps to 0 and the result is empty again.
    EXPECT_EQ(OnlyStatement(OnlyStatement(tree)), c.tree) << c.source;
  }
}

// Checks that a branch that can never run is removed, and that the exceptions to this hold.
TEST(ParserFolding, ConstantConditionsPruneDeadBranchesKeepingHoistedVars) {
  // The taken branch replaces the whole if statement and keeps its own span, 17-20, while the
  // surrounding list still covers the original source.
  EXPECT_EQ(Folded("if (0) a(); else b();"),
            "(StatementList 0-21 (ExpressionStatement 17-20 (Call 17-20 (Name 17-18 \"b\") "
            "(ArgumentList 18-20))))");
  EXPECT_EQ(Folded("if (1) a();"),
            "(StatementList 0-11 (ExpressionStatement 7-10 (Call 7-10 (Name 7-8 \"a\") "
            "(ArgumentList 8-10))))");
  // With no else branch there is nothing to put in place of the if, so an EmptyStatement with the
  // span of the old statement is left there.
  EXPECT_EQ(Folded("if (0) a();"), "(StatementList 0-11 (EmptyStatement 0-10))");
  // The dead branch declares a var that hoists: the if stays, its condition folded.
  EXPECT_EQ(Folded("if (0) { var v; }"),
            "(StatementList 0-17 (IfStatement 0-17 (False 4-5) (LexicalScope 7-17 "
            "(StatementList 7-17 (VarDeclaration 9-14 (Name 13-14 \"v\")))) null))");
  // The loop keeps its condition, only turned from 1 into True, because a while statement cannot
  // do without one.
  EXPECT_EQ(Folded("while (1) ;"), "(StatementList 0-11 (WhileStatement 0-11 (True 7-8) (EmptyStatement 10-11)))");
  // A for loop may omit its condition, and an omitted one counts as true, so a constant true
  // condition is dropped and all three parts of the head print as null.
  EXPECT_EQ(Folded("for (;1;) ;"),
            "(StatementList 0-11 (ForStatement 0-11 (ForHead 0-8 null null null) (EmptyStatement 10-11)))");
}

}  // namespace
}  // namespace js::frontend
