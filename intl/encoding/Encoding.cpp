// The encoding objects, label lookup and the prefix scans the glue's fast paths use.
#include "intl/encoding/Encoding.h"

#include <string.h>

#include <algorithm>

#include "intl/encoding/EncodingTables.h"

namespace halvane::encoding {

namespace {

using namespace tables;

// Holds one constant object per EncodingId, in id order, and hands out pointers into that array,
// so comparing addresses is enough to compare encodings. Lookup by label, byte-order mark or id
// ends in the same objects the named constants point to. The New... methods pair such an object
// with a mark-handling mode, or with its output encoding, to start one stream's converter. The
// free functions at the end keep no state and measure how much of a buffer can be taken over
// without a converter.
constexpr Encoding kAllEncodings[] = {
#define HALVANE_ENCODING_OBJECT(ident, name) Encoding(EncodingId::ident),
    HALVANE_ENCODING_LIST(HALVANE_ENCODING_OBJECT)
#undef HALVANE_ENCODING_OBJECT
};
// Ids are cast straight to indexes, here and into the name and single-byte tables, so the counts
// must agree.
static_assert(sizeof(kAllEncodings) / sizeof(kAllEncodings[0]) == kEncodingCount);

bool IsAsciiWhitespace(char aChar) {
  return aChar == '\t' || aChar == '\n' || aChar == '\f' || aChar == '\r' || aChar == ' ';
}

}  // namespace

#define HALVANE_ENCODING_CONSTANT(ident, name) \
  const Encoding* const ident##_ENCODING = &kAllEncodings[size_t(EncodingId::ident)];
HALVANE_ENCODING_LIST(HALVANE_ENCODING_CONSTANT)
#undef HALVANE_ENCODING_CONSTANT

const Encoding* Encoding::ForId(EncodingId aId) { return &kAllEncodings[size_t(aId)]; }

// Trims, lowers into a stack buffer and then searches, so nothing is allocated: " UTF-8\n" is
// looked up as "utf-8".
const Encoding* Encoding::ForLabel(std::string_view aLabel) {
  while (!aLabel.empty() && IsAsciiWhitespace(aLabel.front())) {
    aLabel.remove_prefix(1);
  }
  while (!aLabel.empty() && IsAsciiWhitespace(aLabel.back())) {
    aLabel.remove_suffix(1);
  }
  // No label is longer than this; longer input cannot match.
  char lowered[32];
  // Tested after trimming, so padding does not count towards the limit. The key carries its own
  // length, so 32 bytes fit without a terminator.
  if (aLabel.empty() || aLabel.size() > sizeof(lowered)) {
    return nullptr;
  }
  for (size_t i = 0; i < aLabel.size(); i++) {
    char c = aLabel[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
  }
  std::string_view key(lowered, aLabel.size());
  const LabelEntry* end = kLabels + kLabelCount;
  // The binary search relies on kLabels being sorted by byte value. It gives the first entry not
  // below the key, which may be just the next label, hence the equality test after it.
  const LabelEntry* found =
      std::lower_bound(kLabels, end, key, [](const LabelEntry& aEntry, std::string_view aKey) {
        return std::string_view(aEntry.mLabel) < aKey;
      });
  if (found == end || std::string_view(found->mLabel) != key) {
    return nullptr;
  }
  return &kAllEncodings[found->mEncoding];
}

const Encoding* Encoding::ForLabelNoReplacement(std::string_view aLabel) {
  const Encoding* encoding = ForLabel(aLabel);
  return encoding == REPLACEMENT_ENCODING ? nullptr : encoding;
}

// aBomLength is written on every path and must not be null. A cut-off mark, such as EF BB alone,
// is not recognized.
const Encoding* Encoding::ForBom(std::span<const uint8_t> aBuffer, size_t* aBomLength) {
  if (aBuffer.size() >= 3 && aBuffer[0] == 0xEF && aBuffer[1] == 0xBB && aBuffer[2] == 0xBF) {
    *aBomLength = 3;
    return UTF_8_ENCODING;
  }
  if (aBuffer.size() >= 2 && aBuffer[0] == 0xFF && aBuffer[1] == 0xFE) {
    *aBomLength = 2;
    return UTF_16LE_ENCODING;
  }
  if (aBuffer.size() >= 2 && aBuffer[0] == 0xFE && aBuffer[1] == 0xFF) {
    *aBomLength = 2;
    return UTF_16BE_ENCODING;
  }
  *aBomLength = 0;
  return nullptr;
}

std::string_view Encoding::Name() const { return kEncodingNames[size_t(mId)]; }

bool Encoding::IsAsciiCompatible() const {
  return this != UTF_16LE_ENCODING && this != UTF_16BE_ENCODING && this != REPLACEMENT_ENCODING &&
         this != ISO_2022_JP_ENCODING;
}

bool Encoding::IsSingleByte() const { return kSingleByteIndex[size_t(mId)] != nullptr; }

const Encoding* Encoding::OutputEncoding() const {
  if (this == UTF_16LE_ENCODING || this == UTF_16BE_ENCODING || this == REPLACEMENT_ENCODING) {
    return UTF_8_ENCODING;
  }
  return this;
}

std::unique_ptr<Decoder> Encoding::NewDecoder() const {
  return std::make_unique<Decoder>(this, Decoder::BomHandling::Sniff);
}
std::unique_ptr<Decoder> Encoding::NewDecoderWithBomRemoval() const {
  return std::make_unique<Decoder>(this, Decoder::BomHandling::Remove);
}
std::unique_ptr<Decoder> Encoding::NewDecoderWithoutBomHandling() const {
  return std::make_unique<Decoder>(this, Decoder::BomHandling::None);
}
std::unique_ptr<Encoder> Encoding::NewEncoder() const {
  return std::make_unique<Encoder>(OutputEncoding());
}

size_t AsciiValidUpTo(std::span<const uint8_t> aBytes) {
  size_t i = 0;
  // Sixteen bytes at a time while no high bit is set.
  for (; i + 16 <= aBytes.size(); i += 16) {
    uint64_t a, b;
    memcpy(&a, aBytes.data() + i, 8);
    memcpy(&b, aBytes.data() + i + 8, 8);
    // The mask picks the top bit of each byte, so byte order does not matter. On a hit i stays at
    // the block's start and the loop below finds the exact byte: with 0x80 at offset 20 of 32, i
    // stops at 16 and then walks to 20.
    if ((a | b) & 0x8080808080808080ull) {
      break;
    }
  }
  while (i < aBytes.size() && aBytes[i] < 0x80) {
    i++;
  }
  return i;
}

size_t Iso2022JpAsciiValidUpTo(std::span<const uint8_t> aBytes) {
  size_t i = 0;
  while (i < aBytes.size()) {
    uint8_t b = aBytes[i];
    if (b >= 0x80 || b == 0x1B || b == 0x0E || b == 0x0F) {
      break;
    }
    i++;
  }
  return i;
}

size_t Utf8ValidUpTo(std::span<const uint8_t> aBytes) {
  size_t i = 0;
  const size_t n = aBytes.size();
  while (i < n) {
    i += AsciiValidUpTo(aBytes.subspan(i));
    if (i == n) {
      break;
    }
    uint8_t b = aBytes[i];
    size_t need;
    // These bounds apply to the first continuation byte only. Narrowing them rejects overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4), so ED A0 80 ends the prefix
    // before ED.
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      return i;
    }
    // n - i counts the lead byte too, so a character cut off by the end, such as E2 82 (2 left, 2
    // needed), stays out of the prefix.
    if (n - i <= need) {
      return i;
    }
    for (size_t k = 1; k <= need; k++) {
      uint8_t c = aBytes[i + k];
      if (c < (k == 1 ? lower : 0x80) || c > (k == 1 ? upper : 0xBF)) {
        return i;
      }
    }
    i += need + 1;
  }
  return i;
}

}  // namespace halvane::encoding
