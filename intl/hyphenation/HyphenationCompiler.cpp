/*
 * Compiles the text of a hyphenation pattern file into the binary table that lookup works on.
 * ReadPatternFile feeds lines to LevelBuilder::AddPattern, which grows a byte-wise trie for each
 * level, then AssignFallbacks links each state to its longest known suffix, and
 * MergeDuplicateStates optionally shrinks the result. WriteHyphenationTable serializes the
 * finished levels as little-endian records joined by offsets. CompileBuffer runs both halves over
 * bytes in memory, and CompileFile reads a file first. The order matters: fallbacks are found by
 * text, and merging states discards the text index. Skipped lines only add a warning, while errors
 * that stop the compile return no table.
 */
#include "intl/hyphenation/HyphenationCompiler.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32.h"

namespace halvane::hyphenation {

namespace {

LazyLogModuleHandle sHyphenationLog("hyphenation");

// The text is logged before it is moved into aMessages, as it is empty or unspecified afterwards.
// aMessages may be null, and then the log is the only record.
void Warn(CompileMessages* aMessages, std::string aText) {
  HLV_LOG(sHyphenationLog, LogLevel::Warning, "%s", aText.c_str());
  if (aMessages) {
    aMessages->push_back(std::move(aText));
  }
}

std::string Quoted(std::string_view aLine) { return "\"" + std::string(aLine) + "\""; }

// Returns a view into aText, so the result lives only as long as the caller's buffer. Text made
// only of whitespace gives an empty view.
std::string_view Trim(std::string_view aText) {
  const char* kSpace = " \t\r\n\f\v";
  size_t first = aText.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = aText.find_last_not_of(kSpace);
  return aText.substr(first, last - first + 1);
}

// A decimal integer with an optional sign; nothing for an empty or non-numeric field.
std::optional<int64_t> ParseDecimal(std::string_view aField, bool aAllowMinus) {
  if (aField.empty()) {
    return std::nullopt;
  }
  bool negative = false;
  if (aField[0] == '+' || (aAllowMinus && aField[0] == '-')) {
    negative = aField[0] == '-';
    aField.remove_prefix(1);
  }
  // This also rejects a lone sign. Nine digits at most keep the value below one billion, so later
  // sums such as index + cut cannot overflow an int64_t.
  if (aField.empty() || aField.size() > 9) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : aField) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool IsValidUtf8(std::string_view aText) {
  const char* p = aText.data();
  const char* end = p + aText.size();
  while (p < end) {
    bool error = false;
    (void)unicode::NextUtf8CodePoint(&p, end, &error);  // only validity matters here
    if (error) {
      return false;
    }
  }
  return true;
}

// Expects text that already passed IsValidUtf8, since decoding errors are not collected here.
// Characters without case, such as digits, dots and commas, map to themselves and pass.
bool IsLowerCase(std::string_view aText) {
  const char* p = aText.data();
  const char* end = p + aText.size();
  while (p < end) {
    uint32_t ch = unicode::NextUtf8CodePoint(&p, end, nullptr);
    if (unicode::ToLowerCase(ch) != ch) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- LevelBuilder ----------------------------------------------------------------------------

LevelBuilder::LevelBuilder() {
  // State 0 is the root and stands for the empty text. mStates and mTexts run in parallel, and
  // mTextToState maps a text back to its number, so all three must grow together.
  mStates.emplace_back();
  mTexts.emplace_back();
  mTextToState.emplace(std::string(), 0);
}

// Finds or creates the state for a text. Creating one can reallocate mStates, so callers keep
// state numbers, not references, across this call.
int32_t LevelBuilder::StateNumberFor(const std::string& aText) {
  auto it = mTextToState.find(aText);
  if (it != mTextToState.end()) {
    return it->second;
  }
  int32_t number = int32_t(mStates.size());
  mTextToState.emplace(aText, number);
  mStates.emplace_back();
  mTexts.push_back(aText);
  return number;
}

// Answers by text, so it returns false for everything once MergeDuplicateStates has removed a
// state and cleared the index.
bool LevelBuilder::HasStateFor(const std::string& aText) const {
  return mTextToState.count(aText) != 0;
}

// Adds one pattern with its optional "/replacement,index,cut" part. True means the caller may go
// on, even when the pattern was only warned about and skipped; false makes ReadPatternFile abandon
// the whole file. The checks on the pattern's form come before the first StateNumberFor call, so a
// malformed pattern leaves no states behind.
bool LevelBuilder::AddPattern(std::string_view aPattern, CompileMessages* aMessages) {
  std::string_view proper = aPattern;
  std::optional<std::string> replacement;
  int64_t index = 0;
  int64_t cut = 0;
  if (size_t slash = aPattern.find('/'); slash != std::string_view::npos) {
    proper = aPattern.substr(0, slash);
    std::string_view spec = aPattern.substr(slash + 1);
    size_t comma = spec.find(',');
    // Without a comma the whole remainder is the replacement, and index and cut stay 0. Fields are
    // not trimmed, so a space before a number makes it invalid.
    replacement = std::string(spec.substr(0, comma));
    if (comma != std::string_view::npos) {
      std::string_view rest = spec.substr(comma + 1);
      size_t next = rest.find(',');
      std::optional<int64_t> n = ParseDecimal(rest.substr(0, next), true);
      if (!n) {
        Warn(aMessages,
             "invalid pattern " + Quoted(aPattern) + ": replacement index is not a number");
        return false;
      }
      // The file counts characters from 1, the code from 0. An index of 0 in the file becomes -1
      // and is refused by the range check below.
      index = *n - 1;
      if (next != std::string_view::npos) {
        rest = rest.substr(next + 1);
        std::optional<int64_t> c = ParseDecimal(rest.substr(0, rest.find(',')), true);
        if (!c) {
          Warn(aMessages,
               "invalid pattern " + Quoted(aPattern) + ": replacement cut is not a number");
          return false;
        }
        cut = *c;
      }
    }
  }

  // Splits the pattern into its bytes and the digits between them, writing 0 where no digit
  // stands. There is one more digit than there are text bytes: "a1bc" gives text "abc" and digits
  // "0100". A multi-byte character takes one digit position for each of its bytes.
  std::string text;
  std::string digits;
  bool previousDigit = false;
  for (char c : proper) {
    if (c >= '0' && c <= '9') {
      if (previousDigit) {
        Warn(aMessages, "invalid pattern " + Quoted(aPattern) + ": consecutive digits");
        return true;
      }
      digits.push_back(c);
      previousDigit = true;
    } else {
      text.push_back(c);
      if (!previousDigit) {
        digits.push_back('0');
      }
      previousDigit = false;
    }
  }
  if (!previousDigit) {
    digits.push_back('0');
  }

  // The last digit belongs to the position after the text, so positions can be counted back from
  // the end and leading zeros carry nothing: "0100" is kept as "100". A pattern with only zeros
  // ends up with no match string, though its states are still created.
  if (!replacement) {
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.find_first_not_of('0') == std::string::npos) {
      digits.clear();
    }
  } else {
    // With a replacement the leading zeros stay, because index and cut are counted from the start.
    // The "." that marks the start of a word is not part of that count, so its digit is dropped:
    // ".a1b" has digits "0010" and keeps "010".
    const size_t start = (!text.empty() && text[0] == '.') ? 1 : 0;
    if (start == 1) {
      if (digits[0] != '0') {
        Warn(aMessages,
             "invalid pattern " + Quoted(aPattern) + ": unexpected digit before start of word");
        return true;
      }
      digits.erase(0, 1);
    }
    // Collects the byte offset where each character starts, skipping UTF-8 continuation bytes,
    // plus the end of the text. This turns character counts into byte counts: for "aéb" with index
    // 2 and cut 1 in the file, the offsets are 0, 1, 3, 4, so the byte index is 1 and the byte cut
    // is 2.
    std::vector<int64_t> offsets;
    for (size_t i = start; i < text.size(); ++i) {
      if ((uint8_t(text[i]) & 0xC0) != 0x80) {
        offsets.push_back(int64_t(i - start));
      }
    }
    offsets.push_back(int64_t(text.size() - start));
    const int64_t characters = int64_t(offsets.size()) - 1;
    if (characters == 0 || index < 0 || cut < 0 || index + cut > characters) {
      Warn(aMessages, "invalid pattern " + Quoted(aPattern) + ": replacement outside the text");
      return false;
    }
    const int64_t byteCut = offsets[index + cut] - offsets[index];
    const int64_t byteIndex = offsets[index];
    // The writer stores both values as signed bytes, so larger ones could not be represented.
    if (byteIndex > 127 || byteCut > 127) {
      Warn(aMessages,
           "invalid pattern " + Quoted(aPattern) + ": replacement index or cut too large");
      return false;
    }
    index = byteIndex;
    cut = byteCut;
  }

  const int32_t n = StateNumberFor(text);
  // The first pattern with a given text wins. A state that exists only as a prefix of a longer
  // pattern has no match string yet and can still receive one here.
  if (mStates[n].mMatchString) {
    Warn(aMessages, "duplicate pattern " + Quoted(aPattern) + " discarded");
    return true;
  }
  if (!digits.empty()) {
    mStates[n].mMatchString = digits;
  }
  if (replacement) {
    mStates[n].mReplacementString = *replacement;
    mStates[n].mReplacementIndex = int32_t(index);
    mStates[n].mReplacementCut = int32_t(cut);
  }

  // Walks back from the full text to the root, linking each prefix to the state one byte longer.
  // For "abc" it links "ab" to "abc", then "a" to "ab", then the root to "a".
  int32_t current = n;
  std::string prefix = text;
  while (!prefix.empty()) {
    const uint8_t b = uint8_t(prefix.back());
    prefix.pop_back();
    const int32_t previous = StateNumberFor(prefix);
    auto [it, inserted] = mStates[previous].mTransitions.emplace(b, current);
    // An existing transition to the same state means an earlier pattern already linked the rest of
    // the way to the root, so the walk can stop. A different target would break the rule that each
    // text has one state.
    if (!inserted) {
      if (it->second != current) {
        Warn(aMessages, "overwriting existing transition at pattern " + Quoted(aPattern));
        return false;
      }
      break;
    }
    current = previous;
  }
  return true;
}

// Gives each state the longest proper suffix of its text that is itself a state, so that a failed
// match can continue from there. The loop tries the longest suffix first: for "abc" it looks up
// "bc", then "c", and otherwise uses the root. State 0 has no shorter suffix and is left out. This
// needs the text index, so it must run before MergeDuplicateStates.
void LevelBuilder::AssignFallbacks() {
  for (size_t s = 1; s < mStates.size(); ++s) {
    const std::string& text = mTexts[s];
    int32_t fallback = 0;
    for (size_t skip = 1; skip < text.size(); ++skip) {
      auto it = mTextToState.find(text.substr(skip));
      if (it != mTextToState.end()) {
        fallback = it->second;
        break;
      }
    }
    mStates[s].mFallbackState = fallback;
  }
}

// Shrinks the automaton by folding together states that behave alike, meaning equal match,
// replacement, fallback and transitions. It repeats until a pass finds nothing, because merging
// two targets can make the states that lead to them equal in the next pass.
void LevelBuilder::MergeDuplicateStates() {
  auto same = [](const BuilderState& aA, const BuilderState& aB) {
    return aA.mMatchString == aB.mMatchString && aA.mReplacementString == aB.mReplacementString &&
           aA.mReplacementIndex == aB.mReplacementIndex &&
           aA.mReplacementCut == aB.mReplacementCut && aA.mFallbackState == aB.mFallbackState &&
           aA.mTransitions == aB.mTransitions;
  };
  auto hash = [](const BuilderState& aState) {
    size_t h = std::hash<std::string>()(aState.mMatchString.value_or("\x01"));
    h = h * 31 + std::hash<std::string>()(aState.mReplacementString.value_or("\x01"));
    h = h * 31 + size_t(aState.mReplacementIndex) * 7 + size_t(aState.mReplacementCut);
    h = h * 31 + size_t(aState.mFallbackState);
    for (auto [byte, target] : aState.mTransitions) {
      h = h * 31 + byte * 131 + size_t(target);
    }
    return h;
  };
  for (;;) {
    std::vector<int32_t> renumber(mStates.size());
    std::vector<bool> duplicate(mStates.size(), false);
    std::unordered_multimap<size_t, int32_t> seen;
    int32_t next = 0;
    bool any = false;
    for (size_t s = 0; s < mStates.size(); ++s) {
      const size_t h = hash(mStates[s]);
      int32_t earlier = -1;
      auto [first, last] = seen.equal_range(h);
      for (auto it = first; it != last; ++it) {
        // The hash only narrows the search; this full comparison decides, so a hash collision
        // cannot merge different states.
        if (same(mStates[it->second], mStates[s])) {
          earlier = it->second;
          break;
        }
      }
      if (earlier >= 0) {
        // Only kept states enter the seen table, so the earlier state's new number is already
        // final. State 0 is visited first, has nothing to match, and therefore stays the root with
        // number 0.
        renumber[s] = renumber[earlier];
        duplicate[s] = true;
        any = true;
      } else {
        renumber[s] = next++;
        seen.emplace(h, int32_t(s));
      }
    }
    if (!any) {
      return;
    }
    // Going backwards keeps the indices of states not yet visited valid while later ones are
    // erased. Each surviving state has its fallback and targets translated from old to new numbers
    // exactly once.
    for (size_t s = mStates.size(); s-- > 0;) {
      if (duplicate[s]) {
        mStates.erase(mStates.begin() + s);
        mTexts.erase(mTexts.begin() + s);
        continue;
      }
      BuilderState& state = mStates[s];
      if (state.mFallbackState != -1) {
        state.mFallbackState = renumber[state.mFallbackState];
      }
      for (auto& [byte, target] : state.mTransitions) {
        target = renumber[target];
      }
    }
    // Texts no longer name single states; lookups by text end with compression.
    mTextToState.clear();
  }
}

// ---- The reader ------------------------------------------------------------------------------

std::optional<std::vector<LevelBuilder>> ReadPatternFile(std::string_view aText, bool aCompress,
                                                         CompileMessages* aMessages) {
  // Reads the file line by line into levels, starting with one. Returns nothing when a line makes
  // the file unusable; an empty file is not an error and still yields the built-in first level
  // plus an empty one.
  std::vector<LevelBuilder> levels(1);
  size_t lineNumber = 0;
  for (size_t pos = 0; pos <= aText.size(); ++lineNumber) {
    size_t end = aText.find('\n', pos);
    if (end == std::string_view::npos) {
      end = aText.size();
    }
    std::string_view raw = aText.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
    }
    // Comments run from "%" to the end of the line and are removed before the UTF-8 check, so
    // their encoding does not matter. The second trim removes the space that stood before the
    // comment.
    std::string_view line = Trim(raw);
    line = Trim(line.substr(0, line.find('%')));
    if (line.empty()) {
      continue;
    }
    if (!IsValidUtf8(line)) {
      Warn(aMessages, "parse error: line " + std::to_string(lineNumber) + " is not UTF-8");
      return std::nullopt;
    }
    // Fetched again for each line, since NEXTLEVEL appends to the vector and can move the levels
    // already there.
    LevelBuilder& level = levels.back();
    if (line[0] >= 'A' && line[0] <= 'Z') {
      // In each level, the first line that starts with a capital letter must be exactly "UTF-8".
      // Later ones are keywords, while lines starting with anything else are treated as patterns.
      if (!level.mEncoding) {
        if (line != "UTF-8") {
          Warn(aMessages, "parse error: Only UTF-8 patterns are accepted!");
          return std::nullopt;
        }
        level.mEncoding = "UTF-8";
        continue;
      }
      if (line.find(' ') == std::string_view::npos) {
        if (line == "NEXTLEVEL") {
          levels.emplace_back();
        } else {
          Warn(aMessages, "unknown keyword: " + std::string(line));
        }
        continue;
      }
      // Splits at every single space, so two spaces in a row produce an empty third field and the
      // line is skipped with a warning.
      std::vector<std::string_view> fields;
      for (size_t start = 0;;) {
        size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) {
          break;
        }
        start = space + 1;
      }
      if (fields.size() != 2) {
        Warn(aMessages, "unrecognized keyword/values: " + std::string(line));
        continue;
      }
      uint8_t* minimum = fields[0] == "LEFTHYPHENMIN"            ? &level.mLeftHyphenMin
                         : fields[0] == "RIGHTHYPHENMIN"         ? &level.mRightHyphenMin
                         : fields[0] == "COMPOUNDLEFTHYPHENMIN"  ? &level.mCompoundLeftHyphenMin
                         : fields[0] == "COMPOUNDRIGHTHYPHENMIN" ? &level.mCompoundRightHyphenMin
                                                                 : nullptr;
      if (minimum) {
        // A minus sign is not accepted, and the upper limit comes from the single byte the value
        // has in the table. Unlike an unknown keyword, a bad number ends the compile.
        std::optional<int64_t> value = ParseDecimal(fields[1], false);
        if (!value || *value > 255) {
          Warn(aMessages, "parse error: " + std::string(line) + ": not a number from 0 to 255");
          return std::nullopt;
        }
        *minimum = uint8_t(*value);
      } else if (fields[0] == "NOHYPHEN") {
        level.mNoHyphen = std::string(fields[1]);
      } else {
        Warn(aMessages, "unknown keyword: " + std::string(line));
      }
      continue;
    }
    if (!IsLowerCase(line)) {
      Warn(aMessages,
           "pattern " + Quoted(line) + " not lowercased at line " + std::to_string(lineNumber));
      continue;
    }
    if (!level.AddPattern(line, aMessages)) {
      return std::nullopt;
    }
  }
  // A file with one level gets a built-in level in front of it, which handles breaks around
  // hyphens, en dashes and apostrophes; the file's own patterns become the second level.
  if (levels.size() == 1) {
    LevelBuilder first;
    const LevelBuilder& only = levels[0];
    // The literals are split after the last hex escape because a following "1" would otherwise be
    // read as part of that escape.
    for (const char* pattern : {"1-1", "1'1",
                                "1\xE2\x80\x93"
                                "1",
                                "1\xE2\x80\x99"
                                "1"}) {
      (void)first.AddPattern(pattern, aMessages);  // well-formed: always added
    }
    first.mNoHyphen = "',\xE2\x80\x93,\xE2\x80\x99,-";
    first.mLeftHyphenMin = only.mLeftHyphenMin;
    first.mRightHyphenMin = only.mRightHyphenMin;
    // The compound minimum falls back to the plain minimum, then to 3: with LEFTHYPHENMIN 2 and no
    // compound value it becomes 2. Zero counts as not set.
    first.mCompoundLeftHyphenMin = only.mCompoundLeftHyphenMin ? only.mCompoundLeftHyphenMin
                                   : only.mLeftHyphenMin       ? only.mLeftHyphenMin
                                                               : 3;
    first.mCompoundRightHyphenMin = only.mCompoundRightHyphenMin ? only.mCompoundRightHyphenMin
                                    : only.mRightHyphenMin       ? only.mRightHyphenMin
                                                                 : 3;
    // Inserting can move the elements, so "only" must not be used after this line.
    levels.insert(levels.begin(), std::move(first));
  }
  // Runs last, when the patterns of all levels are in place, because a pattern added later could
  // create a longer suffix state.
  for (LevelBuilder& level : levels) {
    level.AssignFallbacks();
    if (aCompress) {
      level.MergeDuplicateStates();
    }
  }
  return levels;
}

// ---- The writer ------------------------------------------------------------------------------

namespace {

// Writes the low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(std::vector<uint8_t>& aOut, uint32_t aValue) {
  aOut.push_back(uint8_t(aValue));
  aOut.push_back(uint8_t(aValue >> 8));
}
void Put32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  Put16(aOut, aValue & 0xFFFF);
  Put16(aOut, aValue >> 16);
}

