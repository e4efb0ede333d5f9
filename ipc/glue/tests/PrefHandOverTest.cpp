// The preference hand-over to a child: the parent's serializer and argument values, and the
// child's loading from its command line. The parent and the child are this one process in turn,
// as the preference store's own hand-over tests do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/glue/PrefHandleSerializer.h"
#include "modules/libpref/store/tests/PrefsServiceTestSupport.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {
namespace {

using namespace prefs_test;

class PrefHandOverTest : public PrefsServiceTest {
 protected:
  // These tests use the preference store without a component manager.
  PrefHandOverTest() : PrefsServiceTest(WithComponentManager::No) {}

  // The arguments as a child's argument vector (program first).
  struct Argv {
    std::vector<std::string> mStorage;
    // Points into the strings of mStorage, which must therefore stay unchanged once the pointers
    // are taken.
    std::vector<char*> mPointers;
    explicit Argv(std::vector<std::string> aArgs) : mStorage(std::move(aArgs)) {
      // Has to come before the pointers are collected, since inserting moves the strings.
      mStorage.insert(mStorage.begin(), "orlest");
      for (std::string& arg : mStorage) mPointers.push_back(arg.data());
      // An argument vector ends with a null pointer, which Count() leaves out.
      mPointers.push_back(nullptr);
    }
    int Count() const { return int(mStorage.size()); }
    char** Values() { return mPointers.data(); }
  };

