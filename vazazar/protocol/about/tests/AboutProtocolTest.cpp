// The about: scheme: module names, the nested URIs of the safe pages with their base URIs, the
// flags answered from modules and the pages that never open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/Base64.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/bqSerializationHelper.h"
#include "vazazar/protocol/about/AboutNeighbours.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/about/bqNestedAboutURI.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace halvane::net {
namespace {

// Returns a value, so it can only use EXPECT: a failing GetSpec marks the test as failed, but the
// caller still gets a string and goes on.
std::string Spec(bqIURI* aURI) {
  bqCString spec;
  EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  return std::string(spec.get());
}

// Goes through BQ_NewURI rather than calling the handler, so about: specs depend on the fixture's
// mFactories hook. A failure is recorded without stopping the test, which is why callers assert on
// the result before they use it.
bqCOMPtr<bqIURI> NewURI(const char* aSpec, bqIURI* aBase = nullptr) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec), nullptr, aBase), BQ_OK)
      << aSpec;
  return uri;
}

// Asks for the class ID and gives back an owning pointer. Null input and URIs of another class
// both give null without failing the test, so callers can assert either outcome.
RefPtr<bqNestedAboutURI> AsNested(bqIURI* aURI) {
  bqNestedAboutURI* nested = nullptr;
  if (!aURI || BQ_FAILED(aURI->QueryInterface(kNestedAboutURICID,
                                              reinterpret_cast<void**>(&nested)))) {
    return nullptr;
  }
  // QueryInterface answered with a reference that nobody holds yet. The RefPtr takes its own first
  // and only then is the query's released; in the other order the object could die in between if
  // that was the last one.
  RefPtr<bqNestedAboutURI> result = nested;
  nested->Release();
  return result;
}

// Null, with a recorded failure, when the URI is not a nested one; the check on nested below keeps
// that case from dereferencing null.
bqCOMPtr<bqIURI> InnerOf(bqIURI* aURI) {
  bqCOMPtr<bqINestedURI> nested;
  EXPECT_EQ(CallQueryInterface(aURI, getter_AddRefs(nested)), BQ_OK);
  bqCOMPtr<bqIURI> inner;
  if (nested) {
    EXPECT_EQ(nested->GetInnerURI(getter_AddRefs(inner)), BQ_OK);
  }
  return inner;
}

// An about module with fixed flags whose channels are input-stream channels; it counts the
// channels it made and can give them a load info of its own.
class FakeAboutModule final : public bqIAboutModule {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit FakeAboutModule(uint32_t aFlags) : mFlags(aFlags) {}

  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override {
    // The default BQ_OK does not count as a failure, so only a test that sets an error gets here.
    // It returns before a channel is made, which leaves mMade and *aResult untouched.
    if (BQ_FAILED(mFailNewChannel)) {
      return mFailNewChannel;
    }
    bqCOMPtr<bqIInputStreamChannel> channel;
    BQ_TRY(CreateInputStreamChannel(bqIInputStreamChannel::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(channel))));
    BQ_TRY(channel->SetURI(aURI));
    bqCOMPtr<bqIChannel> asChannel;
    BQ_TRY(CallQueryInterface(channel.get(), getter_AddRefs(asChannel)));
    // A load info set by the test wins over the one passed in. This plays the module that ignores
    // its caller's load info, which the handler is expected to notice and replace.
    BQ_TRY(asChannel->SetLoadInfo(mOtherLoadInfo ? mOtherLoadInfo.get() : aLoadInfo));
    // A non-null owner, so that clearing it shows.
    BQ_TRY(asChannel->SetOwner(asChannel));
    // Must come before forget(), which empties asChannel: pushing afterwards would record a null
    // pointer.
    mMade.push_back(asChannel);
    *aResult = asChannel.forget();
    return BQ_OK;
  }
  // On failure *aFlags is not written, so whatever flags a caller sees after an error were put
  // there by the handler.
  bqresult GetURIFlags(bqIURI*, uint32_t* aFlags) override {
    if (mFailFlags) {
      return BQ_ERROR_UNEXPECTED;
    }
    *aFlags = mFlags;
    return BQ_OK;
  }
  bqresult GetChromeURI(bqIURI*, bqIURI**) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  uint32_t mFlags;
  // Makes GetURIFlags fail; creating channels is not affected.
  bool mFailFlags = false;
  // Any failure code set here is what NewChannel returns, so a test can tell codes the handler
  // passes on from codes it translates.
  bqresult mFailNewChannel = BQ_OK;
  bqCOMPtr<bqILoadInfo> mOtherLoadInfo;
  // Channels keep their owner (themselves) alive until Forget.
  std::vector<bqCOMPtr<bqIChannel>> mMade;

  // Drops the channels on the main thread, where their load infos must be released.
  void Forget() {
    // Each channel holds a reference to itself as its owner. Clearing the vector first would leave
    // the channels alive with no pointer left through which to break that cycle.
    for (auto& channel : mMade) {
      (void)channel->SetOwner(nullptr);  // breaks the self-reference; cannot fail
    }
    mMade.clear();
  }

 private:
  // Private because the object is reference counted: it must be made with new and dies in its last
  // Release.
  ~FakeAboutModule() = default;
};
BQ_IMPL_ISUPPORTS(FakeAboutModule, bqIAboutModule)

