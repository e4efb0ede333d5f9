/*
 * Checks how bqStreamConverterService finds converters: a directly registered pair first,
 * otherwise a chain built from the pairs listed in a category. The fixture registers factories for
 * TagConverter, whose only work is to leave a trace of the types it was given, so the path chosen
 * can be read from the output text or by walking the listeners. The component registry is made
 * once before the tests and is shared by them; each test therefore uses type names with its own
 * prefix. The last test uses the content decoders that the registry itself provides.
 */
#include <string>

#include "gtest/gtest.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqICategoryManager.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/converters/bqHTTPCompressConv.h"
#include "vazazar/converters/bqStreamConverterService.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqStreamConverterService;

// A converter that names itself "<from>><to>": synchronously it appends "[<from>><to>]" to the
// data; asynchronously it only remembers its types and its next listener.
class TagConverter final : public bqIStreamConverter {
 public:
  BQ_DECL_ISUPPORTS
  explicit TagConverter(std::string aName) : mName(std::move(aName)) {}

  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream*, uint64_t, uint32_t) override {
    return BQ_OK;
  }
  bqresult CheckListenerChain() override { return BQ_OK; }
  bqresult OnDataFinished(bqresult) override { return BQ_OK; }
  bqresult Convert(bqIInputStream* aFrom, const char* aFromType, const char* aToType, bqISupports*,
                   bqIInputStream** aResult) override {
    char buffer[256];
    uint32_t read = 0;
    // Reads once into 256 bytes, so the text with all its tags has to stay below that size.
    EXPECT_EQ(aFrom->Read(buffer, sizeof(buffer), &read), BQ_OK);
    std::string data(buffer, read);
    // The tag goes at the end, so the order of the tags in the final text is the order in which
    // the steps ran.
    data += "[" + std::string(aFromType) + ">" + aToType + "]";
    // Copy is needed because data is a local string that is gone when the caller reads the stream.
    return BQ_NewByteInputStream(aResult, data.data(), data.size(), bqAssignmentType::Copy);
  }
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports*) override {
    mTypes = std::string(aFromType) + ">" + aToType;
    // An owning reference: each converter keeps the next one alive, so holding the head of a chain
    // holds all of it.
    mNext = aListener;
    return BQ_OK;
  }
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString& aToType) override {
    aToType.AssignChars("text/converted");
    return BQ_OK;
  }

  std::string mName;
  std::string mTypes;
  RefPtr<bqIStreamListener> mNext;

 private:
  ~TagConverter() = default;
};

BQ_IMPL_ISUPPORTS(TagConverter, bqIStreamConverter, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver)

class TagFactory final : public bqIFactory {
 public:
  BQ_DECL_ISUPPORTS
  explicit TagFactory(std::string aName) : mName(std::move(aName)) {}
  // Makes a new converter for every call. QueryInterface gives the caller its own reference, so
  // the object outlives the local pointer.
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    RefPtr<TagConverter> converter = new TagConverter(mName);
    return converter->QueryInterface(aIID, aResult);
  }

 private:
  ~TagFactory() = default;
  std::string mName;
};

BQ_IMPL_ISUPPORTS(TagFactory, bqIFactory)

// The registry's components and categories, made once for the whole program.
class RegistryEnvironment final : public ::testing::Environment {
 public:
  // The registry is set up while this thread is marked as the main one; the mark is taken off
  // again before the tests begin.
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// Runs during static initialization, so the environment is in place before the tests start.
// googletest takes ownership of the object and it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const sRegistry =
    ::testing::AddGlobalTestEnvironment(new RegistryEnvironment());

class ConverterService : public ConverterTest {
 protected:
  void SetUp() override {
    ConverterTest::SetUp();
    void* raw = nullptr;
    // Each test gets its own service object, although all of them look up the same global
    // registry.
    ASSERT_EQ(bqStreamConverterService::Create(bqIStreamConverterService::kIID, &raw), BQ_OK);
    // Create already returned an owned reference, so it is adopted here; adding another would leak
    // the service. The cast matches the interface asked for by kIID.
    mService = RefPtr<bqIStreamConverterService>::dont_AddRef(
        static_cast<bqIStreamConverterService*>(raw));
  }

