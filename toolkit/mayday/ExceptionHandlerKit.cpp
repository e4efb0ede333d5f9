/*
 * Turns an unhandled exception, or a request from running code, into a dump file. For an
 * exception, the crashing thread runs the filter, stores the request in the handler's members,
 * sets one event and blocks on a second. The handler thread started by the constructor wakes,
 * writes the file, runs the callback and sets the second event. A dump of a process without an
 * exception is written on the calling thread instead. Both ways claim the same busy flag, so a
 * second request made meanwhile returns false rather than waiting.
 */
#include "toolkit/mayday/ExceptionHandlerKit.h"

#include <string.h>

#include "platform/win/bcryptprimitives.h"
#include "platform/win/kernel32.h"

namespace Mayday {

namespace {

// The installed handler, for the top-level filter.
std::atomic<ExceptionHandlerKit*> sKit{nullptr};

// A null aIn gives an empty string. The terminator comes after up to aRoom units, so aOut must
// hold aRoom + 1.
void CopyUnits(char16_t* aOut, const char16_t* aIn, size_t aRoom) {
  size_t i = 0;
  for (; aIn && aIn[i] && i < aRoom; ++i) aOut[i] = aIn[i];
  aOut[i] = 0;
}

// Returns the new end so that calls can be chained. aRoom is the limit for the whole string, not
// for what remains, and longer text is cut there.
size_t AppendUnits(char16_t* aOut, size_t aAt, const char16_t* aIn, size_t aRoom) {
  for (size_t i = 0; aIn[i] && aAt < aRoom; ++i) aOut[aAt++] = aIn[i];
  aOut[aAt] = 0;
  return aAt;
}

}  // namespace

void NewIdentifier(char (&aOut)[37]) {
  uint8_t bytes[16];
  (void)ProcessPrng(bytes, sizeof(bytes));       // never fails
  // A byte 0xA7 becomes 0x47 here, so the third group starts with "4".
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // the standard variant
  static const char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 add 4 characters to the 32 digits, which with the
    // terminator fills all 37.
    if (i == 4 || i == 6 || i == 8 || i == 10) aOut[at++] = '-';
    aOut[at++] = kHex[bytes[i] >> 4];
    aOut[at++] = kHex[bytes[i] & 15];
  }
  aOut[at] = 0;
}

ExceptionHandlerKit::ExceptionHandlerKit(const char16_t* aDumpDirectory, Filter aFilter,
                                         Callback aCallback, void* aContext)
    : mFilter(aFilter), mCallback(aCallback), mContext(aContext) {
  SetDumpDirectory(aDumpDirectory);
  // The events must exist before the thread starts, because it waits on mRequest at once. If any
  // step fails, mThread stays null and the process's filter is untouched.
  mRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  mDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!mRequest || !mDone) return;
  mThread = CreateThread(nullptr, 0, HandlerThreadMain, this, 0, nullptr);
  if (!mThread) return;
  // Stored before the filter is installed, since TopLevelFilter finds the handler only through
  // sKit.
  sKit.store(this);
  mPreviousFilter = SetUnhandledExceptionFilter(TopLevelFilter);
}

ExceptionHandlerKit::~ExceptionHandlerKit() {
  if (mThread) {
    // Put back the filter this handler replaced, unless something else took over since.
    if (sKit.load() == this) {
      (void)SetUnhandledExceptionFilter(mPreviousFilter);  // hands back our own filter
      sKit.store(nullptr);
    }
    // Set before the event, because the woken thread checks this flag to tell an end from a dump
    // request. The wait that follows keeps the handles and members alive until the thread has left
    // them.
    mStopping.store(true);
    (void)SetEvent(mRequest);  // wakes the thread to end; it cannot fail for a live event
    (void)WaitForSingleObject(mThread, INFINITE);
    (void)CloseHandle(mThread);
  }
  if (mRequest) (void)CloseHandle(mRequest);  // our own handles: closing cannot fail
  if (mDone) (void)CloseHandle(mDone);
}

void ExceptionHandlerKit::SetDumpDirectory(const char16_t* aPath) {
  CopyUnits(mDumpDirectory, aPath, kMaxPathUnits);
}

void ExceptionHandlerKit::UpdateNextId() {
  char id[37];
  NewIdentifier(id);
  for (int i = 0; i < 37; ++i) mNextId[i] = char16_t(id[i]);
}

// An address already listed counts as success and keeps its first length, even when the list is
// full.
bool ExceptionHandlerKit::RegisterAppMemory(uint64_t aAddress, uint64_t aLength) {
  size_t count = mAppMemoryCount.load();
  for (size_t i = 0; i < count; ++i) {
    if (mAppMemory[i].mAddress == aAddress) return true;
  }
  if (count == kMaxAppMemory) return false;
  // The entry is filled before the count grows, so the handler thread never reads an unfinished
  // one.
  mAppMemory[count] = {aAddress, aLength};
  mAppMemoryCount.store(count + 1);
  return true;
}

