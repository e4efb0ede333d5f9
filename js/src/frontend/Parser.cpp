/*
 * Turns JavaScript source into a parse tree by recursive descent, with an operator stack for
 * binary expressions. ParseScript drives statement lists, which descend through statements,
 * assignments and operators to primary expressions, reading from mTokens and building nodes in
 * mArena. On the way, names are declared in the scopes hanging off mPc, the context of the
 * function being read, and private names gather in mClass. Where meaning depends on later text, as
 * with arrow parameters or "use strict", the tokens are rewound to a mark and read again. Null or
 * false results travel up to a caller that gives up or rewinds.
 */
#include "js/src/frontend/Parser.h"

#include <stdio.h>
#include <string.h>

#include "js/src/frontend/ScopeContext.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/ErrorReporting.h"

namespace js::frontend {

namespace {

using K = TokenKind;
using PNK = ParseNodeKind;

// Well-known atoms occupy consecutive refs from kWellKnownAtomBase, so the names below can be
// compared as plain integers without touching the atom table.
constexpr ParserAtomRef WellKnown(uint32_t aId) { return kWellKnownAtomBase + aId; }

const ParserAtomRef kArgumentsAtom = WellKnown(cn::arguments);
const ParserAtomRef kEvalAtom = WellKnown(cn::eval);
const ParserAtomRef kLetAtom = WellKnown(cn::let);
const ParserAtomRef kUseStrictAtom = WellKnown(cn::useStrict);
const ParserAtomRef kProtoAtom = WellKnown(cn::proto);
const ParserAtomRef kLengthAtom = WellKnown(cn::length);

// The kind takes the low 8 bits and the source offset the bits above them. Kind 3 at offset 5
// packs to 3 | (5 << 8) = 1283, and 1283 & 0xFF gives the 3 back. A kind value above 255 would run
// into the offset.
uint64_t PackName(DeclarationKind aKind, uint32_t aOffset) {
  return uint64_t(aKind) | (uint64_t(aOffset) << 8);
}
DeclarationKind UnpackKind(uint64_t aValue) { return DeclarationKind(aValue & 0xFF); }

// A token that can stand as an IdentifierName (an identifier or any reserved word).
bool IsIdentifierNameKind(TokenKind aKind) {
  // KeywordAtom doubles as the test: a null atom means the kind has no word of its own.
  return aKind == TokenKind::Identifier || KeywordAtom(aKind);
}

// Decides what counts as a clash in declareName and where "let" is refused as a name. Vars,
// parameters, catch parameters and body-level functions are not lexical, so they tolerate some
// repeats that these kinds do not.
bool IsLexicalKind(DeclarationKind aKind) {
  return aKind == DeclarationKind::Let || aKind == DeclarationKind::Const ||
         aKind == DeclarationKind::Class || aKind == DeclarationKind::LexicalFunction ||
         aKind == DeclarationKind::SloppyBlockFunction || aKind == DeclarationKind::Using ||
         aKind == DeclarationKind::AwaitUsing;
}

// The words go into the redeclaration message. VarPassingThrough, the marker a hoisted var leaves
// in the blocks it crosses, falls to the default and so reads as "var", which is what the user
// wrote.
const char* DeclarationKindText(DeclarationKind aKind) {
  switch (aKind) {
    case DeclarationKind::Let:
      return "let";
    case DeclarationKind::Const:
      return "const";
    case DeclarationKind::Class:
      return "class";
    case DeclarationKind::Using:
      return "using";
    case DeclarationKind::AwaitUsing:
      return "await using";
    case DeclarationKind::Parameter:
      return "formal parameter";
    case DeclarationKind::CatchParameter:
    case DeclarationKind::SimpleCatchParameter:
      return "catch parameter";
    case DeclarationKind::BodyLevelFunction:
    case DeclarationKind::LexicalFunction:
    case DeclarationKind::SloppyBlockFunction:
      return "function";
    default:
      return "var";
  }
}

// Kinds are compared by raw number, so these ranges depend on the numbering of ParseNodeKind and
// have to move with it. The binary parser uses the test to refuse an unparenthesised unary
// expression to the left of "**", as in "-a ** b".
bool IsUnaryOperatorNode(const ParseNode* aNode) {
  uint16_t k = uint16_t(aNode->kind);
  return k == 1007 || k == 1008 || (k >= 1064 && k <= 1068) || (k >= 1118 && k <= 1123);
}

// Anonymous means the box has no name yet. Callers store the inferred name in the box straight
// away, after which the same node no longer passes this test, so an outer assignment cannot rename
// it.
bool IsAnonymousFunctionDefinition(const ParseNode* aNode) {
  // Parentheses do not hide a function definition: `x = (function() {})` names it "x".
  return aNode->isKind(PNK::Function) && aNode->u.function.box->name == kNullAtom;
}

}  // namespace

template <typename Unit>
Parser<Unit>::Parser(CompilationContext* aCx, ParserAtomTable* aAtoms, NodeArena* aArena,
                     const ParserOptions& aOptions, const Unit* aUnits, size_t aLength)
    : mCx(aCx),
      mAtoms(aAtoms),
      mArena(aArena),
      mOptions(aOptions),
      mTokens(aCx, aAtoms, aOptions.tokenizer, aUnits, aLength, this) {}

template <typename Unit>
Parser<Unit>::~Parser() = default;

// Errors ---------------------------------------------------------------------------------------

template <typename Unit>
bool Parser<Unit>::error(unsigned aNumber, uint32_t aOffset, const char* aArg0,
                         const char* aArg1, const char* aArg2) {
  // The first error wins. While callers unwind they may report again, and those later reports are
  // dropped here so that the original message and position survive. The result is false on both
  // paths, which lets callers write "return error(...)".
  if (mCx->HadErrors() || mTokens.hadFailure()) {
    return false;
  }
  // Arguments go only to messages that take them, blanks filling any the caller left out.
  const JS::ErrorFormatEntry* entry = js::GetErrorMessage(nullptr, aNumber);
  // A number with no entry in the message table counts as taking no arguments.
  unsigned count = entry ? entry->argumentCount : 0;
  const char* args[3] = {aArg0 ? aArg0 : "", aArg1 ? aArg1 : "", aArg2 ? aArg2 : ""};
  return mTokens.errorAtOffset(aOffset, aNumber, count ? args : nullptr);
}

template <typename Unit>
bool Parser<Unit>::errorUnexpected(const Token& aToken) {
  return error(JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, aToken.span.begin,
               DescribeTokenKind(aToken.kind));
}

// The text lands in one of the parser's own buffers and stays valid until the same slot is filled
// again, so two names in one message need two slots. Characters outside ASCII become "?", and a
// long name is cut so that the closing NUL still fits. If the atom's text cannot be fetched the
// result is whatever was gathered, at worst an empty string.
template <typename Unit>
const char* Parser<Unit>::atomChars(ParserAtomRef aAtom, int aSlot) {
  EngineVector<char16_t, 32> text;
  char* out = mArgBuffers[aSlot];
  size_t n = 0;
  if (mAtoms->AppendText(aAtom, &text)) {
    for (size_t i = 0; i < text.Length() && n + 1 < sizeof(mArgBuffers[0]); ++i) {
      char16_t c = text[i];
      out[n++] = c < 0x80 ? char(c) : '?';
    }
  }
  out[n] = '\0';
  return out;
}

// The address of a local stands in for the current stack depth. Methods that can re-enter
// themselves through nested source call this first, so deeply nested input ends in an error rather
// than exhausting the native stack. The report goes straight to the tokenizer because error()
// stays silent once mCx has an error flagged.
template <typename Unit>
bool Parser<Unit>::checkRecursion() {
  char local = 0;
  if (!mCx->CheckRecursion(&local)) {
    // The flag alone would leave the caller without a message; the report carries the number.
    (void)mTokens.errorAtOffset(current().span.begin, JSMSG_OVER_RECURSED);
    return false;
  }
  return true;
}

// Tokens ---------------------------------------------------------------------------------------

template <typename Unit>
bool Parser<Unit>::newlineBetween(uint32_t aFrom, uint32_t aTo) {
  // Compares line numbers rather than scanning the text between, so the offsets may lie on either
  // side of comments or blanks. Semicolon insertion and the constructs that forbid a line break
  // both rest on this.
  return mTokens.lineOfOffset(aFrom) != mTokens.lineOfOffset(aTo);
}

// Peeks at the next token but reports K::LineTerminator when it starts on a later line than the
// current token ends. For "return" followed by a newline and "x" the caller sees LineTerminator,
// not the identifier. The token stays unread in both cases, so a caller that needs its real kind
// can call peek afterwards.
template <typename Unit>
bool Parser<Unit>::peekSameLine(TokenKind* aKind, ScanMode aMode) {
  // Taken before reading on, because nextToken changes what current() returns.
  uint32_t prevEnd = current().span.end;
  if (!mTokens.nextToken(aKind, aMode)) return false;
  bool newline = newlineBetween(prevEnd, current().span.begin);
  mTokens.ungetToken();
  if (newline) *aKind = K::LineTerminator;
  return true;
}

// Consumes one token and fails if it is not of the wanted kind. On a mismatch the wrong token has
// been consumed as well, which is why current() is the place the error points at.
// JSMSG_UNEXPECTED_TOKEN is the one message here given the expected and the found token; other
// numbers go out without arguments.
template <typename Unit>
bool Parser<Unit>::mustMatch(TokenKind aKind, unsigned aNumber, ScanMode aMode) {
  TokenKind k;
  if (!next(&k, aMode)) return false;
  if (k != aKind) {
    if (aNumber == JSMSG_UNEXPECTED_TOKEN) {
      return error(aNumber, current().span.begin, DescribeTokenKind(aKind),
                   DescribeTokenKind(k));
    }
    return error(aNumber, current().span.begin);
  }
  return true;
}

// Accepts the end of a statement, with or without a written semicolon. A semicolon is consumed;
// "}" and the end of the script are left for the caller; otherwise the next token must start on a
// later line. With "a = b" and then "c" on the next line this returns true and leaves c unread,
// while "a = b c" reports c.
template <typename Unit>
bool Parser<Unit>::matchSemicolon() {
  TokenKind k;
  uint32_t prevEnd = current().span.end;
  if (!next(&k, ScanMode::OperatorSlash)) return false;
  if (k == K::Semicolon) return true;
  mTokens.ungetToken();
  if (k == K::CloseBrace || k == K::EndOfScript) return true;
  Token t;
  if (!next(&k)) return false;
  t = current();
  mTokens.ungetToken();
  if (newlineBetween(prevEnd, t.span.begin)) return true;
  return error(JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, t.span.begin, DescribeTokenKind(t.kind));
}

// Gives the name a token spells. Words that are keywords in some places and names in others
// resolve to their keyword atom unless the token already carries one, so "of" used as a variable
// compares equal wherever it is read.
template <typename Unit>
ParserAtomRef Parser<Unit>::tokenAtom(const Token& aToken) const {
  if (aToken.kind == K::Identifier || aToken.kind == K::PrivateIdentifier ||
      aToken.kind == K::StringLiteral) {
    return aToken.value.atom;
  }
  return aToken.value.atom ? aToken.value.atom : KeywordAtom(aToken.kind);
}

// An identifier spelled with escapes keeps the reserved word's restrictions.
TokenKind EffectiveKind(const Token& aToken) {
  // A word written with escapes arrives as a plain Identifier whose atom holds the decoded text,
  // so the atom is looked up again. An escaped spelling of "let" therefore yields K::KwLet here.
  // K::Limit is the answer for a word that is not reserved.
  if (aToken.kind != K::Identifier) return aToken.kind;
  TokenKind reserved = ReservedWordKindOfAtom(aToken.value.atom);
  return reserved == K::Limit ? K::Identifier : reserved;
}

// Depends on the order of TokenKind: the words from KwAs to KwPublic, apart from enum, may serve
// as names in at least some code. Passing here is provisional. Whether a word such as await is
// allowed at this spot is settled later by checkBindingIdentifier for bindings and by primary for
// references.
template <typename Unit>
bool Parser<Unit>::isIdentifierToken(TokenKind aKind) const {
  uint8_t k = uint8_t(aKind);
  return aKind == K::Identifier || (k >= uint8_t(K::KwAs) && k <= uint8_t(K::KwPublic) &&
                                    aKind != K::KwEnum);
}

// Nodes ----------------------------------------------------------------------------------------

template <typename Unit>
ParseNode* Parser<Unit>::newNode(ParseNodeKind aKind, uint32_t aBegin, uint32_t aEnd) {
  // Nodes live in the arena and are not freed one by one, which is why error paths can simply drop
  // them.
  ParseNode* node = static_cast<ParseNode*>(mArena->Allocate(sizeof(ParseNode)));
  if (!node) return nullptr;
  // Zeroing clears the flags, the sibling link and the payload, so a kid that nobody sets reads as
  // null. Later passes over the tree use that to see an absent part, such as a missing else
  // branch.
  memset(node, 0, sizeof(ParseNode));
  node->kind = aKind;
  node->begin = aBegin;
  node->end = aEnd;
  return node;
}

template <typename Unit>
ParseNode* Parser<Unit>::newList(ParseNodeKind aKind, uint32_t aBegin) {
  ParseNode* node = newNode(aKind, aBegin, aBegin);
  // With the tail pointing at the empty head, the first append needs no special case. Since the
  // tail then points into the node itself, a list node must not be copied to another address.
  if (node) node->u.list.tail = &node->u.list.head;
  return node;
}

// The kid may be null, as for a "return" without a value. The node then ends where the current
// token ends instead of at the kid.
template <typename Unit>
ParseNode* Parser<Unit>::newUnary(ParseNodeKind aKind, uint32_t aBegin, ParseNode* aKid) {
  ParseNode* node = newNode(aKind, aBegin, aKid ? aKid->end : current().span.end);
  if (node) node->u.kids.kid1 = aKid;
  return node;
}

// The span runs from the left kid to the right one, or covers the left alone when there is no
// right. Constructs that start with a keyword, such as "while" or "new", correct the begin
// afterwards, since the keyword lies before the left kid. The left kid must not be null.
template <typename Unit>
ParseNode* Parser<Unit>::newBinary(ParseNodeKind aKind, ParseNode* aLeft, ParseNode* aRight) {
  ParseNode* node = newNode(aKind, aLeft->begin, aRight ? aRight->end : aLeft->end);
  if (node) {
    node->u.kids.kid1 = aLeft;
    node->u.kids.kid2 = aRight;
  }
  return node;
}

// Kids may be null, as in an if without else or a for without an update, so the span cannot be
// derived from them and is passed in.
template <typename Unit>
ParseNode* Parser<Unit>::newTernary(ParseNodeKind aKind, uint32_t aBegin, ParseNode* a,
                                    ParseNode* b, ParseNode* c, uint32_t aEnd) {
  ParseNode* node = newNode(aKind, aBegin, aEnd);
  if (node) {
    node->u.kids.kid1 = a;
    node->u.kids.kid2 = b;
    node->u.kids.kid3 = c;
  }
  return node;
}

template <typename Unit>
ParseNode* Parser<Unit>::newName(ParseNodeKind aKind, ParserAtomRef aAtom, uint32_t aBegin,
                                 uint32_t aEnd) {
  ParseNode* node = newNode(aKind, aBegin, aEnd);
  if (node) node->u.name.atom = aAtom;
  return node;
}

// Creates the record that collects what is learned about one function and links it to the function
// around it, which is null at the top level. Boxes are chained in order of creation, so an outer
// function comes before the functions inside it. It must run while mPc is still the surrounding
// context, or the new box would name itself or a sibling as its parent.
template <typename Unit>
FunctionBox* Parser<Unit>::newFunctionBox(FunctionSyntaxKind aKind, uint32_t aBegin) {
  FunctionBox* box = mArena->New<FunctionBox>();
  if (!box) return nullptr;
  box->syntaxKind = aKind;
  box->begin = aBegin;
  mTokens.lineAndColumnOf(aBegin, &box->line, &box->column);
  box->enclosing = mPc ? mPc->box : nullptr;
  *mBoxTail = box;
  // Keeping the address of the last link makes the append constant-time and the same for the first
  // box as for later ones.
  mBoxTail = &box->nextInCompilation;
  return box;
}

// Puts a new node into the slot of an old one. The two low flag bits and the sibling link come
// from the old node, the other flags from the new one: replacement flags 0x05 and old flags 0x02
// combine to (0x05 & ~0x03) | 0x02 = 0x06. Without copying the link, the rest of a list after the
// slot would be lost.
void ReplaceNode(ParseNode** aSlot, ParseNode* aReplacement) {
  ParseNode* old = *aSlot;
  aReplacement->flags = uint8_t((aReplacement->flags & ~0x03) | (old->flags & 0x03));
  aReplacement->next = old->next;
  *aSlot = aReplacement;
}

// Scopes and declared names --------------------------------------------------------------------

template <typename Unit>
bool Parser<Unit>::pushScope(ParseScope* aScope, ParseScopeKind aKind) {
  // The scope object belongs to the caller and sits on its stack, while the name map is borrowed
  // from a pool. The map is acquired before the scope is linked in, so after a failure mPc is
  // unchanged and there is nothing to pop.
  aScope->kind = aKind;
  aScope->enclosing = mPc->innermostScope;
  aScope->pc = mPc;
  aScope->names = mCx->NameCollections()->AcquireMap(mCx);
  if (!aScope->names) return false;
  mPc->innermostScope = aScope;
  // A function body's scope is also where its vars end up, so declareName can stop its outward
  // walk there.
  if (aKind == ParseScopeKind::FunctionBody) mPc->varScope = aScope;
  return true;
}

// Has to run while mPc is the context that pushed the scope. A function's outermost scope has no
// enclosing scope, because its context starts empty; popping it after mPc was switched back would
// wipe the outer function's innermostScope. The map is cleared before it goes back to the pool,
// since the next scope to borrow it expects no names.
template <typename Unit>
void Parser<Unit>::popScope(ParseScope* aScope) {
  if (aScope->names) {
    aScope->names->Reset();
    mCx->NameCollections()->ReturnMap(aScope->names);
    aScope->names = nullptr;
  }
  mPc->innermostScope = aScope->enclosing;
}

// Looks in one scope and does not walk outward; a null result means the name is not declared right
// there.
template <typename Unit>
const uint64_t* Parser<Unit>::lookupIn(ParseScope* aScope, ParserAtomRef aAtom) const {
  return aScope->names->Lookup(aAtom);
}

// The kind passed in is that of the earlier declaration, which is what the message names, while
// the offset is that of the new one.
template <typename Unit>
bool Parser<Unit>::redeclaration(ParserAtomRef aAtom, DeclarationKind aKind, uint32_t aOffset) {
  return error(JSMSG_REDECLARED_VAR, aOffset, DeclarationKindText(aKind), atomChars(aAtom, 0));
}

// Adds a name to the scopes, or reports a clash with an earlier declaration. A var walks from the
// innermost scope out to the function's var scope, checking each scope it crosses; other kinds are
// placed in the innermost scope. The current scope must therefore be the right one before a
// binding is read. A repeat that is allowed succeeds without adding a second entry.
template <typename Unit>
bool Parser<Unit>::declareName(ParserAtomRef aAtom, DeclarationKind aKind, uint32_t aOffset) {
  ParseScope* scope = mPc->innermostScope;
  bool record = true;
  if (aKind == DeclarationKind::Var) {
    // A var hoists to the function scope, through every block on the way.
    for (ParseScope* s = scope;; s = s->enclosing) {
      if (const uint64_t* p = lookupIn(s, aAtom)) {
        DeclarationKind prev = UnpackKind(*p);
        // A destructured catch parameter blocks a var of the same name but a simple one does not,
        // so "catch (e) { var e; }" passes while "catch ([e]) { var e; }" is refused. That is the
        // reason for two catch parameter kinds.
        if (IsLexicalKind(prev) || prev == DeclarationKind::CatchParameter) {
          return redeclaration(aAtom, prev, aOffset);
        }
      }
      if (s == mPc->varScope) {
        // The name may already be a var, a parameter or a body-level function. Those share one
        // binding with the new var, so nothing more is recorded.
        if (lookupIn(s, aAtom)) return true;
        if (!s->names->Put(aAtom, PackName(aKind, aOffset))) {
          mCx->OnOutOfMemory();
          return false;
        }
        break;
      }
      // A marker is left in each block the var passes through, so that a later lexical declaration
      // there still clashes. In "{ { var x; } let x; }" the inner var marks both blocks, and the
      // let then finds the marker in the outer block and is refused.
      if (!lookupIn(s, aAtom) &&
          !s->names->Put(aAtom, PackName(DeclarationKind::VarPassingThrough, aOffset))) {
        mCx->OnOutOfMemory();
        return false;
      }
    }
  } else {
    if (const uint64_t* p = lookupIn(scope, aAtom)) {
      DeclarationKind prev = UnpackKind(*p);
      // Sloppy code may declare the same function twice in one block. A body-level function or a
      // parameter may also repeat a name that is not lexical, as in "var f; function f() {}".
      // Other repeats are errors, among them a let that repeats a parameter, since parameters and
      // body share one scope.
      bool sloppyFunctions = prev == DeclarationKind::SloppyBlockFunction &&
                             aKind == DeclarationKind::SloppyBlockFunction;
      bool varLike = (aKind == DeclarationKind::BodyLevelFunction ||
                      aKind == DeclarationKind::Parameter) &&
                     !IsLexicalKind(prev);
      // A repeated parameter is not judged here, because whether it is legal depends on strictness
      // and on the shape of the whole list. The flag lets formalParameters decide once the list
      // has been read.
      if (aKind == DeclarationKind::Parameter && prev == DeclarationKind::Parameter) {
        if (mPc->box) mPc->box->flags |= kFunHasDuplicateParameters;
        return true;
      }
      if (!sloppyFunctions && !varLike) {
        return redeclaration(aAtom, prev, aOffset);
      }
      // The first entry stays in the map with its kind and offset.
      record = false;
    }
    // The catch parameter lives in the scope around the catch body, so the lookup above does not
    // see it. This extra step refuses "catch (e) { let e; }".
    if (IsLexicalKind(aKind) && scope->kind == ParseScopeKind::CatchBody && scope->enclosing) {
      if (const uint64_t* p = lookupIn(scope->enclosing, aAtom)) {
        return redeclaration(aAtom, UnpackKind(*p), aOffset);
      }
    }
    if (record && !scope->names->Put(aAtom, PackName(aKind, aOffset))) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  if (record) {
    if (!scope->order.Append(aAtom)) {
      mCx->OnOutOfMemory();
      return false;
    }
    // The scope's map goes back to the pool when the scope is popped, so names a function declares
    // are also chained on its box in the arena, where they outlive the parse of the function.
    // Names from nested blocks are on that chain as well. Outside a function there is no box and
    // this step is skipped.
    if (mPc->box) {
      auto* entry = mArena->New<FunctionBox::DeclaredName>();
      if (!entry) return false;
      entry->atom = aAtom;
      entry->kind = uint8_t(aKind);
      *mPc->box->declaredTail = entry;
      mPc->box->declaredTail = &entry->next;
    }
  }
  return true;
}

template <typename Unit>
bool Parser<Unit>::awaitInArrowParameters() const {
  // Arrow parameters take the enclosing function's await rules; an async arrow's own
  // parameters, nested arrows included, may not use it either.
  for (ParseContext* pc = mPc; pc && pc->isArrow; pc = pc->enclosing) {
    // The walk ends at the first context that is not an arrow. In "async (x = (y = await) => 1) =>
    // 2" the inner arrow is reading its parameters and its enclosing context is the async arrow,
    // so the answer is true for the inner default value.
    if (pc->inParameters && (pc->isAsync || (pc->enclosing && pc->enclosing->isAsync))) {
      return true;
    }
  }
  return false;
}

// Decides whether a word may name something at this spot, given strictness, generator and async
// state and the goal. Labels, function names and class names are checked by it too, so the context
// flags must already be those the name falls under: classDefinition turns on strict mode first,
// and functionDefinition swaps in a probe context for a function expression's name.
template <typename Unit>
bool Parser<Unit>::checkBindingIdentifier(ParserAtomRef aAtom, const Token& aToken) {
  K k = EffectiveKind(aToken);
  // The kinds differ just when the word was written with escapes. A word that is reserved in
  // sloppy code stays reserved in that spelling. An unescaped one does not need this test, because
  // it did not come in as an identifier token.
  if (k != aToken.kind && (IsKeywordProper(k) || uint8_t(k) < uint8_t(K::KwAs) || k == K::KwEnum)) {
    return error(JSMSG_RESERVED_ID, aToken.span.begin, KeywordText(k));
  }
  if (mPc->strict) {
    // Comparing the atom instead of the token kind also catches spellings with escapes.
    if (aAtom == kEvalAtom || aAtom == kArgumentsAtom) {
      return error(JSMSG_BAD_STRICT_ASSIGN, aToken.span.begin, atomChars(aAtom, 0));
    }
    // The words from implements to public form one unbroken run in TokenKind, and the range test
    // depends on that order.
    if ((uint8_t(k) >= uint8_t(K::KwImplements) && uint8_t(k) <= uint8_t(K::KwPublic)) ||
        k == K::KwLet || k == K::KwStatic || k == K::KwYield) {
      return error(JSMSG_RESERVED_ID, aToken.span.begin, KeywordText(k));
    }
  }
  if (k == K::KwYield && (mPc->isGenerator || mPc->strict)) {
    return error(JSMSG_RESERVED_ID, aToken.span.begin, "yield");
  }
  if (k == K::KwAwait && (mPc->isAsync || mOptions.goal == ParseGoal::Module ||
                          inStaticBlock())) {
    return error(JSMSG_RESERVED_ID, aToken.span.begin, "await");
  }
  if (k == K::KwAwait && awaitInArrowParameters()) {
    return error(JSMSG_AWAIT_IN_PARAMETER, aToken.span.begin);
  }
  return true;
}

// Statements -----------------------------------------------------------------------------------

template <typename Unit>
ParseNode* Parser<Unit>::ParseScript() {
  // The pool of name maps may be supplied by the owner of the context. Otherwise one is made here,
  // before the first pushScope asks for a map.
  if (!mCx->NameCollections() && !mCx->AllocateOwnNameCollectionPool()) {
    return nullptr;
  }
  // Marks the very start of the input, because a "use strict" directive is noticed only after the
  // statements of the prologue have been parsed.
  TokenizerMark start = mTokens.mark();
  bool strict = mOptions.strict || mOptions.goal == ParseGoal::Module;
  // Runs at most twice. The first pass restarts in strict mode when it finds the directive; on the
  // second pc.strict is already true, so the restart condition cannot hold again. Context, scope
  // and list are built afresh, so nothing declared in the first pass leaks into the second.
  for (;;) {
    ParseContext pc;
    pc.strict = strict;
    // A module's top level may await.
    pc.isAsync = mOptions.goal == ParseGoal::Module;
    // Reset in the loop so that a second pass starts clean.
    mModuleAwaits = false;
    mPc = &pc;
    ParseScope scope;
    if (!pushScope(&scope, ParseScopeKind::FunctionBody)) {
      mPc = nullptr;
      return nullptr;
    }
    // checkLocalExports looks names up through this pointer. It refers to a local, so it is valid
    // only until the scope is popped below.
    mModuleScope = &scope;
    ParseNode* list = newList(PNK::StatementList, 0);
    bool sawUseStrict = false;
    bool ok = list && directivePrologue(list, &sawUseStrict);
    if (ok && sawUseStrict && !pc.strict) {
      popScope(&scope);
      mPc = nullptr;
      strict = true;
      mTokens.restoreMark(start);
      continue;
    }
    ParseNode* rest = ok ? statementList(K::EndOfScript) : nullptr;
    // Has to wait until the whole module is read, since "export { x }; let x;" is legal, but must
    // come before popScope, which empties the map the check uses.
    if (rest && mOptions.goal == ParseGoal::Module && !checkLocalExports()) rest = nullptr;
    popScope(&scope);
    mModuleScope = nullptr;
    mPc = nullptr;
    if (!rest) return nullptr;
    // The prologue and the remaining statements were read into separate lists. The successor is
    // saved and the link cut before each append, as the node's single sibling link now belongs to
    // the new list.
    for (ParseNode* s = rest->u.list.head; s;) {
      ParseNode* nextStatement = s->next;
      s->next = nullptr;
      list->append(s);
      s = nextStatement;
    }
    list->begin = list->u.list.head ? list->u.list.head->begin : 0;
    list->end = current().span.end;
    if (pc.strict) list->flags |= kNodeStrictScript;
    if (mModuleAwaits) list->flags |= kNodeModuleAwaits;
    // A tree comes back only from a parse that recorded nothing.
    if (mCx->HadErrors() || mTokens.hadFailure()) return nullptr;
    return list;
  }
}

// Reads the leading string statements into the list and tells whether "use strict" is among them.
// It succeeds at the first statement that is not a bare string, having appended that statement too
// if it began with a string, so the caller simply continues after it.
template <typename Unit>
bool Parser<Unit>::directivePrologue(ParseNode* aList, bool* aSawUseStrict) {
  for (;;) {
    TokenKind k;
    if (!peek(&k, ScanMode::RegExpSlash)) return false;
    if (k != K::StringLiteral) return true;
    if (!next(&k, ScanMode::RegExpSlash)) return false;
    // The token is kept because the node does not tell how the string was written. It is then put
    // back and parsed as a whole statement, since in a line such as "'a' + b" the string is just
    // the start of an expression.
    Token str = current();
    mTokens.ungetToken();
    ParseNode* stmt = statementListItem();
    if (!stmt) return false;
    aList->append(stmt);
    ParseNode* expr = stmt->isKind(PNK::ExpressionStatement) ? stmt->u.kids.kid1 : nullptr;
    if (!expr || !expr->isKind(PNK::StringLiteral) || expr->isInParens()) return true;
    // The atom holds the decoded text, so the length of the source decides whether it was written
    // plainly: 10 characters and 2 quotes make 12. Writing the space as the escape \x20 gives the
    // same atom but a span of 15, and does not count as the directive.
    if (str.value.atom == kUseStrictAtom && str.span.end - str.span.begin == 12) {
      *aSawUseStrict = true;
    }
  }
}

// Collects statements up to the closing token and leaves that token unread for the caller to
// match. Running into the end of the script first is an error, reported with the caller's own
// message if one was given. An empty list keeps the position just after the previous token as its
// span.
template <typename Unit>
ParseNode* Parser<Unit>::statementList(TokenKind aEnd, unsigned aEndOfScriptError) {
  if (!checkRecursion()) return nullptr;
  ParseNode* list = newList(PNK::StatementList, current().span.end);
  if (!list) return nullptr;
  for (;;) {
    TokenKind k;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == aEnd || k == K::EndOfScript) {
      if (k != aEnd) {
        (void)next(&k, ScanMode::RegExpSlash);  // the token is known: no error possible
        if (aEndOfScriptError) {
          error(aEndOfScriptError, current().span.begin);
        } else {
          errorUnexpected(current());
        }
        return nullptr;
      }
      break;
    }
    ParseNode* item = statementListItem();
    if (!item) return nullptr;
    list->append(item);
  }
  if (list->u.list.head) list->begin = list->u.list.head->begin;
  list->end = current().span.end;
  return list;
}

template <typename Unit>
bool Parser<Unit>::isLetDeclarationStart(bool* aResult) {
  // The current token is "let"; a declaration follows when a name or pattern does.
  TokenKind k;
  // The following token is peeked, not read. A line break in between makes no difference here:
  // "let" and "x" on separate lines still form one declaration. With "let = 1" the answer is false
  // and "let" is parsed as an ordinary name.
  if (!peek(&k)) return false;
  *aResult = k == K::OpenBracket || k == K::OpenBrace || isIdentifierToken(k);
  return true;
}

// Using declarations stand in blocks, function bodies and modules, not directly in a case
// clause or at the top of a script.
template <typename Unit>
bool Parser<Unit>::usingAllowedHere() const {
  // The order of the tests matters. A switch scope is refused first, then the function's or
  // script's outermost scope is accepted if there is a function box or the goal is a module. What
  // remains is a nested scope, including the one a for statement pushes for its head, so "for
  // (using x of y)" works at the top of a script.
  const ParseScope* s = mPc->innermostScope;
  if (!s || s->kind == ParseScopeKind::Switch) return false;
  if (s == mPc->varScope) return mPc->box || mOptions.goal == ParseGoal::Module;
  return true;
}

// Called with "using", or "await" when aAwait is set, as the current token. On a positive answer
// the current token is "using" and the binding comes next. On a negative one the tokens are as
// they were on entry, so the caller can unread the keyword and parse an expression. A false return
// value means an error, not a negative answer.
template <typename Unit>
bool Parser<Unit>::isUsingDeclarationStart(bool aAwait, bool aForHead, bool* aResult) {
  *aResult = false;
  TokenizerMark start = mTokens.mark();
  TokenKind k;
  if (aAwait) {
    if (!peekSameLine(&k, ScanMode::RegExpSlash)) return false;
    if (k != K::KwUsing) return true;
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
  }
  // The binding must start on the same line. After a line break k is LineTerminator, which is not
  // an identifier, and "using" is then just a name.
  if (!peekSameLine(&k)) return false;
  bool decl = isIdentifierToken(k);
  if (decl && k == K::KwOf && aForHead && !aAwait) {
    // `for (using of x)` iterates into the name "using"; `for (using of = a;;)` declares "of".
    (void)next(&k);  // peeked above
    if (!peek(&k, ScanMode::RegExpSlash)) return false;
    // In "for (using of = a;;)" the token after "of" is "=", so this is a declaration. The unget
    // below puts "of" back to be read as the binding name. In "for (using of x)" the token is x,
    // and the whole attempt is rewound.
    decl = k == K::Eq;
    mTokens.ungetToken();
  }
  if (decl && !usingAllowedHere()) {
    error(JSMSG_USING_OUTSIDE_BLOCK_OR_MODULE, start.current.span.begin);
    return false;
  }
  if (!decl) mTokens.restoreMark(start);
  *aResult = decl;
  return true;
}

// Handles what may stand in a statement list but not as the lone body of an if or a loop:
// declarations, and import and export at a module's top level. A case that breaks out has only
// peeked or has rewound, so the single unget after the switch puts the first token back and
// statement() starts from it.
template <typename Unit>
ParseNode* Parser<Unit>::statementListItem() {
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  // A copy, because reading further tokens changes what current() returns.
  Token t = current();
  switch (k) {
    case K::KwFunction: {
      ParseNode* fn = functionDefinition(t.span.begin, FunctionSyntaxKind::Statement, false,
                                         false, true, kNullAtom);
      return fn;
    }
    case K::KwAsync: {
      TokenKind n;
      if (!peekSameLine(&n)) return nullptr;
      if (n == K::KwFunction) {
        (void)next(&n);  // peeked above
        return functionDefinition(t.span.begin, FunctionSyntaxKind::Statement, true, false,
                                  true, kNullAtom);
      }
      break;
    }
    case K::KwConst:
      return variableStatement(PNK::ConstDeclaration, false, InHandling::Allowed);
    case K::KwClass:
      return classDefinition(t.span.begin, false);
    case K::KwLet: {
      bool decl;
      if (!isLetDeclarationStart(&decl)) return nullptr;
      if (decl) return variableStatement(PNK::LetDeclaration, false, InHandling::Allowed);
      break;
    }
    case K::KwUsing: {
      bool decl;
      if (!isUsingDeclarationStart(false, false, &decl)) return nullptr;
      if (decl) return variableStatement(PNK::UsingDeclaration, false, InHandling::Allowed);
      break;
    }
    case K::KwAwait: {
      // Outside async code "await" is an ordinary name here, and it goes on to statement().
      if (!mPc->isAsync || mPc->inParameters) break;
      bool decl;
      if (!isUsingDeclarationStart(true, false, &decl)) return nullptr;
      if (!decl) break;
      // A module whose top level disposes asynchronously awaits.
      if (!mPc->box) mModuleAwaits = true;
      return variableStatement(PNK::AwaitUsingDeclaration, false, InHandling::Allowed);
    }
    case K::KwImport: {
      // Below the top level the keyword drops through to statement(), which has the error for a
      // misplaced declaration. The same route serves "import(...)" and "import.meta", which are
      // expressions.
      if (!atModuleTopLevel()) break;
      TokenKind n;
      if (!peek(&n)) return nullptr;
      if (n == K::OpenParen || n == K::Period) break;
      return importDeclaration(t.span.begin);
    }
    case K::KwExport:
      if (!atModuleTopLevel()) break;
      return exportDeclaration(t.span.begin);
    default:
      break;
  }
  mTokens.ungetToken();
  return statement(false);
}

// A null box rules out functions, and comparing with the var scope rules out blocks. Function
// names use this as well, since a module's top-level functions are declared as lexical.
template <typename Unit>
bool Parser<Unit>::atModuleTopLevel() const {
  return mOptions.goal == ParseGoal::Module && mPc && !mPc->box && !mPc->enclosing &&
         mPc->innermostScope == mPc->varScope;
}

// The specifier string and the optional "with { key: value, ... }" attributes.
template <typename Unit>
ParseNode* Parser<Unit>::moduleRequest() {
  if (!mustMatch(K::StringLiteral, JSMSG_MODULE_SPEC_AFTER_FROM)) return nullptr;
  const Token spec = current();
  ParseNode* specifier = newName(PNK::StringLiteral, spec.value.atom, spec.span.begin,
                                 spec.span.end);
  if (!specifier) return nullptr;
  ParseNode* attributes = nullptr;
  TokenKind k;
  // The attributes must begin on the line where the specifier ends; a "with" further down is not
  // taken as part of this declaration.
  if (!peekSameLine(&k)) return nullptr;
  if (k == K::KwWith) {
    (void)next(&k);  // peeked above
    if (!mustMatch(K::OpenBrace, JSMSG_UNEXPECTED_TOKEN, ScanMode::OperatorSlash)) return nullptr;
    attributes = newList(PNK::ImportAttributeList, current().span.begin);
    if (!attributes) return nullptr;
    // The check for "}" at the top serves both an empty list and a comma right before the brace.
    for (;;) {
      if (!next(&k)) return nullptr;
      if (k == K::CloseBrace) break;
      const Token keyToken = current();
      if (k != K::StringLiteral && !IsIdentifierNameKind(k)) {
        error(JSMSG_ATTRIBUTE_KEY_EXPECTED, keyToken.span.begin);
        return nullptr;
      }
      ParserAtomRef key = tokenAtom(keyToken);
      // Keys are compared as atoms, so a quoted key and the same word without quotes count as
      // duplicates. The lists are short enough for a linear search.
      for (ParseNode* a = attributes->u.list.head; a; a = a->next) {
        if (a->u.kids.kid1->u.name.atom == key) {
          error(JSMSG_DUPLICATE_ATTRIBUTE_KEY, keyToken.span.begin, atomChars(key, 0));
          return nullptr;
        }
      }
      ParseNode* keyNode =
          newName(PNK::StringLiteral, key, keyToken.span.begin, keyToken.span.end);
      if (!keyNode || !mustMatch(K::Colon, JSMSG_COLON_AFTER_ATTRIBUTE_KEY) ||
          !mustMatch(K::StringLiteral, JSMSG_UNEXPECTED_TOKEN)) {
        return nullptr;
      }
      const Token valueToken = current();
      ParseNode* value = newName(PNK::StringLiteral, valueToken.value.atom,
                                 valueToken.span.begin, valueToken.span.end);
      ParseNode* attribute = value ? newBinary(PNK::ImportAttribute, keyNode, value) : nullptr;
      if (!attribute) return nullptr;
      attributes->append(attribute);
      if (!next(&k)) return nullptr;
      if (k == K::CloseBrace) break;
      if (k != K::Comma) {
        error(JSMSG_RC_AFTER_IMPORT_ATTRIBUTE_LIST, current().span.begin);
        return nullptr;
      }
    }
    attributes->end = current().span.end;
  }
  // The second kid is null when there was no "with" clause, which is different from an empty list
  // for "with {}".
  return newBinary(PNK::ImportModuleRequest, specifier, attributes);
}

// An IdentifierName or a string literal naming an import or an export.
template <typename Unit>
ParseNode* Parser<Unit>::moduleExportName() {
  // The node kind records how the name was written, and callers depend on it: an import of a
  // string name must be followed by "as", and a string cannot name one of the module's own
  // bindings.
  TokenKind k;
  if (!next(&k)) return nullptr;
  const Token t = current();
  if (k == K::StringLiteral) {
    return newName(PNK::StringLiteral, t.value.atom, t.span.begin, t.span.end);
  }
  if (!IsIdentifierNameKind(k)) {
    error(JSMSG_NO_EXPORT_NAME, t.span.begin);
    return nullptr;
  }
  return newName(PNK::PropertyName, tokenAtom(t), t.span.begin, t.span.end);
}

// Parses the clause after "import" into a list of specifiers, then the module request. Default,
// namespace and named imports end up in the same list, and a bare import of a string leaves it
// empty. Local names are declared as const bindings while they are read, so a clash with another
// top-level name is reported at once.
template <typename Unit>
ParseNode* Parser<Unit>::importDeclaration(uint32_t aBegin) {
  ParseNode* specifiers = newList(PNK::ImportSpecifierList, aBegin);
  if (!specifiers) return nullptr;
  TokenKind k;
  if (!peek(&k)) return nullptr;
  // "source" after import is a default binding named source when a comma follows it, or a
  // from that is not itself followed by from; otherwise it starts a source-phase import.
  ParseNode* sourceDefault = nullptr;
  if (k == K::KwSource) {
    (void)next(&k);  // peeked above
    const Token sourceToken = current();
    TokenKind after;
    if (!peek(&after)) return nullptr;
    // Three cases are told apart by looking up to two tokens past "source". In "import source, { a
    // } from 'm'" and "import source from 'm'" it is the default binding. In "import source x from
    // 'm'" the next token is a name, so a source-phase import begins. In "import source from from
    // 'm'" the second "from" shows that the first one is the name being bound.
    bool sourcePhase = after != K::Comma;
    if (after == K::KwFrom) {
      (void)next(&after);  // peeked above
      TokenKind third;
      if (!peek(&third)) return nullptr;
      mTokens.ungetToken();  // "from" is read again below
      sourcePhase = third == K::KwFrom;
    }
    if (sourcePhase) return sourcePhaseImport(aBegin, specifiers);
    sourceDefault = bindingIdentifierOf(sourceToken, K::KwSource, DeclarationKind::Const);
    if (!sourceDefault) return nullptr;
  }
  // A string here is the specifier itself, with no clause and no "from". When "source" was taken
  // as the default binding, k still holds KwSource and leads into the default branch below.
  if (k != K::StringLiteral) {
    bool named = true;
    if (k != K::OpenBrace && k != K::Star) {
      // The default binding.
      ParseNode* local = sourceDefault ? sourceDefault : bindingIdentifier(DeclarationKind::Const);
      if (!local) return nullptr;
      // A default import is kept as an ordinary specifier whose imported name is "default", so
      // "import a from 'm'" and "import { default as a } from 'm'" differ in spelling but not in
      // shape.
      ParseNode* imported =
          newName(PNK::PropertyName, WellKnown(cn::default_), local->begin, local->end);
      ParseNode* spec = imported ? newBinary(PNK::ImportSpecifier, imported, local) : nullptr;
      if (!spec) return nullptr;
      specifiers->append(spec);
      if (!next(&k)) return nullptr;
      if (k == K::Comma) {
        if (!peek(&k)) return nullptr;
        if (k != K::OpenBrace && k != K::Star) {
          error(JSMSG_NAMED_IMPORTS_OR_NAMESPACE_IMPORT, current().span.begin);
          return nullptr;
        }
      } else {
        mTokens.ungetToken();
        // Without a comma the clause is finished, and the token just put back should be "from".
        named = false;
      }
    }
    if (named && k == K::Star) {
      (void)next(&k);  // peeked above
      uint32_t starBegin = current().span.begin;
      if (!mustMatch(K::KwAs, JSMSG_AS_AFTER_IMPORT_STAR)) return nullptr;
      ParseNode* local = bindingIdentifier(DeclarationKind::Const);
      ParseNode* spec = local ? newUnary(PNK::ImportNamespaceSpecifier, starBegin, local)
                              : nullptr;
      if (!spec) return nullptr;
      specifiers->append(spec);
    } else if (named && k == K::OpenBrace) {
      (void)next(&k);  // peeked above
      for (;;) {
        if (!peek(&k)) return nullptr;
        if (k == K::CloseBrace) {
          (void)next(&k);
          break;
        }
        ParseNode* imported = moduleExportName();
        if (!imported) return nullptr;
        ParseNode* local = nullptr;
        if (!peek(&k)) return nullptr;
        if (k == K::KwAs) {
          (void)next(&k);
          local = bindingIdentifier(DeclarationKind::Const);
        } else {
          // A string can hold text that is no identifier, so it cannot double as the local name.
          if (imported->isKind(PNK::StringLiteral)) {
            error(JSMSG_AS_AFTER_STRING, imported->begin);
            return nullptr;
          }
          // The name must itself be a binding identifier.
          mTokens.ungetToken();
          // The name token was put back above so that it is read a second time, now under the
          // rules for bindings. That is how "import { if } from 'm'" is refused although "if" is a
          // valid export name.
          local = bindingIdentifier(DeclarationKind::Const);
        }
        ParseNode* spec = local ? newBinary(PNK::ImportSpecifier, imported, local) : nullptr;
        if (!spec) return nullptr;
        specifiers->append(spec);
        if (!next(&k)) return nullptr;
        if (k == K::CloseBrace) break;
        if (k != K::Comma) {
          error(JSMSG_RC_AFTER_IMPORT_SPEC_LIST, current().span.begin);
          return nullptr;
        }
      }
    }
    if (!mustMatch(K::KwFrom, JSMSG_FROM_AFTER_IMPORT_CLAUSE)) return nullptr;
  }
  ParseNode* request = moduleRequest();
  if (!request || !matchSemicolon()) return nullptr;
  // The declaration's span is widened below to reach from the keyword to the end of the semicolon,
  // if one was written.
  ParseNode* decl = newBinary(PNK::ImportDeclaration, specifiers, request);
  if (decl) {
    decl->begin = aBegin;
    decl->end = current().span.end;
  }
  return decl;
}

// import source x from "m": one binding for the module's source object; no attributes.
template <typename Unit>
ParseNode* Parser<Unit>::sourcePhaseImport(uint32_t aBegin, ParseNode* aSpecifiers) {
  TokenKind k;
  if (!peek(&k)) return nullptr;
  // Gives punctuation a message of its own. A reserved word gets past this test and is refused by
  // bindingIdentifier.
  if (!IsIdentifierNameKind(k)) {
    error(JSMSG_DECLARATION_AFTER_IMPORT_SOURCE, current().span.begin);
    return nullptr;
  }
  ParseNode* local = bindingIdentifier(DeclarationKind::Const);
  if (!local) return nullptr;
  // Uses the same node kind as "* as x". The flag set on the declaration below is what tells the
  // two forms apart, so code that reads this specifier has to look at the flag first.
  ParseNode* spec = newUnary(PNK::ImportNamespaceSpecifier, local->begin, local);
  if (!spec) return nullptr;
  aSpecifiers->append(spec);
  if (!mustMatch(K::KwFrom, JSMSG_FROM_AFTER_IMPORT_CLAUSE) ||
      !mustMatch(K::StringLiteral, JSMSG_MODULE_SPEC_AFTER_FROM)) {
    return nullptr;
  }
  const Token specToken = current();
  ParseNode* specifier =
      newName(PNK::StringLiteral, specToken.value.atom, specToken.span.begin, specToken.span.end);
  ParseNode* request =
      specifier ? newBinary(PNK::ImportModuleRequest, specifier, nullptr) : nullptr;
  if (!request || !matchSemicolon()) return nullptr;
  ParseNode* decl = newBinary(PNK::ImportDeclaration, aSpecifiers, request);
  if (decl) {
    decl->flags |= kNodeSourcePhaseImport;
    decl->begin = aBegin;
    decl->end = current().span.end;
  }
  return decl;
}

// Records an exported name and refuses a second export under the same one, as in "export { a as b,
// c as b }". The names of all export forms that have one pass through here, including "default".
template <typename Unit>
bool Parser<Unit>::noteExportName(ParserAtomRef aName, uint32_t aOffset) {
  for (const NamedOffset& e : mExportNames) {
    if (e.atom == aName) return error(JSMSG_DUPLICATE_EXPORT_NAME, aOffset, atomChars(aName, 0));
  }
  if (!mExportNames.Append(NamedOffset{aName, aOffset})) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// Checks the names queued by "export { ... }" lists against the module's outermost scope. Imported
// bindings are in that scope too, so they can be exported again.
template <typename Unit>
bool Parser<Unit>::checkLocalExports() {
  for (const NamedOffset& e : mLocalExports) {
    if (!lookupIn(mModuleScope, e.atom)) {
      return error(JSMSG_MISSING_EXPORT, e.offset, atomChars(e.atom, 0));
    }
  }
  return true;
}

template <typename Unit>
ParseNode* Parser<Unit>::exportDeclaration(uint32_t aBegin) {
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  const Token t = current();
  ParseNode* result = nullptr;
  // Walks the declared names of a var, let or const list. Patterns are opened with an explicit
  // stack instead of recursion, and each name met on the way is noted as an export.
  auto noteBoundNames = [&](ParseNode* aDecl) {
    for (ParseNode* item = aDecl->u.list.head; item; item = item->next) {
      ParseNode* target = item;
      if (target->isKind(PNK::Assignment)) target = target->u.kids.kid1;
      // The names of a pattern, in source order.
      EngineVector<ParseNode*, 8> stack;
      if (!stack.Append(target)) return false;
      while (!stack.Empty()) {
        ParseNode* p = stack.Back();
        stack.PopBack();
        if (p->isKind(PNK::Assignment) || p->isKind(PNK::Initialization)) p = p->u.kids.kid1;
        if (p->isKind(PNK::Name)) {
          if (!noteExportName(p->u.name.atom, p->begin)) return false;
        } else if (p->isKind(PNK::Spread)) {
          if (!stack.Append(p->u.kids.kid1)) return false;
        } else if (p->isKind(PNK::ArrayLiteral) || p->isKind(PNK::ObjectLiteral)) {
          EngineVector<ParseNode*, 8> kids;
          for (ParseNode* e = p->u.list.head; e; e = e->next) {
            if (e->isKind(PNK::Elision)) continue;
            // In an object pattern the binding is the second kid; the first is the property key,
            // which binds nothing.
            ParseNode* kid =
                e->isKind(PNK::PropertyDefinition) || e->isKind(PNK::Shorthand) ? e->u.kids.kid2
                                                                                 : e;
            if (!kids.Append(kid)) return false;
          }
          // Pushed in reverse so that the stack gives them back in source order. For "{ a, b: [c]
          // }" the array is pushed first and a on top of it, so a is noted before c, and a
          // duplicate is reported at the later of the two places.
          for (size_t i = kids.Length(); i > 0; --i) {
            if (!stack.Append(kids[i - 1])) return false;
          }
        }
      }
    }
    return true;
  };
  switch (k) {
    case K::Star: {
      ParseNode* what = nullptr;
      if (!peek(&k)) return nullptr;
      if (k == K::KwAs) {
        (void)next(&k);
        ParseNode* name = moduleExportName();
        if (!name || !noteExportName(name->u.name.atom, name->begin)) return nullptr;
        // The star by itself exports no name of its own, so only the "as" form goes through
        // noteExportName.
        what = newUnary(PNK::ExportStarAs, t.span.begin, name);
      } else {
        what = newNode(PNK::ExportBatchSpecifier, t.span.begin, t.span.end);
      }
      if (!what || !mustMatch(K::KwFrom, JSMSG_FROM_AFTER_EXPORT_STAR)) return nullptr;
      ParseNode* request = moduleRequest();
      if (!request || !matchSemicolon()) return nullptr;
      result = newBinary(PNK::ExportFrom, what, request);
      break;
    }
    case K::OpenBrace: {
      ParseNode* list = newList(PNK::ExportSpecifierList, t.span.begin);
      if (!list) return nullptr;
      for (;;) {
        if (!peek(&k)) return nullptr;
        if (k == K::CloseBrace) {
          (void)next(&k);
          break;
        }
        ParseNode* local = moduleExportName();
        if (!local) return nullptr;
        // Without "as" both kids of the specifier are one and the same node, so a change made to
        // the local name below shows in the exported name as well.
        ParseNode* exported = local;
        if (!peek(&k)) return nullptr;
        if (k == K::KwAs) {
          (void)next(&k);
          exported = moduleExportName();
          if (!exported) return nullptr;
        }
        if (!noteExportName(exported->u.name.atom, exported->begin)) return nullptr;
        ParseNode* spec = newBinary(PNK::ExportSpecifier, local, exported);
        if (!spec) return nullptr;
        list->append(spec);
        if (!next(&k)) return nullptr;
        if (k == K::CloseBrace) break;
        if (k != K::Comma) {
          error(JSMSG_RC_AFTER_EXPORT_SPEC_LIST, current().span.begin);
          return nullptr;
        }
      }
      list->end = current().span.end;
      if (!peek(&k)) return nullptr;
      if (k == K::KwFrom) {
        (void)next(&k);
        ParseNode* request = moduleRequest();
        if (!request || !matchSemicolon()) return nullptr;
        result = newBinary(PNK::ExportFrom, list, request);
        break;
      }
      // Whether the names refer to this module is known only now that no "from" has followed. With
      // "from" they belong to the other module, where a string or a reserved word is a proper
      // name, so "export { if } from 'm'" passes while "export { if }" is refused below.
      if (!matchSemicolon()) return nullptr;
      // Without "from" the names are the module's own bindings.
      for (ParseNode* spec = list->u.list.head; spec; spec = spec->next) {
        ParseNode* local = spec->u.kids.kid1;
        if (local->isKind(PNK::StringLiteral)) {
          error(JSMSG_BAD_LOCAL_STRING_EXPORT, local->begin);
          return nullptr;
        }
        TokenKind reserved = ReservedWordKindOfAtom(local->u.name.atom);
        if (reserved != K::Limit && !isIdentifierToken(reserved)) {
          error(JSMSG_RESERVED_ID, local->begin, atomChars(local->u.name.atom, 0));
          return nullptr;
        }
        local->kind = PNK::Name;
        // The binding may be declared further down, so the name is queued with its offset and
        // checked when the whole module has been read.
        if (!mLocalExports.Append(NamedOffset{local->u.name.atom, local->begin})) {
          mCx->OnOutOfMemory();
          return nullptr;
        }
      }
      result = newUnary(PNK::ExportDeclaration, aBegin, list);
      break;
    }
    case K::KwVar:
    case K::KwConst:
    case K::KwLet: {
      PNK kind = k == K::KwVar     ? PNK::VarDeclaration
                 : k == K::KwConst ? PNK::ConstDeclaration
                                   : PNK::LetDeclaration;
      ParseNode* decl = variableStatement(kind, false, InHandling::Allowed);
      if (!decl || !noteBoundNames(decl)) return nullptr;
      result = newUnary(PNK::ExportDeclaration, aBegin, decl);
      break;
    }
    case K::KwFunction:
    case K::KwAsync:
    case K::KwClass: {
      // The keyword is put back and the declaration parsed like any other, which also declares its
      // name. The name to export is then taken from the finished tree.
      mTokens.ungetToken();
      ParseNode* decl = statementListItem();
      if (!decl) return nullptr;
      ParserAtomRef name = decl->isKind(PNK::Function) ? decl->u.function.box->name
                           : decl->isKind(PNK::ClassDeclaration) && decl->u.kids.kid1
                               ? decl->u.kids.kid1->u.kids.kid1->u.name.atom
                               : kNullAtom;
      // No name means the text was not a declaration after all. "export async" followed by
      // something other than "function" on its line ends here, having been parsed as an expression
      // statement.
      if (name == kNullAtom) {
        error(JSMSG_DECLARATION_AFTER_EXPORT, t.span.begin);
        return nullptr;
      }
      if (!noteExportName(name, t.span.begin)) return nullptr;
      result = newUnary(PNK::ExportDeclaration, aBegin, decl);
      break;
    }
    case K::KwDefault: {
      // Noting "default" first makes a second default export a duplicate like any other.
      if (!noteExportName(WellKnown(cn::default_), t.span.begin)) return nullptr;
      if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
      const Token d = current();
      ParseNode* value = nullptr;
      bool declaration = false;
      if (k == K::KwFunction) {
        declaration = true;
        // With aIsStatement false the name may be left out, which a function statement elsewhere
        // may not do. A name that is present is still declared in the module's scope.
        value = functionDefinition(d.span.begin, FunctionSyntaxKind::Statement, false, false,
                                   false, kNullAtom);
      } else if (k == K::KwAsync) {
        TokenKind n;
        if (!peekSameLine(&n)) return nullptr;
        if (n == K::KwFunction) {
          (void)next(&n);
          declaration = true;
          value = functionDefinition(d.span.begin, FunctionSyntaxKind::Statement, true, false,
                                     false, kNullAtom);
        }
      } else if (k == K::KwClass) {
        TokenKind n;
        if (!peek(&n)) return nullptr;
        declaration = true;
        // "{" or "extends" right after "class" means there is no name. The class is then parsed by
        // the rules for expressions, which allow that.
        value = classDefinition(d.span.begin, n == K::OpenBrace || n == K::KwExtends);
      }
      // Also reached for "async" without a following "function", where no value has been parsed
      // yet and "async" starts an expression.
      if (!declaration) {
        mTokens.ungetToken();
        value = assignment(InHandling::Allowed);
        if (!value || !matchSemicolon()) return nullptr;
      }
      if (!value) return nullptr;
      // An anonymous default export is bound to "*default*".
      ParserAtomRef own = value->isKind(PNK::Function) && declaration
                              ? value->u.function.box->name
                          : value->isKind(PNK::ClassDeclaration) && declaration &&
                                  value->u.kids.kid1
                              ? value->u.kids.kid1->u.kids.kid1->u.name.atom
                              : kNullAtom;
      ParseNode* binding = nullptr;
      // A named function or class already has a binding and exports that one. Everything else gets
      // a const binding whose name contains "*", which no identifier in the source can spell, so
      // it cannot clash with the module's own names.
      if (own == kNullAtom) {
        const unsigned char text[] = "*default*";
        ParserAtomRef star = mAtoms->InternLatin1(text, sizeof text - 1);
        if (!star || !declareName(star, DeclarationKind::Const, d.span.begin)) return nullptr;
        binding = newName(PNK::Name, star, d.span.begin, d.span.begin);
        if (!binding) return nullptr;
        // The function's visible name becomes "default", unlike that of the hidden binding.
        if (value->isKind(PNK::Function) && declaration) {
          value->u.function.box->name = WellKnown(cn::default_);
          value->u.function.box->flags |= kFunHasInferredName;
        }
      }
      result = newBinary(PNK::ExportDefault, value, binding);
      break;
    }
    default:
      errorUnexpected(t);
      return nullptr;
  }
  if (result) {
    result->begin = aBegin;
    result->end = current().span.end;
  }
  return result;
}

// Parses one statement. The flag is set where a single statement is expected, such as the body of
// an if, a loop or a label, and plain function declarations are refused there. Lexical
// declarations and classes normally go through statementListItem, so meeting them here means they
// stand in such a place. The parser of each kind starts with its keyword as the current token.
template <typename Unit>
ParseNode* Parser<Unit>::statement(bool aSingleStatementContext) {
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  Token t = current();
  switch (k) {
    case K::OpenBrace:
      return blockStatement();
    case K::Semicolon:
      return newNode(PNK::EmptyStatement, t.span.begin, t.span.end);
    case K::KwVar:
      return variableStatement(PNK::VarDeclaration, false, InHandling::Allowed);
    case K::KwIf:
      return ifStatement();
    case K::KwWhile:
      return whileStatement();
    case K::KwDo:
      return doWhileStatement();
    case K::KwFor:
      return forStatement();
    case K::KwSwitch:
      return switchStatement();
    case K::KwBreak:
      return breakOrContinue(true);
    case K::KwContinue:
      return breakOrContinue(false);
    case K::KwReturn:
      return returnStatement();
    case K::KwThrow:
      return throwStatement();
    case K::KwTry:
      return tryStatement();
    case K::KwWith:
      return withStatement();
    case K::KwDebugger: {
      ParseNode* node = newNode(PNK::DebuggerStatement, t.span.begin, t.span.end);
      return node && matchSemicolon() ? node : nullptr;
    }
    case K::KwCatch:
      error(JSMSG_CATCH_WITHOUT_TRY, t.span.begin);
      return nullptr;
    case K::KwFinally:
      error(JSMSG_FINALLY_WITHOUT_TRY, t.span.begin);
      return nullptr;
    case K::KwAsync: {
      TokenKind n;
      if (!peekSameLine(&n)) return nullptr;
      if (n == K::KwFunction) {
        error(JSMSG_FORBIDDEN_AS_STATEMENT, t.span.begin, "async function declarations");
        return nullptr;
      }
      break;
    }
    case K::KwFunction:
      if (aSingleStatementContext) {
        error(JSMSG_FORBIDDEN_AS_STATEMENT, t.span.begin, "function declarations");
        return nullptr;
      }
      return functionDefinition(t.span.begin, FunctionSyntaxKind::Statement, false, false, true,
                                kNullAtom);
    case K::KwConst:
    case K::KwClass:
      error(JSMSG_FORBIDDEN_AS_STATEMENT, t.span.begin,
            k == K::KwClass ? "classes" : "lexical declarations");
      return nullptr;
    case K::KwLet: {
      TokenKind n;
      if (!peek(&n)) return nullptr;
      // "let [" is refused even when a line break comes between, because it cannot be read as the
      // start of an expression statement in this place.
      if (n == K::OpenBracket) {
        error(JSMSG_FORBIDDEN_AS_STATEMENT, t.span.begin, "lexical declarations");
        return nullptr;
      }
      if (isIdentifierToken(n) || n == K::OpenBrace) {
        uint32_t prevEnd = t.span.end;
        if (!next(&n)) return nullptr;
        bool newline = newlineBetween(prevEnd, current().span.begin);
        mTokens.ungetToken();
        // With a line break after "let" the word is taken as a name and ends its own statement, so
        // "if (a) let" followed by "x" on the next line is two statements. On one line it would be
        // a declaration, which cannot be a lone body.
        if (!newline) {
          error(JSMSG_FORBIDDEN_AS_STATEMENT, t.span.begin, "lexical declarations");
          return nullptr;
        }
      }
      break;
    }
    case K::KwImport: {
      TokenKind n;
      if (!peek(&n)) return nullptr;
      if (n != K::OpenParen && n != K::Period) {
        error(JSMSG_IMPORT_DECL_AT_TOP_LEVEL, t.span.begin);
        return nullptr;
      }
      break;
    }
    case K::KwExport:
      error(JSMSG_EXPORT_DECL_AT_TOP_LEVEL, t.span.begin);
      return nullptr;
    default:
      // Where await is an operator its operand follows, which may be a regular expression: it
      // is never a label.
      if (isIdentifierToken(k) && !(k == K::KwAwait && mPc->isAsync)) {
        TokenKind n;
        if (!peek(&n)) return nullptr;
        // The label is the current token and the colon has been peeked but not read;
        // labeledStatement relies on both.
        if (n == K::Colon) return labeledStatement(aSingleStatementContext);
      }
      break;
  }
  mTokens.ungetToken();
  return expressionStatement();
}

template <typename Unit>
ParseNode* Parser<Unit>::expressionStatement() {
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  // Taken from the token, not from the expression, because parentheses do not widen a node's span.
  // For "(a);" the expression starts at a, while the statement has to start at the parenthesis.
  uint32_t begin = current().span.begin;
  mTokens.ungetToken();
  ParseNode* expr = expression(InHandling::Allowed);
  if (!expr) return nullptr;
  // Read before matchSemicolon, so the node ends with the expression and not with the semicolon.
  uint32_t end = current().span.end;
  if (!matchSemicolon()) return nullptr;
  ParseNode* node = newUnary(PNK::ExpressionStatement, begin, expr);
  if (node) node->end = end;
  return node;
}

// Starts with "{" as the current token and gives the block a scope of its own. The names gathered
// while the statements were read are copied into the arena, because the scope object is a local
// and its order list goes with it. There is one exit, so the scope is popped whether or not the
// body parsed.
template <typename Unit>
ParseNode* Parser<Unit>::blockStatement() {
  uint32_t begin = current().span.begin;
  ParseScope scope;
  if (!pushScope(&scope, ParseScopeKind::Block)) return nullptr;
  ParseNode* list = statementList(K::CloseBrace);
  ParseNode* node = nullptr;
  if (list && mustMatch(K::CloseBrace, JSMSG_CURLY_IN_COMPOUND)) {
    list->begin = begin;
    list->end = current().span.end;
    node = newNode(PNK::LexicalScope, begin, current().span.end);
    if (node) {
      node->u.scope.body = list;
      ScopeData* data = mArena->New<ScopeData>();
      if (data && scope.order.Length()) {
        data->count = uint32_t(scope.order.Length());
        data->names = static_cast<ParserAtomRef*>(
            mArena->Allocate(sizeof(ParserAtomRef) * data->count));
        if (data->names) {
          memcpy(data->names, scope.order.Begin(), sizeof(ParserAtomRef) * data->count);
        }
      }
      node->u.scope.data = data;
    }
  }
  popScope(&scope);
  return node;
}

// Reads the bindings after var, let, const or using, both as a statement and in a for head. In a
// for head no semicolon is expected, and a binding may lack its initialiser if "in" or "of"
// follows. The out parameter tells forStatement whether there was exactly one binding without an
// initialiser, the form that for-in and for-of need.
template <typename Unit>
ParseNode* Parser<Unit>::variableStatement(ParseNodeKind aKind, bool aForHead, InHandling aIn,
                                           bool* aSingleBindingNoInit) {
  uint32_t begin = current().span.begin;
  DeclarationKind declKind = aKind == PNK::VarDeclaration          ? DeclarationKind::Var
                             : aKind == PNK::LetDeclaration        ? DeclarationKind::Let
                             : aKind == PNK::UsingDeclaration      ? DeclarationKind::Using
                             : aKind == PNK::AwaitUsingDeclaration ? DeclarationKind::AwaitUsing
                                                                   : DeclarationKind::Const;
  bool isUsing = declKind == DeclarationKind::Using || declKind == DeclarationKind::AwaitUsing;
  ParseNode* list = newList(aKind, begin);
  if (!list) return nullptr;
  uint32_t count = 0;
  bool lastHadInit = false;
  for (;;) {
    // Checked before bindingTarget, which would accept a pattern.
    if (isUsing) {
      TokenKind k;
      if (!peek(&k)) return nullptr;
      if (k == K::OpenBracket || k == K::OpenBrace) {
        (void)next(&k);  // peeked above
        error(JSMSG_NO_DESTRUCT_IN_USING, current().span.begin);
        return nullptr;
      }
    }
    ParseNode* target = bindingTarget(declKind);
    if (!target) return nullptr;
    TokenKind k;
    if (!next(&k, ScanMode::OperatorSlash)) return nullptr;
    ParseNode* item = target;
    lastHadInit = false;
    if (k == K::Eq) {
      ParseNode* init = assignment(aIn);
      if (!init) return nullptr;
      // "let f = function() {}" gives the function the name f. A pattern has no single name to
      // pass on.
      if (IsAnonymousFunctionDefinition(init) && target->isKind(PNK::Name)) {
        init->u.function.box->name = target->u.name.atom;
        init->u.function.box->flags |= kFunHasInferredName;
      }
      item = newBinary(PNK::Initialization, target, init);
      if (!item) return nullptr;
      lastHadInit = true;
    } else {
      mTokens.ungetToken();
      // Missing initialisers are legal before "in" and "of", where the loop supplies the value. In
      // the other cases a const, a using declaration or a pattern without one is an error, since
      // nothing could give it a value later; a plain var or let name is fine.
      bool forInOf = aForHead && (k == K::KwIn || k == K::KwOf);
      if (isUsing && forInOf && k == K::KwIn) {
        error(JSMSG_NO_IN_WITH_USING, target->begin);
        return nullptr;
      }
      if (!forInOf) {
        if (isUsing) {
          error(JSMSG_BAD_USING_DECL, target->begin);
          return nullptr;
        }
        if (declKind == DeclarationKind::Const) {
          error(JSMSG_BAD_CONST_DECL, current().span.end);
          return nullptr;
        }
        if (!target->isKind(PNK::Name)) {
          error(JSMSG_BAD_DESTRUCT_DECL, target->begin);
          return nullptr;
        }
      }
    }
    list->append(item);
    ++count;
    if (!next(&k)) return nullptr;
    if (k != K::Comma) {
      mTokens.ungetToken();
      break;
    }
  }
  list->end = current().span.end;
  // With a count of one, the last binding is also the only one, so lastHadInit describes it.
  if (aSingleBindingNoInit) *aSingleBindingNoInit = count == 1 && !lastHadInit;
  if (!aForHead && !matchSemicolon()) return nullptr;
  return list;
}

template <typename Unit>
ParseNode* Parser<Unit>::parenthesizedCondition() {
  // The keyword before the parenthesis is the current token on entry, and the closing parenthesis
  // is on a successful return.
  if (!mustMatch(K::OpenParen, JSMSG_PAREN_BEFORE_COND)) return nullptr;
  ParseNode* cond = expression(InHandling::Allowed);
  if (!cond || !mustMatch(K::CloseParen, JSMSG_PAREN_AFTER_COND)) return nullptr;
  return cond;
}

template <typename Unit>
ParseNode* Parser<Unit>::ifStatement() {
  uint32_t begin = current().span.begin;
  ParseNode* cond = parenthesizedCondition();
  if (!cond) return nullptr;
  // Sloppy code may declare a plain function as an if branch, as if in its own block.
  auto branch = [&]() -> ParseNode* {
    TokenKind k;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == K::KwFunction && !mPc->strict) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      uint32_t fbegin = current().span.begin;
      TokenKind n;
      if (!peek(&n)) return nullptr;
      if (n == K::Star) {
        error(JSMSG_FORBIDDEN_AS_STATEMENT, fbegin, "generator declarations");
        return nullptr;
      }
      // The extra scope makes functionDefinition see a nested scope rather than the function's
      // own, so the name is declared as a block function of this branch. Then "if (a) function f()
      // {} else function f() {}" gives two separate declarations.
      ParseScope scope;
      if (!pushScope(&scope, ParseScopeKind::Block)) return nullptr;
      ParseNode* fn = functionDefinition(fbegin, FunctionSyntaxKind::Statement, false, false,
                                         true, kNullAtom);
      popScope(&scope);
      if (!fn) return nullptr;
      ParseNode* node = newNode(PNK::LexicalScope, fn->begin, fn->end);
      if (node) node->u.scope.body = fn;
      return node;
    }
    return statement(true);
  };
  ParseNode* thenBranch = branch();
  if (!thenBranch) return nullptr;
  ParseNode* elseBranch = nullptr;
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  // An "else" goes to the nearest if, because an inner if statement gets to look for it first. If
  // there is none the token is put back.
  if (k == K::KwElse) {
    elseBranch = branch();
    if (!elseBranch) return nullptr;
  } else {
    mTokens.ungetToken();
  }
  return newTernary(PNK::IfStatement, begin, cond, thenBranch, elseBranch,
                    (elseBranch ? elseBranch : thenBranch)->end);
}

