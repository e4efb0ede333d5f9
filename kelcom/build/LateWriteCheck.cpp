/*
 * Records the stack of a write or fsync seen while the check is armed, one report file per
 * observed operation in the profile directory. Prepare resolves the profile path and builds the
 * observer, Arm hands it to the I/O interposer, and Disarm withdraws it. Observe then walks the
 * stack, turns it into modules and frames through the seam, writes a temporary file and renames it
 * after the digest of its text. The second half keeps a locked list of the OS handles of debug
 * files, in which Observe enters its own report while writing it.
 */
#include "kelcom/build/LateWriteCheck.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/SHA1.h"
#include "platform/hlvglue/StackWalk.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ucrt.h"

namespace halvane {

namespace {

// ---- The seam's defaults ----

bool RecordingWithoutTelemetry() {
  // The check is a diagnostic of its own: without telemetry's switch it records.
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (recording switch of the late-write check)");
  return true;
}

// Modules by their loaded object, found through the stack walker's address descriptions.
void ProcessStackLocally(const std::vector<uintptr_t>& aPCs, ProcessedStack* aStack) {
  // Modules are listed in the order first met, and each frame refers to its module by index:
  // addresses in modules A, B, A give the modules A, B and the indices 0, 1, 0. An address that
  // can't be described is dropped, so there may be fewer frames than addresses.
  for (uintptr_t pc : aPCs) {
    HlvCodeAddressDetails details;
    if (!HlvDescribeCodeAddress(reinterpret_cast<void*>(pc), &details)) {
      continue;
    }
    std::u16string name;
    for (const char* c = details.library; *c; ++c) {
      // The cast through uint8_t stops sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
      name.push_back(char16_t(uint8_t(*c)));
    }
    uint16_t index = 0;
    while (index < aStack->mModules.size() && aStack->mModules[index].mName != name) {
      ++index;
    }
    if (index == aStack->mModules.size()) {
      aStack->mModules.push_back({"0", name});
    }
    aStack->mFrames.push_back({index, uint32_t(details.loffset)});
  }
}

constinit Seam<LateWriteHooks> sLateWriteSeam({
    .canRecord = RecordingWithoutTelemetry,
    .processStack = ProcessStackLocally,
});

// Per thread, so suppressing on one thread leaves reports from the others running; a count rather
// than a flag, so that suppressions can nest.
thread_local int32_t tSuppressStackCapture = 0;

// ---- The check ----

class LateWriteObserver final : public IOObserver {
 public:
  explicit LateWriteObserver(std::u16string aProfilePath) : mProfilePath(std::move(aProfilePath)) {}
  void Observe(IOObservation& aObservation) override;

