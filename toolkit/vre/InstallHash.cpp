/*
 * Derives two names from an installation path: a 64-bit hash printed as hexadecimal text, and a
 * registry key path that ends in an MD5 digest. CityHash64 picks a routine by input length, and
 * the helpers before it are pure functions whose constants and order of steps fix the result, so
 * changing one changes the names. The two names treat the path differently: GetInstallHash hashes
 * the characters as given, so letter case and a trailing separator matter, while
 * BuildMaintenanceServiceKey first folds ASCII capitals and drops one separator.
 */
#include "toolkit/vre/InstallHash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/wintypes.h"

namespace halvane::vre {

namespace {

// ---- CityHash64, version 1.0 -----------------------------------------------------------------

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// memcpy makes the read valid at any alignment, which callers need because they read at offsets
// such as aLength - 8.
uint64_t Fetch64(const char* aPointer) {
  uint64_t value;
  memcpy(&value, aPointer, sizeof(value));
  return value;  // little-endian host
}

uint32_t Fetch32(const char* aPointer) {
  uint32_t value;
  memcpy(&value, aPointer, sizeof(value));
  return value;
}

// aShift must be 0 to 63. Zero is split off because the left shift would then be by 64, which is
// undefined for a 64-bit value.
uint64_t Rotate(uint64_t aValue, int aShift) {
  return aShift == 0 ? aValue : ((aValue >> aShift) | (aValue << (64 - aShift)));
}

// Without the zero test aShift must be 1 to 63; the one caller passes a length of 9 to 16.
uint64_t RotateByAtLeast1(uint64_t aValue, int aShift) {
  return (aValue >> aShift) | (aValue << (64 - aShift));
}

uint64_t ShiftMix(uint64_t aValue) { return aValue ^ (aValue >> 47); }

// The order of the arguments matters: aHigh enters again in the second round, so swapping them
// gives another hash.
uint64_t Hash128to64(uint64_t aLow, uint64_t aHigh) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (aLow ^ aHigh) * kMul;
  a ^= (a >> 47);
  uint64_t b = (aHigh ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

uint64_t HashLen16(uint64_t aU, uint64_t aV) { return Hash128to64(aU, aV); }

// Short inputs are covered by reads from both ends that may overlap. At 5 bytes the two 4-byte
// reads take bytes 0 to 3 and 1 to 4, so nothing outside the input is touched.
uint64_t HashLen0to16(const char* aS, size_t aLength) {
  if (aLength > 8) {
    const uint64_t a = Fetch64(aS);
    const uint64_t b = Fetch64(aS + aLength - 8);
    return HashLen16(a, RotateByAtLeast1(b + aLength, int(aLength))) ^ b;
  }
  if (aLength >= 4) {
    const uint64_t a = Fetch32(aS);
    return HashLen16(aLength + (a << 3), Fetch32(aS + aLength - 4));
  }
  // First, middle and last byte, which may coincide: length 1 reads index 0 three times, length 2
  // reads 0, 1, 1 and length 3 reads 0, 1, 2.
  if (aLength > 0) {
    const uint8_t a = uint8_t(aS[0]);
    const uint8_t b = uint8_t(aS[aLength >> 1]);
    const uint8_t c = uint8_t(aS[aLength - 1]);
    const uint32_t y = uint32_t(a) + (uint32_t(b) << 8);
    const uint32_t z = uint32_t(aLength) + (uint32_t(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

// Four 8-byte reads cover the input: at 17 bytes they start at 0, 8, 9 and 1, at 32 bytes at 0, 8,
// 24 and 16 with no overlap.
uint64_t HashLen17to32(const char* aS, size_t aLength) {
  const uint64_t a = Fetch64(aS) * k1;
  const uint64_t b = Fetch64(aS + 8);
  const uint64_t c = Fetch64(aS + aLength - 8) * k2;
  const uint64_t d = Fetch64(aS + aLength - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + aLength);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t aW, uint64_t aX, uint64_t aY,
                                                     uint64_t aZ, uint64_t aA, uint64_t aB) {
  aA += aW;
  aB = Rotate(aB + aA + aZ, 21);
  // Saved before aX and aY are added, because the second result needs this earlier sum.
  const uint64_t c = aA;
  aA += aX;
  aA += aY;
  aB += Rotate(aA, 44);
  return {aA + aZ, aB + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* aS, uint64_t aA, uint64_t aB) {
  return WeakHashLen32WithSeeds(Fetch64(aS), Fetch64(aS + 8), Fetch64(aS + 16), Fetch64(aS + 24),
                                aA, aB);
}

// vf and vs come mainly from the first 32 bytes, wf and ws mainly from the last 32. Below 64 bytes
// the halves overlap; at 33 they are bytes 0 to 31 and 1 to 32.
uint64_t HashLen33to64(const char* aS, size_t aLength) {
  uint64_t z = Fetch64(aS + 24);
  uint64_t a = Fetch64(aS) + (aLength + Fetch64(aS + aLength - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(aS + 8);
  c += Rotate(a, 7);
  a += Fetch64(aS + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;
  a = Fetch64(aS + 16) + Fetch64(aS + aLength - 32);
  z = Fetch64(aS + aLength - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(aS + aLength - 24);
  c += Rotate(a, 7);
  a += Fetch64(aS + aLength - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(const char* aS, size_t aLength) {
  if (aLength <= 32) {
    return aLength <= 16 ? HashLen0to16(aS, aLength) : HashLen17to32(aS, aLength);
  }
  if (aLength <= 64) {
    return HashLen33to64(aS, aLength);
  }
  // Above 64 bytes the state is seeded mostly from the last 64 bytes, so the loop can take whole
  // blocks from the front and needs no tail step.
  uint64_t x = Fetch64(aS);
  uint64_t y = Fetch64(aS + aLength - 16) ^ k1;
  uint64_t z = Fetch64(aS + aLength - 56) ^ k0;
  std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(aS + aLength - 64, aLength, y);
  std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(aS + aLength - 32, aLength * k1, k0);
  z += ShiftMix(v.second) * k1;
  x = Rotate(z + x, 39) * k1;
  y = Rotate(y, 33) * k1;
  // Rounds down to whole blocks but leaves out a full last one: 65, 100 and 128 give 64, 129 gives
  // 128. The length exceeds 64 here, so the loop runs at least once and its subtraction ends
  // exactly at 0.
  aLength = (aLength - 1) & ~size_t(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(aS + 16), 37) * k1;
    y = Rotate(y + v.second + Fetch64(aS + 48), 42) * k1;
    x ^= w.second;
    y ^= v.first;
    z = Rotate(z ^ w.first, 33);
    // v uses the old w.first, so it has to be computed before w is replaced.
    v = WeakHashLen32WithSeeds(aS, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(aS + 32, z + w.second, y);
    std::swap(z, x);
    aS += 64;
    aLength -= 64;
  } while (aLength != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

// Text that is too long is cut, still terminated, and reported as -1. With aSize 4, 0xABCDE leaves
// "ABC" and returns -1, while 0xAB returns 2.
int FormatInstallHash(char16_t* aBuffer, size_t aSize, uint64_t aValue) {
  if (!aBuffer || aSize == 0) {
    return -1;
  }
  // Sixteen digits at most for 64 bits, plus the terminator. Leading zeros are not printed, so the
  // length varies, and 0 gives "0".
  char text[17];
  const int length = snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(aValue));
  const size_t room = aSize - 1;
  const size_t copied = size_t(length) < room ? size_t(length) : room;
  for (size_t i = 0; i < copied; ++i) {
    aBuffer[i] = char16_t(text[i]);
  }
  aBuffer[copied] = 0;
  aBuffer[aSize - 1] = 0;
  return size_t(length) <= room ? length : -1;
}

// aInstallPath must not be null. An empty path is hashed as zero bytes and still yields a name.
bool GetInstallHash(const char16_t* aInstallPath, char16_t** aResult) {
  size_t units = 0;
  while (aInstallPath[units]) {
    ++units;
  }
  // The path's UTF-16LE bytes: two a character, on a little-endian host as they lie in memory.
  const uint64_t hash = CityHash64(reinterpret_cast<const char*>(aInstallPath), units * 2);
  auto* buffer = static_cast<char16_t*>(calloc(17, sizeof(char16_t)));
  if (!buffer) {
    return false;
  }
  const int length = FormatInstallHash(buffer, 17, hash);
  // Freed only once the new buffer exists, so a failed allocation leaves *aResult as it was. It
  // must be null or a malloc pointer on entry.
  free(*aResult);
  *aResult = buffer;
  return length >= 1 && length <= 16;
}

bool BuildMaintenanceServiceKey(const char16_t* aInstallPath, char16_t* aResult) {
  size_t units = 0;
  while (aInstallPath && aInstallPath[units]) {
    ++units;
  }
  if (units == 0) {
    return false;
  }
  if (aInstallPath[units - 1] == u'\\' || aInstallPath[units - 1] == u'/') {
    --units;  // one separator only
  }
  auto* lower = static_cast<char16_t*>(calloc(units + 1, sizeof(char16_t)));
  if (!lower) {
    return false;
  }
  // Only A to Z are folded; other capitals stay and lead to a different digest.
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = aInstallPath[i];
    lower[i] = c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
  }
  HCRYPTPROV provider = 0;
  bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                 CRYPT_VERIFYCONTEXT) ||
            (GetLastError() == DWORD(NTE_BAD_KEYSET) &&
             CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                  CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
  HCRYPTHASH hash = 0;
  BYTE digest[16] = {};
  DWORD digestSize = 0;
  if (ok) {
    DWORD sizeField = 0;
    DWORD sizeLength = sizeof(sizeField);
    // Each call depends on the one before. The size is compared with the 16-byte digest buffer
    // before the value is read into it.
    ok = CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
         CryptHashData(hash, reinterpret_cast<const BYTE*>(lower), DWORD(units * 2), 0) &&
         CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&sizeField), &sizeLength,
                           0) &&
         sizeField == sizeof(digest);
    digestSize = sizeField;
    ok = ok && CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0);
  }
  if (hash) {
    (void)CryptDestroyHash(hash);  // the digest is read
  }
  if (provider) {
    (void)CryptReleaseContext(provider, 0);  // holds nothing
  }
  free(lower);
  if (!ok) {
    return false;
  }
  static const char16_t kPrefix[] = u"SOFTWARE\\Halvane\\MaintenanceService\\";
  memset(aResult, 0, 260 * sizeof(char16_t));
  memcpy(aResult, kPrefix, (sizeof(kPrefix) / sizeof(char16_t) - 1) * sizeof(char16_t));
  static const char kDigits[] = "0123456789abcdef";
  for (DWORD i = 0; i < digestSize; ++i) {
    // 36 is the length of kPrefix without its terminator, so the two must change together. The
    // digits fill units 36 to 67: a first byte of 0x3F puts '3' at 36 and 'f' at 37. The zero fill
    // above ends the string.
    aResult[36 + 2 * i] = char16_t(kDigits[digest[i] >> 4]);
    aResult[36 + 2 * i + 1] = char16_t(kDigits[digest[i] & 15]);
  }
  return true;
}

}  // namespace halvane::vre
