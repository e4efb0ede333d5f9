/*
 * Walks the parse tree depth-first and rewrites it in place through ParseNode** slots, so a node
 * can be swapped while its parent keeps pointing at the same slot. FoldConstants makes one
 * FoldVisitor and calls visit on the root; visit treats the operators and statements it knows by
 * kind and descends into the rest by shape. Operands are folded before their operator, so a
 * literal made low in the tree can feed the fold above it. Truthiness settles conditions and
 * logical chains from literals. The visitor's bool results say only whether the work could be
 * completed, and false has to be passed straight up.
 */
#include "js/src/frontend/FoldConstants.h"

#include <double-conversion/double-conversion.h>
#include <math.h>
#include <string.h>

#include "js/src/vm/CommonNames.h"

namespace js::frontend {

namespace {

using PNK = ParseNodeKind;

// Covers operands that can be dropped unevaluated: delete of one becomes True, and void of one
// counts as falsy. A kind whose evaluation can throw or have an effect must not be added here,
// since that effect would be lost.
bool IsLiteral(const ParseNode* aNode) {
  switch (aNode->kind) {
    case PNK::NumberLiteral:
    case PNK::BigIntLiteral:
    case PNK::StringLiteral:
    case PNK::TemplateString:
    case PNK::True:
    case PNK::False:
    case PNK::Null:
    case PNK::RawUndefined:
    case PNK::Function:
      return true;
    default:
      return false;
  }
}

// Truncates, wraps modulo 2^32 and reads the result as signed, as the language's bitwise operators
// do. 4294967295 becomes -1, while NaN and the infinities become 0.
int32_t ToInt32(double aValue) {
  if (!isfinite(aValue)) return 0;
  double t = trunc(aValue);
  double m = fmod(t, 4294967296.0);
  // fmod keeps the dividend's sign, so an input of -1 is still -1 here and becomes 4294967295.
  // Converting a negative double to uint32_t would be undefined.
  if (m < 0) m += 4294967296.0;
  return int32_t(uint32_t(m));
}

// Holds plain pointers to the context, atom table and arena, which must outlive the visitor.
// Replacement nodes come from the arena, and nothing here frees the nodes they replace.
class FoldVisitor {
 public:
  FoldVisitor(CompilationContext* aCx, ParserAtomTable* aAtoms, NodeArena* aArena)
      : mCx(aCx), mAtoms(aAtoms), mArena(aArena) {}

  bool visit(ParseNode** aSlot);

 private:
  ParseNode* newNode(PNK aKind, uint32_t aBegin, uint32_t aEnd) {
    auto* node = static_cast<ParseNode*>(mArena->Allocate(sizeof(ParseNode)));
    if (!node) return nullptr;
    // Zeroing gives the node a null sibling link and no flags; ReplaceNode later fills in both
    // from the node being replaced.
    memset(node, 0, sizeof(ParseNode));
    node->kind = aKind;
    node->begin = aBegin;
    node->end = aEnd;
    return node;
  }
  // Suits kinds without a payload. A caller that asks for a kind with one, such as StringLiteral,
  // must fill it in afterwards through *aSlot.
  bool replace(ParseNode** aSlot, PNK aKind) {
    ParseNode* node = newNode(aKind, (*aSlot)->begin, (*aSlot)->end);
    if (!node) return false;
    ReplaceNode(aSlot, node);
    return true;
  }
  bool replaceWithNumber(ParseNode** aSlot, double aValue) {
    ParseNode* node = newNode(PNK::NumberLiteral, (*aSlot)->begin, (*aSlot)->end);
    if (!node) return false;
    node->u.number.value = aValue;
    ReplaceNode(aSlot, node);
    return true;
  }
  // An undetermined condition is left alone and still counts as success. Run it after visiting the
  // condition, so that it sees the folded form.
  bool simplifyCondition(ParseNode** aSlot) {
    Truth t = Truthiness(*aSlot);
    if (t == Truth::Undetermined) return true;
    return replace(aSlot, t == Truth::Truthy ? PNK::True : PNK::False);
  }
  bool visitList(ParseNode* aList);
  bool numberAtom(double aValue, ParserAtomRef* aOut);
  bool foldAddition(ParseNode** aSlot);
  bool foldArithmetic(ParseNode** aSlot);
  bool foldShortCircuit(ParseNode** aSlot);
  bool containsHoisted(const ParseNode* aNode, bool* aOut);

