/*
 * Keeps one value per crash annotation and writes the values out as a flat JSON object of strings.
 * A value is either an owned copy, made by the Record functions, or a live address, set by the
 * Register functions and read only when the report is written. RegisterBuiltInAnnotations has to
 * run first, since recording and registering are refused until it turns the store on. In a crash,
 * WriteCrashTimeAnnotations reads the entries without locks and writes through a fixed buffer. For
 * a child process, CompleteChildAnnotations fills a table instead, and ReadExtraFile parses a
 * written file back into such a table.
 */
#include "toolkit/mayday/CrashAnnotations.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "fmt/format.h"
#include "kelcom/services/bqSystemInfoService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"

namespace Mayday {

namespace {

using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

// How the store holds one annotation's value.
enum class Form : uint8_t { Empty, BQCString, CStringPointer, CString, Bytes, Owned };

// mForm decides how mAddress is read and who owns it: Replace frees the memory of an Owned entry,
// while the other forms point at memory that the registering code must keep alive. mSize counts
// for Bytes and Owned only; the string forms find their length when read.
struct Entry {
  Form mForm;
  const void* mAddress;
  size_t mSize;
};

// The process-wide store. sStoreLock guards every change of sEntries; the crash-time writer
// reads entries without it (a torn read there costs one annotation, never a fault: owned copies
// are freed only after the entry stopped pointing at them).
MutexImpl& StoreLock() {
  static MutexImpl* lock = new MutexImpl();  // lives until the process ends
  return *lock;
}
// Static storage starts zeroed, which is Form::Empty for each entry.
Entry sEntries[kAnnotationCount];
std::atomic<bool> sRecording{false};

// Built-in values.
const char* const volatile* const kCrashReasonAddress = &gHlvCrashReason;
uint32_t sEventLoopNesting = 0;
bool sIsGarbageCollecting = false;
uint64_t sTextureUsage = 0;
bqCString* sNotes = nullptr;  // guarded by NotesLock(); read unlocked at crash time
bqCString sServerURL;
MutexImpl& NotesLock() {
  static MutexImpl* lock = new MutexImpl();  // lives until the process ends
  return *lock;
}

// Seconds since the epoch, or 0 while the user is active; 0 makes the writers leave the duration
// out.
std::atomic<int64_t> sInactiveSince{0};
// 0 means that no earlier crash is known, and no distance to it is written.
std::atomic<int64_t> sLastCrashTime{0};
// 36 characters and a terminator. A zero first byte means that no id has been set.
char sCrashEventId[37];
// Taken during static initialisation. The steady clock keeps the uptime right when the system time
// is changed.
const auto sProcessStart = std::chrono::steady_clock::now();
detail::PendingDirectoryGetter sPendingDirectory = nullptr;

// The acquire load pairs with the release store in SetRecording: whoever sees recording on also
// sees what was prepared before it, such as sNotes.
bool On() { return sRecording.load(std::memory_order_acquire); }

// Replaces the entry; an owned copy that is displaced is freed after the lock is released.
// Returns the previous entry.
Entry Replace(Annotation aAnnotation, Entry aNew) {
  Entry previous;
  {
    MutexAutoLock lock(StoreLock());
    previous = sEntries[uint32_t(aAnnotation)];
    sEntries[uint32_t(aAnnotation)] = aNew;
  }
  // The entry already points elsewhere at this point, so no new reader can find the memory being
  // freed. Callers must not use the address of an Owned entry they get back.
  if (previous.mForm == Form::Owned) {
    free(const_cast<void*>(previous.mAddress));
  }
  return previous;
}

// Stores a private copy, so the caller's buffer may go away as soon as this returns. Running out
// of memory ends the process.
bqresult RecordOwned(Annotation aAnnotation, const void* aData, size_t aSize) {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  // malloc(0) may return null, which would look like a failed allocation; an empty value therefore
  // takes one byte.
  void* copy = malloc(aSize ? aSize : 1);
  if (!copy) HLV_CRASH("Unable to allocate memory");
  memcpy(copy, aData, aSize);
  (void)Replace(aAnnotation, {Form::Owned, copy, aSize});  // the previous value is discarded
  return BQ_OK;
}

// Stores the address and not the value, so later changes show up in the report; a null address
// clears the entry. The earlier live address is returned so that a caller can put it back. For an
// owned copy the answer is null, as that memory has just been freed.
const void* RegisterLive(Annotation aAnnotation, Form aForm, const void* aAddress, size_t aSize) {
  if (!On()) return nullptr;
  Entry previous = Replace(
      aAnnotation, aAddress ? Entry{aForm, aAddress, aSize} : Entry{Form::Empty, nullptr, 0});
  return previous.mForm == Form::Owned || previous.mForm == Form::Empty ? nullptr
                                                                        : previous.mAddress;
}

int64_t Now() { return int64_t(::time(nullptr)); }

// The bytes of a string entry by its form; false when it holds nothing.
bool StringBytes(const Entry& aEntry, const char** aData, size_t* aLength) {
  switch (aEntry.mForm) {
    case Form::BQCString: {
      auto* string = static_cast<const bqACString*>(aEntry.mAddress);
      *aData = string->Data();
      *aLength = string->Length();
      return true;
    }
    case Form::CStringPointer: {
      // The pointer itself is looked up at reading time, so a crash reason set long after
      // registration is still found. Null means that no reason was given.
      const char* inner = *static_cast<const char* const volatile*>(aEntry.mAddress);
      if (!inner) return false;
      *aData = inner;
      *aLength = strlen(inner);
      return true;
    }
    case Form::CString:
      *aData = static_cast<const char*>(aEntry.mAddress);
      *aLength = strlen(*aData);
      return true;
    // The recorded size counts here, not a terminator, since these bytes need not end in one.
    case Form::Bytes:
    case Form::Owned:
      *aData = static_cast<const char*>(aEntry.mAddress);
      *aLength = aEntry.mSize;
      return true;
    case Form::Empty:
      return false;
  }
  return false;
}

// Copies with memcpy because the registered address may be unaligned. A 4-byte number is read as
// 32 bits and then widened, so no byte beyond it is touched.
uint64_t ReadNumber(const Entry& aEntry, size_t aSize) {
  uint64_t value = 0;
  if (aSize == 4) {
    uint32_t small;
    memcpy(&small, aEntry.mAddress, 4);
    value = small;
  } else {
    memcpy(&value, aEntry.mAddress, 8);
  }
  return value;
}

// An entry's value as text in aBuffer (numbers) or in place (strings). aStrictSizes: numbers and
// booleans only from ranges or copies of their own size (what a child's table accepts).
bool EntryText(Annotation aAnnotation, const Entry& aEntry, bool aStrictSizes, char (&aBuffer)[32],
               const char** aData, size_t* aLength) {
  if (aEntry.mForm == Form::Empty) return false;
  AnnotationType type = TypeOfAnnotation(aAnnotation);
  if (type == AnnotationType::String) return StringBytes(aEntry, aData, aLength);
  size_t size = type == AnnotationType::Boolean ? 1 : type == AnnotationType::U32 ? 4 : 8;
  // Only raw bytes can hold a boolean or a number; one registered in a string form yields no text.
  bool rawForm = aEntry.mForm == Form::Bytes || aEntry.mForm == Form::Owned;
  // With aStrictSizes a U32 entry must have exactly 4 bytes. Without it a longer range is accepted
  // and its first 4 bytes are read; a shorter one is refused either way.
  if (aStrictSizes && (!rawForm || aEntry.mSize != size)) return false;
  if (!rawForm || aEntry.mSize < size) return false;
  if (type == AnnotationType::Boolean) {
    aBuffer[0] = *static_cast<const char*>(aEntry.mAddress) ? '1' : '0';
    *aLength = 1;
  } else {
    // to_chars adds no terminator, hence the explicit length. The longest 64-bit number has 20
    // digits and fits the 32 bytes.
    auto result = std::to_chars(aBuffer, aBuffer + sizeof(aBuffer), ReadNumber(aEntry, size));
    *aLength = size_t(result.ptr - aBuffer);
  }
  *aData = aBuffer;
  return true;
}

void WriteMemoryStatus(ExtraJsonWriter& aWriter) {
  MEMORYSTATUSEX status;
  memset(&status, 0, sizeof(status));
  // Windows requires the structure's size to be filled in before the call, which fails otherwise.
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status)) {
    aWriter.PutNumber(Annotation::SystemMemoryUsePercentage, status.dwMemoryLoad);
    aWriter.PutNumber(Annotation::TotalVirtualMemory, status.ullTotalVirtual);
    aWriter.PutNumber(Annotation::AvailableVirtualMemory, status.ullAvailVirtual);
    aWriter.PutNumber(Annotation::TotalPhysicalMemory, status.ullTotalPhys);
    aWriter.PutNumber(Annotation::AvailablePhysicalMemory, status.ullAvailPhys);
  }
  // The page-file figures need the system performance record, which this platform lacks.
}

double UptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - sProcessStart).count();
}

// Kind 0 does not arrive here, because the crash-time writer leaves out the whole group of PHC
// values in that case.
const char* PhcKindName(uint32_t aKind) {
  switch (aKind) {
    case 1:
      return "NeverAllocatedPage";
    case 2:
      return "InUsePage(?!)";
    case 3:
      return "FreedPage";
    case 4:
      return "GuardPage";
    default:
      return "Unmatched(?!)";
  }
}

// Writes the addresses as decimal numbers separated by commas, at most 16 of them. Sixteen numbers
// of 20 digits and 15 commas make 335 characters, which stays within the limit of 367 and the
// buffer.
void WriteStack(ExtraJsonWriter& aWriter, Annotation aAnnotation,
                const AddressInfo::Stack& aStack) {
  if (!aStack.mPresent) return;
  char text[400];
  size_t used = 0;
  uint64_t frames = aStack.mLength < 16 ? aStack.mLength : 16;
  for (uint64_t i = 0; i < frames; ++i) {
    char number[32];
    auto result = std::to_chars(number, number + sizeof(number), aStack.mPcs[i]);
    size_t length = size_t(result.ptr - number);
    if (used + (i ? 1 : 0) + length > 367) break;
    if (i) text[used++] = ',';
    memcpy(text + used, number, length);
    used += length;
  }
  // For a stack without frames, PutText receives length 0 and measures the text itself, so the
  // terminator is needed; it then writes nothing.
  text[used] = '\0';
  aWriter.PutText(aAnnotation, text, used);
}

}  // namespace