template <typename Unit>
ParseNode* Parser<Unit>::whileStatement() {
  uint32_t begin = current().span.begin;
  ParseNode* cond = parenthesizedCondition();
  if (!cond) return nullptr;
  // The frame is a local linked into mPc, where break and continue look for their targets. It is
  // unlinked before the result is tested, so that mPc is not left pointing at a frame that is gone
  // once this method returns.
  StatementFrame frame{StatementKind::Loop, kNullAtom, mPc->innermostStatement};
  mPc->innermostStatement = &frame;
  ParseNode* body = statement(true);
  mPc->innermostStatement = frame.enclosing;
  if (!body) return nullptr;
  ParseNode* node = newBinary(PNK::WhileStatement, cond, body);
  if (node) node->begin = begin;
  return node;
}

template <typename Unit>
ParseNode* Parser<Unit>::doWhileStatement() {
  uint32_t begin = current().span.begin;
  StatementFrame frame{StatementKind::Loop, kNullAtom, mPc->innermostStatement};
  mPc->innermostStatement = &frame;
  ParseNode* body = statement(true);
  // The condition is parsed after the frame is removed, as it is not part of the loop body.
  mPc->innermostStatement = frame.enclosing;
  if (!body || !mustMatch(K::KwWhile, JSMSG_WHILE_AFTER_DO)) return nullptr;
  ParseNode* cond = parenthesizedCondition();
  if (!cond) return nullptr;
  // The semicolon after do-while is always optional.
  if (!mTokens.skipTokenIf(K::Semicolon, ScanMode::RegExpSlash) && mTokens.hadFailure()) {
    return nullptr;
  }
  ParseNode* node = newBinary(PNK::DoWhileStatement, body, cond);
  if (node) {
    node->begin = begin;
    node->end = current().span.end;
  }
  return node;
}

