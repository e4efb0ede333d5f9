// The start-up summary: the file's shapes through the service, and the modification check over a
// scratch profile with add-on files of known times.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/encoding/Lz4Container.h"
#include "kelcom/io/bqDirectoryService.h"
#include "toolkit/addons/AddonStartupHooks.h"
#include "toolkit/addons/AddonStartupRegistry.h"
#include "toolkit/addons/StartupData.h"
#include "toolkit/addons/tests/AddonsTestSupport.h"

namespace halvane::addons {
namespace {

const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new testing::LoggingEnvironment());

// Packs a payload into the container that the service reads: the magic, the length and the
// compressed data.
std::string Container(const std::string& aPayload) {
  bqTArray<uint8_t> packed;
  EXPECT_EQ(EncodeLz4Container(std::span<const char>(aPayload.data(), aPayload.size()),
                               kLz4ContainerMagic, packed),
            BQ_OK);
  return std::string(reinterpret_cast<const char*>(packed.Elements()), packed.Length());
}

// Builds just the 12-byte header. The literal has seven characters, and the count of 8 takes in
// its closing zero as the eighth magic byte. The length follows with the lowest byte first, so 258
// is written as 2, 1, 0, 0.
std::string Header(uint32_t aLength) {
  std::string out("hlvLz40", 8);
  for (int i = 0; i < 4; ++i) out.push_back(char(aLength >> (8 * i)));
  return out;
}

std::string Text(const Json::Value& aValue) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, aValue);
}

class StartupDataTest : public testing::ScratchTest {
 protected:
  // The profile directory must exist and be registered as "ProfD" before the service first looks
  // it up, since the instance keeps what it found.
  void SetUp() override {
    ScratchTest::SetUp();
    MakeDirectory("profile");
    bqDirectoryService::Create();
    ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", File("profile")), BQ_OK);
    mService = AddonStartupService::GetInstance();
  }
  void TearDown() override {
    mService = nullptr;
    // The instance keeps the profile it looked up; each test starts with a new one.
    AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownFinal);
    // The directory service goes down only after the add-on service has been released and the last
    // phase has run.
    bqDirectoryService::Shutdown();
    ScratchTest::TearDown();
  }

  void WriteStartupFile(const std::string& aBytes) const {
    Write("profile/addonStartup.json.lz4", aBytes);
  }
  // Writes aSummary and reads it back through the service.
  bqresult Read(const Json::Value& aSummary, Json::Value& aResult) {
    WriteStartupFile(Container(Text(aSummary)));
    StartupData data;
    const bqresult rv = mService->ReadStartupData(data);
    // The value is copied out even when the read fails, so a test can see which changes were made
    // before the failure.
    aResult = data.mValue;
    return rv;
  }
  // Sets a file's modification time (milliseconds).
  void SetTime(const std::string& aName, int64_t aTime) const {
    ASSERT_EQ(File(aName)->SetLastModifiedTime(aTime), BQ_OK);
  }

  RefPtr<AddonStartupService> mService;
};

