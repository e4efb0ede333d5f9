// The date parser against the cookie-date examples: each row is parsed (an unzoned date is
// GMT) and formatted back in GMT. Rows where this lenient parser and the cookie rules part are
// listed with what this parser gives and why, in date-differences.tsv.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/wardlock3/kerntime.h"

namespace {

std::string Format(KTTime aTime) {
  KTExplodedTime e;
  KT_ExplodeTime(aTime, KT_GMTParameters, &e);
  char text[64];
  EXPECT_NE(0u, KT_FormatTimeUSEnglish(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &e));
  return text;
}

// What the parser gives for a text: the formatted time, or "null" when it refuses it.
std::string Parse(const std::string& aText) {
  KTTime time = 0;
  if (KT_ParseTimeString(aText.c_str(), 1, &time) != KT_SUCCESS) {
    return "null";
  }
  // A time that was parsed formats and parses back to itself.
  const std::string formatted = Format(time);
  KTTime again = 0;
  EXPECT_EQ(KT_SUCCESS, KT_ParseTimeString(formatted.c_str(), 1, &again)) << formatted;
  EXPECT_EQ(time, again) << formatted;
  return formatted;
}

Json::Value Load(const std::string& aPath) {
  std::ifstream in(aPath);
  EXPECT_TRUE(in) << aPath;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("//", 0) != 0) {
      text += line + "\n";
    }
  }
  Json::Value rows;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &rows, &errors)) << errors;
  return rows;
}

std::map<std::string, std::string> Differences() {
  std::map<std::string, std::string> ours;
  std::ifstream in(VORNIX_DATE_DIFFERENCES);
  EXPECT_TRUE(in);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const size_t tab = line.find('\t');
    const size_t reason = line.find('\t', tab + 1);
    EXPECT_NE(std::string::npos, reason) << "input, ours and a reason: " << line;
    if (reason == std::string::npos) {
      continue;
    }
    ours[line.substr(0, tab)] = line.substr(tab + 1, reason - tab - 1);
  }
  return ours;
}

TEST(KTParseTimeString, CookieDateExamples) {
  const std::map<std::string, std::string> differences = Differences();
  size_t rows = 0;
  size_t used = 0;
  for (const char* file : {"examples.json", "bsd-examples.json"}) {
    const Json::Value table = Load(std::string(VORNIX_HTTP_STATE_DIR) + "/tests/data/dates/" + file);
    for (const Json::Value& row : table) {
      ++rows;
      const std::string input = row["test"].asString();
      const std::string expected = row["expected"].isNull() ? "null" : row["expected"].asString();
      auto difference = differences.find(input);
      if (difference != differences.end()) {
        ++used;
        EXPECT_EQ(difference->second, Parse(input)) << input;
        EXPECT_NE(expected, difference->second) << "listed as a difference but agrees: " << input;
      } else {
        EXPECT_EQ(expected, Parse(input)) << input;
      }
    }
  }
  EXPECT_EQ(70u, rows);
  EXPECT_EQ(differences.size(), used) << "a listed difference names no row";
}

}  // namespace