// ---- Table queries ---------------------------------------------------------------------------

AnnotationType TypeOfAnnotation(Annotation aAnnotation) {
  return AnnotationType(detail::kAnnotationTypes[uint32_t(aAnnotation)]);
}

const char* AnnotationToString(Annotation aAnnotation) {
  return detail::kAnnotationNames[uint32_t(aAnnotation)];
}

// Compares length and bytes, so case matters and a prefix does not match. The scan over all names
// is linear.
std::optional<Annotation> LookUpAnnotation(const bqACString& aName) {
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    const char* name = detail::kAnnotationNames[i];
    if (strlen(name) == aName.Length() && memcmp(name, aName.Data(), aName.Length()) == 0) {
      return Annotation(i);
    }
  }
  return std::nullopt;
}

bool IsAnnotationAllowedForReport(Annotation aAnnotation) {
  for (Annotation filtered : detail::kReportFilter) {
    if (filtered == aAnnotation) return false;
  }
  return true;
}

// Drops only a value that is exactly the character 0, and only for annotations on the skip list.
// "00" or an empty value passes.
bool PassesSkipList(Annotation aAnnotation, const char* aValue, size_t aLength) {
  if (aLength != 1 || aValue[0] != '0') return true;
  for (Annotation skipped : detail::kSkipList) {
    if (skipped == aAnnotation) return false;
  }
  return true;
}

bool PassesSkipList(Annotation aAnnotation, const bqACString& aValue) {
  return PassesSkipList(aAnnotation, aValue.Data(), aValue.Length());
}

bool IsRecordingOn() { return On(); }

// ---- Recording -------------------------------------------------------------------------------

bqresult RecordAnnotationCString(Annotation aAnnotation, const char* aValue) {
  return RecordOwned(aAnnotation, aValue, strlen(aValue));
}
bqresult RecordAnnotationCopy(Annotation aAnnotation, const bqACString& aValue) {
  return RecordOwned(aAnnotation, aValue.Data(), aValue.Length());
}
bqresult RecordAnnotationUTF16(Annotation aAnnotation, const bqAString& aValue) {
  // Checked here as well so that nothing is converted when the result could not be stored.
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  AutoCStringFromUTF16 utf8(aValue);
  return RecordAnnotationCopy(aAnnotation, utf8);
}
bqresult RecordAnnotationBool(Annotation aAnnotation, bool aValue) {
  // Stored as one byte because that is the size EntryText expects of a boolean, in strict mode
  // too.
  uint8_t byte = aValue ? 1 : 0;
  return RecordOwned(aAnnotation, &byte, 1);
}
bqresult RecordAnnotationU32(Annotation aAnnotation, uint32_t aValue) {
  return RecordOwned(aAnnotation, &aValue, 4);
}
bqresult RecordAnnotationU64(Annotation aAnnotation, uint64_t aValue) {
  return RecordOwned(aAnnotation, &aValue, 8);
}

