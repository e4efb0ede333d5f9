// The profile service reading "profiles.ini" of 1,000 profiles (Init) and flushing it back,
// against a std::ifstream line loop that splits the same text into sections and keys and a
// std::ofstream loop that writes it out again.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

constexpr int kProfiles = 1000;

// Host path of the scratch directory. Setup fills it before installing the hook below, which reads
// it on each call.
std::string gDir;

// Stands in for the user data directory lookup. It rebuilds the path in drive form, so /tmp/x
// becomes C:\tmp\x.
bqresult BenchUserDataDirectory(bool, bqIFile** aResult) {
  bqCString path("C:");
  for (char c : gDir) {
    path.AppendChar(c == '/' ? '\\' : c);
  }
  return BQ_NewLocalFileFromUTF8(path, aResult);
}

// Produces 1,001 sections: [General], then [Profile0] to [Profile999]. Only profile 0 carries
// Default=1.
std::string DatabaseText() {
  std::string text = "[General]\nStartWithLastProfile=1\nVersion=2\n\n";
  for (int i = 0; i < kProfiles; ++i) {
    text += "[Profile" + std::to_string(i) + "]\nName=profile" + std::to_string(i) +
            "\nIsRelative=1\nPath=Profiles/abcdefgh.profile" + std::to_string(i) + "\n";
    if (i == 0) {
      text += "Default=1\n";
    }
    text += "\n";
  }
  return text;
}

// The process-wide part runs once, but the file is written again on every call, so each benchmark
// starts from the same text whatever the previous one left there.
void Setup() {
  static bool sDone = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    setenv("HLV_LEGACY_PROFILES", "1", 1);
    char pattern[] = "/tmp/profiles-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      abort();
    }
    gDir = pattern;
    // Starts from the current hooks and replaces a single one, so the others stay as they were.
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = BenchUserDataDirectory;
    halvane::ProfileServiceSeam().Install(hooks);
    return true;
  }();
  (void)sDone;
  std::ofstream(gDir + "/profiles.ini", std::ios::binary | std::ios::trunc) << DatabaseText();
}

void BM_ProfileService_ReadAndFlush(benchmark::State& aState) {
  Setup();
  for (auto _ : aState) {
    // A new service for each pass, so Init has to read the file again rather than work on profiles
    // already loaded.
    RefPtr<bqToolkitProfileService> service = new bqToolkitProfileService();
    BENCH_CHECK(service->Init());
    if (service->Profiles().size() != size_t(kProfiles)) {
      abort();
    }
    BENCH_CHECK(service->Flush());
  }
}
BENCHMARK(BM_ProfileService_ReadAndFlush)->Unit(benchmark::kMillisecond);

void BM_StdStreams_ReadAndWrite(benchmark::State& aState) {
  Setup();
  const std::string path = gDir + "/profiles.ini";
  for (auto _ : aState) {
    // Vectors of pairs keep sections and keys in file order, so the text is written back in the
    // order it was read.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
    {
      std::ifstream in(path, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty()) {
          continue;
        }
        if (line.front() == '[') {
          // Drops the first and last characters: "[Profile0]" becomes "Profile0".
          sections.emplace_back(line.substr(1, line.size() - 2),
                                std::vector<std::pair<std::string, std::string>>());
          continue;
        }
        const size_t equals = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them. Keys that come
        // before any section are ignored, as there is nothing to attach them to.
        if (equals != std::string::npos && !sections.empty()) {
          sections.back().second.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
      }
    }
    // The extra one is the [General] section.
    if (sections.size() != size_t(kProfiles) + 1) {
      abort();
    }
    const std::string temp = path + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      for (const auto& [name, keys] : sections) {
        out << '[' << name << "]\n";
        for (const auto& [key, value] : keys) {
          out << key << '=' << value << '\n';
        }
        out << '\n';
      }
      // Flushing before the check brings out write errors still hidden in the stream's buffer. The
      // block then closes the file before it is renamed over the original, which the next pass
      // reads.
      out.flush();
      if (!out) {
        abort();
      }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
      abort();
    }
  }
}
BENCHMARK(BM_StdStreams_ReadAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs every benchmark registered in the binary, so no other source linked
// into it may define one.
BENCHMARK_MAIN();
