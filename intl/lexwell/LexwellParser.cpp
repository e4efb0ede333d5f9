/*
 * Parses Lexwell source text into entries from left to right, and compares parsed patterns.
 * LexwellResource::Create runs a Parser over the source held by the resource; Run reads one
 * message or term at a time, and ParsePattern, ParsePlaceable and ParseInline call one another for
 * nested content. A failed rule returns false up to Run, which keeps the broken stretch as Junk
 * and resumes at the next line that can start an entry. Literal values and variant keys are views
 * into the resource's source, so they must not outlive it.
 */
#include "intl/lexwell/LexwellParser.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace halvane::lexwell {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsCalleeChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-'; }

constexpr char kLineEndRange[] = "\n | \r\n";

// Where a piece of text begins, which decides what its leading spaces mean: on the line of the "="
// or "]" they are already skipped, on a later line they are indentation, and after a placeable
// they are content.
enum class Role : uint8_t { InitialLineStart, LineStart, Continuation };

// mPos is the next unread byte and never passes the end of mSrc. A Parse method that returns false
// has called Fail and leaves mPos wherever reading stopped, so the caller that recovers (Run or
// ParseAttributes) must set it anew.
class Parser {
 public:
  explicit Parser(std::string_view aSrc) : mSrc(aSrc) {}

  void Run(std::vector<Entry>& aEntries, std::vector<ParserError>* aErrors) {
    aEntries.reserve(6);
    SkipBlankBlock();
    while (mPos < mSrc.size()) {
      size_t entryStart = mPos;
      if (mSrc[mPos] == '#') {
        SkipComment();
      } else {
        Entry entry;
        // A failure returns without lowering mDepth again, so the depth is reset along with the
        // error flag; otherwise one bad entry would use up nesting room of the next.
        mFailed = false;
        mDepth = 0;
        bool ok = mSrc[mPos] == '-' ? ParseTerm(entry) : ParseMessage(entry);
        if (ok) {
          aEntries.push_back(std::move(entry));
        } else {
          // The search starts where the error was found, but at least one byte past the entry's
          // start. Without that minimum, an entry failing on its first byte would be tried again
          // forever.
          size_t end = JunkEnd(std::max(mDetected, entryStart + 1));
          mError.slice = {entryStart, end};
          Entry junk;
          junk.kind = Entry::Kind::Junk;
          junk.junk = mSrc.substr(entryStart, end - entryStart);
          aEntries.push_back(std::move(junk));
          if (aErrors) {
            aErrors->push_back(std::move(mError));
          }
          mError = ParserError();
          mPos = end;
        }
      }
      SkipBlankBlock();
    }
  }

 private:
  // Past the end this gives NUL, which a source may also contain, so a caller that must tell the
  // two apart checks mPos as well.
  char At(size_t i) const { return i < mSrc.size() ? mSrc[i] : '\0'; }
  bool Is(char c) const { return mPos < mSrc.size() && mSrc[mPos] == c; }

  // Keeps the first error of an entry and ignores later ones, since the first is nearest the
  // cause. It always returns false so that callers can return its result. aAt also becomes the
  // point from which JunkEnd searches.
  bool Fail(ErrorKind aKind, size_t aAt, std::string aPayload = {}) {
    if (!mFailed) {
      mFailed = true;
      mError.kind = aKind;
      mError.pos = {aAt, aAt + 1};
      mError.payload = std::move(aPayload);
      mDetected = aAt;
    }
    return false;
  }

  // Finds the next line start at or after aFrom that begins with a letter, "#" or "-". Lines the
  // parser had already read past are not revisited: in "a = {\nb = x\n" the placeable takes b as a
  // reference and fails at the "=" at offset 8, after b's line start at 6, so both lines become
  // one Junk.
  size_t JunkEnd(size_t aFrom) const {
    size_t i = aFrom;
    if (i > mSrc.size()) {
      i = mSrc.size();
    }
    for (; i < mSrc.size(); ++i) {
      if (i == 0 || mSrc[i - 1] == '\n') {
        char c = mSrc[i];
        if (IsLetter(c) || c == '#' || c == '-') {
          return i;
        }
      }
    }
    return mSrc.size();
  }