  // Returns the whole section, including its final zero byte, or an empty string if it cannot be
  // mapped.
  std::string SectionText(const MutableSharedMemoryHandle& aHandle) {
    SharedMemoryMapping view = aHandle.Map();
    return view ? std::string(reinterpret_cast<const char*>(view.Bytes()), size_t(view.Size()))
                : std::string();
  }
};

TEST_F(PrefHandOverTest, TheChildSeesTheParentsMapAndSnapshotValues) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("h.map", 5, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("h.user", 1, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("h.user", 2, PrefValueKind::User), BQ_OK);
  PrefHandleSerializer serializer;
  // The first serialization freezes the map with the values set so far. h.later is set after that,
  // so it can reach the child only through the text that the second serializer writes.
  ASSERT_TRUE(serializer.SerializeForChild(PROCESS_TYPE_CONTENT, "web"));
  ASSERT_EQ(Preferences::SetIntValue("h.later", 9), BQ_OK);
  PrefHandleSerializer later;
  ASSERT_TRUE(later.SerializeForChild(PROCESS_TYPE_CONTENT, "web"));
  ChildArgs args;
  AddPrefsHandlesToChildArgs(later, args);
  // Two names, each followed by its value.
  ASSERT_EQ(args.mArgs.size(), 4u);
  EXPECT_EQ(args.mArgs[0], "-prefsHandle");
  EXPECT_EQ(args.mArgs[2], "-prefMapHandle");
  // Each value is the handle's number, a colon and the size.
  EXPECT_EQ(args.mArgs[1], std::to_string(uintptr_t(args.mFiles[0].get())) + ":" +
                               std::to_string(later.PrefsHandle().Size()));
  EXPECT_EQ(args.mArgs[3], std::to_string(uintptr_t(args.mFiles[1].get())) + ":" +
                               std::to_string(later.PrefMapHandle().Size()));

  // The same process becomes the child.
  Argv argv(args.mArgs);
  // Forgets the parent's values and mirrors, so whatever is read below must have come through the
  // handles.
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  gProcessType = 2;
  // Must run before the service is created, which then starts from the map and the text loaded
  // here.
  ASSERT_TRUE(LoadPrefsFromCommandLine(argv.Count(), argv.Values()));
  for (UniqueFileHandle& handle : args.mFiles) (void)handle.release();  // the loader owns them
  ASSERT_TRUE(Preferences::CreateService());
  EXPECT_EQ(Preferences::GetIntOr("h.map", 0), 5);
  // The user value 2 wins over the default 1, so both kinds survive the map.
  EXPECT_EQ(Preferences::GetIntOr("h.user", 0), 2);
  EXPECT_EQ(Preferences::GetIntOr("h.later", 0), 9) << "from the snapshot";
  // Restored so that later tests in this process do not run as a child.
  gProcessType = 0;
}

TEST_F(PrefHandOverTest, ASnapshotSectionHoldsTheTextAndItsEndAndEachLaunchGetsItsOwnClones) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetString("services.sync.id", "secret", PrefValueKind::User), BQ_OK);
  ASSERT_EQ(SetInt("s.any", 3, PrefValueKind::User), BQ_OK);
  halvane::ipc::ReadOnlySharedMemoryHandle map;
  uint64_t mapSize = 0;
  // Freezes the map here, so the two values set next exist only in the snapshot text.
  ASSERT_EQ(Preferences::EnsureFrozenPrefMap(&map, &mapSize), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("s.after", 4), BQ_OK);
  ASSERT_EQ(Preferences::SetCStringValue("services.sync.later", bqCString("hidden")), BQ_OK);
  bqCString web;
  // With true the text leaves out what a web process must not see; with false it is complete.
  Preferences::SerializeTable(web, true);
  bqCString plain;
  Preferences::SerializeTable(plain, false);
  // If the two texts were equal, the cases below could not tell which one a child was given.
  ASSERT_NE(std::string(web.get()), std::string(plain.get())) << "the fixture withholds something";

  // mWeb tells which text the child should get. Preallocated, privileged and isolated web types
  // count as web, the last despite the site after its name; file and extension processes get the
  // full text. The GPU row passes "web" too, which shows that the remote type matters for content
  // processes only.
  const struct {
    int32_t mType;
    const char* mRemoteType;
    bool mWeb;
  } cases[] = {
      {PROCESS_TYPE_CONTENT, "web", true},
      {PROCESS_TYPE_CONTENT, "prealloc", true},
      {PROCESS_TYPE_CONTENT, "privilegedhalvane", true},
      {PROCESS_TYPE_CONTENT, "webIsolated=https://a.example", true},
      {PROCESS_TYPE_CONTENT, "file", false},
      {PROCESS_TYPE_CONTENT, "extension", false},
      {PROCESS_TYPE_GPU, "web", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mRemoteType);
    PrefHandleSerializer serializer;
    ASSERT_TRUE(serializer.SerializeForChild(c.mType, c.mRemoteType));
    const bqCString& expected = c.mWeb ? web : plain;
    // The extra byte is the terminating zero: a text of 100 characters makes a section of 101
    // bytes.
    EXPECT_EQ(serializer.PrefsHandle().Size(), uint64_t(expected.Length()) + 1);
    EXPECT_EQ(SectionText(serializer.PrefsHandle()),
              std::string(expected.get(), expected.Length()) + std::string(1, '\0'));
    // The map was frozen once, so each serializer hands out the same size.
    EXPECT_EQ(serializer.PrefMapHandle().Size(), mapSize);
  }

  PrefHandleSerializer serializer;
  ASSERT_TRUE(serializer.SerializeForChild(PROCESS_TYPE_CONTENT, "web"));
  ChildArgs first;
  ChildArgs second;
  AddPrefsHandlesToChildArgs(serializer, first);
  AddPrefsHandlesToChildArgs(serializer, second);
  // Every call makes new clones, so two launches never share a handle and each can close its own.
  EXPECT_NE(first.mFiles[0].get(), second.mFiles[0].get());
  EXPECT_NE(first.mFiles[1].get(), second.mFiles[1].get());
  EXPECT_NE(first.mFiles[0].get(), serializer.PrefsHandle().Platform());
  // Assigning an empty value closes the first launch's clones.
  first = ChildArgs();
  // The serializer's own handles outlive the clones it gave away.
  EXPECT_EQ(SectionText(serializer.PrefsHandle()).size(), size_t(web.Length()) + 1);
}