// Three outcomes are told apart. A missing, zero-byte or empty-payload file counts as no data, and
// text that is not JSON is reported through the state with BQ_OK. A damaged container, or a value
// that is neither a list nor an object, is an error. Eleven bytes is one short of a full header.
TEST_F(StartupDataTest, FileShapes) {
  struct Case {
    const char* mName;
    bool mPresent;
    std::string mBytes;
    bqresult mResult;
    StartupData::State mState;
  } cases[] = {
      {"no file", false, "", BQ_OK, StartupData::State::kNoData},
      {"zero bytes", true, "", BQ_OK, StartupData::State::kNoData},
      {"11 bytes", true, Header(0).substr(0, 11), BQ_ERROR_UNEXPECTED, StartupData::State::kNoData},
      {"wrong eighth byte", true, "hlvLz401" + Container("{}").substr(8), BQ_ERROR_UNEXPECTED,
       StartupData::State::kNoData},
      {"header alone", true, Header(0), BQ_ERROR_UNEXPECTED, StartupData::State::kNoData},
      {"empty payload", true, Header(0) + std::string(1, '\0'), BQ_OK, StartupData::State::kNoData},
      {"42", true, Container("42"), BQ_ERROR_UNEXPECTED, StartupData::State::kNoData},
      {"null", true, Container("null"), BQ_ERROR_UNEXPECTED, StartupData::State::kNoData},
      {"not JSON", true, Container("{\"a\":1,}"), BQ_OK, StartupData::State::kNotJSON},
      {"text after the value", true, Container("{} {}"), BQ_OK, StartupData::State::kNotJSON},
      // The JSON library throws past its own limit; such a text is refused before it runs.
      {"nested 5,000 deep", true, Container(std::string(5000, '[') + std::string(5000, ']')), BQ_OK,
       StartupData::State::kNotJSON},
      {"empty list", true, Container("[]"), BQ_OK, StartupData::State::kValue},
      {"empty object", true, Container(" {} "), BQ_OK, StartupData::State::kValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    // Removes the file of the previous case; for the first case there is none and the failure does
    // not matter.
    unlink(Host("profile/addonStartup.json.lz4").c_str());
    if (c.mPresent) WriteStartupFile(c.mBytes);
    StartupData data;
    EXPECT_EQ(mService->ReadStartupData(data), c.mResult);
    // On an error only the result code is compared, so the state column has no effect in those
    // rows.
    if (BQ_SUCCEEDED(c.mResult)) {
      EXPECT_EQ(data.mState, c.mState);
    }
  }
  WriteStartupFile(Container("[]"));
  StartupData data;
  ASSERT_EQ(mService->ReadStartupData(data), BQ_OK);
  EXPECT_TRUE(data.mValue.isArray() && data.mValue.empty());
}

TEST_F(StartupDataTest, ReadFailureOtherThanMissingIsReturned) {
  AddonStartupHooks hooks = GetAddonStartupHooks();
  // A missing file is read as no data, so this uses a different error to show that other failures
  // are passed on unchanged.
  hooks.readWholeFile = [](bqIFile*, bqACString&) { return BQ_ERROR_FILE_ACCESS_DENIED; };
  AutoSeamOverride guard(AddonStartupSeam(), hooks);
  StartupData data;
  EXPECT_EQ(mService->ReadStartupData(data), BQ_ERROR_FILE_ACCESS_DENIED);
}

// Each location in the summary exercises one rule of the check, and all of them go through a
// single read. The time of an unpacked add-on is that of its "manifest.json", the time of a packed
// one that of the file itself.
TEST_F(StartupDataTest, ModificationCheck) {
  constexpr int64_t kTime = 1000000;             // fits 32 bits
  constexpr int64_t kLargeTime = 1700000000000;  // does not
  MakeDirectory("same");
  Write("same/manifest.json", "{}");
  SetTime("same/manifest.json", kTime);
  MakeDirectory("newer");
  Write("newer/manifest.json", "{}");
  SetTime("newer/manifest.json", kTime + 1000);
  MakeDirectory("nomanifest");
  Write("packed.xpi", "PK");
  SetTime("packed.xpi", kLargeTime);

  // Entries start out enabled and without a type; the cases below change just the member they are
  // about.
  auto addon = [](const char* aPath, int64_t aLast) {
    Json::Value a(Json::objectValue);
    a["enabled"] = true;
    a["path"] = aPath;
    a["lastModifiedTime"] = Json::Int64(aLast);
    return a;
  };
  Json::Value summary(Json::objectValue);
  Json::Value& checked = summary["app-profile"];
  checked["path"] = Win();
  checked["checkStartupModifications"] = true;
  checked["extra"] = "kept";
  // A relative path is taken from the location's own path, while the packed add-on below gives a
  // full Windows path. Both forms must lead to the file.
  checked["addons"]["same@x"] = addon("same", kTime);
  checked["addons"]["same@x"]["custom"] = 7;
  checked["addons"]["packed@x"] = addon(Win("packed.xpi").c_str(), kLargeTime);
  Json::Value& gone = summary["app-gone"];
  gone["path"] = Win();
  gone["checkStartupModifications"] = true;
  gone["addons"]["gone@x"] = addon("gone", kTime);
  Json::Value& noManifest = summary["app-nomanifest"];
  noManifest["path"] = Win();
  noManifest["checkStartupModifications"] = true;
  noManifest["addons"]["dir@x"] = addon("nomanifest", 0);
  Json::Value& newer = summary["app-newer"];
  newer["path"] = Win();
  newer["checkStartupModifications"] = true;
  newer["addons"]["newer@x"] = addon("newer", kTime);
  // This location has no checkStartupModifications flag. "fr@x" is recorded with time 0 and found
  // with 1000000, so it alone must mark the location as changed. The other two point to a missing
  // path and would gain a null time if they were examined.
  Json::Value& locales = summary["app-system"];
  locales["path"] = Win();
  locales["addons"]["ext@x"] = addon("gone", 0);
  locales["addons"]["fr@x"] = addon("same", 0);
  locales["addons"]["fr@x"]["type"] = "locale";
  locales["addons"]["de@x"] = addon("gone", 0);
  locales["addons"]["de@x"]["type"] = "Locale";
  // These paths do not exist, so examining even one of them would mark the location as changed.
  // Only the JSON value true enables an add-on; the string "true" and a missing member do not.
  Json::Value& disabled = summary["app-disabled"];
  disabled["path"] = Win();
  disabled["checkStartupModifications"] = true;
  disabled["addons"]["off@x"] = addon("gone", 0);
  disabled["addons"]["off@x"]["enabled"] = false;
  disabled["addons"]["string@x"] = addon("gone", 0);
  disabled["addons"]["string@x"]["enabled"] = "true";
  disabled["addons"]["missing@x"] = addon("gone", 0);
  disabled["addons"]["missing@x"].removeMember("enabled");
  // The same strictness holds for the location's flag: the string "true" counts as not set, and as
  // the add-on is no locale it is skipped.
  summary["app-flag-as-string"]["path"] = Win();
  summary["app-flag-as-string"]["checkStartupModifications"] = "true";
  summary["app-flag-as-string"]["addons"]["x@x"] = addon("gone", 0);
  // A member that is not an object must be passed over and come back as it was, without stopping
  // the walk.
  summary["not-an-object"] = 5;

  Json::Value result;
  ASSERT_EQ(Read(summary, result), BQ_OK);
  // Reads go through a const reference because indexing a non-const Json::Value inserts missing
  // members, which would spoil the checks for absent ones.
  const Json::Value& r = result;
  // Equal time: no "changed", but the time found now is added; other members are untouched.
  EXPECT_FALSE(r["app-profile"].isMember("changed"));
  // Json::Value equality also compares the stored type, so this requires a time that fits 32 bits
  // to be stored as a plain integer. The large time is compared as a double, whatever type holds
  // it.
  EXPECT_EQ(r["app-profile"]["addons"]["same@x"]["currentModifiedTime"],
            Json::Value(Json::Int(kTime)));
  EXPECT_EQ(r["app-profile"]["addons"]["same@x"]["custom"], 7);
  EXPECT_EQ(r["app-profile"]["extra"], "kept");
  EXPECT_EQ(r["app-profile"]["addons"]["packed@x"]["currentModifiedTime"].asDouble(),
            double(kLargeTime));
  // A vanished path: null and the location changed.
  EXPECT_TRUE(r["app-gone"]["addons"]["gone@x"]["currentModifiedTime"].isNull());
  // isNull is also true for a member that does not exist, so its presence has to be checked
  // separately.
  EXPECT_TRUE(r["app-gone"]["addons"]["gone@x"].isMember("currentModifiedTime"));
  EXPECT_EQ(r["app-gone"]["changed"], true);
  // A directory without "manifest.json": changed, nothing written.
  EXPECT_EQ(r["app-nomanifest"]["changed"], true);
  EXPECT_FALSE(r["app-nomanifest"]["addons"]["dir@x"].isMember("currentModifiedTime"));
  EXPECT_EQ(r["app-newer"]["changed"], true);
  // The recorded time was 1000000 and the manifest has 1001000; the newly found time is the one
  // written.
  EXPECT_EQ(r["app-newer"]["addons"]["newer@x"]["currentModifiedTime"].asInt64(), kTime + 1000);
  // Without the flag only enabled add-ons of type exactly "locale" are examined.
  EXPECT_EQ(r["app-system"]["changed"], true);
  EXPECT_TRUE(r["app-system"]["addons"]["fr@x"].isMember("currentModifiedTime"));
  EXPECT_FALSE(r["app-system"]["addons"]["ext@x"].isMember("currentModifiedTime"));
  EXPECT_FALSE(r["app-system"]["addons"]["de@x"].isMember("currentModifiedTime"));
  // Disabled in any spelling: never examined.
  EXPECT_FALSE(r["app-disabled"].isMember("changed"));
  for (const char* id : {"off@x", "string@x", "missing@x"}) {
    EXPECT_FALSE(r["app-disabled"]["addons"][id].isMember("currentModifiedTime")) << id;
  }
  EXPECT_FALSE(r["app-flag-as-string"].isMember("changed"));
  EXPECT_EQ(r["not-an-object"], 5);
}

// Members of a Json::Value object are visited in key order, so "a" is handled before the bad path
// in "b", and "c" would come after it.
TEST_F(StartupDataTest, PathThatCannotBeAFileStopsTheWalk) {
  Json::Value summary(Json::objectValue);
  summary["a"]["path"] = Win();
  summary["a"]["checkStartupModifications"] = true;
  summary["a"]["addons"]["gone@x"]["enabled"] = true;
  summary["a"]["addons"]["gone@x"]["path"] = "gone";
  summary["b"]["path"] = "relative\\base";
  summary["b"]["checkStartupModifications"] = true;
  summary["b"]["addons"]["x@x"]["enabled"] = true;
  summary["b"]["addons"]["x@x"]["path"] = "x";
  summary["c"]["path"] = Win();
  summary["c"]["checkStartupModifications"] = true;
  summary["c"]["addons"]["gone@x"]["enabled"] = true;
  summary["c"]["addons"]["gone@x"]["path"] = "gone";
  Json::Value result;
  const bqresult rv = Read(summary, result);
  bqCOMPtr<bqIFile> relative;
  // The expected code is taken from the same conversion that the walk has to make, instead of
  // being written out here.
  const bqresult expected =
      BQ_NewLocalFileFromUTF8(bqCString("relative\\base"), getter_AddRefs(relative));
  ASSERT_TRUE(BQ_FAILED(expected));
  EXPECT_EQ(rv, expected);
  // The changes before the failure are kept, nothing after it is examined.
  EXPECT_EQ(result["a"]["changed"], true);
  EXPECT_FALSE(result["c"].isMember("changed"));
}

using StartupServiceDeathTest = StartupDataTest;

// The asserts are met one at a time: the first block fails the automation check, the second passes
// it and fails the connection check. EXPECT_DEATH runs its statement in a child process, so this
// process survives both.
TEST_F(StartupServiceDeathTest, URLPreloaderOnlyUnderAutomation) {
  AddonStartupHooks hooks = GetAddonStartupHooks();
  hooks.isInAutomation = [] { return false; };
  {
    AutoSeamOverride guard(AddonStartupSeam(), hooks);
    EXPECT_DEATH((void)mService->InitializeURLPreloader(),
                 "HLV_RELEASE_ASSERT\\(kbr::IsInAutomation\\(\\)\\)");
  }
  hooks.isInAutomation = [] { return true; };
  hooks.areNonLocalConnectionsDisabled = [] { return false; };
  {
    AutoSeamOverride guard(AddonStartupSeam(), hooks);
    EXPECT_DEATH((void)mService->InitializeURLPreloader(),
                 "HLV_RELEASE_ASSERT\\(AreNonLocalConnectionsDisabled\\(\\)\\)");
  }
  // Static because the hook below captures nothing. It shows that the preloader is restarted
  // exactly once when both conditions hold.
  static int sRestarts = 0;
  hooks.areNonLocalConnectionsDisabled = [] { return true; };
  hooks.restartURLPreloader = [] {
    ++sRestarts;
    return BQ_OK;
  };
  AutoSeamOverride guard(AddonStartupSeam(), hooks);
  EXPECT_EQ(mService->InitializeURLPreloader(), BQ_OK);
  EXPECT_EQ(sRestarts, 1);
}

TEST_F(StartupServiceDeathTest, ProfileLookupFailureStops) {
  // The instance has not looked up the profile in this test, so with the directory service gone
  // its first read must stop the process.
  bqDirectoryService::Shutdown();
  RefPtr<AddonStartupService> service = AddonStartupService::GetInstance();
  StartupData data;
  // The expected message contains the condition with its macros expanded, so this pattern depends
  // on how the success macro is defined.
  EXPECT_DEATH(
      (void)service->ReadStartupData(data),
      "HLV_RELEASE_ASSERT\\(\\(\\(bool\\)\\(__builtin_expect\\(!!\\(!BQ_FAILED_impl\\(rv\\)\\), "
      "1\\)\\)\\)\\)");
  // Gives TearDown a directory service to shut down again.
  bqDirectoryService::Create();
}

// The registry's entry point must lead to the same object as GetInstance, which the comparison
// through the interface pointer proves. The pointer it returns already carries a reference, so it
// is adopted without adding another.
TEST_F(StartupDataTest, OneInstanceUntilTheLastShutdownPhase) {
  EXPECT_EQ(AddonStartupService::GetInstance(), mService);
  bqCOMPtr<bqISupports> fromRegistry =
      bqCOMPtr<bqISupports>::dont_AddRef(GetAddonStartupServiceForRegistry());
  bqCOMPtr<amIAddonManagerStartup> asInterface;
  ASSERT_EQ(CallQueryInterface(fromRegistry.get(), getter_AddRefs(asInterface)), BQ_OK);
  EXPECT_EQ(asInterface.get(), static_cast<amIAddonManagerStartup*>(mService.get()));
  bqCOMPtr<bqIObserver> observer;
  EXPECT_EQ(CallQueryInterface(fromRegistry.get(), getter_AddRefs(observer)), BQ_OK);
}

}  // namespace
}  // namespace halvane::addons
