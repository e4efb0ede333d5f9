// Base64 encode/decode against OpenSSL's block coder, and CRC-32C against a loop of the SSE4.2
// crc32 instruction (the same polynomial). Every run checks its output against the other coder.
#include <benchmark/benchmark.h>
#include <nmmintrin.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/Crc32c.h"

namespace {

// Times the Base64 and CRC-32C routines and their peers on the same pseudo-random bytes. The data
// comes from a fixed seed, so each run and both sides of a pair see identical input. Our side is
// compared with the peer once, before its timed loop, so the comparison costs no measured time;
// the Base64 peers check the returned length inside theirs. Sizes come from the registrations at
// the end.
std::string MakeData(size_t aLength) {
  std::string data(aLength, '\0');
  uint32_t seed = 1;
  for (char& c : data) {
    seed = seed * 1103515245 + 12345;
    c = char(seed >> 16);
  }
  return data;
}

// Not an assert: it holds in every build type and ends the process at the first mismatch.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark result wrong: %s\n", aWhat);
    abort();
  }
}

std::string PeerEncode(const std::string& aIn) {
  // Four characters for each three bytes begun, plus one for the zero EVP_EncodeBlock appends: 64
  // bytes need 88 + 1. The resize then drops that zero.
  std::string out((aIn.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(aIn.data()),
                                      int(aIn.size()));
  out.resize(size_t(written));
  return out;
}

void BM_Base64Encode(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  bqCString out;
  BENCH_CHECK(Base64Encode(data.data(), uint32_t(data.size()), out));
  Require(std::string(out.get(), out.Length()) == PeerEncode(data), "Base64Encode");
  for (auto _ : aState) {
    BENCH_CHECK(Base64Encode(data.data(), uint32_t(data.size()), out));
    benchmark::DoNotOptimize(out.Data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

void BM_Base64Encode_Peer(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : aState) {
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        int(data.size()));
    // Holds for the registered sizes; an empty input would give 0.
    Require(written > 0, "EVP_EncodeBlock");
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

void BM_Base64Decode(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  // Encoded by the peer, so an error in our encoder cannot hide one in our decoder.
  const std::string text = PeerEncode(data);
  const bqCString input(text.data(), text.size());
  bqCString out;
  BENCH_CHECK(Base64Decode(input, out));
  Require(std::string(out.get(), out.Length()) == data, "Base64Decode");
  for (auto _ : aState) {
    BENCH_CHECK(Base64Decode(input, out));
    benchmark::DoNotOptimize(out.Data());
  }
  // Counts encoded characters, not decoded bytes: for 4,096 bytes of data that is 5,464.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

// EVP_DecodeBlock keeps the padding's zero bytes; the length is fixed up as its callers must.
void BM_Base64Decode_Peer(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  const std::string text = PeerEncode(data);
  std::string out(text.size() / 4 * 3, '\0');
  for (auto _ : aState) {
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  int(text.size()));
    Require(written >= 0, "EVP_DecodeBlock");
    // For 64 bytes the text has 88 characters, two of them padding: the call reports 66 and the
    // loop brings it down to 64.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
      --written;
    }
    Require(size_t(written) == data.size(), "EVP_DecodeBlock length");
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

// The target attribute allows the intrinsics here without building everything for SSE4.2; the
// processor still has to support it. There is no inversion before or after: the raw state goes in
// and comes out.
__attribute__((target("sse4.2"))) uint32_t PeerCrc32c(uint32_t aCrc, const uint8_t* aBuf,
                                                      size_t aLength) {
  uint64_t crc = aCrc;
  for (; aLength >= 8; aBuf += 8, aLength -= 8) {
    uint64_t word;
    // memcpy because the buffer may start at any address.
    memcpy(&word, aBuf, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  // No bits are lost: the 64-bit instruction leaves the upper half zero.
  uint32_t crc32 = uint32_t(crc);
  for (; aLength; ++aBuf, --aLength) {
    crc32 = _mm_crc32_u8(crc32, *aBuf);
  }
  return crc32;
}

void BM_Crc32c(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)) + 3);
  // An odd start and length, as a caller's slice of a buffer would be.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data()) + 1;
  // Argument 4096 makes a buffer of 4,099 bytes, of which bytes 1 to 4096 are used.
  const size_t length = data.size() - 3;
  Require(UpdateCrc32c(0xFFFFFFFF, bytes, length) == PeerCrc32c(0xFFFFFFFF, bytes, length),
          "UpdateCrc32c");
  for (auto _ : aState) {
    benchmark::DoNotOptimize(UpdateCrc32c(0xFFFFFFFF, bytes, length));
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(length));
}

void BM_Crc32c_Sse42Peer(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)) + 3);
  // The same offset as in BM_Crc32c, so both loops read equally misaligned words.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data()) + 1;
  const size_t length = data.size() - 3;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(PeerCrc32c(0xFFFFFFFF, bytes, length));
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(length));
}

}  // namespace

BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Encode_Peer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode_Peer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c_Sse42Peer)->Arg(4096)->Arg(1 << 20);
