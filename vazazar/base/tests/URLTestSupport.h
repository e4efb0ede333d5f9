// Shared pieces of the URL tests: a process-wide component manager (the URL parsers are its
// services), URI creation helpers that give the URL text or the failure as text, and a guard that
// puts the URL preferences back after a test.
#ifndef VAZAZAR_BASE_TESTS_URLTESTSUPPORT_H_
#define VAZAZAR_BASE_TESTS_URLTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLPreferences.h"
#include "vazazar/base/bqIURI.h"

typedef struct KTThread KTThread;

namespace halvane::net::testing {

// The URL text of the new URI, or "error 0x..." when BQ_NewURI fails.
std::string NewSpec(const char* aSpec, bqIURI* aBase = nullptr, const char* aCharset = nullptr);
bqCOMPtr<bqIURI> MustNewURI(const char* aSpec, bqIURI* aBase = nullptr);
std::string ErrorText(bqresult aResult);
std::string Str(const bqACString& aText);

// Calls aGetter on aURI and returns its text, or "error 0x..." when it fails.
template <class Getter>
std::string Get(bqIURI* aURI, Getter aGetter) {
  bqCString text;
  const bqresult rv = (aURI->*aGetter)(text);
  return BQ_FAILED(rv) ? ErrorText(rv) : Str(text);
}

// A joinable runtime thread running aBody; joined on destruction.
class TestThread {
 public:
  explicit TestThread(std::function<void()> aBody);
  ~TestThread();
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

 private:
  static void Start(void* aSelf);
  std::function<void()> mBody;
  KTThread* mThread = nullptr;
};

class ScopedURLPrefs {
 public:
  ScopedURLPrefs() = default;
  ~ScopedURLPrefs() { prefs::ResetToDefaults(); }
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_BASE_TESTS_URLTESTSUPPORT_H_
