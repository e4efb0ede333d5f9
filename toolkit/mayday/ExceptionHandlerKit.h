// The in-process exception handler: it takes the process's top-level exception filter, and on
// a crash hands the exception to a handler thread started in advance, which asks the filter
// whether to write a dump, writes "<id>.dmp" into the dump directory and runs the callback while
// the crashed thread waits. One handler exists at a time; it is created and destroyed on one
// thread, while the crash path may run on any. Nothing on the crash path allocates.
#ifndef TOOLKIT_MAYDAY_EXCEPTIONHANDLERKIT_H_
#define TOOLKIT_MAYDAY_EXCEPTIONHANDLERKIT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/win/kernel32_exceptions.h"
#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/MinidumpWriter.h"

namespace Mayday {

constexpr size_t kMaxPathUnits = 260;

class ExceptionHandlerKit {
 public:
  // What the filter answers: write a dump and run the callback; end the process without a dump;
  // pass the exception to the filter that was installed before this one.
  enum FilterResult { kWriteDump = 0, kEndProcess = 1, kPassOn = 2 };
  using Filter = int (*)(void* aContext, EXCEPTION_POINTERS* aException);
  // Runs on the handler thread after the dump was attempted; its result is returned by a dump
  // on request.
  using Callback = bool (*)(const char16_t* aDumpDirectory, const char16_t* aMinidumpId,
                            void* aContext, EXCEPTION_POINTERS* aException,
                            const AddressInfo* aAddressInfo, bool aSucceeded);

  ExceptionHandlerKit(const char16_t* aDumpDirectory, Filter aFilter, Callback aCallback,
                      void* aContext);
  ~ExceptionHandlerKit();
  ExceptionHandlerKit(const ExceptionHandlerKit&) = delete;
  ExceptionHandlerKit& operator=(const ExceptionHandlerKit&) = delete;

  // False when the handler thread could not be started (nothing is installed then).
  bool IsValid() const { return mThread != nullptr; }

  void SetDumpDirectory(const char16_t* aPath);
  // The current dump directory (valid until the next SetDumpDirectory).
  const char16_t* DumpDirectory() const { return mDumpDirectory; }
  // Picks the identifier of the next dump.
  void UpdateNextId();
  const char16_t* NextId() const { return mNextId; }

  // Writes a dump for aException from the calling thread, as a crash would.
  bool WriteMinidumpForException(EXCEPTION_POINTERS* aException);
  // Writes a dump without an exception of thread aThreadId of process aProcessId (for this
  // process: the calling thread) as "<new id>.dmp" in the dump directory, from the calling
  // thread; aPath receives the file's path (cut at kMaxPathUnits). False when no dump was
  // written (the file is removed then) or another dump is being written.
  bool WriteMinidumpOfProcess(uint32_t aProcessId, uint32_t aThreadId,
                              char16_t (&aPath)[kMaxPathUnits + 1]);
  // Adds a region of memory to every later dump; false when the list is full.
  bool RegisterAppMemory(uint64_t aAddress, uint64_t aLength);

  void SetHandleDebugExceptions(bool aOn) { mHandleDebugExceptions = aOn; }
  void SetIncludeContextHeap(bool aOn) { mIncludeContextHeap = aOn; }

  // The filter that was installed before this handler's.
  LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter() const { return mPreviousFilter; }
  static LONG TopLevelFilter(EXCEPTION_POINTERS* aException);

 private:
  static DWORD HandlerThreadMain(void* aKit);
  bool HandOff(EXCEPTION_POINTERS* aException, DWORD aThreadId);
  void WriteOnHandlerThread();

  Filter mFilter;
  Callback mCallback;
  void* mContext;
  HANDLE mThread = nullptr;
  HANDLE mRequest = nullptr;  // set by the crashing thread, auto-reset
  HANDLE mDone = nullptr;     // set by the handler thread, auto-reset
  std::atomic<bool> mStopping{false};
  std::atomic<bool> mBusy{false};          // one dump at a time
  std::atomic<DWORD> mHandlerThreadId{0};  // left out of this process's dumps
  LPTOP_LEVEL_EXCEPTION_FILTER mPreviousFilter = nullptr;
  bool mHandleDebugExceptions = false;
  bool mIncludeContextHeap = false;

  // The request in flight, written by the crashing thread before mRequest is set.
  EXCEPTION_POINTERS* mException = nullptr;
  DWORD mThreadId = 0;
  bool mResult = false;

  char16_t mDumpDirectory[kMaxPathUnits + 1] = {};
  char16_t mNextId[37] = {};
  char16_t mPath[kMaxPathUnits + 1] = {};
  AppMemoryRegion mAppMemory[kMaxAppMemory] = {};
  std::atomic<size_t> mAppMemoryCount{0};
};

// A new 36-character identifier (8-4-4-4-12 lower-case hexadecimal) in aOut.
void NewIdentifier(char (&aOut)[37]);

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_EXCEPTIONHANDLERKIT_H_