// Reads the three-part loop, for-in, for-of and for-await. The first part is parsed without
// knowing which form it is, with "in" not taken as an operator, and the token after it decides.
// Errors that depend on the form, such as a missing initialiser or a pattern-like literal, are
// held back until then.
template <typename Unit>
ParseNode* Parser<Unit>::forStatement() {
  uint32_t begin = current().span.begin;
  bool isAwait = false;
  TokenKind k;
  if (!next(&k)) return nullptr;
  if (k == K::KwAwait) {
    if (!mPc->isAsync) {
      error(JSMSG_FOR_AWAIT_OUTSIDE_ASYNC, current().span.begin);
      return nullptr;
    }
    isAwait = true;
    // A for-await outside functions makes the whole module asynchronous.
    if (!mPc->box) mModuleAwaits = true;
    if (!next(&k)) return nullptr;
  }
  if (k != K::OpenParen) {
    error(JSMSG_PAREN_AFTER_FOR, current().span.begin);
    return nullptr;
  }
  ParseScope scope;
  // One scope covers the head and the body, so names from a let in the head are visible in both
  // and vanish with the loop. The guard below pops it on each return path.
  if (!pushScope(&scope, ParseScopeKind::For)) return nullptr;
  struct ScopeExit {
    Parser* p;
    ParseScope* s;
    ~ScopeExit() { p->popScope(s); }
  } exit{this, &scope};

  ParseNode* init = nullptr;
  bool isDeclaration = false;
  bool singleNoInit = false;
  if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
  bool usingHead = false;
  ParseNodeKind usingKind = PNK::UsingDeclaration;
  if (k == K::KwUsing || (k == K::KwAwait && mPc->isAsync && !mPc->inParameters)) {
    bool isAwaitUsing = k == K::KwAwait;
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    bool decl;
    if (!isUsingDeclarationStart(isAwaitUsing, true, &decl)) return nullptr;
    if (decl) {
      usingHead = true;
      if (isAwaitUsing) {
        usingKind = PNK::AwaitUsingDeclaration;
        if (!mPc->box) mModuleAwaits = true;
      }
    } else {
      // The probe rewound to just after the keyword; this puts the keyword itself back so that the
      // expression branch can read it as a name or an await.
      mTokens.ungetToken();
    }
  }
  if (usingHead) {
    init = variableStatement(usingKind, true, InHandling::Prohibited, &singleNoInit);
    isDeclaration = true;
  } else if (k == K::Semicolon) {
    // no initializer
  } else if (k == K::KwVar || k == K::KwConst) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    init = variableStatement(k == K::KwVar ? PNK::VarDeclaration : PNK::ConstDeclaration, true,
                             InHandling::Prohibited, &singleNoInit);
    isDeclaration = true;
  } else if (k == K::KwLet) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    bool decl;
    if (!isLetDeclarationStart(&decl)) return nullptr;
    if (decl) {
      init = variableStatement(PNK::LetDeclaration, true, InHandling::Prohibited, &singleNoInit);
      isDeclaration = true;
    } else {
      mTokens.ungetToken();
      init = expression(InHandling::Prohibited);
    }
  } else {
    PossibleError pe;
    Token first;
    if (next(&k, ScanMode::RegExpSlash)) {
      first = current();
      mTokens.ungetToken();
    }
    // An object literal with a default, as in "for ({ a = 1 } of b)", is legal as a pattern but
    // not as a value. The complaint is kept in pe and reported below unless "of" or "in" follows.
    // The first token is remembered because the finished expression does not show whether it was
    // written as a bare "async".
    init = expression(InHandling::Prohibited, &pe);
    // "for (async of" is refused because it could also be the start of an async arrow function
    // with a parameter named of. Parentheses around the name or a for-await remove the doubt.
    if (init && first.kind == K::KwAsync && init->isKind(PNK::Name) && !init->isInParens() &&
        !isAwait) {
      TokenKind n;
      if (!peek(&n)) return nullptr;
      if (n == K::KwOf) {
        error(JSMSG_BAD_STARTING_FOROF_LHS, init->begin, "async");
        return nullptr;
      }
    }
    if (init && pe.pending()) {
      TokenKind n;
      if (!peek(&n)) return nullptr;
      if (n != K::KwOf && n != K::KwIn) {
        error(pe.number, pe.offset);
        return nullptr;
      }
    }
  }
  // An absent first part is fine just when a semicolon stood there; otherwise a null init means
  // that parsing it failed.
  if (k != K::Semicolon && !init) return nullptr;

  ParseNode* head = nullptr;
  if (!next(&k)) return nullptr;
  if (k == K::KwOf || k == K::KwIn) {
    bool isOf = k == K::KwOf;
    if (isDeclaration) {
      if (!singleNoInit) {
        // Sloppy code may still write "for (var x = 1 in o)", with a single plain name. Strict
        // code, let, const, patterns and for-of may not. The count is tested before the kids are
        // looked at, and a single binding that reaches this point has an initialiser, so its first
        // kid is the target.
        bool sloppyVarIn = !isOf && !mPc->strict && init->isKind(PNK::VarDeclaration) &&
                           init->u.list.count == 1 &&
                           init->u.list.head->u.kids.kid1->isKind(PNK::Name);
        if (!sloppyVarIn) {
          error(isOf ? JSMSG_OF_AFTER_FOR_LOOP_DECL : JSMSG_INVALID_FOR_IN_DECL_WITH_INIT,
                init->begin);
          return nullptr;
        }
      }
    } else if (!checkAssignmentTarget(init, true, JSMSG_BAD_FOR_LEFTSIDE)) {
      return nullptr;
    }
    // "of" takes one assignment expression, so "for (x of a, b)" stops at the comma and fails,
    // while "in" takes a full comma expression.
    ParseNode* rhs = isOf ? assignment(InHandling::Allowed) : expression(InHandling::Allowed);
    if (!rhs) return nullptr;
    head = newTernary(isOf ? PNK::ForOfHead : PNK::ForInHead, init->begin, init, nullptr, rhs,
                      rhs->end);
  } else {
    // for-await exists just for the "of" form.
    if (isAwait) {
      error(JSMSG_OF_AFTER_FOR_LOOP_DECL, current().span.begin);
      return nullptr;
    }
    if (k != K::Semicolon) {
      error(JSMSG_SEMI_AFTER_FOR_INIT, current().span.begin);
      return nullptr;
    }
    if (init && (init->isKind(PNK::ConstDeclaration) || init->isKind(PNK::UsingDeclaration) ||
                 init->isKind(PNK::AwaitUsingDeclaration))) {
      for (ParseNode* d = init->u.list.head; d; d = d->next) {
        if (!d->isKind(PNK::Initialization)) {
          error(init->isKind(PNK::ConstDeclaration) ? JSMSG_BAD_CONST_DECL : JSMSG_BAD_USING_DECL,
                d->end);
          return nullptr;
        }
      }
    }
    if (init && (init->isKind(PNK::VarDeclaration) || init->isKind(PNK::LetDeclaration) ||
                 init->isKind(PNK::ConstDeclaration))) {
      for (ParseNode* d = init->u.list.head; d; d = d->next) {
        if (!d->isKind(PNK::Name) && !d->isKind(PNK::Initialization)) {
          error(JSMSG_BAD_DESTRUCT_DECL, d->begin);
          return nullptr;
        }
      }
    }
    ParseNode* test = nullptr;
    ParseNode* update = nullptr;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == K::CloseParen) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      error(JSMSG_SEMI_AFTER_FOR_COND, current().span.begin);
      return nullptr;
    }
    if (k != K::Semicolon && !(test = expression(InHandling::Allowed))) return nullptr;
    if (!mustMatch(K::Semicolon, JSMSG_SEMI_AFTER_FOR_COND)) return nullptr;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k != K::CloseParen && !(update = expression(InHandling::Allowed))) return nullptr;
    // Each of the three parts may be null here, when it was left out.
    head = newTernary(PNK::ForHead, begin, init, test, update, current().span.end);
  }
  if (!head || !mustMatch(K::CloseParen, JSMSG_PAREN_AFTER_FOR_CTRL)) return nullptr;
  StatementFrame frame{StatementKind::Loop, kNullAtom, mPc->innermostStatement};
  mPc->innermostStatement = &frame;
  ParseNode* body = statement(true);
  mPc->innermostStatement = frame.enclosing;
  if (!body) return nullptr;
  ParseNode* node = newBinary(PNK::ForStatement, head, body);
  if (!node) return nullptr;
  node->begin = begin;
  // Marks the for-await form on the statement node.
  if (isAwait) node->flags |= kNodeFlag2;
  return node;
}

// The cases share one scope, so "case 0: let x; case 1: let x;" is a redeclaration. The value
// switched on is parsed before that scope is pushed and does not see its names. Failures inside
// the loop clear ok instead of returning, because the frame and the scope have to be undone at the
// single place below.
template <typename Unit>
ParseNode* Parser<Unit>::switchStatement() {
  uint32_t begin = current().span.begin;
  if (!mustMatch(K::OpenParen, JSMSG_PAREN_BEFORE_SWITCH)) return nullptr;
  ParseNode* disc = expression(InHandling::Allowed);
  if (!disc || !mustMatch(K::CloseParen, JSMSG_PAREN_AFTER_SWITCH) ||
      !mustMatch(K::OpenBrace, JSMSG_CURLY_BEFORE_SWITCH)) {
    return nullptr;
  }
  ParseScope scope;
  if (!pushScope(&scope, ParseScopeKind::Switch)) return nullptr;
  // The frame makes "break" valid in the cases. A "continue" passes over it to a loop further out.
  StatementFrame frame{StatementKind::Switch, kNullAtom, mPc->innermostStatement};
  mPc->innermostStatement = &frame;
  ParseNode* cases = newList(PNK::StatementList, current().span.begin);
  bool sawDefault = false;
  bool ok = cases != nullptr;
  while (ok) {
    TokenKind k;
    if (!next(&k, ScanMode::RegExpSlash)) {
      ok = false;
      break;
    }
    if (k == K::CloseBrace) break;
    uint32_t caseBegin = current().span.begin;
    ParseNode* test = nullptr;
    if (k == K::KwDefault) {
      if (sawDefault) {
        ok = error(JSMSG_TOO_MANY_DEFAULTS, caseBegin);
        break;
      }
      sawDefault = true;
    } else if (k == K::KwCase) {
      test = expression(InHandling::Allowed);
      if (!test) {
        ok = false;
        break;
      }
    } else {
      ok = error(JSMSG_BAD_SWITCH, caseBegin);
      break;
    }
    if (!mustMatch(K::Colon, JSMSG_COLON_AFTER_CASE)) {
      ok = false;
      break;
    }
    ParseNode* body = newList(PNK::StatementList, current().span.end);
    if (!body) {
      ok = false;
      break;
    }
    for (;;) {
      if (!peek(&k, ScanMode::RegExpSlash)) {
        ok = false;
        break;
      }
      if (k == K::CloseBrace || k == K::KwCase || k == K::KwDefault) break;
      if (k == K::EndOfScript) {
        ok = error(JSMSG_CURLY_AFTER_LIST, current().span.begin);
        break;
      }
      ParseNode* item = statementListItem();
      if (!item) {
        ok = false;
        break;
      }
      body->append(item);
    }
    if (!ok) break;
    body->end = current().span.end;
    ParseNode* clause = newNode(PNK::CaseClause, caseBegin, current().span.end);
    if (!clause) {
      ok = false;
      break;
    }
    // A null test marks the default clause.
    clause->u.kids.kid1 = test;
    clause->u.kids.kid2 = body;
    cases->append(clause);
  }
  mPc->innermostStatement = frame.enclosing;
  popScope(&scope);
  if (!ok) return nullptr;
  cases->end = current().span.end;
  ParseNode* scoped = newNode(PNK::LexicalScope, cases->begin, cases->end);
  if (!scoped) return nullptr;
  scoped->u.scope.body = cases;
  ParseNode* node = newBinary(PNK::SwitchStatement, disc, scoped);
  if (node) node->begin = begin;
  return node;
}

