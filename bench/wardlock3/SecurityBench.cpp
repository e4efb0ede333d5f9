// Digests and AES blocks through the PK11_ calls, against the same work done with libcrypto
// directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "platform/wardlock3/pk11pub.h"

namespace {

// Creates and destroys a context for each digest, so at 64 bytes the setup weighs far more in the
// result than at 8192.
void BM_DigestSha256(benchmark::State& aState) {
  Wardlock_Init(0);
  std::vector<uint8_t> data(static_cast<size_t>(aState.range(0)), 0x5a);
  uint8_t out[WL_MAX_DIGEST_LENGTH];
  uint32_t length;
  for (auto _ : aState) {
    PK11Context* context = PK11_CreateDigestContext(WL_HASH_SHA256);
    PK11_DigestOp(context, data.data(), static_cast<uint32_t>(data.size()));
    PK11_DigestFinal(context, out, &length, sizeof(out));
    PK11_DestroyContext(context, 1);
    benchmark::DoNotOptimize(out);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * aState.range(0));
}
BENCHMARK(BM_DigestSha256)->Arg(64)->Arg(8192);

// Keeps one context for the whole run. Set against the previous benchmark, the difference shows
// what creating and destroying a context costs.
void BM_DigestSha256Reused(benchmark::State& aState) {
  Wardlock_Init(0);
  std::vector<uint8_t> data(static_cast<size_t>(aState.range(0)), 0x5a);
  uint8_t out[WL_MAX_DIGEST_LENGTH];
  uint32_t length;
  PK11Context* context = PK11_CreateDigestContext(WL_HASH_SHA256);
  for (auto _ : aState) {
    // Starts a new digest on the same context after the previous round was finalized, so each
    // round hashes only its own data.
    PK11_DigestBegin(context);
    PK11_DigestOp(context, data.data(), static_cast<uint32_t>(data.size()));
    PK11_DigestFinal(context, out, &length, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  PK11_DestroyContext(context, 1);
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * aState.range(0));
}
BENCHMARK(BM_DigestSha256Reused)->Arg(64)->Arg(8192);

// The key is imported once before the loop, so the timed part is the encryption call alone.
void BM_AesEcbBlock(benchmark::State& aState) {
  Wardlock_Init(0);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  WLItem item{raw, 16};
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_AES_ECB, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_DECRYPT, &item, nullptr);
  uint8_t block[16] = {};
  uint8_t out[16];
  uint32_t length;
  for (auto _ : aState) {
    // ECB has no initialization vector, hence the null parameter. One 16-byte block goes in, and
    // the output limit is 16 as well.
    PK11_Encrypt(key, WL_MECHANISM_AES_ECB, nullptr, out, &length, 16, block, 16);
    benchmark::DoNotOptimize(out);
  }
  // Gives back the key and slot obtained above, once the loop no longer uses them.
  PK11_FreeSymKey(key);
  PK11_FreeSlot(slot);
}
BENCHMARK(BM_AesEcbBlock);

// The one-shot EVP_Digest sets up and frees its own context, which makes this the counterpart of
// the benchmark that creates a context per digest.
void BM_EvpSha256(benchmark::State& aState) {
  std::vector<uint8_t> data(static_cast<size_t>(aState.range(0)), 0x5a);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length;
  for (auto _ : aState) {
    EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * aState.range(0));
}
BENCHMARK(BM_EvpSha256)->Arg(64)->Arg(8192);

// The context is created, keyed and freed for each block, so the timing includes key setup, unlike
// the PK11_ version with its key imported beforehand.
void BM_EvpAesEcbBlock(benchmark::State& aState) {
  uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t block[16] = {};
  uint8_t out[32];
  for (auto _ : aState) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, raw, nullptr);
    // With padding on, a full 16-byte input would gain a second block of 16. Turned off, 16 bytes
    // in give 16 bytes out, and the final call adds nothing.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out, &produced, block, 16);
    EVP_EncryptFinal_ex(context, out + produced, &produced);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EvpAesEcbBlock);

}  // namespace
