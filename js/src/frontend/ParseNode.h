// The parse tree: numbered node kinds with fixed shapes, the node record with its common
// header, the function boxes that describe every function the parser meets, and the arena
// allocator that owns all of them for one compilation. The constant folder, the scope analysis
// and the bytecode emitter walk these trees; walkers dispatch on the kind with one table lookup.
#ifndef JS_SRC_FRONTEND_PARSENODE_H_
#define JS_SRC_FRONTEND_PARSENODE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/LifoAlloc.h"

namespace js::frontend {

enum class NodeShape : uint8_t {
  Leaf,
  OneChild,
  TwoChild,
  ThreeChild,
  List,
  Name,
  Number,
  BigInt,
  Function,
  LexicalScope,
  Labeled
};

// X(name, number, shape)
#define JS_FOR_EACH_PARSE_NODE_KIND(X)                    \
  X(EmptyStatement, 1001, Leaf)                           \
  X(ExpressionStatement, 1002, OneChild)                  \
  X(CommaExpression, 1003, List)                          \
  X(ConditionalExpression, 1004, ThreeChild)              \
  X(PropertyDefinition, 1005, TwoChild)                   \
  X(Shorthand, 1006, TwoChild)                            \
  X(UnaryPlus, 1007, OneChild)                            \
  X(UnaryMinus, 1008, OneChild)                           \
  X(PreIncrement, 1009, OneChild)                         \
  X(PostIncrement, 1010, OneChild)                        \
  X(PreDecrement, 1011, OneChild)                         \
  X(PostDecrement, 1012, OneChild)                        \
  X(PropertyName, 1013, Name)                             \
  X(DotAccess, 1014, TwoChild)                            \
  X(ArgumentsLength, 1015, TwoChild)                      \
  X(ElementAccess, 1016, TwoChild)                        \
  X(PrivateMemberAccess, 1017, TwoChild)                  \
  X(OptionalDotAccess, 1018, TwoChild)                    \
  X(OptionalChain, 1019, OneChild)                        \
  X(OptionalElementAccess, 1020, TwoChild)                \
  X(OptionalPrivateMemberAccess, 1021, TwoChild)          \
  X(OptionalCall, 1022, TwoChild)                         \
  X(ArrayLiteral, 1023, List)                             \
  X(Elision, 1024, Leaf)                                  \
  X(StatementList, 1025, List)                            \
  X(LabeledStatement, 1026, Labeled)                      \
  X(ObjectLiteral, 1027, List)                            \
  X(Call, 1028, TwoChild)                                 \
  X(ArgumentList, 1029, List)                             \
  X(Name, 1030, Name)                                     \
  X(PrivateName, 1031, Leaf)                              \
  X(SynthesizedName, 1032, Leaf)                          \
  X(ComputedPropertyName, 1033, OneChild)                 \
  X(NumberLiteral, 1034, Number)                          \
  X(BigIntLiteral, 1035, BigInt)                          \
  X(StringLiteral, 1036, Name)                            \
  X(TemplateLiteral, 1037, List)                          \
  X(TemplateString, 1038, Name)                           \
  X(TaggedTemplate, 1039, TwoChild)                       \
  X(CallSiteObject, 1040, List)                           \
  X(RegExpLiteral, 1041, Leaf)                            \
  X(True, 1042, Leaf)                                     \
  X(False, 1043, Leaf)                                    \
  X(Null, 1044, Leaf)                                     \
  X(RawUndefined, 1045, Leaf)                             \
  X(This, 1046, OneChild)                                 \
  X(Function, 1047, Function)                             \
  X(Spread, 1048, OneChild)                               \
  X(IfStatement, 1049, ThreeChild)                        \
  X(SwitchStatement, 1050, TwoChild)                      \
  X(CaseClause, 1051, TwoChild)                           \
  X(WhileStatement, 1052, TwoChild)                       \
  X(DoWhileStatement, 1053, TwoChild)                     \
  X(ForStatement, 1054, TwoChild)                         \
  X(BreakStatement, 1055, Name)                           \
  X(ContinueStatement, 1056, Name)                        \
  X(VarDeclaration, 1057, List)                           \
  X(LetDeclaration, 1058, List)                           \
  X(ConstDeclaration, 1059, List)                         \
  X(UsingDeclaration, 1060, List)                         \
  X(WithStatement, 1061, TwoChild)                        \
  X(ReturnStatement, 1062, OneChild)                      \
  X(New, 1063, TwoChild)                                  \
  X(DeleteName, 1064, OneChild)                           \
  X(DeleteProperty, 1065, OneChild)                       \
  X(DeleteElement, 1066, OneChild)                        \
  X(DeleteOptionalChain, 1067, OneChild)                  \
  X(DeleteExpression, 1068, OneChild)                     \
  X(TryStatement, 1069, ThreeChild)                       \
  X(CatchClause, 1070, TwoChild)                          \
  X(ThrowStatement, 1071, OneChild)                       \
  X(DebuggerStatement, 1072, Leaf)                        \
  X(Generator, 1073, Leaf)                                \
  X(InitialYield, 1074, OneChild)                         \
  X(Yield, 1075, OneChild)                                \
  X(YieldStar, 1076, OneChild)                            \
  X(LexicalScope, 1077, LexicalScope)                     \
  X(AwaitUsingDeclaration, 1078, List)                    \
  X(ImportDeclaration, 1079, TwoChild)                    \
  X(ImportSpecifier, 1080, TwoChild)                      \
  X(ImportSpecifierList, 1081, List)                      \
  X(ImportAttribute, 1082, TwoChild)                      \
  X(ImportNamespaceSpecifier, 1083, OneChild)             \
  X(ImportAttributeList, 1084, List)                      \
  X(ImportModuleRequest, 1085, TwoChild)                  \
  X(ExportFrom, 1086, TwoChild)                           \
  X(ExportDeclaration, 1087, OneChild)                    \
  X(ExportSpecifier, 1088, TwoChild)                      \
  X(ExportDefault, 1089, TwoChild)                        \
  X(ExportSpecifierList, 1090, List)                      \
  X(ExportNamespaceSpecifier, 1091, TwoChild)             \
  X(ExportStarAs, 1092, OneChild)                         \
  X(ExportBatchSpecifier, 1093, Leaf)                     \
  X(ForInHead, 1094, ThreeChild)                          \
  X(ForOfHead, 1095, ThreeChild)                          \
  X(ForHead, 1096, ThreeChild)                            \
  X(ParamsBody, 1097, List)                               \
  X(SpreadElement, 1098, OneChild)                        \
  X(PrototypeMutation, 1099, OneChild)                    \
  X(ClassDeclaration, 1100, ThreeChild)                   \
  X(DefaultConstructorDefinition, 1101, TwoChild)         \
  X(ScopedClassBody, 1102, LexicalScope)                  \
  X(MethodDefinition, 1103, TwoChild)                     \
  X(ClassStaticBlock, 1104, OneChild)                     \
  X(FieldDefinition, 1105, TwoChild)                      \
  X(ClassElementList, 1106, List)                         \
  X(ClassBindings, 1107, TwoChild)                        \
  X(ClassExpressionParts, 1108, ThreeChild)               \
  X(Placeholder, 1109, Leaf)                              \
  X(SuperBase, 1110, OneChild)                            \
  X(SuperCall, 1111, TwoChild)                            \
  X(SetThis, 1112, TwoChild)                              \
  X(ImportMeta, 1113, TwoChild)                           \
  X(CallImport, 1114, TwoChild)                           \
  X(CallImportSource, 1115, TwoChild)                     \
  X(NewTarget, 1116, TwoChild)                            \
  X(Initialization, 1117, TwoChild)                       \
  X(TypeOfName, 1118, OneChild)                           \
  X(TypeOfExpression, 1119, OneChild)                     \
  X(VoidOperator, 1120, OneChild)                         \
  X(LogicalNot, 1121, OneChild)                           \
  X(BitwiseNot, 1122, OneChild)                           \
  X(AwaitOperator, 1123, OneChild)                        \
  X(CoalesceOperator, 1124, List)                         \
  X(LogicalOr, 1125, List)                                \
  X(LogicalAnd, 1126, List)                               \
  X(BitwiseOr, 1127, List)                                \
  X(BitwiseXor, 1128, List)                               \
  X(BitwiseAnd, 1129, List)                               \
  X(StrictEquality, 1130, List)                           \
  X(Equality, 1131, List)                                 \
  X(StrictInequality, 1132, List)                         \
  X(Inequality, 1133, List)                               \
  X(LessThan, 1134, List)                                 \
  X(LessThanOrEqual, 1135, List)                          \
  X(GreaterThan, 1136, List)                              \
  X(GreaterThanOrEqual, 1137, List)                       \
  X(InstanceOfOperator, 1138, List)                       \
  X(InOperator, 1139, List)                               \
  X(PrivateInOperator, 1140, List)                        \
  X(LeftShift, 1141, List)                                \
  X(SignedRightShift, 1142, List)                         \
  X(UnsignedRightShift, 1143, List)                       \
  X(Addition, 1144, List)                                 \
  X(Subtraction, 1145, List)                              \
  X(Multiplication, 1146, List)                           \
  X(Division, 1147, List)                                 \
  X(Remainder, 1148, List)                                \
  X(Exponentiation, 1149, List)                           \
  X(Assignment, 1150, TwoChild)                           \
  X(AdditionAssignment, 1151, TwoChild)                   \
  X(SubtractionAssignment, 1152, TwoChild)                \
  X(CoalesceAssignment, 1153, TwoChild)                   \
  X(LogicalOrAssignment, 1154, TwoChild)                  \
  X(LogicalAndAssignment, 1155, TwoChild)                 \
  X(BitwiseOrAssignment, 1156, TwoChild)                  \
  X(BitwiseXorAssignment, 1157, TwoChild)                 \
  X(BitwiseAndAssignment, 1158, TwoChild)                 \
  X(LeftShiftAssignment, 1159, TwoChild)                  \
  X(SignedRightShiftAssignment, 1160, TwoChild)           \
  X(UnsignedRightShiftAssignment, 1161, TwoChild)         \
  X(MultiplicationAssignment, 1162, TwoChild)             \
  X(DivisionAssignment, 1163, TwoChild)                   \
  X(RemainderAssignment, 1164, TwoChild)                  \
  X(ExponentiationAssignment, 1165, TwoChild)

enum class ParseNodeKind : uint16_t {
  Start = 1000,
#define JS_PARSE_NODE_KIND_ENUM(name, number, shape) name = number,
  JS_FOR_EACH_PARSE_NODE_KIND(JS_PARSE_NODE_KIND_ENUM)
#undef JS_PARSE_NODE_KIND_ENUM
      Limit = 1166
};

constexpr uint16_t kFirstParseNodeKind = 1001;
constexpr uint16_t kParseNodeKindCount = 165;

// The kind's name ("<bad ParseNodeKind>" outside 1001 to 1165) and shape.
const char* ParseNodeKindName(ParseNodeKind aKind);
NodeShape ParseNodeKindShape(ParseNodeKind aKind);

inline bool IsBinaryOperatorKind(ParseNodeKind aKind) {
  return uint16_t(aKind) >= 1124 && uint16_t(aKind) <= 1149;
}
inline bool IsAssignmentKind(ParseNodeKind aKind) {
  return uint16_t(aKind) >= 1150 && uint16_t(aKind) <= 1165;
}

struct FunctionBox;
struct ScopeData;

// Node flag bits.
constexpr uint8_t kNodeInParens = 0x01;
constexpr uint8_t kNodeFlag2 = 0x02;
constexpr uint8_t kNodeFlag3 = 0x04;
// Flag of a script's root statement list: its directive prologue made it strict.
constexpr uint8_t kNodeStrictScript = 0x80;
// Flag of a module's root statement list: its top level awaits (await or for await).
constexpr uint8_t kNodeModuleAwaits = 0x40;
// Flag of an import declaration: a source-phase import ("import source x from"), whose only
// specifier is a namespace-style specifier of the bound name.
constexpr uint8_t kNodeSourcePhaseImport = 0x20;
// List flag: an array or object literal holding an initializer that is not a constant.
constexpr uint32_t kListHasNonConstInitializer = 0x02;

struct ParseNode {
  ParseNodeKind kind;
  uint8_t flags;
  uint32_t begin;
  uint32_t end;
  ParseNode* next;
  union {
    struct {
      ParseNode* kid1;
      ParseNode* kid2;
      ParseNode* kid3;
    } kids;
    struct {
      ParseNode* head;
      ParseNode** tail;
      uint32_t count;
      uint32_t listFlags;
    } list;
    struct {
      ParserAtomRef atom;
      uint8_t extra;
      // The raw text of a tagged template's part.
      ParserAtomRef raw;
    } name;
    struct {
      double value;
      uint32_t decimalPoint;
    } number;
    struct {
      uint32_t index;
    } bigInt;
    struct {
      FunctionBox* box;
      ParseNode* body;
    } function;
    struct {
      ScopeData* data;
      ParseNode* body;
    } scope;
    struct {
      ParserAtomRef label;
      ParseNode* statement;
    } labeled;
    struct {
      uint32_t sourceBegin;
      uint8_t regExpFlags;
      ParserAtomRef pattern;
    } regExp;
  } u;