// Finds the target by walking the statement frames of the current function outward. Frames hang
// off mPc, so a jump cannot reach out of a function. A label counts only if it stands on the same
// line as the keyword.
template <typename Unit>
ParseNode* Parser<Unit>::breakOrContinue(bool aIsBreak) {
  uint32_t begin = current().span.begin;
  ParserAtomRef label = kNullAtom;
  TokenKind k;
  if (!peekSameLine(&k)) return nullptr;
  if (isIdentifierToken(k)) {
    (void)next(&k);  // peeked above
    label = tokenAtom(current());
  }
  uint32_t end = current().span.end;
  StatementFrame* inner = nullptr;
  bool found = false;
  for (StatementFrame* f = mPc->innermostStatement; f; f = f->enclosing) {
    // When the label is found, inner is the statement directly under it. In "a: for (;;) continue
    // a;" that is the loop, and the jump is valid. In "a: { for (;;) continue a; }" the walk
    // passes the loop and then the block frame that labeledStatement pushed, so inner is the block
    // and the continue is refused. A break to the same label is fine in both.
    if (f->kind != StatementKind::Label) inner = f;
    if (label) {
      if (f->kind == StatementKind::Label && f->label == label) {
        if (!aIsBreak && !(inner && inner->kind == StatementKind::Loop)) {
          error(JSMSG_BAD_CONTINUE, begin);
          return nullptr;
        }
        found = true;
        break;
      }
    } else if (f->kind == StatementKind::Loop ||
               (aIsBreak && f->kind == StatementKind::Switch)) {
      found = true;
      break;
    }
  }
  if (!found) {
    error(label ? JSMSG_LABEL_NOT_FOUND : aIsBreak ? JSMSG_TOUGH_BREAK : JSMSG_BAD_CONTINUE,
          begin);
    return nullptr;
  }
  if (!matchSemicolon()) return nullptr;
  return newName(aIsBreak ? PNK::BreakStatement : PNK::ContinueStatement, label, begin, end);
}

// Refused outside functions and directly in a static block; an arrow inside such a block has its
// own box and may return. The value must start on the same line: with "return" and "x" on two
// lines the value is empty, and x becomes the next statement.
template <typename Unit>
ParseNode* Parser<Unit>::returnStatement() {
  uint32_t begin = current().span.begin;
  if (!mPc->box || mPc->box->syntaxKind == FunctionSyntaxKind::StaticBlock) {
    error(JSMSG_BAD_RETURN_OR_YIELD, begin, "return");
    return nullptr;
  }
  TokenKind k;
  if (!peekSameLine(&k, ScanMode::RegExpSlash)) return nullptr;
  ParseNode* value = nullptr;
  if (k != K::LineTerminator && k != K::Semicolon && k != K::CloseBrace &&
      k != K::EndOfScript) {
    value = expression(InHandling::Allowed);
    if (!value) return nullptr;
  }
  uint32_t end = current().span.end;
  if (!matchSemicolon()) return nullptr;
  ParseNode* node = newUnary(PNK::ReturnStatement, begin, value);
  if (node) node->end = end;
  return node;
}

template <typename Unit>
ParseNode* Parser<Unit>::throwStatement() {
  uint32_t begin = current().span.begin;
  TokenKind k;
  // Unlike return, throw needs its operand, so a line break after it is an error instead of an
  // empty value.
  if (!peekSameLine(&k, ScanMode::RegExpSlash)) return nullptr;
  if (k == K::LineTerminator) {
    error(JSMSG_LINE_BREAK_AFTER_THROW, begin);
    return nullptr;
  }
  if (k == K::Semicolon || k == K::CloseBrace || k == K::EndOfScript) {
    error(JSMSG_MISSING_EXPR_AFTER_THROW, begin);
    return nullptr;
  }
  ParseNode* value = expression(InHandling::Allowed);
  if (!value || !matchSemicolon()) return nullptr;
  return newUnary(PNK::ThrowStatement, begin, value);
}

template <typename Unit>
ParseNode* Parser<Unit>::tryStatement() {
  uint32_t begin = current().span.begin;
  if (!mustMatch(K::OpenBrace, JSMSG_CURLY_BEFORE_TRY)) return nullptr;
  ParseNode* block = blockStatement();
  if (!block) return nullptr;
  ParseNode* catchScope = nullptr;
  ParseNode* finallyBlock = nullptr;
  TokenKind k;
  if (!next(&k)) return nullptr;
  if (k == K::KwCatch) {
    uint32_t catchBegin = current().span.begin;
    ParseScope scope;
    // The catch parameter gets its own scope and the body a second one inside it. declareName
    // looks from the CatchBody scope into this one to find names that repeat the parameter.
    if (!pushScope(&scope, ParseScopeKind::Catch)) return nullptr;
    ParseNode* binding = nullptr;
    ParseNode* body = nullptr;
    bool ok = next(&k);
    if (ok && k == K::OpenParen) {
      if (!peek(&k)) {
        ok = false;
      } else {
        // The kind depends on the first token: a plain name may be redeclared with var in the
        // body, the names of a pattern may not.
        binding = bindingTarget(isIdentifierToken(k) ? DeclarationKind::SimpleCatchParameter
                                                     : DeclarationKind::CatchParameter);
        ok = binding && mustMatch(K::CloseParen, JSMSG_PAREN_AFTER_CATCH);
      }
      // Without a parenthesis, as in "catch {", k already holds the token that must be the brace,
      // and the binding stays null.
      if (ok) ok = next(&k);
    }
    if (ok && k != K::OpenBrace) ok = error(JSMSG_CURLY_BEFORE_CATCH, current().span.begin);
    if (ok) {
      uint32_t bodyBegin = current().span.begin;
      ParseScope bodyScope;
      ok = pushScope(&bodyScope, ParseScopeKind::CatchBody);
      if (ok) {
        ParseNode* list = statementList(K::CloseBrace);
        ok = list && mustMatch(K::CloseBrace, JSMSG_CURLY_AFTER_CATCH);
        popScope(&bodyScope);
        if (ok) {
          list->begin = bodyBegin;
          list->end = current().span.end;
          body = newNode(PNK::LexicalScope, bodyBegin, current().span.end);
          ok = body != nullptr;
          if (ok) body->u.scope.body = list;
        }
      }
    }
    popScope(&scope);
    if (!ok) return nullptr;
    ParseNode* clause = newNode(PNK::CatchClause, catchBegin, current().span.end);
    if (!clause) return nullptr;
    clause->u.kids.kid1 = binding;
    clause->u.kids.kid2 = body;
    catchScope = newNode(PNK::LexicalScope, catchBegin, current().span.end);
    if (!catchScope) return nullptr;
    catchScope->u.scope.body = clause;
    if (!next(&k)) return nullptr;
  }
  // At this point k is the token after the catch clause, or after the try block if there was no
  // catch.
  if (k == K::KwFinally) {
    if (!mustMatch(K::OpenBrace, JSMSG_CURLY_BEFORE_FINALLY)) return nullptr;
    finallyBlock = blockStatement();
    if (!finallyBlock) return nullptr;
  } else {
    mTokens.ungetToken();
  }
  if (!catchScope && !finallyBlock) {
    error(JSMSG_CATCH_OR_FINALLY, current().span.end);
    return nullptr;
  }
  return newTernary(PNK::TryStatement, begin, block, catchScope, finallyBlock,
                    current().span.end);
}

template <typename Unit>
ParseNode* Parser<Unit>::withStatement() {
  uint32_t begin = current().span.begin;
  if (mPc->strict) {
    error(JSMSG_STRICT_CODE_WITH, begin);
    return nullptr;
  }
  if (!mustMatch(K::OpenParen, JSMSG_PAREN_BEFORE_WITH)) return nullptr;
  ParseNode* object = expression(InHandling::Allowed);
  if (!object || !mustMatch(K::CloseParen, JSMSG_PAREN_AFTER_WITH)) return nullptr;
  ParseNode* body = statement(true);
  if (!body) return nullptr;
  ParseNode* node = newBinary(PNK::WithStatement, object, body);
  if (node) node->begin = begin;
  return node;
}

// Parses the statement under a label, keeping the frames in the shape breakOrContinue depends on.
// If the statement is a loop or another label, nothing is put in between, so "continue" can use
// the label. For other statements a Block frame goes in between, which leaves "break" with the
// label working and makes "continue" with it fail.
template <typename Unit>
ParseNode* Parser<Unit>::labeledStatement(bool aSingleStatementContext) {
  Token labelToken = current();
  ParserAtomRef label = tokenAtom(labelToken);
  if (!checkBindingIdentifier(label, labelToken)) return nullptr;
  // Only the labels around this one count; two statements in a row may use the same label.
  for (StatementFrame* f = mPc->innermostStatement; f; f = f->enclosing) {
    if (f->kind == StatementKind::Label && f->label == label) {
      error(JSMSG_DUPLICATE_LABEL, labelToken.span.begin);
      return nullptr;
    }
  }
  TokenKind k;
  (void)next(&k);  // the colon, peeked by the caller
  StatementFrame frame{StatementKind::Label, label, mPc->innermostStatement};
  mPc->innermostStatement = &frame;
  ParseNode* body = nullptr;
  if (!peek(&k, ScanMode::RegExpSlash)) {
    mPc->innermostStatement = frame.enclosing;
    return nullptr;
  }
  if (k == K::KwFunction) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    uint32_t fbegin = current().span.begin;
    TokenKind n;
    if (peek(&n)) {
      // A labelled function is tolerated in sloppy statement lists. Strict code, the lone body of
      // an if or a loop, and generators each have their own message.
      if (mPc->strict) {
        error(JSMSG_FUNCTION_LABEL, fbegin);
      } else if (aSingleStatementContext) {
        error(JSMSG_SLOPPY_FUNCTION_LABEL, fbegin);
      } else if (n == K::Star) {
        error(JSMSG_GENERATOR_LABEL, fbegin);
      } else {
        body = functionDefinition(fbegin, FunctionSyntaxKind::Statement, false, false, true,
                                  kNullAtom);
      }
    }
  } else if (isIdentifierToken(k)) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    TokenKind n;
    if (!peek(&n)) {
      mPc->innermostStatement = frame.enclosing;
      return nullptr;
    }
    bool nested = n == K::Colon;
    mTokens.ungetToken();
    StatementFrame block{StatementKind::Block, kNullAtom, mPc->innermostStatement};
    if (!nested) mPc->innermostStatement = &block;
    // For "a: b: for (;;) ..." the second label is read again and its colon peeked, which restores
    // the state labeledStatement starts from. No frame separates the two labels, so "continue a"
    // still finds the loop directly beneath.
    body = nested ? (next(&k, ScanMode::RegExpSlash) && peek(&n)
                         ? labeledStatement(aSingleStatementContext)
                         : nullptr)
                  : statement(true);
    if (!nested) mPc->innermostStatement = block.enclosing;
  } else {
    StatementFrame block{StatementKind::Block, kNullAtom, mPc->innermostStatement};
    bool loop = k == K::KwFor || k == K::KwWhile || k == K::KwDo;
    if (!loop) mPc->innermostStatement = &block;
    body = statement(true);
    if (!loop) mPc->innermostStatement = block.enclosing;
  }
  mPc->innermostStatement = frame.enclosing;
  if (!body) return nullptr;
  ParseNode* node = newNode(PNK::LabeledStatement, labelToken.span.begin, body->end);
  if (!node) return nullptr;
  node->u.labeled.label = label;
  node->u.labeled.statement = body;
  return node;
}

// Functions ------------------------------------------------------------------------------------

template <typename Unit>
ParseNode* Parser<Unit>::functionDefinition(uint32_t aBegin, FunctionSyntaxKind aKind,
                                            bool aIsAsync, bool aIsGenerator, bool aIsStatement,
                                            ParserAtomRef aName) {
  // Handles function statements, function expressions and methods. For the first two kinds it
  // reads the "*" and the name itself, starting after the "function" keyword. For methods,
  // accessors and constructors the caller has read the key, passes name and modifiers in, and
  // leaves "(" as the next token.
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (aKind == FunctionSyntaxKind::Statement || aKind == FunctionSyntaxKind::Expression) {
    if (!next(&k)) return nullptr;
    if (k == K::Star) {
      aIsGenerator = true;
      if (!next(&k)) return nullptr;
    }
    if (isIdentifierToken(k)) {
      Token nameToken = current();
      aName = tokenAtom(nameToken);
      // A function expression's own name obeys the function's own generator and async rules.
      if (aKind == FunctionSyntaxKind::Expression) {
        // A function expression's name is checked under the function's own rules, so "yield" is
        // refused in "(function* yield() {})". A copy of the context with the flags changed stands
        // in for mPc during the check. The name is not declared in the surrounding scope.
        ParseContext probe = *mPc;
        // The name belongs to the function, not to an enclosing static block.
        FunctionBox own;
        own.syntaxKind = FunctionSyntaxKind::Expression;
        probe.box = &own;
        probe.isGenerator = aIsGenerator;
        probe.isAsync = aIsAsync;
        ParseContext* saved = mPc;
        mPc = &probe;
        bool ok = checkBindingIdentifier(aName, nameToken);
        mPc = saved;
        if (!ok) return nullptr;
      } else {
        // A statement's name belongs to the code around it, so the outer context's rules apply and
        // the name is declared there, before the body is read.
        if (!checkBindingIdentifier(aName, nameToken)) return nullptr;
        bool topLevel = mPc->innermostScope == mPc->varScope;
        // A module's top-level functions are lexical declarations: no var or other
        // function may share their name.
        DeclarationKind dk = atModuleTopLevel() ? DeclarationKind::LexicalFunction
                             : topLevel         ? DeclarationKind::BodyLevelFunction
                             : (mPc->strict || aIsGenerator || aIsAsync)
                                 ? DeclarationKind::LexicalFunction
                                 : DeclarationKind::SloppyBlockFunction;
        if (!declareName(aName, dk, nameToken.span.begin)) return nullptr;
      }
    } else if (aIsStatement) {
      error(JSMSG_UNNAMED_FUNCTION_STMT, current().span.begin);
      return nullptr;
    } else {
      mTokens.ungetToken();
    }
  }
  FunctionBox* box = newFunctionBox(aKind, aBegin);
  if (!box) return nullptr;
  box->name = aName;
  ParseNode* fun = newNode(PNK::Function, aBegin, aBegin);
  if (!fun) return nullptr;
  fun->u.function.box = box;

  // Marked before the parameters, because they must be read again under strict rules if the body
  // turns out to start with "use strict".
  TokenizerMark start = mTokens.mark();
  bool strict = mPc->strict;
  // Runs at most twice. When functionBody finds the directive in sloppy code it sets
  // newDirectiveStrict and fails without recording an error, and the second round starts strict.
  // Any recorded error ends the attempt instead.
  for (;;) {
    ParseContext pc;
    pc.enclosing = mPc;
    pc.box = box;
    pc.strict = strict;
    pc.isGenerator = aIsGenerator;
    pc.isAsync = aIsAsync;
    // The same box is used in both rounds, so its flags, names and counts are set back to the
    // start. Otherwise parameters from the first round would be counted twice.
    box->flags = (aIsGenerator ? kFunIsGenerator : 0) | (aIsAsync ? kFunIsAsync : 0) |
                 (strict ? kFunStrict : 0);
    box->declaredNames = nullptr;
    box->declaredTail = &box->declaredNames;
    box->parameterCount = 0;
    box->length = 0;
    mPc = &pc;
    bool ok = functionParametersAndBody(fun, &pc, aKind);
    mPc = pc.enclosing;
    if (ok) break;
    if (pc.newDirectiveStrict && !mCx->HadErrors() && !mTokens.hadFailure()) {
      strict = true;
      mTokens.restoreMark(start);
      continue;
    }
    return nullptr;
  }
  // The name was accepted while the function was still taken to be sloppy. "function eval() { 'use
  // strict'; }" is caught here, once the directive is known. If the outer code is strict the name
  // has been checked already.
  if (strict && !mPc->strict && (aName == kEvalAtom || aName == kArgumentsAtom)) {
    error(JSMSG_BAD_STRICT_ASSIGN, aBegin, atomChars(aName, 0));
    return nullptr;
  }
  box->end = current().span.end;
  fun->end = box->end;
  return fun;
}

template <typename Unit>
bool Parser<Unit>::functionParametersAndBody(ParseNode* aFun, ParseContext* aPc,
                                             FunctionSyntaxKind aKind) {
  ParseScope scope;
  // Parameters and body share this scope, which is why a let in the body clashes with a parameter.
  // The guard below pops it before this method returns, while mPc is still the function's own
  // context, as popScope needs.
  if (!pushScope(&scope, ParseScopeKind::FunctionBody)) return false;
  struct ScopeExit {
    Parser* p;
    ParseScope* s;
    ~ScopeExit() { p->popScope(s); }
  } exit{this, &scope};
  ParseNode* params = newList(PNK::ParamsBody, current().span.end);
  if (!params) return false;
  if (!mustMatch(K::OpenParen, JSMSG_PAREN_BEFORE_FORMAL)) return false;
  if (!formalParameters(params, aPc)) return false;
  (void)aKind;
  if (!mustMatch(K::OpenBrace, JSMSG_CURLY_BEFORE_BODY)) return false;
  ParseNode* body = functionBody(aPc, false);
  if (!body) return false;
  // The body goes in as the last child after the parameters, so a reader of a ParamsBody list must
  // treat its final entry differently from the rest.
  params->append(body);
  params->end = current().span.end;
  aFun->u.function.body = params;
  return true;
}

// Starts after "(" and consumes the ")". Each parameter is declared as it is read, and the box's
// flags and counts are updated with it. The list counts as simple until a pattern, a default or a
// rest parameter shows up. That matters for duplicates here and for a "use strict" directive in
// functionBody.
template <typename Unit>
bool Parser<Unit>::formalParameters(ParseNode* aParams, ParseContext* aPc) {
  FunctionBox* box = aPc->box;
  box->flags |= kFunHasSimpleParameters;
  aPc->inParameters = true;
  uint32_t firstDuplicate = UINT32_MAX;
  ParserAtomRef duplicateName = kNullAtom;
  for (;;) {
    TokenKind k;
    if (!peek(&k)) return false;
    // Covers an empty list as well as a comma just before the closing parenthesis.
    if (k == K::CloseParen) {
      (void)next(&k);  // peeked above
      break;
    }
    bool rest = false;
    if (k == K::Ellipsis) {
      (void)next(&k);  // peeked above
      rest = true;
      box->flags |= kFunHasRest;
      box->flags &= ~kFunHasSimpleParameters;
    }
    if (!peek(&k)) return false;
    if (k != K::Identifier && !isIdentifierToken(k)) box->flags &= ~kFunHasSimpleParameters;
    // Comparing the flag before and after bindingTarget shows which parameter was the first to
    // repeat a name, so that the error can point at it.
    uint32_t before = box->flags & kFunHasDuplicateParameters;
    Token nameToken;
    if (isIdentifierToken(k)) {
      (void)next(&k);  // peeked above
      nameToken = current();
      mTokens.ungetToken();
    }
    ParseNode* target = bindingTarget(DeclarationKind::Parameter);
    if (!target) return false;
    if (!before && (box->flags & kFunHasDuplicateParameters) && firstDuplicate == UINT32_MAX) {
      firstDuplicate = target->begin;
      duplicateName = target->isKind(PNK::Name) ? target->u.name.atom : kNullAtom;
    }
    ParseNode* item = target;
    if (!rest) {
      if (!next(&k)) return false;
      if (k == K::Eq) {
        box->flags &= ~kFunHasSimpleParameters;
        box->flags |= kFunHasDefaults;
        ParseNode* init = assignment(InHandling::Allowed);
        if (!init) return false;
        item = newBinary(PNK::Assignment, target, init);
        if (!item) return false;
      } else {
        mTokens.ungetToken();
      }
    } else {
      item = newUnary(PNK::Spread, target->begin, target);
      if (!item) return false;
    }
    aParams->append(item);
    ++box->parameterCount;
    // The length stops growing at the first default or rest parameter. For "(a, b = 1, c)" it is
    // set to 1 after a; b sets the defaults flag before this line, so the length stays 1 while the
    // parameter count goes on to 3.
    if (!(box->flags & (kFunHasDefaults | kFunHasRest))) box->length = box->parameterCount;
    if (!next(&k)) return false;
    if (k == K::CloseParen) break;
    if (rest) {
      error(k == K::Comma ? JSMSG_REST_WITH_COMMA : JSMSG_PAREN_AFTER_FORMAL,
            current().span.begin);
      return false;
    }
    if (k != K::Comma) {
      error(JSMSG_PAREN_AFTER_FORMAL, current().span.begin);
      return false;
    }
  }
  aPc->inParameters = false;
  bool simple = box->flags & kFunHasSimpleParameters;
  // Duplicates can be judged only now that the whole list is known. "function f(a, a) {}" is
  // accepted in sloppy code, but "(a, a) => 1" and "function f(a, [a]) {}" are not. If the body
  // makes the function strict, the second round comes through here with strict set and refuses the
  // first example too.
  if (firstDuplicate != UINT32_MAX &&
      (aPc->strict || !simple || aPc->isArrow ||
       box->syntaxKind == FunctionSyntaxKind::Method)) {
    error(JSMSG_DUPLICATE_FORMAL, firstDuplicate, atomChars(duplicateName, 0));
    return false;
  }
  return true;
}

template <typename Unit>
ParseNode* Parser<Unit>::functionBody(ParseContext* aPc, bool aExpressionBody) {
  (void)aExpressionBody;
  uint32_t begin = current().span.begin;
  ParseNode* list = newList(PNK::StatementList, begin);
  if (!list) return nullptr;
  bool sawUseStrict = false;
  if (!directivePrologue(list, &sawUseStrict)) return nullptr;
  if (sawUseStrict) {
    // A directive cannot change the rules for a parameter list that already ran default values or
    // patterns, so the combination is an error even in strict code.
    if (!(aPc->box->flags & kFunHasSimpleParameters)) {
      error(JSMSG_STRICT_NON_SIMPLE_PARAMS, begin);
      return nullptr;
    }
    // Null without a recorded error is the signal to the caller to rewind to the parameters and
    // start again in strict mode.
    if (!aPc->strict) {
      aPc->newDirectiveStrict = true;
      return nullptr;
    }
  }
  ParseNode* rest = statementList(K::CloseBrace);
  if (!rest || !mustMatch(K::CloseBrace, JSMSG_CURLY_AFTER_BODY)) return nullptr;
  for (ParseNode* s = rest->u.list.head; s;) {
    ParseNode* nextStatement = s->next;
    s->next = nullptr;
    list->append(s);
    s = nextStatement;
  }
  list->end = current().span.end;
  return list;
}

// Parses an arrow function from its parameters on. The caller has already seen the "=>" and
// rewound the tokens, so the next token is "(" or the single parameter name, with "async" consumed
// before it. As in functionDefinition, a "use strict" directive in the body causes one more round.
template <typename Unit>
ParseNode* Parser<Unit>::arrowFunction(uint32_t aBegin, bool aIsAsync, InHandling aIn) {
  if (!checkRecursion()) return nullptr;
  FunctionBox* box = newFunctionBox(FunctionSyntaxKind::Arrow, aBegin);
  if (!box) return nullptr;
  ParseNode* fun = newNode(PNK::Function, aBegin, aBegin);
  if (!fun) return nullptr;
  fun->u.function.box = box;
  TokenizerMark start = mTokens.mark();
  bool strict = mPc->strict;
  for (;;) {
    ParseContext pc;
    pc.enclosing = mPc;
    pc.box = box;
    pc.strict = strict;
    pc.isAsync = aIsAsync;
    pc.isArrow = true;
    box->flags = (aIsAsync ? kFunIsAsync : 0) | (strict ? kFunStrict : 0);
    box->declaredNames = nullptr;
    box->declaredTail = &box->declaredNames;
    box->parameterCount = 0;
    box->length = 0;
    mPc = &pc;
    bool ok = false;
    ParseScope scope;
    if (pushScope(&scope, ParseScopeKind::FunctionBody)) {
      ParseNode* params = newList(PNK::ParamsBody, aBegin);
      TokenKind k;
      ok = params && next(&k);
      if (ok && k == K::OpenParen) {
        ok = formalParameters(params, &pc);
      } else if (ok) {
        Token t = current();
        mTokens.ungetToken();
        box->flags |= kFunHasSimpleParameters;
        // Set by hand for the form without parentheses, because formalParameters is not involved
        // and the check of "await" as a name depends on it.
        pc.inParameters = true;
        ParseNode* name = bindingIdentifier(DeclarationKind::Parameter);
        pc.inParameters = false;
        ok = name != nullptr && t.kind != K::OpenParen;
        if (ok) {
          params->append(name);
          box->parameterCount = 1;
          box->length = 1;
        }
      }
      if (ok) ok = mustMatch(K::EqGreater, JSMSG_BAD_ARROW_ARGS);
      // A slash after "=>" starts a regular expression, as in "x => /a/", not a division.
      if (ok) ok = peek(&k, ScanMode::RegExpSlash);
      if (ok) {
        ParseNode* body = nullptr;
        if (k == K::OpenBrace) {
          (void)next(&k, ScanMode::RegExpSlash);  // peeked above
          body = functionBody(&pc, false);
        } else {
          // An expression body is stored directly as the last child, where a braced body would be
          // a StatementList. The caller's rule on "in" is passed along because the expression runs
          // to the end of the surrounding one.
          body = assignment(aIn);
        }
        ok = body != nullptr;
        if (ok) {
          params->append(body);
          params->end = current().span.end;
          fun->u.function.body = params;
        }
      }
      // Popped before mPc is switched back, since popScope writes to the context that owns the
      // scope.
      popScope(&scope);
    }
    mPc = pc.enclosing;
    if (ok) break;
    if (pc.newDirectiveStrict && !mCx->HadErrors() && !mTokens.hadFailure()) {
      strict = true;
      mTokens.restoreMark(start);
      continue;
    }
    return nullptr;
  }
  box->end = current().span.end;
  fun->end = box->end;
  return fun;
}

// Bindings -------------------------------------------------------------------------------------

template <typename Unit>
ParseNode* Parser<Unit>::bindingIdentifier(DeclarationKind aKind) {
  TokenKind k;
  if (!next(&k)) return nullptr;
  return bindingIdentifierOf(current(), k, aKind);
}

// The binding of a name token already read.
template <typename Unit>
ParseNode* Parser<Unit>::bindingIdentifierOf(const Token& t, TokenKind k, DeclarationKind aKind) {
  // Reading a binding also declares it. The scope it belongs to must therefore have been pushed
  // already, and a token must not be passed here twice for the same binding. The checks come
  // first, so a refused name leaves no entry behind.
  if (!isIdentifierToken(k)) {
    error(JSMSG_NO_VARIABLE_NAME, t.span.begin, DescribeTokenKind(k));
    return nullptr;
  }
  ParserAtomRef atom = tokenAtom(t);
  // "let let" and "const let" are errors even in sloppy code, where "var let" is fine. Comparing
  // atoms also covers a spelling with escapes.
  if (atom == kLetAtom && IsLexicalKind(aKind)) {
    error(JSMSG_LEXICAL_DECL_DEFINES_LET, t.span.begin);
    return nullptr;
  }
  if (!checkBindingIdentifier(atom, t)) return nullptr;
  if (!declareName(atom, aKind, t.span.begin)) return nullptr;
  return newName(PNK::Name, atom, t.span.begin, t.span.end);
}