  void SkipSpaces() {
    while (Is(' ')) {
      ++mPos;
    }
  }
  // One line end: LF, or CR LF.
  bool SkipLineEnd() {
    if (Is('\n')) {
      ++mPos;
      return true;
    }
    // A CR with no LF after it is not a line end and is left for the caller.
    if (Is('\r') && At(mPos + 1) == '\n') {
      mPos += 2;
      return true;
    }
    return false;
  }
  bool IsLineEnd() const {
    return Is('\n') || (Is('\r') && At(mPos + 1) == '\n');
  }
  void SkipBlanks() {
    for (;;) {
      if (Is(' ')) {
        ++mPos;
      } else if (!SkipLineEnd()) {
        return;
      }
    }
  }
  // Skips whole blank lines only. On the first line with content it goes back to the line's start,
  // because ParsePattern and ParseAttributes need the indentation; at the top level an indented
  // line therefore cannot start an entry and becomes Junk.
  void SkipBlankBlock() {
    for (;;) {
      size_t lineStart = mPos;
      SkipSpaces();
      if (!SkipLineEnd()) {
        mPos = lineStart;
        return;
      }
    }
  }
  // Takes consecutive lines starting with "#" together and records nothing of them.
  void SkipComment() {
    for (;;) {
      while (mPos < mSrc.size() && mSrc[mPos] != '\n') {
        ++mPos;
      }
      if (mPos < mSrc.size()) {
        ++mPos;  // the LF
      }
      if (!Is('#')) {
        return;
      }
    }
  }

  bool Expect(char c) {
    if (!Is(c)) {
      return Fail(ErrorKind::ExpectedToken, mPos, std::string(1, c));
    }
    ++mPos;
    return true;
  }

  bool ParseIdentifier(Identifier& aOut) {
    if (!IsLetter(At(mPos)) || mPos >= mSrc.size()) {
      return Fail(ErrorKind::ExpectedCharRange, mPos, "a-zA-Z");
    }
    size_t start = mPos++;
    while (mPos < mSrc.size()) {
      char c = mSrc[mPos];
      if (!(IsLetter(c) || IsDigit(c) || c == '_' || c == '-')) {
        break;
      }
      ++mPos;
    }
    aOut.name = mSrc.substr(start, mPos - start);
    return true;
  }

  bool ParseMessage(Entry& aEntry) {
    size_t start = mPos;
    aEntry.kind = Entry::Kind::Message;
    if (!ParseIdentifier(aEntry.id)) {
      return false;
    }
    SkipSpaces();
    if (!Expect('=')) {
      return false;
    }
    std::optional<Pattern> value;
    if (!ParsePattern(value)) {
      return false;
    }
    aEntry.value = std::move(value);
    SkipBlankBlock();
    ParseAttributes(aEntry.attributes);
    if (!aEntry.value && aEntry.attributes.empty()) {
      // ParseAttributes has restored the error state, so this Fail is the first and is recorded.
      // The position is then widened from a single byte to the whole entry, and the junk search
      // moved to the end of what was read.
      Fail(ErrorKind::ExpectedMessageField, start, std::string(aEntry.id.name));
      mError.pos = {start, mPos};
      mDetected = mPos;
      return false;
    }
    return true;
  }

  bool ParseTerm(Entry& aEntry) {
    size_t start = mPos;
    aEntry.kind = Entry::Kind::Term;
    ++mPos;  // "-"
    if (!ParseIdentifier(aEntry.id)) {
      return false;
    }
    SkipSpaces();
    if (!Expect('=')) {
      return false;
    }
    SkipSpaces();
    std::optional<Pattern> value;
    if (!ParsePattern(value)) {
      return false;
    }
    SkipBlankBlock();
    ParseAttributes(aEntry.attributes);
    // Unlike a message, a term needs a value even when it has attributes. The attributes are read
    // first all the same, so that the error range and the Junk cover them too.
    if (!value) {
      aEntry.attributes.clear();
      Fail(ErrorKind::ExpectedTermField, start, std::string(aEntry.id.name));
      mError.pos = {start, mPos};
      mDetected = mPos;
      return false;
    }
    aEntry.value = std::move(value);
    return true;
  }

