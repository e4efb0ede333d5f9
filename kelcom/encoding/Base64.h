// Base64 (standard and URL-safe alphabets) and hexadecimal text for byte data. Stateless free
// functions; every decoder treats its input as untrusted and rejects anything outside the
// alphabet with BQ_ERROR_INVALID_ARG.
//
//   bqAutoCString text;
//   bqresult rv = Base64Encode(bytes, length, text);
//   bqTArray<uint8_t> out;
//   rv = Base64URLDecode(token, Base64URLDecodePaddingPolicy::RejectPadding, out);
#ifndef KELCOM_ENCODING_BASE64_H_
#define KELCOM_ENCODING_BASE64_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;

// --- Standard alphabet, always padded with '='. ---

// Writes the text and a terminator into aBase64 (aBase64Len characters of room, at least 1).
// When text and terminator do not fit, aBase64 gets an empty text and the result is
// BQ_ERROR_OUT_OF_MEMORY.
bqresult Base64EncodeToBuffer(const void* aBinary, uint32_t aBinaryLen, char* aBase64,
                              uint32_t aBase64Len);

// Append the text to the string's current content; on failure the string is unchanged.
bqresult Base64EncodeAppend(const char* aBinary, uint32_t aBinaryLen, bqACString& aBase64);
bqresult Base64EncodeAppend(const char* aBinary, uint32_t aBinaryLen, bqAString& aBase64);
bqresult Base64EncodeAppend(const bqACString& aBinary, bqACString& aBase64);
bqresult Base64EncodeAppend(const bqACString& aBinary, bqAString& aBase64);

// Replace the string's content with the text.
bqresult Base64Encode(const char* aBinary, uint32_t aBinaryLen, bqACString& aBase64);
bqresult Base64Encode(const char* aBinary, uint32_t aBinaryLen, bqAString& aBase64);
bqresult Base64Encode(const bqACString& aBinary, bqACString& aBase64);
bqresult Base64Encode(const bqACString& aBinary, bqAString& aBase64);
// aBinary's units carry one byte each (their low 8 bits).
bqresult Base64Encode(const bqAString& aBinary, bqAString& aBase64);

// Encodes aCount bytes of aStream (0: what the stream has available) into aDest after its first
// aOffset characters. The stream must read synchronously through ReadSegments.
bqresult Base64EncodeInputStream(bqIInputStream* aStream, bqACString& aDest, uint32_t aCount,
                                 uint32_t aOffset = 0);
bqresult Base64EncodeInputStream(bqIInputStream* aStream, bqAString& aDest, uint32_t aCount,
                                 uint32_t aOffset = 0);

// Decodes into a new block from malloc (the caller frees it), terminated with a zero byte that
// *aBinaryLen does not count. On failure *aBinary stays null.
bqresult Base64Decode(const char* aBase64, uint32_t aBase64Len, char** aBinary,
                      uint32_t* aBinaryLen);
// The output is emptied first and holds the decoded bytes only on success.
bqresult Base64Decode(const bqACString& aBase64, bqACString& aBinary);
// Each decoded byte becomes one 16-bit unit.
bqresult Base64Decode(const bqAString& aBase64, bqAString& aBinary);
bqresult Base64Decode(const bqAString& aBase64, bqACString& aBinary);

// --- URL-safe alphabet ('-' and '_'). ---

enum class Base64URLEncodePaddingPolicy : uint32_t {
  IncludePadding = 0,
  OmitPadding = 1,
};

enum class Base64URLDecodePaddingPolicy : uint32_t {
  RequirePadding = 0,
  IgnorePadding = 1,
  RejectPadding = 2,
};

bqresult Base64URLEncodeString(uint32_t aBinaryLen, const uint8_t* aBinary,
                               Base64URLEncodePaddingPolicy aPaddingPolicy, bqACString& aBase64);
// On failure the array's content is meaningless.
bqresult Base64URLDecode(const bqACString& aBase64, Base64URLDecodePaddingPolicy aPaddingPolicy,
                         bqTArray<uint8_t>& aBinary);

// --- Hexadecimal. ---

enum class HexCase : bool { kLower = false, kUpper = true };

// Sets aHex to exactly two digits per byte, high nibble first.
void HexEncode(std::span<const uint8_t> aBytes, bqACString& aHex, HexCase aCase = HexCase::kLower);

#endif  // KELCOM_ENCODING_BASE64_H_