// Hands out the one module it was made with.
class ModuleFactory final : public bqIFactory {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit ModuleFactory(FakeAboutModule* aModule) : mModule(aModule) {}
  // Creates nothing: every call answers with the same module, so a test can still read mMade and
  // set the failure fields on the object that the handler reaches through the component manager.
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return mModule->QueryInterface(aIID, aResult);
  }

 private:
  ~ModuleFactory() = default;
  RefPtr<FakeAboutModule> mModule;
};
BQ_IMPL_ISUPPORTS(ModuleFactory, bqIFactory)

bool OnlyNestedAbout(const bqCID& aClass) { return aClass.Equals(kNestedAboutURICID); }
// Makes a mutator, not a URI: the stream data is read into it, and the finished URI is then
// obtained by asking it for bqIURI. Any other class is refused, in line with OnlyNestedAbout.
bqresult MakeNestedAboutMutator(const bqCID& aClass, const bqIID& aIID, void** aResult) {
  if (!aClass.Equals(kNestedAboutURICID)) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  return CreateNestedAboutURIMutator(aIID, aResult);
}

// Holds copies of the strings, so a report stays valid however long the reporter's own pointers
// last.
struct ConsoleReport {
  uint32_t mFlags;
  std::string mCategory;
  std::string mKey;
};
// The console hook is a plain function without a context argument, so it finds the running test's
// mReports through this pointer. It is null until SetUp sets it, and no report may arrive before
// that.
std::vector<ConsoleReport>* sReports = nullptr;
void RecordConsoleReport(uint32_t aFlags, const char* aCategory, const char* aKey,
                         const bqAString&, const bqAString&) {
  sReports->push_back({aFlags, aCategory, aKey});
}

