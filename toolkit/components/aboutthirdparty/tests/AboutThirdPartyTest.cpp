// The module inventory over a machine overlay hive and a scratch user hive: roles of shell
// extensions and input processors, owners of module paths (by install location and by the
// Windows Installer's component records of in-memory packages), and the user's blocklist.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/MachineOverlay.h"
#include "platform/win/kernel32.h"
#include "platform/win/msi.h"
#include "platform/win/posix/RegistryStore.h"
#include "toolkit/components/aboutthirdparty/AboutThirdParty.h"
#include "toolkit/vre/DllServices.h"

namespace halvane {
namespace {

using namespace halvane::testing;
using aboutthirdparty::CompareLocations;
using aboutthirdparty::CorrectComponentPath;
using aboutthirdparty::PackGuid;

// gtest runs SetUp once, before the first test, so the log modules are initialised before code
// under test can log.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// gtest takes ownership of the raw pointer and deletes it after the run. Being a namespace-scope
// initialiser, the registration happens before RUN_ALL_TESTS can be called.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Ends in a separator so that an entry name can be appended directly. It names no hive root, so
// the same text serves both the machine file and the user file.
constexpr char16_t kUninstall[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Writes string values into a registry file.
class HiveWriter {
 public:
  // The store lives exactly as long as the writer. The tests keep writers in a block or a
  // temporary, so none is still open when the collection runs.
  explicit HiveWriter(const std::string& aPath) : mStore(winpal::RegistryStore::OpenFile(aPath)) {}
  // A failed ASSERT returns only from this helper; the calling test records the failure and
  // carries on.
  void Set(std::u16string_view aKey, std::u16string_view aName, std::u16string_view aValue) {
    ASSERT_EQ(mStore->CreateKey(u"", aKey, nullptr, nullptr), 0u);
    std::u16string data(aValue);
    // The size is in bytes and includes the terminating null, as REG_SZ data does: "menu" is
    // stored as (4 + 1) * 2 = 10 bytes.
    ASSERT_EQ(mStore->SetValue(aKey, aName, REG_SZ, reinterpret_cast<const uint8_t*>(data.c_str()),
                               (data.size() + 1) * sizeof(char16_t)),
              0u);
  }
  // Creates a key without values, for places where the key's own name is the information, such as
  // a class identifier.
  void Key(std::u16string_view aKey) {
    ASSERT_EQ(mStore->CreateKey(u"", aKey, nullptr, nullptr), 0u);
  }
  // An uninstall entry; a null publisher or location leaves the value out.
  void App(const std::u16string& aEntry, const char16_t* aName, const char16_t* aPublisher,
           const char16_t* aLocation) {
    // The entry may be a plain word or, from AddProduct, a braced product code.
    std::u16string key = kUninstall + aEntry;
    Set(key, u"DisplayName", aName);
    if (aPublisher) Set(key, u"Publisher", aPublisher);
    if (aLocation) Set(key, u"InstallLocation", aLocation);
  }
  // A handler listed by its class identifier below aKey of the machine's classes, served by
  // aModule.
  void ListedHandler(std::u16string_view aKey, std::u16string_view aClsid,
                     std::u16string_view aModule) {
    // The listed key gets no value; the class identifier is its last path component, and Server
    // ties that identifier to a module.
    Key(u"SOFTWARE\\Classes\\" + std::u16string(aKey) + u"\\" + std::u16string(aClsid));
    Server(aClsid, aModule);
  }
  // A class identifier's in-process server.
  void Server(std::u16string_view aClsid, std::u16string_view aModule) {
    // The empty value name writes the key's default value, which is where COM looks up the module
    // of an in-process server.
    Set(u"SOFTWARE\\Classes\\CLSID\\" + std::u16string(aClsid) + u"\\InProcServer32", u"", aModule);
  }

 private:
  std::unique_ptr<winpal::RegistryStore> mStore;
};

// TestBlocklist hands out a pointer into this vector, so it must be filled before the hook is
// called and must not be resized while the entries are in use.
std::vector<UNICODE_STRING> sBlocklist;
size_t TestBlocklist(const UNICODE_STRING** aEntries) {
  *aEntries = sBlocklist.data();
  return sBlocklist.size();
}

// Both lengths are in bytes, the first without the terminator and the second with it: "first.dll"
// has 9 characters and gives 18 and 20. The text is not copied, so it must outlive the result; the
// tests pass literals.
UNICODE_STRING Counted(const char16_t* aText) {
  size_t bytes = std::char_traits<char16_t>::length(aText) * 2;
  return {USHORT(bytes), USHORT(bytes + 2), const_cast<PWSTR>(aText)};
}

bqString S(std::u16string_view aText) { return bqString(aText.data(), aText.size()); }

// Each test gets a fresh scratch directory with its own machine and user hive files, and a service
// object from NewForTesting instead of the registered one.
class AboutThirdPartyTest : public TasksTest {
 protected:
  // gtest skips the test body when a fatal assertion fails here, so the tests can rely on mDir and
  // the running pools.
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/aboutthirdparty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    // Both hives are redirected before the service is made. Machine() and User() write to these
    // same two paths.
    winpal::SetRegistryFilePath(mDir + "/user.dat");
    winpal::SetMachineOverlayPath(mDir + "/machine.dat");
    mService = AboutThirdParty::NewForTesting();
  }
  void TearDown() override {
    // The service reference goes first and the main thread gets to run pending events while the
    // background pools still exist. The pools stop next, and the directory is deleted last, after
    // the registry settings have been reset.
    mService = nullptr;
    RunEventsFor(5);
    BackgroundEventTarget::ShutdownBackgroundPools();
    winpal::SetMachineOverlayPath("");
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
    TasksTest::TearDown();
  }

  // Every call opens the file anew and hands the writer to the caller, who decides how long it
  // stays open.
  HiveWriter Machine() { return HiveWriter(mDir + "/machine.dat"); }
  HiveWriter User() { return HiveWriter(mDir + "/user.dat"); }

  // Runs the collection and waits for its promise on the main thread.
  void Collect() {
    // The outcome string stays empty until one of the two callbacks runs, which both ends the wait
    // and records which of them it was. The callbacks hold it by reference.
    RefPtr<GenericPromise> promise;
    ASSERT_EQ(mService->CollectSystemInfo(promise), BQ_OK);
    std::string outcome;
    promise->Then(
        GetMainThreadTarget(), "test", [&](bool) { outcome = "resolved"; },
        [&](bqresult) { outcome = "rejected"; });
    ASSERT_TRUE(RunEventsUntil([&] { return !outcome.empty(); }, 60000));
    EXPECT_EQ(outcome, "resolved");
  }

  // The static reference keeps the returned raw pointer alive after the function ends. It is
  // replaced on each call, so callers should use the pointer at once and not store it.
  static bqIEventTarget* GetMainThreadTarget() {
    static RefPtr<bqIThread> sThread;
    sThread = nullptr;
    EXPECT_EQ(GetMainThreadInto(getter_AddRefs(sThread)), BQ_OK);
    return sThread.get();
  }

  // 0xFFFF is no possible combination of the role bits, whose sum is 31. A lookup that succeeds
  // without writing its result therefore shows up, where a start value of 0 would pass for the
  // answer given before the collection.
  uint32_t Type(std::u16string_view aLeaf) {
    uint32_t type = 0xFFFF;
    EXPECT_EQ(mService->LookupModuleType(S(aLeaf), &type), BQ_OK);
    return type;
  }

  // "name|publisher" of the owner, or "" for none.
  std::u16string Owner(std::u16string_view aPath) {
    // Having no owner is a success with a null application. An owner without a publisher still
    // yields the separator, as in "Tool|", so the two cases stay distinct.
    RefPtr<bqIInstalledApplication> app;
    EXPECT_EQ(mService->LookupApplication(S(aPath), getter_AddRefs(app)), BQ_OK);
    if (!app) return u"";
    bqString name, publisher;
    EXPECT_EQ(app->GetName(name), BQ_OK);
    EXPECT_EQ(app->GetPublisher(publisher), BQ_OK);
    return std::u16string(name.BeginReading(), name.Length()) + u"|" +
           std::u16string(publisher.BeginReading(), publisher.Length());
  }

  std::string mDir;
  RefPtr<AboutThirdParty> mService;
};

// Each constant is a single bit, so roles combine by OR: kIme | kShell is 6, and kBlocked |
// kAtLaunch | kUnknown is 25.
constexpr uint32_t kUnknown = bqIAboutThirdParty::ModuleType_Unknown;
constexpr uint32_t kIme = bqIAboutThirdParty::ModuleType_IME;
constexpr uint32_t kShell = bqIAboutThirdParty::ModuleType_ShellExtension;
constexpr uint32_t kBlocked = bqIAboutThirdParty::ModuleType_BlockedByUser;
constexpr uint32_t kAtLaunch = bqIAboutThirdParty::ModuleType_BlockedByUserAtLaunch;

// Every handler has its own class identifier, and every identifier its own module, so the type
// reported for a leaf name shows whether that one registration was read. All entries are written
// first, then one collection runs, then the table is checked.
TEST_F(AboutThirdPartyTest, ModuleRolesFromShellExtensionsAndInputProcessors) {
  ASSERT_NE(DllServices::Get(), nullptr);
  {
    // The block ends the writer's life before Collect reads the hive.
    HiveWriter machine = Machine();
    // An icon handler keeps its class identifier in the key's default value, unlike the handlers
    // below that are listed as subkeys.
    machine.Set(u"SOFTWARE\\Classes\\txtfile\\shellex\\IconHandler", u"",
                u"{11111111-2222-3333-4444-555555555501}");
    machine.Server(u"{11111111-2222-3333-4444-555555555501}", u"C:\\x\\icons.dll");
    // A TIP named by its class identifier, upper-case.
    machine.Key(u"Software\\Microsoft\\CTF\\TIP\\{ABCDEF00-2222-3333-4444-555555555502}");
    // Registered in lower case while the TIP key is in upper case, so ime.dll gets its role only
    // if the identifier is matched without regard to case.
    machine.Server(u"{abcdef00-2222-3333-4444-555555555502}", u"C:\\ime\\ime.dll");
    // A context-menu handler whose key name is no class identifier: its default value is.
    machine.Set(u"SOFTWARE\\Classes\\*\\shellex\\ContextMenuHandlers\\Menu", u"",
                u"{11111111-2222-3333-4444-555555555503}");
    machine.Server(u"{11111111-2222-3333-4444-555555555503}", u"C:\\m\\menu.dll");
    // A handler whose value is not a class identifier at all is skipped.
    machine.Set(u"SOFTWARE\\Classes\\*\\shellex\\ContextMenuHandlers\\Broken", u"", u"menu");
    // An ignored class.
    machine.ListedHandler(u"DesktopBackground\\shellex\\ContextMenuHandlers",
                          u"{11111111-2222-3333-4444-555555555504}", u"C:\\bg\\background.dll");
    // Drag-and-drop handlers count for folders, not for a file type.
    machine.ListedHandler(u"Folder\\shellex\\DragDropHandlers",
                          u"{11111111-2222-3333-4444-555555555505}", u"C:\\d\\drop.dll");
    // Same handler kind as drop.dll but below a file type, so notdrop.dll must stay unknown
    // although its server is registered properly.
    machine.ListedHandler(u"jpgfile\\shellex\\DragDropHandlers",
                          u"{11111111-2222-3333-4444-555555555506}", u"C:\\d\\notdrop.dll");
    // The background menu of directories and the handlers of network types.
    machine.ListedHandler(u"Directory\\Background\\shellex\\ContextMenuHandlers",
                          u"{11111111-2222-3333-4444-555555555507}", u"C:\\d\\dirmenu.dll");
    machine.ListedHandler(u"Network\\Type\\3\\shellex\\PropertySheetHandlers",
                          u"{11111111-2222-3333-4444-555555555508}", u"C:\\n\\netsheet.dll");
    // Network classes stop after their menus and sheets: an icon handler there is not read.
    machine.Set(u"SOFTWARE\\Classes\\Network\\shellex\\IconHandler", u"",
                u"{11111111-2222-3333-4444-555555555509}");
    // The server entry is complete, so the unknown type expected for neticon.dll can only come
    // from the icon handler being passed over.
    machine.Server(u"{11111111-2222-3333-4444-555555555509}", u"C:\\n\\neticon.dll");
    // A second role for the same leaf name, through another class.
    machine.Key(
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\"
        u"{11111111-2222-3333-4444-555555555502}");
    // The leaf differs from ime.dll only in case. Both registrations must land on one entry whose
    // bits are merged, 2 | 4 = 6, and not replace each other.
    machine.Server(u"{11111111-2222-3333-4444-555555555502}", u"C:\\ime\\IME.DLL");
  }

  // Nothing is known before the collection.
  EXPECT_EQ(Type(u"icons.dll"), 0u);
  Collect();

  // unrelated.dll appears in no hive: once the collection is done, a name without a role gives
  // kUnknown, which is 1, while before it the answer is 0.
  const struct {
    const char16_t* mLeaf;
    uint32_t mType;
  } cases[] = {
      {u"icons.dll", kShell},     {u"ICONS.DLL", kShell},        {u"ime.dll", kIme | kShell},
      {u"menu.dll", kShell},      {u"background.dll", kUnknown}, {u"drop.dll", kShell},
      {u"notdrop.dll", kUnknown}, {u"unrelated.dll", kUnknown},  {u"dirmenu.dll", kShell},
      {u"netsheet.dll", kShell},  {u"neticon.dll", kUnknown},
  };
  for (const auto& c : cases) {
    // Only the first five characters are narrowed for the failure message, so "ime.dll" prints as
    // "ime.d". Every leaf in the table is longer than that, which keeps the range inside the text.
    EXPECT_EQ(Type(c.mLeaf), c.mType) << std::string(c.mLeaf, c.mLeaf + 5);
  }
}

// A path has an owner when exactly one listed location contains it. The entries cover what keeps
// an application off the list (its publisher, an empty name, no location) and what makes the
// answer ambiguous.
TEST_F(AboutThirdPartyTest, InstalledApplicationsOwnTheirInstallLocations) {
  ASSERT_NE(DllServices::Get(), nullptr);
  {
    HiveWriter machine = Machine();
    // Written without a trailing separator. The location must still be treated as a whole
    // directory, or C:\Program Files\Vendor2\v.dll would match as a mere text prefix.
    machine.App(u"Vendor", u"Vendor App", u"Vendor Inc", u"C:\\Program Files\\Vendor");
    // This entry and the next are expected to own nothing: a Microsoft publisher is left out
    // whatever its letter case and whether or not more words follow.
    machine.App(u"Ms", u"System Thing", u"MICROSOFT corporation", u"C:\\MS\\");
    machine.App(u"Ms2", u"Other System Thing", u"microsoft", u"C:\\MS2\\");
    // A missing publisher does not drop the application; its owner string is "Tool|".
    machine.App(u"Tool", u"Tool", nullptr, u"C:\\Tool\\");
    machine.App(u"Outer", u"Outer", u"O", u"C:\\A\\");
    // Lies inside Outer's location, so C:\A\B\x.dll is contained in two locations and gets no
    // owner, not even the deeper one.
    machine.App(u"Inner", u"Inner", u"I", u"C:\\A\\B\\");
    machine.App(u"Nameless", u"", u"N", u"C:\\Nameless\\");
    machine.App(u"NoPlace", u"No place", u"N", nullptr);
  }
  // Comes from the user hive, so the expected match shows that both hives feed the same list.
  User().App(u"Mine", u"Per-user app", u"Me", u"C:\\Users\\me\\App");

  EXPECT_EQ(Owner(u"C:\\Program Files\\Vendor\\v.dll"), u"");  // before the collection
  Collect();

  const struct {
    const char16_t* mPath;
    const char16_t* mOwner;
  } cases[] = {
      {u"C:\\Program Files\\Vendor\\v.dll", u"Vendor App|Vendor Inc"},
      {u"c:\\program files\\VENDOR\\sub\\v.dll", u"Vendor App|Vendor Inc"},
      {u"C:\\Program Files\\Vendor2\\v.dll", u""},
      {u"C:\\MS\\a.dll", u""},
      {u"C:\\MS2\\a.dll", u""},
      {u"C:\\Tool\\t.dll", u"Tool|"},
      {u"C:\\A\\B\\x.dll", u""},  // nested locations: no single owner
      {u"C:\\Nameless\\n.dll", u""},
      {u"C:\\Users\\me\\App\\m.dll", u"Per-user app|Me"},
      {u"C:\\Program Files\\Vendor\\", u""},  // no leaf name
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string path(c.mPath);
    EXPECT_EQ(Owner(path), c.mOwner) << std::string(path.begin(), path.end());
  }
}

// The counterpart of the nested case above: without Inner, the same C:\A\B\x.dll belongs to Outer.
// It was the second location that removed the owner, not the depth of the path.
TEST_F(AboutThirdPartyTest, OneContainingLocationIsTheOwner) {
  ASSERT_NE(DllServices::Get(), nullptr);
  Machine().App(u"Outer", u"Outer", u"O", u"C:\\A\\");
  Collect();
  EXPECT_EQ(Owner(u"C:\\A\\y.dll"), u"Outer|O");
  EXPECT_EQ(Owner(u"C:\\A\\B\\x.dll"), u"Outer|O");
}

// A user's security identifier follows, then Products or Components. S-1-5-18 is the local system
// account, under which per-machine installations are recorded.
constexpr char16_t kUserData[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";

// A Windows Installer product: its uninstall entry, its cached package (when aPackage is set)
// and its components' key paths, given per user as {user, component id, value}.
struct InstallerComponent {
  // The security identifier that names the UserData subkey.
  const char16_t* mUser;
  // In the braced form that the package's table uses; AddProduct packs it for the registry.
  const char16_t* mId;
  // Either a file path or a registry path that starts with a root number, such as
  // 02:\Software\Alpha\.
  const char16_t* mValue;
};

// Below each component key, the value's name is the packed product code and its data the key path.
// Products that share a component therefore put separate values under one key, which is how Alpha
// and Beta both claim s.dll.
void AddProduct(HiveWriter& aMachine, const std::u16string& aCode, const char16_t* aName,
                const char16_t* aLocation, const char16_t* aPackage,
                const std::vector<InstallerComponent>& aComponents) {
  aMachine.App(aCode, aName, u"Vendor", aLocation);
  std::u16string packed;
  // The product code must be a braced GUID. Otherwise the helper stops here with only the
  // uninstall entry written.
  ASSERT_TRUE(PackGuid(aCode, &packed));
  if (aPackage) {
    aMachine.Set(std::u16string(kUserData) + u"S-1-5-18\\Products\\" + packed +
                     u"\\InstallProperties",
                 u"LocalPackage", aPackage);
  }
  for (const InstallerComponent& component : aComponents) {
    std::u16string packedComponent;
    // An identifier that cannot be packed, such as "NotAComponentCode", gets no registry record.
    // ComponentTable still lists it, so the collection meets a row it has to skip.
    if (!PackGuid(component.mId, &packedComponent)) continue;
    aMachine.Set(std::u16string(kUserData) + component.mUser + u"\\Components\\" +
                     packedComponent,
                 packed, component.mValue);
  }
}

// Builds the package's side of the same component list: one row per entry, repeated identifiers
// included.
winpal::MsiTable ComponentTable(const std::vector<InstallerComponent>& aComponents) {
  winpal::MsiTable table{u"Component", {u"Component", u"ComponentId"}, {}};
  for (const InstallerComponent& component : aComponents) {
    // The letter comes from the number of rows so far, giving ComponentA, ComponentB and so on.
    // Row keys thus differ even where two rows carry the same component identifier.
    std::u16string key = u"Component" + std::u16string(1, char16_t(u'A' + table.mRows.size()));
    table.mRows.push_back({key, component.mId});
  }
  return table;
}

// A product whose cached package opens is known by the files its components resolve to; one
// without a usable package is known by its install location. Lookups try component files first and
// fall back to the locations when two products claim a file.
TEST_F(AboutThirdPartyTest, InstallerProductsOwnTheirComponentFiles) {
  ASSERT_NE(DllServices::Get(), nullptr);
  const std::u16string kAlpha = u"{C0000000-0000-0000-0000-000000000001}";
  const std::u16string kBeta = u"{C0000000-0000-0000-0000-000000000002}";
  const std::u16string kGamma = u"{C0000000-0000-0000-0000-000000000003}";
  const std::u16string kDelta = u"{C0000000-0000-0000-0000-000000000004}";
  // Listed in both packages with the same file, so that neither product alone can own it.
  const char16_t* kShared = u"{0A1B2C3D-0000-1111-2222-333344445555}";
  // Alpha's first component is a registry key for the machine but a file for another user: the
  // first value that is a path counts.
  const std::vector<InstallerComponent> alpha = {
      {u"S-1-5-18", u"{0A1B2C3D-0000-1111-2222-333344445566}", u"02:\\Software\\Alpha\\"},
      {u"S-1-5-21-7", u"{0A1B2C3D-0000-1111-2222-333344445566}", u"C:\\Alpha\\bin\\a.dll"},
      {u"S-1-5-18", u"{0A1B2C3D-0000-1111-2222-333344445577}", u"C?\\Alpha\\b.dll"},
      {u"S-1-5-18", u"{0A1B2C3D-0000-1111-2222-333344445588}", u"C:\\?Alpha\\c.dll"},
      {u"S-1-5-18", u"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE1}", u"01:\\Software\\Alpha\\Key"},
      {u"S-1-5-18", u"NotAComponentCode", u"C:\\Alpha\\never.dll"},
      {u"S-1-5-18", kShared, u"C:\\Shared\\s.dll"},
  };
  const std::vector<InstallerComponent> beta = {{u"S-1-5-18", kShared, u"C:\\Shared\\s.dll"}};
  {
    HiveWriter machine = Machine();
    AddProduct(machine, kAlpha, u"Alpha", u"C:\\Alpha\\", u"C:\\Windows\\Installer\\a.msi",
               alpha);
    // Beta has no install location, so its package is its only way to claim a file.
    AddProduct(machine, kBeta, u"Beta", nullptr, u"C:\\Windows\\Installer\\b.msi", beta);
    // No cached package: known by its install location.
    AddProduct(machine, kGamma, u"Gamma", u"C:\\Shared\\", nullptr, {});
    // A package that cannot be opened: known by its install location too.
    AddProduct(machine, kDelta, u"Delta", u"C:\\Delta\\", u"C:\\Windows\\Installer\\d.msi", {});
  }
  // The extra row goes only into the package, since the registry was already written from alpha.
  // alpha[2] is the component of b.dll, which must still belong to Alpha: a repeated row is not a
  // second claimant.
  std::vector<InstallerComponent> alphaRows = alpha;
  alphaRows.push_back(alpha[2]);  // a component listed twice in the package
  // The path must equal the LocalPackage value written above. d.msi is deliberately not
  // registered, so opening Delta's package fails.
  winpal::RegisterMsiDatabaseForTesting(u"C:\\Windows\\Installer\\a.msi",
                                        {ComponentTable(alphaRows)});
  winpal::RegisterMsiDatabaseForTesting(u"C:\\Windows\\Installer\\b.msi", {ComponentTable(beta)});
  // Counted after the packages are registered and before the collection, so an unequal count
  // afterwards means the collection left an MSI handle open, possibly on Delta's failing path.
  size_t handles = winpal::OpenMsiHandleCountForTesting();

  Collect();
  // Unregistered before the lookups, which must therefore answer from what was collected and not
  // by opening the packages again.
  winpal::UnregisterMsiDatabaseForTesting(u"C:\\Windows\\Installer\\a.msi");
  winpal::UnregisterMsiDatabaseForTesting(u"C:\\Windows\\Installer\\b.msi");
  EXPECT_EQ(winpal::OpenMsiHandleCountForTesting(), handles);

  // b.dll and c.dll are looked up by their corrected paths: the registry holds C?\Alpha\b.dll and
  // C:\?Alpha\c.dll, which become C:\Alpha\b.dll and C:\Alpha\c.dll.
  const struct {
    const char16_t* mPath;
    const char16_t* mOwner;
  } cases[] = {
      {u"C:\\Alpha\\bin\\a.dll", u"Alpha|Vendor"},
      {u"c:\\ALPHA\\BIN\\A.DLL", u"Alpha|Vendor"},
      {u"C:\\Alpha\\b.dll", u"Alpha|Vendor"},
      {u"C:\\Alpha\\c.dll", u"Alpha|Vendor"},
      // Alpha's files come from its package: its install location is not listed.
      {u"C:\\Alpha\\other.dll", u""},
      {u"C:\\Alpha\\never.dll", u""},
      // Claimed by Alpha and Beta: the install locations decide.
      {u"C:\\Shared\\s.dll", u"Gamma|Vendor"},
      {u"C:\\Shared\\t.dll", u"Gamma|Vendor"},
      {u"C:\\Delta\\d.dll", u"Delta|Vendor"},
  };
  for (const auto& c : cases) {
    std::u16string path(c.mPath);
    EXPECT_EQ(Owner(path), c.mOwner) << std::string(path.begin(), path.end());
  }
}

// Separates two facts about a name: blocked at this launch, which stays fixed, and blocked by the
// user's current choice, which UpdateBlocklist changes.
TEST_F(AboutThirdPartyTest, BlocklistAtLaunchAndUserChanges) {
  ASSERT_NE(DllServices::Get(), nullptr);
  // TestBlocklist reports all four entries, but the one with null text ends the walk, so only the
  // first two names are taken.
  sBlocklist = {Counted(u"first.dll"),
                Counted(u"Second.dll"),
                {0, 2, nullptr},
                Counted(u"after-the-end.dll")};
  // Starts from a copy of the current hooks and changes one, so the others keep working. The guard
  // lives to the end of the test and so covers the collection and both updates.
  AboutThirdPartyHooks hooks = GetAboutThirdPartyHooks();
  hooks.dynamicBlocklist = TestBlocklist;
  AutoSeamOverride guard(AboutThirdPartySeam(), hooks);

  bool available = false;
  EXPECT_EQ(mService->GetIsDynamicBlocklistAvailable(&available), BQ_OK);
  EXPECT_TRUE(available);
  Collect();
  // 8 | 16 | 1 = 25: being blocked is not a role, so the unknown bit stays set beside the two
  // blocking bits.
  EXPECT_EQ(Type(u"FIRST.dll"), kBlocked | kAtLaunch | kUnknown);
  EXPECT_EQ(Type(u"second.dll"), kBlocked | kAtLaunch | kUnknown);
  EXPECT_EQ(Type(u"after-the-end.dll"), kUnknown);  // the entry without text ended the walk

  // The blocklist file goes where the launcher's record says.
  std::u16string program(4096, u'\0');
  // GetModuleFileNameW returns the number of characters without the terminator, so resizing to it
  // trims the buffer to the exact path.
  program.resize(GetModuleFileNameW(nullptr, program.data(), DWORD(program.size())));
  std::string file = mDir + "/blocklist";
  // The same file under its Windows name: /tmp/x/blocklist becomes C:\tmp\x\blocklist. The POSIX
  // name is kept for the stat call at the end.
  std::u16string windowsFile = u"C:" + std::u16string(file.begin(), file.end());
  for (char16_t& c : windowsFile) c = c == u'/' ? u'\\' : c;
  // The value's name is the full program path followed by "|Blocklist". It has to be written
  // before the first update, which needs to know where the file goes.
  User().Set(u"SOFTWARE\\Orlest\\Orlest\\Launcher", program + u"|Blocklist", windowsFile);

  RefPtr<GenericPromise> promise;
  // The second call overwrites the promise of the first, so the wait below is for the later update
  // only.
  ASSERT_EQ(mService->UpdateBlocklist(S(u"new.dll"), true, promise), BQ_OK);
  ASSERT_EQ(mService->UpdateBlocklist(S(u"First.DLL"), false, promise), BQ_OK);
  // The main thread has run no events since the two calls, so the new choice shows before the
  // promise is waited for. The second update used "First.DLL", which must match first.dll
  // regardless of case and clear only bit 8, leaving 16 | 1 = 17.
  EXPECT_EQ(Type(u"new.dll"), kBlocked | kUnknown);
  EXPECT_EQ(Type(u"first.dll"), kAtLaunch | kUnknown);  // still blocked at this launch

  std::string outcome;
  promise->Then(
      GetMainThreadTarget(), "test", [&](bool) { outcome = "resolved"; },
      [&](bqresult) { outcome = "rejected"; });
  ASSERT_TRUE(RunEventsUntil([&] { return !outcome.empty(); }, 60000));
  EXPECT_EQ(outcome, "resolved");
  struct stat info;
  EXPECT_EQ(stat(file.c_str(), &info), 0);
  // Later tests share this vector, so it is left empty.
  sBlocklist.clear();
}

// Runs without the hook and without a collection. Both flags start as true, the opposite of what
// is expected, so a getter that leaves its result alone fails the test.
TEST_F(AboutThirdPartyTest, WithoutTheLaunchersBlocklist) {
  bool available = true, disabled = true;
  EXPECT_EQ(mService->GetIsDynamicBlocklistAvailable(&available), BQ_OK);
  EXPECT_FALSE(available);
  EXPECT_EQ(mService->GetIsDynamicBlocklistDisabled(&disabled), BQ_OK);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(mService->LoadModuleForTesting(S(u"C:\\nowhere\\missing.dll")), BQ_ERROR_UNEXPECTED);
}

// The singleton is made on the main thread.
class AboutThirdPartyComponent : public TasksTest {};

TEST_F(AboutThirdPartyComponent, TheStaticTableHandsOutTheOneService) {
  using halvane::components::StaticComponents;
  // Must come before the lookup and the creation, which work on the table being set up here.
  StaticComponents::FillProcessSelectorTable(0);
  const auto* module =
      StaticComponents::LookupContractID(bqDependentCString(BQ_ABOUTTHIRDPARTY_CONTRACTID));
  ASSERT_NE(module, nullptr);
  RefPtr<bqIAboutThirdParty> first, second;
  // The service is requested twice through the normal creation path. Each pointer holds its own
  // reference, so equal addresses mean one shared object, not a reused allocation.
  for (RefPtr<bqIAboutThirdParty>* service : {&first, &second}) {
    ASSERT_EQ(StaticComponents::CreateInstanceForModule(
                  module->ID(), bqIAboutThirdParty::kIID,
                  reinterpret_cast<void**>(getter_AddRefs(*service))),
              BQ_OK);
  }
  EXPECT_EQ(first.get(), second.get());
}

// Checks the pure helpers directly, without hives or a service.
TEST(AboutThirdPartyParts, LocationOrderAndInstallerForms) {
  EXPECT_LT(CompareLocations(u"C:\\A\\", u"c:\\a\\b\\"), 0);  // shorter first on a tie
  // The texts first differ after C:\A\, where y sorts after B.
  EXPECT_GT(CompareLocations(u"C:\\A\\y.dll", u"C:\\A\\B\\"), 0);
  EXPECT_EQ(CompareLocations(u"C:\\A\\", u"c:\\a\\"), 0);

  std::u16string packed;
  ASSERT_TRUE(PackGuid(u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", &packed));
  // The first three groups are reversed as a whole (12345678 to 87654321, 9ABC to CBA9, DEF0 to
  // 0FED). In the last two groups each pair of digits is swapped: 1234 to 2143, 56789ABCDEF0 to
  // 6587A9CBED0F.
  EXPECT_EQ(packed, u"87654321CBA90FED21436587A9CBED0F");
  // Both braces are required: this input lacks the two of them, the next one only the closing one.
  EXPECT_FALSE(PackGuid(u"12345678-9ABC-DEF0-1234-56789ABCDEF0", &packed));
  EXPECT_FALSE(PackGuid(u"{12345678-9ABC-DEF0-1234-56789ABCDEF0", &packed));

  const struct {
    const char16_t* mValue;
    const char16_t* mPath;  // null: not a path
  } cases[] = {
      {u"C:\\x\\a.dll", u"C:\\x\\a.dll"},
      {u"C?\\x\\a.dll", u"C:\\x\\a.dll"},
      {u"\\?\\?x\\a.dll", nullptr},
      {u"C:\\?x\\a.dll", u"C:\\x\\a.dll"},
      {u"02:\\Software\\Key", nullptr},  // a registry component
      {u"C:", nullptr},
  };
  for (const auto& c : cases) {
    std::u16string value(c.mValue);
    // The value is corrected in place, so the failure message shows it as the call left it.
    bool ok = CorrectComponentPath(&value);
    EXPECT_EQ(ok, c.mPath != nullptr) << std::string(value.begin(), value.end());
    // The second condition keeps a null expected path out of the string comparison, which needs a
    // real text.
    if (ok && c.mPath) {
      EXPECT_EQ(value, c.mPath);
    }
  }
}

}  // namespace
}  // namespace halvane