LONG ExceptionHandlerKit::TopLevelFilter(EXCEPTION_POINTERS* aException) {
  ExceptionHandlerKit* kit = sKit.load();
  if (!kit) return EXCEPTION_CONTINUE_SEARCH;
  DWORD code = aException->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_BREAKPOINT && !kit->mHandleDebugExceptions) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // The filter runs here on the crashing thread, before any hand-off; without one, a dump is
  // written.
  switch (kit->mFilter ? kit->mFilter(kit->mContext, aException) : kWriteDump) {
    case kPassOn:
      return kit->mPreviousFilter ? kit->mPreviousFilter(aException) : EXCEPTION_CONTINUE_SEARCH;
    case kEndProcess:
      (void)TerminateProcess(GetCurrentProcess(), 1);  // does not return when it works
      return EXCEPTION_EXECUTE_HANDLER;
    default:
      break;
  }
  kit->HandOff(aException, GetCurrentThreadId());
  return EXCEPTION_EXECUTE_HANDLER;
}

bool ExceptionHandlerKit::WriteMinidumpForException(EXCEPTION_POINTERS* aException) {
  return HandOff(aException, GetCurrentThreadId());
}

bool ExceptionHandlerKit::WriteMinidumpOfProcess(uint32_t aProcessId, uint32_t aThreadId,
                                                 char16_t (&aPath)[kMaxPathUnits + 1]) {
  aPath[0] = 0;
  if (!mDumpDirectory[0]) return false;
  bool expected = false;
  // Claims the flag that HandOff uses too. The identifier is a fresh local one, so mNextId stays
  // reserved for the next exception dump.
  if (!mBusy.compare_exchange_strong(expected, true)) return false;
  char id[37];
  NewIdentifier(id);
  char16_t wideId[37];
  for (int i = 0; i < 37; ++i) wideId[i] = char16_t(id[i]);
  // With the directory "C:\d", the end moves from 4 to 5, 41 and finally 45.
  size_t at = AppendUnits(aPath, 0, mDumpDirectory, kMaxPathUnits);
  at = AppendUnits(aPath, at, u"\\", kMaxPathUnits);
  at = AppendUnits(aPath, at, wideId, kMaxPathUnits);
  AppendUnits(aPath, at, u".dmp", kMaxPathUnits);
  bool written = false;
  HANDLE file =
      CreateFileW(aPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    written = WriteMinidumpOfThread(file, aProcessId, aThreadId, mHandlerThreadId.load());
    // CloseHandle stands first so that it runs even after a failed write; the file was opened
    // without sharing and could not be deleted while open.
    written = CloseHandle(file) && written;
    if (!written) (void)DeleteFileW(aPath);  // a partial dump is of no use
  }
  mBusy.store(false);
  if (!written) aPath[0] = 0;
  return written;
}

bool ExceptionHandlerKit::HandOff(EXCEPTION_POINTERS* aException, DWORD aThreadId) {
  bool expected = false;
  if (!mBusy.compare_exchange_strong(expected, true)) return false;
  // These plain fields hold one request, protected by mBusy. aException stays valid because its
  // owner blocks below until the dump is done.
  mException = aException;
  mThreadId = aThreadId;
  mResult = false;
  // The events' handles were looked up while the process was healthy; setting and waiting
  // take only the handle table's lock.
  if (!SetEvent(mRequest) || WaitForSingleObject(mDone, INFINITE) != WAIT_OBJECT_0) {
    mBusy.store(false);
    return false;
  }
  // Read before mBusy is released, as the next request may overwrite mResult.
  bool result = mResult;
  mBusy.store(false);
  return result;
}

DWORD ExceptionHandlerKit::HandlerThreadMain(void* aKit) {
  auto* kit = static_cast<ExceptionHandlerKit*>(aKit);
  kit->mHandlerThreadId.store(GetCurrentThreadId());
  for (;;) {
    if (WaitForSingleObject(kit->mRequest, INFINITE) != WAIT_OBJECT_0) return 1;
    if (kit->mStopping.load()) return 0;
    kit->WriteOnHandlerThread();
    (void)SetEvent(kit->mDone);  // the crashed thread waits for this; nothing else to do
  }
}

void ExceptionHandlerKit::WriteOnHandlerThread() {
  // Empty only before the first identifier is picked; one chosen earlier through UpdateNextId
  // names this dump.
  if (!mNextId[0]) UpdateNextId();
  size_t at = AppendUnits(mPath, 0, mDumpDirectory, kMaxPathUnits);
  at = AppendUnits(mPath, at, u"\\", kMaxPathUnits);
  at = AppendUnits(mPath, at, mNextId, kMaxPathUnits);
  AppendUnits(mPath, at, u".dmp", kMaxPathUnits);
  bool written = false;
  // Without a directory the dump is the crash helper's to write, from outside this process.
  HANDLE file = !mDumpDirectory[0] ? INVALID_HANDLE_VALUE
                                   : CreateFileW(mPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MinidumpRequest request = {mThreadId, mException, mAppMemory, mAppMemoryCount.load(),
                               mHandlerThreadId.load()};
    written = WriteMinidump(file, request);
    (void)CloseHandle(file);  // crash time: a failed close changes nothing we can act on
  }
  char16_t id[37];
  CopyUnits(id, mNextId, 36);
  // The callback runs even when no file was written, and its answer replaces the write result.
  mResult =
      mCallback ? mCallback(mDumpDirectory, id, mContext, mException, nullptr, written) : written;
  // A new identifier keeps the next dump from overwriting this one, as CREATE_ALWAYS would.
  UpdateNextId();
}

}  // namespace Mayday
