// Saving and the shared map over the 2,712 names of the built-in table:
//  - a blocking save of 2,712 user values (sorted lines through the safe stream, replacing the
//    file) against writing the same text with fwrite to a temporary file and rename;
//  - a lookup of every name in the shared map's image against a
//    std::unordered_map<std::string, int32_t>.
// The table's path comes from VORNIX_BENCH_STATIC_PREFS (or the environment variable of that
// name).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/sharedmap/SharedPrefMap.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsSaving.h"

namespace {

// Loads the names once and keeps them in file order, which also fixes their values: the benchmarks
// number them from 0 in this order. A file that cannot be opened gives an empty list.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> sNames = [] {
    std::vector<std::string> names;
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
      // The name is the third tab-separated field; lines with fewer fields are ignored.
      if (fields.size() >= 3) {
        names.push_back(fields[2]);
      }
    }
    return names;
  }();
  return sNames;
}

// Guards each benchmark below. When it returns false the skip has been recorded, and the caller
// must leave before its timing loop.
bool HaveNames(benchmark::State& aState) {
  if (Names().empty()) {
    aState.SkipWithError("no built-in preference table (set VORNIX_BENCH_STATIC_PREFS)");
    return false;
  }
  return true;
}

// One directory per process, shared by both saving benchmarks, which use different file names in
// it. If mkdtemp fails, the files go straight into /tmp.
std::string ScratchDir() {
  static const std::string sDir = [] {
    char pattern[] = "/tmp/prefs-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return std::string(dir ? dir : "/tmp");
  }();
  return sDir;
}

// The Windows form of a host path: drive C: over the host root.
bqString WindowsPath(const std::string& aHostPath) {
  // /tmp/prefs.js becomes C:\tmp\prefs.js. Each byte is widened by itself, which is right for
  // ASCII paths only.
  bqString path(u"C:");
  for (char c : aHostPath) {
    path.AppendChar(c == '/' ? u'\\' : char16_t(c));
  }
  return path;
}

// ---- saving ----

bool FillUserValues() {
  // Runs once and remembers the result, so repeated calls from the library neither set the values
  // again nor retry after a failure. Name i gets the user value i.
  static bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    if (!Preferences::InitStaticMembers()) {
      return false;
    }
    int32_t value = 0;
    for (const std::string& name : Names()) {
      if (BQ_FAILED(Preferences::SetIntValue(name.c_str(), value++))) {
        return false;
      }
    }
    return true;
  }();
  return sReady;
}

void BM_Preferences_SaveBlocking(benchmark::State& aState) {
  if (!HaveNames(aState)) {
    return;
  }
  if (!FillUserValues()) {
    aState.SkipWithError("could not fill the store");
    return;
  }
  bqCOMPtr<bqIFile> file;
  // The same target is used for every pass, so from the second pass on the save replaces an
  // existing file.
  BENCH_CHECK(BQ_NewLocalFile(WindowsPath(ScratchDir() + "/prefs.js"), getter_AddRefs(file)));
  for (auto _ : aState) {
    // Blocking mode keeps the whole save inside the timed call instead of leaving work to finish
    // after the loop.
    BENCH_CHECK(Preferences::WritePrefFile(file, Preferences::WriteMode::Blocking));
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Names().size()));
}

void BM_FwriteAndRename(benchmark::State& aState) {
  if (!HaveNames(aState)) {
    return;
  }
  uint32_t headerLength = 0;
  std::string text(PrefsJsPreamble(&headerLength), headerLength);
  int32_t value = 0;
  for (const std::string& name : Names()) {
    // Uses the same numbering as FillUserValues. The text is put together before the loop, so this
    // side times the file operations alone, while the store also has to produce its lines on every
    // save.
    text += "user_pref(\"" + name + "\", " + std::to_string(value++) + ");\r\n";
  }
  const std::string target = ScratchDir() + "/peer.js";
  // Kept next to the target so that rename stays within one file system, where it replaces the old
  // file in a single step.
  const std::string temporary = target + ".tmp";
  for (auto _ : aState) {
    FILE* out = fopen(temporary.c_str(), "wb");
    // The order matters: fflush hands stdio's buffer to the kernel, fsync pushes it to the disk,
    // and only then does rename put the file in place. Swapping the last two could leave the
    // target's name on data not yet written.
    if (!out || fwrite(text.data(), 1, text.size(), out) != text.size() || fflush(out) != 0 ||
        fsync(fileno(out)) != 0 || fclose(out) != 0 || rename(temporary.c_str(), target.c_str())) {
      aState.SkipWithError("the peer could not write its file");
      return;
    }
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Names().size()));
}

// ---- map lookups ----

void BM_FrozenPrefMap_Find(benchmark::State& aState) {
  if (!HaveNames(aState)) {
    return;
  }
  FrozenPrefMapBuilder builder;
  SharedPrefFlags flags;
  // Entries are flagged as having a default value, which is the kind the loop reads back through
  // IntAt.
  flags.mHasDefaultValue = true;
  int32_t next = 0;
  for (const std::string& name : Names()) {
    builder.AddInt(name, flags, next++, 0);
  }
  // Keep this vector alive and unchanged while map is in use: Open is given only a pointer to its
  // bytes and their length.
  const std::vector<uint8_t> image = builder.BuildImage();
  std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
  if (!map) {
    aState.SkipWithError("the image did not check");
    return;
  }
  for (auto _ : aState) {
    int64_t sum = 0;
    for (const std::string& name : Names()) {
      // Find gives an index rather than the value, so each hit costs a second step, IntAt; a
      // missing name would simply add nothing to the sum.
      if (std::optional<uint32_t> index = map->Find(name)) {
        sum += map->IntAt(*index, PrefValueKind::Default);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Names().size()));
}

void BM_StdUnorderedMap_FindEveryName(benchmark::State& aState) {
  if (!HaveNames(aState)) {
    return;
  }
  std::unordered_map<std::string, int32_t> map;
  int32_t next = 0;
  for (const std::string& name : Names()) {
    // Holds the same name and number pairs as the image, so both loops compute the same kind of
    // sum over equal data.
    map.emplace(name, next++);
  }
  for (auto _ : aState) {
    int64_t sum = 0;
    for (const std::string& name : Names()) {
      auto found = map.find(name);
      if (found != map.end()) {
        sum += found->second;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(Names().size()));
}

}  // namespace

BENCHMARK(BM_Preferences_SaveBlocking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwriteAndRename)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrozenPrefMap_Find)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdUnorderedMap_FindEveryName)->Unit(benchmark::kMicrosecond);
