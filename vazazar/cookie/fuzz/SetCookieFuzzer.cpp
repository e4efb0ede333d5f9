// Feeds a Set-Cookie line and a "Date" header (split at the first NUL byte of the input) to the
// parser for an https page: the parser gives a record or a verdict, and every accepted record
// passes the context-free validation again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/fuzz/FuzzSupport.h"
#include "vazazar/cookie/SetCookieParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  static bqIURI* sURI = [] {
    bqIURI* uri = nullptr;
    if (fuzzing::StartOnce()) {
      (void)BQ_NewURI(&uri, bqCString("https://www.example.com/dir/page"));  // null: no run
    }
    return uri;
  }();
  if (!sURI || aSize > 65536) return 0;
  std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  size_t split = input.find('\0');
  std::string_view line = input.substr(0, split);
  CookieParseContext context;
  context.mBaseDomain = "example.com";
  if (split != std::string_view::npos) context.mDateHeader.assign(input.substr(split + 1));
  // A NUL inside the date ends it, as it would in a header value.
  context.mDateHeader.resize(strnlen(context.mDateHeader.c_str(), context.mDateHeader.size()));
  SetCookieParser parser(nullptr, sURI);
  parser.Parse(context, line, 1700000000000000);
  if (parser.Accepted()) {
    RefPtr<CookieValidationRecord> again = new CookieValidationRecord(parser.CookieData());
    again->CheckHostIndependent();
    if (again->Result() != eOK) abort();
  } else if (!parser.Validation() && parser.Rejection() == CookieRejection::None) {
    abort();  // stopped without saying why
  }
  return 0;
}