// The address has to stay valid until it is replaced or unrecorded, because it is read when a
// report is written. The same holds for the other Register functions.
const bool* RegisterAnnotationBool(Annotation aAnnotation, const bool* aAddress) {
  return static_cast<const bool*>(RegisterLive(aAnnotation, Form::Bytes, aAddress, 1));
}
const uint32_t* RegisterAnnotationU32(Annotation aAnnotation, const uint32_t* aAddress) {
  return static_cast<const uint32_t*>(RegisterLive(aAnnotation, Form::Bytes, aAddress, 4));
}
const uint64_t* RegisterAnnotationUSize(Annotation aAnnotation, const uint64_t* aAddress) {
  return static_cast<const uint64_t*>(RegisterLive(aAnnotation, Form::Bytes, aAddress, 8));
}
const bqACString* RegisterAnnotationBQCString(Annotation aAnnotation, const bqACString* aAddress) {
  return static_cast<const bqACString*>(RegisterLive(aAnnotation, Form::BQCString, aAddress, 0));
}
const void* RegisterAnnotationBytes(Annotation aAnnotation, const void* aAddress, size_t aSize) {
  return RegisterLive(aAnnotation, Form::Bytes, aAddress, aSize);
}

bqresult UnrecordAnnotation(Annotation aAnnotation) {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  (void)Replace(aAnnotation, {Form::Empty, nullptr, 0});  // the previous value is discarded
  return BQ_OK;
}

// Registers the address of its own copy, so the value lasts exactly as long as the object. With
// two nested objects for one annotation the inner value is seen first, and the outer one again
// after the inner scope ends.
AutoRecordAnnotation::AutoRecordAnnotation(Annotation aAnnotation, const bqACString& aValue)
    : mAnnotation(aAnnotation), mValue(aValue) {
  if (On()) mPrevious = RegisterAnnotationBQCString(mAnnotation, &mValue);
}

AutoRecordAnnotation::~AutoRecordAnnotation() {
  // A null mPrevious clears the entry, so it does not go on pointing into this object. An owned
  // copy that was displaced at construction was freed and is not restored.
  if (On()) (void)RegisterAnnotationBQCString(mAnnotation, mPrevious);  // ours comes back
}

// ---- Built-in values -------------------------------------------------------------------------

bqresult MarkGarbageCollecting(bool aCollecting) {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  sIsGarbageCollecting = aCollecting;
  return BQ_OK;
}

void StoreEventLoopNesting(uint32_t aLevel) { sEventLoopNesting = aLevel; }

void StoreFailedAllocationSize(size_t aSize) { gOOMAllocationSize = aSize; }

bqresult AddToNotes(const bqACString& aText) {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  // Held across the append so that UnregisterBuiltInAnnotations cannot detach and delete the
  // string meanwhile. Once it is detached, text is dropped and the call still succeeds.
  MutexAutoLock lock(NotesLock());
  if (sNotes) sNotes->AppendString(aText);
  return BQ_OK;
}

bool GetServerURL(bqACString& aURL) {
  if (!On()) return false;
  aURL.AssignString(sServerURL);
  return true;
}

void SetServerURL(const bqACString& aURL) { sServerURL.AssignString(aURL); }

// The exchange succeeds only while the stored time is 0, so repeated calls keep the moment at
// which the inactivity began.
void MarkUserInactive() {
  int64_t expected = 0;
  sInactiveSince.compare_exchange_strong(expected, Now());
}

void MarkUserActive() { sInactiveSince.store(0); }

bqresult RecordPlatformAnnotations() {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  BQ_TRY(RecordAnnotationCString(Annotation::CPUArchitecture, "amd64"));
  BQ_TRY(RecordAnnotationCString(Annotation::OS, "Windows NT"));
  char release[256];
  // Without a release there is no OSVersion at all. With one, the build is appended if it can be
  // read: "10.0" and "19045" give "10.0.19045".
  if (KT_GetSystemInfo(KT_SI_RELEASE, release, sizeof(release)) != KT_SUCCESS) return BQ_OK;
  bqCString version(release);
  char build[256];
  if (KT_GetSystemInfo(KT_SI_RELEASE_BUILD, build, sizeof(build)) == KT_SUCCESS) {
    version.AppendChar('.');
    version.AppendChars(build);
  }
  return RecordAnnotationCopy(Annotation::OSVersion, version);
}

