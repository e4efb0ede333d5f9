// Feeds arbitrary bytes to the writer as an existing archive opened for changing: an entry is
// added, one of the archive's own entries removed, the stored entries aligned and the archive
// closed. When the open succeeded, the result must open in the archive reader with the added
// entry intact; a refused open must leave the bytes as they were.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/zip/bqZipArchive.h"
#include "zipwriter/ZipWriter.h"

namespace {

// A private directory for the archive, removed with the program.
struct ScratchDir {
  ScratchDir() {
    char dir[] = "/tmp/fuzz-zipwriter-XXXXXX";
    if (!mkdtemp(dir)) {
      abort();
    }
    mDir = dir;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }
  std::string mDir;
};

const std::string& ArchivePath() {
  static const ScratchDir scratch;
  static const std::string path = scratch.mDir + "/archive.zip";
  return path;
}

// The Windows form of a host path: drive C: is the host's root.
bqString WindowsPath(const std::string& aHostPath) {
  bqString path;
  path.AppendChars(u"C:");
  for (char c : aHostPath) {
    path.AppendChar(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
  }
  return path;
}

bqCString Text(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

std::string FileBytes() {
  std::string bytes;
  FILE* f = fopen(ArchivePath().c_str(), "rb");
  if (!f) {
    abort();
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
    bytes.append(buffer, n);
  }
  fclose(f);
  return bytes;
}

// The first entry the reader finds in the input, other than the one the fuzzer adds.
std::string FirstEntryName(const uint8_t* aData, size_t aSize) {
  RefPtr<bqZipHandle> handle;
  if (bqZipHandle::Init(aData, uint32_t(aSize), getter_AddRefs(handle)) != BQ_OK) {
    return "";
  }
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(handle, nullptr, false);
  bqZipFind* find = nullptr;
  if (!zip || zip->FindInit(nullptr, &find) != BQ_OK) {
    return "";
  }
  std::string name;
  const char* found = nullptr;
  uint16_t length = 0;
  while (find->FindNext(&found, &length) == BQ_OK) {
    if (std::string(found, length) != "fuzz-added") {
      name.assign(found, length);
      break;
    }
  }
  delete find;
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sInit = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sInit;
  if (aSize > (1u << 20)) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  {
    FILE* f = fopen(ArchivePath().c_str(), "wb");
    if (!f || fwrite(input.data(), 1, input.size(), f) != input.size() || fclose(f) != 0) {
      abort();
    }
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_NewLocalFile(WindowsPath(ArchivePath()), getter_AddRefs(file)) != BQ_OK) {
    abort();
  }
  RefPtr<ZipWriter> zip = new ZipWriter();
  if (BQ_FAILED(zip->Open(file, BQ_FILE_RDWR))) {
    if (FileBytes() != input) {
      abort();  // a refused archive was changed
    }
    return 0;
  }
  const std::string added(300, 'a');
  bqCOMPtr<bqIInputStream> stream;
  if (BQ_NewCStringInputStream(getter_AddRefs(stream), Text(added)) != BQ_OK) {
    abort();
  }
  // Each step may fail on what the input holds; the archive must stay sound either way.
  const bqresult addResult =
      zip->AddEntryStream(Text("fuzz-added"), 1614834368LL * 1000000, 0, stream, false);
  const std::string victim = FirstEntryName(aData, aSize);
  if (!victim.empty()) {
    (void)zip->RemoveEntry(Text(victim), false);
  }
  (void)zip->AlignStoredFiles(4);
  bool hasAdded = false;
  (void)zip->HasEntry(Text("fuzz-added"), &hasAdded);
  const bqresult closeResult = zip->Close();
  if (BQ_FAILED(closeResult)) {
    return 0;
  }
  RefPtr<bqZipHandle> handle;
  const std::string result = FileBytes();
  if (bqZipHandle::Init(reinterpret_cast<const uint8_t*>(result.data()), uint32_t(result.size()),
                        getter_AddRefs(handle)) != BQ_OK) {
    abort();
  }
  RefPtr<bqZipArchive> reread = bqZipArchive::OpenArchive(handle, nullptr, false);
  if (BQ_SUCCEEDED(addResult) && hasAdded) {
    if (!reread) {
      abort();  // the writer produced an archive the reader cannot open
    }
    bqZipItemPtr entry(reread, "fuzz-added", true);
    if (!entry.Buffer() || entry.Length() != added.size() ||
        memcmp(entry.Buffer(), added.data(), added.size()) != 0) {
      abort();
    }
  }
  return 0;
}
