// Shared pieces of the jar: scheme tests: the URI factories installed for the test, URI helpers,
// the object-stream round trip, archives in the private temp directory and their jar: specs,
// and a stream-transport pool of the test's own.
#ifndef VAZAZAR_PROTOCOL_JAR_TESTS_JARPROTOCOLTESTSUPPORT_H_
#define VAZAZAR_PROTOCOL_JAR_TESTS_JARPROTOCOLTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/bqSerializationHelper.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/protocol/jar/bqJARURI.h"

namespace jartest {

// BQ_NewURI makes jar: URIs while the guard lives.
class ScopedJarFactories {
 public:
  ScopedJarFactories() : mGuard(WithJar()) {}

 private:
  static halvane::net::URIFactoryHooks WithJar() {
    halvane::net::URIFactoryHooks hooks = halvane::net::GetURIFactoryHooks();
    hooks.jar = halvane::net::NewJARURI;
    return hooks;
  }
  halvane::net::ScopedURIFactoryHooks mGuard;
};

inline bqCOMPtr<bqIURI> NewURI(const char* aSpec, bqIURI* aBase = nullptr) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec), nullptr, aBase), BQ_OK)
      << aSpec;
  return uri;
}

inline std::string Spec(bqIURI* aURI) {
  bqCString spec;
  EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  return std::string(spec.get());
}

// The object-stream form of aObject as the serialisation helper's text, and back.
inline bqresult WriteObject(bqISupports* aObject, bqCString& aText) {
  bqCOMPtr<bqISerializationHelper> helper;
  BQ_TRY(halvane::net::CreateSerializationHelper(bqISerializationHelper::kIID,
                                                 reinterpret_cast<void**>(getter_AddRefs(helper))));
  bqCOMPtr<bqISerializable> serializable;
  BQ_TRY(CallQueryInterface(aObject, getter_AddRefs(serializable)));
  return helper->SerializeToString(serializable, aText);
}
inline bqresult ReadObject(const bqCString& aText, bqIURI** aURI) {
  bqCOMPtr<bqISerializationHelper> helper;
  BQ_TRY(halvane::net::CreateSerializationHelper(bqISerializationHelper::kIID,
                                                 reinterpret_cast<void**>(getter_AddRefs(helper))));
  bqCOMPtr<bqISupports> object;
  BQ_TRY(helper->DeserializeObject(aText, getter_AddRefs(object)));
  return CallQueryInterface(object.get(), aURI);
}

// "jar:" + the file URL of aFile + "!/" + aEntry.
inline std::string JarSpec(bqIFile* aFile, const std::string& aEntry) {
  bqCString fileSpec;
  EXPECT_EQ(halvane::net::URLSpecFromActualFile(aFile, fileSpec), BQ_OK);
  return "jar:" + std::string(fileSpec.get()) + "!/" + aEntry;
}

// The pool jar channels open their archives on while the object lives (one at a time); Stop
// ends its threads and runs what they handed back to the main thread.
class TestStreamPool {
 public:
  TestStreamPool() {
    sPool = halvane::net::bqStreamTransportService::CreateForTesting();
    halvane::StreamServices services = mSaved;
    services.getStreamTransportService = Pool;
    halvane::SetStreamServices(services);
  }
  ~TestStreamPool() {
    halvane::SetStreamServices(mSaved);
    sPool = nullptr;
  }
  void Stop() {
    EXPECT_EQ(sPool->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
  }

 private:
  static bqresult Pool(bqIEventTarget** aResult) {
    *aResult = static_cast<bqIEventTarget*>(
        RefPtr<halvane::net::bqStreamTransportService>(sPool).forget());
    return BQ_OK;
  }
  static inline RefPtr<halvane::net::bqStreamTransportService> sPool;
  const halvane::StreamServices mSaved = halvane::GetStreamServices();
};

}  // namespace jartest

#endif  // VAZAZAR_PROTOCOL_JAR_TESTS_JARPROTOCOLTESTSUPPORT_H_
