/*
 * Times URL classification of a batch of channels against a plain hash-set lookup over the same
 * keys and tables. A lazily built environment fills the in-memory tables, starts the classifier
 * thread and installs hooks that replace the classifier's database, window and reporting calls
 * with small local functions. The first benchmark starts a check on each channel and spins the
 * event loop until the callbacks have come back; the second probes the sets directly on one
 * thread. Both read the same table set, so the environment has to be built before either loop
 * runs.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/NetworkBenchStartup.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/pk11pub.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/url-classifier/AsyncChannelClassifier.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"

namespace {

using namespace halvane;
using namespace halvane::net;

// Channels per iteration. With 500 distinct hosts each host comes up 20 times, and uris and keys
// in the environment hold exactly this many elements.
constexpr int kChannels = 10000;
using CC = bqIClassifiedChannel;

// The tables, their matching fragments (every other host is a tracker) and the flags the
// annotation features give them.
struct TableRow {
  const char* mPref;
  const char* mTable;
  // Read only by the hash-set benchmark; real channels receive their flags through
  // AddClassificationFlags.
  uint32_t mFlag;
};
const TableRow kTables[] = {
    {"urlclassifier.trackingAnnotationTable", "ads-track-digest256", CC::CLASSIFIED_TRACKING_AD},
    {"urlclassifier.features.socialtracking.annotate.blacklistTables",
     "social-tracking-protection-facebook-digest256", CC::CLASSIFIED_SOCIALTRACKING_FACEBOOK},
    {"urlclassifier.features.fingerprinting.annotate.blacklistTables",
     "base-fingerprinting-track-digest256", CC::CLASSIFIED_FINGERPRINTING},
    {"urlclassifier.features.cryptomining.annotate.blacklistTables",
     "base-cryptomining-track-digest256", CC::CLASSIFIED_CRYPTOMINING},
};

// Host names repeat after 500, so index 501 gives host1.example again.
std::string HostOf(int aIndex) { return "host" + std::to_string(aIndex % 500) + ".example"; }

// Table name to the fragments it holds. The environment's constructor fills it before the hooks
// are installed, and afterwards it is only looked up.
std::unordered_map<std::string, std::unordered_set<std::string>>& TableSet() {
  static std::unordered_map<std::string, std::unordered_set<std::string>> sTables;
  return sTables;
}

// A channel with the faces the features set: the base channel plus classification flags.
class BenchChannel final : public bqBaseChannel,
                           public bqIClassifiedChannel,
                           public bqIHttpChannelInternal {
 public:
  BenchChannel(bqIURI* aURI, bqILoadInfo* aInfo) {
    SetURI(aURI);
    (void)SetOriginalURI(aURI);
    (void)SetLoadInfo(aInfo);
  }
  // Answers for the two interfaces added here and leaves the rest to the base channel. Each cast
  // selects the matching base subobject, which has its own address under multiple inheritance, so
  // the pointer must not be taken from another base.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    bqISupports* found = nullptr;
    if (aIID == bqIClassifiedChannel::kIID) {
      found = static_cast<bqIClassifiedChannel*>(this);
    } else if (aIID == bqIHttpChannelInternal::kIID) {
      found = static_cast<bqIHttpChannelInternal*>(this);
    } else {
      return bqBaseChannel::QueryInterface(aIID, aResult);
    }
    // The caller receives an owned reference, so the count goes up before the pointer is handed
    // out.
    found->AddRef();
    *aResult = found;
    return BQ_OK;
  }
  // The bases each declare AddRef and Release; sending both to the base channel keeps one count
  // for the whole object, whichever interface is used.
  uint32_t AddRef() override { return bqBaseChannel::AddRef(); }
  uint32_t Release() override { return bqBaseChannel::Release(); }
  bqresult SetMatchedInfo(const bqACString&, const bqACString&, const bqACString&) override {
    return BQ_OK;
  }
  bqresult SetMatchedTrackingInfo(const bqCStringArray&, const bqCStringArray&) override {
    return BQ_OK;
  }
  bqresult GetClassificationFlags(uint32_t* aFlags) override {
    *aFlags = mFlags;
    return BQ_OK;
  }
  bqresult CancelForURLClassifier(bqresult aErrorCode) override { return Cancel(aErrorCode); }
  // Flags are ORed in, so a channel matched by several tables keeps the flag of each one.
  void AddClassificationFlags(uint32_t aFlags, bool) override { mFlags |= aFlags; }
  uint32_t mFlags = 0;

 protected:
  // The channels are classified but not opened for content, so there is no stream to supply.
  bqresult OpenContentStream(bool, bqIInputStream**, bqIChannel**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  // Private, so that a channel can only go away through Release and not by a direct delete or on
  // the stack.
  ~BenchChannel() override = default;
};

bqCOMPtr<bqIThread> sClassifierThread;
bqCOMPtr<bqIURI> sTopLevelURI;

// Returns a borrowed pointer; the global keeps the reference. It is null until the environment has
// created the thread.
bqIEventTarget* ClassifierThread() { return sClassifierThread; }
bool HaveWorker() { return true; }
bqresult KeyOf(bqIURI* aURI, bqACString& aKey) {
  bqCString path;
  BQ_TRY(aURI->GetHost(aKey));
  BQ_TRY(aURI->GetPathQueryRef(path));
  aKey.AppendString(path);
  return BQ_OK;
}
// The full key is the single fragment, so a lookup is one exact match per table.
void FragmentsOf(const bqACString& aKey, bool, ClassifierStringArray& aFragments) {
  aFragments.AppendElement(bqCString(aKey));
}
// Appends one result per fragment found. A table that is not known counts as no match, not as a
// failure.
bqresult LookUp(const ClassifierStringArray& aFragments, const bqACString& aTable,
                bqTArray<ClassifierLookupResult>& aResults) {
  auto table = TableSet().find(std::string(aTable.get(), aTable.Length()));
  if (table == TableSet().end()) {
    return BQ_OK;
  }
  for (const bqCString& fragment : aFragments) {
    if (table->second.count(std::string(fragment.get(), fragment.Length()))) {
      aResults.AppendElement(ClassifierLookupResult());
    }
  }
  return BQ_OK;
}
bool ThirdParty(bqIChannel*) { return true; }
bqresult TopLevel(bqIChannel*, bqIURI** aURI) {
  // The local copy takes its own reference and forget() passes that one to the caller, leaving the
  // global intact for the next call.
  bqCOMPtr<bqIURI> uri = sTopLevelURI;
  *aURI = uri.forget();
  return BQ_OK;
}
void NoEvent(bqIChannel*, uint32_t, bool) {}
void NoTelemetry(const ClassifierTelemetrySample&) {}

struct Environment {
  // Components and preferences come up first, since the later steps use them. The thread is
  // created before the hooks that hand it out are installed.
  Environment() {
    bench::StartComponentsAndPreferences();
    if (!Wardlock_IsInitialized()) {
      (void)Wardlock_NoDB_Init(nullptr);
    }
    BENCH_CHECK(
        BQ_NewURI(getter_AddRefs(sTopLevelURI), bqDependentCString("https://site.example/")));
    for (const TableRow& row : kTables) {
      BENCH_CHECK(Preferences::SetCStringValue(row.mPref, bqDependentCString(row.mTable)));
      // Even hosts only, 250 fragments, and the same ones in all four tables. A host therefore
      // matches either every table or none.
      for (int i = 0; i < 500; i += 2) {
        TableSet()[row.mTable].insert(HostOf(i) + "/script.js");
      }
    }
    BENCH_CHECK(
        BQ_NewNamedThread(bqDependentCString("URL Classifier"), getter_AddRefs(sClassifierThread)));
    // Starts from the current hooks, so those not replaced below stay as they were.
    UrlClassifierHooks hooks = GetUrlClassifierHooks();
    hooks.classifierThread = ClassifierThread;
    hooks.haveDatabaseWorker = HaveWorker;
    hooks.keyForURI = KeyOf;
    hooks.computeLookupFragments = FragmentsOf;
    hooks.lookupFragmentsInTable = LookUp;
    hooks.isThirdPartyContextToTopWindow = ThirdParty;
    hooks.topLevelWindowURI = TopLevel;
    hooks.notifyContentBlockingEvent = NoEvent;
    hooks.recordTelemetry = NoTelemetry;
    UrlClassifierSeam().Install(hooks);
    LoadInfoArgs args;
    loadInfo = new LoadInfo(args);
    for (int i = 0; i < kChannels; ++i) {
      bqCOMPtr<bqIURI> uri;
      const std::string spec = "https://" + HostOf(i) + "/script.js";
      BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(spec.c_str())));
      uris.push_back(uri);
      // The same text KeyOf produces for uris[i], prepared here so that the hash-set benchmark
      // does not pay for building it.
      keys.push_back(HostOf(i) + "/script.js");
    }
  }
  bqCOMPtr<bqILoadInfo> loadInfo;
  std::vector<bqCOMPtr<bqIURI>> uris;
  std::vector<std::string> keys;
};

Environment& Env() {
  static Environment sEnvironment;
  return sEnvironment;
}

void BM_ClassifyChannels(benchmark::State& aState) {
  Environment& env = Env();
  int64_t flagged = 0;
  for (auto _ : aState) {
    // Building 10000 channels is kept out of the measured time. They are new in each iteration
    // because flags accumulate on a channel.
    aState.PauseTiming();
    std::vector<RefPtr<BenchChannel>> channels;
    channels.reserve(kChannels);
    for (int i = 0; i < kChannels; ++i) {
      channels.push_back(new BenchChannel(env.uris[i], env.loadInfo));
    }
    aState.ResumeTiming();
    // The callbacks hold this counter by reference, so it has to outlive the last of them; the
    // spin below waits for all 10000.
    int done = 0;
    for (const RefPtr<BenchChannel>& channel : channels) {
      BENCH_CHECK(AntiTrackingChannelClassifier::CheckChannelHelper(
          channel, [&done] { ++done; }, true, true));
    }
    (void)SpinEventLoopUntil("classification bench", [&] { return done == kChannels; });
    for (const RefPtr<BenchChannel>& channel : channels) {
      flagged += channel->mFlags != 0;
    }
  }
  benchmark::DoNotOptimize(flagged);
  aState.SetItemsProcessed(aState.iterations() * kChannels);
}
// Wall-clock time, because part of the work may run on the classifier thread, which this thread's
// CPU time would not include.
BENCHMARK(BM_ClassifyChannels)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PlainChannel {
  uint32_t mFlags = 0;
};

void BM_UnorderedSetClassify(benchmark::State& aState) {
  Environment& env = Env();
  int64_t flagged = 0;
  for (auto _ : aState) {
    std::vector<PlainChannel> channels(kChannels);
    for (int i = 0; i < kChannels; ++i) {
      for (const TableRow& row : kTables) {
        // The row names were all inserted by the environment, so operator[] finds an existing set
        // and adds nothing.
        const auto& table = TableSet()[row.mTable];
        if (table.count(env.keys[i])) {
          channels[i].mFlags |= row.mFlag;
        }
      }
      // Half the hosts are in the tables, so this adds 5000 per iteration.
      flagged += channels[i].mFlags != 0;
    }
    benchmark::DoNotOptimize(channels.data());
  }
  benchmark::DoNotOptimize(flagged);
  aState.SetItemsProcessed(aState.iterations() * kChannels);
}
BENCHMARK(BM_UnorderedSetClassify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