  // Reads attribute lines until one does not parse, then returns to the start of that line,
  // keeping the attributes before it. In "a = x\n .b\n" the message a survives without attributes,
  // and Run then turns the " .b" line into Junk with an error of its own. An attribute without a
  // value counts as not parsed.
  void ParseAttributes(std::vector<Attribute>& aOut) {
    for (;;) {
      size_t lineStart = mPos;
      SkipSpaces();
      Attribute attr;
      bool ok = false;
      if (Is('.')) {
        ++mPos;
        ParserError saved = mError;
        bool failed = mFailed;
        size_t detected = mDetected;
        std::optional<Pattern> value;
        if (ParseIdentifier(attr.id)) {
          SkipSpaces();
          if (Expect('=') && ParsePattern(value) && value) {
            attr.value = std::move(*value);
            ok = true;
          }
        }
        // Errors met while reading attributes are not recorded.
        mError = saved;
        // mDepth may stay raised after a failed attribute, which does no harm: the loop ends here
        // and Run resets it before the next entry.
        mFailed = failed;
        mDetected = detected;
      }
      if (!ok) {
        mPos = lineStart;
        return;
      }
      aOut.push_back(std::move(attr));
    }
  }

  // A slice of source waiting to be trimmed. The range includes the indentation and any LF it ends
  // with; indent is the number of leading spaces for a LineStart piece and 0 for the others.
  // Trimming has to wait, because the common indent is known only after the last line.
  struct PendingText {
    size_t start;
    size_t end;
    size_t indent;
    Role role;
    bool blank;
  };