// Collects the strings of one level, each stored as a length byte followed by its bytes. Equal
// strings share one offset, which saves much space because many states repeat the same digits.
class StringData {
 public:
  // The offset of aText (added once), kNoString for no string; false when it cannot be held.
  bool Add(const std::optional<std::string>& aText, uint32_t* aOffset, CompileMessages* aMessages) {
    if (!aText) {
      *aOffset = 0xFFFF;
      return true;
    }
    // The length prefix is a single byte, so 255 bytes is the limit.
    if (aText->size() >= 256) {
      Warn(aMessages, "hyphenation string of " + std::to_string(aText->size()) +
                          " bytes does not fit in a table");
      return false;
    }
    auto it = mOffsets.find(*aText);
    if (it != mOffsets.end()) {
      *aOffset = it->second;
      return true;
    }
    // 0xFFFF itself would read as no string.
    if (mBytes.size() >= 0xFFFF) {
      Warn(aMessages, "hyphenation string data beyond 16-bit offsets");
      return false;
    }
    *aOffset = uint32_t(mBytes.size());
    mOffsets.emplace(*aText, *aOffset);
    mBytes.push_back(uint8_t(aText->size()));
    mBytes.insert(mBytes.end(), aText->begin(), aText->end());
    return true;
  }
  std::vector<uint8_t> mBytes;