 private:
  std::u16string mProfilePath;
};

// Owns the observer. Arm and Disarm only borrow it, so it must not be replaced or reset between
// them: the interposer was given the raw pointer.
std::atomic<LateWriteObserver*> sLateWriteObserver{nullptr};

void CollectPC(uint32_t, void* aPC, void*, void* aClosure) {
  static_cast<std::vector<uintptr_t>*>(aClosure)->push_back(reinterpret_cast<uintptr_t>(aPC));
}

// Writes one report line into the stream and the digest.
void WriteLine(FILE* aStream, SHA1Sum& aSum, const bqCString& aLine) {
  // The digest takes the whole line, whatever fwrite manages to store.
  aSum.update(aLine.get(), aLine.Length());
  (void)fwrite(aLine.get(), 1, aLine.Length(), aStream);  // a short write shows in the name
}

void LateWriteObserver::Observe(IOObservation&) {
  if (tSuppressStackCapture > 0 || !GetLateWriteHooks().canRecord()) {
    return;
  }
  std::vector<uintptr_t> pcs;
  HlvStackWalk(CollectPC, 0, 0, &pcs);
  ProcessedStack stack;
  GetLateWriteHooks().processStack(pcs, &stack);

  const std::u16string base = mProfilePath + u"\\Telemetry.LateWriteTmpXXXXXX";
  HANDLE file = INVALID_HANDLE_VALUE;
  std::u16string name;
  // Primes the loop condition for the first round. Later rounds run only if CreateFileW failed
  // because the name was already taken; any other error ends the loop with the file still invalid.
  SetLastError(ERROR_FILE_EXISTS);
  while (GetLastError() == ERROR_FILE_EXISTS) {
    // Start again from the template each round, since _wmktemp_s overwrites the X characters in
    // place.
    name = base;
    if (_wmktemp_s(reinterpret_cast<WCHAR*>(name.data()), name.size() + 1) != 0) {
      return;  // no unique name: the report is skipped
    }
    file = CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_WRITE, 0, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    return;  // the profile directory refuses the file: the report is skipped
  }
  // Ownership moves along with each successful step: the descriptor takes over the handle, then
  // the stream takes over the descriptor. Each failure path therefore closes just the outermost
  // owner, and the final fclose releases all three.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND);
  if (fd < 0) {
    (void)CloseHandle(file);  // nothing written yet
    return;
  }
  FILE* stream = _fdopen(fd, "w");
  if (!stream) {
    (void)_close(fd);  // closes the handle too
    return;
  }
  SHA1Sum sum;
  DebugFileRegistry::AddStream(stream);
  bqCString line;
  line.Truncate();
  // The text is the module count, one "id name" line per module, the frame count, then one "index
  // offset" line per frame with the offset in hex. One module app.dll with a frame at offset 4096
  // gives "1", "0 app.dll", "1", "0 1000".
  AppendPrintfText(line, "%u\n", unsigned(stack.mModules.size()));
  WriteLine(stream, sum, line);
  for (const ProcessedStack::Module& module : stack.mModules) {
    bqCString moduleName;
    if (!AppendUtf16AsUtf8(moduleName, module.mName.data(), module.mName.size(), 0)) {
      // A UTF-16 unit needs at most three bytes in UTF-8, hence the size reported.
      AbortOnOutOfMemory(module.mName.size() * 3);
    }
    line.Truncate();
    AppendPrintfText(line, "%s %s\n", module.mBreakpadId.c_str(), moduleName.get());
    WriteLine(stream, sum, line);
  }
  line.Truncate();
  AppendPrintfText(line, "%u\n", unsigned(stack.mFrames.size()));
  WriteLine(stream, sum, line);
  for (const ProcessedStack::Frame& frame : stack.mFrames) {
    line.Truncate();
    AppendPrintfText(line, "%d %x\n", int(frame.mModIndex), frame.mOffset);
    WriteLine(stream, sum, line);
  }
  (void)fflush(stream);  // its failure shows as a missing or short report
  // Must come before fclose: the handle is looked up through the descriptor, and once closed its
  // value may be given to another file.
  DebugFileRegistry::RemoveDescriptor(_fileno(stream));
  (void)fclose(stream);
  SHA1Sum::Hash hash;
  sum.finish(hash);

  // Two hex digits per byte, high half first: 0xa3 adds "a3", and the 20 bytes make 40 digits.
  // Reports with the same text get the same name.
  std::u16string finalName = u"Telemetry.LateWriteFinal-";
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t byte : hash) {
    finalName.push_back(char16_t(kHex[byte >> 4]));
    finalName.push_back(char16_t(kHex[byte & 15]));
  }
  RefPtr<bqIFile> temporary;
  if (BQ_SUCCEEDED(BQ_NewLocalFile(bqString(name.c_str()), getter_AddRefs(temporary)))) {
    // A failed rename leaves the temporary file, which still holds the report.
    (void)temporary->MoveTo(nullptr, bqString(finalName.c_str()));
  }
}

}  // namespace

Seam<LateWriteHooks>& LateWriteSeam() { return sLateWriteSeam; }