template <typename Unit>
ParseNode* Parser<Unit>::bindingTarget(DeclarationKind aKind) {
  // Nested patterns come back to this method through bindingElement, so the depth is checked here.
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (!peek(&k)) return nullptr;
  if (k == K::OpenBracket || k == K::OpenBrace) return bindingPattern(aKind);
  return bindingIdentifier(aKind);
}

// A target with an optional default, for use inside patterns. The default is kept as an Assignment
// node around the target, the same shape that a literal reread as a pattern has.
template <typename Unit>
ParseNode* Parser<Unit>::bindingElement(DeclarationKind aKind) {
  ParseNode* target = bindingTarget(aKind);
  if (!target) return nullptr;
  TokenKind k;
  if (!next(&k)) return nullptr;
  if (k != K::Eq) {
    mTokens.ungetToken();
    return target;
  }
  ParseNode* init = assignment(InHandling::Allowed);
  if (!init) return nullptr;
  return newBinary(PNK::Assignment, target, init);
}

// Reads a destructuring pattern and declares its names. The result uses the node kinds of array
// and object literals, so patterns in declarations and patterns obtained from an assignment's left
// side look alike to later code.
template <typename Unit>
ParseNode* Parser<Unit>::bindingPattern(DeclarationKind aKind) {
  TokenKind k;
  (void)next(&k);  // "[" or "{", peeked by the caller
  uint32_t begin = current().span.begin;
  bool isArray = k == K::OpenBracket;
  ParseNode* list = newList(isArray ? PNK::ArrayLiteral : PNK::ObjectLiteral, begin);
  if (!list) return nullptr;
  for (;;) {
    if (!peek(&k)) return nullptr;
    if (k == (isArray ? K::CloseBracket : K::CloseBrace)) {
      (void)next(&k);  // peeked above
      break;
    }
    ParseNode* item = nullptr;
    // A comma where an element is expected stands for a skipped element. In "[a,,b]" the first
    // comma is consumed after a as the separator and the second one arrives here.
    if (isArray && k == K::Comma) {
      (void)next(&k);  // peeked above
      item = newNode(PNK::Elision, current().span.begin, current().span.end);
      if (!item) return nullptr;
      list->append(item);
      continue;
    }
    bool rest = false;
    if (k == K::Ellipsis) {
      (void)next(&k);  // peeked above
      uint32_t restBegin = current().span.begin;
      // An array's rest element may itself be a pattern, while an object's must be a plain name.
      ParseNode* target = isArray ? bindingTarget(aKind) : bindingIdentifier(aKind);
      if (!target) return nullptr;
      item = newUnary(PNK::Spread, restBegin, target);
      rest = true;
    } else if (isArray) {
      item = bindingElement(aKind);
    } else {
      ParserAtomRef keyName = kNullAtom;
      Token keyToken;
      if (!next(&k)) return nullptr;
      // Kept because the shorthand form needs the token itself: propertyKey returns a node, and
      // from that it is no longer visible whether the name was a keyword or written with escapes.
      keyToken = current();
      mTokens.ungetToken();
      ParseNode* key = propertyKey(&keyName);
      if (!key) return nullptr;
      if (!next(&k)) return nullptr;
      if (k == K::Colon) {
        ParseNode* value = bindingElement(aKind);
        if (!value) return nullptr;
        item = newBinary(PNK::PropertyDefinition, key, value);
      } else {
        mTokens.ungetToken();
        // Without a colon the key must also work as a binding name. A string, number or computed
        // key, or a word such as "if", needs the colon form.
        if (!keyName || !isIdentifierToken(keyToken.kind)) {
          error(JSMSG_COLON_AFTER_ID, current().span.begin);
          return nullptr;
        }
        if (!checkBindingIdentifier(keyName, keyToken)) return nullptr;
        if (keyName == kLetAtom && IsLexicalKind(aKind)) {
          error(JSMSG_LEXICAL_DECL_DEFINES_LET, keyToken.span.begin);
          return nullptr;
        }
        if (!declareName(keyName, aKind, keyToken.span.begin)) return nullptr;
        ParseNode* name = newName(PNK::Name, keyName, keyToken.span.begin, keyToken.span.end);
        if (!name) return nullptr;
        ParseNode* value = name;
        if (!next(&k)) return nullptr;
        if (k == K::Eq) {
          ParseNode* init = assignment(InHandling::Allowed);
          if (!init) return nullptr;
          value = newBinary(PNK::Assignment, name, init);
          if (!value) return nullptr;
        } else {
          mTokens.ungetToken();
        }
        item = newBinary(PNK::Shorthand, key, value);
      }
    }
    if (!item) return nullptr;
    list->append(item);
    if (!next(&k)) return nullptr;
    if (k == (isArray ? K::CloseBracket : K::CloseBrace)) break;
    // A rest element has to be the last thing before the closing bracket, so even a trailing comma
    // after it is refused.
    if (k != K::Comma || rest) {
      error(rest && k == K::Comma ? JSMSG_REST_WITH_COMMA
            : isArray             ? JSMSG_BRACKET_AFTER_LIST
                                  : JSMSG_CURLY_AFTER_LIST,
            current().span.begin);
      return nullptr;
    }
  }
  list->end = current().span.end;
  return list;
}

// Expressions ----------------------------------------------------------------------------------

template <typename Unit>
ParseNode* Parser<Unit>::expression(InHandling aIn, PossibleError* aPe) {
  // A single expression is returned as it is; a CommaExpression list is made just when a comma
  // follows. When the caller passes an error holder, two forms that are legal solely as arrow
  // parameters are let through with a complaint stored in it, and the caller reports it unless
  // "=>" follows.
  ParseNode* first = assignment(aIn, aPe);
  if (!first) return nullptr;
  TokenKind k;
  if (!peek(&k)) return nullptr;
  if (k != K::Comma) return first;
  ParseNode* list = newList(PNK::CommaExpression, first->begin);
  if (!list) return nullptr;
  list->append(first);
  while (true) {
    if (!next(&k)) return nullptr;
    if (k != K::Comma) {
      mTokens.ungetToken();
      break;
    }
    // "(a, ...b) =>" and "(a,) =>" reach here; the arrow check in the caller decides.
    TokenKind n;
    if (!peek(&n, ScanMode::RegExpSlash)) return nullptr;
    if (n == K::CloseParen && aPe) {
      aPe->set(current().span.begin, JSMSG_UNEXPECTED_TOKEN_NO_EXPECT);
      // The comma has been consumed and the ")" is still unread, which is what the caller's check
      // for the parenthesis expects.
      break;
    }
    if (n == K::Ellipsis && aPe) {
      (void)next(&n, ScanMode::RegExpSlash);  // peeked above
      aPe->set(current().span.begin, JSMSG_UNEXPECTED_TOKEN_NO_EXPECT);
      // The rest target is parsed here to get past it. If "=>" follows, the whole list is read
      // again from its start as real parameters.
      ParseNode* restTarget = assignment(aIn);
      if (!restTarget) return nullptr;
      list->append(restTarget);
      break;
    }
    ParseNode* item = assignment(aIn, aPe);
    if (!item) return nullptr;
    list->append(item);
  }
  list->end = current().span.end;
  return list;
}

// Checks that a literal already parsed as a value also works as a pattern, descending into nested
// literals. Defaults are stripped first, because "a = 1" inside a pattern is a target with a
// default. A target in parentheses may be a name or a property, but not another pattern.
template <typename Unit>
bool Parser<Unit>::checkDestructuringTarget(ParseNode* aNode) {
  if (!checkRecursion()) return false;
  if (aNode->isKind(PNK::Assignment)) aNode = aNode->u.kids.kid1;
  if ((aNode->isKind(PNK::ArrayLiteral) || aNode->isKind(PNK::ObjectLiteral))) {
    if (aNode->isInParens()) return error(JSMSG_BAD_DESTRUCT_PARENS, aNode->begin);
    for (ParseNode* e = aNode->u.list.head; e; e = e->next) {
      ParseNode* target = e;
      if (e->isKind(PNK::Elision)) continue;
      if (e->isKind(PNK::Spread)) {
        // The flag was set by the literal parser when a comma followed the spread. It catches
        // "[...a,] = b", where the spread is the last node and has no sibling to show for the
        // comma.
        if (e->next || (e->flags & kNodeFlag3)) return error(JSMSG_REST_WITH_COMMA, e->begin);
        target = e->u.kids.kid1;
        if (target->isKind(PNK::Assignment)) return error(JSMSG_REST_WITH_DEFAULT, e->begin);
      } else if (e->isKind(PNK::PropertyDefinition) || e->isKind(PNK::Shorthand)) {
        // 0x08 and 0x10 are the getter and setter bits that objectLiteral puts on a property. A
        // method has its own bit and is not caught here, but its value is a Function node, which
        // the check of the target below refuses.
        if (e->flags & 0x18) return error(JSMSG_BAD_DESTRUCT_TARGET, e->begin);
        target = e->u.kids.kid2;
      }
      if (!checkDestructuringTarget(target)) return false;
    }
    return true;
  }
  return checkAssignmentTarget(aNode, false, JSMSG_BAD_DESTRUCT_TARGET);
}

// Tells whether a node can be assigned to. Patterns are accepted where the caller allows them,
// which excludes compound assignments and increments. An optional chain has its own wrapper kind
// and falls to the default, so "a?.b = 1" is not let through.
template <typename Unit>
bool Parser<Unit>::checkAssignmentTarget(ParseNode* aTarget, bool aAllowPattern,
                                         unsigned aNumber) {
  switch (aTarget->kind) {
    case PNK::Name:
      if (mPc->strict && aTarget->u.name.atom == kEvalAtom) {
        return error(JSMSG_BAD_STRICT_ASSIGN_EVAL, aTarget->begin);
      }
      if (mPc->strict && aTarget->u.name.atom == kArgumentsAtom) {
        return error(JSMSG_BAD_STRICT_ASSIGN_ARGUMENTS, aTarget->begin);
      }
      return true;
    case PNK::DotAccess:
    case PNK::ElementAccess:
    case PNK::PrivateMemberAccess:
    case PNK::ArgumentsLength:
      return true;
    case PNK::ArrayLiteral:
    case PNK::ObjectLiteral:
      if (aAllowPattern && !aTarget->isInParens()) return checkDestructuringTarget(aTarget);
      if (aAllowPattern) return error(JSMSG_BAD_DESTRUCT_PARENS, aTarget->begin);
      return error(aNumber, aTarget->begin);
    // Sloppy code accepts "f() = 1" when parsing and leaves the failure to run time. In strict
    // code and inside patterns it is a syntax error.
    case PNK::Call:
      if (!mPc->strict && aNumber != JSMSG_BAD_DESTRUCT_TARGET) return true;
      return error(aNumber, aTarget->begin);
    default:
      return error(aNumber, aTarget->begin);
  }
}

// Parses an assignment, an arrow function, a yield or anything of higher precedence. Arrow
// functions are found in two ways: the single-name forms by looking ahead, the forms with
// parentheses by parsing an ordinary expression first and rewinding once "=>" shows up behind it.
// The first reading adds no names to the current scope, so the second can declare the parameters
// freshly.
template <typename Unit>
ParseNode* Parser<Unit>::assignment(InHandling aIn, PossibleError* aOuterPe) {
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
  if (k == K::KwYield && mPc->isGenerator) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    return yieldExpression(aIn);
  }
  bool mayBeArrow = k == K::OpenParen || isIdentifierToken(k);
  bool firstIsParen = k == K::OpenParen;
  TokenizerMark start;
  uint32_t begin = 0;
  if (mayBeArrow) {
    start = mTokens.mark();
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    begin = current().span.begin;
    // "x =>", "async x =>": the single-name forms.
    if (isIdentifierToken(k)) {
      Token first = current();
      TokenKind n;
      // A line break before "=>" is not allowed, and then n is LineTerminator and no arrow is
      // recognised.
      if (!peekSameLine(&n)) return nullptr;
      if (n == K::EqGreater) {
        mTokens.restoreMark(start);
        return arrowFunction(begin, false, aIn);
      }
      if (first.kind == K::KwAsync && isIdentifierToken(n)) {
        (void)next(&n);  // peeked above
        TokenKind a;
        if (!peekSameLine(&a)) return nullptr;
        if (a == K::EqGreater) {
          // Goes back and consumes "async" alone, so that arrowFunction finds the parameter name
          // as its next token.
          mTokens.restoreMark(start);
          (void)next(&a, ScanMode::RegExpSlash);  // "async", scanned before
          return arrowFunction(begin, true, aIn);
        }
        mTokens.restoreMark(start);
      } else {
        mTokens.restoreMark(start);
      }
    } else {
      mTokens.restoreMark(start);
    }
  }

  // Collects complaints that hold only if the expression turns out to be a value and not a pattern
  // or a parameter list.
  PossibleError pe;
  ParseNode* lhs = conditional(aIn, &pe);
  if (!lhs) return nullptr;
  if (!next(&k)) return nullptr;
  if (k == K::EqGreater && mayBeArrow) {
    const Token arrow = current();
    const Token& before = mTokens.previousToken();
    // The left side must be wrapped in parentheses as a whole, with ")" as the token right before
    // the arrow. "(a).b => 1" fails this because the outer node is the property access, which
    // carries no parentheses flag.
    bool parenForm = lhs->isInParens() && before.kind == K::CloseParen && firstIsParen;
    bool asyncForm = lhs->isKind(PNK::Call) && !lhs->isInParens() &&
                     lhs->u.kids.kid1->isKind(PNK::Name) &&
                     lhs->u.kids.kid1->u.name.atom == WellKnown(cn::async) &&
                     lhs->u.kids.kid1->end == lhs->u.kids.kid2->begin - 0 + 0 &&
                     before.kind == K::CloseParen;
    if (lhs->isKind(PNK::Call) && !lhs->isInParens() && lhs->u.kids.kid1->isKind(PNK::Name) &&
        lhs->u.kids.kid1->u.name.atom == WellKnown(cn::async) && before.kind == K::CloseParen) {
      // Spelled with escapes, "async" is a plain name.
      asyncForm = !newlineBetween(lhs->u.kids.kid1->end, lhs->u.kids.kid2->begin) &&
                  lhs->u.kids.kid1->end - lhs->u.kids.kid1->begin == 5;
    }
    if ((parenForm || asyncForm) && !newlineBetween(before.span.end, arrow.span.begin)) {
      mTokens.restoreMark(start);
      if (asyncForm) {
        (void)next(&k);  // "async", scanned before
      }
      return arrowFunction(begin, asyncForm, aIn);
    }
    errorUnexpected(arrow);
    return nullptr;
  }
  if (uint8_t(k) >= uint8_t(K::Eq) && uint8_t(k) <= uint8_t(K::StarStarEq)) {
    // Token kinds and node kinds list the assignment operators in the same order, so the distance
    // from K::Eq carries over: the operator two places after "=" gets the node kind two places
    // after Assignment. Adding an operator to one list means adding it at the same place in the
    // other.
    ParseNodeKind kind = ParseNodeKind(uint16_t(PNK::Assignment) + (uint8_t(k) - uint8_t(K::Eq)));
    bool plain = k == K::Eq;
    // Compound operators read the old value first, so a pattern makes no sense on their left side.
    if (lhs->isKind(PNK::OptionalChain) ||
        (!plain && (lhs->isKind(PNK::ArrayLiteral) || lhs->isKind(PNK::ObjectLiteral)))) {
      error(JSMSG_BAD_LEFTSIDE_OF_ASS, lhs->begin);
      return nullptr;
    }
    bool logical = kind == PNK::CoalesceAssignment || kind == PNK::LogicalOrAssignment ||
                   kind == PNK::LogicalAndAssignment;
    // Logical assignments refuse a call even in sloppy code, where checkAssignmentTarget would let
    // it pass.
    if (logical && lhs->isKind(PNK::Call)) {
      error(JSMSG_BAD_LEFTSIDE_OF_ASS, lhs->begin);
      return nullptr;
    }
    if (!checkAssignmentTarget(lhs, plain, JSMSG_BAD_LEFTSIDE_OF_ASS)) return nullptr;
    // The recursion makes assignment group to the right: "a = b = c" assigns c to b first. No
    // error holder is passed, so a right side that is no valid value is reported there. The
    // complaints in pe are dropped on this path, because the left side has proved to be a pattern.
    ParseNode* rhs = assignment(aIn);
    if (!rhs) return nullptr;
    if (IsAnonymousFunctionDefinition(rhs)) {
      FunctionBox* box = rhs->u.function.box;
      // "x = function() {}" names the function x, but "(x) = function() {}" does not. For "a.b =
      // function() {}" the name b is stored with a flag of its own, which sets it apart from an
      // inferred name.
      if (lhs->isKind(PNK::Name) && !lhs->isInParens() && (plain || logical)) {
        box->name = lhs->u.name.atom;
        box->flags |= kFunHasInferredName;
      } else if (lhs->isKind(PNK::DotAccess)) {
        box->name = lhs->u.kids.kid2->u.name.atom;
        box->flags |= kFunHasGuessedName;
      }
    }
    return newBinary(kind, lhs, rhs);
  }
  mTokens.ungetToken();
  // No "=" followed, so the literal is a value unless something further out makes it a pattern. In
  // "[{ a = 1 }] = b" the inner call hands the complaint to arrayLiteral's holder, and the outer
  // call drops it on seeing "=". For "({ a = 1 })" primary is the one that reports it.
  if (pe.pending()) {
    if (aOuterPe) {
      aOuterPe->set(pe.offset, pe.number);
    } else {
      error(pe.number, pe.offset, pe.number == JSMSG_UNEXPECTED_TOKEN_NO_EXPECT ? "'='" : nullptr);
      return nullptr;
    }
  }
  return lhs;
}

// Starts with "yield" as the current token. An operand, or the "*" of a delegating yield, must
// begin on the same line, and after "*" the operand is required.
template <typename Unit>
ParseNode* Parser<Unit>::yieldExpression(InHandling aIn) {
  uint32_t begin = current().span.begin;
  if (mPc->inParameters) {
    error(JSMSG_YIELD_IN_PARAMETER, begin);
    return nullptr;
  }
  TokenKind k;
  if (!peekSameLine(&k, ScanMode::RegExpSlash)) return nullptr;
  bool star = false;
  ParseNode* value = nullptr;
  if (k == K::Star) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    star = true;
    value = assignment(aIn);
    if (!value) return nullptr;
  } else if (k != K::LineTerminator && !EndsExpression(k) && k != K::EndOfScript &&
             k != K::Question && k != K::KwIn && k != K::KwOf && k != K::TemplateOpen &&
             !(uint8_t(k) >= uint8_t(K::QuestionQuestion) &&
               uint8_t(k) <= uint8_t(K::StarStar) && k != K::Plus && k != K::Minus &&
               k != K::Slash) &&
             !(uint8_t(k) >= uint8_t(K::Eq))) {
    value = assignment(aIn);
    if (!value) return nullptr;
  }
  ParseNode* node = newUnary(star ? PNK::YieldStar : PNK::Yield, begin, value);
  if (node && !value) node->end = current().span.end;
  return node;
}

// Between "?" and ":" the operator "in" is allowed even in a for head, because the colon ends that
// part without ambiguity. The last part runs on to the end and keeps the caller's restriction.
template <typename Unit>
ParseNode* Parser<Unit>::conditional(InHandling aIn, PossibleError* aPe) {
  ParseNode* cond = binary(aIn, aPe);
  if (!cond) return nullptr;
  TokenKind k;
  if (!next(&k)) return nullptr;
  if (k != K::Question) {
    mTokens.ungetToken();
    return cond;
  }
  ParseNode* thenExpr = assignment(InHandling::Allowed);
  if (!thenExpr || !mustMatch(K::Colon, JSMSG_COLON_IN_COND)) return nullptr;
  ParseNode* elseExpr = assignment(aIn);
  if (!elseExpr) return nullptr;
  return newTernary(PNK::ConditionalExpression, cond->begin, cond, thenExpr, elseExpr,
                    elseExpr->end);
}

namespace {

int BinaryPrecedence(TokenKind aKind) {
  switch (aKind) {
    case K::QuestionQuestion:
    case K::BarBar:
      return 1;
    case K::AmpAmp:
      return 2;
    case K::Bar:
      return 3;
    case K::Caret:
      return 4;
    case K::Amp:
      return 5;
    case K::EqEqEq:
    case K::EqEq:
    case K::BangEqEq:
    case K::BangEq:
      return 6;
    case K::Less:
    case K::LessEq:
    case K::Greater:
    case K::GreaterEq:
    case K::KwInstanceof:
    case K::KwIn:
      return 7;
    case K::LessLess:
    case K::GreaterGreater:
    case K::GreaterGreaterGreater:
      return 8;
    case K::Plus:
    case K::Minus:
      return 9;
    case K::Star:
    case K::Slash:
    case K::Percent:
      return 10;
    case K::StarStar:
      return 11;
    default:
      return 0;
  }
}

}  // namespace

// Parses binary operators with a stack of left operands instead of one method per level. For "a +
// b * c - d": (a, +) is pushed, then (b, *) since 10 is above 9. At "-" both are reduced, first to
// b * c and then to a + (b * c), and the sum is pushed with "-". At the end what is left on the
// stack is reduced from the top.
template <typename Unit>
ParseNode* Parser<Unit>::binary(InHandling aIn, PossibleError* aPe) {
  struct Pending {
    ParseNode* left;
    TokenKind op;
  };
  EngineVector<Pending, 16> stack;
  auto reduce = [&](ParseNode* aLeft, TokenKind aOp, ParseNode* aRight) -> ParseNode* {
    ParseNodeKind kind =
        ParseNodeKind(uint16_t(PNK::CoalesceOperator) +
                      (uint8_t(aOp) - uint8_t(K::QuestionQuestion)));
    if (aLeft->isKind(PNK::PrivateName) && kind != PNK::InOperator) {
      error(JSMSG_ILLEGAL_PRIVATE_NAME, aLeft->begin);
      return nullptr;
    }
    if (aLeft->isKind(PNK::PrivateName)) kind = PNK::PrivateInOperator;
    // "-a ** b" leaves open which operator comes first, so the left side needs parentheses. On the
    // right side a unary operator is fine.
    if (kind == PNK::Exponentiation && IsUnaryOperatorNode(aLeft) && !aLeft->isInParens()) {
      error(JSMSG_BAD_POW_LEFTSIDE, aLeft->begin);
      return nullptr;
    }
    auto isLogical = [](const ParseNode* n) {
      return !n->isInParens() && (n->isKind(PNK::LogicalOr) || n->isKind(PNK::LogicalAnd));
    };
    auto isCoalesce = [](const ParseNode* n) {
      return !n->isInParens() && n->isKind(PNK::CoalesceOperator);
    };
    if ((kind == PNK::CoalesceOperator && (isLogical(aLeft) || isLogical(aRight))) ||
        ((kind == PNK::LogicalOr || kind == PNK::LogicalAnd) &&
         (isCoalesce(aLeft) || isCoalesce(aRight)))) {
      error(JSMSG_BAD_COALESCE_MIXING, aRight->begin);
      return nullptr;
    }
    // A run of the same operator becomes one flat list: "a + b + c" is a single node with three
    // children, which keeps long chains from growing deep. Parentheses keep a group of its own,
    // and "**" is left out because it groups to the right.
    if (aLeft->isKind(kind) && !aLeft->isInParens() && kind != PNK::Exponentiation) {
      aLeft->append(aRight);
      aLeft->end = aRight->end;
      return aLeft;
    }
    ParseNode* list = newList(kind, aLeft->begin);
    if (!list) return nullptr;
    list->append(aLeft);
    list->append(aRight);
    list->end = aRight->end;
    return list;
  };
  ParseNode* operand = nullptr;
  TokenKind k;
  if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
  if (k == K::PrivateIdentifier) {
    (void)next(&k, ScanMode::RegExpSlash);  // peeked above
    operand = newName(PNK::PrivateName, tokenAtom(current()), current().span.begin,
                      current().span.end);
    TokenKind n;
    if (!operand || !peek(&n)) return nullptr;
    // A private name by itself is no expression. It may stand here just as the left side of "in",
    // as in "#x in obj", and so not where "in" is disallowed, as in a for head.
    if (n != K::KwIn || aIn == InHandling::Prohibited) {
      error(JSMSG_ILLEGAL_PRIVATE_NAME, operand->begin);
      return nullptr;
    }
    if (!usePrivateName(operand->u.name.atom, operand->begin)) return nullptr;
  } else {
    operand = unary(aPe);
  }
  if (!operand) return nullptr;
  for (;;) {
    if (!next(&k)) return nullptr;
    int prec = BinaryPrecedence(k);
    if (!prec || (k == K::KwIn && aIn == InHandling::Prohibited)) {
      mTokens.ungetToken();
      break;
    }
    while (!stack.Empty()) {
      Pending& top = stack[stack.Length() - 1];
      int topPrec = BinaryPrecedence(top.op);
      // Operators of equal rank are reduced at once and so group to the left. "**" waits instead:
      // for "a ** b ** c" both left operands stay on the stack, b ** c is built first and a is
      // applied last.
      if (topPrec < prec || (top.op == K::StarStar && k == K::StarStar)) break;
      operand = reduce(top.left, top.op, operand);
      if (!operand) return nullptr;
      stack.PopBack();
    }
    if (!stack.Append(Pending{operand, k})) {
      mCx->OnOutOfMemory();
      return nullptr;
    }
    if (!checkRecursion()) return nullptr;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == K::PrivateIdentifier) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      error(JSMSG_ILLEGAL_PRIVATE_NAME, current().span.begin);
      return nullptr;
    }
    // After an operator the operand can no longer be part of a pattern, so no error holder is
    // passed and "a + { b = 1 }" is reported directly.
    operand = unary(nullptr);
    if (!operand) return nullptr;
  }
  while (!stack.Empty()) {
    Pending top = stack[stack.Length() - 1];
    stack.PopBack();
    operand = reduce(top.left, top.op, operand);
    if (!operand) return nullptr;
  }
  return operand;
}