 private:
  std::unordered_map<std::string, uint32_t> mOffsets;
};

// Writes one level as a 16-byte header, the state records and the string data. The first pass
// fixes the offset of every state, because fallbacks and transitions may point to states that are
// written later.
bool WriteLevel(const LevelBuilder& aLevel, std::vector<uint8_t>& aOut,
                CompileMessages* aMessages) {
  std::vector<uint32_t> offsets(aLevel.mStates.size());
  uint64_t total = 0;
  for (size_t s = 0; s < aLevel.mStates.size(); ++s) {
    offsets[s] = uint32_t(total);
    const BuilderState& state = aLevel.mStates[s];
    // Must match the record written below: 8 fixed bytes, 4 more for a replacement and 4 for each
    // transition. A state with a replacement and two transitions takes 20 bytes. All records are
    // multiples of 4, which keeps the states aligned.
    total += 8 + (state.mReplacementString ? 4 : 0) + 4 * state.mTransitions.size();
    // Offsets are stored in 24 bits and 0xFFFFFF means no state, so the total must stay below that
    // value.
    if (total >= 0xFFFFFF) {
      Warn(aMessages, "hyphenation states beyond 24-bit offsets");
      return false;
    }
  }
  StringData strings;
  uint32_t noHyphenOffset = 0xFFFF;
  uint32_t noHyphenCount = 0;
  if (aLevel.mNoHyphen) {
    // Turns the comma-separated list into trimmed pieces joined by zero bytes, stored as one
    // string with the count kept in the header. The four built-in entries take 8 bytes plus 3
    // separators, 11 in all. The combined text therefore shares the 255-byte limit.
    std::string joined;
    std::string_view list = *aLevel.mNoHyphen;
    for (size_t start = 0;;) {
      size_t comma = list.find(',', start);
      if (noHyphenCount > 0) {
        joined.push_back('\0');
      }
      joined += Trim(list.substr(start, comma - start));
      ++noHyphenCount;
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
    if (noHyphenCount > 0xFFFF) {
      Warn(aMessages, "more than 65535 no-hyphen strings");
      return false;
    }
    if (!strings.Add(joined, &noHyphenOffset, aMessages)) {
      return false;
    }
  }
  std::vector<uint8_t> states;
  for (const BuilderState& state : aLevel.mStates) {
    Put32(states, state.mFallbackState < 0 ? 0xFFFFFF : offsets[state.mFallbackState]);
    uint32_t match;
    if (!strings.Add(state.mMatchString, &match, aMessages)) {
      return false;
    }
    Put16(states, match);
    // Digits never become part of a pattern's text, so AddPattern cannot create 256 different
    // transitions and the count fits in a byte.
    states.push_back(uint8_t(state.mTransitions.size()));
    if (state.mReplacementString) {
      uint32_t replacement;
      if (!strings.Add(state.mReplacementString, &replacement, aMessages)) {
        return false;
      }
      states.push_back(1);
      Put16(states, replacement);
      states.push_back(uint8_t(int8_t(state.mReplacementIndex)));
      states.push_back(uint8_t(int8_t(state.mReplacementCut)));
    } else {
      states.push_back(0);
    }
    for (auto [byte, target] : state.mTransitions) {
      // Each transition packs a 24-bit offset, low byte first, and the matching byte into four
      // bytes. Offsets count from the first state record, not from the start of the level.
      const uint32_t offset = target < 0 ? 0xFFFFFF : offsets[target];
      states.push_back(uint8_t(offset));
      states.push_back(uint8_t(offset >> 8));
      states.push_back(uint8_t(offset >> 16));
      states.push_back(byte);
    }
  }
  if (states.size() != total) {
    Warn(aMessages, "hyphenation state bytes do not add up");
    return false;
  }
  // Padding comes after the last string was added. Together with the 16-byte header it makes the
  // level's size a multiple of 4, so the level that follows starts aligned too.
  while (strings.mBytes.size() % 4) {
    strings.mBytes.push_back(0);
  }
  Put32(aOut, 16);
  Put32(aOut, uint32_t(16 + total));
  Put16(aOut, noHyphenOffset);
  Put16(aOut, noHyphenCount);
  aOut.push_back(aLevel.mLeftHyphenMin);
  aOut.push_back(aLevel.mRightHyphenMin);
  aOut.push_back(aLevel.mCompoundLeftHyphenMin);
  aOut.push_back(aLevel.mCompoundRightHyphenMin);
  aOut.insert(aOut.end(), states.begin(), states.end());
  aOut.insert(aOut.end(), strings.mBytes.begin(), strings.mBytes.end());
  return true;
}

}  // namespace