// Runs the about: handler against fake modules registered with the component manager. The hook
// overrides are members, so they are in place before SetUp runs. Each test gets a new fixture and
// so starts with no reports and no registrations.
class AboutProtocolTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    sReports = &mReports;
    mHandler = new bqAboutProtocolHandler();
    ASSERT_EQ(BQ_GetComponentRegistrar(getter_AddRefs(mRegistrar)), BQ_OK);
    LoadInfoArgs args;
    ASSERT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(mLoadInfo)), BQ_OK);
  }
  // Undoes the registrations while the base fixture is still up: the factory is unregistered, the
  // module drops its channels with their load infos, and our own load info goes before the base
  // TearDown. EXPECT rather than ASSERT lets the remaining modules be cleaned up when one fails to
  // unregister.
  void TearDown() override {
    for (const Registration& registration : mRegistered) {
      EXPECT_EQ(mRegistrar->UnregisterFactory(registration.mCID, registration.mFactory), BQ_OK);
      registration.mModule->Forget();
    }
    mRegistered.clear();
    mLoadInfo = nullptr;
    requesttest::RequestTest::TearDown();
  }

  // Registers aModule as the module of aName for the test's duration.
  void Register(const char* aName, FakeAboutModule* aModule) {
    // The contract ID is the prefix plus the module name. Names are looked up lower-cased, so
    // aName must be lower case: "about:TestSafe?x" finds the module registered as "testsafe".
    bqCString contract(BQ_ABOUT_MODULE_CONTRACTID_PREFIX);
    contract.AppendChars(aName);
    // Class IDs are never reused: the manager may keep a service after its factory is gone.
    static uint32_t sNextCID = 0;
    // Only the first field varies: the first registration gets 0x6b1e0000, the next 0x6b1e0001.
    // The counter is static, so it runs on across all tests in the process.
    bqCID cid = {0x6b1e0000u + sNextCID++, 0x71a2, 0x4c3d,
                 {0x8e, 0x11, 0x2f, 0x90, 0x4a, 0x5b, 0x6c, 0x7d}};
    RefPtr<ModuleFactory> factory = new ModuleFactory(aModule);
    // A failure leaves only this function, not the test that called it. Nothing is then added to
    // mRegistered, so TearDown does not try to unregister a factory that never got in.
    ASSERT_EQ(mRegistrar->RegisterFactory(cid, nullptr, contract.get(), factory), BQ_OK);
    mRegistered.push_back({cid, factory, aModule});
  }

  // Starts from the hooks already in force and replaces just the about entry, so that the
  // factories of other schemes stay as they were.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.about = bqAboutProtocolHandler::NewURI;
    return hooks;
  }()};
  AutoSeamOverride<AboutHooks> mConsole{AboutSeam(), {.reportToConsole = RecordConsoleReport}};
  // Object streams check a class with the first hook and create it with the second. A base URI
  // that is itself a nested about URI has the same class ID, so it can be restored through the
  // same pair.
  AutoSeamOverride<ObjectStreamHooks> mObjectStreams{
      ObjectStreamSeam(),
      {.isDeserializableClass = OnlyNestedAbout, .createInstance = MakeNestedAboutMutator}};
  std::vector<ConsoleReport> mReports;
  RefPtr<bqAboutProtocolHandler> mHandler;
  bqCOMPtr<bqIComponentRegistrar> mRegistrar;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  // Holds what TearDown needs: the class ID and the very factory pointer that UnregisterFactory is
  // given, and the module whose channels have to be dropped.
  struct Registration {
    bqCID mCID;
    RefPtr<ModuleFactory> mFactory;
    RefPtr<FakeAboutModule> mModule;
  };
  std::vector<Registration> mRegistered;
};