// Prefix operators recurse for their operand and so nest from the inside out. If the first token
// is none of them it is put back, and a member or call expression is read, with an optional "++"
// or "--" behind it. The error holder is handed on only on that path, since the operand of an
// operator cannot be a pattern.
template <typename Unit>
ParseNode* Parser<Unit>::unary(PossibleError* aPe) {
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  uint32_t begin = current().span.begin;
  auto simple = [&](ParseNodeKind aKind) -> ParseNode* {
    ParseNode* kid = unary(nullptr);
    return kid ? newUnary(aKind, begin, kid) : nullptr;
  };
  switch (k) {
    case K::Plus:
      return simple(PNK::UnaryPlus);
    case K::Minus:
      return simple(PNK::UnaryMinus);
    case K::Bang:
      return simple(PNK::LogicalNot);
    case K::Tilde:
      return simple(PNK::BitwiseNot);
    case K::KwVoid:
      return simple(PNK::VoidOperator);
    case K::KwTypeof: {
      ParseNode* kid = unary(nullptr);
      if (!kid) return nullptr;
      // typeof on a plain name gets its own kind because an undeclared name must give "undefined"
      // there instead of throwing.
      return newUnary(kid->isKind(PNK::Name) ? PNK::TypeOfName : PNK::TypeOfExpression, begin,
                      kid);
    }
    case K::KwDelete: {
      ParseNode* kid = unary(nullptr);
      if (!kid) return nullptr;
      // The kind tells what is deleted: a name, a property, an element or a link in an optional
      // chain. For other operands the expression is merely evaluated. arguments.length was turned
      // into a special node earlier but is still a property here.
      ParseNodeKind kind = PNK::DeleteExpression;
      if (kid->isKind(PNK::Name)) {
        if (mPc->strict) {
          error(JSMSG_DEPRECATED_DELETE_OPERAND, kid->begin);
          return nullptr;
        }
        kind = PNK::DeleteName;
      } else if (kid->isKind(PNK::DotAccess) || kid->isKind(PNK::ArgumentsLength)) {
        kind = PNK::DeleteProperty;
      } else if (kid->isKind(PNK::ElementAccess)) {
        kind = PNK::DeleteElement;
      } else if (kid->isKind(PNK::OptionalChain)) {
        kind = PNK::DeleteOptionalChain;
      } else if (kid->isKind(PNK::PrivateMemberAccess)) {
        error(JSMSG_PRIVATE_DELETE, kid->begin);
        return nullptr;
      }
      return newUnary(kind, begin, kid);
    }
    case K::PlusPlus:
    case K::MinusMinus: {
      ParseNode* kid = unary(nullptr);
      if (!kid) return nullptr;
      // Filters out patterns and values with the message for increments before the general check
      // adds the strict rules for eval and arguments. Calls pass in sloppy code, as they do on the
      // left of an assignment.
      if (!kid->isKind(PNK::Name) && !kid->isKind(PNK::DotAccess) &&
          !kid->isKind(PNK::ElementAccess) && !kid->isKind(PNK::PrivateMemberAccess) &&
          !(kid->isKind(PNK::Call) && !mPc->strict)) {
        error(JSMSG_BAD_INCOP_OPERAND, kid->begin);
        return nullptr;
      }
      if (!checkAssignmentTarget(kid, false, JSMSG_BAD_INCOP_OPERAND)) return nullptr;
      return newUnary(k == K::PlusPlus ? PNK::PreIncrement : PNK::PreDecrement, begin, kid);
    }
    case K::KwAwait:
      // In async code await is an operator, and in a parameter list an error. Elsewhere it falls
      // through and is read as a name, which primary may still refuse.
      if (mPc->isAsync) {
        if (mPc->inParameters) {
          error(JSMSG_AWAIT_IN_PARAMETER, begin);
          return nullptr;
        }
        if (!mPc->box) mModuleAwaits = true;
        return simple(PNK::AwaitOperator);
      }
      break;
    default:
      break;
  }
  mTokens.ungetToken();
  ParseNode* expr = memberOrCall(aPe, true);
  if (!expr) return nullptr;
  TokenKind n;
  // A postfix operator must stand on the same line. With "a" on one line and "++b" on the next,
  // the increment belongs to b.
  if (!peekSameLine(&n)) return nullptr;
  if (n == K::PlusPlus || n == K::MinusMinus) {
    (void)next(&n);  // peeked above
    if (!expr->isKind(PNK::Name) && !expr->isKind(PNK::DotAccess) &&
        !expr->isKind(PNK::ElementAccess) && !expr->isKind(PNK::PrivateMemberAccess) &&
        !(expr->isKind(PNK::Call) && !mPc->strict)) {
      error(JSMSG_BAD_INCOP_OPERAND, expr->begin);
      return nullptr;
    }
    if (!checkAssignmentTarget(expr, false, JSMSG_BAD_INCOP_OPERAND)) return nullptr;
    ParseNode* node =
        newUnary(n == K::PlusPlus ? PNK::PostIncrement : PNK::PostDecrement, expr->begin, expr);
    if (node) node->end = current().span.end;
    return node;
  }
  return expr;
}

// Starts with "(" as the current token and ends with ")" as the current one, so callers can take
// the span's end from there. A comma before the closing parenthesis is accepted, because the loop
// tests for ")" before each argument.
template <typename Unit>
ParseNode* Parser<Unit>::argumentList(uint32_t aBegin) {
  ParseNode* args = newList(PNK::ArgumentList, aBegin);
  if (!args) return nullptr;
  for (;;) {
    TokenKind k;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == K::CloseParen) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      break;
    }
    ParseNode* arg;
    if (k == K::Ellipsis) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      uint32_t b = current().span.begin;
      ParseNode* kid = assignment(InHandling::Allowed);
      arg = kid ? newUnary(PNK::Spread, b, kid) : nullptr;
    } else {
      arg = assignment(InHandling::Allowed);
    }
    if (!arg) return nullptr;
    args->append(arg);
    if (!next(&k)) return nullptr;
    if (k == K::CloseParen) break;
    if (k != K::Comma) {
      error(JSMSG_PAREN_AFTER_ARGS, current().span.begin);
      return nullptr;
    }
  }
  args->end = current().span.end;
  return args;
}

// Reads a primary expression and then as many property accesses, calls and templates as follow.
// With aAllowCall false it is reading the constructor after "new": for "new a.b(c)" the loop takes
// ".b" but leaves the parenthesis, which then supplies the arguments of "new". Optional chaining
// and import calls are refused in that position.
template <typename Unit>
ParseNode* Parser<Unit>::memberOrCall(PossibleError* aPe, bool aAllowCall) {
  if (!checkRecursion()) return nullptr;
  TokenKind k;
  if (!next(&k, ScanMode::RegExpSlash)) return nullptr;
  Token t = current();
  uint32_t begin = t.span.begin;
  ParseNode* lhs = nullptr;
  if (k == K::KwNew) {
    TokenKind n;
    if (!peek(&n, ScanMode::RegExpSlash)) return nullptr;
    if (n == K::Period) {
      (void)next(&n);  // peeked above
      if (!next(&n)) return nullptr;
      if (n != K::KwTarget) {
        error(JSMSG_UNEXPECTED_TOKEN, current().span.begin, "'target'", DescribeTokenKind(n));
        return nullptr;
      }
      bool inFunction = false;
      // Arrow functions have no new.target of their own, so the walk passes over them to the
      // function around. At the outermost level the answer comes from the scope in which eval code
      // runs.
      for (ParseContext* pc = mPc; pc; pc = pc->enclosing) {
        if (pc->box && !pc->isArrow) {
          inFunction = true;
          break;
        }
      }
      if (!inFunction && !(mOptions.scopeContext && mOptions.scopeContext->newTargetAllowed)) {
        error(JSMSG_BAD_NEWTARGET, begin);
        return nullptr;
      }
      lhs = newNode(PNK::NewTarget, begin, current().span.end);
    } else {
      // For "new new A()()" the inner call takes the first pair of parentheses and this one the
      // second.
      ParseNode* ctor = memberOrCall(nullptr, false);
      if (!ctor) return nullptr;
      if (ctor->isKind(PNK::OptionalChain)) {
        error(JSMSG_BAD_NEW_OPTIONAL, ctor->begin);
        return nullptr;
      }
      ParseNode* args = nullptr;
      if (!next(&n)) return nullptr;
      if (n == K::OpenParen) {
        args = argumentList(current().span.begin);
      } else {
        mTokens.ungetToken();
        // "new A" without parentheses gets an empty argument list placed at the end of the
        // constructor, so a New node has two kids in both forms.
        args = newList(PNK::ArgumentList, ctor->end);
      }
      if (!args) return nullptr;
      lhs = newBinary(PNK::New, ctor, args);
      if (lhs) {
        lhs->begin = begin;
        lhs->end = current().span.end;
      }
    }
  } else if (k == K::KwSuper) {
    lhs = superExpression(begin, aAllowCall);
  } else if (k == K::KwImport) {
    TokenKind n;
    if (!next(&n)) return nullptr;
    if (n == K::Period) {
      if (!next(&n)) return nullptr;
      if (n == K::KwSource) {
        // The source phase, import.source(specifier): one argument, and not after new.
        if (!aAllowCall) {
          errorUnexpected(current());
          return nullptr;
        }
        if (!next(&n)) return nullptr;
        if (n != K::OpenParen) {
          error(JSMSG_UNEXPECTED_TOKEN, current().span.begin, "'('", DescribeTokenKind(n));
          return nullptr;
        }
        ParseNode* spec = assignment(InHandling::Allowed);
        if (!spec) return nullptr;
        if (!next(&n)) return nullptr;
        if (n != K::CloseParen) {
          error(JSMSG_PAREN_AFTER_ARGS, current().span.begin);
          return nullptr;
        }
        // The placeholder fills the second kid, which for an ordinary import call holds the
        // options.
        ParseNode* none = newNode(PNK::Placeholder, current().span.begin, current().span.begin);
        if (!none) return nullptr;
        lhs = newBinary(PNK::CallImportSource, spec, none);
        if (lhs) {
          lhs->begin = begin;
          lhs->end = current().span.end;
        }
      } else if (n != K::KwMeta) {
        error(JSMSG_UNEXPECTED_TOKEN, current().span.begin, "'meta'", DescribeTokenKind(n));
        return nullptr;
      } else if (mOptions.goal != ParseGoal::Module) {
        error(JSMSG_IMPORT_META_OUTSIDE_MODULE, begin);
        return nullptr;
      } else {
        lhs = newNode(PNK::ImportMeta, begin, current().span.end);
      }
    } else if (n == K::OpenParen) {
      // import(...) is a call of its own, never a constructor.
      if (!aAllowCall) {
        errorUnexpected(current());
        return nullptr;
      }
      ParseNode* spec = assignment(InHandling::Allowed);
      if (!spec) return nullptr;
      ParseNode* options = nullptr;
      if (!next(&n)) return nullptr;
      if (n == K::Comma) {
        if (!peek(&n, ScanMode::RegExpSlash)) return nullptr;
        if (n != K::CloseParen) {
          options = assignment(InHandling::Allowed);
          if (!options) return nullptr;
          (void)mTokens.skipTokenIf(K::Comma);  // a trailing comma is allowed
          if (mTokens.hadFailure()) return nullptr;
        }
        if (!next(&n)) return nullptr;
      }
      if (n != K::CloseParen) {
        error(JSMSG_PAREN_AFTER_ARGS, current().span.begin);
        return nullptr;
      }
      // A Placeholder stands for options that were not given, so readers of the node do not need
      // to test for null.
      if (!options) options = newNode(PNK::Placeholder, current().span.begin, current().span.begin);
      if (!options) return nullptr;
      lhs = newBinary(PNK::CallImport, spec, options);
      if (lhs) {
        lhs->begin = begin;
        lhs->end = current().span.end;
      }
    } else {
      errorUnexpected(current());
      return nullptr;
    }
  } else {
    lhs = primary(k, aPe);
  }
  if (!lhs) return nullptr;

  // Once "?." has been seen, the later links in the same run use the Optional kinds too, and the
  // whole run is wrapped once at the end. "a?.b.c" becomes two OptionalDotAccess nodes inside one
  // OptionalChain. Just the link right after "?." carries kNodeFlag2, which marks the place where
  // the value is tested.
  bool inChain = false;
  for (;;) {
    if (!next(&k)) return nullptr;
    Token op = current();
    bool optional = false;
    if (k == K::QuestionPeriod) {
      if (!aAllowCall) {
        error(JSMSG_BAD_NEW_OPTIONAL, op.span.begin);
        return nullptr;
      }
      inChain = true;
      optional = true;
      if (!next(&k)) return nullptr;
      // In "a?.b" the name follows "?." directly. It is put back and the case handled as if a
      // plain period had been read.
      if (k != K::OpenParen && k != K::OpenBracket && k != K::TemplateOpen &&
          k != K::TemplateLiteral) {
        mTokens.ungetToken();
        k = K::Period;
      }
    }
    if (k == K::Period) {
      if (!next(&k)) return nullptr;
      Token name = current();
      ParseNode* key = nullptr;
      ParseNodeKind kind;
      if (k == K::PrivateIdentifier) {
        if (lhs->isKind(PNK::SuperBase)) {
          error(JSMSG_BAD_SUPERPRIVATE, name.span.begin);
          return nullptr;
        }
        if (!usePrivateName(tokenAtom(name), name.span.begin)) return nullptr;
        key = newName(PNK::PrivateName, tokenAtom(name), name.span.begin, name.span.end);
        kind = inChain ? PNK::OptionalPrivateMemberAccess : PNK::PrivateMemberAccess;
      } else if (k == K::Identifier || KeywordAtom(k)) {
        key = newName(PNK::PropertyName, tokenAtom(name), name.span.begin, name.span.end);
        kind = inChain ? PNK::OptionalDotAccess : PNK::DotAccess;
        // arguments.length gets a kind of its own, which is why later checks list ArgumentsLength
        // next to DotAccess.
        if (!inChain && lhs->isKind(PNK::Name) && lhs->u.name.atom == kArgumentsAtom &&
            tokenAtom(name) == kLengthAtom) {
          kind = PNK::ArgumentsLength;
        }
      } else {
        error(JSMSG_NAME_AFTER_DOT, name.span.begin);
        return nullptr;
      }
      if (!key) return nullptr;
      lhs = newBinary(kind, lhs, key);
      if (lhs && optional) lhs->flags |= kNodeFlag2;
    } else if (k == K::OpenBracket) {
      ParseNode* key = expression(InHandling::Allowed);
      if (!key || !mustMatch(K::CloseBracket, JSMSG_BRACKET_IN_INDEX)) return nullptr;
      lhs = newBinary(inChain ? PNK::OptionalElementAccess : PNK::ElementAccess, lhs, key);
      if (lhs) {
        lhs->end = current().span.end;
        if (optional) lhs->flags |= kNodeFlag2;
      }
    } else if (k == K::OpenParen && aAllowCall) {
      ParseNode* args = argumentList(current().span.begin);
      if (!args) return nullptr;
      // A call written as "eval(...)" may look at the variables around it, so the current function
      // is flagged. The flags for "this" and super go to the nearest function that is not an
      // arrow, as arrows borrow both.
      if (lhs->isKind(PNK::Name) && lhs->u.name.atom == kEvalAtom && mPc->box) {
        mPc->box->flags |= kFunHasDirectEval;
        // The eval code may read super properties: the method gets its home object.
        if (ParseContext* fun = functionContext()) {
          FunctionSyntaxKind kind = fun->box->syntaxKind;
          if (kind == FunctionSyntaxKind::Method || kind == FunctionSyntaxKind::Getter ||
              kind == FunctionSyntaxKind::Setter || kind == FunctionSyntaxKind::ClassConstructor ||
              kind == FunctionSyntaxKind::DerivedClassConstructor ||
              kind == FunctionSyntaxKind::FieldInitializer ||
              kind == FunctionSyntaxKind::StaticBlock) {
            fun->box->flags |= kFunUsesSuperProperty | kFunUsesThis;
          }
        }
      }
      lhs = newBinary(inChain ? PNK::OptionalCall : PNK::Call, lhs, args);
      if (lhs && optional) lhs->flags |= kNodeFlag2;
    } else if (k == K::TemplateOpen || k == K::TemplateLiteral) {
      if (inChain) {
        error(JSMSG_BAD_OPTIONAL_TEMPLATE, current().span.begin);
        return nullptr;
      }
      // Put back because templateLiteral reads its opening token itself.
      mTokens.ungetToken();
      ParseNode* site = templateLiteral(true);
      if (!site) return nullptr;
      lhs = newBinary(PNK::TaggedTemplate, lhs, site);
    } else {
      mTokens.ungetToken();
      break;
    }
    if (!lhs) return nullptr;
  }
  if (inChain) {
    ParseNode* chain = newUnary(PNK::OptionalChain, lhs->begin, lhs);
    if (chain) chain->begin = begin < lhs->begin ? begin : lhs->begin;
    return chain;
  }
  return lhs;
}

// Without a tag the result lists strings and expressions in turn: `a${x}b` gives a, x, b. With a
// tag it is an argument list instead, whose first entry holds the strings a and b and whose other
// entries are the expressions, here x. That is how the tag function is called.
template <typename Unit>
ParseNode* Parser<Unit>::templateLiteral(bool aTagged) {
  TokenKind k;
  if (!next(&k)) return nullptr;
  uint32_t begin = current().span.begin;
  ParseNode* list = newList(aTagged ? PNK::CallSiteObject : PNK::TemplateLiteral, begin);
  if (!list) return nullptr;
  ParseNode* subs = aTagged ? newList(PNK::ArgumentList, begin) : nullptr;
  if (aTagged && !subs) return nullptr;
  for (;;) {
    // A tagged template's part with an invalid escape has no cooked value.
    bool cooked = true;
    if (mTokens.badEscapeKind() != BadEscapeKind::None) {
      if (!aTagged) {
        (void)mTokens.reportTemplateEscapeFault();  // always an error here
        return nullptr;
      }
      // Cleared so that the same bad escape is not reported for a later token.
      mTokens.clearBadEscape();
      cooked = false;
    }
    const Token& part = current();
    ParseNode* str = newName(PNK::TemplateString, cooked ? part.value.atom : kNullAtom,
                             part.span.begin, part.span.end);
    if (!str) return nullptr;
    str->u.name.raw = kNullAtom;
    if (aTagged && !mTokens.internTemplateRaw(part, &str->u.name.raw)) return nullptr;
    list->append(str);
    if (k == K::TemplateLiteral) break;
    ParseNode* sub = expression(InHandling::Allowed);
    if (!sub) return nullptr;
    if (!next(&k)) return nullptr;
    if (k != K::CloseBrace) {
      error(JSMSG_TEMPLSTR_UNTERM_EXPR, current().span.begin);
      return nullptr;
    }
    // To the tokenizer the "}" is an ordinary brace; only the parser knows that it closes a
    // substitution, so it asks for the rest of the template to be scanned from there.
    if (!mTokens.scanTemplateTail(&k)) return nullptr;
    if (aTagged) {
      subs->append(sub);
    } else {
      list->append(sub);
    }
  }
  list->end = current().span.end;
  // A template without substitutions is returned as the bare string node.
  if (!aTagged && list->u.list.count == 1) {
    return list->u.list.head;
  }
  if (aTagged) {
    ParseNode* args = newList(PNK::ArgumentList, begin);
    if (!args) return nullptr;
    args->append(list);
    // The expressions move from their temporary list into the arguments, behind the strings. The
    // sibling link is saved and cut before each append.
    for (ParseNode* s = subs->u.list.head; s;) {
      ParseNode* nextSub = s->next;
      s->next = nullptr;
      args->append(s);
      s = nextSub;
    }
    args->end = list->end;
    return args;
  }
  return list;
}

// Reads a property key and returns it as a node, with its name in the out parameter where there is
// one. Computed and numeric keys leave the name null, and callers take that as a sign that no
// function name can be inferred and that a shorthand is impossible.
template <typename Unit>
ParseNode* Parser<Unit>::propertyKey(ParserAtomRef* aNameOut) {
  TokenKind k;
  if (!next(&k)) return nullptr;
  const Token t = current();
  *aNameOut = kNullAtom;
  switch (k) {
    case K::StringLiteral:
      *aNameOut = t.value.atom;
      return newName(PNK::StringLiteral, t.value.atom, t.span.begin, t.span.end);
    case K::NumericLiteral: {
      ParseNode* n = newNode(PNK::NumberLiteral, t.span.begin, t.span.end);
      if (n) {
        n->u.number.value = t.value.number;
        n->u.number.decimalPoint = t.decimalPoint;
      }
      return n;
    }
    case K::BigIntLiteral: {
      // A big-integer key names the property of its value's decimal text.
      *aNameOut = bigIntKeyAtom(t.span);
      if (!*aNameOut) return nullptr;
      return newName(PNK::StringLiteral, *aNameOut, t.span.begin, t.span.end);
    }
    case K::OpenBracket: {
      ParseNode* expr = assignment(InHandling::Allowed);
      if (!expr || !mustMatch(K::CloseBracket, JSMSG_UNEXPECTED_TOKEN)) return nullptr;
      // The span is extended to the closing bracket, which newUnary would leave out.
      ParseNode* n = newUnary(PNK::ComputedPropertyName, t.span.begin, expr);
      if (n) n->end = current().span.end;
      return n;
    }
    default:
      if (k == K::Identifier || KeywordAtom(k)) {
        *aNameOut = tokenAtom(t);
        return newName(PNK::PropertyName, *aNameOut, t.span.begin, t.span.end);
      }
      error(JSMSG_BAD_PROP_ID, t.span.begin);
      return nullptr;
  }
}

template <typename Unit>
ParserAtomRef Parser<Unit>::bigIntKeyAtom(const TokenSpan& aSpan) {
  // The literal's digits in its radix (separators and the closing "n" dropped), converted to
  // decimal in limbs of nine digits, least significant first.
  const Unit* units = mTokens.unitsOfSpan(aSpan);
  size_t length = aSpan.end - aSpan.begin;
  // For 0x1Fn the length drops from 5 to 4 and the radix becomes 16 with i at 2. The digits 1 and
  // 15 then turn the single limb into 1 and after that 1 * 16 + 15 = 31, so the key is "31".
  if (length > 0) --length;  // the "n"
  uint32_t radix = 10;
  size_t i = 0;
  if (length > 2 && units[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so 0X and 0x are treated alike.
    // The digits below use the same step.
    char32_t p = char32_t(units[1]) | 0x20;
    radix = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (radix != 10) i = 2;
  }
  constexpr uint32_t kLimb = 1000000000;
  EngineVector<uint32_t, 8> limbs;
  if (!limbs.Append(0)) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  for (; i < length; ++i) {
    char32_t c = char32_t(units[i]);
    if (c == '_') continue;
    uint32_t digit = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    uint64_t carry = digit;
    for (uint32_t& limb : limbs) {
      // A limb stays below 1000000000 and the radix is at most 16, so the product fits in 64 bits
      // with plenty of room, and the carry that is left over is small enough to fit in one new
      // limb.
      uint64_t v = uint64_t(limb) * radix + carry;
      limb = uint32_t(v % kLimb);
      carry = v / kLimb;
    }
    if (carry && !limbs.Append(uint32_t(carry))) {
      mCx->OnOutOfMemory();
      return kNullAtom;
    }
  }
  EngineVector<unsigned char, 32> text;
  char piece[16];
  for (size_t k = limbs.Length(); k-- > 0;) {
    // Just the top limb is printed without padding. The limbs 5 and 1, least significant first,
    // give "1" followed by "000000005", that is 1000000005; without the zeros it would read 15.
    int n = snprintf(piece, sizeof piece, k + 1 == limbs.Length() ? "%u" : "%09u", limbs[k]);
    for (int j = 0; j < n; ++j) {
      if (!text.Append((unsigned char)piece[j])) {
        mCx->OnOutOfMemory();
        return kNullAtom;
      }
    }
  }
  return mAtoms->InternLatin1(text.Begin(), text.Length());
}

// Reads an array literal that may later turn out to be a pattern. The holder is passed into the
// elements, so their complaints wait until it is known whether "=" or "=>" follows. A comma in
// place of an element becomes an Elision node, as in bindingPattern.
template <typename Unit>
ParseNode* Parser<Unit>::arrayLiteral(PossibleError* aPe) {
  uint32_t begin = current().span.begin;
  ParseNode* list = newList(PNK::ArrayLiteral, begin);
  if (!list) return nullptr;
  for (;;) {
    TokenKind k;
    if (!peek(&k, ScanMode::RegExpSlash)) return nullptr;
    if (k == K::CloseBracket) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      break;
    }
    if (k == K::Comma) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      ParseNode* hole = newNode(PNK::Elision, current().span.begin, current().span.end);
      if (!hole) return nullptr;
      list->append(hole);
      continue;
    }
    ParseNode* item;
    if (k == K::Ellipsis) {
      (void)next(&k, ScanMode::RegExpSlash);  // peeked above
      uint32_t b = current().span.begin;
      ParseNode* kid = assignment(InHandling::Allowed, aPe);
      item = kid ? newUnary(PNK::Spread, b, kid) : nullptr;
    } else {
      item = assignment(InHandling::Allowed, aPe);
    }
    if (!item) return nullptr;
    list->append(item);
    if (!next(&k)) return nullptr;
    if (k == K::CloseBracket) break;
    if (k != K::Comma) {
      error(JSMSG_BRACKET_AFTER_LIST, current().span.begin);
      return nullptr;
    }
    if (item->isKind(PNK::Spread)) {
      // "[...a, b]" is fine as a value; as a pattern the rest must come last.
      item->flags |= kNodeFlag3;
    }
  }
  list->end = current().span.end;
  return list;
}

// Reads an object literal, which like an array may later be taken as a pattern. Each property is
// sorted out in steps: a possible async, get or set, then "*", then the key, and then the token
// after the key decides between a method, a value and a shorthand.
template <typename Unit>
ParseNode* Parser<Unit>::objectLiteral(PossibleError* aPe) {
  uint32_t begin = current().span.begin;
  ParseNode* list = newList(PNK::ObjectLiteral, begin);
  if (!list) return nullptr;
  bool sawProto = false;
  for (;;) {
    TokenKind k;
    if (!peek(&k)) return nullptr;
    if (k == K::CloseBrace) {
      (void)next(&k);  // peeked above
      break;
    }
    ParseNode* item = nullptr;
    if (k == K::Ellipsis) {
      (void)next(&k);  // peeked above
      uint32_t b = current().span.begin;
      ParseNode* kid = assignment(InHandling::Allowed, aPe);
      item = kid ? newUnary(PNK::Spread, b, kid) : nullptr;
    } else {
      (void)next(&k);  // peeked above
      Token first = current();
      bool isAsync = false, isGenerator = false;
      uint8_t accessor = 0;
      TokenKind n;
      if (!peekSameLine(&n)) return nullptr;
      // "get", "set" and "async" are modifiers only if a key can follow. In "{ get: 1 }", "{ get()
      // {} }" and "{ get }" the word is itself the key. For async the key must also be on the same
      // line; get and set may be followed by a line break.
      bool modifierFollows = n != K::Comma && n != K::Colon && n != K::OpenParen &&
                             n != K::CloseBrace && n != K::Eq;
      if (k == K::KwAsync && modifierFollows && n != K::LineTerminator) {
        isAsync = true;
      } else if ((k == K::KwGet || k == K::KwSet) && modifierFollows) {
        // These two bits go onto the property node as they are, and checkDestructuringTarget tests
        // for them.
        accessor = k == K::KwGet ? 0x08 : 0x10;
      } else {
        mTokens.ungetToken();
      }
      if (isAsync || accessor) {
        // the modifier is consumed
      }
      if (!peek(&k)) return nullptr;
      if (k == K::Star && !accessor) {
        (void)next(&k);  // peeked above
        isGenerator = true;
      }
      if (!next(&k)) return nullptr;
      Token keyToken = current();
      mTokens.ungetToken();
      ParserAtomRef keyName;
      ParseNode* key = propertyKey(&keyName);
      if (!key) return nullptr;
      if (!next(&k)) return nullptr;
      if (k == K::OpenParen || isAsync || isGenerator || accessor) {
        if (k != K::OpenParen) {
          error(JSMSG_PAREN_BEFORE_FORMAL, current().span.begin);
          return nullptr;
        }
        mTokens.ungetToken();
        // An accessor is named "get k" or "set k" after its key.
        ParserAtomRef funName = keyName;
        if (accessor && funName) {
          funName = accessorName(accessor == 0x10, funName, "");
          if (!funName) return nullptr;
        }
        ParseNode* fn = functionDefinition(
            first.span.begin,
            accessor == 0x08   ? FunctionSyntaxKind::Getter
            : accessor == 0x10 ? FunctionSyntaxKind::Setter
                               : FunctionSyntaxKind::Method,
            isAsync, isGenerator, false, funName);
        if (!fn) return nullptr;
        if (funName) fn->u.function.box->flags |= kFunHasInferredName;
        if (!checkAccessorArity(accessor == 0x08, accessor == 0x10, fn, key)) return nullptr;
        item = newBinary(PNK::PropertyDefinition, key, fn);
        if (item) {
          item->begin = first.span.begin;
          // The mark for a method keeps it apart from a property whose value happens to be a
          // function.
          item->flags |= accessor ? accessor : 0x20;  // 0x20: a method
        }
      } else if (k == K::Colon) {
        ParseNode* value = assignment(InHandling::Allowed, aPe);
        if (!value) return nullptr;
        if (keyName == kProtoAtom && !key->isKind(PNK::ComputedPropertyName)) {
          // Two "__proto__: v" entries are an error in a value but allowed in a pattern, so the
          // complaint goes to the holder. Computed keys and the shorthand form do not count.
          if (sawProto && aPe) aPe->set(key->begin, JSMSG_DUPLICATE_PROTO_PROPERTY);
          sawProto = true;
        }
        bool protoSetter = keyName == kProtoAtom && !key->isKind(PNK::ComputedPropertyName);
        // "__proto__: function() {}" sets the prototype and defines no property, so the function
        // gets no name from it.
        if (IsAnonymousFunctionDefinition(value) && keyName && !protoSetter) {
          value->u.function.box->name = keyName;
          value->u.function.box->flags |= kFunHasInferredName;
        }
        item = newBinary(PNK::PropertyDefinition, key, value);
      } else if (isIdentifierToken(keyToken.kind) && keyName) {
        if (!checkBindingIdentifier(keyName, keyToken) && mCx->HadErrors()) return nullptr;
        ParseNode* name = newName(PNK::Name, keyName, keyToken.span.begin, keyToken.span.end);
        if (!name) return nullptr;
        ParseNode* value = name;
        if (k == K::Eq) {
          // "{ a = 1 }" makes sense as a pattern only. With a holder the judgment is put off;
          // without one it is an error right away.
          if (aPe) {
            aPe->set(current().span.begin, JSMSG_UNEXPECTED_TOKEN_NO_EXPECT);
          } else {
            errorUnexpected(current());
            return nullptr;
          }
          ParseNode* init = assignment(InHandling::Allowed);
          if (!init) return nullptr;
          value = newBinary(PNK::Assignment, name, init);
          if (!value) return nullptr;
        } else {
          mTokens.ungetToken();
        }
        item = newBinary(PNK::Shorthand, key, value);
      } else {
        error(JSMSG_COLON_AFTER_ID, current().span.begin);
        return nullptr;
      }
    }
    if (!item) return nullptr;
    list->append(item);
    if (!next(&k)) return nullptr;
    if (k == K::CloseBrace) break;
    if (k != K::Comma) {
      error(JSMSG_CURLY_AFTER_LIST, current().span.begin);
      return nullptr;
    }
    // As in arrayLiteral, remembers the comma after a spread, for the check that a rest element
    // comes last.
    if (item->isKind(PNK::Spread)) item->flags |= kNodeFlag3;
  }
  list->end = current().span.end;
  return list;
}

