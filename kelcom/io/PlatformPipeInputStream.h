// An asynchronous input stream over a handle opened for overlapped reads (a serial port's
// duplicated handle, a pipe end). The IPC I/O thread reads from the handle, one overlapped read
// at a time into a fixed buffer, and consumers on any thread drain that buffer through Read,
// ReadSegments and AsyncWait. A read starts only once a consumer waits and the buffer is empty.
//
//   RefPtr<bqIAsyncInputStream> stream;
//   bqresult rv = NewPlatformPipeInputStream(std::move(handle), 4096, getter_AddRefs(stream));
//   stream->AsyncWait(callback, 0, 0, target);  // the callback runs once bytes arrived
//
// The I/O thread sits above this family in the link order; it reaches the stream through
// PlatformPipeHooks, which the start-up wires to the IPC layer.
#ifndef KELCOM_IO_PLATFORMPIPEINPUTSTREAM_H_
#define KELCOM_IO_PLATFORMPIPEINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/win/wintypes.h"

namespace halvane {

// Told, on the I/O thread, of each completion of the reads issued with a registration's record.
class PlatformPipeCompletionSink {
 public:
  virtual void OnReadCompleted(OVERLAPPED* aRecord, DWORD aBytesTransferred, DWORD aError) = 0;

 protected:
  ~PlatformPipeCompletionSink() = default;
};

// One handle registered with the I/O thread's completion port. Destroyed by its owner on the I/O
// thread once no read of its record is outstanding.
class PlatformPipeRegistration {
 public:
  virtual ~PlatformPipeRegistration() = default;
  // The record the owner passes to ReadFile.
  virtual OVERLAPPED* Record() = 0;
};

struct PlatformPipeHooks {
  // The IPC I/O thread's event target (no reference added), or null when it is not running.
  bqISerialEventTarget* (*ioThread)();
  // On the I/O thread: associates aHandle with the thread's completion port so that completions
  // of the returned registration's record reach aSink there. Null when it cannot.
  PlatformPipeRegistration* (*registerHandle)(HANDLE aHandle, PlatformPipeCompletionSink* aSink);
};
Seam<PlatformPipeHooks>& PlatformPipeSeam();
inline const PlatformPipeHooks& GetPlatformPipeHooks() { return PlatformPipeSeam().Get(); }

}  // namespace halvane

// Takes over aHandle (closed on failure too) and makes the stream with a zero-filled buffer of
// aBufferSize bytes. BQ_ERROR_NOT_AVAILABLE without an IPC I/O thread, BQ_ERROR_INVALID_ARG for
// an invalid handle or a buffer of 0 bytes.
bqresult NewPlatformPipeInputStream(HANDLE aHandle, uint32_t aBufferSize,
                                    bqIAsyncInputStream** aResult);

#endif  // KELCOM_IO_PLATFORMPIPEINPUTSTREAM_H_
