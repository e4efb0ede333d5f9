/*
 * Turns a regular expression pattern into a zone-allocated syntax tree, or reports the first error
 * and its position. Two exported functions instantiate one templated parser for 8-bit and 16-bit
 * patterns; its main loop keeps open groups in a chain of frames and feeds what it reads to the
 * TreeBuilder of the innermost one. A builder gathers units into literals, literals into text,
 * text into terms and terms into alternatives, and closing a group hands its node to the enclosing
 * builder. Numeric references that point ahead trigger a scan of the remaining pattern, while
 * named ones are queued and bound after the last character. An error parks the cursor on the end
 * marker, so reading loops run out and callers test mFailed.
 */
#include "js/src/irregexp/RegExpParser.h"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/usetiter.h>

#include "js/src/irregexp/CaseChangeProperties.h"
#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

namespace {

// Lies above the largest code point, 0x10FFFF, so no pattern character can be mistaken for the end
// of input. It is also above 0xFFFF, which position() has to allow for.
constexpr uint32_t kEndMarker = 0x200000;
// Highest capture index openGroup hands out. Numeric escapes of 32768 and up are therefore given
// up as references while their digits are still being read.
constexpr int32_t kMaxCaptures = 32767;

bool IsLead(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrail(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsDecimal(uint32_t c) { return c >= '0' && c <= '9'; }
// Yields -1 for anything that is not a hex digit, the end marker included, so digit loops stop at
// the end without a separate test.
int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}
// Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases.
bool IsAsciiLetter(uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsSyntaxCharacter(uint32_t c) {
  // strchr also finds the terminating zero, so c == 0 has to be excluded or NUL would count as a
  // syntax character. The c < 128 test keeps wide values out of the int conversion. The three
  // class-set predicates below rely on the same two guards.
  return c != 0 && c < 128 && strchr("$()*+./?[\\]^{|}", int(c));
}
// The backslash is absent from this set because readClassSetCharacter handles escapes before it
// asks.
bool IsClassSetSyntaxCharacter(uint32_t c) {
  return c != 0 && c < 128 && strchr("()-/[]{|}", int(c));
}
bool IsClassSetReservedPunctuator(uint32_t c) {
  return c != 0 && c < 128 && strchr("!#%&,-:;<=>@`~", int(c));
}
// Characters that v-mode reserves when doubled: a single '&' is a literal, "&&" is not. The caller
// compares the next unit itself.
bool IsClassSetReservedDouble(uint32_t c) {
  return c != 0 && c < 128 && strchr("!#$%&*+,.:;<=>?@^`~", int(c));
}
bool IsIdentifierStart(uint32_t c) {
  if (c < 128) return IsAsciiLetter(c) || c == '$' || c == '_';
  return u_hasBinaryProperty(UChar32(c), UCHAR_ID_START);
}
bool IsIdentifierPart(uint32_t c) {
  if (c < 128) return IsAsciiLetter(c) || IsDecimal(c) || c == '$' || c == '_';
  // U+200C and U+200D (the zero-width non-joiner and joiner) are allowed inside an identifier by
  // ECMAScript, but not as its first character.
  return u_hasBinaryProperty(UChar32(c), UCHAR_ID_START) ||
         u_hasBinaryProperty(UChar32(c), UCHAR_ID_CONTINUE) || c == 0x200C || c == 0x200D;
}

using Name = ZoneList<char16_t>;

bool NamesEqual(const Name* a, const Name* b) {
  if (a->length() != b->length()) return false;
  return memcmp(a->begin(), b->begin(), sizeof(char16_t) * size_t(a->length())) == 0;
}
// Orders by UTF-16 code unit, and a name that is a prefix of another sorts first: "a" < "ab" <
// "b". registerName keeps mNamed sorted with it.
int CompareNames(const Name* a, const Name* b) {
  const int32_t n = a->length() < b->length() ? a->length() : b->length();
  for (int32_t i = 0; i < n; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? -1 : 1;
  }
  return a->length() == b->length() ? 0 : (a->length() < b->length() ? -1 : 1);
}

// Inclusive range of capture indices that belong to alternatives already finished, and so cannot
// take part in a match together with the alternative being read.
struct CaptureInterval {
  int32_t low;
  int32_t high;
};

// One distinct group name and the indices of the captures that carry it. More than one index
// occurs only when duplicate names are enabled.
struct NamedEntry {
  Name* name;
  ZoneList<int32_t>* indices;
};

// Assembles the body of one group: text runs, terms, alternatives and quantifiers.
class TreeBuilder {
 public:
  TreeBuilder(Zone* aZone, RegExpFlags aFlags) : mZone(aZone), mFlags(aFlags) {}

  RegExpFlags flags() const { return mFlags; }
  bool unicode() const { return IsUnicodeMode(mFlags); }
  bool ignoreCase() const { return (mFlags & kIgnoreCase) != 0; }

  // The surrogate flush has to come before the mCharacters test: it runs flushText, which nulls
  // mCharacters, so a list fetched earlier would be detached from the builder.
  void addCharacter(char16_t c) {
    mPendingEmpty = false;
    flushPendingSurrogate();
    if (!mCharacters) mCharacters = mZone->Make<ZoneList<char16_t>>(mZone, 4);
    mCharacters->Add(c, mZone);
  }
  // Supplementary code points are split into a lead and a trail and sent through
  // addTrailSurrogate, so both ways of writing a pair end in the same code. In unicode mode a lone
  // lead is held back until the next character shows whether it completes a pair.
  void addUnicodeCharacter(uint32_t c) {
    mPendingEmpty = false;
    if (c > 0xFFFF) {
      flushPendingSurrogate();
      // For U+1F600, 0xF600 >> 10 is 0x3D, which gives the lead 0xD83D; the low ten bits are
      // 0x200, which gives the trail 0xDE00.
      mPendingSurrogate = char16_t(0xD800 + ((c - 0x10000) >> 10));
      addTrailSurrogate(char16_t(0xDC00 + (c & 0x3FF)));
    } else if (unicode() && IsTrail(c)) {
      addTrailSurrogate(char16_t(c));
    } else if (unicode() && IsLead(c)) {
      flushPendingSurrogate();
      mPendingSurrogate = char16_t(c);
    } else {
      addCharacter(char16_t(c));
    }
  }
  void addEscapedCodePoint(uint32_t c) {
    flushPendingSurrogate();
    addUnicodeCharacter(c);
    flushPendingSurrogate();
  }
  // Records an atom that matches the empty string and needs no node. The flag lets a quantifier
  // that follows be swallowed instead of binding to whatever came earlier.
  void addEmpty() {
    flushPendingSurrogate();
    mPendingEmpty = true;
  }
  // Literals, classes and text join the current text run; any other node ends the run and becomes
  // a term of its own, which keeps pattern order.
  void addAtom(SyntaxNode* aNode) {
    if (aNode->kind == SyntaxKind::Empty) {
      addEmpty();
      return;
    }
    mPendingEmpty = false;
    if (aNode->kind == SyntaxKind::Literal || aNode->kind == SyntaxKind::ClassRanges ||
        aNode->kind == SyntaxKind::Text) {
      addTextElement(aNode);
    } else {
      flushText();
      mTerms.Add(aNode, mZone);
    }
  }
  void addTerm(SyntaxNode* aNode) {
    mPendingEmpty = false;
    flushText();
    mTerms.Add(aNode, mZone);
  }
  void addAssertion(SyntaxNode* aNode) {
    flushText();
    mPendingEmpty = false;
    mTerms.Add(aNode, mZone);
  }
  // Adds a class either to the text run or as a separate term. Outside unicode mode a class
  // matches one code unit and fits into text. In unicode mode it stays in text only if case is
  // respected and the set, after negation, holds neither surrogates nor code points above 0xFFFF.
  void addClassRanges(SyntaxNode* aClass) {
    mPendingEmpty = false;
    if (!unicode()) {
      addTextElement(aClass);
      return;
    }
    bool separate = ignoreCase();
    if (!separate) {
      RangeList* ranges = ClassRangesOf(aClass, mZone);
      CanonicalizeRanges(ranges);
      RangeList* effective = ranges;
      if (aClass->classFlags & kClassNegated) {
        // Negation is written to a second list, so the ranges stored in the node stay as they
        // were. For [^a] the result reaches 0x10FFFF, so the class is kept separate although its
        // own range is a single ASCII letter.
        effective = mZone->Make<RangeList>(mZone, 2);
        NegateRanges(ranges, effective, mZone);
      }
      // Walks down from the highest range, where supplementary code points would sit in a
      // canonical list, so the answer tends to come at the first step.
      for (int32_t i = effective->length() - 1; i >= 0 && !separate; --i) {
        const CodePointRange& r = (*effective)[i];
        separate = r.to >= 0x10000 || (r.from <= 0xDFFF && r.to >= 0xD800);
      }
    }
    if (separate) {
      flushText();
      mTerms.Add(aClass, mZone);
    } else {
      addTextElement(aClass);
    }
  }
  // Closes the terms read so far into one alternative. An empty list still yields an Empty node,
  // so "a|" has two alternatives.
  void newAlternative() {
    flushText();
    mAlternatives.Add(termsToNode(), mZone);
    mTerms.Clear();
  }
  // Finishes the last alternative and returns the tree, without a disjunction node if there is
  // just one. It appends to mAlternatives, so it has to be called once, after the body is
  // complete.
  SyntaxNode* toTree() {
    newAlternative();
    if (mAlternatives.length() == 1) return mAlternatives[0];
    NodeList* list = mZone->Make<NodeList>(mZone, mAlternatives.length());
    for (SyntaxNode* n : mAlternatives) list->Add(n, mZone);
    return NewDisjunction(mZone, list);
  }
  // False when the atom may not be quantified.
  bool addQuantifierToAtom(int32_t aMin, int32_t aMax, int32_t aIndex, QuantifierType aType) {
    // The quantified atom matches nothing, so repeating it changes nothing. The quantifier is
    // accepted and dropped.
    if (mPendingEmpty) {
      mPendingEmpty = false;
      return true;
    }
    // A held-back lead surrogate is the atom itself here. Flushing turns it into a term, which the
    // mTerms branch below then picks up.
    flushPendingSurrogate();
    SyntaxNode* atom = nullptr;
    if (mCharacters && !mCharacters->isEmpty()) {
      const int32_t n = mCharacters->length();
      if (n >= 2) {
        // A quantifier binds to the last character only. For "abc*" n is 3: "ab" is stored as an
        // element and "c" becomes the atom.
        mElements.Add(NewLiteral(mZone, copyUnits(mCharacters->begin(), n - 1), n - 1), mZone);
      }
      atom = NewLiteral(mZone, copyUnits(mCharacters->begin() + n - 1, 1), 1);
      // Cleared before flushText, which would otherwise emit the whole run again, including the
      // character just taken as the atom.
      mCharacters = nullptr;
      flushText();
    } else if (!mElements.isEmpty()) {
      // The last element is a class or a literal such as a surrogate pair, so the quantifier
      // covers both units of the pair. What remains in the run is flushed ahead of the quantified
      // term.
      atom = mElements.RemoveLast();
      flushText();
    } else if (!mTerms.isEmpty()) {
      atom = mTerms.RemoveLast();
      // ECMAScript lets a lookahead be quantified only outside unicode mode and never lets a
      // lookbehind be. The rejected node is put back, and the false result becomes BadQuantifier
      // in parseQuantifier.
      if (atom->kind == SyntaxKind::Lookaround) {
        if (unicode() || atom->lookaroundType == 1) {
          mTerms.Add(atom, mZone);
          return false;
        }
      }
      // An atom that can consume nothing gains nothing from repetition. With a minimum of 0 it
      // disappears, as in (?=a)*; with a higher minimum it stays once without a quantifier, as in
      // (?=a)+.
      if (atom->maxLength == 0) {
        if (aMin != 0) mTerms.Add(atom, mZone);
        return true;
      }
    } else {
      HLV_CRASH("unreachable code");
    }
    mTerms.Add(NewQuantifier(mZone, aMin, aMax, aType, aIndex, atom), mZone);
    return true;
  }

 private:
  // Gives the literal its own zone copy of the units. At least one unit is allocated, so a length
  // of zero still gets a valid pointer.
  char16_t* copyUnits(const char16_t* aUnits, int32_t aLength) {
    char16_t* copy = mZone->AllocateArray<char16_t>(size_t(aLength ? aLength : 1));
    memcpy(copy, aUnits, sizeof(char16_t) * size_t(aLength));
    return copy;
  }
  // Joins a trail with the held-back lead. Without a lead, the trail is stored in the same slot
  // and flushed at once, which emits it as a class of one surrogate.
  void addTrailSurrogate(char16_t t) {
    if (!mPendingSurrogate) {
      mPendingSurrogate = t;
      flushPendingSurrogate();
      return;
    }
    const char16_t lead = mPendingSurrogate;
    // Has to be cleared before the flushText below, which would otherwise emit the lead a second
    // time as a lone surrogate.
    mPendingSurrogate = 0;
    // For 0xD83D and 0xDE00 this is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    const uint32_t p = 0x10000 + (uint32_t(lead) - 0xD800) * 0x400 + (uint32_t(t) - 0xDC00);
    // Under ignoreCase a supplementary letter that has case variants, such as U+10400 with
    // U+10428, becomes a class term rather than a literal. Multi-character foldings are removed
    // first so that the size counts single code points only.
    if (unicode() && ignoreCase()) {
      icu::UnicodeSet set{UChar32(p), UChar32(p)};
      set.closeOver(USET_CASE_INSENSITIVE);
      set.removeAllStrings();
      if (set.size() > 1) {
        RangeList* ranges = mZone->Make<RangeList>(mZone, 2);
        ranges->Add(CodePointRange{p, p}, mZone);
        flushText();
        mTerms.Add(NewClassRanges(mZone, ranges, 0), mZone);
        return;
      }
    }
    char16_t units[2] = {lead, t};
    // The pair enters the run as one two-unit literal of its own, so a following quantifier takes
    // both halves.
    addTextElementRaw(NewLiteral(mZone, copyUnits(units, 2), 2));
  }
  void flushPendingSurrogate() {
    if (!mPendingSurrogate) return;
    const char16_t u = mPendingSurrogate;
    // Cleared before flushText is called, because flushText calls back into this method; with the
    // slot still set the two would recurse without end. The inner flushText emits the older text
    // first, which keeps the surrogate behind it.
    mPendingSurrogate = 0;
    RangeList* ranges = mZone->Make<RangeList>(mZone, 2);
    ranges->Add(CodePointRange{u, u}, mZone);
    flushText();
    mTerms.Add(NewClassRanges(mZone, ranges, 0), mZone);
  }
  // Turns the open character run into a literal element. Nulling the list makes the next
  // addCharacter start a new one.
  void flushCharacters() {
    if (mCharacters && !mCharacters->isEmpty()) {
      mElements.Add(NewLiteral(mZone, copyUnits(mCharacters->begin(), mCharacters->length()),
                               mCharacters->length()),
                    mZone);
    }
    mCharacters = nullptr;
  }
  void addTextElementRaw(SyntaxNode* aNode) {
    flushCharacters();
    mElements.Add(aNode, mZone);
  }
  void addTextElement(SyntaxNode* aNode) {
    flushPendingSurrogate();
    addTextElementRaw(aNode);
  }
  // Ends the text run and moves it to mTerms. A lone element is passed on bare, while two or more
  // are wrapped in a Text node, so a Text node made here has at least two elements.
  void flushText() {
    flushPendingSurrogate();
    flushCharacters();
    if (mElements.isEmpty()) return;
    if (mElements.length() == 1) {
      mTerms.Add(mElements[0], mZone);
    } else {
      SyntaxNode* text = NewText(mZone);
      for (SyntaxNode* e : mElements) AddToText(text, e, mZone);
      mTerms.Add(text, mZone);
    }
    mElements.Clear();
  }
  SyntaxNode* termsToNode() {
    if (mTerms.isEmpty()) return NewEmpty(mZone);
    if (mTerms.length() == 1) return mTerms[0];
    NodeList* list = mZone->Make<NodeList>(mZone, mTerms.length());
    for (SyntaxNode* n : mTerms) list->Add(n, mZone);
    return NewAlternative(mZone, list);
  }

  Zone* mZone;
  // Set while the latest atom is an empty one. The add methods for real content and the next
  // quantifier reset it.
  bool mPendingEmpty = false;
  RegExpFlags mFlags;
  NodeList mTerms;
  NodeList mAlternatives;
  // Characters not yet made into a literal; null when no run is open. They are older than
  // mPendingSurrogate and newer than mElements.
  ZoneList<char16_t>* mCharacters = nullptr;
  // Lead surrogate waiting for its trail. Zero means none, which is unambiguous since zero is not
  // a surrogate.
  char16_t mPendingSurrogate = 0;
  NodeList mElements;
};

// Builds the node of one string of a class set (or of a property string).
SyntaxNode* StringNode(Zone* aZone, RegExpFlags aFlags, const ZoneList<uint32_t>* aCodePoints) {
  // A separate builder per string keeps its text apart from the pattern around the class. A list
  // without code points yields an Empty node.
  TreeBuilder builder(aZone, aFlags);
  for (uint32_t cp : *aCodePoints) builder.addUnicodeCharacter(cp);
  return builder.toTree();
}

// Class strings are ordered longest first, then by code points.
int CompareStrings(const ZoneList<uint32_t>* a, const ZoneList<uint32_t>* b) {
  if (a->length() != b->length()) return a->length() > b->length() ? -1 : 1;
  for (int32_t i = 0; i < a->length(); ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? -1 : 1;
  }
  return 0;
}

// Keeps the list sorted by CompareStrings and free of duplicates. When an equal key is present the
// new node is dropped and the first one stays. Putting longer strings first matches the v-mode
// rule that a class tries its longest strings before shorter ones.
void InsertString(ClassStrings* aStrings, ZoneList<uint32_t>* aKey, SyntaxNode* aNode,
                  Zone* aZone) {
  int32_t i = 0;
  for (; i < aStrings->length(); ++i) {
    const int c = CompareStrings(aKey, (*aStrings)[i].codePoints);
    if (c == 0) return;
    if (c < 0) break;
  }
  aStrings->InsertAt(i, ClassString{aKey, aNode}, aZone);
}

// What readClassSetOperand just read. Range is not among its results: readClassSetExpression sets
// it itself after completing "a-z", so that a second '-' is not taken as the start of another
// range.
enum class ClassOperandKind {
  Character = 0,
  StringDisjunction = 1,
  NestedClass = 2,
  ClassEscape = 3,
  Range = 4
};

// Holds the cursor over the pattern and the state shared by the whole parse. mCurrent is the
// character under examination and mNext the index of the unit after it. Failure is sticky: most
// readers return a meaningless value after an error, so callers have to test mFailed before using
// a result.
template <typename CharT>
class Parser {
 public:
  Parser(Zone* aZone, uintptr_t aStackLimit, const CharT* aInput, int32_t aLength,
         RegExpFlags aFlags)
      : mZone(aZone), mInput(aInput), mLength(aLength), mFlags(aFlags), mStackLimit(aStackLimit) {
    const RegExpOptions& options = GetRegExpOptions();
    mModifiers = options.modifiers;
    mDuplicateNames = options.duplicateNamedGroups;
    mBufferBoundaries = options.bufferBoundaries;
    mPossessive = options.possessiveQuantifier;
    // An empty pattern starts out in the same state advance() leaves at the end, with mNext one
    // past mLength, so position() is 0.
    if (aLength == 0) {
      mNext = 1;
      mHasMore = false;
    } else if (CurrentStackPosition() < aStackLimit) {
      mNext = aLength;
      mFailed = true;
      mError = RegExpErrorCode::StackExhausted;
      mErrorPosition = -1;
      mHasMore = false;
    } else {
      advance();
    }
  }

  // Runs the parse and fills aResult. On failure only the tree, the error and its position are
  // written; the other fields keep what the caller had there.
  bool Parse(RegExpParseResult* aResult) {
    SyntaxNode* tree = parseDisjunction();
    // Waits until all groups are known, because \k<a> may precede (?<a>x). Binding can fail too,
    // hence the second look at mFailed.
    if (!mFailed) bindNamedBackReferences();
    if (mFailed) {
      aResult->tree = nullptr;
      aResult->error = mError;
      aResult->errorPosition = mErrorPosition;
      return false;
    }
    // A literal as long as the pattern means that each unit stands for itself. "abc" qualifies;
    // "a\n" written as an escape has three pattern units but a literal of two, so it does not.
    if (tree->kind == SyntaxKind::Literal && tree->length == mLength) mSimple = true;
    aResult->tree = tree;
    aResult->simple = mSimple && mCapturesStarted == 0 && tree->kind == SyntaxKind::Literal;
    aResult->containsAnchor = mContainsAnchor;
    aResult->captureCount = mCapturesStarted;
    aResult->namedCaptures = flattenNamedCaptures();
    aResult->error = RegExpErrorCode::None;
    return true;
  }

 private:
  // State of one open group. Frames are linked through outer and live in the zone, so deeply
  // nested parentheses do not deepen the native stack.
  struct Frame {
    Frame* outer;
    TreeBuilder builder;
    int kind;  // 0 top, 1 capture, 2 positive lookaround, 3 negative, 4 non-capture
    // 1 for the lookarounds opened by (?<= and (?<!, otherwise 0.
    int direction;
    // For a capture, its own index. For the other kinds, the number of captures started before the
    // group, so subtracting it from mCapturesStarted gives the captures inside.
    int32_t captureIndex;
    Name* captureName;
    // Captures of earlier alternatives, of this group and of those around it. registerName uses
    // them to decide whether a name may be repeated.
    ZoneList<CaptureInterval> intervals;
    Frame(Frame* aOuter, Zone* aZone, RegExpFlags aFlags, int aKind, int aDirection, int32_t aIndex,
          Name* aName)
        : outer(aOuter),
          builder(aZone, aFlags),
          kind(aKind),
          direction(aDirection),
          captureIndex(aIndex),
          captureName(aName) {}
  };

  bool unicode() const { return IsUnicodeMode(mFlags) || mForceUnicode; }
  bool unicodeSets() const { return (mFlags & kUnicodeSets) != 0; }
  bool ignoreCase() const { return (mFlags & kIgnoreCase) != 0; }
  uint32_t current() const { return mCurrent; }
  bool hasMore() const { return mHasMore; }
  // Index of the current character. A joined surrogate pair used two units, so its start lies two
  // before mNext. The end marker is also above 0xFFFF but used no pair; at the end mNext is
  // mLength + 1, which gives mLength.
  int32_t position() const {
    return mCurrent > 0xFFFF && mCurrent != kEndMarker ? mNext - 2 : mNext - 1;
  }
  // Looks at the unit after the current character without moving. It returns a raw unit and does
  // not join surrogates.
  uint32_t next() const { return mNext < mLength ? uint32_t(mInput[mNext]) : kEndMarker; }

  void advance() {
    if (mNext < mLength) {
      // Checking the native stack on each character covers the recursion through nested v-mode
      // classes, since each level has to consume a '[' first.
      if (CurrentStackPosition() < mStackLimit) {
        reportError(RegExpErrorCode::StackExhausted);
        return;
      }
      uint32_t c = uint32_t(mInput[mNext]);
      mNext++;
      // Pairs join only in unicode mode; otherwise each half is a character of its own. The sizeof
      // test rules this out for 8-bit patterns.
      if (sizeof(CharT) == 2 && unicode() && IsLead(c) && mNext < mLength &&
          IsTrail(uint32_t(mInput[mNext]))) {
        c = 0x10000 + (c - 0xD800) * 0x400 + (uint32_t(mInput[mNext]) - 0xDC00);
        mNext++;
      }
      mCurrent = c;
    } else {
      mCurrent = kEndMarker;
      // A fixed value rather than an increment, so further calls at the end leave the position
      // unchanged.
      mNext = mLength + 1;
      mHasMore = false;
    }
  }
  // Moves n units on from a current character that takes up one unit. From the backslash of "\q{",
  // advanceBy(2) makes '{' current.
  void advanceBy(int32_t n) {
    mNext += n - 1;
    advance();
  }
  // Moves the cursor to aPos and reloads the character there. mHasMore has to be recomputed
  // because the failed attempt may have run to the end of the pattern.
  void reset(int32_t aPos) {
    mNext = aPos;
    mHasMore = aPos < mLength;
    advance();
  }
  void reportError(RegExpErrorCode aCode) {
    // Keeps the first error. Errors that follow from it, raised while callers unwind, are ignored.
    if (mFailed) return;
    mFailed = true;
    mError = aCode;
    // Taken before the cursor is overwritten below, which would move the reported position to the
    // end.
    mErrorPosition = position();
    mCurrent = kEndMarker;
    mNext = mLength;
    mHasMore = false;
  }

  // ---- the disjunction loop ------------------------------------------------------------------
  SyntaxNode* parseDisjunction() {
    Frame* frame = mZone->Make<Frame>(nullptr, mZone, mFlags, 0, 0, 0, nullptr);
    while (true) {
      if (mFailed) return nullptr;
      // Bound again on each pass, because opening or closing a group changes the frame.
      TreeBuilder& b = frame->builder;
      const uint32_t c = current();
      switch (c) {
        case kEndMarker:
          // The real end of the pattern. Only the top frame may be open here; any other kind means
          // that a ')' is missing.
          if (!hasMore() || mNext > mLength) {
            if (frame->kind != 0) {
              reportError(RegExpErrorCode::UnterminatedGroup);
              return nullptr;
            }
            return b.toTree();
          }
          break;
        case ')': {
          if (frame->kind == 0) {
            reportError(RegExpErrorCode::UnmatchedParen);
            return nullptr;
          }
          advance();
          SyntaxNode* body = frame->builder.toTree();
          SyntaxNode* node = nullptr;
          if (frame->kind == 4) {
            node = NewGroup(mZone, body, frame->builder.flags());
          } else if (frame->kind == 2 || frame->kind == 3) {
            // The difference is the number of captures inside the lookaround, and captureIndex is
            // the number before it. In (a)(?=(b)(c)) the group opens with 1 capture started and
            // closes with 3, so it holds 2.
            node =
                NewLookaround(mZone, body, frame->kind == 2, mCapturesStarted - frame->captureIndex,
                              frame->captureIndex, frame->direction, mLookaroundCount++);
          } else {
            // The node comes from the shared list, so references that were parsed before the group
            // closed already point to it. Only its body is filled in now.
            node = captureAt(frame->captureIndex);
            SetCaptureBody(node, body);
            if (frame->captureName) {
              node->name = frame->captureName->begin();
              node->nameLength = frame->captureName->length();
              registerName(frame);
              if (mFailed) return nullptr;
            }
          }
          // The finished node is an atom of the enclosing group, and a quantifier after ')'
          // applies to it there. The continue then skips the quantifier step at the bottom of the
          // loop.
          frame = frame->outer;
          frame->builder.addAtom(node);
          if (!parseQuantifier(frame)) return nullptr;
          continue;
        }
        case '|':
          // Has to see the captures of the alternative that just ended before the next one starts
          // any.
          recordInterval(frame);
          advance();
          b.newAlternative();
          continue;
        case '*':
        case '+':
        case '?':
          // parseQuantifier consumes quantifiers that follow an atom. One that turns up here has
          // none: it stands at the start of a group or alternative, after an assertion, or after
          // another quantifier, as in "a**".
          reportError(RegExpErrorCode::NothingToRepeat);
          return nullptr;
        case '^':
          advance();
          b.addAssertion(NewAssertion(mZone, (b.flags() & kMultiline)
                                                 ? AssertionType::StartOfLine
                                                 : AssertionType::StartOfInput));
          mContainsAnchor = true;
          // Skips the quantifier step, so "^*" comes back round the loop and fails with
          // NothingToRepeat.
          continue;
        case '$':
          advance();
          b.addAssertion(NewAssertion(mZone, (b.flags() & kMultiline) ? AssertionType::EndOfLine
                                                                      : AssertionType::EndOfInput));
          continue;
        case '.':
          advance();
          b.addClassRanges(NewStandardClass(mZone, (b.flags() & kDotAll) ? '*' : '.'));
          break;
        case '(': {
          Frame* opened = openGroup(frame);
          if (!opened) return nullptr;
          frame = opened;
          continue;
        }
        case '[': {
          SyntaxNode* cls = readClass();
          if (mFailed) return nullptr;
          // Without the v flag readClass returns plain ranges, which may join the text run. A
          // class-set node is added as a term of its own.
          if (cls->kind == SyntaxKind::ClassRanges) {
            b.addClassRanges(cls);
          } else {
            b.addTerm(cls);
          }
          break;
        }
        case '\\': {
          advance();
          if (current() == kEndMarker && !hasMore()) {
            reportError(RegExpErrorCode::EscapeAtEnd);
            return nullptr;
          }
          bool quantifiable = readAtomEscape(frame);
          if (mFailed) return nullptr;
          if (!quantifiable) continue;
          break;
        }
        case '{': {
          int32_t min, max;
          // A well-formed {n,m} at this point has no atom before it. Anything else that starts
          // with '{' is an ordinary character outside unicode mode, so "a{" matches those two
          // characters.
          if (readIntervalQuantifier(&min, &max)) {
            reportError(RegExpErrorCode::NothingToRepeat);
            return nullptr;
          }
          if (mFailed) return nullptr;
          if (unicode()) {
            reportError(RegExpErrorCode::LoneQuantifierBracket);
            return nullptr;
          }
          advance();
          b.addCharacter('{');
          break;
        }
        case '}':
        case ']':
          if (unicode()) {
            reportError(RegExpErrorCode::LoneQuantifierBracket);
            return nullptr;
          }
          advance();
          b.addCharacter(char16_t(c));
          break;
        default:
          advance();
          if (unicode()) {
            b.addUnicodeCharacter(c);
          } else {
            b.addCharacter(char16_t(c));
          }
          break;
      }
      if (!parseQuantifier(frame)) return nullptr;
    }
  }

  // After an atom that may be quantified; false on error.
  bool parseQuantifier(Frame* aFrame) {
    if (mFailed) return false;
    int32_t min, max;
    // Leaves min and max unset on the paths that return early; they are read only after a
    // quantifier was recognised.
    switch (current()) {
      case '*':
        min = 0;
        max = kInfinity;
        advance();
        break;
      case '+':
        min = 1;
        max = kInfinity;
        advance();
        break;
      case '?':
        min = 0;
        max = 1;
        advance();
        break;
      case '{':
        if (readIntervalQuantifier(&min, &max)) {
          // Catches {3,2}. Both bounds saturate at kInfinity, so two huge numbers compare as equal
          // and pass.
          if (max < min) {
            reportError(RegExpErrorCode::RangeOutOfOrder);
            return false;
          }
          break;
        }
        if (mFailed) return false;
        if (unicode()) {
          reportError(RegExpErrorCode::IncompleteQuantifier);
          return false;
        }
        // The '{' is still current. The main loop meets it next and adds it as a literal.
        return true;
      default:
        return true;
    }
    QuantifierType type = QuantifierType::Greedy;
    // A '?' or '+' directly after a quantifier changes its type rather than being a quantifier
    // itself. Without the possessive option the '+' is left in place and is rejected by the main
    // loop.
    if (current() == '?') {
      type = QuantifierType::Lazy;
      advance();
    } else if (mPossessive && current() == '+') {
      type = QuantifierType::Possessive;
      advance();
    }
    if (!aFrame->builder.addQuantifierToAtom(min, max, mQuantifierCount, type)) {
      reportError(RegExpErrorCode::BadQuantifier);
      return false;
    }
    // Advances even if the builder dropped the quantifier, so indices are unique but may have gaps
    // in the tree.
    mQuantifierCount++;
    return true;
  }

  // At '{': reads {n}, {n,} or {n,m}; on failure the position is restored.
  bool readIntervalQuantifier(int32_t* aMin, int32_t* aMax) {
    const int32_t start = position();
    advance();
    // Reads a run of at least one digit. A value above kInfinity is clamped and its remaining
    // digits skipped, so a long number means unbounded instead of overflowing. The 64-bit
    // accumulator makes the multiplication by ten fit before the test.
    auto readNumber = [&](int32_t* aOut) {
      if (!IsDecimal(current())) return false;
      int64_t value = 0;
      while (IsDecimal(current())) {
        value = value * 10 + (current() - '0');
        if (value > kInfinity) {
          value = kInfinity;
          while (IsDecimal(current())) advance();
          break;
        }
        advance();
      }
      *aOut = int32_t(value);
      return true;
    };
    int32_t min = 0, max = 0;
    // The lower bound is required, so {,5} is not a quantifier.
    if (!readNumber(&min)) {
      reset(start);
      return false;
    }
    if (current() == '}') {
      max = min;
      advance();
    } else if (current() == ',') {
      advance();
      if (current() == '}') {
        max = kInfinity;
        // {2,} has no upper bound and {2} uses the same number for both. Neither out parameter is
        // written unless the closing brace was found.
        advance();
      } else if (readNumber(&max) && current() == '}') {
        advance();
      } else {
        reset(start);
        return false;
      }
    } else {
      reset(start);
      return false;
    }
    *aMin = min;
    *aMax = max;
    return true;
  }

  // ---- groups ----------------------------------------------------------------------------------
  Frame* openGroup(Frame* aFrame) {
    // Reads the opening of a group and returns its new frame, or null after an error. What follows
    // '?' selects the kind; a bare '(' keeps the default of a capture.
    advance();  // past '('
    int kind = 1;
    int direction = 0;
    bool named = false;
    RegExpFlags flags = aFrame->builder.flags();
    if (current() == '?') {
      advance();
      switch (current()) {
        case ':':
          kind = 4;
          advance();
          break;
        case '=':
          kind = 2;
          advance();
          break;
        case '!':
          kind = 3;
          advance();
          break;
        case '<':
          advance();
          if (current() == '=') {
            kind = 2;
            direction = 1;
            advance();
          } else if (current() == '!') {
            kind = 3;
            direction = 1;
            advance();
          } else {
            named = true;
            // Set before the name is read, so a later \k is treated as a reference without a scan.
            mHasNamedCaptures = true;
          }
          break;
        case '-':
        case 'i':
        case 'm':
        case 's':
          if (!mModifiers) {
            reportError(RegExpErrorCode::BadGroup);
            return nullptr;
          }
          if (!readModifiers(&flags)) return nullptr;
          kind = 4;
          break;
        default:
          reportError(RegExpErrorCode::BadGroup);
          return nullptr;
      }
    }
    // A group that captures nothing stores the number of captures started so far, which
    // recordInterval and the lookaround count build on.
    int32_t index = mCapturesStarted;
    Name* name = nullptr;
    if (kind == 1) {
      if (mCapturesStarted >= kMaxCaptures) {
        reportError(RegExpErrorCode::TooManyCaptures);
        return nullptr;
      }
      // Numbered at the opening parenthesis, from 1. In ((a)b) the outer group is 1 although it
      // closes last.
      index = ++mCapturesStarted;
      if (named) {
        name = readCaptureName();
        if (mFailed) return nullptr;
      }
    }
    Frame* frame = mZone->Make<Frame>(aFrame, mZone, flags, kind, direction, index, name);
    // The inner group starts with a copy, so it knows the finished alternatives around it, and
    // what it records later does not leak back to the outer group.
    for (const CaptureInterval& i : aFrame->intervals) frame->intervals.Add(i, mZone);
    mFlags = flags;
    return frame;
  }

  // Reads the letters up to ':' and works on a copy, so the caller's flags change only on success.
  // For (?i-s: it sets kIgnoreCase and clears kDotAll.
  bool readModifiers(RegExpFlags* aFlags) {
    RegExpFlags flags = *aFlags;
    RegExpFlags seen = 0;
    bool dash = false;
    bool anyLetter = false;
    while (true) {
      const uint32_t c = current();
      RegExpFlags bit = 0;
      if (c == 'i')
        bit = kIgnoreCase;
      else if (c == 'm')
        bit = kMultiline;
      else if (c == 's')
        bit = kDotAll;
      if (bit) {
        // A letter may occur once in total, so (?i-i: fails as well as (?ii:.
        if (seen & bit) {
          reportError(RegExpErrorCode::RepeatedFlag);
          return false;
        }
        seen |= bit;
        anyLetter = true;
        if (dash)
          flags &= RegExpFlags(~bit);
        else
          flags |= bit;
        advance();
      } else if (c == '-') {
        if (dash) {
          reportError(RegExpErrorCode::MultipleFlagDashes);
          return false;
        }
        dash = true;
        advance();
      } else if (c == ':') {
        // Rejects (?-: because it changes nothing. A dash with letters on just one side, as in
        // (?i-:, is accepted.
        if (dash && !anyLetter) {
          reportError(RegExpErrorCode::BadFlagGroup);
          return false;
        }
        advance();
        *aFlags = flags;
        return true;
      } else {
        reportError(RegExpErrorCode::BadGroup);
        return false;
      }
    }
  }

  // Called at '|'. Notes that captures c + 1 to mCapturesStarted belong to finished alternatives
  // of this group. In (a)|(b)|c the first bar records 1..1; at the second, the last interval ends
  // one short of mCapturesStarted, so it is widened to 1..2.
  void recordInterval(Frame* aFrame) {
    const int32_t c = aFrame->captureIndex;
    if (mCapturesStarted == c) return;
    ZoneList<CaptureInterval>& list = aFrame->intervals;
    if (!list.isEmpty() && list.last().high == mCapturesStarted - 1) {
      list.last().low = list.last().low < c + 1 ? list.last().low : c + 1;
      list.last().high = mCapturesStarted;
    } else {
      list.Add(CaptureInterval{c + 1, mCapturesStarted}, mZone);
    }
  }

  // Returns the node of a capture, creating it and those before it as needed. Index n sits in slot
  // n - 1, so aIndex has to be at least 1. A reference can thereby hold the node of a group that
  // has not been read yet.
  SyntaxNode* captureAt(int32_t aIndex) {
    if (!mCaptures) {
      const int32_t room = mScannedForCaptures ? mCaptureCount : mCapturesStarted;
      mCaptures = mZone->Make<NodeList>(mZone, room);
    }
    while (mCaptures->length() < aIndex) {
      mCaptures->Add(NewCapture(mZone, mCaptures->length() + 1), mZone);
    }
    return (*mCaptures)[aIndex - 1];
  }

  // Called when a named group closes. A repeated name is allowed only if each earlier bearer sits
  // in a finished alternative: (?<a>x)|(?<a>y) records 1..1 at the bar and passes, while
  // (?<a>x)(?<a>y) has no interval and fails.
  void registerName(Frame* aFrame) {
    Name* name = aFrame->captureName;
    NamedEntry* entry = findName(name);
    if (entry) {
      if (!mDuplicateNames) {
        reportError(RegExpErrorCode::DuplicateCaptureName);
        return;
      }
      for (int32_t existing : *entry->indices) {
        bool found = false;
        for (const CaptureInterval& i : aFrame->intervals) {
          if (existing >= i.low && existing <= i.high) {
            found = true;
            break;
          }
          // Intervals are in order of their lower ends, so none of the later ones can contain this
          // index.
          if (i.low >= existing) break;
        }
        if (!found) {
          reportError(RegExpErrorCode::DuplicateCaptureName);
          return;
        }
      }
    }
    if (mDuplicateNames) {
      // Enclosing groups register only when they close, so findName cannot see them yet. Walking
      // the frames catches a name reused inside a group of that name.
      for (Frame* f = aFrame->outer; f; f = f->outer) {
        if (f->captureName && NamesEqual(f->captureName, name)) {
          reportError(RegExpErrorCode::DuplicateCaptureName);
          return;
        }
      }
    }
    if (!entry) {
      if (!mNamed) mNamed = mZone->Make<ZoneList<NamedEntry>>(mZone, 2);
      int32_t at = 0;
      while (at < mNamed->length() && CompareNames((*mNamed)[at].name, name) < 0) at++;
      mNamed->InsertAt(at, NamedEntry{name, mZone->Make<ZoneList<int32_t>>(mZone, 1)}, mZone);
      // Looked up after the insertion, which can move entries and so invalidate older pointers
      // into the list.
      entry = &(*mNamed)[at];
    }
    entry->indices->Add(aFrame->captureIndex, mZone);
  }

  NamedEntry* findName(const Name* aName) {
    if (!mNamed) return nullptr;
    for (NamedEntry& e : *mNamed) {
      if (NamesEqual(e.name, aName)) return &e;
    }
    return nullptr;
  }

  // Attaches captures to the queued \k references. A name with several groups contributes each of
  // its captures, as any one of them may be the one that took part in the match.
  void bindNamedBackReferences() {
    if (!mNamedBackReferences) return;
    if (!mNamed) {
      reportError(RegExpErrorCode::BadNamedCaptureReference);
      return;
    }
    for (SyntaxNode* ref : *mNamedBackReferences) {
      // The node keeps only a pointer and a length, so the name is copied into a list that
      // findName can compare.
      Name name;
      name.Reserve(mZone, ref->nameLength);
      for (int32_t i = 0; i < ref->nameLength; ++i) name.Add(ref->name[i], mZone);
      NamedEntry* entry = findName(&name);
      if (!entry) {
        reportError(RegExpErrorCode::BadNamedCaptureReference);
        return;
      }
      for (int32_t index : *entry->indices) ref->captures->Add(captureAt(index), mZone);
    }
  }

  // Lists the named captures sorted by name and, within a name, in the order in which the groups
  // closed. Null means that the pattern has no named groups.
  NodeList* flattenNamedCaptures() {
    if (!mNamed) return nullptr;
    NodeList* list = mZone->Make<NodeList>(mZone, 2);
    for (const NamedEntry& e : *mNamed) {
      for (int32_t index : *e.indices) list->Add(captureAt(index), mZone);
    }
    return list;
  }

  // Counts the capture groups in the rest of the pattern without parsing it, using its own index
  // so that the cursor stays put. Escapes and classes are skipped, since a '(' in them opens
  // nothing. For \2(a)(b) it finds 2 groups ahead, which makes \2 a valid reference.
  void scanForCaptures(bool aInClass) {
    const int32_t saved = position();
    int32_t count = 0;
    int32_t i = current() == kEndMarker ? mLength : position();
    // When called from inside a class, the rest of that class has to be skipped first, or its
    // parentheses would be counted.
    if (aInClass) {
      while (i < mLength && mInput[i] != ']') {
        if (mInput[i] == '\\') i++;
        i++;
      }
    }
    while (i < mLength) {
      const uint32_t c = uint32_t(mInput[i]);
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '[') {
        int depth = 1;
        i++;
        while (i < mLength && depth > 0) {
          const uint32_t d = uint32_t(mInput[i]);
          if (d == '\\') {
            i += 2;
            continue;
          }
          // Only v-mode classes nest. In the other modes a '[' inside a class is a literal, and
          // counting it would hide the end of the class.
          if (d == '[' && unicodeSets()) depth++;
          if (d == ']') depth--;
          i++;
        }
        continue;
      }
      if (c == '(') {
        if (i + 1 < mLength && mInput[i + 1] == '?') {
          // (?<name> captures, while (?<= and (?<! do not. Other groups that start with (? are not
          // counted.
          if (i + 2 < mLength && mInput[i + 2] == '<' &&
              !(i + 3 < mLength && (mInput[i + 3] == '=' || mInput[i + 3] == '!'))) {
            count++;
            mHasNamedCaptures = true;
          }
        } else {
          count++;
        }
      }
      i++;
    }
    // The groups already started plus those ahead are the total for the pattern, so one scan is
    // enough.
    mCaptureCount = mCapturesStarted + count;
    mScannedForCaptures = true;
    (void)saved;
  }

  // Answers whether a named group occurs anywhere, ahead included. Outside unicode mode that
  // decides whether \k is a reference or the letter k.
  bool hasNamedCaptures(bool aInClass) {
    if (mHasNamedCaptures) return true;
    if (!mScannedForCaptures) scanForCaptures(aInClass);
    return mHasNamedCaptures;
  }

  // ---- escapes ---------------------------------------------------------------------------------
  // Current is the character after '\'. Returns whether the result may be quantified.
  bool readAtomEscape(Frame* aFrame) {
    TreeBuilder& b = aFrame->builder;
    const uint32_t c = current();
    switch (c) {
      case 'b':
      case 'B':
        advance();
        b.addAssertion(NewAssertion(
            mZone, c == 'b' ? AssertionType::WordBoundary : AssertionType::NonWordBoundary));
        // Assertions cannot be quantified, so the caller skips the quantifier step.
        return false;
      case 'A':
      case 'z':
      case 'Z':
        // Without the option or outside unicode mode these letters fall through to
        // readCharacterEscape, which rejects them in unicode mode and otherwise returns the
        // letter.
        if (mBufferBoundaries && unicode()) {
          advance();
          if (c == 'A') mContainsAnchor = true;
          b.addAssertion(NewAssertion(mZone, c == 'A' ? AssertionType::StartOfInput
                                             : c == 'z'
                                                 ? AssertionType::EndOfInput
                                                 : AssertionType::EndOfInputOrFinalLineTerminator));
          return false;
        }
        break;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W': {
        advance();
        RangeList* ranges = mZone->Make<RangeList>(mZone, 2);
        AddStandardClass(char(c), ranges, unicode() && ignoreCase(), mZone);
        b.addClassRanges(NewClassRanges(mZone, ranges, 0));
        return true;
      }
      case 'p':
      case 'P':
        if (unicode()) {
          RangeList* ranges = mZone->Make<RangeList>(mZone, 2);
          // Properties that contain strings exist only in v-mode. A null list tells the lookup
          // that strings are not wanted.
          ClassStrings* strings = unicodeSets() ? mZone->Make<ClassStrings>(mZone, 1) : nullptr;
          readPropertyEscape(c == 'P', ranges, strings, /* inClass */ false);
          if (mFailed) return false;
          if (unicodeSets()) {
            b.addTerm(NewClassSetOperand(mZone, ranges, strings));
          } else {
            b.addClassRanges(NewClassRanges(mZone, ranges, 0));
          }
          return true;
        }
        break;
      case 'k':
        if (unicode() || hasNamedCaptures(false)) {
          advance();
          readNamedBackReference(aFrame);
          return true;
        }
        break;
      case '0':
        // ECMAScript forbids a digit after \0 in unicode mode. Advancing first puts the error
        // position on that digit.
        if (unicode() && IsDecimal(next())) {
          advance();
          reportError(RegExpErrorCode::BadDecimalEscape);
          return false;
        }
        break;
      default:
        if (c >= '1' && c <= '9') {
          const int32_t start = position();
          int32_t number = 0;
          while (IsDecimal(current())) {
            number = number * 10 + int32_t(current() - '0');
            advance();
            // Beyond the largest possible capture index. Stopping here also keeps the accumulator
            // from overflowing on long digit runs.
            if (number >= 32768) {
              number = -1;
              break;
            }
          }
          bool isRef = number > 0;
          // The group may still lie ahead, so the total is needed before the number can be ruled
          // out as a reference.
          if (isRef && number > mCapturesStarted) {
            if (!mScannedForCaptures) scanForCaptures(false);
            isRef = number <= mCaptureCount;
          }
          if (isRef) {
            // A reference inside its own group, as in (a\1), is met before the capture is complete
            // and matches empty. Indices fall from inner to outer frames, so the search can stop
            // at the first smaller one.
            for (Frame* f = aFrame; f; f = f->outer) {
              if (f->kind == 1 && f->captureIndex == number) {
                b.addEmpty();
                return true;
              }
              if (f->kind == 1 && f->captureIndex < number) break;
            }
            b.addAtom(NewBackReference(mZone, captureAt(number)));
            return true;
          }
          // Not a reference after all, so the digits are read again. Outside unicode mode \8 and
          // \9 are the digit itself and the rest is octal: without 12 groups, \12 is character 10.
          reset(start);
          if (unicode()) {
            reportError(RegExpErrorCode::BadEscape);
            return false;
          }
          if (c >= '8') {
            advance();
            b.addCharacter(char16_t(c));
            return true;
          }
          b.addCharacter(char16_t(readOctalEscape()));
          return true;
        }
        break;
    }
    bool escaped = false;
    const uint32_t value = readCharacterEscape(false, &escaped);
    if (mFailed) return false;
    if (escaped) {
      b.addEscapedCodePoint(value);
    } else if (unicode()) {
      b.addUnicodeCharacter(value);
    } else {
      b.addCharacter(char16_t(value));
    }
    return true;
  }

  // Reads up to three octal digits while the value fits in 8 bits. \377 goes 3, 31, 255. In \400
  // the value is 32 after two digits, so it stops there and the last 0 remains a literal.
  uint32_t readOctalEscape() {
    uint32_t value = current() - '0';
    advance();
    if (current() >= '0' && current() <= '7') {
      value = value * 8 + (current() - '0');
      advance();
      if (value < 32 && current() >= '0' && current() <= '7') {
        value = value * 8 + (current() - '0');
        advance();
      }
    }
    return value;
  }

  // Current is the character after '\'.
  uint32_t readCharacterEscape(bool aInClass, bool* aEscaped) {
    const uint32_t c = current();
    switch (c) {
      case 'f':
        advance();
        return 12;
      case 'n':
        advance();
        return 10;
      case 'r':
        advance();
        return 13;
      case 't':
        advance();
        return 9;
      case 'v':
        advance();
        return 11;
      case 'c': {
        const uint32_t letter = next();
        if (IsAsciiLetter(letter)) {
          advanceBy(2);
          // Keeps the low five bits, so \cJ (0x4A) and \cj (0x6A) both give 10.
          return letter & 31;
        }
        if (unicode()) {
          reportError(RegExpErrorCode::BadUnicodeEscape);
          return 0;
        }
        // Legacy extension for classes outside unicode mode, where \c also takes digits and '_'.
        // For '1' (0x31) the result is 17.
        if (aInClass && (IsDecimal(letter) || letter == '_')) {
          advanceBy(2);
          return letter & 31;
        }
        return '\\';  // 'c' is read next as a literal
      }
      case '0':
        // \0 is NUL only if no digit follows. Otherwise it joins the cases below as a legacy octal
        // escape.
        if (!IsDecimal(next())) {
          advance();
          return 0;
        }
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        if (unicode()) {
          reportError(RegExpErrorCode::BadDecimalEscape);
          return 0;
        }
        return readOctalEscape();
      case 'x': {
        advance();
        uint32_t value;
        // readHexEscape restores the position on failure, so outside unicode mode \xZ1 yields 'x'
        // here and "Z1" is read afterwards as ordinary characters.
        if (readHexEscape(2, &value)) return value;
        if (unicode()) {
          reportError(RegExpErrorCode::BadEscape);
          return 0;
        }
        return 'x';
      }
      case 'u': {
        advance();
        uint32_t value;
        if (readUnicodeEscape(&value)) {
          *aEscaped = true;
          return value;
        }
        if (unicode()) {
          reportError(RegExpErrorCode::BadUnicodeEscape);
          return 0;
        }
        return 'u';
      }
      case 'k':
        if (!unicode()) {
          // Once the pattern has a named group, a \k that is not a reference is an error even
          // outside unicode mode.
          if (hasNamedCaptures(aInClass)) {
            reportError(RegExpErrorCode::BadEscape);
            return 0;
          }
          advance();
          return 'k';
        }
        break;
      default:
        break;
    }
    if (unicode()) {
      // Unicode mode allows an identity escape only for characters with a syntactic role, which
      // leaves the other letters as errors. Inside a class '-' is added, and in v-mode the
      // reserved punctuators too.
      if (IsSyntaxCharacter(c) ||
          (aInClass && unicodeSets() && (IsClassSetReservedPunctuator(c))) ||
          (aInClass && c == '-')) {
        advance();
        return c;
      }
      reportError(RegExpErrorCode::BadEscape);
      return 0;
    }
    advance();
    return c;
  }

  // Needs exactly aDigits digits. On failure the cursor returns to the first one and aValue stays
  // untouched, so the caller can take the letter before them literally.
  bool readHexEscape(int aDigits, uint32_t* aValue) {
    const int32_t start = position();
    uint32_t value = 0;
    for (int i = 0; i < aDigits; ++i) {
      const int d = HexValue(current());
      if (d < 0) {
        reset(start);
        return false;
      }
      value = value * 16 + uint32_t(d);
      advance();
    }
    *aValue = value;
    return true;
  }

  // Current is the character after "\u".
  bool readUnicodeEscape(uint32_t* aValue) {
    if (current() == '{' && unicode()) {
      const int32_t start = position();
      advance();
      uint32_t value = 0;
      bool any = false;
      while (HexValue(current()) >= 0) {
        value = value * 16 + uint32_t(HexValue(current()));
        any = true;
        if (value > kMaxCodePoint) {
          reset(start);
          return false;
        }
        advance();
      }
      if (!any || current() != '}') {
        reset(start);
        return false;
      }
      advance();
      *aValue = value;
      return true;
    }
    uint32_t value;
    if (!readHexEscape(4, &value)) return false;
    if (unicode() && IsLead(value) && current() == '\\' && next() == 'u') {
      const int32_t after = position();
      advanceBy(2);
      uint32_t trail;
      if (readHexEscape(4, &trail) && IsTrail(trail)) {
        *aValue = 0x10000 + (value - 0xD800) * 0x400 + (trail - 0xDC00);
        return true;
      }
      // The second escape is not a trail. The lead is returned alone, and the cursor goes back to
      // the backslash so the second escape is read on its own.
      reset(after);
    }
    *aValue = value;
    return true;
  }

  // Current is just after '<'.
  Name* readCaptureName() {
    // Names follow unicode rules in all modes, so the flag is forced on for the duration and
    // restored below on success and failure alike.
    const bool saved = mForceUnicode;
    mForceUnicode = true;
    // Re-read the current unit so that a surrogate pair joins.
    if (sizeof(CharT) == 2 && !IsUnicodeMode(mFlags)) reset(position());
    Name* name = mZone->Make<Name>(mZone, 8);
    bool first = true;
    while (true) {
      uint32_t c = current();
      if (c == '\\') {
        advance();
        if (current() != 'u') {
          reportError(RegExpErrorCode::BadCaptureName);
          break;
        }
        advance();
        if (!readUnicodeEscape(&c)) {
          reportError(RegExpErrorCode::BadUnicodeEscape);
          break;
        }
      } else if (c == '>' && !first) {
        advance();
        break;
      } else if (c == kEndMarker) {
        reportError(RegExpErrorCode::BadCaptureName);
        break;
      } else {
        advance();
      }
      // Applies to escaped characters as well, so an escape cannot bring in a character that the
      // name could not contain directly.
      if (first ? !IsIdentifierStart(c) : !IsIdentifierPart(c)) {
        reportError(RegExpErrorCode::BadCaptureName);
        break;
      }
      first = false;
      // Names are stored as UTF-16 whatever the pattern's width, so they can be compared unit by
      // unit.
      if (c > 0xFFFF) {
        name->Add(char16_t(0xD800 + ((c - 0x10000) >> 10)), mZone);
        name->Add(char16_t(0xDC00 + (c & 0x3FF)), mZone);
      } else {
        name->Add(char16_t(c), mZone);
      }
    }
    mForceUnicode = saved;
    if (mFailed) return nullptr;
    // The character after '>' was loaded with pairs joined. Outside unicode mode it has to be read
    // again so that a pair there splits into two characters.
    if (sizeof(CharT) == 2 && !IsUnicodeMode(mFlags)) reset(position());
    return name;
  }

  // After "\k".
  void readNamedBackReference(Frame* aFrame) {
    if (current() != '<') {
      reportError(RegExpErrorCode::BadNamedReference);
      return;
    }
    advance();
    Name* name = readCaptureName();
    if (mFailed) return;
    // Inside the group it names, the reference matches empty, just like the numeric form.
    for (Frame* f = aFrame; f; f = f->outer) {
      if (f->captureName && NamesEqual(f->captureName, name)) {
        aFrame->builder.addEmpty();
        return;
      }
    }
    // The groups of this name may come later, so the node is created without captures and queued.
    // Its name points into the zone list returned by readCaptureName.
    SyntaxNode* ref = NewBackReference(mZone, nullptr);
    ref->name = name->begin();
    ref->nameLength = name->length();
    aFrame->builder.addAtom(ref);
    if (!mNamedBackReferences) mNamedBackReferences = mZone->Make<NodeList>(mZone, 1);
    mNamedBackReferences->Add(ref, mZone);
  }

  // ---- property escapes ------------------------------------------------------------------------
  // Current is 'p' or 'P'.
  void readPropertyEscape(bool aNegate, RangeList* aRanges, ClassStrings* aStrings, bool aInClass) {
    const RegExpErrorCode error =
        aInClass ? RegExpErrorCode::BadClassPropertyName : RegExpErrorCode::BadPropertyName;
    advance();
    if (current() != '{') {
      reportError(error);
      return;
    }
    advance();
    // Each buffer holds 63 characters and the terminator; a longer name is reported as an unknown
    // property. isNameChar admits ASCII only, so the narrowing to char loses nothing.
    char name[64];
    char value[64];
    size_t nameLength = 0;
    size_t valueLength = 0;
    bool hasValue = false;
    auto isNameChar = [](uint32_t c) { return IsAsciiLetter(c) || IsDecimal(c) || c == '_'; };
    while (isNameChar(current())) {
      if (nameLength + 1 >= sizeof(name)) {
        reportError(error);
        return;
      }
      name[nameLength++] = char(current());
      advance();
    }
    if (current() == '=') {
      hasValue = true;
      advance();
      while (isNameChar(current())) {
        if (valueLength + 1 >= sizeof(value)) {
          reportError(error);
          return;
        }
        value[valueLength++] = char(current());
        advance();
      }
    }
    if (current() != '}') {
      reportError(error);
      return;
    }
    name[nameLength] = 0;
    value[valueLength] = 0;
    bool ok;
    if (!hasValue) {
      // A bare name is tried as a general category value, then as one of the special names, then
      // as a binary property, and the first hit wins.
      ok = lookupPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, name, aNegate, aRanges, aStrings) ||
           lookupSpecialName(name, aNegate, aRanges) ||
           lookupBinaryProperty(name, aNegate, aRanges, aStrings);
    } else {
      const UProperty property = exactProperty(name);
      ok = false;
      // With '=' only General_Category, Script and Script_Extensions are accepted, as in
      // \p{Script=Greek}.
      if (property == UCHAR_GENERAL_CATEGORY || property == UCHAR_GENERAL_CATEGORY_MASK) {
        ok = lookupPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, value, aNegate, aRanges, aStrings);
      } else if (property == UCHAR_SCRIPT || property == UCHAR_SCRIPT_EXTENSIONS) {
        ok = lookupPropertyValue(property, value, aNegate, aRanges, aStrings);
      }
    }
    if (!ok) {
      reportError(error);
      return;
    }
    advance();
  }

  static bool AliasMatches(const char* aName, UProperty aProperty, int32_t aValue, bool aIsValue) {
    // ICU matches names loosely, ignoring case, spaces, hyphens and underscores, while ECMAScript
    // wants the exact spelling. Each alias is therefore compared byte for byte: \p{Lu} passes and
    // \p{lu} does not.
    for (int choice = 0;; ++choice) {
      const char* alias =
          aIsValue ? u_getPropertyValueName(aProperty, aValue, UPropertyNameChoice(choice))
                   : u_getPropertyName(aProperty, UPropertyNameChoice(choice));
      if (!alias) {
        // Choices 0 and 1 are the short and long names, either of which may be missing. From 2 on,
        // a null marks the end of the list.
        if (choice < 2) continue;  // some choices are absent for a name
        return false;
      }
      if (!strcmp(alias, aName)) return true;
    }
  }

  static UProperty exactProperty(const char* aName) {
    const UProperty property = u_getPropertyEnum(aName);
    if (property == UCHAR_INVALID_CODE) return UCHAR_INVALID_CODE;
    return AliasMatches(aName, property, 0, false) ? property : UCHAR_INVALID_CODE;
  }

  static bool isSupportedBinaryProperty(UProperty aProperty, bool aUnicodeSets) {
    const int p = int(aProperty);
    // The numbers are values of ICU's UProperty enum. Those from 65 to 71 pass only in v-mode, and
    // lookupBinaryProperty refuses to negate them; the listed ones are refused in all modes.
    if (p < 0 || p > 71) return false;
    if (p >= 65) return aUnicodeSets;
    switch (p) {
      case 9:
      case 12:
      case 14:
      case 34:
      case 37:
      case 38:
      case 39:
      case 40:
      case 41:
      case 44:
      case 45:
      case 46:
      case 47:
      case 48:
      case 63:
        return false;
      default:
        return true;
    }
  }

  bool lookupPropertyValue(UProperty aProperty, const char* aValue, bool aNegate,
                           RangeList* aRanges, ClassStrings* aStrings) {
    // Script_Extensions has no value names of its own in ICU, so the name is looked up under
    // Script. The set below is still built from the property that was asked for.
    const UProperty valueProperty = aProperty == UCHAR_SCRIPT_EXTENSIONS ? UCHAR_SCRIPT : aProperty;
    const int32_t v = u_getPropertyValueEnum(valueProperty, aValue);
    if (v == UCHAR_INVALID_CODE) return false;
    if (!AliasMatches(aValue, valueProperty, v, true)) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set;
    set.applyIntPropertyValue(aProperty, v, status);
    if (U_FAILURE(status) || set.isEmpty()) return false;
    return fillFromSet(set, aNegate, aRanges, aStrings);
  }

  bool fillFromSet(icu::UnicodeSet& aSet, bool aNegate, RangeList* aRanges,
                   ClassStrings* aStrings) {
    // Strings are copied out first because removeAllStrings below discards them.
    if (aStrings && aSet.hasStrings()) addSetStrings(aSet, aStrings);
    // Case closure has to precede the complement. With flags v and i, \P{Lu} then excludes
    // lower-case partners too; complementing first and closing afterwards would bring both cases
    // back.
    if (unicodeSets() && ignoreCase()) {
      aSet.closeOver(USET_CASE_INSENSITIVE);
    }
    // Closing over case can add multi-character strings, which have no place among the ranges.
    aSet.removeAllStrings();
    if (aNegate) aSet.complement();
    for (int32_t i = 0; i < aSet.getRangeCount(); ++i) {
      aRanges->Add(CodePointRange{uint32_t(aSet.getRangeStart(i)), uint32_t(aSet.getRangeEnd(i))},
                   mZone);
    }
    return true;
  }

  void addSetStrings(const icu::UnicodeSet& aSet, ClassStrings* aStrings);

  bool lookupSpecialName(const char* aName, bool aNegate, RangeList* aRanges) {
    if (!strcmp(aName, "Any")) {
      // \P{Any} is a valid name for an empty set, so it adds no range and still reports success.
      if (!aNegate) aRanges->Add(CodePointRange{0, kMaxCodePoint}, mZone);
      return true;
    }
    if (!strcmp(aName, "ASCII")) {
      aRanges->Add(aNegate ? CodePointRange{0x80, kMaxCodePoint} : CodePointRange{0, 0x7F}, mZone);
      return true;
    }
    if (!strcmp(aName, "Assigned")) {
      // Assigned is the complement of the category Unassigned, so the negation is passed inverted.
      return lookupPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, "Unassigned", !aNegate, aRanges,
                                 nullptr);
    }
    return add_case_change_property_ranges(aRanges, mZone, aName, aNegate,
                                           unicodeSets() && ignoreCase());
  }

  bool lookupBinaryProperty(const char* aName, bool aNegate, RangeList* aRanges,
                            ClassStrings* aStrings) {
    const UProperty property = exactProperty(aName);
    if (property == UCHAR_INVALID_CODE || !isSupportedBinaryProperty(property, unicodeSets())) {
      return false;
    }
    if (int(property) >= 65) {
      // A set that contains strings has no complement, so \P is refused for these properties.
      if (aNegate) return false;
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeSet set;
      set.applyIntPropertyValue(property, 1, status);
      if (U_FAILURE(status) || set.isEmpty()) return false;
      return fillFromSet(set, false, aRanges, aStrings);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set;
    // In v-mode the positive set is fetched and fillFromSet negates it after closing over case.
    // Otherwise ICU is asked directly for the code points with value 0, and false is passed on so
    // that the set is not negated twice.
    if (unicodeSets()) {
      set.applyIntPropertyValue(property, 1, status);
      if (U_FAILURE(status)) return false;
      return fillFromSet(set, aNegate, aRanges, aStrings);
    }
    set.applyIntPropertyValue(property, aNegate ? 0 : 1, status);
    if (U_FAILURE(status)) return false;
    return fillFromSet(set, false, aRanges, aStrings);
  }

  // ---- classes ---------------------------------------------------------------------------------
  // Current is '['.
  SyntaxNode* readClass() {
    // Reads a class up to and including its ']'. With the v flag it hands over to
    // readClassSetExpression, which comes back here for nested classes.
    advance();
    bool negated = false;
    if (current() == '^') {
      negated = true;
      advance();
    }
    RangeList* ranges = mZone->Make<RangeList>(mZone, 2);
    if (unicodeSets()) return readClassSetExpression(negated, ranges);
    // [] matches nothing and [^] matches any character. Both are legal, so an immediate ']' closes
    // the class.
    if (current() == ']') {
      advance();
      return NewClassRanges(mZone, ranges, negated ? kClassNegated : 0);
    }
    const bool addCase = unicode() && ignoreCase();
    while (hasMore() && current() != ']') {
      uint32_t c1 = 0;
      bool escape1 = false;
      readClassAtom(ranges, addCase, &c1, &escape1);
      if (mFailed) return nullptr;
      if (current() == '-') {
        advance();
        // Leaves the loop at the end of the pattern, and the check for ']' below reports the class
        // as unterminated.
        if (!hasMore() && current() == kEndMarker) break;
        // A '-' right before ']' is a literal: [a-] holds 'a' and '-'.
        if (current() == ']') {
          if (!escape1) ranges->Add(CodePointRange{c1, c1}, mZone);
          ranges->Add(CodePointRange{'-', '-'}, mZone);
          break;
        }
        uint32_t c2 = 0;
        bool escape2 = false;
        readClassAtom(ranges, addCase, &c2, &escape2);
        if (mFailed) return nullptr;
        // A set cannot be the end of a range. Unicode mode makes that an error; otherwise the '-'
        // becomes a literal, so [\d-x] holds the digits, '-' and 'x'. The ranges of the escape
        // itself were already added by readClassAtom.
        if (escape1 || escape2) {
          if (unicode()) {
            reportError(RegExpErrorCode::ClassEscapeInRange);
            return nullptr;
          }
          if (!escape1) ranges->Add(CodePointRange{c1, c1}, mZone);
          ranges->Add(CodePointRange{'-', '-'}, mZone);
          if (!escape2) ranges->Add(CodePointRange{c2, c2}, mZone);
          continue;
        }
        if (c1 > c2) {
          reportError(RegExpErrorCode::ClassRangeOutOfOrder);
          return nullptr;
        }
        ranges->Add(CodePointRange{c1, c2}, mZone);
      } else if (!escape1) {
        ranges->Add(CodePointRange{c1, c1}, mZone);
      }
    }
    if (mFailed) return nullptr;
    if (current() != ']') {
      reportError(RegExpErrorCode::UnterminatedClass);
      return nullptr;
    }
    advance();
    return NewClassRanges(mZone, ranges, negated ? kClassNegated : 0);
  }

  // Reads one class member. A single character goes to aChar; a set such as \d goes straight into
  // aRanges with aIsEscape true, and then aChar is not written.
  void readClassAtom(RangeList* aRanges, bool aAddCase, uint32_t* aChar, bool* aIsEscape) {
    *aIsEscape = false;
    const uint32_t c = current();
    if (c != '\\') {
      advance();
      *aChar = c;
      return;
    }
    advance();
    const uint32_t e = current();
    if (e == kEndMarker && !hasMore()) {
      reportError(RegExpErrorCode::EscapeAtEnd);
      return;
    }
    switch (e) {
      // Inside a class \b is backspace, not a word boundary.
      case 'b':
        advance();
        *aChar = 8;
        return;
      case '-':
        if (unicode()) {
          advance();
          *aChar = '-';
          return;
        }
        break;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        advance();
        AddStandardClass(char(e), aRanges, aAddCase, mZone);
        *aIsEscape = true;
        return;
      case 'p':
      case 'P':
        if (unicode()) {
          readPropertyEscape(e == 'P', aRanges, nullptr, true);
          *aIsEscape = true;
          return;
        }
        break;
      default:
        break;
    }
    bool escaped = false;
    *aChar = readCharacterEscape(true, &escaped);
  }

  // ---- class-set expressions (v) ---------------------------------------------------------------
  void addClassSetRange(RangeList* aRanges, uint32_t aFrom, uint32_t aTo) {
    if (!ignoreCase()) {
      aRanges->Add(CodePointRange{aFrom, aTo}, mZone);
    } else {
      // The equivalents are computed on a list with just the new range, so ranges already present
      // are not expanded again.
      RangeList* fresh = mZone->Make<RangeList>(mZone, 2);
      fresh->Add(CodePointRange{aFrom, aTo}, mZone);
      AddUnicodeCaseEquivalents(fresh, mZone);
      for (const CodePointRange& r : *fresh) aRanges->Add(r, mZone);
    }
    CanonicalizeRanges(aRanges);
  }

  // Tells whether an operand can match something other than a single character, which a negated
  // class may not. Nested classes carry the answer from their own parse.
  static bool MayContainStrings(ClassOperandKind aKind, SyntaxNode* aNode) {
    switch (aKind) {
      case ClassOperandKind::Character:
      case ClassOperandKind::Range:
        return false;
      case ClassOperandKind::StringDisjunction:
      case ClassOperandKind::ClassEscape:
        return aNode && aNode->strings && !aNode->strings->isEmpty();
      case ClassOperandKind::NestedClass:
        return aNode->kind == SyntaxKind::ClassSetExpression && aNode->mayContainStrings;
    }
    HLV_CRASH("unreachable code");
  }

  uint32_t readClassSetCharacter() {
    const uint32_t c = current();
    if (c == '\\') {
      advance();
      if (current() == kEndMarker && !hasMore()) {
        reportError(RegExpErrorCode::EscapeAtEnd);
        return 0;
      }
      if (current() == 'b') {
        advance();
        return 8;
      }
      bool escaped = false;
      return readCharacterEscape(true, &escaped);
    }
    // In v-mode these characters have to be escaped to stand for themselves, unlike in the older
    // class syntax.
    if (IsClassSetSyntaxCharacter(c)) {
      reportError(RegExpErrorCode::BadClassSetCharacter);
      return 0;
    }
    if (IsClassSetReservedDouble(c) && next() == c) {
      reportError(RegExpErrorCode::BadClassSetOperation);
      return 0;
    }
    advance();
    return c;
  }

  // Returns a node only for a nested class.
  SyntaxNode* readClassSetOperand(ClassOperandKind* aKind, RangeList* aRanges,
                                  ClassStrings* aStrings, uint32_t* aChar) {
    // Reads one operand and reports its kind. Escapes and \q{...} add to the lists passed in, a
    // nested class comes back as a node, and a single character is only stored in aChar, because
    // it may turn out to start a range.
    const uint32_t c = current();
    if (c == '[') {
      *aKind = ClassOperandKind::NestedClass;
      return readClass();
    }
    if (c == '\\') {
      const uint32_t e = next();
      if (e == 'q') {
        *aKind = ClassOperandKind::StringDisjunction;
        advanceBy(2);
        if (current() != '{') {
          reportError(RegExpErrorCode::BadEscape);
          return nullptr;
        }
        advance();
        ZoneList<uint32_t>* string = mZone->Make<ZoneList<uint32_t>>(mZone, 2);
        // Strings of one code point are plain characters and go to the ranges; the others, the
        // empty one included, go to the string list. \q{abc|d|} gives the strings "abc" and "" and
        // the range d..d.
        auto finish = [&](ZoneList<uint32_t>* s) {
          if (s->length() == 1) {
            aRanges->Add(CodePointRange{(*s)[0], (*s)[0]}, mZone);
          } else {
            InsertString(aStrings, s, StringNode(mZone, mFlags, s), mZone);
          }
        };
        while (current() != '}') {
          if (!hasMore() && current() == kEndMarker) {
            reportError(RegExpErrorCode::UnterminatedClass);
            return nullptr;
          }
          if (current() == '|') {
            advance();
            finish(string);
            string = mZone->Make<ZoneList<uint32_t>>(mZone, 2);
            continue;
          }
          uint32_t cp = readClassSetCharacter();
          if (mFailed) return nullptr;
          // Folding makes strings that differ only in case share a key, so InsertString keeps one
          // of them.
          if (ignoreCase()) cp = SimpleFold(cp);
          string->Add(cp, mZone);
        }
        finish(string);
        CanonicalizeRanges(aRanges);
        advance();
        return nullptr;
      }
      if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
        *aKind = ClassOperandKind::ClassEscape;
        advanceBy(2);
        AddStandardClass(char(e), aRanges, ignoreCase(), mZone);
        return nullptr;
      }
      if (e == 'p' || e == 'P') {
        *aKind = ClassOperandKind::ClassEscape;
        // Moves by one, not two, because readPropertyEscape expects 'p' or 'P' to be current.
        advance();
        readPropertyEscape(e == 'P', aRanges, aStrings, true);
        return nullptr;
      }
    }
    *aKind = ClassOperandKind::Character;
    *aChar = readClassSetCharacter();
    return nullptr;
  }

  SyntaxNode* wrapOperand(RangeList* aRanges, ClassStrings* aStrings) {
    CanonicalizeRanges(aRanges);
    return NewClassSetOperand(mZone, aRanges, aStrings);
  }

  // Gives the operand lists of its own. Intersection and subtraction need their operands apart,
  // whereas a union can collect them in shared lists.
  SyntaxNode* readClassSetOperandNode(ClassOperandKind* aKind) {
    RangeList* ranges = mZone->Make<RangeList>(mZone, 1);
    ClassStrings* strings = mZone->Make<ClassStrings>(mZone, 1);
    uint32_t c = 0;
    SyntaxNode* node = readClassSetOperand(aKind, ranges, strings, &c);
    if (mFailed) return nullptr;
    if (node) return node;
    if (*aKind == ClassOperandKind::Character) addClassSetRange(ranges, c, c);
    return wrapOperand(ranges, strings);
  }

  // Reads a v-mode class after '[' and an optional '^'. What follows the first operand fixes the
  // operation: "&&" for intersection, "--" for subtraction, anything else for union. Operations
  // cannot be mixed at one level, so [a&&b--c] is an error.
  SyntaxNode* readClassSetExpression(bool aNegated, RangeList* aRanges) {
    if (current() == ']') {
      advance();
      return NewEmptyClassSetExpression(mZone, aNegated);
    }
    ClassStrings* strings = mZone->Make<ClassStrings>(mZone, 1);
    ClassOperandKind kind;
    uint32_t c = 0;
    SyntaxNode* first = readClassSetOperand(&kind, aRanges, strings, &c);
    if (mFailed) return nullptr;
    const bool intersection = current() == '&' && next() == '&';
    const bool subtraction = current() == '-' && next() == '-';
    if (intersection || subtraction) {
      if (!first) {
        if (kind == ClassOperandKind::Character) addClassSetRange(aRanges, c, c);
        first = wrapOperand(aRanges, strings);
      }
      NodeList* operands = mZone->Make<NodeList>(mZone, 2);
      operands->Add(first, mZone);
      bool mayContainStrings = MayContainStrings(kind, first);
      // A difference can contain strings only if its first operand does, so this can be decided
      // before the others are read.
      if (subtraction && aNegated && mayContainStrings) {
        reportError(RegExpErrorCode::NegatedClassWithStrings);
        return nullptr;
      }
      const uint32_t op = intersection ? '&' : '-';
      while (hasMore() && current() != ']') {
        if (!(current() == op && next() == op)) {
          reportError(RegExpErrorCode::BadClassSetOperation);
          return nullptr;
        }
        advanceBy(2);
        // Rejects "&&&", where the third '&' would otherwise be read as an operand.
        if (intersection && current() == '&') {
          reportError(RegExpErrorCode::BadClassSetCharacter);
          return nullptr;
        }
        ClassOperandKind k;
        SyntaxNode* operand = readClassSetOperandNode(&k);
        if (mFailed) return nullptr;
        // An intersection has strings only if all its operands do. One operand without them
        // settles it, which is why the negation check for this case waits until after the loop.
        if (intersection && !MayContainStrings(k, operand)) mayContainStrings = false;
        operands->Add(operand, mZone);
      }
      if (current() != ']') {
        reportError(RegExpErrorCode::UnterminatedClass);
        return nullptr;
      }
      if (intersection && aNegated && mayContainStrings) {
        reportError(RegExpErrorCode::NegatedClassWithStrings);
        return nullptr;
      }
      advance();
      return NewClassSetExpression(
          mZone, intersection ? ClassSetOperation::Intersection : ClassSetOperation::Subtraction,
          aNegated, mayContainStrings, operands);
    }
    // Union.
    NodeList* operands = mZone->Make<NodeList>(mZone, 2);
    bool mayContainStrings = false;
    RangeList* ranges = aRanges;
    if (first) {
      operands->Add(first, mZone);
      mayContainStrings = MayContainStrings(kind, first);
    }
    // The latest character is held back in pending until the next step shows whether a '-'
    // follows. In [a-z] the 'a' is not added alone; it becomes the lower end of the range.
    ClassOperandKind last = kind;
    uint32_t pending = c;
    while (hasMore() && current() != ']') {
      if (current() == '-') {
        if (next() == '-') {
          reportError(RegExpErrorCode::BadClassSetOperation);
          return nullptr;
        }
        // Only a single character can start a range, so [\d-z] and [a-c-e] both fail here.
        if (last != ClassOperandKind::Character) {
          reportError(RegExpErrorCode::ClassEscapeInRange);
          return nullptr;
        }
        advance();
        ClassOperandKind k;
        uint32_t to = 0;
        SyntaxNode* node = readClassSetOperand(&k, ranges, strings, &to);
        if (mFailed) return nullptr;
        if (k != ClassOperandKind::Character || node) {
          reportError(RegExpErrorCode::ClassEscapeInRange);
          return nullptr;
        }
        if (pending > to) {
          reportError(RegExpErrorCode::ClassRangeOutOfOrder);
          return nullptr;
        }
        addClassSetRange(ranges, pending, to);
        last = ClassOperandKind::Range;
        continue;
      }
      // No '-' followed, so the held-back character stands alone and is added before the next
      // operand is read.
      if (last == ClassOperandKind::Character) addClassSetRange(ranges, pending, pending);
      ClassOperandKind k;
      uint32_t ch = 0;
      SyntaxNode* node = readClassSetOperand(&k, ranges, strings, &ch);
      if (mFailed) return nullptr;
      if (node) {
        // Characters and strings gathered so far become an operand ahead of the nested class. New
        // lists are then needed because the wrapped node keeps the old ones.
        if (!ranges->isEmpty() || !strings->isEmpty()) {
          operands->Add(wrapOperand(ranges, strings), mZone);
          mayContainStrings = mayContainStrings || !strings->isEmpty();
          ranges = mZone->Make<RangeList>(mZone, 2);
          strings = mZone->Make<ClassStrings>(mZone, 1);
        }
        mayContainStrings = mayContainStrings || MayContainStrings(k, node);
        operands->Add(node, mZone);
      }
      last = k;
      pending = ch;
    }
    if (current() != ']') {
      reportError(RegExpErrorCode::UnterminatedClass);
      return nullptr;
    }
    advance();
    // The loop ended with a character still held back, as for the 'b' in [ab].
    if (last == ClassOperandKind::Character) addClassSetRange(ranges, pending, pending);
    if (!ranges->isEmpty() || !strings->isEmpty()) {
      mayContainStrings = mayContainStrings || !strings->isEmpty();
      operands->Add(wrapOperand(ranges, strings), mZone);
    }
    if (aNegated && mayContainStrings) {
      reportError(RegExpErrorCode::NegatedClassWithStrings);
      return nullptr;
    }
    // Happens when each operand was empty without being a nested class, as in [\P{Any}].
    if (operands->isEmpty()) return NewEmptyClassSetExpression(mZone, aNegated);
    return NewClassSetExpression(mZone, ClassSetOperation::Union, aNegated, mayContainStrings,
                                 operands);
  }

  Zone* mZone;
  const CharT* mInput;
  int32_t mLength;
  RegExpFlags mFlags;
  // Lowest permitted native stack position; the stack is taken to grow downwards.
  uintptr_t mStackLimit;
  RegExpErrorCode mError = RegExpErrorCode::None;
  int32_t mErrorPosition = -1;
  // Capture nodes by index, with capture n in slot n - 1. Created on demand by captureAt, so it
  // can be null or shorter than mCapturesStarted.
  NodeList* mCaptures = nullptr;
  ZoneList<NamedEntry>* mNamed = nullptr;
  // References by name that await bindNamedBackReferences; null if there are none.
  NodeList* mNamedBackReferences = nullptr;
  uint32_t mCurrent = kEndMarker;
  bool mForceUnicode = false;
  // Index of the next unit to load, or mLength + 1 once the end marker has been loaded.
  int32_t mNext = 0;
  int32_t mCapturesStarted = 0;
  // Total number of captures in the pattern. Meaningful only when mScannedForCaptures is true.
  int32_t mCaptureCount = 0;
  int32_t mQuantifierCount = 0;
  int32_t mLookaroundCount = 0;
  bool mHasMore = true;
  bool mSimple = false;
  bool mContainsAnchor = false;
  bool mScannedForCaptures = false;
  // Set by openGroup or by the scan ahead. False is conclusive only after a scan.
  bool mHasNamedCaptures = false;
  bool mFailed = false;
  // These four switches are copied from the global options once, so they stay constant during a
  // parse.
  bool mModifiers;
  bool mDuplicateNames;
  bool mBufferBoundaries;
  bool mPossessive;
};