// The cut is at whichever of "#" and "?" comes first: "conf#ig?x" gives "conf" and "Blank?x#y"
// gives "blank". An empty name is a valid answer, not an error, and "srcdocs" shows that a safe
// name must match in full and not just as a prefix.
TEST_F(AboutProtocolTest, ModuleNamesCutAtQueryOrReferenceAndLowerCase) {
  const struct {
    const char* mSpec;
    const char* mName;
    bool mSafe;
  } kCases[] = {
      {"about:blank#top", "blank", true},
      {"about:BLANK?x", "blank", true},
      {"about:Blank?x#y", "blank", true},
      {"about:srcdoc", "srcdoc", true},
      {"about:srcdocs", "srcdocs", false},
      {"about:", "", false},
      {"about:conf#ig?x", "conf", false},
      {"about:Config?x#y", "config", false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri = NewURI(row.mSpec);
    ASSERT_TRUE(uri);
    bqCString name;
    ASSERT_EQ(AboutModuleName(uri, name), BQ_OK);
    EXPECT_STREQ(name.get(), row.mName);
    EXPECT_EQ(IsSafeAboutModuleName(uri), row.mSafe);
  }
}

// The safe check ignores case, but the inner URI keeps the text as written: "about:BLANK" is
// recognised as blank, yet its inner spec is "hlv-safe-about:BLANK". Query and reference are
// carried over as well.
TEST_F(AboutProtocolTest, SafePagesBecomeNestedURIsWithTheirPathAsWritten) {
  const struct {
    const char* mSpec;
    const char* mInner;  // null: a plain simple URI
  } kCases[] = {
      {"about:blank", "hlv-safe-about:blank"},
      {"about:BLANK", "hlv-safe-about:BLANK"},
      {"about:blank?q#r", "hlv-safe-about:blank?q#r"},
      {"about:srcdoc", "hlv-safe-about:srcdoc"},
      {"about:config", nullptr},
      {"about:srcdocs", nullptr},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri = NewURI(row.mSpec);
    ASSERT_TRUE(uri);
    EXPECT_EQ(Spec(uri), row.mSpec);
    RefPtr<bqNestedAboutURI> nested = AsNested(uri);
    // Such pages must not answer the class ID, and they have no inner URI to compare.
    if (!row.mInner) {
      EXPECT_FALSE(nested);
      continue;
    }
    ASSERT_TRUE(nested);
    bqCOMPtr<bqIURI> inner = InnerOf(uri);
    ASSERT_TRUE(inner);
    EXPECT_EQ(Spec(inner), row.mInner);
  }
}

TEST_F(AboutProtocolTest, OnlyNestedAboutURIsAnswerTheirClassID) {
  bqCOMPtr<bqIURI> simple = NewURI("about:config");
  void* raw = nullptr;
  EXPECT_EQ(simple->QueryInterface(kNestedAboutURICID, &raw), BQ_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  // The temporary URI is gone after this statement; the reference that AsNested returns keeps the
  // object alive. Made without a base, it must report none.
  RefPtr<bqNestedAboutURI> blank = AsNested(NewURI("about:blank"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->GetBaseURI(), nullptr);
}

// The base is itself a nested about URI, so writing and reading srcdoc does the same for a second
// object of the class. That one has no base of its own, which ends the nesting.
TEST_F(AboutProtocolTest, BaseURISurvivesCloningAndSerialisation) {
  bqCOMPtr<bqIURI> base = NewURI("about:blank#base");
  bqCOMPtr<bqIURI> srcdoc = NewURI("about:srcdoc", base);
  RefPtr<bqNestedAboutURI> nested = AsNested(srcdoc);
  ASSERT_TRUE(nested);
  // Compares pointers: the URI must hold the very object it was given, not an equal one.
  EXPECT_EQ(nested->GetBaseURI(), base.get());

  // A clone shares the inner and the base objects.
  bqCOMPtr<bqIURIMutator> mutator;
  ASSERT_EQ(srcdoc->Mutate(getter_AddRefs(mutator)), BQ_OK);
  ASSERT_EQ(mutator->SetRef(bqDependentCString("frag")), BQ_OK);
  bqCOMPtr<bqIURI> clone;
  ASSERT_EQ(mutator->Finalize(getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(Spec(clone), "about:srcdoc#frag");
  RefPtr<bqNestedAboutURI> nestedClone = AsNested(clone);
  ASSERT_TRUE(nestedClone);
  EXPECT_EQ(nestedClone->GetBaseURI(), base.get());
  // The inner URI has to follow a change to the outer one. If it kept the old reference, the pair
  // would no longer match and could not be restored from a stream.
  EXPECT_EQ(Spec(InnerOf(clone)), "hlv-safe-about:srcdoc#frag");

  bqCOMPtr<bqISerializationHelper> helper;
  ASSERT_EQ(CreateSerializationHelper(bqISerializationHelper::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(helper))),
            BQ_OK);
  bqCString text;
  // Writes the original and not the clone, so the restored specs below have no "#frag".
  ASSERT_EQ(helper->SerializeToString(nested, text), BQ_OK);
  bqCOMPtr<bqISupports> object;
  ASSERT_EQ(helper->DeserializeObject(text, getter_AddRefs(object)), BQ_OK);
  bqCOMPtr<bqIURI> restored;
  ASSERT_EQ(CallQueryInterface(object.get(), getter_AddRefs(restored)), BQ_OK);
  RefPtr<bqNestedAboutURI> restoredNested = AsNested(restored);
  ASSERT_TRUE(restoredNested);
  EXPECT_EQ(Spec(restored), "about:srcdoc");
  EXPECT_EQ(Spec(InnerOf(restored)), "hlv-safe-about:srcdoc");
  // Reading creates a new base object, so unlike after cloning it can only be compared by its
  // spec. The assertion guards the dereference that follows.
  ASSERT_TRUE(restoredNested->GetBaseURI());
  EXPECT_EQ(Spec(restoredNested->GetBaseURI()), "about:blank#base");
  RefPtr<bqNestedAboutURI> restoredBase = AsNested(restoredNested->GetBaseURI());
  ASSERT_TRUE(restoredBase);
  EXPECT_EQ(restoredBase->GetBaseURI(), nullptr);
}

// The stream form of a nested about URI: the simple-URI record, the inner spec, whether a base
// URI follows.
bqCString StreamForm(const char* aScheme, const char* aPath, const char* aInnerSpec,
                     bool aHasBase) {
  // Built by hand because pairs whose inner and outer parts disagree are needed, and creating URIs
  // from specs does not give those.
  std::string bytes;
  // Writes 16 bytes with the integer fields in big-endian order: an m0 of 0x2f277c00 becomes 2f 27
  // 7c 00 and an m1 of 0x0eaf becomes 0e af. The eight bytes of m3 follow as they are.
  auto id = [&](const bqID& aID) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(aID.m0 >> shift));
    bytes.push_back(char(aID.m1 >> 8));
    bytes.push_back(char(aID.m1));
    bytes.push_back(char(aID.m2 >> 8));
    bytes.push_back(char(aID.m2));
    bytes.append(reinterpret_cast<const char*>(aID.m3), 8);
  };
  // A string is its length as four big-endian bytes and then its characters without a terminator:
  // "about" is 00 00 00 05 followed by five characters.
  auto stringZ = [&](const char* aText) {
    const uint32_t length = uint32_t(strlen(aText));
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(length >> shift));
    bytes.append(aText);
  };
  // The class ID and interface ID come first, because the reader must know which object to create
  // before it can hand it the rest.
  id(kNestedAboutURICID);
  id(bqISupports::kIID);
  bytes.push_back(0);  // the simple-URI record's leading flag
  stringZ(aScheme);
  stringZ(aPath);
  bytes.push_back(0);  // no reference
  bytes.push_back(0);  // no query
  stringZ(aInnerSpec);
  // Only the flag is written here, never a base URI object, so callers pass false.
  bytes.push_back(aHasBase ? 1 : 0);
  // The data contains zero bytes, so the length is passed explicitly; taking it as a C string
  // would cut it short.
  bqCString raw(bytes.data(), uint32_t(bytes.size()));
  bqCString text;
  // The serialisation helper works on Base64 text, so this form can be given to DeserializeObject
  // or compared with what SerializeToString wrote.
  EXPECT_EQ(Base64Encode(raw, text), BQ_OK);
  return text;
}

// Each refused row breaks one rule: the paths differ, the inner URI has a reference that the outer
// lacks, the name is not a safe one although both sides agree on it, or the outer scheme is not
// about.
TEST_F(AboutProtocolTest, RestoredPairsThatDoNotMatchAreRefused) {
  bqCOMPtr<bqISerializationHelper> helper;
  ASSERT_EQ(CreateSerializationHelper(bqISerializationHelper::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(helper))),
            BQ_OK);
  const struct {
    const char* mScheme;
    const char* mPath;
    const char* mInner;
    bqresult mResult;
  } kCases[] = {
      {"about", "srcdoc", "hlv-safe-about:srcdoc", BQ_OK},
      {"about", "srcdoc", "hlv-safe-about:blank", BQ_ERROR_MALFORMED_URI},
      {"about", "blank", "hlv-safe-about:blank#x", BQ_ERROR_MALFORMED_URI},
      {"about", "config", "hlv-safe-about:config", BQ_ERROR_MALFORMED_URI},
      {"view-source", "blank", "hlv-safe-about:blank", BQ_ERROR_MALFORMED_URI},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mInner);
    bqCOMPtr<bqISupports> object;
    EXPECT_EQ(helper->DeserializeObject(StreamForm(row.mScheme, row.mPath, row.mInner, false),
                                        getter_AddRefs(object)),
              row.mResult);
    if (row.mResult == BQ_OK) {
      bqCOMPtr<bqIURI> uri;
      ASSERT_EQ(CallQueryInterface(object.get(), getter_AddRefs(uri)), BQ_OK);
      ASSERT_TRUE(AsNested(uri));
      EXPECT_EQ(AsNested(uri)->GetBaseURI(), nullptr);
    }
  }
  // Without a base URI the stream ends with the boolean false: our own form matches.
  bqCString written;
  // Ties the hand-built form to the real writer. If the format changes, this comparison fails, and
  // the refusals above can't go on passing merely because the bytes are malformed.
  ASSERT_EQ(helper->SerializeToString(AsNested(NewURI("about:srcdoc")), written), BQ_OK);
  EXPECT_STREQ(written.get(), StreamForm("about", "srcdoc", "hlv-safe-about:srcdoc", false).get());
}