  // aOut stays empty when the pattern is absent.
  bool ParsePattern(std::optional<Pattern>& aOut) {
    struct Item {
      bool placeable;
      PendingText text;
      std::unique_ptr<Expression> expr;
    };
    // Works in two passes: the loop collects placeables and raw text lines along with the smallest
    // indent, then the second part cuts that indent and the trailing blanks. With lines indented
    // by 4 and 6 spaces holding "a" and "b", the common indent is 4 and the texts become "a\n" and
    // "  b".
    std::vector<Item> items;
    std::optional<size_t> commonIndent;
    Role role;

    SkipSpaces();
    // With nothing after the "=", the value starts on a later line, and that line's indentation
    // counts towards the common indent. Text on the first line itself takes no part in it.
    if (IsLineEnd()) {
      SkipLineEnd();
      SkipBlankBlock();
      role = Role::LineStart;
    } else {
      role = Role::InitialLineStart;
    }

    while (mPos < mSrc.size()) {
      if (mSrc[mPos] == '{') {
        if (role == Role::LineStart) {
          // Reached only for a "{" in the first column, as spaces before a brace go through the
          // text branch below. Column 0 makes the common indent 0, so the other lines keep all
          // their spaces.
          commonIndent = 0;
        }
        ++mPos;
        std::unique_ptr<Expression> expr;
        if (!ParsePlaceable(expr)) {
          return false;
        }
        items.push_back(Item{true, {}, std::move(expr)});
        role = Role::Continuation;
        continue;
      }
      size_t sliceStart = mPos;
      size_t indent = 0;
      if (role == Role::LineStart) {
        while (Is(' ')) {
          ++mPos;
        }
        indent = mPos - sliceStart;
        // Only spaces were left. They are consumed here, so Run does not find them and make Junk
        // of them.
        if (mPos >= mSrc.size()) {
          break;
        }
        char c = mSrc[mPos];
        // Text in the first column ends the pattern, as it belongs to the next entry or to the
        // enclosing select. An empty line does not end it.
        if (indent == 0) {
          if (c != '\r' && c != '\n') {
            break;
          }
        } else if (c == '.' || c == '*' || c == '[' || c == '}') {
          // An indented ".", "*", "[" or "}" opens an attribute or a variant or closes a select,
          // so it cannot begin a line of text. Going back to the line's start leaves the
          // indentation for the caller to skip.
          mPos = sliceStart;
          break;
        }
      }
      size_t scanFrom = mPos;
      size_t stop = mSrc.find_first_of("{}\n", scanFrom);
      PendingText text{sliceStart, 0, indent, role, true};
      Role next;
      if (stop == std::string_view::npos) {
        text.end = mSrc.size();
        mPos = mSrc.size();
        next = Role::Continuation;
      } else if (mSrc[stop] == '}') {
        // A "}" is accepted only as the first thing on a later line, where the checks above end
        // the pattern. The closing brace of a select therefore cannot share a line with its last
        // variant's value.
        return Fail(ErrorKind::UnbalancedClosingBrace, stop);
      } else if (mSrc[stop] == '\n') {
        if (stop > scanFrom && mSrc[stop - 1] == '\r') {
          // Drops the CR but stops before the LF, which the next round picks up as a piece of its
          // own. "a\r\n" thus gives the texts "a" and "\n", where "a\n" gives a single one.
          text.end = stop - 1;
          mPos = stop;
        } else {
          text.end = stop + 1;
          mPos = stop + 1;
        }
        next = Role::LineStart;
      } else {
        text.end = stop;
        mPos = stop;
        next = Role::Continuation;
      }
      // Blank: every byte before the terminator is a space.
      size_t contentEnd = text.end;
      if (contentEnd > text.start && mSrc[contentEnd - 1] == '\n') {
        --contentEnd;
      }
      for (size_t i = text.start; i < contentEnd; ++i) {
        if (mSrc[i] != ' ') {
          text.blank = false;
          break;
        }
      }
      bool endsWithLf = text.end > text.start && mSrc[text.end - 1] == '\n';
      // Blank lines are left out, or an empty line inside a paragraph would pull the common indent
      // down to 0.
      if (role == Role::LineStart && !text.blank) {
        commonIndent = commonIndent ? std::min(*commonIndent, indent) : indent;
      }
      // The piece dropped here is the indentation in front of a placeable that opens a line. Blank
      // lines ending in LF are kept, since they may lie between two paragraphs.
      if (!(role == Role::LineStart && text.blank && !endsWithLf)) {
        items.push_back(Item{false, text, nullptr});
      }
      role = next;
    }

    // Finishing.
    size_t lastSolid = items.size();
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].placeable || !items[i].text.blank) {
        lastSolid = i;
        break;
      }
    }
    // Neither a placeable nor text with content was found, so the pattern is absent, which is a
    // success. The callers decide whether a value was required.
    if (lastSolid == items.size()) {
      aOut.reset();
      return true;
    }
    items.resize(lastSolid + 1);
    Pattern pattern;
    pattern.elements.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      PatternElement element;
      if (items[i].placeable) {
        element.kind = PatternElement::Kind::Placeable;
        element.expression = std::move(items[i].expr);
      } else {
        PendingText& t = items[i].text;
        size_t start = t.start;
        if (t.role == Role::LineStart) {
          // A blank line may be indented less than the common indent, so the cut is limited to the
          // spaces it has: 2 spaces under a common indent of 4 leave just the line end. Without a
          // common indent the whole indentation goes.
          size_t cut = commonIndent ? std::min(t.indent, *commonIndent) : t.indent;
          start += cut;
        }
        size_t end = t.end;
        // Trailing spaces and line ends are removed from the final piece only; earlier ones
        // separate lines or stand before a placeable.
        if (i == lastSolid) {
          while (end > start &&
                 (mSrc[end - 1] == ' ' || mSrc[end - 1] == '\r' || mSrc[end - 1] == '\n')) {
            --end;
          }
        }
        element.kind = PatternElement::Kind::Text;
        element.text = mSrc.substr(start, end - start);
      }
      pattern.elements.push_back(std::move(element));
    }
    aOut = std::move(pattern);
    return true;
  }

  bool ParsePlaceable(std::unique_ptr<Expression>& aOut) {
    // Called with mPos just past the "{". The depth limit bounds the recursion, so deeply nested
    // input gives an error instead of exhausting the stack. The depth is lowered on success only.
    if (++mDepth > kMaxNesting) {
      return Fail(ErrorKind::NestingTooDeep, mPos > 0 ? mPos - 1 : 0);
    }
    SkipBlanks();
    auto expr = std::make_unique<Expression>();
    if (!ParseInline(expr->inlineExpr, false)) {
      return false;
    }
    SkipBlanks();
    InlineExpression& e = expr->inlineExpr;
    if (Is('-') && At(mPos + 1) == '>') {
      size_t arrow = mPos;
      using K = InlineExpression::Kind;
      // What may select is a string, a number, a variable, a function call or a term's attribute.
      // The error points at the "->", because the expression itself would be valid as a plain
      // placeable.
      if (e.kind == K::MessageReference) {
        return Fail(e.attribute ? ErrorKind::MessageAttributeAsSelector
                                : ErrorKind::MessageReferenceAsSelector,
                    arrow);
      }
      if (e.kind == K::TermReference && !e.attribute) {
        return Fail(ErrorKind::TermReferenceAsSelector, arrow);
      }
      if (e.kind == K::NestedPlaceable) {
        return Fail(ErrorKind::ExpectedSimpleExpressionAsSelector, arrow);
      }
      mPos += 2;
      SkipSpaces();
      // The variants must start on a new line: only spaces may stand between "->" and the line
      // end.
      if (!IsLineEnd()) {
        return Fail(ErrorKind::ExpectedCharRange, mPos, kLineEndRange);
      }
      SkipBlanks();
      expr->kind = Expression::Kind::Select;
      if (!ParseVariants(expr->variants)) {
        return false;
      }
    } else if (e.kind == InlineExpression::Kind::TermReference && e.attribute) {
      // -term.attr is accepted only in front of "->"; as plain output it is refused.
      return Fail(ErrorKind::TermAttributeAsPlaceable, mPos);
    }
    SkipSpaces();
    if (!Expect('}')) {
      return false;
    }
    --mDepth;
    aOut = std::move(expr);
    return true;
  }

  // Reads variants until something other than "*" or "[" follows, which the caller then requires
  // to be the closing "}". More than one "*" is an error, and so is none.
  bool ParseVariants(std::vector<Variant>& aOut) {
    aOut.reserve(2);
    bool seenDefault = false;
    while (Is('*') || Is('[')) {
      bool isDefault = false;
      if (Is('*')) {
        ++mPos;
        if (seenDefault) {
          return Fail(ErrorKind::MultipleDefaultVariants, mPos);
        }
        seenDefault = true;
        isDefault = true;
        if (!Is('[')) {
          return true;
        }
      }
      ++mPos;  // "["
      SkipBlanks();
      Variant variant;
      variant.isDefault = isDefault;
      // A key starting with "-" or a digit must be a number, since identifiers start with a
      // letter. It is kept as written, so [1] and [1.0] are different keys.
      if (Is('-') || IsDigit(At(mPos))) {
        variant.key.kind = VariantKey::Kind::NumberLiteral;
        if (!ParseNumber(variant.key.value)) {
          return false;
        }
      } else {
        Identifier id;
        if (!ParseIdentifier(id)) {
          return false;
        }
        variant.key.kind = VariantKey::Kind::Identifier;
        variant.key.value = id.name;
      }
      SkipBlanks();
      if (!Expect(']')) {
        return false;
      }
      std::optional<Pattern> value;
      if (!ParsePattern(value)) {
        return false;
      }
      if (!value) {
        return Fail(ErrorKind::MissingValue, mPos);
      }
      variant.value = std::move(*value);
      aOut.push_back(std::move(variant));
      // The pattern stops at the start of the next variant's line, so its indentation has to be
      // skipped before the loop tests for "*" or "[".
      SkipBlanks();
    }
    if (!seenDefault) {
      return Fail(ErrorKind::MissingDefaultVariant, mPos);
    }
    return true;
  }

  // Accepts an optional "-", digits and an optional fraction with at least one digit, and keeps
  // the text instead of converting it. This preserves "1.50", whose two fraction digits a double
  // would lose and LexwellValue::FromNumberText makes use of.
  bool ParseNumber(std::string_view& aOut) {
    size_t start = mPos;
    if (Is('-')) {
      ++mPos;
    }
    if (!IsDigit(At(mPos)) || mPos >= mSrc.size()) {
      return Fail(ErrorKind::ExpectedCharRange, mPos, "0-9");
    }
    while (mPos < mSrc.size() && IsDigit(mSrc[mPos])) {
      ++mPos;
    }
    if (Is('.')) {
      ++mPos;
      if (!IsDigit(At(mPos)) || mPos >= mSrc.size()) {
        return Fail(ErrorKind::ExpectedCharRange, mPos, "0-9");
      }
      while (mPos < mSrc.size() && IsDigit(mSrc[mPos])) {
        ++mPos;
      }
    }
    aOut = mSrc.substr(start, mPos - start);
    return true;
  }

  // Checks escapes but does not decode them: aOut is the raw text between the quotes, backslashes
  // included, so whoever uses the value must unescape it. Checking here is also what keeps \" from
  // ending the literal.
  bool ParseString(std::string_view& aOut) {
    ++mPos;  // opening quote
    size_t start = mPos;
    while (mPos < mSrc.size()) {
      char c = mSrc[mPos];
      if (c == '"') {
        aOut = mSrc.substr(start, mPos - start);
        ++mPos;
        return true;
      }
      if (c == '\n') {
        return Fail(ErrorKind::UnterminatedStringLiteral, mPos);
      }
      if (c == '\\') {
        size_t backslash = mPos;
        char n = At(mPos + 1);
        if (mPos + 1 < mSrc.size() && (n == '"' || n == '\\' || n == '{')) {
          mPos += 2;
          continue;
        }
        if (mPos + 1 < mSrc.size() && (n == 'u' || n == 'U')) {
          size_t want = n == 'u' ? 4 : 6;
          size_t first = mPos + 2;
          size_t i = first;
          while (i < first + want && i < mSrc.size() && IsHex(mSrc[i])) {
            ++i;
          }
          if (i < first + want) {
            size_t end = i < mSrc.size() ? i + 1 : mSrc.size();
            return Fail(ErrorKind::InvalidUnicodeEscapeSequence, i,
                        std::string(mSrc.substr(first, end - first)));
          }
          mPos = i;
          continue;
        }
        // The payload is the byte after the backslash in decimal: "110" for \n, or 32 when the
        // source ends there.
        unsigned code = mPos + 1 < mSrc.size() ? static_cast<unsigned char>(n) : 32;
        return Fail(ErrorKind::UnknownEscapeSequence, backslash, std::to_string(code));
      }
      ++mPos;
    }
    return Fail(ErrorKind::ExpectedToken, mPos, "\"");
  }

  // Picks the kind from the first byte. aLiteralOnly is set for the value of a named argument and
  // admits only a quoted string or a number that starts with a digit.
  bool ParseInline(InlineExpression& aOut, bool aLiteralOnly) {
    using K = InlineExpression::Kind;
    size_t at = mPos;
    char c = At(mPos);
    if (mPos < mSrc.size() && c == '"') {
      aOut.kind = K::StringLiteral;
      return ParseString(aOut.value);
    }
    if (IsDigit(c)) {
      aOut.kind = K::NumberLiteral;
      return ParseNumber(aOut.value);
    }
    if (c == '-') {
      if (aLiteralOnly) {
        return Fail(ErrorKind::ExpectedLiteral, at);
      }
      // A "-" before a letter is a term reference; before anything else it must be the sign of a
      // number.
      if (IsLetter(At(mPos + 1))) {
        ++mPos;
        aOut.kind = K::TermReference;
        if (!ParseIdentifier(aOut.id)) {
          return false;
        }
        if (Is('.')) {
          ++mPos;
          Identifier attr;
          if (!ParseIdentifier(attr)) {
            return false;
          }
          aOut.attribute = attr;
        }
        return ParseCallArguments(aOut.arguments);
      }
      aOut.kind = K::NumberLiteral;
      return ParseNumber(aOut.value);
    }
    if (c == '$') {
      if (aLiteralOnly) {
        return Fail(ErrorKind::ExpectedLiteral, at);
      }
      ++mPos;
      aOut.kind = K::VariableReference;
      return ParseIdentifier(aOut.id);
    }
    if (IsLetter(c)) {
      if (!ParseIdentifier(aOut.id)) {
        return false;
      }
      // Whether a name is a function or a message shows only at the "(", so the arguments are
      // tried first and a null result means a message. Blanks may stand before the "(", hence
      // NUMBER ($n) is a call too.
      std::unique_ptr<CallArguments> args;
      if (!ParseCallArguments(args)) {
        return false;
      }
      if (args) {
        // Function names may hold only capitals, digits, "_" and "-", so Number($n) fails, with
        // the error placed after the closing ")".
        for (char ch : aOut.id.name) {
          if (!IsCalleeChar(ch)) {
            return Fail(ErrorKind::ForbiddenCallee, mPos);
          }
        }
        aOut.kind = K::FunctionReference;
        aOut.arguments = std::move(args);
        return true;
      }
      aOut.kind = K::MessageReference;
      if (Is('.')) {
        ++mPos;
        Identifier attr;
        if (!ParseIdentifier(attr)) {
          return false;
        }
        aOut.attribute = attr;
      }
      return true;
    }
    if (c == '{' && mPos < mSrc.size()) {
      if (aLiteralOnly) {
        return Fail(ErrorKind::ExpectedLiteral, at);
      }
      ++mPos;
      aOut.kind = K::NestedPlaceable;
      return ParsePlaceable(aOut.nested);
    }
    return Fail(aLiteralOnly ? ErrorKind::ExpectedLiteral : ErrorKind::ExpectedInlineExpression,
                at);
  }

  // Leaves aOut null when no "(" follows; the blanks looked past stay skipped.
  bool ParseCallArguments(std::unique_ptr<CallArguments>& aOut) {
    SkipBlanks();
    if (!Is('(')) {
      return true;
    }
    // Calls nest inside calls without braces; they count towards the same limit.
    if (++mDepth > kMaxNesting) {
      return Fail(ErrorKind::NestingTooDeep, mPos);
    }
    ++mPos;
    auto args = std::make_unique<CallArguments>();
    SkipBlanks();
    while (mPos < mSrc.size() && !Is(')')) {
      InlineExpression expr;
      if (!ParseInline(expr, false)) {
        return false;
      }
      bool named = false;
      // An argument's name looks like a message reference until a ":" follows, so it is parsed as
      // one and then reused. In NUMBER($n, minimumFractionDigits: 2) the second argument takes
      // this path; without the colon it would be positional.
      if (expr.kind == InlineExpression::Kind::MessageReference && !expr.attribute) {
        SkipBlanks();
        if (Is(':')) {
          for (const NamedArgument& n : args->named) {
            if (n.name.name == expr.id.name) {
              return Fail(ErrorKind::DuplicatedNamedArgument, mPos, std::string(expr.id.name));
            }
          }
          ++mPos;
          SkipBlanks();
          NamedArgument arg;
          arg.name = expr.id;
          if (!ParseInline(arg.value, true)) {
            return false;
          }
          args->named.push_back(std::move(arg));
          named = true;
        }
      }
      if (!named) {
        if (!args->named.empty()) {
          return Fail(ErrorKind::PositionalArgumentFollowsNamed, mPos);
        }
        args->positional.push_back(std::move(expr));
      }
      SkipBlanks();
      // A comma before the ")" is accepted, as the loop then simply ends.
      if (Is(',')) {
        ++mPos;
      }
      SkipBlanks();
    }
    if (!Expect(')')) {
      return false;
    }
    --mDepth;
    aOut = std::move(args);
    return true;
  }

  std::string_view mSrc;
  size_t mPos = 0;
  // Open placeables and call argument lists around mPos, checked against kMaxNesting.
  uint32_t mDepth = 0;
  bool mFailed = false;
  // Where the junk search of a failed entry starts. It is kept apart from mError.pos, which may
  // span the entry from its start.
  size_t mDetected = 0;
  ParserError mError;
};

}  // namespace