  CompilationContext* mCx;
  ParserAtomTable* mAtoms;
  NodeArena* mArena;
};

bool FoldVisitor::visitList(ParseNode* aList) {
  ParseNode** slot = &aList->u.list.head;
  while (*slot) {
    if (!visit(slot)) return false;
    // Visiting may have swapped the node, so the link is read from whatever the slot holds now.
    slot = &(*slot)->next;
  }
  // The tail points into the last element, which may have been replaced; a stale tail would make a
  // later append write into a discarded node.
  aList->u.list.tail = slot;
  return true;
}

bool FoldVisitor::numberAtom(double aValue, ParserAtomRef* aOut) {
  char buffer[64];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(aValue, &builder);
  // The position has to be read before Finalize, after which the builder no longer allows it.
  size_t length = size_t(builder.position());
  builder.Finalize();
  *aOut = mAtoms->InternLatin1(reinterpret_cast<const unsigned char*>(buffer), length);
  return *aOut != kNullAtom;
}

// Drops the element after aFirst.
void DropNext(ParseNode* aList, ParseNode* aFirst) {
  // aFirst must have a successor. The count and tail are kept right here, but a caller that then
  // replaces aFirst has to move the tail again.
  ParseNode* gone = aFirst->next;
  aFirst->next = gone->next;
  --aList->u.list.count;
  if (!aFirst->next) aList->u.list.tail = &aFirst->next;
}

// Works left to right, as the operator does. For 1 + 2 + "a" + 3 the numbers give 3, which turns
// into "3" because a string follows, and that absorbs "a" and 3 to give "3a3"; the count goes from
// 4 to 1. In x + 1 + 2 nothing folds, because x may be a string.
bool FoldVisitor::foldAddition(ParseNode** aSlot) {
  ParseNode* list = *aSlot;
  if (!visitList(list)) return false;
  ParseNode** first = &list->u.list.head;
  // Leading numbers add up.
  while ((*first)->next && (*first)->isKind(PNK::NumberLiteral) &&
         (*first)->next->isKind(PNK::NumberLiteral)) {
    ParseNode* sum = newNode(PNK::NumberLiteral, (*first)->begin, (*first)->next->end);
    if (!sum) return false;
    sum->u.number.value = (*first)->u.number.value + (*first)->next->u.number.value;
    DropNext(list, *first);
    ReplaceNode(first, sum);
    // DropNext may have left the tail pointing into the old first node, which sum has just
    // replaced.
    if (!sum->next) list->u.list.tail = &sum->next;
  }
  if ((*first)->next && (*first)->isKind(PNK::NumberLiteral) &&
      (*first)->next->isKind(PNK::StringLiteral)) {
    ParserAtomRef atom;
    if (!numberAtom((*first)->u.number.value, &atom)) return false;
    ParseNode* str = newNode(PNK::StringLiteral, (*first)->begin, (*first)->end);
    if (!str) return false;
    str->u.name.atom = atom;
    ReplaceNode(first, str);
    if (!str->next) list->u.list.tail = &str->next;
  }
  // Then strings absorb the strings and numbers that follow them.
  for (ParseNode* e = list->u.list.head; e; e = e->next) {
    // Starting in the middle of the list is fine: once a string operand has been added, the
    // running result is a string, so x + "a" + 1 equals x + "a1".
    if (!e->isKind(PNK::StringLiteral)) continue;
    EngineVector<char16_t, 32> text;
    bool appended = false;
    if (!mAtoms->AppendText(e->u.name.atom, &text)) return false;
    while (e->next && (e->next->isKind(PNK::StringLiteral) ||
                       e->next->isKind(PNK::NumberLiteral))) {
      ParserAtomRef atom = e->next->u.name.atom;
      if (e->next->isKind(PNK::NumberLiteral) && !numberAtom(e->next->u.number.value, &atom)) {
        return false;
      }
      if (!mAtoms->AppendText(atom, &text)) return false;
      e->end = e->next->end;
      DropNext(list, e);
      appended = true;
    }
    // The merged text is interned once per run of operands, and a string that absorbed nothing
    // keeps its atom.
    if (appended) {
      ParserAtomRef atom = mAtoms->InternTwoByte(text.Begin(), text.Length());
      if (!atom) return false;
      e->u.name.atom = atom;
    }
  }
  // A single remaining operand is the whole result, so it takes the place of the operator node.
  if (list->u.list.count == 1) ReplaceNode(aSlot, list->u.list.head);
  return true;
}

// Folds only from the front, because these operators group to the left: 8 - 3 - x becomes 5 - x,
// but folding the numbers in x - 8 - 3 would wrongly give x - 5.
bool FoldVisitor::foldArithmetic(ParseNode** aSlot) {
  ParseNode* list = *aSlot;
  if (!visitList(list)) return false;
  ParseNode** first = &list->u.list.head;
  while ((*first)->next && (*first)->isKind(PNK::NumberLiteral) &&
         (*first)->next->isKind(PNK::NumberLiteral)) {
    double l = (*first)->u.number.value, r = (*first)->next->u.number.value, v;
    switch (list->kind) {
      case PNK::LeftShift:
        // The shift is done unsigned to avoid signed overflow, and the count is taken modulo 32: 1
        // << 33 gives 2, and 1 << 31 gives -2147483648.
        v = double(int32_t(uint32_t(ToInt32(l)) << (uint32_t(ToInt32(r)) & 31)));
        break;
      case PNK::SignedRightShift:
        v = double(ToInt32(l) >> (uint32_t(ToInt32(r)) & 31));
        break;
      case PNK::UnsignedRightShift:
        // The left side is read as unsigned, so -1 >>> 0 gives 4294967295.
        v = double(uint32_t(ToInt32(l)) >> (uint32_t(ToInt32(r)) & 31));
        break;
      case PNK::Subtraction:
        v = l - r;
        break;
      case PNK::Multiplication:
        v = l * r;
        break;
      case PNK::Division:
        // Zero divisors are handled by hand because C++ leaves division by zero undefined. Signs
        // still matter: 1 / -0 gives -Infinity, and 0 / 0 gives NaN.
        if (r != 0 || isnan(r)) {
          v = l / r;
        } else if (l == 0 || isnan(l)) {
          v = NAN;
        } else {
          v = (signbit(l) != signbit(r)) ? -INFINITY : INFINITY;
        }
        break;
      default:  // Remainder
        if (r != 0 || isnan(r)) {
          v = fmod(l, r);
          // A zero remainder keeps the dividend's sign: -4 % 2 is -0.
          if (v == 0 && signbit(l)) v = -0.0;
        } else {
          v = NAN;
        }
        break;
    }
    ParseNode* result = newNode(PNK::NumberLiteral, (*first)->begin, (*first)->next->end);
    if (!result) return false;
    result->u.number.value = v;
    DropNext(list, *first);
    ReplaceNode(first, result);
    if (!result->next) list->u.list.tail = &result->next;
  }
  if (list->u.list.count == 1) ReplaceNode(aSlot, list->u.list.head);
  return true;
}

// Drops operands that can't decide the result and cuts the chain after one that does. a || 0 || b
// becomes a || b, and 0 || 1 || f() becomes 1. Operands of unknown truth stay where they are.
bool FoldVisitor::foldShortCircuit(ParseNode** aSlot) {
  ParseNode* list = *aSlot;
  if (!visitList(list)) return false;
  ParseNode** slot = &list->u.list.head;
  while (*slot) {
    ParseNode* e = *slot;
    Truth t = Truthiness(e);
    if (t == Truth::Undetermined) {
      slot = &e->next;
      continue;
    }
    bool ends = list->isKind(PNK::CoalesceOperator)
                    ? !(e->isKind(PNK::Null) || e->isKind(PNK::RawUndefined) ||
                        e->isKind(PNK::VoidOperator))
                : list->isKind(PNK::LogicalOr) ? t == Truth::Truthy
                                                : t == Truth::Falsy;
    if (ends) {
      // The operands cut off still count as list elements, so each is subtracted before the link
      // is cleared.
      for (ParseNode* d = e->next; d; d = d->next) --list->u.list.count;
      e->next = nullptr;
      slot = &e->next;
      break;
    }
    // The last operand is the chain's value even when it doesn't end the chain, so it must stay: a
    // || 0 can yield 0.
    if (!e->next) {
      slot = &e->next;
      break;
    }
    *slot = e->next;
    --list->u.list.count;
  }
  // Removals above don't maintain the tail, so it is found again from the head.
  ParseNode* last = list->u.list.head;
  while (last && last->next) last = last->next;
  list->u.list.tail = last ? &last->next : &list->u.list.head;
  if (list->u.list.count == 1) ReplaceNode(aSlot, list->u.list.head);
  return true;
}

// The answer is in aOut; a false return means the recursion check failed, not that no var was
// found. Since each call resets aOut to false, callers stop as soon as it is true, or a later
// sibling would erase the find.
bool FoldVisitor::containsHoisted(const ParseNode* aNode, bool* aOut) {
  char local = 0;
  if (!mCx->CheckRecursion(&local)) return false;
  *aOut = false;
  if (!aNode) return true;
  switch (aNode->kind) {
    case PNK::VarDeclaration:
      *aOut = true;
      return true;
    case PNK::IfStatement:
      if (!containsHoisted(aNode->u.kids.kid2, aOut)) return false;
      return *aOut || containsHoisted(aNode->u.kids.kid3, aOut);
    case PNK::TryStatement:
      if (!containsHoisted(aNode->u.kids.kid1, aOut)) return false;
      // The catch kid is a lexical scope around a catch clause, whose second kid is the block to
      // search.
      if (!*aOut && aNode->u.kids.kid2 &&
          !containsHoisted(aNode->u.kids.kid2->u.scope.body->u.kids.kid2, aOut)) {
        return false;
      }
      return *aOut || containsHoisted(aNode->u.kids.kid3, aOut);
    // A do-while keeps its body in the first kid, unlike the kinds below, which keep theirs in the
    // second.
    case PNK::DoWhileStatement:
      return containsHoisted(aNode->u.kids.kid1, aOut);
    case PNK::SwitchStatement:
    case PNK::CaseClause:
    case PNK::WhileStatement:
    case PNK::WithStatement:
      return containsHoisted(aNode->u.kids.kid2, aOut);
    case PNK::LabeledStatement:
      return containsHoisted(aNode->u.labeled.statement, aOut);
    case PNK::LexicalScope:
      return containsHoisted(aNode->u.scope.body, aOut);
    case PNK::ForStatement: {
      const ParseNode* head = aNode->u.kids.kid1;
      // A var in the loop head is declared in the function even if the loop never runs, as in for
      // (var i = 0; ...).
      if (head->u.kids.kid1 && head->u.kids.kid1->isKind(PNK::VarDeclaration)) {
        *aOut = true;
        return true;
      }
      return containsHoisted(aNode->u.kids.kid2, aOut);
    }
    case PNK::StatementList:
      for (const ParseNode* e = aNode->u.list.head; e; e = e->next) {
        if (!containsHoisted(e, aOut)) return false;
        if (*aOut) return true;
      }
      return true;
    default:
      return true;
  }
}

bool FoldVisitor::visit(ParseNode** aSlot) {
  // The address of a local tells the context how deep the native stack is, so deeply nested source
  // fails cleanly instead of overflowing it.
  char local = 0;
  if (!mCx->CheckRecursion(&local)) return false;
  ParseNode* node = *aSlot;
  if (!node) return true;
  // Looping down the chain costs one level of recursion however many gets it has.
  if (node->isKind(PNK::DotAccess)) {
    // Nothing folds in a plain property get: a long chain goes straight to its base.
    ParseNode** base = &node->u.kids.kid1;
    while ((*base)->isKind(PNK::DotAccess)) base = &(*base)->u.kids.kid1;
    return visit(base);
  }
  auto kids = [&](int aCount) {
    ParseNode** slots[3] = {&node->u.kids.kid1, &node->u.kids.kid2, &node->u.kids.kid3};
    for (int i = 0; i < aCount; ++i) {
      if (*slots[i] && !visit(slots[i])) return false;
    }
    return true;
  };
  switch (node->kind) {
    case PNK::Call:
    case PNK::OptionalCall:
    case PNK::TaggedTemplate:
    case PNK::SuperCall:
      // Folding a parenthesised callee could change the call's this value.
      if (node->u.kids.kid1->isInParens() && !node->u.kids.kid1->isKind(PNK::Function)) {
        return visit(&node->u.kids.kid2);
      }
      return kids(2);
    // Needs no search for hoisted declarations, unlike the if statement below, because an arm is
    // an expression and can't declare a var in the enclosing function.
    case PNK::ConditionalExpression: {
      if (!visit(&node->u.kids.kid1) || !simplifyCondition(&node->u.kids.kid1) || !kids(0) ||
          !visit(&node->u.kids.kid2) || !visit(&node->u.kids.kid3)) {
        return false;
      }
      Truth t = Truthiness(node->u.kids.kid1);
      if (t != Truth::Undetermined) {
        ReplaceNode(aSlot, t == Truth::Truthy ? node->u.kids.kid2 : node->u.kids.kid3);
      }
      return true;
    }
    case PNK::IfStatement: {
      if (!visit(&node->u.kids.kid1) || !simplifyCondition(&node->u.kids.kid1) ||
          !visit(&node->u.kids.kid2) || !visit(&node->u.kids.kid3)) {
        return false;
      }
      Truth t = Truthiness(node->u.kids.kid1);
      if (t == Truth::Undetermined) return true;
      ParseNode* kept = t == Truth::Truthy ? node->u.kids.kid2 : node->u.kids.kid3;
      ParseNode* dropped = t == Truth::Truthy ? node->u.kids.kid3 : node->u.kids.kid2;
      bool hoisted = false;
      if (dropped && !containsHoisted(dropped, &hoisted)) return false;
      if (hoisted) return true;  // the dead branch still declares a var: keep the if
      // With if (false) x(); nothing is left to run, but the parent's slot still needs a
      // statement.
      if (!kept) return replace(aSlot, PNK::EmptyStatement);
      ReplaceNode(aSlot, kept);
      return true;
    }
    case PNK::UnaryPlus:
    case PNK::UnaryMinus:
    // Booleans count as 1 and 0, so -true gives -1 and ~true gives -2. Other operands, strings
    // included, are left for run time.
    case PNK::BitwiseNot: {
      if (!kids(1)) return false;
      ParseNode* kid = node->u.kids.kid1;
      double v;
      if (kid->isKind(PNK::NumberLiteral)) {
        v = kid->u.number.value;
      } else if (kid->isKind(PNK::True) || kid->isKind(PNK::False)) {
        v = kid->isKind(PNK::True) ? 1 : 0;
      } else {
        return true;
      }
      if (node->isKind(PNK::UnaryMinus)) v = -v;
      if (node->isKind(PNK::BitwiseNot)) v = double(~ToInt32(v));
      return replaceWithNumber(aSlot, v);
    }
    case PNK::LogicalNot:
      // The operand is first reduced to True or False where its truth is known, so !"a" goes
      // through !true to False.
      if (!kids(1) || !simplifyCondition(&node->u.kids.kid1)) return false;
      if (node->u.kids.kid1->isKind(PNK::True)) return replace(aSlot, PNK::False);
      if (node->u.kids.kid1->isKind(PNK::False)) return replace(aSlot, PNK::True);
      return true;
    case PNK::TypeOfExpression: {
      if (!kids(1)) return false;
      uint32_t name = 0;
      // Depends on the operand's kind alone. Null reports object, as the language requires, and
      // kinds not listed keep the typeof for run time.
      switch (node->u.kids.kid1->kind) {
        case PNK::NumberLiteral:
          name = cn::number;
          break;
        case PNK::BigIntLiteral:
          name = cn::bigint;
          break;
        case PNK::StringLiteral:
        case PNK::TemplateString:
          name = cn::string;
          break;
        case PNK::True:
        case PNK::False:
          name = cn::boolean;
          break;
        case PNK::Null:
          name = cn::object;
          break;
        case PNK::Function:
          name = cn::function;
          break;
        default:
          return true;
      }
      if (!replace(aSlot, PNK::StringLiteral)) return false;
      (*aSlot)->u.name.atom = kWellKnownAtomBase + name;
      return true;
    }
    // Deleting something that isn't a reference yields true, and a literal operand has no effect
    // to preserve.
    case PNK::DeleteExpression:
      if (!kids(1)) return false;
      if (IsLiteral(node->u.kids.kid1)) return replace(aSlot, PNK::True);
      return true;
    case PNK::CoalesceOperator:
    case PNK::LogicalOr:
    case PNK::LogicalAnd:
      return foldShortCircuit(aSlot);
    case PNK::Addition:
      return foldAddition(aSlot);
    case PNK::LeftShift:
    case PNK::SignedRightShift:
    case PNK::UnsignedRightShift:
    case PNK::Subtraction:
    case PNK::Multiplication:
    case PNK::Division:
    case PNK::Remainder:
      return foldArithmetic(aSlot);
    case PNK::Exponentiation: {
      if (!visitList(node)) return false;
      ParseNode* l = node->u.list.head;
      // Exactly two operands are required because ** groups to the right: folding the first pair
      // of 2 ** 3 ** 2 would give 64 instead of 512.
      if (node->u.list.count == 2 && l->isKind(PNK::NumberLiteral) &&
          l->next->isKind(PNK::NumberLiteral)) {
        double b = l->u.number.value, e = l->next->u.number.value;
        // Unlike C's pow, a NaN exponent and 1 or -1 to an infinite power give NaN.
        double v = isnan(e) ? NAN : (fabs(b) == 1 && isinf(e)) ? NAN : pow(b, e);
        return replaceWithNumber(aSlot, v);
      }
      return true;
    }
    // Only the condition is simplified; the loop itself stays, even when the condition becomes
    // False.
    case PNK::WhileStatement:
      return kids(2) && simplifyCondition(&node->u.kids.kid1);
    case PNK::DoWhileStatement:
      return kids(2) && simplifyCondition(&node->u.kids.kid2);
    case PNK::ForStatement: {
      if (!kids(2)) return false;
      ParseNode* head = node->u.kids.kid1;
      if (head->isKind(PNK::ForHead) && head->u.kids.kid2) {
        if (!simplifyCondition(&head->u.kids.kid2)) return false;
        // A for loop without a condition runs until something leaves it, so a True test can be
        // removed.
        if (head->u.kids.kid2->isKind(PNK::True)) head->u.kids.kid2 = nullptr;
      }
      return true;
    }
    default:
      break;
  }
  // Kinds without a rule of their own are still descended into, so that literals nested inside
  // them fold.
  switch (node->shape()) {
    case NodeShape::OneChild:
      return kids(1);
    case NodeShape::TwoChild:
      return kids(2);
    case NodeShape::ThreeChild:
      return kids(3);
    case NodeShape::List:
      return visitList(node);
    case NodeShape::Function:
      return visit(&node->u.function.body);
    case NodeShape::LexicalScope:
      return visit(&node->u.scope.body);
    case NodeShape::Labeled:
      return visit(&node->u.labeled.statement);
    default:
      return true;
  }
}

}  // namespace

// Undetermined is the answer whenever the kind alone doesn't settle the truth, and it makes
// callers leave the code as it is. BigInt literals fall there too.
Truth Truthiness(const ParseNode* aNode) {
  switch (aNode->kind) {
    case PNK::NumberLiteral:
      // Zero of either sign and NaN are the falsy numbers; -0 == 0 holds, so one comparison covers
      // both zeros.
      return aNode->u.number.value == 0 || isnan(aNode->u.number.value) ? Truth::Falsy
                                                                         : Truth::Truthy;
    case PNK::False:
    case PNK::Null:
    case PNK::RawUndefined:
      return Truth::Falsy;
    case PNK::True:
    case PNK::Function:
      return Truth::Truthy;
    case PNK::StringLiteral:
    case PNK::TemplateString:
      return aNode->u.name.atom == kEmptyAtom ? Truth::Falsy : Truth::Truthy;
    // void always yields undefined, but it is called falsy only if the innermost operand is a
    // literal. void f() stays undetermined, because treating it as a constant would drop the call.
    case PNK::VoidOperator: {
      const ParseNode* kid = aNode;
      while (kid->isKind(PNK::VoidOperator)) kid = kid->u.kids.kid1;
      return IsLiteral(kid) ? Truth::Falsy : Truth::Undetermined;
    }
    default:
      return Truth::Undetermined;
  }
}

// *aRoot itself may be replaced, so callers must read it again afterwards.
bool FoldConstants(CompilationContext* aCx, ParserAtomTable* aAtoms, ParseNode** aRoot,
                   NodeArena* aArena) {
  FoldVisitor visitor(aCx, aAtoms, aArena);
  return visitor.visit(aRoot);
}

}  // namespace js::frontend
