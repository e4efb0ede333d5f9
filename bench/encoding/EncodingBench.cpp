// Base64 encode/decode against a plain table-driven coder, and CRC-32C against zlib's CRC-32
// (a different polynomial, but the same kind of byte-at-a-time checksum over the same data).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/Crc32c.h"

namespace {

std::string MakeData(size_t aLength) {
  std::string data(aLength, '\0');
  uint32_t seed = 1;
  for (char& c : data) {
    seed = seed * 1103515245 + 12345;
    c = char(seed >> 16);
  }
  return data;
}

// The obvious coder: one table lookup per character, std::string output.
namespace peer {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const std::string& aIn) {
  std::string out;
  out.reserve((aIn.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= aIn.size(); i += 3) {
    const uint32_t v = (uint8_t(aIn[i]) << 16) | (uint8_t(aIn[i + 1]) << 8) | uint8_t(aIn[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i < aIn.size()) {
    const bool two = aIn.size() - i == 2;
    const uint32_t v = (uint8_t(aIn[i]) << 16) | (two ? uint8_t(aIn[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(two ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Decode(const std::string& aIn, std::string& aOut) {
  static const std::vector<int> kTable = [] {
    std::vector<int> table(256, -1);
    for (int i = 0; i < 64; ++i) {
      table[uint8_t(kAlphabet[i])] = i;
    }
    return table;
  }();
  aOut.clear();
  aOut.reserve(aIn.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : aIn) {
    if (c == '=') {
      break;
    }
    const int v = kTable[uint8_t(c)];
    if (v < 0) {
      return false;
    }
    bits = (bits << 6) | uint32_t(v);
    if (++count == 4) {
      aOut.push_back(char(bits >> 16));
      aOut.push_back(char(bits >> 8));
      aOut.push_back(char(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    aOut.push_back(char(bits >> 4));
  } else if (count == 3) {
    aOut.push_back(char(bits >> 10));
    aOut.push_back(char(bits >> 2));
  }
  return count != 1;
}
}  // namespace peer

void BM_Base64Encode(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  bqCString out;
  for (auto _ : aState) {
    BENCH_CHECK(Base64Encode(data.data(), uint32_t(data.size()), out));
    benchmark::DoNotOptimize(out.Data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

void BM_Base64Encode_Peer(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  for (auto _ : aState) {
    std::string out = peer::Encode(data);
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

void BM_Base64Decode(benchmark::State& aState) {
  const std::string text = peer::Encode(MakeData(size_t(aState.range(0))));
  const bqCString input(text.data(), text.size());
  bqCString out;
  for (auto _ : aState) {
    BENCH_CHECK(Base64Decode(input, out));
    benchmark::DoNotOptimize(out.Data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

void BM_Base64Decode_Peer(benchmark::State& aState) {
  const std::string text = peer::Encode(MakeData(size_t(aState.range(0))));
  std::string out;
  for (auto _ : aState) {
    peer::Decode(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

void BM_Crc32c(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  for (auto _ : aState) {
    benchmark::DoNotOptimize(
        UpdateCrc32c(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

void BM_Crc32_Zlib(benchmark::State& aState) {
  const std::string data = MakeData(size_t(aState.range(0)));
  for (auto _ : aState) {
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(data.size()));
}

}  // namespace

BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Encode_Peer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode_Peer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32_Zlib)->Arg(4096)->Arg(1 << 20);