// A page without a module gets 0x100083. The safe flag adds 0x20000, giving 0x120083; together
// with MAKE_LINKABLE it also swaps 0x80 for 0x40, giving 0x120043. MAKE_LINKABLE without the safe
// flag changes nothing.
TEST_F(AboutProtocolTest, FlagsComeFromTheModule) {
  RefPtr<FakeAboutModule> safe = new FakeAboutModule(bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT);
  RefPtr<FakeAboutModule> linkable = new FakeAboutModule(
      bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT | bqIAboutModule::MAKE_LINKABLE);
  RefPtr<FakeAboutModule> linkableOnly = new FakeAboutModule(bqIAboutModule::MAKE_LINKABLE);
  RefPtr<FakeAboutModule> failing = new FakeAboutModule(0);
  failing->mFailFlags = true;
  Register("testsafe", safe);
  Register("testlinkable", linkable);
  Register("testlinkableonly", linkableOnly);
  Register("testfailing", failing);
  const struct {
    const char* mSpec;
    bqresult mResult;
    uint32_t mFlags;
  } kCases[] = {
      {"about:nosuchmodule", BQ_OK, 0x100083},
      {"about:testsafe", BQ_OK, 0x120083},
      {"about:TestSafe?x", BQ_OK, 0x120083},
      {"about:testlinkable", BQ_OK, 0x120043},
      {"about:testlinkableonly", BQ_OK, 0x100083},
      {"about:testfailing", BQ_ERROR_UNEXPECTED, 0x100083},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    // Starts at zero, so the 0x100083 expected from the failing module shows that the handler
    // writes its default flags even when it returns an error.
    uint32_t flags = 0;
    EXPECT_EQ(mHandler->GetFlagsForURI(NewURI(row.mSpec), &flags), row.mResult);
    EXPECT_EQ(flags, row.mFlags);
  }
}

