// Every operation of the three URL parsers on arbitrary text: each position and length it gives
// must lie inside the text it was handed.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/URLParsers.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

namespace {

void Expect(bool aCondition) {
  if (!aCondition) {
    halvane::CrashWithReason("a parser result lies outside its text");
  }
}

// A length of -1 stands for a segment that is not there, and its position is then not looked at.
// The sum is made in 64 bits because a position of 4294967295 with a length of 1 would wrap to 0
// in 32 bits and pass.
void CheckSegment(uint32_t aPos, int32_t aLen, int32_t aTextLength) {
  Expect(aLen >= -1);
  if (aLen >= 0) {
    Expect(int64_t(aPos) + aLen <= aTextLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!halvane::net::fuzzing::StartOnce() || aSize > 4096) {
    return 0;
  }
  // The parsers fetched below are handed out by accessors, so this has to run before the loop.
  halvane::net::EnsureURLParsers();
  const char* text = reinterpret_cast<const char*>(aData);
  const int32_t length = int32_t(aSize);
  for (bqIURLParser* parser : {halvane::net::NoAuthURLParser(), halvane::net::AuthURLParser(),
                               halvane::net::StdURLParser()}) {
    if (!parser) {
      continue;
    }
    // The four calls below share these slots without a reset. The starting values, position 0 and
    // length -1, pass CheckSegment, so a slot that a parser leaves alone raises no false alarm.
    uint32_t p[4] = {};
    int32_t l[4] = {-1, -1, -1, -1};
    int32_t port = 0;
    if (BQ_SUCCEEDED(parser->ParseURL(text, length, &p[0], &l[0], &p[1], &l[1], &p[2], &l[2]))) {
      for (int i = 0; i < 3; ++i) {
        CheckSegment(p[i], l[i], length);
      }
    }
    if (BQ_SUCCEEDED(parser->ParseAuthority(text, length, &p[0], &l[0], &p[1], &l[1], &p[2], &l[2],
                                            &port))) {
      for (int i = 0; i < 3; ++i) {
        CheckSegment(p[i], l[i], length);
      }
      // The port is a number, not a position, so it has its own range, with -1 allowed for a text
      // that names none.
      Expect(port >= -1 && port <= 65535);
    }
    if (BQ_SUCCEEDED(parser->ParsePath(text, length, &p[0], &l[0], &p[1], &l[1], &p[2], &l[2]))) {
      for (int i = 0; i < 3; ++i) {
        CheckSegment(p[i], l[i], length);
      }
    }
    if (BQ_SUCCEEDED(
            parser->ParseFilePath(text, length, &p[0], &l[0], &p[1], &l[1], &p[2], &l[2]))) {
      for (int i = 0; i < 3; ++i) {
        CheckSegment(p[i], l[i], length);
      }
    }
  }
  return 0;
}