// Reads the smallest expressions: literals, names, functions, classes and anything in parentheses.
// The token has already been consumed by the caller and is the current one. Templates put it back,
// because their parser reads the opening token itself.
template <typename Unit>
ParseNode* Parser<Unit>::primary(TokenKind aKind, PossibleError* aPe) {
  const Token t = current();
  uint32_t b = t.span.begin, e = t.span.end;
  switch (aKind) {
    case K::OpenParen: {
      TokenKind n;
      if (!peek(&n, ScanMode::RegExpSlash)) return nullptr;
      if (n == K::CloseParen) {
        // "()" is only an arrow's empty parameter list.
        (void)next(&n, ScanMode::RegExpSlash);  // peeked above
        if (!peek(&n)) return nullptr;
        if (n != K::EqGreater) {
          error(JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, current().span.begin, "')'");
          return nullptr;
        }
        // The parentheses flag on the placeholder is what lets assignment() recognise "() =>" as
        // the form with parentheses and read it again as parameters.
        ParseNode* p = newNode(PNK::Placeholder, b, current().span.end);
        if (p) p->flags |= kNodeInParens;
        return p;
      }
      if (n == K::Ellipsis) {
        (void)next(&n, ScanMode::RegExpSlash);  // peeked above
        // "(...a)" on its own is no expression. The target is parsed here just to reach the arrow
        // behind it.
        ParseNode* rest = assignment(InHandling::Allowed);
        if (!rest || !mustMatch(K::CloseParen, JSMSG_PAREN_IN_PAREN)) return nullptr;
        if (!peek(&n)) return nullptr;
        if (n != K::EqGreater) {
          error(JSMSG_UNEXPECTED_TOKEN_NO_EXPECT, rest->begin, "'...'");
          return nullptr;
        }
        rest->flags |= kNodeInParens;
        return rest;
      }
      // A fresh holder is used instead of the caller's, because a literal inside parentheses can
      // no longer become an assignment pattern. It can still be an arrow's parameter, so "({ a = 1
      // }) => a" is accepted and other uses are reported right after the parenthesis.
      PossibleError inner;
      ParseNode* expr = expression(InHandling::Allowed, &inner);
      if (!expr || !mustMatch(K::CloseParen, JSMSG_PAREN_IN_PAREN)) return nullptr;
      if (inner.pending()) {
        if (!peek(&n)) return nullptr;
        if (n != K::EqGreater) {
          error(inner.number, inner.offset,
                inner.number == JSMSG_UNEXPECTED_TOKEN_NO_EXPECT ? "'='" : nullptr);
          return nullptr;
        }
      }
      expr->flags |= kNodeInParens;
      return expr;
    }
    case K::OpenBracket:
      return arrayLiteral(aPe);
    case K::OpenBrace:
      return objectLiteral(aPe);
    case K::KwFunction:
      return functionDefinition(b, FunctionSyntaxKind::Expression, false, false, false,
                                kNullAtom);
    case K::KwAsync: {
      TokenKind n;
      if (!peekSameLine(&n)) return nullptr;
      if (n == K::KwFunction) {
        (void)next(&n);  // peeked above
        return functionDefinition(b, FunctionSyntaxKind::Expression, true, false, false,
                                  kNullAtom);
      }
      return newName(PNK::Name, tokenAtom(t), b, e);
    }
    case K::TemplateLiteral:
    case K::TemplateOpen:
      mTokens.ungetToken();
      return templateLiteral(false);
    case K::StringLiteral:
      return newName(PNK::StringLiteral, t.value.atom, b, e);
    case K::NumericLiteral: {
      ParseNode* n = newNode(PNK::NumberLiteral, b, e);
      if (n) {
        n->u.number.value = t.value.number;
        n->u.number.decimalPoint = t.decimalPoint;
      }
      return n;
    }
    case K::BigIntLiteral:
      return newNode(PNK::BigIntLiteral, b, e);
    case K::RegExpLiteral: {
      ParseNode* n = newNode(PNK::RegExpLiteral, b, e);
      if (n) {
        n->u.regExp.regExpFlags = t.value.regExpFlags;
        n->u.regExp.pattern = t.regExpPattern;
      }
      return n;
    }
    case K::KwTrue:
      return newNode(PNK::True, b, e);
    case K::KwFalse:
      return newNode(PNK::False, b, e);
    case K::KwNull:
      return newNode(PNK::Null, b, e);
    case K::KwThis:
      // "this" in an arrow belongs to the function around it, so the flag goes to the nearest
      // function that is not an arrow. At the top level there is none, and nothing is flagged.
      for (ParseContext* pc = mPc; pc; pc = pc->enclosing) {
        if (pc->box && !pc->isArrow) {
          pc->box->flags |= kFunUsesThis;
          break;
        }
      }
      return newUnary(PNK::This, b, nullptr);
    case K::KwClass:
      return classDefinition(b, true);
    default:
      break;
  }
  // Names used as references get the same reserved-word treatment as bindings in
  // checkBindingIdentifier, with a few extra cases. From here on aKind is the kind the word stands
  // for even if it was spelled with escapes.
  if (isIdentifierToken(aKind)) {
    ParserAtomRef atom = tokenAtom(t);
    aKind = EffectiveKind(t);
    if (aKind != t.kind &&
        (IsKeywordProper(aKind) || uint8_t(aKind) < uint8_t(K::KwAs) || aKind == K::KwEnum)) {
      error(JSMSG_RESERVED_ID, b, KeywordText(aKind));
      return nullptr;
    }
    // An arrow is not a generator itself, yet its parameters are evaluated inside the one around
    // it, where yield is an operator. The ordinary check below would miss this, as it looks at the
    // arrow's own context.
    bool arrowParamsInGenerator = mPc->isArrow && mPc->inParameters && mPc->enclosing &&
                                  mPc->enclosing->isGenerator;
    if (aKind == K::KwYield && arrowParamsInGenerator) {
      error(JSMSG_YIELD_IN_PARAMETER, b);
      return nullptr;
    }
    if (aKind == K::KwYield && (mPc->strict || mPc->isGenerator)) {
      error(JSMSG_RESERVED_ID, b, "yield");
      return nullptr;
    }
    if (aKind == K::KwAwait && (mPc->isAsync || mOptions.goal == ParseGoal::Module ||
                                inStaticBlock())) {
      error(JSMSG_RESERVED_ID, b, "await");
      return nullptr;
    }
    if (aKind == K::KwAwait && awaitInArrowParameters()) {
      error(JSMSG_AWAIT_IN_PARAMETER, b);
      return nullptr;
    }
    if (mPc->strict &&
        ((uint8_t(aKind) >= uint8_t(K::KwImplements) && uint8_t(aKind) <= uint8_t(K::KwPublic)) ||
         aKind == K::KwLet || aKind == K::KwStatic)) {
      error(JSMSG_RESERVED_ID, b, KeywordText(aKind));
      return nullptr;
    }
    if (atom == kArgumentsAtom) {
      ParseContext* fun = functionContext();
      // Eval code outside its own functions sees the arguments of the enclosing function.
      bool disallowed = fun ? fun->box->syntaxKind == FunctionSyntaxKind::FieldInitializer ||
                                  fun->box->syntaxKind == FunctionSyntaxKind::StaticBlock
                            : mOptions.scopeContext && !mOptions.scopeContext->argumentsAllowed;
      if (disallowed) {
        error(JSMSG_BAD_ARGUMENTS, b);
        return nullptr;
      }
      for (ParseContext* pc = mPc; pc; pc = pc->enclosing) {
        if (pc->box && !pc->isArrow) {
          pc->box->flags |= kFunUsesArguments;
          break;
        }
      }
    }
    return newName(PNK::Name, atom, b, e);
  }
  errorUnexpected(t);
  return nullptr;
}

// Super --------------------------------------------------------------------------------------

template <typename Unit>
ParseContext* Parser<Unit>::functionContext() const {
  // Arrows are skipped because they take this, super, arguments and new.target from the function
  // around them. Null means the code is at the top level of the script or of an eval.
  for (ParseContext* pc = mPc; pc; pc = pc->enclosing) {
    if (pc->box && !pc->isArrow) return pc;
  }
  return nullptr;
}

// A getter takes no parameters and a setter exactly one, which is not a rest parameter.
template <typename Unit>
bool Parser<Unit>::checkAccessorArity(bool aGetter, bool aSetter, ParseNode* aFun,
                                      ParseNode* aKey) {
  FunctionBox* box = aFun->u.function.box;
  if (aGetter && box->parameterCount != 0) {
    return error(JSMSG_ACCESSOR_WRONG_ARGS, aKey->begin, "getter", "no", "s");
  }
  // The count alone is not enough: a single rest parameter also counts as one.
  if (aSetter && (box->parameterCount != 1 || (box->flags & kFunHasRest))) {
    return error(JSMSG_ACCESSOR_WRONG_ARGS, aKey->begin, "setter", "one", "");
  }
  return true;
}

// "get key" / "set key" for an accessor's function, or the key followed by a suffix.
template <typename Unit>
ParserAtomRef Parser<Unit>::accessorName(bool aSetter, ParserAtomRef aKey, const char* aSuffix) {
  // Works in two modes. With an empty suffix the result is "get k" or "set k". With a suffix there
  // is no prefix and aSetter is ignored, so "#x" and ".getter" give "#x.getter", the name of the
  // hidden binding that classElement creates. Null means the name could not be built.
  EngineVector<char16_t, 80> text;
  bool ok = true;
  if (!*aSuffix) {
    for (const char* c = aSetter ? "set " : "get "; *c && ok; ++c) ok = text.Append(char16_t(*c));
  }
  EngineVector<char16_t, 32> key;
  if (!ok || !mAtoms->AppendText(aKey, &key)) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  for (size_t i = 0; i < key.Length() && ok; ++i) ok = text.Append(key[i]);
  for (const char* c = aSuffix; *c && ok; ++c) ok = text.Append(char16_t(*c));
  if (!ok) {
    mCx->OnOutOfMemory();
    return kNullAtom;
  }
  return mAtoms->InternTwoByte(text.Begin(), text.Length());
}

template <typename Unit>
bool Parser<Unit>::inStaticBlock() const {
  // An arrow's parameters are still inside the block; its body is not.
  ParseContext* pc = mPc;
  while (pc && pc->isArrow && pc->inParameters) pc = pc->enclosing;
  return pc && pc->box && pc->box->syntaxKind == FunctionSyntaxKind::StaticBlock;
}

// Interns a name for the parser's own use. Names that start with a dot, such as ".this", cannot be
// written as identifiers in the source and so cannot collide with the program's variables. Null
// signals failure, and callers must test for it.
template <typename Unit>
ParserAtomRef Parser<Unit>::hiddenAtom(const char* aText) {
  return mAtoms->InternLatin1(reinterpret_cast<const unsigned char*>(aText), strlen(aText));
}

// `super` has been consumed: a property base (`super.x`, `super[x]`) where methods allow it,
// or a call of the parent constructor inside a derived class's constructor.
template <typename Unit>
ParseNode* Parser<Unit>::superExpression(uint32_t aBegin, bool aAllowCall) {
  // Outside functions the kind defaults to Statement, which permits neither form of super; the
  // line for eval code below can then allow property access.
  ParseContext* fun = functionContext();
  FunctionSyntaxKind kind = fun ? fun->box->syntaxKind : FunctionSyntaxKind::Statement;
  bool propertyAllowed = kind == FunctionSyntaxKind::Method || kind == FunctionSyntaxKind::Getter ||
                         kind == FunctionSyntaxKind::Setter ||
                         kind == FunctionSyntaxKind::ClassConstructor ||
                         kind == FunctionSyntaxKind::DerivedClassConstructor ||
                         kind == FunctionSyntaxKind::FieldInitializer ||
                         kind == FunctionSyntaxKind::StaticBlock;
  bool callAllowed = kind == FunctionSyntaxKind::DerivedClassConstructor;
  // Eval code outside its own functions reads super properties where the enclosing function
  // may. It may not call super(): the constructor's field initialisers would not run after it.
  if (!fun && mOptions.scopeContext) propertyAllowed = mOptions.scopeContext->superPropertyAllowed;
  uint32_t end = current().span.end;
  TokenKind n;
  if (!peek(&n)) return nullptr;
  ParserAtomRef dotThis = hiddenAtom(".this");
  if (!dotThis) return nullptr;
  // The hidden ".this" name is part of the node, because a super property is looked up with the
  // current this value.
  ParseNode* thisName = newName(PNK::Name, dotThis, aBegin, end);
  ParseNode* base = thisName ? newUnary(PNK::SuperBase, aBegin, thisName) : nullptr;
  if (!base) return nullptr;
  base->end = end;
  if (n == K::Period || n == K::OpenBracket) {
    if (!propertyAllowed) {
      error(JSMSG_BAD_SUPERPROP, aBegin, n == K::Period ? "property" : "member");
      return nullptr;
    }
    if (fun) fun->box->flags |= kFunUsesSuperProperty | kFunUsesThis;
    return base;
  }
  // A template after super is routed here merely to be refused, with the message depending on
  // whether a call would have been legal.
  if ((n == K::OpenParen && aAllowCall) || n == K::TemplateOpen || n == K::TemplateLiteral) {
    if (!callAllowed) {
      error(JSMSG_BAD_SUPERCALL, aBegin);
      return nullptr;
    }
    if (n != K::OpenParen) {
      error(JSMSG_BAD_SUPER, aBegin);
      return nullptr;
    }
    (void)next(&n);  // peeked above
    ParseNode* args = argumentList(current().span.begin);
    if (!args) return nullptr;
    ParseNode* call = newBinary(PNK::SuperCall, base, args);
    if (!call) return nullptr;
    if (fun) fun->box->flags |= kFunUsesThis;
    // A successful super() is what gives a derived constructor its this value, so the call is
    // wrapped in a node that stores the result in ".this".
    ParseNode* target = newName(PNK::Name, dotThis, current().span.begin, current().span.end);
    ParseNode* bind = target ? newBinary(PNK::SetThis, target, call) : nullptr;
    if (bind) bind->begin = call->begin;
    return bind;
  }
  error(JSMSG_BAD_SUPER, aBegin);
  return nullptr;
}

// Classes ------------------------------------------------------------------------------------

template <typename Unit>
ScopeData* Parser<Unit>::scopeDataOf(ParseScope* aScope, const ParserAtomRef* aExtra,
                                     uint32_t aExtraCount) {
  // Copies a scope's names, in order of declaration, and then the extra ones into arena memory,
  // where they outlive the scope object. With no names at all the result is an empty record, not
  // null; null means that memory ran out. The scope may be null when there are just extras.
  ScopeData* data = mArena->New<ScopeData>();
  if (!data) return nullptr;
  uint32_t count = uint32_t(aScope ? aScope->order.Length() : 0) + aExtraCount;
  if (!count) return data;
  data->names = static_cast<ParserAtomRef*>(mArena->Allocate(sizeof(ParserAtomRef) * count));
  if (!data->names) return nullptr;
  uint32_t n = 0;
  if (aScope) {
    for (size_t i = 0; i < aScope->order.Length(); ++i) data->names[n++] = aScope->order[i];
  }
  for (uint32_t i = 0; i < aExtraCount; ++i) data->names[n++] = aExtra[i];
  data->count = n;
  return data;
}

// Notes the use of a private name. It is not looked up yet, because "#x" may be declared further
// down in the same class body; classDefinition settles the uses when the body is complete. Outside
// a class the answer is known at once: just eval code inside a class can have such names.
template <typename Unit>
bool Parser<Unit>::usePrivateName(ParserAtomRef aAtom, uint32_t aOffset) {
  if (!mClass) {
    // Eval code uses the private names of the classes around it.
    if (mOptions.scopeContext && mOptions.scopeContext->privateNamesForEval &&
        mOptions.scopeContext->hasPrivateNameForEval(aAtom)) {
      return true;
    }
    return error(JSMSG_MISSING_PRIVATE_DECL, aOffset, atomChars(aAtom, 0));
  }
  if (!mClass->used.Append(PrivateUse{aAtom, aOffset})) {
    mCx->OnOutOfMemory();
    return false;
  }
  return true;
}

// Declares a private name in the current class. A name may occur once, with one exception: a
// getter and a setter of the same name that are both static or both not. Such a pair merges into
// one entry, and since that entry is then GetterSetter, a third declaration matches neither half
// and is refused.
template <typename Unit>
bool Parser<Unit>::notePrivateName(ParseNode* aKey, PrivateSlotKind aKind, bool aIsStatic,
                                   uint32_t aOffset) {
  ParserAtomRef atom = aKey->u.name.atom;
  for (size_t i = 0; i < mClass->declared.Length(); ++i) {
    PrivateDecl& d = mClass->declared[i];
    if (d.atom != atom) continue;
    bool pair = ((d.kind == PrivateSlotKind::Getter && aKind == PrivateSlotKind::Setter) ||
                 (d.kind == PrivateSlotKind::Setter && aKind == PrivateSlotKind::Getter)) &&
                d.isStatic == aIsStatic;
    if (pair) {
      d.kind = PrivateSlotKind::GetterSetter;
      // The key of the second accessor carries the merged kind, while the key of the first keeps
      // the kind it was declared with.
      aKey->u.name.extra = uint8_t(PrivateSlotKind::GetterSetter);
      return true;
    }
    bool method = d.kind == PrivateSlotKind::Method && !d.isStatic;
    return error(JSMSG_MISMATCHED_PLACEMENT, aOffset, method ? "private method" : "private name",
                 atomChars(atom, 1));
  }
  if (!mClass->declared.Append(PrivateDecl{atom, aOffset, aKind, aIsStatic})) {
    mCx->OnOutOfMemory();
    return false;
  }
  aKey->u.name.extra = uint8_t(aKind);
  return true;
}

// A lexical scope binding ".initializers" around a class's constructor member.
template <typename Unit>
ParseNode* Parser<Unit>::withInitializersScope(ParseNode* aMember) {
  // The scope has one name, which is not written in the source, and the class's constructor member
  // as its body.
  ParserAtomRef initializers = hiddenAtom(".initializers");
  if (!initializers) return nullptr;
  ScopeData* data = scopeDataOf(nullptr, &initializers, 1);
  ParseNode* node = data ? newNode(PNK::LexicalScope, aMember->begin, aMember->end) : nullptr;
  if (!node) return nullptr;
  node->u.scope.data = data;
  node->u.scope.body = aMember;
  return node;
}