TEST_F(PrefHandOverTest, AChildRefusesMissingMalformedOrUnsafeHandles) {
  // The baseline for the check in the loop: a refusal must not leave a mapping behind, even if it
  // came after one of the sections had been mapped.
  const uint64_t mappedBefore = SharedMemoryMappedBytes();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // A live handle of the wrong kind: the text parses, and the refusal has to come from the attempt
  // to use it as a section.
  const std::string eventValue = std::to_string(uintptr_t(event)) + ":16";
  MutableSharedMemoryHandle small = MutableSharedMemoryHandle::Create(16);
  ASSERT_TRUE(small);
  // The section is created with 16 bytes and announced with 4096, so a correct number and a real
  // section are not enough if the size does not fit.
  const std::string tooLarge = std::to_string(uintptr_t(small.Platform())) + ":4096";
  const struct {
    const char* mWhat;
    std::vector<std::string> mArgs;
  } cases[] = {
      {"no prefmaphandle", {"-prefsHandle", "12:34"}},
      {"no prefshandle", {"-prefMapHandle", "12:34"}},
      {"no size", {"-prefsHandle", "12", "-prefMapHandle", "13:4"}},
      {"not a number", {"-prefsHandle", "1x:3", "-prefMapHandle", "13:4"}},
      {"an empty size", {"-prefsHandle", "12:", "-prefMapHandle", "13:4"}},
      {"a zero handle", {"-prefsHandle", "0:3", "-prefMapHandle", "13:4"}},
      {"an event, no section", {"-prefsHandle", eventValue, "-prefMapHandle", eventValue}},
      {"a section smaller than announced", {"-prefsHandle", tooLarge, "-prefMapHandle", tooLarge}},
  };
  for (const auto& c : cases) {
    // Argv is built anew for each case because the loader takes writable pointers.
    Argv argv(c.mArgs);
    EXPECT_FALSE(LoadPrefsFromCommandLine(argv.Count(), argv.Values())) << c.mWhat;
    EXPECT_EQ(SharedMemoryMappedBytes(), mappedBefore) << c.mWhat;
  }
  // None of the refused cases may leave a map installed.
  EXPECT_FALSE(Preferences::HasFrozenPrefMap());
  CloseHandle(event);
}

TEST(PrefHandOverArguments, HandleValuesAreNumberColonSize) {
  // The handle must fit in 32 bits and not be zero: 4294967295 is the largest accepted and
  // 4294967296 is refused. The size may be zero but must fit in 64 bits, and 18446744073709551616
  // is 2^64, one too many. Signs, missing halves and a second colon are refused.
  const struct {
    const char* mText;
    bool mValid;
    uint64_t mHandle;
    uint64_t mSize;
  } cases[] = {
      {"12:34", true, 12, 34},      {"4294967295:0", true, 4294967295u, 0},
      {"4294967296:1", false, 0, 0}, {"0:1", false, 0, 0},
      {"12:", false, 0, 0},          {":12", false, 0, 0},
      {"12:3:4", false, 0, 0},       {"-1:3", false, 0, 0},
      {"12:18446744073709551616", false, 0, 0}, {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<HandleArgument> parsed = ParseHandleArgument(c.mText);
    // Stops at the first disagreement, so the values below are compared only for a text that was
    // rightly accepted.
    ASSERT_EQ(parsed.has_value(), c.mValid) << c.mText;
    if (parsed) {
      EXPECT_EQ(parsed->mHandle, c.mHandle) << c.mText;
      EXPECT_EQ(parsed->mSize, c.mSize) << c.mText;
    }
  }
  // A null pointer, as from an option without a value, is refused like malformed text.
  EXPECT_FALSE(ParseHandleArgument(nullptr).has_value());
}

}  // namespace
}  // namespace halvane::ipc