namespace LateWriteCheck {

// Needs the directory service, so it has to run while that is still up; the path is copied here
// and Observe never asks for it again. If the profile can't be found, the previous observer, if
// there is one, stays, and without one Arm does nothing.
void Prepare() {
  if (!bqDirectoryService::gService) {
    return;
  }
  RefPtr<bqIFile> profile;
  if (BQ_FAILED(bqDirectoryService::gService->Get(
          "ProfD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(profile))))) {
    return;
  }
  bqString path;
  if (BQ_FAILED(profile->GetPath(path)) || path.IsEmpty()) {
    return;
  }
  delete sLateWriteObserver.exchange(
      new LateWriteObserver(std::u16string(path.get(), path.Length())));
}

void Arm() {
  if (LateWriteObserver* observer = sLateWriteObserver.load()) {
    IOInterposer::AddObserver(IOObservation::OpWriteFSync, observer);
  }
}

void Disarm() {
  if (LateWriteObserver* observer = sLateWriteObserver.load()) {
    IOInterposer::RemoveObserver(IOObservation::OpAll, observer);
  }
}

void PrepareForTesting(const char16_t* aProfilePath) {
  delete sLateWriteObserver.exchange(new LateWriteObserver(aProfilePath));
}

void ResetForTesting() { delete sLateWriteObserver.exchange(nullptr); }

IOObserver* ObserverForTesting() { return sLateWriteObserver.load(); }

}  // namespace LateWriteCheck

// Each call needs its ResumeStackCapture on the same thread.
void SuppressStackCapture() { ++tSuppressStackCapture; }
void ResumeStackCapture() { --tSuppressStackCapture; }

// ---- The debug-file registry ----

namespace {

// Seven handles and the next chunk: 64 bytes.
struct ListChunk {
  static constexpr uint32_t kLength = 7;
  uint64_t mHandles[kLength];
  ListChunk* mNext;
};
static_assert(sizeof(ListChunk) == 64);

// Static, so the first seven handles need no allocation, and zero-initialised, so its mNext starts
// out null.
ListChunk sFirstChunk;
std::atomic<uint64_t> sLength{0};

detail::MutexImpl& RegistryLock() {
  // Never destroyed, so the registry can still be locked while static destructors run.
  static detail::MutexImpl* sLock = new detail::MutexImpl();  // lives as long as the process
  return *sLock;
}

// Index 16 follows 16 / 7 = 2 links and lands in slot 16 % 7 = 2 of the third chunk. Without
// aAllocate the index must be below sLength, whose chunks already exist. Chunks are never freed,
// and calloc leaves the new mNext null to end the chain. Call with the registry lock held.
uint64_t& Slot(uint64_t aIndex, bool aAllocate) {
  ListChunk* chunk = &sFirstChunk;
  for (uint64_t i = aIndex / ListChunk::kLength; i > 0; --i) {
    if (!chunk->mNext && aAllocate) {
      chunk->mNext = static_cast<ListChunk*>(calloc(1, sizeof(ListChunk)));
      HLV_RELEASE_ASSERT(chunk->mNext);
    }
    chunk = chunk->mNext;
  }
  return chunk->mHandles[aIndex % ListChunk::kLength];
}

}  // namespace

namespace DebugFileRegistry {

void AddHandle(uint64_t aHandle) {
  detail::MutexAutoLock lock(RegistryLock());
  const uint64_t index = sLength.load();
  Slot(index, true) = aHandle;
  sLength.store(index + 1);
}

void RemoveHandle(uint64_t aHandle) {
  detail::MutexAutoLock lock(RegistryLock());
  const uint64_t length = sLength.load();
  for (uint64_t i = 0; i < length; ++i) {
    if (Slot(i, false) == aHandle) {
      // The last entry fills the gap, so order isn't kept: removing A from A, B, C leaves C, B.
      // Only the first match goes; a handle added twice stays listed once. An unknown handle
      // changes nothing.
      Slot(i, false) = Slot(length - 1, false);
      sLength.store(length - 1);
      return;
    }
  }
}

void AddDescriptor(int aFd) {
  const intptr_t handle = _get_osfhandle(aFd);
  // _get_osfhandle answers -1 for a bad descriptor and -2 for a standard stream with no handle
  // behind it; neither may enter the list.
  if (handle != -1 && handle != -2) {
    AddHandle(uint64_t(handle));
  }
}

void RemoveDescriptor(int aFd) {
  const intptr_t handle = _get_osfhandle(aFd);
  if (handle != -1 && handle != -2) {
    RemoveHandle(uint64_t(handle));
  }
}

void AddStream(FILE* aStream) {
  const int fd = _fileno(aStream);
  // Descriptors 1 and 2 are standard output and standard error, which are left out here and in
  // RemoveStream alike.
  if (fd != 1 && fd != 2) {
    AddDescriptor(fd);
  }
}

// Flushes first, so that buffered bytes go out while the handle is still listed. Call it before
// closing the stream.
void RemoveStream(FILE* aStream) {
  const int fd = _fileno(aStream);
  if (fd != 1 && fd != 2) {
    (void)fflush(aStream);  // the caller closes it next and sees any failure there
    RemoveDescriptor(fd);
  }
}

bool ContainsForTesting(uint64_t aHandle) {
  // The lock keeps RemoveHandle from moving the last entry into a slot this scan has already
  // passed.
  detail::MutexAutoLock lock(RegistryLock());
  for (uint64_t i = 0; i < sLength.load(); ++i) {
    if (Slot(i, false) == aHandle) {
      return true;
    }
  }
  return false;
}

uint64_t CountForTesting() { return sLength.load(); }

}  // namespace DebugFileRegistry

}  // namespace halvane
