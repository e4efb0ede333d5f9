// Reads arbitrary bytes as a cookie-jar settings stream; whatever reads back must write and read
// again to the same settings.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieJarSettings.h"

namespace {

using halvane::net::CookieJarSettings;

// False means the settings refused the bytes, an ordinary outcome for arbitrary input. Failing to
// build the stream itself aborts.
bool ReadFrom(const char* aData, size_t aSize, CookieJarSettings* aSettings) {
  bqCOMPtr<bqIInputStream> in;
  // An empty input passes "" because its data pointer may be null.
  if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(in), aSize ? aData : "", aSize, bqAssignmentType::Copy))) abort();
  RefPtr<bqBinaryInputStream> reader = new bqBinaryInputStream(in);
  return BQ_SUCCEEDED(aSettings->Read(reader));
}

bool WriteTo(CookieJarSettings* aSettings, bqCString& aBytes) {
  RefPtr<bqIStorageStream> storage;
  if (BQ_FAILED(bqStorageStream::Create(1024, UINT32_MAX, getter_AddRefs(storage)))) abort();
  bqCOMPtr<bqIOutputStream> out;
  if (BQ_FAILED(storage->GetOutputStream(0, getter_AddRefs(out)))) abort();
  RefPtr<bqBinaryOutputStream> writer = new bqBinaryOutputStream(out);
  // Reported to the caller, unlike the storage failures around it, which abort at once.
  if (BQ_FAILED(aSettings->Write(writer))) return false;
  bqCOMPtr<bqIInputStream> in;
  if (BQ_FAILED(storage->NewInputStream(0, getter_AddRefs(in)))) abort();
  uint64_t available = 0;
  if (BQ_FAILED(in->Available(&available))) abort();
  aBytes.SetLength(uint32_t(available));
  uint32_t read = 0;
  // A short read would leave part of the buffer unwritten and spoil the later comparison, so it
  // aborts.
  if (BQ_FAILED(in->Read(aBytes.BeginWriting(), uint32_t(available), &read)) || read != available) {
    abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Runs once per process, on the first input, and marks the thread as main before the preferences
  // are initialised.
  static const bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    return Preferences::InitStaticMembers();
  }();
  if (!sReady || aSize > 65536) return 0;
  RefPtr<CookieJarSettings> settings = CookieJarSettings::Create(CookieJarSettings::eRegular, false);
  if (!ReadFrom(reinterpret_cast<const char*>(aData), aSize, settings)) return 0;
  bqCString first, second;
  if (!WriteTo(settings, first)) abort();
  RefPtr<CookieJarSettings> again = CookieJarSettings::Create(CookieJarSettings::eRegular, false);
  // Refusing the fuzzer's bytes is fine, but refusing bytes that Write has just produced is a
  // failure.
  if (!ReadFrom(first.BeginReading(), first.Length(), again)) abort();
  if (!WriteTo(again, second)) abort();
  // Compares the two written forms, not the input, so input bytes that Write would lay out
  // differently are no failure.
  if (!first.EqualsString(second)) abort();
  return 0;
}