  bool isKind(ParseNodeKind aKind) const { return kind == aKind; }
  bool isInParens() const { return flags & kNodeInParens; }
  NodeShape shape() const { return ParseNodeKindShape(kind); }
  void append(ParseNode* aElement) {
    *u.list.tail = aElement;
    u.list.tail = &aElement->next;
    ++u.list.count;
  }
};

// Replaces *aSlot by aReplacement, which takes over the paren flags and the sibling link.
void ReplaceNode(ParseNode** aSlot, ParseNode* aReplacement);

// Function kinds and flags recorded on a function box.
enum class FunctionSyntaxKind : uint8_t {
  Statement,
  Expression,
  Arrow,
  Method,
  Getter,
  Setter,
  ClassConstructor,
  DerivedClassConstructor,
  FieldInitializer,  // the synthesized function that defines one class field on `this`
  StaticBlock        // the synthesized function of a `static { ... }` block
};

// FunctionBox flag bits.
constexpr uint32_t kFunIsGenerator = 0x0001;
constexpr uint32_t kFunIsAsync = 0x0002;
constexpr uint32_t kFunStrict = 0x0004;
constexpr uint32_t kFunHasSimpleParameters = 0x0008;
constexpr uint32_t kFunHasRest = 0x0010;
constexpr uint32_t kFunHasDefaults = 0x0020;
constexpr uint32_t kFunUsesArguments = 0x0040;
constexpr uint32_t kFunUsesThis = 0x0080;
constexpr uint32_t kFunHasDirectEval = 0x0100;
constexpr uint32_t kFunHasDuplicateParameters = 0x0200;
constexpr uint32_t kFunHasInferredName = 0x0800;
constexpr uint32_t kFunHasGuessedName = 0x1000;
// Set on the constructor synthesized for a class that has none.
constexpr uint32_t kFunIsSynthesized = 0x2000;
// Set on methods, accessors, field initializers and static blocks that read `super.x`.
constexpr uint32_t kFunUsesSuperProperty = 0x4000;
// Set by the emitter's scope analysis on a block-level function of sloppy code that also binds
// its name as a var of the enclosing function or script (web compatibility): evaluating the
// declaration copies the function to that var.
constexpr uint32_t kFunAnnexBVar = 0x8000;

// Class member node flag bits (MethodDefinition, DefaultConstructorDefinition, FieldDefinition):
// the member is static; the method is a getter or a setter. A MethodDefinition's third kid is
// the storage initializer of a private instance accessor, or null.
constexpr uint8_t kMemberStatic = 0x08;
constexpr uint8_t kMemberGetter = 0x10;
constexpr uint8_t kMemberSetter = 0x20;

// What a PrivateName key stands for, held in the node's name extra byte.
enum class PrivateSlotKind : uint8_t { None, Field, Method, Getter, Setter, GetterSetter };

// One function seen by the parser: its name, kind, flags, parameter count, extent and the names
// it declares, with those of its inner functions' free names that it binds (closed over).
// `length` counts the parameters before the first one with a default value or the rest
// parameter: the function's "length" property.
struct FunctionBox {
  ParserAtomRef name = kNullAtom;
  FunctionSyntaxKind syntaxKind = FunctionSyntaxKind::Statement;
  uint32_t flags = 0;
  uint32_t parameterCount = 0;
  uint32_t length = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  FunctionBox* enclosing = nullptr;
  FunctionBox* nextInCompilation = nullptr;
  // Names declared in the function's own scopes, in declaration order, and whether an inner
  // function uses each one.
  struct DeclaredName {
    ParserAtomRef atom;
    uint8_t kind;
    bool closedOver;
    DeclaredName* next;
  };
  DeclaredName* declaredNames = nullptr;
  DeclaredName** declaredTail = &declaredNames;
};

// The data of a lexical scope node: the names it binds, in order.
struct ScopeData {
  uint32_t count = 0;
  ParserAtomRef* names = nullptr;
  uint8_t* kinds = nullptr;
};

// Owns the nodes, boxes and scope data of one compilation; failures set the context's
// out-of-memory flag.
class NodeArena {
 public:
  explicit NodeArena(CompilationContext* aCx) : mCx(aCx), mAlloc(16 * 1024) {}
  void* Allocate(size_t aBytes) {
    void* p = mAlloc.Alloc(aBytes);
    if (!p) mCx->OnOutOfMemory();
    return p;
  }
  template <typename T>
  T* New() {
    void* p = Allocate(sizeof(T));
    return p ? new (p) T() : nullptr;
  }

 private:
  CompilationContext* mCx;
  LifoAlloc mAlloc;
};

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_PARSENODE_H_