bool IsIdentifierStart(char aC) { return IsLetter(aC); }

LexwellResource* LexwellResource::Create(std::string_view aSource,
                                         std::vector<ParserError>* aErrors) {
  auto* res = new LexwellResource(aSource);
  // Must read the resource's own source and not aSource, because the entries keep views into the
  // text the parser is given.
  Parser parser(res->mSource);
  parser.Run(res->mEntries, aErrors);
  return res;
}

// The payload appears only in the kinds that quote it; for an unknown escape, for instance, it is
// stored but not shown. As the switch has no default label, compilers can warn about a new kind
// that has no text.
std::string ParserError::Text() const {
  auto quoted = [this](const char* aPrefix) {
    return std::string(aPrefix) + "\"" + payload + "\"";
  };
  switch (kind) {
    case ErrorKind::ExpectedToken:
      return quoted("Expected a token starting with ");
    case ErrorKind::ExpectedCharRange:
      return quoted("Expected one of ");
    case ErrorKind::ExpectedMessageField:
      return quoted("Expected a message field for ");
    case ErrorKind::ExpectedTermField:
      return quoted("Expected a term field for ");
    case ErrorKind::ForbiddenCallee:
      return "Callee is not allowed here";
    case ErrorKind::MissingDefaultVariant:
      return "The select expression must have a default variant";
    case ErrorKind::MissingValue:
      return "Expected a value";
    case ErrorKind::MultipleDefaultVariants:
      return "A select expression can only have one default variant";
    case ErrorKind::MessageReferenceAsSelector:
      return "Message references can't be used as a selector";
    case ErrorKind::TermReferenceAsSelector:
      return "Term references can't be used as a selector";
    case ErrorKind::MessageAttributeAsSelector:
      return "Message attributes can't be used as a selector";
    case ErrorKind::TermAttributeAsPlaceable:
      return "Term attributes can't be used as a selector";
    case ErrorKind::UnterminatedStringLiteral:
      return "Unterminated string literal";
    case ErrorKind::PositionalArgumentFollowsNamed:
      return "Positional arguments must come before named arguments";
    case ErrorKind::DuplicatedNamedArgument:
      return "The \"" + payload + "\" argument appears twice";
    case ErrorKind::UnknownEscapeSequence:
      return "Unknown escape sequence";
    case ErrorKind::InvalidUnicodeEscapeSequence:
      return quoted("Invalid unicode escape sequence, ");
    case ErrorKind::UnbalancedClosingBrace:
      return "Unbalanced closing brace";
    case ErrorKind::ExpectedInlineExpression:
      return "Expected an inline expression";
    case ErrorKind::ExpectedSimpleExpressionAsSelector:
      return "Expected a simple expression as selector";
    case ErrorKind::ExpectedLiteral:
      return "Expected a string or number literal";
    case ErrorKind::NestingTooDeep:
      return "Placeables are nested too deeply";
  }
  return {};
}

