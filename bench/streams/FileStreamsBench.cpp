// The networking base's file streams against the Windows layer's calls doing the same work: a
// 64 MiB file read through a file input stream inside a 32 KiB buffered stream against a ReadFile
// loop with a 32 KiB buffer, and a 1 MiB safe-output write with its Finish against writing a
// temporary file, FlushFileBuffers and ReplaceFileW.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "platform/win/core/Paths.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"

namespace {

// Measures file streams against direct Windows-style calls, once for reading a large file and once
// for replacing a small one. Scratch creates the temporary directory on first use and BigFile the
// input inside it, so both readers share one file. Windows turns the host paths into the form that
// CreateFileW and the file objects take. Each round opens, uses and finishes its files inside the
// timed loop, and aborts if the byte count is wrong, so a short read or write cannot pass for a
// fast one.
constexpr uint32_t kBuffer = 32 * 1024;

const std::string& Scratch() {
  static const std::string sDir = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    const char* tmp = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp writes the generated suffix
    // over the X characters in place, which is why it is given the string's own buffer.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/file-streams-bench-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    return dir;
  }();
  return sDir;
}

std::u16string Windows(const std::string& aHostPath) { return winpal::HostPathToWindows(aHostPath); }

bqCOMPtr<bqIFile> FileAt(const std::string& aHostPath) {
  const std::u16string path = Windows(aHostPath);
  bqCOMPtr<bqIFile> file;
  BENCH_CHECK(BQ_NewLocalFile(bqString(path.data(), path.size()), getter_AddRefs(file)));
  return file;
}

const std::string& BigFile() {
  static const std::string sPath = [] {
    const std::string path = Scratch() + "/big";
    std::vector<char> bytes(64 << 20);
    // i * 31 alone would repeat every 256 bytes; i / 977 shifts the pattern as it goes. Byte 1000
    // is 31000 + 1 = 31001, which is 25 modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + i / 977);
    FILE* out = fopen(path.c_str(), "wb");
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
    fclose(out);
    return path;
  }();
  return sPath;
}

void BM_BufferedFileStreamRead(benchmark::State& aState) {
  bqCOMPtr<bqIFile> file = FileAt(BigFile());
  std::vector<char> buffer(kBuffer);
  for (auto _ : aState) {
    bqCOMPtr<bqIInputStream> raw;
    BENCH_CHECK(BQ_OpenFileInputStream(getter_AddRefs(raw), file));
    bqCOMPtr<bqIInputStream> in;
    BENCH_CHECK(BQ_NewBufferedInputStream(getter_AddRefs(in), raw, kBuffer));
    uint64_t total = 0;
    // With full buffers this takes 2048 reads of 32 KiB and one more that returns 0 at the end of
    // the file. Shorter reads are fine too, since only the total is checked.
    for (;;) {
      uint32_t read = 0;
      BENCH_CHECK(in->Read(buffer.data(), kBuffer, &read));
      if (read == 0) break;
      total += read;
    }
    if (total != (64u << 20)) abort();
    BENCH_CHECK(in->Close());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * (64 << 20));
}
// The rate is taken from wall-clock time, because time spent waiting for the disk does not show up
// as CPU time.
BENCHMARK(BM_BufferedFileStreamRead)->UseRealTime();

void BM_ReadFileLoop(benchmark::State& aState) {
  const std::u16string path = Windows(BigFile());
  std::vector<char> buffer(kBuffer);
  for (auto _ : aState) {
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) abort();
    uint64_t total = 0;
    for (;;) {
      DWORD read = 0;
      // At the end of the file ReadFile succeeds with a count of 0, so a false result is a real
      // error.
      if (!ReadFile(handle, buffer.data(), kBuffer, &read, nullptr)) abort();
      if (read == 0) break;
      total += read;
    }
    if (total != (64u << 20)) abort();
    CloseHandle(handle);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * (64 << 20));
}
BENCHMARK(BM_ReadFileLoop)->UseRealTime();

std::vector<char> Megabyte() {
  std::vector<char> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
  return bytes;
}

void BM_SafeOutputWriteFinish(benchmark::State& aState) {
  bqCOMPtr<bqIFile> file = FileAt(Scratch() + "/safe-target");
  const std::vector<char> bytes = Megabyte();
  for (auto _ : aState) {
    bqCOMPtr<bqIOutputStream> out;
    BENCH_CHECK(BQ_OpenSafeFileOutputStream(getter_AddRefs(out), file, -1, 0600, 0));
    uint32_t written = 0;
    BENCH_CHECK(out->Write(bytes.data(), uint32_t(bytes.size()), &written));
    if (written != bytes.size()) abort();
    bqCOMPtr<bqISafeOutputStream> safe;
    // Finish belongs to a separate interface, so the same stream object is asked for it.
    BENCH_CHECK(CallQueryInterface(out.get(), getter_AddRefs(safe)));
    // Finish is timed with the write, as its counterparts below are the flush and the replacement.
    BENCH_CHECK(safe->Finish());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * (1 << 20));
}
BENCHMARK(BM_SafeOutputWriteFinish)->UseRealTime();

void BM_WriteFlushReplace(benchmark::State& aState) {
  const std::u16string target = Windows(Scratch() + "/plain-target");
  // The temporary file sits next to the target because ReplaceFileW needs both on the same volume.
  const std::u16string temporary = Windows(Scratch() + "/plain-target.tmp");
  const std::vector<char> bytes = Megabyte();
  {
    // ReplaceFileW needs a file to replace.
    HANDLE first = CreateFileW(reinterpret_cast<LPCWSTR>(target.c_str()), GENERIC_WRITE, 0,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (first == INVALID_HANDLE_VALUE) abort();
    CloseHandle(first);
  }
  for (auto _ : aState) {
    // The replacement uses up the temporary file, so each round creates it again.
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(temporary.c_str()), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) abort();
    DWORD written = 0;
    // The conditions run in order: the write, its count, then the flush. The data is flushed
    // before the file takes the target's name, so the name does not come to stand for unwritten
    // contents.
    if (!WriteFile(handle, bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(handle)) {
      abort();
    }
    // The handle was opened without sharing, so it has to be closed before ReplaceFileW can open
    // the file.
    CloseHandle(handle);
    if (!ReplaceFileW(reinterpret_cast<LPCWSTR>(target.c_str()),
                      reinterpret_cast<LPCWSTR>(temporary.c_str()), nullptr, 0, nullptr,
                      nullptr)) {
      abort();
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteFlushReplace)->UseRealTime();

}  // namespace
