// advapi32's CryptoAPI as far as the engine hashes with it: verification-only providers and MD5
// hashes (RFC 1321), computed here.
#include <string.h>

#include <memory>

#include "platform/win/advapi32.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/LastError.h"

using namespace winpal;

namespace {

// Serves the CryptoAPI calls needed to take an MD5 digest. A caller acquires the provider, creates
// a hash, feeds it in as many pieces as it likes, reads the value and destroys the hash. A hash
// handle is the address of a heap Md5, so it must come from CryptCreateHash and is dead after
// CryptDestroyHash. Reading the digest finishes the hash, and from then on it takes no more data.
constexpr ULONG_PTR kProvider = 0x50524f56;  // the one provider handle handed out

// Running state of one hash. The first mLength % 64 bytes of mBuffer are input that has not gone
// through Block yet, so the fill level needs no field. mDigest means something only once mFinished
// is set.
struct Md5 {
  uint32_t mState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t mLength = 0;
  uint8_t mBuffer[64] = {};
  bool mFinished = false;
  uint8_t mDigest[16] = {};

  // aShift must be 1 to 31: at 0 the right shift would be by 32, which is undefined. The table in
  // Block stays within 4 to 23.
  static uint32_t Rotate(uint32_t aValue, int aShift) {
    return (aValue << aShift) | (aValue >> (32 - aShift));
  }

  void Block(const uint8_t* aBlock) {
    static const uint32_t kSines[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      // Little-endian on any host: bytes 01 02 03 04 give 0x04030201. Each byte is widened first,
      // so one of 0x80 or more is not shifted into the sign of an int.
      words[i] = uint32_t(aBlock[i * 4]) | uint32_t(aBlock[i * 4 + 1]) << 8 |
                 uint32_t(aBlock[i * 4 + 2]) << 16 | uint32_t(aBlock[i * 4 + 3]) << 24;
    }
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // Each group of 16 rounds visits the words in its own order; here i = 16 gives 81 % 16 = 1
        // and i = 17 gives 86 % 16 = 6.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotate(a + f + kSines[i] + words[g], kShifts[i]);
      // Replaced last, because the sum above still needs the old a.
      a = next;
    }
    // The result is added to the state the block started from, which chains the blocks together.
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
  }

  void Update(const uint8_t* aData, size_t aSize) {
    // Read before mLength grows. With 60 bytes waiting and 10 arriving, the first pass takes 4 and
    // runs Block, and the second leaves 6 in the buffer.
    size_t fill = size_t(mLength % 64);
    mLength += aSize;
    while (aSize) {
      const size_t take = aSize < 64 - fill ? aSize : 64 - fill;
      memcpy(mBuffer + fill, aData, take);
      fill += take;
      aData += take;
      aSize -= take;
      if (fill == 64) {
        Block(mBuffer);
        fill = 0;
      }
    }
  }

  void Finish() {
    if (mFinished) return;
    // Taken before padding, since Update counts the padding bytes into mLength too.
    const uint64_t bits = mLength * 8;
    const uint8_t one = 0x80;
    // Padding runs to 56 bytes modulo 64, leaving room for the length. After 3 message bytes, this
    // one makes 4 and 52 zeros make 56; after 60, it makes 61 and 59 zeros run on into the next
    // block, to 120.
    Update(&one, 1);
    const uint8_t zero = 0;
    while (mLength % 64 != 56) Update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (8 * i));
    // Fills the buffer to 64 and so runs the last Block; mState is final only after this call.
    Update(length, 8);
    for (int i = 0; i < 16; ++i) mDigest[i] = uint8_t(mState[i / 4] >> (8 * (i % 4)));
    mFinished = true;
  }
};

}  // namespace

// A verification-only provider: the one kind the engine asks for.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR, LPCWSTR, DWORD dwProvType, DWORD dwFlags) {
  if (!phProv) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phProv = 0;
  // The handle is already zeroed here, so a failure from this point on leaves 0 and not an old
  // value.
  if (FailIfInjected("CryptAcquireContextW")) return FALSE;
  if (dwProvType != PROV_RSA_FULL || !(dwFlags & CRYPT_VERIFYCONTEXT)) {
    SetThreadLastError(DWORD(NTE_BAD_KEYSET));
    return FALSE;
  }
  *phProv = kProvider;
  return TRUE;
}

// Nothing is held by a provider here.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD) { return hProv == kProvider; }

// MD5 hashes only.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
  if (!phHash || hProv != kProvider) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phHash = 0;
  if (FailIfInjected("CryptCreateHash")) return FALSE;
  if (Algid != CALG_MD5) {
    SetThreadLastError(DWORD(NTE_BAD_ALGID));
    return FALSE;
  }
  *phHash = reinterpret_cast<HCRYPTHASH>(new Md5());
  return TRUE;
}

// Adds bytes to a hash whose value has not been read yet.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD) {
  auto* hash = reinterpret_cast<Md5*>(hHash);
  // A null pointer is accepted with length 0, which adds nothing.
  if (!hash || (!pbData && dwDataLen)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FailIfInjected("CryptHashData")) return FALSE;
  // Padding is already mixed into the state, so further bytes could no longer give the digest of
  // the longer message.
  if (hash->mFinished) {
    SetThreadLastError(DWORD(NTE_BAD_HASH_STATE));
    return FALSE;
  }
  hash->Update(pbData, dwDataLen);
  return TRUE;
}

// HP_HASHSIZE (a DWORD, 16) and HP_HASHVAL (the digest; a null buffer asks for its size).
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  auto* hash = reinterpret_cast<Md5*>(hHash);
  if (!hash || !pdwDataLen) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FailIfInjected("CryptGetHashParam")) return FALSE;
  // 0 marks a parameter that is not served.
  const DWORD needed = dwParam == HP_HASHSIZE ? sizeof(DWORD) : dwParam == HP_HASHVAL ? 16 : 0;
  if (!needed) {
    SetThreadLastError(DWORD(NTE_BAD_TYPE));
    return FALSE;
  }
  // A size query returns before Finish, as does a buffer that is too small, so the hash can still
  // take data afterwards.
  if (!pbData) {
    *pdwDataLen = needed;
    return TRUE;
  }
  if (*pdwDataLen < needed) {
    *pdwDataLen = needed;
    SetThreadLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  *pdwDataLen = needed;
  if (dwParam == HP_HASHSIZE) {
    const DWORD size = 16;
    memcpy(pbData, &size, sizeof(size));
  } else {
    // Works once and then does nothing, so the value can be read repeatedly.
    hash->Finish();
    memcpy(pbData, hash->mDigest, 16);
  }
  return TRUE;
}

// A zero handle deletes nothing and returns FALSE.
BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  delete reinterpret_cast<Md5*>(hHash);
  return hHash != 0;
}