// A family of 0 is treated as unknown, and no text is recorded.
void RecordCPUInfo() {
  ProcessInfo info;
  if (BQ_FAILED(GatherProcessInfo(info)) || info.family == 0) return;
  std::string text =
      fmt::format("family {} model {} stepping {}", info.family, info.model, info.stepping);
  // Off again by the time the background task ran: nothing to record into.
  (void)RecordAnnotationCopy(Annotation::CPUInfo, bqCString(text.data(), text.size()));
}

// Gathering the processor data is left to a background task, so BQ_OK only says that the task was
// accepted.
bqresult RecordCPUInfoInBackground() {
  if (!On()) return BQ_ERROR_NOT_INITIALIZED;
  return BQ_DispatchBackgroundTask(
      halvane::NewRunnableFunction("RecordCPUInfo", [] { RecordCPUInfo(); }));
}

// The order matters. The notes string has to exist before its address is registered, and recording
// has to be on before the first registration, which would otherwise be ignored.
void RegisterBuiltInAnnotations() {
  {
    MutexAutoLock lock(NotesLock());
    if (!sNotes) sNotes = new bqCString();
  }
  detail::SetRecording(true);
  (void)RegisterLive(Annotation::HlvCrashReason, Form::CStringPointer,
                     const_cast<const char**>(kCrashReasonAddress), 0);  // first registration
  (void)RegisterAnnotationU32(Annotation::EventLoopNestingLevel, &sEventLoopNesting);
  (void)RegisterAnnotationBQCString(Annotation::Notes, sNotes);
  (void)RegisterLive(Annotation::OOMAllocationSize, Form::Bytes,
                     const_cast<const uint64_t*>(&gOOMAllocationSize), 8);
  (void)RegisterAnnotationBool(Annotation::IsGarbageCollecting, &sIsGarbageCollecting);
  (void)RegisterAnnotationBQCString(Annotation::ServerURL, &sServerURL);
  (void)RegisterAnnotationUSize(Annotation::TextureUsage, &sTextureUsage);
}

// Takes things down in the opposite order: the entries are emptied first, so that none refers to
// the notes string when it is deleted at the end.
void UnregisterBuiltInAnnotations() {
  sServerURL.Truncate();
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    (void)Replace(Annotation(i), {Form::Empty, nullptr, 0});  // everything goes at removal
  }
  detail::SetRecording(false);
  bqCString* notes;
  {
    // Detaching under the lock waits for an append in progress; a later AddToNotes finds null and
    // leaves the string alone.
    MutexAutoLock lock(NotesLock());
    notes = sNotes;
    sNotes = nullptr;
  }
  delete notes;
}

// ---- Writers ---------------------------------------------------------------------------------

void BufferedFileWriter::Flush() {
  size_t done = 0;
  while (mFile != INVALID_HANDLE_VALUE && done < mCount) {
    DWORD written = 0;
    if (!WriteFile(mFile, mBuffer + done, DWORD(mCount - done), &written, nullptr) ||
        written == 0) {
      break;
    }
    done += written;
  }
  mCount = 0;
}

// Goes through the fixed buffer byte by byte and allocates nothing, as the heap may be damaged in
// a crash. Data stays in the buffer until it is full or Close is called.
void BufferedFileWriter::Write(const char* aData, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    if (mCount == sizeof(mBuffer)) Flush();
    mBuffer[mCount++] = aData[i];
  }
}

void BufferedFileWriter::Write(const char* aText) { Write(aText, strlen(aText)); }

// Invalidating the handle makes a second Close harmless.
void BufferedFileWriter::Close() {
  Flush();
  if (mFile != INVALID_HANDLE_VALUE) {
    (void)CloseHandle(mFile);  // crash-time: nothing to do about a failed close
    mFile = INVALID_HANDLE_VALUE;
  }
}

void ExtraJsonWriter::PutText(Annotation aAnnotation, const char* aValue, size_t aLength) {
  // Length 0 asks for the length to be measured, so such a value must end in a terminator. A value
  // that is still empty is left out.
  if (aLength == 0) aLength = strlen(aValue);
  if (aLength == 0) return;
  if (!PassesSkipList(aAnnotation, aValue, aLength)) return;
  // Only the first member goes without a comma. The flag changes after the skip checks, so a
  // left-out value cannot leave a stray comma behind.
  mWriter.Write(mFirst ? "\"" : ",\"");
  mFirst = false;
  mWriter.Write(AnnotationToString(aAnnotation));
  mWriter.Write("\":\"");
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < aLength; ++i) {
    unsigned char c = static_cast<unsigned char>(aValue[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      mWriter.Write(escape, sizeof(escape));
    } else {
      mWriter.Write(aValue + i, 1);
    }
  }
  mWriter.Write("\"");
}

