// The pattern compiler: reads a classic hyphenation pattern file (letters with digits between
// them, one pattern a line, "NEXTLEVEL" between levels, a few keywords) and writes the "Hyf0"
// table that HyphenationTable.h searches. The written bytes depend only on the input and the
// compress flag. Warnings about single lines (a malformed or duplicate pattern, an unknown
// keyword) are logged and the line skipped; input the format cannot hold makes the whole file
// fail with a logged reason. A compilation owns everything it uses: any thread may compile.
#ifndef INTL_HYPHENATION_HYPHENATIONCOMPILER_H_
#define INTL_HYPHENATION_HYPHENATIONCOMPILER_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvane::hyphenation {

// Where a compilation's warnings and its reason for failing go besides the log.
using CompileMessages = std::vector<std::string>;

struct BuilderState {
  std::optional<std::string> mMatchString;
  std::optional<std::string> mReplacementString;
  int32_t mReplacementIndex = -1;
  int32_t mReplacementCut = -1;
  int32_t mFallbackState = -1;
  std::map<uint8_t, int32_t> mTransitions;  // ordered: records are written sorted by byte
};

class LevelBuilder {
 public:
  LevelBuilder();

  // One trimmed, comment-free, lower-case pattern line. False when the file must be refused
  // (the reason is in the messages); a skipped line still answers true.
  bool AddPattern(std::string_view aPattern, CompileMessages* aMessages);
  int32_t StateNumberFor(const std::string& aText);
  bool HasStateFor(const std::string& aText) const;
  // Each state of a non-empty text falls back to the state of its longest proper suffix.
  void AssignFallbacks();
  void MergeDuplicateStates();

  std::vector<BuilderState> mStates;
  std::vector<std::string> mTexts;  // the text of each state, by number
  std::optional<std::string> mEncoding;
  std::optional<std::string> mNoHyphen;
  uint8_t mLeftHyphenMin = 0;
  uint8_t mRightHyphenMin = 0;
  uint8_t mCompoundLeftHyphenMin = 0;
  uint8_t mCompoundRightHyphenMin = 0;

 private:
  std::unordered_map<std::string, int32_t> mTextToState;
};

// The levels of a pattern file, or nothing (the reason in aMessages) when it is refused.
std::optional<std::vector<LevelBuilder>> ReadPatternFile(std::string_view aText, bool aCompress,
                                                         CompileMessages* aMessages);
// False (nothing written) without a level, or when a string, an offset or a count does not fit.
bool WriteHyphenationTable(std::vector<uint8_t>& aSink, const std::vector<LevelBuilder>& aLevels,
                           CompileMessages* aMessages);

// Whole compilations: a table, or nothing.
std::optional<std::vector<uint8_t>> CompileBuffer(const uint8_t* aData, size_t aLength,
                                                  bool aCompress,
                                                  CompileMessages* aMessages = nullptr);
std::optional<std::vector<uint8_t>> CompileFile(const char* aUtf8Path, bool aCompress,
                                                CompileMessages* aMessages = nullptr);

}  // namespace halvane::hyphenation

#endif  // INTL_HYPHENATION_HYPHENATIONCOMPILER_H_
