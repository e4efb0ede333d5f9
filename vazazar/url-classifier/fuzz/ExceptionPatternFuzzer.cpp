// Exception-list entries and URLs from the fuzzer's bytes: the first line is the entry's URL
// pattern, the second its top-level pattern, the third a URL and the fourth a top-level URL.
// Every input ends in a match or not, never in a crash.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/url-classifier/UrlClassifierExceptionList.h"

namespace {

std::string_view NextLine(std::string_view& aRest) {
  const size_t end = aRest.find('\n');
  std::string_view line = aRest.substr(0, end);
  aRest = end == std::string_view::npos ? std::string_view() : aRest.substr(end + 1);
  return line;
}

bqCOMPtr<bqIURI> MaybeURI(std::string_view aSpec) {
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.data(), aSpec.size())))) {
    return nullptr;
  }
  return uri;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::MarkCurrentThreadAsMain();
  halvane::LogModuleManager::Init(0, nullptr);
  return BQ_SUCCEEDED(bqComponentManager::InitGlobal()) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  std::string_view rest(reinterpret_cast<const char*>(aData), aSize);
  const std::string_view pattern = NextLine(rest);
  const std::string_view topPattern = NextLine(rest);
  const std::string_view url = NextLine(rest);
  const std::string_view topURL = NextLine(rest);
  RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
  if (BQ_FAILED(entry->Init(bqIUrlClassifierExceptionListEntry::CATEGORY_INTERNAL_PREF,
                            bqCString(pattern.data(), pattern.size()),
                            bqCString(topPattern.data(), topPattern.size()), false, {}, {}))) {
    return 0;
  }
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  if (BQ_FAILED(list->AddEntry(entry))) {
    return 0;
  }
  bqCOMPtr<bqIURI> uri = MaybeURI(url);
  if (!uri) {
    return 0;
  }
  bqCOMPtr<bqIURI> top = MaybeURI(topURL);
  bool matches = false;
  (void)list->Matches(uri, top, false, &matches);  // a match or not; errors are answers too
  (void)entry->Matches(uri, top, true, &matches);
  return 0;
}
