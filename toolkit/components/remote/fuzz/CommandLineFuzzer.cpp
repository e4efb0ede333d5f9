// The command-line object over arbitrary argument vectors (the zero bytes of the input separate
// the arguments): Init, then flag lookups and consumption with flags made from the arguments
// themselves. The length only ever shrinks by what a call says it consumed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "toolkit/vre/bqCommandLine.h"

namespace {

int32_t Length(bqCommandLine* aCmdLine) {
  int32_t length = -1;
  if (BQ_FAILED(aCmdLine->GetLength(&length)) || length < 0) {
    abort();
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<std::string> args = {"orlest"};
  const char* at = reinterpret_cast<const char*>(aData);
  const char* end = at + aSize;
  while (at < end) {
    const char* zero = static_cast<const char*>(memchr(at, '\0', size_t(end - at)));
    const char* stop = zero ? zero : end;
    args.emplace_back(at, size_t(stop - at));
    at = stop + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  RefPtr<bqCommandLine> cmdLine = new bqCommandLine();
  if (BQ_FAILED(cmdLine->Init(int32_t(argv.size()), argv.data(), nullptr,
                              bqICommandLine::STATE_INITIAL_LAUNCH))) {
    abort();
  }
  for (int round = 0; round < 8 && Length(cmdLine) > 0; ++round) {
    bqString first;
    if (BQ_FAILED(cmdLine->GetArgument(0, first))) {
      abort();
    }
    // The flag is the argument without its dash (an empty flag is refused).
    bqString flag;
    if (first.Length() > 1) {
      flag.AssignChars(first.get() + 1, first.Length() - 1);
    }
    const bool caseSensitive = round & 1;
    int32_t found = -2;
    const bqresult findResult = cmdLine->FindFlag(flag, caseSensitive, &found);
    if (flag.IsEmpty() != (findResult == BQ_ERROR_INVALID_ARG) || found < -1 ||
        found >= Length(cmdLine)) {
      abort();
    }
    const int32_t before = Length(cmdLine);
    bqString value;
    const bqresult rv = cmdLine->HandleFlagWithParam(flag, caseSensitive, value);
    const int32_t after = Length(cmdLine);
    if (BQ_SUCCEEDED(rv) ? after != before - (value.IsVoid() ? 0 : 2) : after != before) {
      abort();
    }
    if (after == before && BQ_FAILED(cmdLine->RemoveArguments(0, 0))) {
      abort();
    }
  }
  return 0;
}
