// The data set of the archive benchmarks: 300 script-like entries of about 9 KiB each, so that
// the reader's and the writer's programs measure the same bytes.
#ifndef BENCH_ZIP_ZIPBENCHDATA_H_
#define BENCH_ZIP_ZIPBENCHDATA_H_

#include <string>

namespace bench {

constexpr int kZipBenchEntries = 300;

inline std::string ZipBenchEntryName(int aIndex) {
  return "chrome/content/module" + std::to_string(aIndex) + ".js";
}

inline std::string ZipBenchEntryData(int aIndex) {
  std::string data;
  for (int line = 0; line < 200; ++line) {
    data += "chrome/content/module" + std::to_string(aIndex) + ".js line " +
            std::to_string(line * 7919 % 1000) + ": var x = " + std::to_string(line) + ";\n";
  }
  return data;
}

}  // namespace bench

#endif  // BENCH_ZIP_ZIPBENCHDATA_H_