namespace {

bool InlineEqual(const InlineExpression& aA, const InlineExpression& aB);
bool ExpressionEqual(const Expression& aA, const Expression& aB);

// Two missing lists are equal, but a missing list differs from an empty one, so -term and -term()
// do not match. Named arguments are compared in order, so the same pairs in another order are
// unequal too.
bool ArgsEqual(const CallArguments* aA, const CallArguments* aB) {
  if (!aA || !aB) {
    return !aA && !aB;
  }
  if (aA->positional.size() != aB->positional.size() || aA->named.size() != aB->named.size()) {
    return false;
  }
  for (size_t i = 0; i < aA->positional.size(); ++i) {
    if (!InlineEqual(aA->positional[i], aB->positional[i])) {
      return false;
    }
  }
  for (size_t i = 0; i < aA->named.size(); ++i) {
    if (aA->named[i].name != aB->named[i].name ||
        !InlineEqual(aA->named[i].value, aB->named[i].value)) {
      return false;
    }
  }
  return true;
}

bool InlineEqual(const InlineExpression& aA, const InlineExpression& aB) {
  if (aA.kind != aB.kind || aA.value != aB.value || aA.id != aB.id ||
      aA.attribute != aB.attribute || !ArgsEqual(aA.arguments.get(), aB.arguments.get())) {
    return false;
  }
  // A nested expression on one side only is a difference; the pointers are tested before either is
  // followed.
  if (aA.nested || aB.nested) {
    return aA.nested && aB.nested && ExpressionEqual(*aA.nested, *aB.nested);
  }
  return true;
}

// Compares the variants in order, including which is the default. Recursion through PatternsEqual
// covers selects nested in variant values.
bool ExpressionEqual(const Expression& aA, const Expression& aB) {
  if (aA.kind != aB.kind || !InlineEqual(aA.inlineExpr, aB.inlineExpr) ||
      aA.variants.size() != aB.variants.size()) {
    return false;
  }
  for (size_t i = 0; i < aA.variants.size(); ++i) {
    const Variant& va = aA.variants[i];
    const Variant& vb = aB.variants[i];
    if (va.isDefault != vb.isDefault || va.key.kind != vb.key.kind ||
        va.key.value != vb.key.value || !PatternsEqual(va.value, vb.value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Compares by structure, element by element, with numbers as written. The same text split
// differently is unequal: "a\nb" from a source with CR LF has three elements, and from one with LF
// it has two. The address test spares walking a pattern compared with itself.
bool PatternsEqual(const Pattern& aA, const Pattern& aB) {
  if (&aA == &aB) {
    return true;
  }
  if (aA.elements.size() != aB.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < aA.elements.size(); ++i) {
    const PatternElement& ea = aA.elements[i];
    const PatternElement& eb = aB.elements[i];
    if (ea.kind != eb.kind) {
      return false;
    }
    if (ea.kind == PatternElement::Kind::Text) {
      if (ea.text != eb.text) {
        return false;
      }
    } else if (!ExpressionEqual(*ea.expression, *eb.expression)) {
      return false;
    }
  }
  return true;
}

}  // namespace halvane::lexwell