// Builds the whole table in local buffers first and appends to aSink only on success, so a failure
// leaves aSink unchanged.
bool WriteHyphenationTable(std::vector<uint8_t>& aSink, const std::vector<LevelBuilder>& aLevels,
                           CompileMessages* aMessages) {
  if (aLevels.empty()) {
    Warn(aMessages, "no hyphenation level to write");
    return false;
  }
  std::vector<std::vector<uint8_t>> built(aLevels.size());
  for (size_t i = 0; i < aLevels.size(); ++i) {
    if (!WriteLevel(aLevels[i], built[i], aMessages)) {
      return false;
    }
  }
  std::vector<uint8_t> out = {'H', 'y', 'f', '0'};
  Put32(out, uint32_t(aLevels.size()));
  // Level offsets count from the start of this table, not from the start of aSink. With two levels
  // the header takes 8 + 8 bytes, so the first level begins at 16.
  uint64_t offset = 8 + 4 * uint64_t(aLevels.size());
  for (const std::vector<uint8_t>& level : built) {
    if (offset > 0xFFFFFFFFu) {
      Warn(aMessages, "hyphenation table beyond 32-bit offsets");
      return false;
    }
    Put32(out, uint32_t(offset));
    offset += level.size();
  }
  for (const std::vector<uint8_t>& level : built) {
    out.insert(out.end(), level.begin(), level.end());
  }
  aSink.insert(aSink.end(), out.begin(), out.end());
  return true;
}