  // Registers "<from>><to>" under its contract ID; aInCategory also lists it for chains.
  void Register(const std::string& aFrom, const std::string& aTo, bool aInCategory,
                bool aWithFactory = true) {
    // The pair "t1/a" to "t1/b" becomes "?from=t1/a&to=t1/b". The contract ID ends in this text
    // and the category entry consists of it, so both must be built from the same string.
    std::string tail = "?from=" + aFrom + "&to=" + aTo;
    std::string contract = BQ_ISTREAMCONVERTER_KEY + tail;
    if (aWithFactory) {
      bqCOMPtr<bqIComponentRegistrar> registrar;
      ASSERT_EQ(BQ_GetComponentRegistrar(getter_AddRefs(registrar)), BQ_OK);
      // The counter gives every factory a class ID of its own; it is static because registrations
      // outlive the test that made them.
      bqCID cid = {0x5e0c0000u + sNextCID++, 0x1234, 0x4abc, {1, 2, 3, 4, 5, 6, 7, 8}};
      RefPtr<TagFactory> factory = new TagFactory(aFrom + ">" + aTo);
      ASSERT_EQ(registrar->RegisterFactory(cid, nullptr, contract.c_str(), factory), BQ_OK);
    }
    if (aInCategory) {
      bqCOMPtr<bqICategoryManager> categories;
      ASSERT_EQ(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)), BQ_OK);
      bqCString category, entry, value, old;
      category.AssignChars(BQ_ISTREAMCONVERTER_KEY);
      entry.AssignChars(tail.c_str());
      // The value stays empty: the entry's name alone tells the service which two types the edge
      // connects.
      ASSERT_EQ(categories->AddCategoryEntry(category, entry, value, false, true, old), BQ_OK);
    }
  }

  // The chain behind the listener AsyncConvertData hands back, as "a>b,b>c", or the error.
  std::string AsyncChain(const char* aFrom, const char* aTo) {
    RefPtr<requesttest::RecordingListener> sink = new requesttest::RecordingListener();
    RefPtr<bqIStreamListener> head;
    bqresult rv = mService->AsyncConvertData(aFrom, aTo, sink.get(), nullptr, getter_AddRefs(head));
    if (BQ_FAILED(rv)) return requesttest::Hex(rv);
    std::string chain;
    bqIStreamListener* current = head.get();
    // If the service returns the caller's own listener, the loop does not run at all and chain
    // stays empty.
    while (current != sink.get()) {
      bqCOMPtr<bqIStreamConverter> converter;
      // Stops on a chain that ends before the sink or contains something other than a converter,
      // before the cast below could be applied to it.
      if (!current || BQ_FAILED(CallQueryInterface(current, getter_AddRefs(converter)))) {
        return "not a converter";
      }
      // Valid only for types registered through Register, where TagFactory makes the converter.
      // Walking a chain of real decoders this way would be undefined.
      auto* tag = static_cast<TagConverter*>(converter.get());
      chain += (chain.empty() ? "" : ",") + tag->mTypes;
      // A bare pointer is enough, since head owns the first converter and each mNext owns the one
      // after it.
      current = tag->mNext.get();
    }
    return chain.empty() ? "caller's listener" : chain;
  }

  std::string SyncConvert(const char* aFrom, const char* aTo) {
    bqCOMPtr<bqIInputStream> source;
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(source), "data", 4, bqAssignmentType::Copy),
              BQ_OK);
    bqCOMPtr<bqIInputStream> result;
    bqresult rv = mService->Convert(source, aFrom, aTo, nullptr, getter_AddRefs(result));
    // Failures come back as the hex text of the status, so one string comparison covers both
    // outcomes.
    if (BQ_FAILED(rv)) return requesttest::Hex(rv);
    char buffer[256];
    uint32_t read = 0;
    EXPECT_EQ(result->Read(buffer, sizeof(buffer), &read), BQ_OK);
    return std::string(buffer, read);
  }

  // A missing conversion is reported through the flag; the call itself must still succeed.
  bool Can(const char* aFrom, const char* aTo) {
    bool can = false;
    EXPECT_EQ(mService->CanConvert(aFrom, aTo, &can), BQ_OK);
    return can;
  }

  static uint32_t sNextCID;
  RefPtr<bqIStreamConverterService> mService;
};

uint32_t ConverterService::sNextCID = 1;

