/*
 * Converts text between UTF-16 and the system's ANSI code page, and gives a file's path as UTF-8.
 * Both code-page converters ask Windows for the output length, size the output to it, then convert
 * into it. They keep no state between calls.
 */
#include "kelcom/io/NativeCodePage.h"

#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/winnls.h"

bqresult ConvertNativeCodePageToWide(const bqACString& aInput, bqAString& aOutput) {
  // The explicit input length keeps a terminator out of the count: "abc" gives n = 3. Empty input
  // gives 0 and skips the second call.
  const int n =
      MultiByteToWideChar(CP_ACP, 0, aInput.Data(), static_cast<int>(aInput.Length()), nullptr, 0);
  if (!aOutput.SetLengthFallible(n > 0 ? uint64_t(n) : 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (n > 0) {
    if (!aOutput.EnsureWritable()) {
      HLV_CRASH("Out of memory converting native text");
    }
    MultiByteToWideChar(CP_ACP, 0, aInput.Data(), static_cast<int>(aInput.Length()),
                        reinterpret_cast<LPWSTR>(aOutput.BeginWriting()), n);
  }
  return BQ_OK;
}

bqresult ConvertWideToNativeCodePage(const bqAString& aInput, bqACString& aOutput) {
  const int n =
      WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(aInput.Data()),
                          static_cast<int>(aInput.Length()), nullptr, 0, nullptr, nullptr);
  if (!aOutput.SetLengthFallible(n > 0 ? uint64_t(n) : 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (n > 0) {
    if (!aOutput.EnsureWritable()) {
      HLV_CRASH("Out of memory converting to native text");
    }
    // The null last argument means the caller is not told that a character was replaced.
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(aInput.Data()),
                        static_cast<int>(aInput.Length()), aOutput.BeginWriting(), n, "_", nullptr);
  }
  return BQ_OK;
}

bqCString ConvertUTF16ToUTF8String(bqIFile* aFile) {
  bqString path;
  if (aFile) {
    (void)aFile->GetPath(path);
  }
  bqCString result;
  AppendUtf16AsUtf8(result, path.Data(), path.Length(), 0);
  return result;
}