// The handler keeps some module errors and translates others: a failure to get flags becomes
// BQ_ERROR_FAILURE, BQ_ERROR_FILE_NOT_FOUND from NewChannel passes through, and
// BQ_ERROR_FACTORY_NOT_REGISTERED becomes BQ_ERROR_MALFORMED_URI, just as for a page without a
// module.
TEST_F(AboutProtocolTest, RefusedAndUnknownPagesDoNotOpen) {
  RefPtr<FakeAboutModule> config = new FakeAboutModule(0);
  // Registered with a module that would open, as is srcdoc below, so that the refusal can only
  // come from the handler and not from a missing module.
  Register("config", config);
  RefPtr<FakeAboutModule> srcdoc = new FakeAboutModule(bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT);
  Register("srcdoc", srcdoc);
  RefPtr<FakeAboutModule> broken = new FakeAboutModule(0);
  broken->mFailFlags = true;
  Register("testbroken", broken);
  RefPtr<FakeAboutModule> noChannel = new FakeAboutModule(0);
  noChannel->mFailNewChannel = BQ_ERROR_FILE_NOT_FOUND;
  Register("testnochannel", noChannel);
  RefPtr<FakeAboutModule> unregisteredInside = new FakeAboutModule(0);
  unregisteredInside->mFailNewChannel = BQ_ERROR_FACTORY_NOT_REGISTERED;
  Register("testinner", unregisteredInside);
  const struct {
    const char* mSpec;
    bqresult mResult;
  } kCases[] = {
      {"about:config", BQ_ERROR_MALFORMED_URI},
      {"about:Config?x", BQ_ERROR_MALFORMED_URI},
      {"about:CONFIG#y", BQ_ERROR_MALFORMED_URI},
      {"about:webrtc", BQ_ERROR_MALFORMED_URI},
      {"about:srcdoc", BQ_ERROR_MALFORMED_URI},
      {"about:configs", BQ_ERROR_MALFORMED_URI},  // not refused, but there is no module
      {"about:testbroken", BQ_ERROR_FAILURE},
      {"about:testnochannel", BQ_ERROR_FILE_NOT_FOUND},
      {"about:testinner", BQ_ERROR_MALFORMED_URI},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(mHandler->NewChannel(NewURI(row.mSpec), mLoadInfo, getter_AddRefs(channel)),
              row.mResult);
    EXPECT_FALSE(channel);
  }
  // Refused pages are not even looked up.
  EXPECT_TRUE(config->mMade.empty());
  EXPECT_TRUE(srcdoc->mMade.empty());
  bqCOMPtr<bqIChannel> channel;
  EXPECT_EQ(mHandler->NewChannel(nullptr, mLoadInfo, getter_AddRefs(channel)),
            BQ_ERROR_INVALID_ARG);
}

