/*
 * Links the browser, its child processes and the crash helper process for child crashes. In the
 * browser, LaunchWreckaid starts the helper, AddWreckaidChildArgs gives a child its options before
 * launch, RegisterChildWithWreckaid names the launched process, and TakeChildMinidump later
 * collects the dump and annotations. In the child, SetRemoteExceptionHandler reads those options
 * and installs a handler; at a crash ChildCrashFilter decides whether to dump, and
 * ChildDumpWritten writes the ".extra" file and sends the dump's path over the pipe. The browser's
 * state is the helper client and the pipe name; the child's is its kit, its pipe and fixed
 * buffers.
 */
#include "toolkit/mayday/CrashHelperGlue.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/RuntimeExceptionModule.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "toolkit/mayday/ExceptionHandler.h"
#include "toolkit/mayday/ExceptionHandlerKit.h"
#include "toolkit/mayday/crash_helper_client/CrashHelperClient.h"

namespace Mayday {

namespace {

using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

// The crash-helper lock, made on first use by compare-and-swap (a losing maker drops its own).
std::atomic<MutexImpl*> sHelperLock{nullptr};
MutexImpl& HelperLock() {
  MutexImpl* lock = sHelperLock.load(std::memory_order_acquire);
  if (lock) return *lock;
  auto* made = new MutexImpl();
  // On failure the exchange loads the winner's pointer into lock, so the return at the end hands
  // out the one mutex that every caller shares. The release half publishes the finished mutex to
  // the acquire load above. The winner is kept until the process ends.
  if (sHelperLock.compare_exchange_strong(lock, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *lock;
}
crash_helper::WreckaidClient* sClient = nullptr;  // guarded by HelperLock()
std::string sChildPipeName;

// The child's handler state.
ExceptionHandlerKit* sChildKit = nullptr;
// Set by the first crash that reaches ChildCrashFilter's dump path and not cleared again, so one
// process asks for one dump.
std::atomic<bool> sChildFilterEntered{false};
// The heap checker's record of the faulting address, readable by the helper from outside.
uint8_t sAddressInfo[320];

// The child writes its own dump: "<id>.dmp" and "<id>.extra" go into the helper's dump
// directory (the temporary directory the browser gives the helper at launch), and the helper is
// sent, over the rendezvous pipe, the reply it gives the browser's transfer of this child's
// dump. Static buffers: this runs at crash time.
HANDLE sChildPipe = nullptr;
char16_t sChildDumpDirectory[kMaxPathUnits + 1];
char16_t sChildFile[kMaxPathUnits + 1];
uint8_t sNoticeHeader[crash_helper::kHeaderSize];
// Room for the largest notice: the zeroed prefix, two 8-byte lengths and a path of kMaxPathUnits
// two-byte units. PutUnits cuts sChildFile at the same limit, so the copy in ChildDumpWritten
// cannot run past the end.
uint8_t sNoticeBody[crash_helper::kBodyPrefixSize + 16 + 2 * kMaxPathUnits];

// Appends terminated text at aAt and returns the new end, so calls can be chained. The buffer must
// hold kMaxPathUnits + 1 units: text is cut at the limit and the terminator still fits.
size_t PutUnits(char16_t* aOut, size_t aAt, const char16_t* aIn) {
  for (size_t i = 0; aIn[i] && aAt < kMaxPathUnits; ++i) aOut[aAt++] = aIn[i];
  aOut[aAt] = 0;
  return aAt;
}

void PutU64(uint8_t* aOut, uint64_t aValue) {
  // Least significant byte first, whatever the machine's own order: 0x1234 becomes 34 12 followed
  // by six zero bytes.
  for (int i = 0; i < 8; ++i) aOut[i] = uint8_t(aValue >> (8 * i));
}

bool WriteAllToPipe(const uint8_t* aBytes, size_t aLength) {
  DWORD written = 0;
  // A short write counts as failure, because the reader could not make sense of half a message.
  return WriteFile(sChildPipe, aBytes, DWORD(aLength), &written, nullptr) && written == aLength;
}

// The kit's callback after a dump. It writes the annotations first and sends the notice last,
// since TakeChildMinidump looks for the ".extra" file as soon as it has the dump's path. A failed
// dump, a missing pipe or an annotation file that cannot be created ends it with false, and no
// notice is sent.
bool ChildDumpWritten(const char16_t* aDumpDirectory, const char16_t* aMinidumpId, void*,
                      EXCEPTION_POINTERS*, const AddressInfo* aAddressInfo, bool aSucceeded) {
  if (!aSucceeded || !sChildPipe) return false;
  size_t at = PutUnits(sChildFile, 0, aDumpDirectory);
  at = PutUnits(sChildFile, at, u"\\");
  at = PutUnits(sChildFile, at, aMinidumpId);
  // Remembers where the extension begins, so the same buffer can name the ".extra" file now and
  // the ".dmp" file below.
  size_t stem = at;
  PutUnits(sChildFile, at, u".extra");
  HANDLE file = CreateFileW(sChildFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  {
    BufferedFileWriter writer(file);  // closes the file
    WriteCrashTimeAnnotations(writer, aAddressInfo, int64_t(time(nullptr)));
  }
  // Writes ".dmp" over ".extra" from the stem on; units is then the length of the whole dump path,
  // without its terminator.
  size_t units = PutUnits(sChildFile, stem, u".dmp");
  // A transfer reply: no handles, the path's byte length, no error text, the path.
  uint64_t payload = 16 + 2 * uint64_t(units);
  sNoticeHeader[0] = uint8_t(crash_helper::MessageKind::TransferMinidumpReply);
  // The header carries the size of what follows the body prefix. A path of 40 units gives 16 + 80
  // = 96: two 8-byte lengths and 80 bytes of text. The prefix is sent too but is not counted here.
  PutU64(sNoticeHeader + 1, payload);
  memset(sNoticeBody, 0, crash_helper::kBodyPrefixSize);
  PutU64(sNoticeBody + crash_helper::kBodyPrefixSize, 2 * uint64_t(units));
  PutU64(sNoticeBody + crash_helper::kBodyPrefixSize + 8, 0);
  uint8_t* path = sNoticeBody + crash_helper::kBodyPrefixSize + 16;
  for (size_t i = 0; i < units; ++i) {
    // Each UTF-16 unit goes out low byte first, to match the lengths above; no terminator is sent
    // because the byte length is.
    path[2 * i] = uint8_t(sChildFile[i]);
    path[2 * i + 1] = uint8_t(sChildFile[i] >> 8);
  }
  return WriteAllToPipe(sNoticeHeader, sizeof(sNoticeHeader)) &&
         WriteAllToPipe(sNoticeBody, crash_helper::kBodyPrefixSize + size_t(payload));
}

bool IsFloatingPoint(DWORD aCode) {
  // Windows numbers the single floating-point faults consecutively, so a range test covers them.
  // Integer division by zero is the next code after the range and is therefore not matched. The
  // two multiple-fault codes lie elsewhere and are tested by name.
  return (aCode >= EXCEPTION_FLT_DENORMAL_OPERAND && aCode <= EXCEPTION_FLT_UNDERFLOW) ||
         aCode == STATUS_FLOAT_MULTIPLE_FAULTS || aCode == STATUS_FLOAT_MULTIPLE_TRAPS;
}

// Index just after the last separator or drive colon: 9 for "C:\dumps\a.dmp", 0 for a bare name,
// and the full length when the path ends in a separator.
size_t LeafStart(const bqAString& aPath) {
  size_t leaf = 0;
  for (size_t i = 0; i < aPath.Length(); ++i) {
    char16_t c = aPath.Data()[i];
    if (c == u'\\' || c == u'/' || c == u':') leaf = i + 1;
  }
  return leaf;
}

bool MoveInto(const bqAString& aFile, const bqAString& aDirectory, const bqAString& aLeaf) {
  bqString target(aDirectory);
  target.AppendChar(u'\\');
  target.AppendString(aLeaf);
  // An existing target is replaced. Copying is not allowed by the flags, so Windows refuses a move
  // to another volume and this returns false.
  return MoveFileExW(bqString(aFile).get(), target.get(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// Where MoveToPending puts aFile: the pending directory and its leaf name.
void PendingPathOf(const bqAString& aFile, bqAString& aPath) {
  // When there is no pending directory aPath keeps its value. The result is built in a separate
  // string first, which lets callers pass the same string as input and output.
  bqString pending;
  if (!detail::PendingDirectory(pending)) return;
  size_t leaf = LeafStart(aFile);
  bqString moved(pending);
  moved.AppendChar(u'\\');
  moved.AppendChars(aFile.Data() + leaf, aFile.Length() - leaf);
  aPath.AssignString(moved);
}

}  // namespace

std::optional<uint32_t> ParseHandleValue(const char* aText) {
  if (!aText || !*aText) return std::nullopt;
  uint64_t value = 0;
  for (const char* p = aText; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, so value cannot wrap. For "18446744073709551615" the last step
    // compares 1844674407370955161 with the same number and passes; with a final 6 the limit is
    // one lower and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Larger values are cut rather than refused: "4294967297" gives 1. Windows handles and process
  // ids carry at most 32 significant bits, so real ones come through whole.
  return uint32_t(value);
}

bqresult LaunchWreckaid(const bqAString& aEngineDirectory) {
  char16_t temp[kMaxPathUnits + 1];
  DWORD length = GetTempPathW(kMaxPathUnits + 1, temp);
  // On success GetTempPathW gives the length without the terminator; when the buffer is too small
  // it gives the size needed, which the second test catches.
  if (length == 0 || length > kMaxPathUnits) return BQ_ERROR_FAILURE;
  if (aEngineDirectory.IsEmpty()) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  bqString helper(aEngineDirectory);
  if (helper.Last() != u'\\' && helper.Last() != u'/') helper.AppendChar(u'\\');
  helper.AppendChars(u"wreckaid.exe");
  std::string pipe =
      "\\\\.\\pipe\\ostrel-crash-server-pipe." + std::to_string(GetCurrentProcessId());
  // Widening unit by unit is right only because the pipe name is plain ASCII: fixed text and the
  // decimal process id, which keeps the names of two browsers running together apart.
  std::u16string widePipe(pipe.begin(), pipe.end());
  crash_helper::WreckaidClient* client = crash_helper_launch(helper.get(), widePipe.c_str(), temp);
  if (!client) return BQ_ERROR_FAILURE;
  // The lock is taken only after the launch, so other users of the client are not held up while
  // the helper starts. Nothing is stored when the launch fails.
  MutexAutoLock lock(HelperLock());
  sChildPipeName = pipe;
  sClient = client;
  return BQ_OK;
}

void StopWreckaid() {
  sChildPipeName.clear();
  crash_helper::WreckaidClient* client;
  {
    MutexAutoLock lock(HelperLock());
    // Takes the client out under the lock and shuts it down outside it. Later callers see null and
    // return at once, and a second stop finds nothing to shut down.
    client = sClient;
    sClient = nullptr;
  }
  if (client) crash_helper_shutdown(client);
}

const std::string& ChildCrashPipeName() { return sChildPipeName; }

bool AddWreckaidChildArgs(std::vector<std::string>& aArgs, uint32_t aChildId,
                          std::vector<HANDLE>& aInherited) {
  MutexAutoLock lock(HelperLock());
  if (!sClient) return false;
  HANDLE childPipe = nullptr;
  // Registers the child under its id before the process exists; the pipe end received here is the
  // one the child must inherit. RegisterChildWithWreckaid later uses the same id.
  if (!register_child_process(sClient, aChildId, &childPipe)) return false;
  aArgs.push_back("-wreckaidPid");
  aArgs.push_back(std::to_string(crash_helper_pid(sClient)));
  // Without a pipe the result is false, but the pid option has already been added to aArgs.
  if (!childPipe) return false;
  (void)SetHandleInformation(childPipe, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);  // ours
  aArgs.push_back("-wreckaid");
  // Decimal text, because ParseHandleValue accepts nothing else: handle 0x1A4 is passed as "420".
  // The number means something in the child only if the handle is inherited, hence aInherited.
  aArgs.push_back(std::to_string(uint64_t(reinterpret_cast<uintptr_t>(childPipe))));
  aInherited.push_back(childPipe);
  aArgs.push_back("-mayday");
  aArgs.push_back(sChildPipeName);
  return true;
}

// Call after the launch, since the process id and handle do not exist earlier. False when there is
// no helper or it refuses the child.
bool RegisterChildWithWreckaid(uint32_t aChildId, uint32_t aChildPid, HANDLE aChildProcess) {
  MutexAutoLock lock(HelperLock());
  return sClient && child_process_rendezvous(sClient, aChildId, aChildPid, aChildProcess);
}

void SetHelperDumpDirectory(const bqAString& aPath) {
  MutexAutoLock lock(HelperLock());
  // A helper that cannot be told keeps its old directory; its dumps are still taken.
  if (sClient) (void)set_crash_report_path(sClient, bqString(aPath).get());
}

void MoveToPending(const bqAString& aMinidump, const bqAString* aExtra, const bqAString* aMemory) {
  bqString pending;
  if (!detail::PendingDirectory(pending)) return;
  (void)CreateDirectoryW(pending.get(), nullptr);  // usually there already
  bqString leaf(aMinidump.Data() + LeafStart(aMinidump), aMinidump.Length() - LeafStart(aMinidump));
  // The dump goes first: if it cannot be moved, the annotations and memory report stay where they
  // are. A failed ".extra" move stops before the memory report.
  if (!MoveInto(aMinidump, pending, leaf)) return;
  if (aExtra) {
    bqString extraLeaf(aExtra->Data() + LeafStart(*aExtra), aExtra->Length() - LeafStart(*aExtra));
    if (!MoveInto(*aExtra, pending, extraLeaf)) return;
  }
  // Names the memory report after the dump, so "ab.dmp" gets "ab.memory.json.gz", the form the
  // browser's own crash path uses. A leaf shorter than the four units of ".dmp" has no stem to
  // use.
  if (aMemory && leaf.Length() >= 4) {
    bqString memoryLeaf(leaf);
    memoryLeaf.Truncate(leaf.Length() - 4);
    memoryLeaf.AppendChars(u".memory.json.gz");
    (void)MoveInto(*aMemory, pending, memoryLeaf);  // the report without it still stands
  }
}

// Asks the helper for the dump, moves the files to the pending directory when reporting, then
// reads and deletes the child's ".extra" file. aTable and aMinidump are written only once that
// file has been parsed, so a false result leaves both as they were.
bool TakeChildMinidump(uint32_t aChildPid, bqAString& aMinidump, AnnotationValueTable& aTable) {
  if (!IsCrashReportingOn()) return false;
  crash_helper::TransferredMinidump* result = nullptr;
  {
    MutexAutoLock lock(HelperLock());
    if (sClient) result = transfer_minidump(sClient, aChildPid);
  }
  if (!result) return false;
  // Path and error text are copied out before the helper's result is released; neither pointer may
  // be used afterwards.
  bqString dump(result->mPath);
  bqCString errorText(result->mError ? result->mError : "");
  release_transferred_minidump(result);
  bqString extra;
  if (!ExtraFileBesideMinidump(dump, extra)) return false;
  if (detail::ReportingToClient()) {
    bqString memory;
    bool hasMemory = detail::MemoryReportPath(memory);
    MoveToPending(dump, &extra, hasMemory ? &memory : nullptr);
    // From here both paths must name the moved files, or the size query and the read below would
    // look in the old place.
    PendingPathOf(dump, dump);
    (void)ExtraFileBesideMinidump(dump, extra);  // the same leaf beside it
  }
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  uint64_t size = 0;
  bool sized = GetFileAttributesExW(extra.get(), GetFileExInfoStandard, &attributes);
  if (sized) size = (uint64_t(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
  // Refuses empty files and those of 1 GiB or more. This also keeps the size within the DWORD that
  // ReadFile takes.
  if (!sized || size == 0 || size >= (uint64_t(1) << 30)) {
    (void)DeleteFileW(extra.get());  // unusable either way
    return false;
  }
  std::string text(size_t(size), '\0');
  HANDLE file = CreateFileW(extra.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  bool parsed = false;
  AnnotationValueTable read;
  if (file != INVALID_HANDLE_VALUE) {
    DWORD got = 0;
    if (ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr)) {
      parsed = ReadExtraFile(text.data(), got, read);
    }
    (void)CloseHandle(file);  // read-only
  }
  (void)DeleteFileW(extra.get());  // the merged one is written later
  if (!parsed) return false;
  for (uint32_t i = 0; i < kAnnotationCount; ++i) aTable.mValues[i].AssignString(read.mValues[i]);
  CompleteChildAnnotations(aTable);
  // Set last, so the helper's error text replaces any DumperError value that the child's file or
  // the completion step put there.
  if (!errorText.IsEmpty()) aTable[Annotation::DumperError].AssignString(errorText);
  aMinidump.AssignString(dump);
  return true;
}

// Finishes a child crash that has no paired dump: collects it, sets the process type over whatever
// the child recorded, and writes the merged ".extra" file under the dump's identifier. aId may be
// null; it is filled before the write, so it can be set even when the result is false.
bool CompleteLoneChildMinidump(uint32_t aChildPid, const char* aProcessTypeName, bqAString* aId) {
  AnnotationValueTable table;
  bqString dump;
  if (!TakeChildMinidump(aChildPid, dump, table)) return false;
  bqString id;
  if (!MinidumpIdentifierOf(dump, id)) return false;
  if (aId) aId->AssignString(id);
  table[Annotation::ProcessType].AssignChars(aProcessTypeName);
  return WriteExtraForIdentifier(id, table);
}

bool WritePairedMinidumps(HANDLE aChildProcess, uint32_t aChildThreadId,
                          const bqAString& aPairName, AnnotationValueTable& aTable,
                          bqAString& aMinidump) {
  if (!IsCrashReportingOn()) return false;
  DWORD childPid = GetProcessId(aChildProcess);
  if (childPid == 0) return false;
  bqString childDump;
  if (!detail::WriteProcessMinidump(childPid, aChildThreadId, childDump)) return false;
  bqString ownDump;
  // This process is dumped second, right after the child, so that the two dumps show nearly the
  // same moment.
  if (!detail::WriteProcessMinidump(GetCurrentProcessId(), GetCurrentThreadId(), ownDump)) {
    (void)DeleteFileW(childDump.get());  // the pair is incomplete; removing is all we can do
    return false;
  }
  // "<id>-<pair name>.dmp" beside the child's dump.
  bqString paired(childDump);
  // Drops ".dmp" to get the stem: "ab.dmp" with pair name "browser" gives "ab-browser.dmp".
  // GetMinidumpForID builds the same form when given a name, so the two must change together.
  paired.Truncate(childDump.Length() - 4);
  paired.AppendChar(u'-');
  paired.AppendString(aPairName);
  paired.AppendChars(u".dmp");
  if (!MoveFileExW(ownDump.get(), paired.get(), MOVEFILE_REPLACE_EXISTING)) {
    (void)DeleteFileW(ownDump.get());  // the pair is incomplete either way
    (void)DeleteFileW(childDump.get());
    return false;
  }
  if (detail::ReportingToClient()) {
    MoveToPending(childDump, nullptr, nullptr);
    MoveToPending(paired, nullptr, nullptr);
    PendingPathOf(childDump, childDump);
  }
  CompleteChildAnnotations(aTable);
  aMinidump.AssignString(childDump);
  return true;
}

int ChildCrashFilter(void*, EXCEPTION_POINTERS* aException) {
  // Tested before the flag is taken, so a floating-point exception that is passed on does not use
  // up the process's one dump.
  if (aException && aException->ExceptionRecord &&
      IsFloatingPoint(aException->ExceptionRecord->ExceptionCode)) {
    return ExceptionHandlerKit::kPassOn;
  }
  // The exchange lets exactly one thread through, even if several crash at once; later entries get
  // kEndProcess.
  if (sChildFilterEntered.exchange(true)) return ExceptionHandlerKit::kEndProcess;
  // A dump is asked for only once the helper knows this child.
  (void)wait_for_crash_helper_rendezvous();  // a failed rendezvous does not wait
  return ExceptionHandlerKit::kWriteDump;
}

// Reads the options that AddWreckaidChildArgs wrote and installs the child's handler. The helper's
// pid may be missing, in which case the rendezvous gets null. False means the kit is invalid, the
// dump directory is unknown or the pipe handle was zero.
bool SetRemoteExceptionHandler(int& aArgc, char** aArgv) {
  const char* pipe = nullptr;
  auto isSome = [&] { return pipe != nullptr; };
  if (halvane::CheckCommandLineSwitch(aArgc, aArgv, "mayday", &pipe, halvane::kCheckArgRemove) !=
      halvane::ArgResult::Found) {
    pipe = nullptr;
  }
  HLV_RELEASE_ASSERT(isSome());
  const char* handleText = nullptr;
  std::optional<uint32_t> handle;
  if (halvane::CheckCommandLineSwitch(aArgc, aArgv, "wreckaid", &handleText,
                                      halvane::kCheckArgRemove) == halvane::ArgResult::Found) {
    handle = ParseHandleValue(handleText);
  }
  {
    auto isSome = [&] { return handle.has_value(); };
    HLV_RELEASE_ASSERT(isSome());
  }
  const char* pidText = nullptr;
  std::optional<uint32_t> helperPid;
  if (halvane::CheckCommandLineSwitch(aArgc, aArgv, "wreckaidpid", &pidText,
                                      halvane::kCheckArgRemove) == halvane::ArgResult::Found) {
    helperPid = ParseHandleValue(pidText);
  }
  // The pipe is stored and the rendezvous begun before the handler is installed, because
  // ChildCrashFilter waits for the rendezvous and ChildDumpWritten refuses to work without the
  // pipe.
  sChildPipe = reinterpret_cast<HANDLE>(uintptr_t(*handle));
  crash_helper_rendezvous(reinterpret_cast<HANDLE>(uintptr_t(*handle)),
                          uint32_t(halvane::startup::sOstrelChildID),
                          helperPid ? &*helperPid : nullptr);
  RegisterRuntimeExceptionModule();
  RegisterBuiltInAnnotations();
  (void)RegisterAnnotationBytes(Annotation::PHCBaseAddress, sAddressInfo, sizeof(sAddressInfo));
  // No crash-generation server writes this child's dumps from outside: the child writes them
  // into the helper's dump directory and tells the helper where (ChildDumpWritten).
  DWORD length = GetTempPathW(kMaxPathUnits + 1, sChildDumpDirectory);
  if (length == 0 || length > kMaxPathUnits) sChildDumpDirectory[0] = 0;
  // ChildDumpWritten adds its own separator, so trailing ones are removed: "C:\Temp\" becomes
  // "C:\Temp".
  while (length > 1 && (sChildDumpDirectory[length - 1] == u'\\' ||
                        sChildDumpDirectory[length - 1] == u'/')) {
    sChildDumpDirectory[--length] = 0;
  }
  sChildKit = new ExceptionHandlerKit(sChildDumpDirectory, ChildCrashFilter, ChildDumpWritten,
                                      nullptr);
  sChildKit->SetHandleDebugExceptions(true);
  return sChildKit->IsValid() && sChildDumpDirectory[0] != 0 && sChildPipe != nullptr;
}

bool RemoveRemoteExceptionHandler(bool aWasSet) {
  if (aWasSet && sChildKit) {
    // The handler goes before the annotations, so that a crash during removal does not reach it
    // after they are unregistered. The annotations are unregistered even when no handler was set.
    delete sChildKit;
    sChildKit = nullptr;
  }
  UnregisterBuiltInAnnotations();
  return true;
}

}  // namespace Mayday
