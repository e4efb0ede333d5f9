// The engine's conversions between the Encoding Standard's encodings and its strings: decoding
// bytes into 16-bit or UTF-8 strings, encoding 16-bit text, and reading the encoding that an XML
// declaration names. Called from any thread (networking, parsers, files); each call makes its own
// converter. Results: BQ_OK, BQ_OK_HAD_REPLACEMENTS when malformed input became U+FFFD or
// unmappable characters numeric character references, BQ_ERROR_UDEC_ILLEGALINPUT from the forms
// without replacement, BQ_ERROR_OUT_OF_MEMORY (also for results beyond a string's 32-bit length).
// A failure after room was reserved leaves a marker: EF BF BD (0x1A when the room is under three
// bytes) in an 8-bit destination, U+FFFD in a 16-bit one.
#ifndef INTL_ENCODING_ENCODINGGLUE_H_
#define INTL_ENCODING_ENCODINGGLUE_H_

#include <stddef.h>
#include <stdint.h>

#include "intl/encoding/Encoding.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqTSubstring.h"

using halvane::encoding::Encoding;

extern "C" {

// Sniffs a byte-order mark (UTF-8, UTF-16LE, UTF-16BE), which then overrides *aEncoding and is
// skipped; *aEncoding is set to the encoding used.
bqresult encoding_decode_to_utf16(const Encoding** aEncoding, const uint8_t* aSrc, size_t aLength,
                                  bqAString* aDst);
// Skips only the encoding's own byte-order mark.
bqresult encoding_decode_to_utf16_with_bom_removal(const Encoding* aEncoding, const uint8_t* aSrc,
                                                   size_t aLength, bqAString* aDst);
bqresult encoding_decode_to_utf16_without_bom_handling(const Encoding* aEncoding,
                                                       const uint8_t* aSrc, size_t aLength,
                                                       bqAString* aDst);
bqresult encoding_decode_to_utf16_without_replacement(const Encoding* aEncoding,
                                                      const uint8_t* aSrc, size_t aLength,
                                                      bqAString* aDst);

// As encoding_decode_to_utf16, into UTF-8. Input that needs no conversion is assigned, so aDst
// may share aSrc's buffer. aSrc and aDst are different strings.
bqresult encoding_decode_to_utf8(const Encoding** aEncoding, const bqACString* aSrc,
                                 bqACString* aDst);
bqresult encoding_decode_to_utf8_without_bom_handling(const Encoding* aEncoding,
                                                      const bqACString* aSrc, bqACString* aDst);
// The first aAlreadyValid bytes are known to need no conversion and are copied as they are.
bqresult encoding_decode_to_utf8_from_offset(const Encoding* aEncoding, const uint8_t* aSrc,
                                             size_t aLength, bqACString* aDst,
                                             size_t aAlreadyValid);
bqresult encoding_decode_to_utf8_without_replacement(const Encoding* aEncoding,
                                                     const bqACString* aSrc, bqACString* aDst);

// Encodes with the output encoding of *aEncoding (UTF-8 for UTF-16LE, UTF-16BE and
// replacement), which is written back.
bqresult encoding_encode_from_utf16(const Encoding** aEncoding, const char16_t* aSrc,
                                    size_t aLength, bqACString* aDst);

// The encoding named by an XML declaration at the very start of the bytes, or null.
const Encoding* xml_declaration_encoding(const uint8_t* aSrc, size_t aLength);

}  // extern "C"

#endif  // INTL_ENCODING_ENCODINGGLUE_H_