// The fake makes each channel its own owner. A null owner on blank, whose module has the safe
// flag, therefore shows that the handler cleared it, while the page with flags 0 must keep its
// owner.
TEST_F(AboutProtocolTest, BlankOpensWithANullOwnerAndTheLoadInfoAskedFor) {
  RefPtr<FakeAboutModule> blank = new FakeAboutModule(bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT);
  Register("blank", blank);
  RefPtr<FakeAboutModule> plain = new FakeAboutModule(0);
  // A separate load info object, so that the pointer comparison below can tell whether the handler
  // put its own back.
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(plain->mOtherLoadInfo)),
            BQ_OK);
  Register("testplain", plain);

  bqCOMPtr<bqIChannel> channel;
  ASSERT_EQ(mHandler->NewChannel(NewURI("about:blank"), mLoadInfo, getter_AddRefs(channel)),
            BQ_OK);
  bqCOMPtr<bqISupports> owner;
  ASSERT_EQ(channel->GetOwner(getter_AddRefs(owner)), BQ_OK);
  EXPECT_FALSE(owner);
  // The blank module passed on the load info it was given, so there is nothing to warn about.
  EXPECT_TRUE(mReports.empty());

  // A module that sets its own load info: warned about and replaced; the owner stays.
  bqCOMPtr<bqIChannel> plainChannel;
  ASSERT_EQ(
      mHandler->NewChannel(NewURI("about:testplain"), mLoadInfo, getter_AddRefs(plainChannel)),
      BQ_OK);
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(plainChannel->GetLoadInfo(getter_AddRefs(loadInfo)), BQ_OK);
  EXPECT_EQ(loadInfo.get(), mLoadInfo.get());
  // The variable was null after the first check, so a non-null value now comes from this channel.
  ASSERT_EQ(plainChannel->GetOwner(getter_AddRefs(owner)), BQ_OK);
  EXPECT_TRUE(owner);
  // Fatal on a mismatch, because the lines below index the first report.
  ASSERT_EQ(mReports.size(), 1u);
  EXPECT_EQ(mReports[0].mFlags, 1u);
  EXPECT_EQ(mReports[0].mCategory, "Security by Default");
  EXPECT_EQ(mReports[0].mKey, "APIDeprecationWarning");
}