std::optional<std::vector<uint8_t>> CompileBuffer(const uint8_t* aData, size_t aLength,
                                                  bool aCompress, CompileMessages* aMessages) {
  std::optional<std::vector<LevelBuilder>> levels = ReadPatternFile(
      std::string_view(reinterpret_cast<const char*>(aData), aLength), aCompress, aMessages);
  if (!levels) {
    return std::nullopt;
  }
  std::vector<uint8_t> table;
  if (!WriteHyphenationTable(table, *levels, aMessages)) {
    return std::nullopt;
  }
  return table;
}

// Returns nothing when the path is not UTF-8 or the file cannot be opened or read; those cases add
// no message, unlike errors found in the patterns.
std::optional<std::vector<uint8_t>> CompileFile(const char* aUtf8Path, bool aCompress,
                                                CompileMessages* aMessages) {
  std::string_view path8(aUtf8Path);
  if (!IsValidUtf8(path8)) {
    return std::nullopt;
  }
  bqString path;
  AssignUtf8AsUtf16(path, std::span<const char>(path8.data(), path8.size()));
  // Sharing read, write and delete access lets the open succeed while another handle has the file
  // open for writing.
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.get()), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::vector<uint8_t> text;
  uint8_t buffer[8192];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
      CloseHandle(file);
      return std::nullopt;
    }
    // A successful read of zero bytes marks the end of the file; shorter reads before that are
    // simply appended.
    if (read == 0) {
      break;
    }
    text.insert(text.end(), buffer, buffer + read);
  }
  CloseHandle(file);
  return CompileBuffer(text.data(), text.size(), aCompress, aMessages);
}

}  // namespace halvane::hyphenation