// Parses a class after its keyword. Two scopes are used: the outer holds the inner copy of the
// class name, the inner the hidden and private names of the body. When the body is complete a
// missing constructor is made up, private names are resolved and the name is bound. The guards
// undo strictness, scopes and mClass on early returns.
template <typename Unit>
ParseNode* Parser<Unit>::classDefinition(uint32_t aBegin, bool aIsExpression) {
  if (!checkRecursion()) return nullptr;
  // The name, the heritage and the whole body are strict code.
  bool savedStrict = mPc->strict;
  // Set on the live context, so the name is already checked as strict code, and put back by the
  // guard because the code after the class keeps its own mode.
  mPc->strict = true;
  struct StrictExit {
    ParseContext* pc;
    bool saved;
    ~StrictExit() { pc->strict = saved; }
  } strictExit{mPc, savedStrict};

  TokenKind k;
  if (!next(&k)) return nullptr;
  ParserAtomRef name = kNullAtom;
  Token nameToken = current();
  if (isIdentifierToken(k)) {
    name = tokenAtom(nameToken);
    if (!checkBindingIdentifier(name, nameToken)) return nullptr;
  } else if (aIsExpression) {
    mTokens.ungetToken();
  } else {
    error(JSMSG_UNNAMED_CLASS_STMT, nameToken.span.begin);
    return nullptr;
  }

  ParseScope classScope;
  if (!pushScope(&classScope, ParseScopeKind::Block)) return nullptr;
  struct ScopeExit {
    Parser* p;
    ParseScope* s;
    bool open = true;
    // Normally the scopes are closed by hand at the right moment. The flag keeps the destructor,
    // which covers the error paths, from popping a second time.
    void close() {
      if (open) p->popScope(s);
      open = false;
    }
    ~ScopeExit() { close(); }
  } classExit{this, &classScope};

  ParseNode* heritage = nullptr;
  if (!next(&k)) return nullptr;
  if (k == K::KwExtends) {
    // The heritage is read before mClass changes, so a private name used in it is looked up in the
    // classes outside this one.
    heritage = memberOrCall(nullptr, true);
    if (!heritage) return nullptr;
  } else {
    mTokens.ungetToken();
  }
  if (!next(&k)) return nullptr;
  if (k != K::OpenBrace) {
    error(JSMSG_CURLY_BEFORE_CLASS, current().span.begin);
    return nullptr;
  }
  uint32_t bodyBegin = current().span.begin;

  ParseScope bodyScope;
  if (!pushScope(&bodyScope, ParseScopeKind::Block)) return nullptr;
  ScopeExit bodyExit{this, &bodyScope};
  ClassFrame frame;
  // Frames of nested classes form a chain through mClass. Unresolved names travel along it to the
  // outer class.
  frame.enclosing = mClass;
  mClass = &frame;
  struct ClassExit {
    Parser* p;
    ClassFrame* f;
    ~ClassExit() { p->mClass = f->enclosing; }
  } frameExit{this, &frame};

  ParseNode* members = newList(PNK::ClassElementList, bodyBegin);
  if (!members) return nullptr;
  members->end = bodyBegin + 1;
  ClassMemberCounts counts;
  FunctionBox* constructor = nullptr;
  // One call per member. The last one consumes the closing brace and sets done, so current() is
  // that brace afterwards.
  for (bool done = false; !done;) {
    if (!classElement(members, name, aBegin, heritage != nullptr, &counts, &constructor, &done)) {
      return nullptr;
    }
  }
  uint32_t end = current().span.end;

  // Hidden bindings the members need, in the class body scope.
  ParserAtomRef hidden[4];
  uint32_t hiddenCount = 0;
  if (counts.privateMethods + counts.privateAccessors) hidden[hiddenCount++] = hiddenAtom(".privateBrand");
  if (counts.instanceComputedKeys) hidden[hiddenCount++] = hiddenAtom(".fieldKeys");
  if (counts.staticFields) hidden[hiddenCount++] = hiddenAtom(".staticInitializers");
  if (counts.staticComputedKeys) hidden[hiddenCount++] = hiddenAtom(".staticFieldKeys");
  for (uint32_t i = 0; i < hiddenCount; ++i) {
    if (!hidden[i]) return nullptr;
  }

  // A class without a constructor gets the one a base or derived class implies.
  if (!constructor) {
    ParseNode* ctor = defaultConstructor(name, aBegin, end, heritage != nullptr);
    if (!ctor) return nullptr;
    constructor = ctor->u.function.box;
    ParseNode* key = newName(PNK::PropertyName, hiddenAtom("constructor"), current().span.begin,
                             current().span.end);
    if (!key) return nullptr;
    ParseNode* member = newBinary(PNK::DefaultConstructorDefinition, key, ctor);
    ParseNode* scoped = member ? withInitializersScope(member) : nullptr;
    if (!scoped) return nullptr;
    members->append(scoped);
  }
  // The constructor's box stands for the class itself, so its span covers the whole class text and
  // not just the method.
  constructor->begin = aBegin;
  constructor->end = end;

  // The private names and hidden bindings of the body, after its other names.
  EngineVector<ParserAtomRef, 8> extra;
  for (size_t i = 0; i < frame.declared.Length(); ++i) {
    if (!extra.Append(frame.declared[i].atom)) {
      mCx->OnOutOfMemory();
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < hiddenCount; ++i) {
    if (!extra.Append(hidden[i])) {
      mCx->OnOutOfMemory();
      return nullptr;
    }
  }
  ScopeData* bodyData = scopeDataOf(&bodyScope, extra.Begin(), uint32_t(extra.Length()));
  ParseNode* body = bodyData ? newNode(PNK::ScopedClassBody, bodyBegin, end) : nullptr;
  if (!body) return nullptr;
  members->end = end;
  body->u.scope.data = bodyData;
  body->u.scope.body = members;
  // Closed here so that classScope is the innermost scope again; the declaration of the inner name
  // below would otherwise land in the body's scope.
  bodyExit.close();

  // Uses this body does not declare go to the enclosing class; the outermost reports them.
  const PrivateUse* firstMissing = nullptr;
  // A use that this class does not declare is handed to the class around it, which may declare the
  // name later in its own body. In the outermost class it is an error, unless eval code inherits
  // the name. The uses are compared by offset because names handed up by inner classes are
  // appended later than their position suggests.
  for (size_t i = 0; i < frame.used.Length(); ++i) {
    const PrivateUse& use = frame.used[i];
    bool found = false;
    for (size_t j = 0; j < frame.declared.Length() && !found; ++j) {
      found = frame.declared[j].atom == use.atom;
    }
    if (found) continue;
    if (!frame.enclosing && mOptions.scopeContext && mOptions.scopeContext->privateNamesForEval &&
        mOptions.scopeContext->hasPrivateNameForEval(use.atom)) {
      continue;
    }
    if (frame.enclosing) {
      if (!frame.enclosing->used.Append(use)) {
        mCx->OnOutOfMemory();
        return nullptr;
      }
    } else if (!firstMissing || use.offset < firstMissing->offset) {
      firstMissing = &use;
    }
  }
  if (firstMissing) {
    error(JSMSG_MISSING_PRIVATE_DECL, firstMissing->offset, atomChars(firstMissing->atom, 0));
    return nullptr;
  }

  ParseNode* inner = nullptr;
  if (name) {
    // Inside the class its name is a constant binding of its own, so reassigning the outer name
    // does not affect the methods.
    if (!declareName(name, DeclarationKind::Const, nameToken.span.begin)) return nullptr;
    inner = newName(PNK::Name, name, nameToken.span.begin, nameToken.span.end);
    if (!inner) return nullptr;
  }
  ScopeData* classData = scopeDataOf(&classScope, nullptr, 0);
  ParseNode* scoped = classData ? newNode(PNK::LexicalScope, bodyBegin, end) : nullptr;
  if (!scoped) return nullptr;
  scoped->u.scope.data = classData;
  scoped->u.scope.body = body;
  classExit.close();

  ParseNode* bindings = nullptr;
  if (name) {
    ParseNode* outer = nullptr;
    if (!aIsExpression) {
      // With classScope closed this goes into the surrounding scope. A class expression's name is
      // not visible there, so it is skipped.
      if (!declareName(name, DeclarationKind::Class, nameToken.span.begin)) return nullptr;
      outer = newName(PNK::Name, name, nameToken.span.begin, nameToken.span.end);
      if (!outer) return nullptr;
    }
    // newBinary takes its span from the left kid and cannot have null there, so for a class
    // expression the inner name is passed in its place and the kid is set to null afterwards.
    bindings = newBinary(PNK::ClassBindings, outer ? outer : inner, inner);
    if (!bindings) return nullptr;
    bindings->u.kids.kid1 = outer;
    bindings->begin = nameToken.span.begin;
    bindings->end = nameToken.span.end;
  }
  return newTernary(PNK::ClassDeclaration, aBegin, bindings, heritage, scoped, end);
}

// Reads one member and appends it to the list. Stray semicolons count as members that add nothing,
// and the closing brace sets aDone. The counts tell classDefinition which hidden bindings the body
// needs, and aConstructor is filled when the constructor is met.
template <typename Unit>
bool Parser<Unit>::classElement(ParseNode* aList, ParserAtomRef aClassName, uint32_t aClassBegin,
                                bool aHeritage, ClassMemberCounts* aCounts,
                                FunctionBox** aConstructor, bool* aDone) {
  *aDone = false;
  TokenKind k;
  if (!next(&k)) return false;
  if (k == K::Semicolon) return true;
  if (k == K::CloseBrace) {
    *aDone = true;
    return true;
  }
  if (k == K::EndOfScript) return errorUnexpected(current());
  bool isStatic = false;
  if (k == K::KwStatic) {
    uint32_t staticBegin = current().span.begin;
    TokenKind n;
    if (!peek(&n)) return false;
    if (n == K::OpenBrace) {
      ParseNode* fn = staticBlock(staticBegin);
      if (!fn) return false;
      // Counted with the static fields because the block runs among their initialisers, so the
      // hidden binding for those is created even if the class has no static field.
      ++aCounts->staticFields;
      ParseNode* block = newUnary(PNK::ClassStaticBlock, fn->begin, fn);
      if (!block) return false;
      aList->append(block);
      return true;
    }
    // Followed by one of these, "static" is itself the member's name, as in "static = 1" or
    // "static() {}". The word is put back to be read as a key.
    if (n == K::Semicolon || n == K::CloseBrace || n == K::OpenParen || n == K::Eq) {
      mTokens.ungetToken();
    } else {
      isStatic = true;
    }
  } else {
    mTokens.ungetToken();
  }

  // The head: modifiers, then the key.
  if (!next(&k)) return false;
  Token first = current();
  uint32_t memberBegin = first.span.begin;
  bool isAsync = false, isGenerator = false;
  uint8_t accessor = 0;
  // As in object literals, these words are modifiers only when a key follows. "async" must have it
  // on the same line; for get and set a line break is looked past with a second peek.
  if (k == K::KwAsync || k == K::KwGet || k == K::KwSet) {
    TokenKind n;
    if (!peekSameLine(&n)) return false;
    bool keyFollows = n != K::OpenParen && n != K::Eq && n != K::Semicolon &&
                      n != K::CloseBrace && n != K::LineTerminator && n != K::EndOfScript;
    if (k != K::KwAsync && n == K::LineTerminator) {
      // A line break after get or set still makes an accessor when a key follows.
      if (!peek(&n)) return false;
      keyFollows = n != K::OpenParen && n != K::Eq && n != K::Semicolon && n != K::CloseBrace &&
                   n != K::EndOfScript;
    }
    // An accessor never takes a `*`: `get` before one is a field of that name.
    if (k != K::KwAsync && n == K::Star) keyFollows = false;
    if (keyFollows) {
      if (k == K::KwAsync) isAsync = true;
      else accessor = k == K::KwGet ? kMemberGetter : kMemberSetter;
    } else {
      mTokens.ungetToken();
    }
  } else {
    mTokens.ungetToken();
  }
  if (!accessor) {
    if (!peek(&k)) return false;
    if (k == K::Star) {
      (void)next(&k);  // peeked above
      isGenerator = true;
    }
  }
  if (!peek(&k)) return false;
  ParseNode* key = nullptr;
  ParserAtomRef keyAtom = kNullAtom;
  // Private names are accepted as keys here but not by propertyKey, so object literals cannot have
  // them.
  bool isPrivate = k == K::PrivateIdentifier;
  if (isPrivate) {
    (void)next(&k);  // peeked above
    keyAtom = tokenAtom(current());
    key = newName(PNK::PrivateName, keyAtom, current().span.begin, current().span.end);
  } else {
    key = propertyKey(&keyAtom);
  }
  if (!key) return false;
  bool computed = key->isKind(PNK::ComputedPropertyName);
  ParserAtomRef constructorAtom = hiddenAtom("constructor");
  ParserAtomRef prototypeAtom = hiddenAtom("prototype");
  ParserAtomRef privateConstructorAtom = hiddenAtom("#constructor");
  if (!constructorAtom || !prototypeAtom || !privateConstructorAtom) return false;

  TokenKind n;
  if (!peek(&n)) return false;
  // A modifier or a "*" settles that this is a method even before the parenthesis is seen; its
  // absence is then reported below.
  bool method = n == K::OpenParen || isAsync || isGenerator || accessor;
  if (!method) {
    if (n == K::Colon) return error(JSMSG_BAD_CLASS_MEMBER_DEF, memberBegin);
    // A field.
    if (!computed && isStatic && keyAtom == prototypeAtom) {
      return error(JSMSG_CLASS_STATIC_PROTO, memberBegin);
    }
    if (!computed && (keyAtom == constructorAtom || keyAtom == privateConstructorAtom)) {
      return error(JSMSG_BAD_CONSTRUCTOR_DEF, memberBegin);
    }
    // Declared before the initialiser is parsed, as the initialiser records a use of the same
    // name.
    if (isPrivate && !notePrivateName(key, PrivateSlotKind::Field, isStatic, key->begin)) {
      return false;
    }
    if (isStatic) ++aCounts->staticFields;
    else ++aCounts->instanceFields;
    ParseNode* init = fieldInitializer(memberBegin, key, computed ? kNullAtom : keyAtom,
                                       isStatic, aCounts);
    if (!init) return false;
    if (!matchSemicolon()) return false;
    ParseNode* field = newBinary(PNK::FieldDefinition, key, init);
    if (!field) return false;
    field->begin = init->begin;
    field->end = init->end;
    if (isStatic) field->flags |= kMemberStatic;
    aList->append(field);
    return true;
  }
  if (n != K::OpenParen) return error(JSMSG_PAREN_BEFORE_FORMAL, current().span.end);

  FunctionSyntaxKind kind = accessor == kMemberGetter   ? FunctionSyntaxKind::Getter
                            : accessor == kMemberSetter ? FunctionSyntaxKind::Setter
                                                        : FunctionSyntaxKind::Method;
  if (!computed && isStatic && keyAtom == prototypeAtom) {
    return error(JSMSG_CLASS_STATIC_PROTO, memberBegin);
  }
  bool isConstructor = false;
  // Just a plain, non-static, non-private member named constructor is the constructor. A computed
  // ["constructor"] or a static one is an ordinary method. The heritage decides whether super()
  // will be allowed inside it.
  if (!computed && !isStatic && !isPrivate && keyAtom == constructorAtom) {
    if (accessor || isAsync || isGenerator) return error(JSMSG_BAD_CONSTRUCTOR_DEF, memberBegin);
    if (*aConstructor) return error(JSMSG_DUPLICATE_CONSTRUCTOR, memberBegin);
    isConstructor = true;
    kind = aHeritage ? FunctionSyntaxKind::DerivedClassConstructor
                     : FunctionSyntaxKind::ClassConstructor;
  }
  if (isPrivate && keyAtom == privateConstructorAtom) {
    return error(JSMSG_BAD_CONSTRUCTOR_DEF, memberBegin);
  }
  ParserAtomRef funName = isConstructor ? aClassName : computed ? kNullAtom : keyAtom;
  if (accessor && funName) {
    funName = accessorName(accessor == kMemberSetter, funName, "");
    if (!funName) return false;
  }
  // The constructor's function starts at the class keyword, since it represents the class, while
  // other methods start at their own first token.
  ParseNode* fn = functionDefinition(isConstructor ? aClassBegin : memberBegin, kind, isAsync,
                                     isGenerator, false, funName);
  if (!fn) return false;
  FunctionBox* box = fn->u.function.box;
  if (funName && !isConstructor) box->flags |= kFunHasInferredName;
  if (!checkAccessorArity(accessor == kMemberGetter, accessor == kMemberSetter, fn, key)) {
    return false;
  }
  if (isPrivate) {
    PrivateSlotKind slot = accessor == kMemberGetter   ? PrivateSlotKind::Getter
                           : accessor == kMemberSetter ? PrivateSlotKind::Setter
                                                       : PrivateSlotKind::Method;
    // Done after the function is parsed, which makes no difference to uses inside it, as those are
    // resolved at the end of the class.
    if (!notePrivateName(key, slot, isStatic, key->begin)) return false;
    if (!isStatic) {
      if (accessor) ++aCounts->privateAccessors;
      else ++aCounts->privateMethods;
    }
  }
  ParseNode* storageInit = nullptr;
  if (isPrivate && !isStatic && accessor) {
    // A private instance accessor keeps its function in a hidden binding of the class body,
    // filled by an initializer that runs with the instance's other initializers.
    ParserAtomRef storage = accessorName(false, keyAtom, accessor == kMemberGetter ? ".getter" : ".setter");
    if (!storage || !declareName(storage, DeclarationKind::Const, current().span.begin)) {
      return false;
    }
    // This function has no statements of its own. Its box and empty body are built by hand,
    // without a context or scope, because there is no source text to parse for it.
    FunctionBox* initBox = newFunctionBox(FunctionSyntaxKind::FieldInitializer, memberBegin);
    storageInit = initBox ? newNode(PNK::Function, memberBegin, current().span.end) : nullptr;
    ParseNode* params = storageInit ? newList(PNK::ParamsBody, memberBegin) : nullptr;
    ParseNode* list = params ? newList(PNK::StatementList, memberBegin) : nullptr;
    if (!list) return false;
    initBox->flags = kFunStrict | kFunHasSimpleParameters | kFunUsesThis;
    initBox->end = current().span.end;
    list->end = memberBegin;
    params->append(list);
    params->end = current().span.end;
    storageInit->u.function.box = initBox;
    storageInit->u.function.body = params;
  }
  ParseNode* member = newBinary(PNK::MethodDefinition, key, fn);
  if (!member) return false;
  // MethodDefinition is a two-child kind, so the storage initialiser rides along in the third
  // slot, null for other members. Dump has a special case for it.
  member->u.kids.kid3 = storageInit;
  member->begin = memberBegin;
  member->flags |= uint8_t(accessor | (isStatic ? kMemberStatic : 0));
  if (isConstructor) {
    *aConstructor = box;
    member = withInitializersScope(member);
    if (!member) return false;
  }
  aList->append(member);
  return true;
}

// A field's initializer becomes a function whose body defines the field on `this`.
template <typename Unit>
ParseNode* Parser<Unit>::fieldInitializer(uint32_t aBegin, ParseNode* aKey,
                                          ParserAtomRef aKeyAtom, bool aIsStatic,
                                          ClassMemberCounts* aCounts) {
  // For a field "x = 1" the function built here has the single statement "this.x = 1", with the
  // assignment written as an Initialization node. The field's value is parsed inside the
  // function's own context, so the rules on arguments, await and this are those of a method and
  // not of the code around the class.
  FunctionBox* box = newFunctionBox(FunctionSyntaxKind::FieldInitializer, aBegin);
  ParseNode* fun = box ? newNode(PNK::Function, aBegin, aBegin) : nullptr;
  if (!fun) return nullptr;
  fun->u.function.box = box;
  box->flags = kFunStrict | kFunHasSimpleParameters;
  ParseContext pc;
  pc.enclosing = mPc;
  pc.box = box;
  pc.strict = true;
  mPc = &pc;
  struct PcExit {
    Parser* p;
    ParseContext* pc;
    ~PcExit() { p->mPc = pc->enclosing; }
  } pcExit{this, &pc};
  ParseScope scope;
  // The guard for the scope is declared after the one for mPc and is therefore destroyed first, so
  // the scope is popped while its own context is still current.
  if (!pushScope(&scope, ParseScopeKind::FunctionBody)) return nullptr;
  struct ScopeExit {
    Parser* p;
    ParseScope* s;
    ~ScopeExit() { p->popScope(s); }
  } scopeExit{this, &scope};

  ParseNode* value = nullptr;
  TokenKind k;
  if (!next(&k)) return nullptr;
  if (k == K::Eq) {
    value = assignment(InHandling::Allowed);
    if (!value) return nullptr;
    if (IsAnonymousFunctionDefinition(value) && aKeyAtom) {
      value->u.function.box->name = aKeyAtom;
      value->u.function.box->flags |= kFunHasInferredName;
    }
  } else {
    mTokens.ungetToken();
    // A field without a value is still defined, with undefined.
    value = newNode(PNK::RawUndefined, aBegin, aBegin);
    if (!value) return nullptr;
  }
  uint32_t end = current().span.end;
  box->flags |= kFunUsesThis;
  ParserAtomRef dotThis = hiddenAtom(".this");
  ParseNode* thisName = dotThis ? newName(PNK::Name, dotThis, aBegin, aBegin) : nullptr;
  ParseNode* thisNode = thisName ? newUnary(PNK::This, aBegin, thisName) : nullptr;
  if (!thisNode) return nullptr;
  thisNode->end = aBegin;
  ParseNode* target = nullptr;
  // A computed key is evaluated once, with the class, but the initialiser may run many times. The
  // key is therefore fetched from a hidden list by position: the first computed instance key
  // becomes this[.fieldKeys[0]], the next one uses 1. Static fields have a list and a counter of
  // their own.
  if (!aKeyAtom && aKey->isKind(PNK::ComputedPropertyName)) {
    ParserAtomRef keys = hiddenAtom(aIsStatic ? ".staticFieldKeys" : ".fieldKeys");
    uint64_t index = aIsStatic ? aCounts->staticComputedKeys++ : aCounts->instanceComputedKeys++;
    ParseNode* keysName = keys ? newName(PNK::Name, keys, aBegin, aBegin) : nullptr;
    ParseNode* number = keysName ? newNode(PNK::NumberLiteral, aBegin, end) : nullptr;
    if (!number) return nullptr;
    number->u.number.value = double(index);
    ParseNode* element = newBinary(PNK::ElementAccess, keysName, number);
    target = element ? newBinary(PNK::ElementAccess, thisNode, element) : nullptr;
  } else if (aKey->isKind(PNK::PrivateName)) {
    // Defining a private field also counts as a use of its name, which the declaration noted by
    // classElement satisfies.
    if (!usePrivateName(aKeyAtom, aKey->begin)) return nullptr;
    ParseNode* priv = newName(PNK::PrivateName, aKeyAtom, aKey->begin, aKey->end);
    target = priv ? newBinary(PNK::PrivateMemberAccess, thisNode, priv) : nullptr;
  } else if (aKey->isKind(PNK::NumberLiteral) || aKey->isKind(PNK::BigIntLiteral) ||
             !aKeyAtom) {
    target = newBinary(PNK::ElementAccess, thisNode, aKey);
  } else {
    ParseNode* prop = newName(PNK::PropertyName, aKeyAtom, aKey->begin, aKey->end);
    target = prop ? newBinary(PNK::DotAccess, thisNode, prop) : nullptr;
  }
  if (!target) return nullptr;
  target->begin = aBegin;
  ParseNode* init = newBinary(PNK::Initialization, target, value);
  ParseNode* statement = init ? newUnary(PNK::ExpressionStatement, aBegin, init) : nullptr;
  ParseNode* list = statement ? newList(PNK::StatementList, aBegin) : nullptr;
  ParseNode* params = list ? newList(PNK::ParamsBody, aBegin) : nullptr;
  if (!params) return nullptr;
  statement->end = end;
  list->append(statement);
  list->end = end;
  params->append(list);
  params->end = end;
  fun->u.function.body = params;
  fun->end = end;
  box->end = end;
  return fun;
}

// `static` is the current token and `{` the next.
template <typename Unit>
ParseNode* Parser<Unit>::staticBlock(uint32_t aBegin) {
  // The block becomes a function of its own, so its vars stay inside it and return, await and
  // arguments can be refused by looking at the kind of its box. Class bodies are strict, hence the
  // fixed flags.
  FunctionBox* box = newFunctionBox(FunctionSyntaxKind::StaticBlock, aBegin);
  ParseNode* fun = box ? newNode(PNK::Function, aBegin, aBegin) : nullptr;
  if (!fun) return nullptr;
  fun->u.function.box = box;
  box->flags = kFunStrict | kFunHasSimpleParameters;
  ParseContext pc;
  pc.enclosing = mPc;
  pc.box = box;
  pc.strict = true;
  mPc = &pc;
  struct PcExit {
    Parser* p;
    ParseContext* pc;
    ~PcExit() { p->mPc = pc->enclosing; }
  } pcExit{this, &pc};
  ParseScope scope;
  if (!pushScope(&scope, ParseScopeKind::FunctionBody)) return nullptr;
  struct ScopeExit {
    Parser* p;
    ParseScope* s;
    ~ScopeExit() { p->popScope(s); }
  } scopeExit{this, &scope};
  TokenKind k;
  if (!next(&k)) return nullptr;  // the `{` peeked by the caller
  // On success the next token is known to be the closing brace, because statementList stops there
  // and reports the end of the script by itself with the message given.
  ParseNode* list = statementList(K::CloseBrace, JSMSG_UNTERMINATED_STATIC_CLASS_BLOCK);
  if (!list || !next(&k, ScanMode::RegExpSlash)) return nullptr;
  uint32_t end = current().span.end;
  ParseNode* params = newList(PNK::ParamsBody, aBegin);
  if (!params) return nullptr;
  // The statements end where the brace begins, while the function's span includes the brace.
  list->end = current().span.begin;
  params->append(list);
  params->end = end;
  fun->u.function.body = params;
  fun->end = end;
  box->end = end;
  return fun;
}

// `constructor() {}` for a base class, `constructor(...args) { super(...args); }` for a derived
// one, spanning the whole class.
template <typename Unit>
ParseNode* Parser<Unit>::defaultConstructor(ParserAtomRef aClassName, uint32_t aBegin,
                                            uint32_t aEnd, bool aHeritage) {
  // There is no source text for this constructor, so the nodes are built directly, with positions
  // borrowed from the class. kFunIsSynthesized marks the box as one of these.
  FunctionBox* box = newFunctionBox(
      aHeritage ? FunctionSyntaxKind::DerivedClassConstructor : FunctionSyntaxKind::ClassConstructor,
      aBegin);
  ParseNode* fun = box ? newNode(PNK::Function, aBegin, aEnd) : nullptr;
  ParseNode* params = fun ? newList(PNK::ParamsBody, aBegin) : nullptr;
  ParseNode* list = params ? newList(PNK::StatementList, aBegin) : nullptr;
  if (!list) return nullptr;
  fun->u.function.box = box;
  box->name = aClassName;
  box->end = aEnd;
  box->flags = kFunStrict | kFunIsSynthesized |
               (aHeritage ? kFunHasRest | kFunUsesThis : kFunHasSimpleParameters);
  if (aHeritage) {
    // The parameter gets a hidden name so that it cannot shadow a variable used elsewhere in the
    // class.
    ParserAtomRef args = hiddenAtom(".args");
    ParserAtomRef dotThis = hiddenAtom(".this");
    if (!args || !dotThis) return nullptr;
    ParseNode* param = newName(PNK::Name, args, aBegin, aEnd);
    ParseNode* rest = param ? newUnary(PNK::Spread, aBegin, param) : nullptr;
    if (!rest) return nullptr;
    params->append(rest);
    box->parameterCount = 1;
    // The parameter is linked into the box by hand, as no scope or context exists here for
    // declareName to work with.
    auto* declared = mArena->New<FunctionBox::DeclaredName>();
    if (!declared) return nullptr;
    declared->atom = args;
    declared->kind = uint8_t(DeclarationKind::Parameter);
    *box->declaredTail = declared;
    box->declaredTail = &declared->next;
    ParseNode* calleeThis = newName(PNK::Name, dotThis, aBegin, aEnd);
    ParseNode* base = calleeThis ? newUnary(PNK::SuperBase, aBegin, calleeThis) : nullptr;
    ParseNode* argList = base ? newList(PNK::ArgumentList, aBegin) : nullptr;
    if (argList) argList->end = aEnd;
    ParseNode* argName = argList ? newName(PNK::Name, args, aBegin, aEnd) : nullptr;
    ParseNode* spread = argName ? newUnary(PNK::Spread, aBegin, argName) : nullptr;
    if (!spread) return nullptr;
    argList->append(spread);
    ParseNode* call = newBinary(PNK::SuperCall, base, argList);
    ParseNode* target = call ? newName(PNK::Name, dotThis, aBegin, aEnd) : nullptr;
    // The same shape that superExpression builds for a written "super(...)", so later stages need
    // no separate case.
    ParseNode* bind = target ? newBinary(PNK::SetThis, target, call) : nullptr;
    ParseNode* statement = bind ? newUnary(PNK::ExpressionStatement, aBegin, bind) : nullptr;
    if (!statement) return nullptr;
    statement->end = aEnd;
    list->append(statement);
  }
  list->end = aEnd;
  params->append(list);
  params->end = aEnd;
  fun->u.function.body = params;
  return fun;
}

// The member functions are templates defined in this file, so the two character types in use are
// instantiated here; a parser for another unit type would not link.
template class Parser<unsigned char>;
template class Parser<char16_t>;

// Kind table and printer -----------------------------------------------------------------------

namespace {

struct KindInfo {
  const char* name;
  NodeShape shape;
};

// Built from the same macro list as the enum, in the same order, so a kind's entry is found at its
// number minus kFirstParseNodeKind.
const KindInfo kKindInfo[kParseNodeKindCount] = {
#define JS_PARSE_NODE_KIND_INFO(name, number, shape) {#name, NodeShape::shape},
    JS_FOR_EACH_PARSE_NODE_KIND(JS_PARSE_NODE_KIND_INFO)
#undef JS_PARSE_NODE_KIND_INFO
};

// Checks at compile time that the numbers in the list have no gaps, because the table above is
// indexed by distance. If kCounterBase takes the value 7, the first kind sees 8 and expects 8 - 7
// - 1 = 0, the second expects 1, and so on. Another use of __COUNTER__ between the base and the
// list would shift the count and break the build.
#define JS_PARSE_NODE_KIND_CHECK(name, number, shape)                      \
  static_assert(uint16_t(ParseNodeKind::name) - kFirstParseNodeKind ==     \
                    __COUNTER__ - kCounterBase - 1,                        \
                "parse node kinds are contiguous");
constexpr int kCounterBase = __COUNTER__;
JS_FOR_EACH_PARSE_NODE_KIND(JS_PARSE_NODE_KIND_CHECK)
#undef JS_PARSE_NODE_KIND_CHECK

}  // namespace

const char* ParseNodeKindName(ParseNodeKind aKind) {
  uint16_t k = uint16_t(aKind);
  // A bad number gives a readable placeholder, so a damaged tree can still be printed.
  // ParseNodeKindShape crashes in the same case, because no shape would be right to continue with.
  if (k < kFirstParseNodeKind || k >= kFirstParseNodeKind + kParseNodeKindCount) {
    return "<bad ParseNodeKind>";
  }
  return kKindInfo[k - kFirstParseNodeKind].name;
}

NodeShape ParseNodeKindShape(ParseNodeKind aKind) {
  uint16_t k = uint16_t(aKind);
  if (k < kFirstParseNodeKind || k >= kFirstParseNodeKind + kParseNodeKindCount) {
    HLV_CRASH("invalid node kind");
  }
  return kKindInfo[k - kFirstParseNodeKind].shape;
}

namespace {

bool AppendText(EngineVector<char, 256>* aOut, const char* aText) {
  return aOut->Append(aText, strlen(aText));
}

// Writes the atom in quotes. Control characters, quotes, backslashes and whatever lies outside
// ASCII are written as a four-digit escape, so the output is plain ASCII on one line. The buffer's
// 8 bytes hold the 6 characters of an escape and the NUL.
bool AppendAtom(EngineVector<char, 256>* aOut, const ParserAtomTable& aAtoms,
                ParserAtomRef aAtom) {
  EngineVector<char16_t, 32> text;
  if (!aAtoms.AppendText(aAtom, &text)) return false;
  if (!aOut->Append('"')) return false;
  for (char16_t c : text) {
    if (c < 0x80 && c != '"' && c != '\\' && c >= 0x20) {
      if (!aOut->Append(char(c))) return false;
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04X", unsigned(c));
      if (!AppendText(aOut, buf)) return false;
    }
  }
  return aOut->Append('"');
}

// Prints a node as "(Kind begin-end children)" and recurses into the children, choosing the union
// member by the node's shape. A statement "a;" at the start of a script appears as
// (ExpressionStatement 0-1 (Name 0-1 "a")). False means that the output could not grow.
bool Dump(const ParseNode* aNode, const ParserAtomTable& aAtoms, EngineVector<char, 256>* aOut,
          int aDepth) {
  if (!aNode) return AppendText(aOut, "null");
  // Stops very deep trees from using up the native stack; the cut is visible as dots in the
  // output.
  if (aDepth > 20000) return AppendText(aOut, "...");
  char buf[64];
  snprintf(buf, sizeof(buf), "(%s %u-%u", ParseNodeKindName(aNode->kind), aNode->begin,
           aNode->end);
  if (!AppendText(aOut, buf)) return false;
  auto kid = [&](const ParseNode* aKid) {
    return aOut->Append(' ') && Dump(aKid, aAtoms, aOut, aDepth + 1);
  };
  bool ok = true;
  switch (aNode->shape()) {
    case NodeShape::Leaf:
      if (aNode->isKind(PNK::PrivateName)) ok = aOut->Append(' ') && AppendAtom(aOut, aAtoms, aNode->u.name.atom);
      break;
    case NodeShape::OneChild:
      // A missing single child is left out, while the shapes with two or three children print null
      // for a gap so that the positions stay readable.
      if (aNode->u.kids.kid1) ok = kid(aNode->u.kids.kid1);
      break;
    case NodeShape::TwoChild:
      ok = kid(aNode->u.kids.kid1) && kid(aNode->u.kids.kid2);
      if (ok && aNode->isKind(PNK::MethodDefinition) && aNode->u.kids.kid3) {
        ok = kid(aNode->u.kids.kid3);
      }
      break;
    case NodeShape::ThreeChild:
      ok = kid(aNode->u.kids.kid1) && kid(aNode->u.kids.kid2) && kid(aNode->u.kids.kid3);
      break;
    case NodeShape::List:
      for (const ParseNode* e = aNode->u.list.head; e && ok; e = e->next) ok = kid(e);
      break;
    case NodeShape::Name:
      if (aNode->u.name.atom) ok = aOut->Append(' ') && AppendAtom(aOut, aAtoms, aNode->u.name.atom);
      break;
    case NodeShape::Number:
      // Seventeen significant digits are enough to tell any two doubles apart.
      snprintf(buf, sizeof(buf), " %.17g", aNode->u.number.value);
      ok = AppendText(aOut, buf);
      break;
    case NodeShape::BigInt:
      break;
    case NodeShape::Function: {
      const FunctionBox* box = aNode->u.function.box;
      if (box->name) ok = aOut->Append(' ') && AppendAtom(aOut, aAtoms, box->name);
      if (ok) ok = kid(aNode->u.function.body);
      break;
    }
    case NodeShape::LexicalScope:
      ok = kid(aNode->u.scope.body);
      break;
    case NodeShape::Labeled:
      ok = aOut->Append(' ') && AppendAtom(aOut, aAtoms, aNode->u.labeled.label) &&
           kid(aNode->u.labeled.statement);
      break;
  }
  return ok && aOut->Append(')');
}

}  // namespace

// Appends to whatever aOut already holds and adds no closing NUL.
bool DumpParseTree(const ParseNode* aNode, const ParserAtomTable& aAtoms,
                   EngineVector<char, 256>* aOut) {
  return Dump(aNode, aAtoms, aOut, 0);
}

}  // namespace js::frontend