// Numbers go out as JSON strings too, since ReadExtraFile accepts nothing else. A zero can fall to
// the skip list.
void ExtraJsonWriter::PutNumber(Annotation aAnnotation, uint64_t aValue) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof(text) - 1, aValue);
  *result.ptr = '\0';
  PutText(aAnnotation, text, 0);
}

void ExtraJsonWriter::PutBool(Annotation aAnnotation, bool aValue) {
  PutText(aAnnotation, aValue ? "1" : "0", 1);
}

// Runs in the crashing process, so it takes no lock and formats into stack buffers. Stored entries
// come first, followed by values that are known only now: memory status, crash time, durations and
// PHC data.
void WriteCrashTimeAnnotations(BufferedFileWriter& aWriter, const AddressInfo* aAddressInfo,
                               int64_t aCrashTime) {
  aWriter.Write("{");
  ExtraJsonWriter writer(aWriter);
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    // Working on a copy keeps form, address and size from changing between the checks and the use.
    Entry entry = sEntries[i];
    char buffer[32];
    const char* data;
    size_t length;
    if (!EntryText(Annotation(i), entry, false, buffer, &data, &length) || length == 0) continue;
    writer.PutText(Annotation(i), data, length);
  }
  WriteMemoryStatus(writer);
  writer.PutNumber(Annotation::CrashTime, uint64_t(aCrashTime));
  if (sCrashEventId[0]) writer.PutText(Annotation::CrashEventID, sCrashEventId, 36);
  // Loaded once into a local so that the test for 0 and the subtraction use the same value, even
  // if the user becomes active meanwhile.
  int64_t inactive = sInactiveSince.load();
  if (inactive)
    writer.PutNumber(Annotation::LastInteractionDuration, uint64_t(aCrashTime - inactive));
  double uptime = UptimeSeconds();
  if (uptime >= 0) {
    char text[64];
    size_t length = detail::FormatUptime(uptime, text, sizeof(text));
    if (length) writer.PutText(Annotation::UptimeTS, text, length);
  }
  int64_t lastCrash = sLastCrashTime.load();
  if (lastCrash)
    writer.PutNumber(Annotation::SecondsSinceLastCrash, uint64_t(aCrashTime - lastCrash));
  if (aAddressInfo && aAddressInfo->mKind != 0) {
    writer.PutText(Annotation::PHCKind, PhcKindName(aAddressInfo->mKind), 0);
    writer.PutNumber(Annotation::PHCBaseAddress, aAddressInfo->mBaseAddress);
    writer.PutNumber(Annotation::PHCUsableSize, aAddressInfo->mUsableSize);
    WriteStack(writer, Annotation::PHCAllocStack, aAddressInfo->mAllocStack);
    WriteStack(writer, Annotation::PHCFreeStack, aAddressInfo->mFreeStack);
  }
  aWriter.Write("}");
}

void detail::WriteTableAnnotations(BufferedFileWriter& aWriter,
                                   const AnnotationValueTable& aTable) {
  aWriter.Write("{");
  ExtraJsonWriter writer(aWriter);
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    const bqCString& value = aTable.mValues[i];
    if (!value.IsEmpty()) writer.PutText(Annotation(i), value.Data(), value.Length());
  }
  WriteMemoryStatus(writer);
  aWriter.Write("}");
}

