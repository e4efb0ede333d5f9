// Preference reads and preference-file parsing over the 2,712 names of the built-in table:
//  - Preferences::GetIntInto on every name (all set as integer defaults) against a
//    std::unordered_map<std::string, int32_t> of the same keys;
//  - pref_file_parse of a "prefs.js" holding one user_pref line per name (integers, booleans
//    and strings by the row's type) against jsoncpp parsing the same pairs as one JSON object.
// The table's path comes from VORNIX_BENCH_STATIC_PREFS (or the environment variable of that
// name).
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/parser/PrefsParser.h"
#include "modules/libpref/store/Preferences.h"

namespace {

struct Row {
  std::string mName;
  std::string mType;
  std::string mDefault;
};

// Reads the table once and keeps it for the life of the process, so parsing it costs later callers
// nothing. The environment variable wins over the path compiled in under the same name. If the
// file cannot be opened, the first getline fails and the list stays empty, which HaveRows then
// reports.
const std::vector<Row>& Rows() {
  static const std::vector<Row> sRows = [] {
    std::vector<Row> rows;
    const char* path = getenv("VORNIX_BENCH_STATIC_PREFS");
    std::ifstream in(path ? path : VORNIX_BENCH_STATIC_PREFS);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
        continue;
      }
      std::vector<std::string> fields;
      std::stringstream stream(line);
      std::string field;
      while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
      }
      // Fields 2, 3 and 6 are used, counting from 0, so a line needs at least seven tab-separated
      // fields; shorter ones are dropped.
      if (fields.size() >= 7) {
        rows.push_back({fields[2], fields[3], fields[6]});
      }
    }
    return rows;
  }();
  return sRows;
}

// Called first by each benchmark in this group. On false the benchmark is already marked as
// skipped, and the caller must return without entering its loop.
bool HaveRows(benchmark::State& aState) {
  if (Rows().empty()) {
    aState.SkipWithError("no built-in preference table (set VORNIX_BENCH_STATIC_PREFS)");
    return false;
  }
  return true;
}

// ---- reads by name ----

void BM_Preferences_GetIntInto(benchmark::State& aState) {
  if (!HaveRows(aState)) {
    return;
  }
  // Filled once per process, although the library may call this function repeatedly. Row i gets
  // the integer default i, whatever type the table gives it, so that GetIntInto can be asked for
  // every name.
  static bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    if (!Preferences::InitStaticMembers()) {
      return false;
    }
    int32_t value = 0;
    for (const Row& row : Rows()) {
      if (BQ_FAILED(pref_SetPref(row.mName.c_str(), PrefType::Int, PrefValueKind::Default,
                                 PrefValue::FromInt(value++), false, false, true))) {
        return false;
      }
    }
    return true;
  }();
  // sReady only remembers how the first fill went, so the store itself is asked for again on each
  // call.
  if (!sReady || !Preferences::InitStaticMembers()) {
    aState.SkipWithError("could not fill the store");
    return;
  }
  for (auto _ : aState) {
    int64_t sum = 0;
    for (const Row& row : Rows()) {
      int32_t value = 0;
      if (BQ_SUCCEEDED(Preferences::GetIntInto(row.mName.c_str(), &value))) {
        sum += value;
      }
    }
    // Using the sum keeps the compiler from discarding the lookups.
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Rows().size()));
}

void BM_StdUnorderedMap_Find(benchmark::State& aState) {
  if (!HaveRows(aState)) {
    return;
  }
  std::unordered_map<std::string, int32_t> map;
  int32_t next = 0;
  for (const Row& row : Rows()) {
    // Numbers the rows from 0 as the store's fill does, so both benchmarks look up the same keys
    // with the same values.
    map.emplace(row.mName, next++);
  }
  for (auto _ : aState) {
    int64_t sum = 0;
    for (const Row& row : Rows()) {
      auto found = map.find(row.mName);
      if (found != map.end()) {
        sum += found->second;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Rows().size()));
}

// ---- file parsing ----

// One value text per row, in the form both formats share: integers and booleans as they are,
// everything else as a double-quoted string.
std::string ValueText(const Row& aRow, size_t aIndex) {
  // The offset gives numbers of both signs: row 0 yields -1000 and row 1500 yields 500, so the
  // parsers meet the minus sign too.
  if (aRow.mType == "int" || aRow.mType == "uint") {
    return std::to_string(int32_t(aIndex) - 1000);
  }
  if (aRow.mType == "bool") {
    return aIndex % 2 ? "true" : "false";
  }
  // Row 7 becomes "value-7", quotes included. The text holds nothing that needs escaping in either
  // format.
  return "\"value-" + std::to_string(aIndex) + "\"";
}

// Built once, one line per row: an integer row 1500 named a.b gives user_pref("a.b", 500); and a
// newline. Names go in unescaped, so the table must not contain quotes or backslashes in them.
const std::string& PrefsJs() {
  static const std::string sText = [] {
    std::string text = "// Halvane User Preferences\n\n";
    for (size_t i = 0; i < Rows().size(); ++i) {
      text += "user_pref(\"" + Rows()[i].mName + "\", " + ValueText(Rows()[i], i) + ");\n";
    }
    return text;
  }();
  return sText;
}

const std::string& PrefsJson() {
  static const std::string sText = [] {
    std::string text = "{\n";
    for (size_t i = 0; i < Rows().size(); ++i) {
      // The comma is written before every entry except the first, since JSON allows none after the
      // last.
      text += (i ? ",\n  \"" : "  \"") + Rows()[i].mName + "\": " + ValueText(Rows()[i], i);
    }
    return text + "\n}\n";
  }();
  return sText;
}

// The parser's callback has no context argument, so the count lives in a global that each pass
// sets back to 0.
int64_t gParsed = 0;
void CountPref(const char*, PrefType, PrefValueKind, PrefValue, bool, bool) { ++gParsed; }
void IgnoreError(const char*, uint32_t) {}

void BM_pref_file_parse(benchmark::State& aState) {
  if (!HaveRows(aState)) {
    return;
  }
  const std::string& text = PrefsJs();
  for (auto _ : aState) {
    gParsed = 0;
    bool ok = pref_file_parse("prefs.js", PrefValueKind::User, text.c_str(), text.size(), CountPref,
                              IgnoreError);
    benchmark::DoNotOptimize(ok);
    // Success alone is not enough: the callback must also have run once per row, so a parse that
    // skipped lines cannot pass as a fast one.
    if (!ok || gParsed != int64_t(Rows().size())) {
      aState.SkipWithError("prefs.js did not parse");
      return;
    }
  }
  aState.SetBytesProcessed(aState.iterations() * int64_t(text.size()));
}

void BM_Jsoncpp_Parse(benchmark::State& aState) {
  if (!HaveRows(aState)) {
    return;
  }
  const std::string& text = PrefsJson();
  // The reader is created once and reused, which leaves its construction out of the timing.
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : aState) {
    Json::Value root;
    std::string errors;
    bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    benchmark::DoNotOptimize(ok);
    // An object's size counts distinct keys, so this also requires the names in the table to be
    // unique.
    if (!ok || root.size() != Rows().size()) {
      aState.SkipWithError("the JSON text did not parse");
      return;
    }
  }
  // The two texts differ in length, so the rate is given in bytes of each parser's own input.
  aState.SetBytesProcessed(aState.iterations() * int64_t(text.size()));
}

BENCHMARK(BM_Preferences_GetIntInto);
BENCHMARK(BM_StdUnorderedMap_Find);
BENCHMARK(BM_pref_file_parse);
BENCHMARK(BM_Jsoncpp_Parse);

}  // namespace