template <typename CharT>
void Parser<CharT>::addSetStrings(const icu::UnicodeSet& aSet, ClassStrings* aStrings) {
  icu::UnicodeSetIterator it(aSet);
  while (it.next()) {
    // The iterator also yields the code point ranges, which fillFromSet copies itself.
    if (!it.isString()) continue;
    const icu::UnicodeString& s = it.getString();
    ZoneList<uint32_t>* key = mZone->Make<ZoneList<uint32_t>>(mZone, 4);
    // Two versions of the string: the folded key decides order and duplicates, while the node is
    // built from the code points as ICU gives them.
    ZoneList<uint32_t>* raw = mZone->Make<ZoneList<uint32_t>>(mZone, 4);
    for (int32_t i = 0; i < s.length();) {
      const UChar32 cp = s.char32At(i);
      // Steps over two units for a supplementary code point, so its trail is not read again as a
      // character.
      i += U16_LENGTH(cp);
      raw->Add(uint32_t(cp), mZone);
      key->Add(ignoreCase() ? SimpleFold(uint32_t(cp)) : uint32_t(cp), mZone);
    }
    InsertString(aStrings, key, StringNode(mZone, mFlags, raw), mZone);
  }
}

template <typename CharT>
bool ParsePattern(Zone* aZone, uintptr_t aStackLimit, const CharT* aChars, int32_t aLength,
                  RegExpFlags aFlags, RegExpParseResult* aResult) {
  // The parser lives only for this call. The tree and the names it refers to are in the zone and
  // stay valid as long as the zone does.
  Parser<CharT> parser(aZone, aStackLimit, aChars, aLength, aFlags);
  return parser.Parse(aResult);
}

}  // namespace

bool ParseLatin1Pattern(Zone* aZone, uintptr_t aStackLimit, const uint8_t* aChars, int32_t aLength,
                        RegExpFlags aFlags, RegExpParseResult* aResult) {
  return ParsePattern(aZone, aStackLimit, aChars, aLength, aFlags, aResult);
}

bool ParseTwoBytePattern(Zone* aZone, uintptr_t aStackLimit, const char16_t* aChars,
                         int32_t aLength, RegExpFlags aFlags, RegExpParseResult* aResult) {
  return ParsePattern(aZone, aStackLimit, aChars, aLength, aFlags, aResult);
}

}  // namespace js::irregexp
