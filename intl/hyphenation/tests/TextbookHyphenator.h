// The textbook pattern walk over a hash map of the same patterns: every substring of ".word." is
// looked up and the largest digit wins at each position; the minimums are applied by bytes.
// The reference the table lookup is checked against in tests and measured against in benchmarks
// (ASCII words of one level).
#ifndef INTL_HYPHENATION_TESTS_TEXTBOOKHYPHENATOR_H_
#define INTL_HYPHENATION_TESTS_TEXTBOOKHYPHENATOR_H_

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvane::hyphenation {

class TextbookHyphenator {
 public:
  // Reads a pattern file: its patterns and the two minimums.
  explicit TextbookHyphenator(const std::string& aPath) {
    std::ifstream file(aPath);
    std::string line;
    while (std::getline(file, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line == "UTF-8" || line[0] == '%') continue;
      if (line.rfind("LEFTHYPHENMIN ", 0) == 0) {
        mLeft = std::stoi(line.substr(14));
        continue;
      }
      if (line.rfind("RIGHTHYPHENMIN ", 0) == 0) {
        mRight = std::stoi(line.substr(15));
        continue;
      }
      std::string text;
      std::vector<uint8_t> digits(1, 0);
      for (char c : line) {
        if (c >= '0' && c <= '9') {
          digits.back() = uint8_t(c - '0');
        } else {
          text.push_back(c);
          digits.push_back(0);
        }
      }
      mPatterns.emplace(text, digits);
    }
  }

  // One value per byte of aWord: odd where a break may follow that byte.
  std::vector<uint8_t> Values(const std::string& aWord) const {
    const std::string dotted = "." + aWord + ".";
    std::vector<uint8_t> points(dotted.size() + 1, 0);
    for (size_t start = 0; start < dotted.size(); ++start) {
      for (size_t length = 1; start + length <= dotted.size(); ++length) {
        auto it = mPatterns.find(dotted.substr(start, length));
        if (it == mPatterns.end()) continue;
        for (size_t k = 0; k < it->second.size(); ++k) {
          points[start + k] = std::max(points[start + k], it->second[k]);
        }
      }
    }
    std::vector<uint8_t> values(aWord.size(), 0);
    for (size_t p = mLeft; p + mRight <= aWord.size(); ++p) {
      values[p - 1] = points[p + 1];  // the point between word bytes p - 1 and p
    }
    return values;
  }

  size_t PatternCount() const { return mPatterns.size(); }

 private:
  std::unordered_map<std::string, std::vector<uint8_t>> mPatterns;
  size_t mLeft = 2;
  size_t mRight = 2;
};

}  // namespace halvane::hyphenation

#endif  // INTL_HYPHENATION_TESTS_TEXTBOOKHYPHENATOR_H_