// The listed pairs form the path a, b, c, d, while a to c also exists as a direct pair outside the
// category. A target of c therefore takes one step, and a target of d takes three, passing through
// b because the direct pair is no edge of the graph.
TEST_F(ConverterService, DirectPairsChainsAndFailures) {
  Register("t1/a", "t1/b", true);
  Register("t1/b", "t1/c", true);
  Register("t1/a", "t1/c", false);  // direct only: wins over the chain, never inside one
  Register("t1/c", "t1/d", true);
  Register("t1/x", "t1/y", true, false);  // listed, but no converter behind it

  EXPECT_EQ(AsyncChain("t1/a", "t1/c"), "t1/a>t1/c");
  EXPECT_EQ(AsyncChain("t1/a", "t1/d"), "t1/a>t1/b,t1/b>t1/c,t1/c>t1/d");
  EXPECT_EQ(SyncConvert("t1/a", "t1/d"), "data[t1/a>t1/b][t1/b>t1/c][t1/c>t1/d]");
  EXPECT_EQ(SyncConvert("t1/a", "t1/c"), "data[t1/a>t1/c]");
  EXPECT_TRUE(Can("t1/a", "t1/d"));
  EXPECT_TRUE(Can("t1/a", "t1/c"));

  // A search that finds no path gives the general failure code, unlike the listed pair without a
  // factory below, where a path exists but its converter cannot be made.
  const std::string failure = requesttest::Hex(BQ_ERROR_FAILURE);
  EXPECT_EQ(AsyncChain("t1/none", "t1/c"), failure);
  // Edges lead one way only: a reaches d, but nothing leads back.
  EXPECT_EQ(AsyncChain("t1/d", "t1/a"), failure);
  EXPECT_EQ(SyncConvert("t1/a", "t1/none"), failure);
  EXPECT_FALSE(Can("t1/d", "t1/a"));
  // Types are compared exactly.
  EXPECT_EQ(AsyncChain("T1/A", "t1/c"), failure);
  EXPECT_FALSE(Can("t1/a", "T1/C"));
  // A chain step without a converter fails the call.
  EXPECT_EQ(AsyncChain("t1/x", "t1/y"), requesttest::Hex(BQ_ERROR_FACTORY_NOT_REGISTERED));

  // Source equal to target: nothing to run, the caller's own listener and stream come back.
  EXPECT_EQ(AsyncChain("t1/b", "t1/b"), "caller's listener");
  EXPECT_EQ(SyncConvert("t1/b", "t1/b"), "data");
  EXPECT_TRUE(Can("t1/b", "t1/b"));

  // Repeated searches add the same edges again and find the same chains.
  EXPECT_EQ(AsyncChain("t1/a", "t1/d"), "t1/a>t1/b,t1/b>t1/c,t1/c>t1/d");

  bqCOMPtr<bqIInputStream> stream;
  RefPtr<bqIStreamListener> listener;
  // No pair "a" to "b" is registered, yet the error is the null-pointer one, so the arguments are
  // checked before any search.
  EXPECT_EQ(mService->Convert(nullptr, "a", "b", nullptr, getter_AddRefs(stream)),
            BQ_ERROR_NULL_POINTER);
  EXPECT_EQ(mService->AsyncConvertData("a", "b", nullptr, nullptr, getter_AddRefs(listener)),
            BQ_ERROR_NULL_POINTER);
}

// Both routes from a to z take two steps. The second step of the p2 route is registered before
// that of p1, yet p1 must win, so the order in which the final edges were added does not decide.
TEST_F(ConverterService, EqualChainsGoThroughTheTypeQueuedFirst) {
  Register("t2/a", "t2/p1", true);
  Register("t2/a", "t2/p2", true);
  Register("t2/p2", "t2/z", true);
  Register("t2/p1", "t2/z", true);
  EXPECT_EQ(AsyncChain("t2/a", "t2/z"), "t2/a>t2/p1,t2/p1>t2/z");
}

TEST_F(ConverterService, ConvertedTypeNeedsAWildcardRegistration) {
  Register("t3/a", "*/*", false);
  Register("t3/b", "t3/c", true);
  bqCString type;
  bqCString from;
  from.AssignChars("t3/a");
  ASSERT_EQ(mService->ConvertedType(from, nullptr, type), BQ_OK);
  // This text is the fixed answer of TagConverter::GetConvertedType, so seeing it proves that the
  // converter was created and asked.
  EXPECT_EQ(std::string(type.get()), "text/converted");
  from.AssignChars("t3/b");
  // A converter for "t3/b" exists, but its target is a concrete type, so it is not consulted. Only
  // the failure is checked, not a particular code.
  EXPECT_TRUE(BQ_FAILED(mService->ConvertedType(from, nullptr, type)));
}

// Nothing is registered here; the converters must already be in the registry made at the start of
// the program.
TEST_F(ConverterService, ContentCodingsComeFromTheRegistry) {
  RefPtr<requesttest::RecordingListener> sink = new requesttest::RecordingListener();
  for (const char* coding : {"gzip", "x-gzip", "deflate", "br", "zstd", "compress"}) {
    SCOPED_TRACE(coding);
    RefPtr<bqIStreamListener> head;
    ASSERT_EQ(mService->AsyncConvertData(coding, "uncompressed", sink.get(), nullptr,
                                         getter_AddRefs(head)),
              BQ_OK);
    bqCOMPtr<bqICompressConvStats> stats;
    // TagConverter does not offer this interface, so the query shows that the head of the chain is
    // a real decoder.
    EXPECT_EQ(CallQueryInterface(head.get(), getter_AddRefs(stats)), BQ_OK);
    EXPECT_TRUE(Can(coding, "uncompressed"));
  }
}

}  // namespace
}  // namespace convertertest
