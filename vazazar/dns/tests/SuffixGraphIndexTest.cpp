// The indexed suffix graph against the plain walk over the same bytes: every rule of the list
// the graph was built from, and keys one byte off each rule, get the same answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "vazazar/dns/SuffixGraphIndex.h"

namespace halvane::net {
namespace {

#include "vazazar/dns/SuffixGraph.inc"

const PackedWordGraph kPlain{sizeof(kSuffixGraph), kSuffixGraph};

std::vector<std::string> RulesOfTheList() {
  std::vector<std::string> rules;
  std::ifstream list(VORNIX_PUBLIC_SUFFIX_LIST_PATH);
  std::string line;
  while (std::getline(list, line)) {
    const size_t space = line.find_first_of(" \t\r");
    if (space != std::string::npos) line.resize(space);
    if (line.empty() || line.compare(0, 2, "//") == 0) continue;
    if (line[0] == '!') line.erase(0, 1);
    if (line.compare(0, 2, "*.") == 0) line.erase(0, 2);
    rules.push_back(line);
  }
  return rules;
}

void ExpectSameAnswer(const SuffixGraphIndex& aIndex, const std::string& aKey) {
  EXPECT_EQ(aIndex.Lookup(aKey.data(), aKey.size()), kPlain.Lookup(aKey.data(), aKey.size()))
      << "key \"" << aKey << "\"";
}

TEST(SuffixGraphIndexTest, AnswersAsThePlainWalkForEveryRuleAndItsNeighbours) {
  const SuffixGraphIndex index(kPlain);
  const std::vector<std::string> rules = RulesOfTheList();
  ASSERT_GT(rules.size(), 1000u);
  for (const std::string& rule : rules) {
    // Rules in Unicode are stored in their ASCII form; their raw bytes are still compared below.
    const bool ascii = std::all_of(rule.begin(), rule.end(), [](char c) { return c > 0; });
    if (ascii) {
      EXPECT_GE(index.Lookup(rule.data(), rule.size()), 0) << rule;
    }
    ExpectSameAnswer(index, rule);
    ExpectSameAnswer(index,
                     rule.substr(0, rule.size() - 1));  // a prefix, often a node inside a label
    ExpectSameAnswer(index, rule + "x");
    ExpectSameAnswer(index, "a" + rule);
    ExpectSameAnswer(index, "www." + rule);
    ExpectSameAnswer(index, std::string(1, char(rule[0] | 0x80)) + rule.substr(1));
  }
}

TEST(SuffixGraphIndexTest, ShortAndUnusualKeys) {
  const SuffixGraphIndex index(kPlain);
  for (unsigned first = 0; first < 256; ++first) {
    ExpectSameAnswer(index, std::string(1, char(first)));
    for (unsigned second = 0; second < 256; second += 17) {
      ExpectSameAnswer(index, std::string{char(first), char(second)});
    }
  }
  ExpectSameAnswer(index, "");
  ExpectSameAnswer(index, std::string("c\0m", 3));
}

TEST(SuffixGraphIndexTest, EmptyGraphFindsNothing) {
  const SuffixGraphIndex index(PackedWordGraph{0, nullptr});
  EXPECT_EQ(index.Lookup("com", 3), -1);
  EXPECT_EQ(index.Lookup("", 0), -1);
}

}  // namespace
}  // namespace halvane::net