// Creates the pending directory's file named after the id with the suffix ".extra", replacing one
// that exists. Without a getter, a directory or a file that opens, the result is false.
bool WriteExtraForIdentifier(const bqAString& aId, const AnnotationValueTable& aTable) {
  bqString path;
  if (!sPendingDirectory || !sPendingDirectory(path)) return false;
  path.AppendChar(u'\\');
  path.AppendString(aId);
  path.AppendChars(u".extra");
  HANDLE file = CreateFileW(path.get(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BufferedFileWriter writer(file);
  detail::WriteTableAnnotations(writer, aTable);
  writer.Close();
  return true;
}

// Values of the source win, but an empty one does not erase what the target already holds.
void CopyNonEmptyAnnotations(AnnotationValueTable& aTarget, const AnnotationValueTable& aSource) {
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    if (!aSource.mValues[i].IsEmpty()) aTarget.mValues[i].AssignString(aSource.mValues[i]);
  }
}

// Fills the gaps in a child's table with this process's values. What the child reported itself is
// kept, except for the crash time, the uptime and, while the user is inactive, the interaction
// duration, which are replaced by values measured here.
void CompleteChildAnnotations(AnnotationValueTable& aTable) {
  for (uint32_t i = 0; i < kAnnotationCount; ++i) {
    Entry entry;
    {
      MutexAutoLock lock(StoreLock());
      entry = sEntries[i];
    }
    char buffer[32];
    const char* data;
    size_t length;
    // Strict sizes: a live range larger than its number is passed over here, though the crash-time
    // writer would accept it.
    if (!EntryText(Annotation(i), entry, true, buffer, &data, &length) || length == 0) continue;
    if (!aTable.mValues[i].IsEmpty() || !PassesSkipList(Annotation(i), data, length)) continue;
    aTable.mValues[i].AssignChars(data, length);
  }
  int64_t now = Now();
  aTable[Annotation::CrashTime].Truncate();
  aTable[Annotation::CrashTime].AppendInt64(now);
  int64_t inactive = sInactiveSince.load();
  if (inactive) {
    aTable[Annotation::LastInteractionDuration].Truncate();
    aTable[Annotation::LastInteractionDuration].AppendInt64(now - inactive);
  }
  // Up to 15 significant digits without trailing zeros, so 12.5 seconds read "12.5". This may
  // allocate, unlike FormatUptime, which serves the crash-time path.
  std::string uptime = fmt::format("{:.15g}", UptimeSeconds());
  aTable[Annotation::UptimeTS].AssignChars(uptime.data(), uptime.size());
}

// ---- Shared state ----------------------------------------------------------------------------

void detail::SetCrashEventId(const char (&aText)[37]) { memcpy(sCrashEventId, aText, 37); }
void detail::SetLastCrashTime(int64_t aTime) { sLastCrashTime.store(aTime); }
int64_t detail::LastCrashTime() { return sLastCrashTime.load(); }
void detail::SetPendingDirectoryGetter(PendingDirectoryGetter aGetter) {
  sPendingDirectory = aGetter;
}
// The release store publishes everything written before it to threads that read the flag through
// On().
void detail::SetRecording(bool aOn) { sRecording.store(aOn, std::memory_order_release); }

size_t detail::FormatUptime(double aSeconds, char* aBuffer, size_t aRoom) {
  // Written as a negated comparison so that NaN is refused together with negative numbers.
  if (!(aSeconds >= 0) || aRoom < 2) return 0;
  // One byte is held back for the terminator. A number that does not fit gives length 0, and the
  // caller then leaves the uptime out.
  auto result = std::to_chars(aBuffer, aBuffer + aRoom - 1, aSeconds, std::chars_format::fixed);
  if (result.ec != std::errc()) return 0;
  *result.ptr = '\0';
  return size_t(result.ptr - aBuffer);
}

// ---- The ".extra" reader ---------------------------------------------------------------------

namespace {

// A bounded cursor over the file's bytes: every read checks the end here.
class JsonCursor {
 public:
  // Does not copy the data, which must outlive the cursor.
  JsonCursor(const char* aData, size_t aLength) : mData(aData), mLength(aLength) {}
  void SkipSpace() {
    while (mPos < mLength && (mData[mPos] == ' ' || mData[mPos] == '\t' || mData[mPos] == '\n' ||
                              mData[mPos] == '\r')) {
      ++mPos;
    }
  }
  bool AtEnd() const { return mPos >= mLength; }
  bool Peek(char* aChar) const {
    if (AtEnd()) return false;
    *aChar = mData[mPos];
    return true;
  }
  // Advances only on a match, so a caller can try one character and then another, as ParseExtra
  // does with the closing brace and the comma.
  bool Consume(char aExpected) {
    if (AtEnd() || mData[mPos] != aExpected) return false;
    ++mPos;
    return true;
  }
  bool Next(char* aChar) {
    if (!Peek(aChar)) return false;
    ++mPos;
    return true;
  }

 private:
  const char* mData;
  size_t mLength;
  size_t mPos = 0;
};

// Shifts in four bits per digit, in either case: "00e9" gives 0xE9. It fails at a character that
// is no hex digit or at the end of the data, and then leaves aValue unset.
bool ReadHex4(JsonCursor& aCursor, uint32_t* aValue) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    char c;
    if (!aCursor.Next(&c)) return false;
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= uint32_t(c - 'A' + 10);
    else
      return false;
  }
  *aValue = value;
  return true;
}

