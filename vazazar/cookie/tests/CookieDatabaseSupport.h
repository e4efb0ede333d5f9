// The database fixture of the cookie tests: a scratch profile directory, the storage service,
// a recorder of the database's observer topics, and helpers that start, flush, stop and restart
// a persistent storage and look at "cookies.sqlite" through SQLite itself.
#ifndef VAZAZAR_COOKIE_TESTS_COOKIEDATABASESUPPORT_H_
#define VAZAZAR_COOKIE_TESTS_COOKIEDATABASESUPPORT_H_

#include <string>
#include <vector>

#include "kelcom/services/bqIObserver.h"
#include "vazazar/cookie/CookiePersistentStorage.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"

namespace halvane::net::testing {

class CookieDatabaseTest : public CookieTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  RefPtr<CookiePersistentStorage> Start();
  void Stop(RefPtr<CookiePersistentStorage>& aStorage);
  RefPtr<CookiePersistentStorage> Restart(RefPtr<CookiePersistentStorage>& aStorage);
  // Writes everything pending and waits for the batches to complete.
  void Flush(CookiePersistentStorage* aStorage);
  // A cookie of aHost (base domain from the effective-TLD service) offered over https.
  void Offer(CookiePersistentStorage* aStorage, const std::string& aName,
             const std::string& aValue, const std::string& aHost, const std::string& aPath,
             bool aSession, const OriginAttributes& aAttrs = OriginAttributes());
  RefPtr<Cookie> MakeRecord(const std::string& aName, const std::string& aValue,
                            const std::string& aHost,
                            const OriginAttributes& aAttrs = OriginAttributes());
  // Removes the profile's cookie files.
  void ResetProfile();
  // Moves the profile to aDir (removing the fixture's own scratch directory).
  void UseProfile(const std::string& aDir);

  std::string DbPath() const { return mDir + "/cookies.sqlite"; }
  // aSQL on "cookies.sqlite" through SQLite itself; columns joined by "|".
  std::vector<std::string> Query(const std::string& aSQL);
  void ExecRaw(const std::string& aSQL);
  static std::vector<std::string> Split(const std::string& aRow);
  std::vector<std::string> Topics() const { return mTopics; }
  void ClearTopics() { mTopics.clear(); }

  std::string mDir;
  std::vector<std::string> mTopics;

 private:
  RefPtr<bqIObserver> mObserver;
  std::vector<RefPtr<CookiePersistentStorage>> mStarted;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_COOKIE_TESTS_COOKIEDATABASESUPPORT_H_
