// Fixtures of the cookie tests: a main thread with the observer and preference services, a
// settable clock, recorded metrics, a console collector that keeps every message, a fixture
// string bundle, and helpers to make URIs and cookies.
#ifndef VAZAZAR_COOKIE_TESTS_COOKIETESTSUPPORT_H_
#define VAZAZAR_COOKIE_TESTS_COOKIETESTSUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/Cookie.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieValidation.h"

#include "vazazar/dns/bqIEffectiveTLDService.h"

namespace halvane::net::testing {

// One console message as the collector received it.
struct ConsoleReport {
  uint32_t mFlags = 0;
  std::string mCategory;
  std::string mBundle;
  std::string mSource;
  std::string mKey;
  std::vector<std::string> mParams;  // narrowed from UTF-16
};

class RecordingCollector final : public CookieConsoleCollector {
  BQ_DECL_ISUPPORTS
 public:
  void AddConsoleReport(uint32_t aErrorFlags, const std::string& aCategory, const char* aBundle,
                        const std::string& aSourceSpec, uint32_t aLine, uint32_t aColumn,
                        const std::string& aKey,
                        const std::vector<std::u16string>& aParams) override;
  std::vector<ConsoleReport> mReports;

 private:
  ~RecordingCollector() override = default;
};

std::string Narrow(const std::u16string& aText);

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static bqCOMPtr<bqIURI> URI(const char* aSpec);
  bqIEffectiveTLDService* TLD();
  // A record for aHost (a leading '.' for a domain cookie) created now.
  RefPtr<Cookie> Make(const std::string& aName, const std::string& aValue,
                      const std::string& aHost, const std::string& aPath = "/",
                      const OriginAttributes& aAttrs = OriginAttributes());

 public:
  static int64_t sNow;  // microseconds
  static std::map<std::string, std::vector<int64_t>> sDistributions;
  static std::map<std::string, uint32_t> sLabelledCounters;  // "metric/label"

 protected:
  RefPtr<RecordingCollector> mConsole;

 private:
  std::optional<halvane::AutoSeamOverride<CookieHooks>> mHooks;
  bqCOMPtr<bqIEffectiveTLDService> mTLD;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_COOKIE_TESTS_COOKIETESTSUPPORT_H_
