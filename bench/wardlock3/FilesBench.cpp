// Reading a file in 4 KiB blocks through a runtime descriptor (over the Windows layer's handle)
// against plain read() on a host descriptor, rewinding at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/wardlock3/kerntime.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

// 256 blocks of 4096 bytes, so a full pass is 256 reads with data and a 257th that returns 0 and
// triggers the rewind.
constexpr size_t kFileSize = 1 << 20;
constexpr int32_t kBlock = 4096;

// A 1 MiB scratch file, removed when the program ends.
class ScratchFile {
 public:
  // An unset or empty TMPDIR falls back to /tmp. mkstemp overwrites the X characters inside mPath,
  // which then holds the real file name.
  ScratchFile() {
    const char* tmp = getenv("TMPDIR");
    mPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/wardlock3-bench-XXXXXX";
    int fd = mkstemp(mPath.data());
    std::vector<char> data(kFileSize, 'x');
    if (fd >= 0) {
      if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        // An empty path marks the failure: the destructor has nothing to unlink, and the
        // benchmarks cannot open the file and skip.
        mPath.clear();
      }
      close(fd);
    }
  }
  ~ScratchFile() {
    if (!mPath.empty()) unlink(mPath.c_str());
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// Created on first use and shared by both benchmarks, so they read the same file.
const ScratchFile& File() {
  static ScratchFile sFile;
  return sFile;
}

void BM_KTRead(benchmark::State& aState) {
  std::u16string path = winpal::HostToUtf16(File().Path());
  HANDLE handle = CreateFileW(reinterpret_cast<const WCHAR*>(path.c_str()), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Both failures, opening the handle and importing it, end up as a null descriptor and one check.
  KTFileDesc* fd = handle == INVALID_HANDLE_VALUE ? nullptr : KT_ImportFile(handle);
  if (!fd) {
    aState.SkipWithError("cannot open the scratch file");
    return;
  }
  char buffer[kBlock];
  for (auto _ : aState) {
    // End of file and errors both lead to a seek to the start. The seek is timed here and in the
    // host version alike, once in 257 iterations.
    if (KT_Read(fd, buffer, kBlock) <= 0) KT_Seek64(fd, 0, KT_SEEK_SET);
    benchmark::DoNotOptimize(buffer);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * kBlock);
  KT_Close(fd);
}
BENCHMARK(BM_KTRead);

void BM_HostRead(benchmark::State& aState) {
  int fd = open(File().Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    aState.SkipWithError("cannot open the scratch file");
    return;
  }
  char buffer[kBlock];
  for (auto _ : aState) {
    if (read(fd, buffer, kBlock) <= 0) lseek(fd, 0, SEEK_SET);
    benchmark::DoNotOptimize(buffer);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * kBlock);
  close(fd);
}
BENCHMARK(BM_HostRead);

}  // namespace