// Encodes as UTF-8 in one to four bytes. 0xE9 takes two: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
void AppendCodePoint(bqCString& aOut, uint32_t aCode) {
  if (aCode < 0x80) {
    aOut.AppendChar(char(aCode));
  } else if (aCode < 0x800) {
    aOut.AppendChar(char(0xC0 | (aCode >> 6)));
    aOut.AppendChar(char(0x80 | (aCode & 0x3F)));
  } else if (aCode < 0x10000) {
    aOut.AppendChar(char(0xE0 | (aCode >> 12)));
    aOut.AppendChar(char(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.AppendChar(char(0x80 | (aCode & 0x3F)));
  } else {
    aOut.AppendChar(char(0xF0 | (aCode >> 18)));
    aOut.AppendChar(char(0x80 | ((aCode >> 12) & 0x3F)));
    aOut.AppendChar(char(0x80 | ((aCode >> 6) & 0x3F)));
    aOut.AppendChar(char(0x80 | (aCode & 0x3F)));
  }
}

// Reads a quoted string and decodes its escapes. On failure aOut may already hold the first part,
// so callers must discard it.
bool ReadString(JsonCursor& aCursor, bqCString& aOut) {
  if (!aCursor.Consume('"')) return false;
  for (;;) {
    char c;
    if (!aCursor.Next(&c)) return false;
    if (c == '"') return true;
    // Raw control characters are not valid inside a JSON string; PutText writes them as escapes.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      aOut.AppendChar(c);
      continue;
    }
    if (!aCursor.Next(&c)) return false;
    switch (c) {
      case '"':
        aOut.AppendChar('"');
        break;
      case '\\':
        aOut.AppendChar('\\');
        break;
      case '/':
        aOut.AppendChar('/');
        break;
      case 'b':
        aOut.AppendChar('\b');
        break;
      case 'f':
        aOut.AppendChar('\f');
        break;
      case 'n':
        aOut.AppendChar('\n');
        break;
      case 'r':
        aOut.AppendChar('\r');
        break;
      case 't':
        aOut.AppendChar('\t');
        break;
      case 'u': {
        uint32_t code;
        if (!ReadHex4(aCursor, &code)) return false;
        if (code >= 0xD800 && code < 0xDC00) {
          uint32_t low;
          if (!aCursor.Consume('\\') || !aCursor.Consume('u') || !ReadHex4(aCursor, &low) ||
              low < 0xDC00 || low >= 0xE000) {
            code = 0xFFFD;  // a lone high surrogate reads as a replacement character
          } else {
            // Joins a surrogate pair. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
        } else if (code >= 0xDC00 && code < 0xE000) {
          code = 0xFFFD;
        }
        AppendCodePoint(aOut, code);
        break;
      }
      default:
        return false;
    }
  }
}

// Accepts one flat object whose keys are known annotation names and whose values are strings.
// Numbers, nested values, unknown keys and a trailing comma all fail. When a key occurs twice, the
// later value remains.
bool ParseExtra(JsonCursor& aCursor, AnnotationValueTable& aTable) {
  aCursor.SkipSpace();
  if (!aCursor.Consume('{')) return false;
  aCursor.SkipSpace();
  if (!aCursor.Consume('}')) {
    for (;;) {
      aCursor.SkipSpace();
      bqCString key;
      if (!ReadString(aCursor, key)) return false;
      std::optional<Annotation> annotation = LookUpAnnotation(key);
      if (!annotation) return false;
      aCursor.SkipSpace();
      if (!aCursor.Consume(':')) return false;
      aCursor.SkipSpace();
      bqCString value;
      if (!ReadString(aCursor, value)) return false;
      aTable[*annotation].AssignString(value);
      aCursor.SkipSpace();
      if (aCursor.Consume('}')) break;
      if (!aCursor.Consume(',')) return false;
    }
  }
  aCursor.SkipSpace();
  // Only white space may follow the closing brace; other data makes the whole file invalid.
  return aCursor.AtEnd();
}

}  // namespace

bool ReadExtraFile(const char* aData, size_t aLength, AnnotationValueTable& aTable) {
  JsonCursor cursor(aData, aLength);
  if (ParseExtra(cursor, aTable)) return true;
  // A failure can come after some values were stored, so the whole table is emptied, including
  // what it held before the call. Callers see either a complete result or none.
  for (bqCString& value : aTable.mValues) value.Truncate();
  return false;
}

}  // namespace Mayday
