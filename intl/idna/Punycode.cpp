/*
 * Encodes one label as Punycode (RFC 3492) and decodes it again, without the "xn--" prefix, which
 * callers add or strip. Both directions share Adapt and Threshold and must update the bias at the
 * same points with the same values, or the decoder would misread where a number ends. Overflowing
 * arithmetic makes either one return false.
 */
#include "intl/idna/Punycode.h"

#include <stdint.h>

namespace halvane::idna {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

uint32_t Adapt(uint32_t aDelta, uint32_t aPoints, bool aFirst) {
  aDelta = aFirst ? aDelta / kDamp : aDelta / 2;
  // Callers count the new code point in aPoints, so it is never zero.
  aDelta += aDelta / aPoints;
  uint32_t k = 0;
  while (aDelta > ((kBase - kTMin) * kTMax) / 2) {
    aDelta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * aDelta / (aDelta + kSkew);
}

char Digit(uint32_t aValue) { return char(aValue < 26 ? 'a' + aValue : '0' + (aValue - 26)); }

int DigitValue(char aChar) {
  if (aChar >= 'a' && aChar <= 'z') return aChar - 'a';
  if (aChar >= 'A' && aChar <= 'Z') return aChar - 'A';
  if (aChar >= '0' && aChar <= '9') return aChar - '0' + 26;
  return -1;
}

uint32_t Threshold(uint32_t aK, uint32_t aBias) {
  if (aK <= aBias) return kTMin;
  if (aK >= aBias + kTMax) return kTMax;
  return aK - aBias;
}

}  // namespace

bool PunycodeEncode(std::span<const char32_t> aLabel, std::string& aOut) {
  if (aLabel.size() > kMaxPunycodeLabelLength) {
    return false;
  }
  uint32_t basic = 0;
  for (char32_t c : aLabel) {
    if (c < 0x80) {
      aOut += char(c);
      basic++;
    }
  }
  uint32_t handled = basic;
  if (basic > 0) {
    aOut += '-';
  }
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const uint32_t length = uint32_t(aLabel.size());
  while (handled < length) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : aLabel) {
      if (c >= n && c < m) m = c;
    }
    uint32_t step;
    // Each code point skipped between n and m passes handled + 1 insert positions. For "bücher"
    // that is (252 - 128) * 6 = 744; the b before the ü makes it 745, written as "kva".
    if (__builtin_mul_overflow(m - n, handled + 1, &step) ||
        __builtin_add_overflow(delta, step, &delta)) {
      return false;
    }
    n = m;
    for (char32_t c : aLabel) {
      if (c < n && __builtin_add_overflow(delta, 1u, &delta)) {
        return false;
      }
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = Threshold(k, bias);
        if (q < t) break;
        aOut += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      aOut += Digit(q);
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return true;
}

bool PunycodeDecode(std::string_view aText, std::u32string& aOut) {
  std::u32string out;
  // The last hyphen is the delimiter, as the ASCII part may hold hyphens itself.
  size_t delimiter = aText.rfind('-');
  size_t start = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t i = 0; i < delimiter; i++) {
      if (uint8_t(aText[i]) >= 0x80) return false;
      out += char32_t(aText[i]);
    }
    start = delimiter + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  size_t in = start;
  while (in < aText.size()) {
    uint32_t oldI = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= aText.size()) return false;
      int digit = DigitValue(aText[in++]);
      if (digit < 0) return false;
      uint32_t product;
      if (__builtin_mul_overflow(uint32_t(digit), w, &product) ||
          __builtin_add_overflow(i, product, &i)) {
        return false;
      }
      uint32_t t = Threshold(k, bias);
      if (uint32_t(digit) < t) break;
      if (__builtin_mul_overflow(w, kBase - t, &w)) return false;
    }
    // For "bcher-kva" i is 10 + 21 * 35 + 0 = 745 and points is 6: n grows by 124 to 252, the ü,
    // and 745 % 6 puts it at index 1.
    uint32_t points = uint32_t(out.size()) + 1;
    bias = Adapt(i - oldI, points, oldI == 0);
    if (__builtin_add_overflow(n, i / points, &n)) return false;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, char32_t(n));
    i++;
  }
  // Appended only on success, so a refused text leaves aOut as it was; the encoder may leave
  // partial output behind.
  aOut.append(out);
  return true;
}

}  // namespace halvane::idna