TEST_F(AboutProtocolTest, TheSafeSchemeOpensNothing) {
  RefPtr<bqSafeAboutProtocolHandler> safe = new bqSafeAboutProtocolHandler();
  bqCString scheme;
  ASSERT_EQ(safe->GetScheme(scheme), BQ_OK);
  EXPECT_STREQ(scheme.get(), "hlv-safe-about");
  bqCOMPtr<bqIChannel> channel;
  EXPECT_EQ(safe->NewChannel(NewURI("hlv-safe-about:blank"), mLoadInfo, getter_AddRefs(channel)),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(channel);
  bool allowed = true;
  EXPECT_EQ(safe->AllowPort(80, "hlv-safe-about", &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
  // Reset because the previous call left it false; otherwise the last check would pass even if
  // this handler never wrote its answer.
  allowed = true;
  EXPECT_EQ(mHandler->AllowPort(80, "about", &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
}

}  // namespace
}  // namespace halvane::net

namespace halvane::net {
namespace {

// Checks two routes to each handler: the static table, which holds flags and port without creating
// anything, and the service found by contract ID. The flags listed for about are the same 0x100083
// that the handler answers for a page without a module.
TEST_F(AboutProtocolTest, TheRegistryServesBothSchemes) {
  const struct {
    const char* mScheme;
    uint32_t mFlags;
    bool mDynamic;
  } kCases[] = {
      {"about", 0x100083, true},
      {"hlv-safe-about", 0x20043, false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mScheme);
    const components::StaticProtocolHandler* entry =
        components::StaticComponents::LookupProtocolHandler(bqDependentCString(row.mScheme));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->Module().Active());
    EXPECT_EQ(entry->mProtocolFlags, row.mFlags);
    EXPECT_EQ(entry->mDefaultPort, -1);
    EXPECT_EQ(entry->mHasDynamicFlags != 0, row.mDynamic);
    // The contract ID ends in the scheme, as in "@halvane/network/protocol;1?name=about".
    bqCString contract("@halvane/network/protocol;1?name=");
    contract.AppendChars(row.mScheme);
    bqCOMPtr<bqIProtocolHandler> handler;
    ASSERT_EQ(CallGetService(contract.get(), getter_AddRefs(handler)), BQ_OK);
    // Asking the service for its own scheme shows that the entry leads to the right handler; two
    // swapped constructors would still give a working service.
    bqCString scheme;
    ASSERT_EQ(handler->GetScheme(scheme), BQ_OK);
    EXPECT_STREQ(scheme.get(), row.mScheme);
  }
}

}  // namespace
}  // namespace halvane::net
