// The registry functions: roots, handles, access, the size protocols and the hives.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"

namespace {

// Exercises the registry functions as a program calls them: opening and creating keys, the way
// sizes are passed in and out, access rights, deletion, and the difference between the stored user
// hive and the computed machine hive. The fixture points the user hive at a file in a fresh
// directory and then creates the key behind mKey, in that order, so the user's real settings are
// never touched. Tests write through mKey and read back through it or through a new handle. A last
// test covers the service, security and tracing functions from the same header.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/winpal-registry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Vornix\\Test", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &mKey, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(mKey);
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  void SetBytes(const char16_t* aName, DWORD aType, const std::vector<uint8_t>& aBytes) {
    // The size is in bytes. An empty vector passes 0, and its data pointer may then be null.
    ASSERT_EQ(RegSetValueExW(mKey, aName, 0, aType, aBytes.data(), DWORD(aBytes.size())),
              ERROR_SUCCESS);
  }

  std::string mDir;
  HKEY mKey = nullptr;
};

// Copies the units as they lie in memory. The length of the view decides whether a terminator is
// included: u"abc" with length 4 gives 8 bytes.
std::vector<uint8_t> Utf16Bytes(std::u16string_view aText) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(aText.data());
  return std::vector<uint8_t>(bytes, bytes + aText.size() * 2);
}

TEST_F(RegistryTest, KeysOpenCaseInsensitivelyAndKeepTheirSpelling) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\vornix\\TEST", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The other spelling leads to the existing key, so no second key appears beside it.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Child", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\VORNIX", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR name[256];
  // The length counts units. On the way in it includes room for the terminator, on the way out it
  // leaves the terminator out, so "Test" returns 4.
  DWORD length = 256;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // The name is the one given at creation, although the key above was opened again as "TEST".
  EXPECT_EQ(std::u16string(name, length), u"Test");
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // The variable still held the closed handle from above, so the failed open must have cleared it.
  EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, ValuesComeBackAsTheExactStoredBytes) {
  // The stored type does not constrain the bytes. A string of three bytes, a string without any
  // and a one-byte REG_DWORD must all come back as they are, with nothing padded, cut or
  // terminated.
  struct Case {
    const char16_t* mName;
    DWORD mType;
    std::vector<uint8_t> mBytes;
  } const kCases[] = {
      {u"WithTerminator", REG_SZ, Utf16Bytes(std::u16string_view(u"abc", 4))},
      {u"EmptyString", REG_SZ, Utf16Bytes(std::u16string_view(u"", 1))},
      {u"ZeroBytes", REG_SZ, {}},
      {u"OddSize", REG_SZ, {'a', 0, 'b'}},
      {u"Multi", REG_MULTI_SZ, Utf16Bytes(std::u16string_view(u"a\0b\0", 5))},
      {u"Dword", REG_DWORD, {1, 2, 3, 4}},
      {u"ShortDword", REG_DWORD, {1}},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"", REG_BINARY, {0, 0xFF}},
      {u"TypeNone", REG_NONE, {}},
  };
  for (const Case& c : kCases) SetBytes(c.mName, c.mType, c.mBytes);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mName, c.mName + std::char_traits<char16_t>::length(c.mName)));
    // The type starts at 99, which no case uses, so even REG_NONE has to be written by the call.
    DWORD type = 99, size = 0;
    // A null buffer with a size pointer asks only for the type and the size.
    ASSERT_EQ(RegQueryValueExW(mKey, c.mName, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.mType);
    EXPECT_EQ(size, c.mBytes.size());
    // The four spare bytes hold 0xEE to reveal a write past the value. They also keep the buffer
    // from being empty when the value has no bytes.
    std::vector<uint8_t> data(size + 4, 0xEE);
    DWORD offered = DWORD(data.size());
    ASSERT_EQ(RegQueryValueExW(mKey, c.mName, nullptr, &type, data.data(), &offered),
              ERROR_SUCCESS);
    EXPECT_EQ(offered, c.mBytes.size());
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + offered), c.mBytes);
    EXPECT_EQ(data[offered], 0xEE) << "nothing is written past the stored bytes";
  }
  DWORD type;
  // With neither buffer nor size the call still tells whether the value exists, and it finds the
  // name in any case.
  EXPECT_EQ(RegQueryValueExW(mKey, u"withterminator", nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(mKey, u"Missing", nullptr, &type, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SmallBuffersGetMoreDataAndTheNeededSize) {
  SetBytes(u"Value", REG_BINARY, std::vector<uint8_t>(10, 7));
  uint8_t data[16];
  // One byte short of the ten that are stored. The call then raises the size to 10 and still
  // reports the type, so the caller can retry with a buffer that fits.
  DWORD type = 0, size = 9;
  EXPECT_EQ(RegQueryValueExW(mKey, u"Value", nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, REG_BINARY);
  size = 10;
  EXPECT_EQ(RegQueryValueExW(mKey, u"Value", nullptr, &type, data, &size), ERROR_SUCCESS);

  WCHAR name[8];
  DWORD nameLength = 5;  // "Value" needs 6 with its terminator
  size = 16;
  EXPECT_EQ(RegEnumValueW(mKey, 0, name, &nameLength, nullptr, &type, data, &size),
            ERROR_MORE_DATA);
  // The name fits now, but three bytes are too few for the data. The call reports the needed 10
  // bytes for it.
  nameLength = 6;
  size = 3;
  EXPECT_EQ(RegEnumValueW(mKey, 0, name, &nameLength, nullptr, &type, data, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  // Both lengths are set again before each call because the call may have overwritten them.
  nameLength = 6;
  size = 16;
  ASSERT_EQ(RegEnumValueW(mKey, 0, name, &nameLength, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(nameLength, 5u);
  EXPECT_EQ(std::u16string(name), u"Value");

  HKEY child;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"LongerName", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(child);
  WCHAR keyName[16];
  // "LongerName" has 10 letters and needs 11 units with the terminator. The length returned on
  // success is 10 again.
  DWORD keyLength = 10;
  EXPECT_EQ(RegEnumKeyExW(mKey, 0, keyName, &keyLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  keyLength = 11;
  EXPECT_EQ(RegEnumKeyExW(mKey, 0, keyName, &keyLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(keyLength, 10u);
}

// RegGetValueW answers strings only, always terminated, with the size protocol of the queries.
TEST_F(RegistryTest, GetValueAnswersTerminatedStrings) {
  SetBytes(u"plain", REG_SZ, {'a', 0, 'b', 0});  // stored without a terminator
  SetBytes(u"number", REG_DWORD, {1, 0, 0, 0});
  // One call and its outcome. mSize is what the size variable must hold afterwards. "plain" has 4
  // stored bytes but needs 6 once a terminator is added, so a 4-byte buffer gets ERROR_MORE_DATA
  // and 6. The other failures leave the 16 that was passed in.
  struct Row {
    const char16_t* mSubKey;
    const char16_t* mValue;
    DWORD mFlags;
    DWORD mBuffer;  // bytes offered, 0 for a size query
    LSTATUS mResult;
    DWORD mSize;
  } rows[] = {
      {u"Software\\Vornix\\Test", u"plain", RRF_RT_REG_SZ, 0, ERROR_SUCCESS, 6},
      {u"Software\\Vornix\\Test", u"plain", RRF_RT_REG_SZ, 16, ERROR_SUCCESS, 6},
      {u"Software\\Vornix\\Test", u"plain", RRF_RT_REG_SZ, 4, ERROR_MORE_DATA, 6},
      {u"Software\\Vornix\\Test", u"number", RRF_RT_REG_SZ, 16, ERROR_UNSUPPORTED_TYPE, 16},
      {u"Software\\Vornix\\Test", u"missing", RRF_RT_REG_SZ, 16, ERROR_FILE_NOT_FOUND, 16},
      {u"Software\\Vornix\\Nowhere", u"plain", RRF_RT_REG_SZ, 16, ERROR_FILE_NOT_FOUND, 16},
      {u"Software\\Vornix\\Test", u"plain", 0, 16, ERROR_INVALID_PARAMETER, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::u16string(row.mValue).size());
    // Filled with x so that a missing terminator shows: the text would then run on past "ab".
    char16_t buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    // A size query starts at 16 as well, so the expected 6 must come from the call.
    DWORD size = row.mBuffer ? row.mBuffer : 16;
    DWORD type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, row.mSubKey, row.mValue, row.mFlags, &type,
                           row.mBuffer ? buffer : nullptr, &size),
              row.mResult);
    EXPECT_EQ(size, row.mSize);
    if (row.mResult == ERROR_SUCCESS && row.mBuffer) {
      EXPECT_EQ(std::u16string(buffer), u"ab");
      EXPECT_EQ(type, DWORD(REG_SZ));
    }
  }
}

TEST_F(RegistryTest, EnumerationEndsWithNoMoreItemsAtTheCount) {
  for (const char16_t* name : {u"b", u"A", u"c"}) {
    HKEY child;
    ASSERT_EQ(RegCreateKeyExW(mKey, name, 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
    SetBytes(name, REG_DWORD, {1, 0, 0, 0});
  }
  DWORD subKeys = 0, values = 0, maxName = 0, maxValueName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(mKey, nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr, &values,
                             &maxValueName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(values, 3u);
  // Name lengths are counted in units without a terminator, so the one-letter names give 1.
  EXPECT_EQ(maxName, 1u);
  // Data sizes are in bytes, and each value here is a four-byte REG_DWORD.
  EXPECT_EQ(maxData, 4u);
  std::u16string order;
  // The loop has no bound of its own. It ends when the index reaches the number of subkeys, and
  // the assertion below stops it on any other error.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    LSTATUS rv = RegEnumKeyExW(mKey, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rv == ERROR_NO_MORE_ITEMS) {
      EXPECT_EQ(i, subKeys);
      break;
    }
    ASSERT_EQ(rv, ERROR_SUCCESS);
    order += name;
  }
  // Subkeys come in sorted order, not in the order b, A, c in which they were created.
  EXPECT_EQ(order, u"Abc");
  WCHAR name[16];
  DWORD length = 16;
  EXPECT_EQ(RegEnumValueW(mKey, values, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletionRules) {
  HKEY child;
  // One call creates both levels, and the handle refers to the lower one.
  ASSERT_EQ(
      RegCreateKeyExW(mKey, u"Parent\\Child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
      ERROR_SUCCESS);
  // Parent still has a subkey, so it cannot be deleted before Child is.
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"PARENT\\child"), ERROR_SUCCESS);
  // The open handle's key is gone.
  DWORD count;
  // The handle itself is still valid, so the answer is ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE. It has to be closed like any other.
  EXPECT_EQ(RegQueryInfoKeyW(child, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  RegCloseKey(child);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(mKey, u"Missing"), ERROR_FILE_NOT_FOUND);
  SetBytes(u"Gone", REG_DWORD, {0, 0, 0, 0});
  // Values are deleted without regard to case, like keys.
  EXPECT_EQ(RegDeleteValueW(mKey, u"GONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(mKey, u"Gone", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesAndAccessRights) {
  HKEY reader;
  // This handle may query values and nothing else. Setting a value, creating a subkey and listing
  // subkeys each need another right and are refused, although mKey can do all of them on the same
  // key.
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vornix\\Test", 0, KEY_QUERY_VALUE, &reader),
      ERROR_SUCCESS);
  const uint8_t byte = 1;
  EXPECT_EQ(RegSetValueExW(reader, u"x", 0, REG_BINARY, &byte, 1), ERROR_ACCESS_DENIED);
  HKEY created;
  EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);
  WCHAR name[8];
  DWORD length = 8;
  // The key has no subkeys, so ERROR_ACCESS_DENIED instead of ERROR_NO_MORE_ITEMS shows that the
  // right is checked before the index.
  EXPECT_EQ(RegEnumKeyExW(reader, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
  // The variable keeps its old value after the close. Using it again must be reported as an
  // invalid handle, not reach freed state.
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(reader, u"x", nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds without ending its use: the next call works on the same
  // root.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  // A volatile key would have to vanish at a restart. The option is refused, even though this key
  // already exists, instead of being ignored.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Vornix", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_READ, nullptr, &created, nullptr),
            ERROR_NOT_SUPPORTED);
}

TEST_F(RegistryTest, CurrentUserPersistsInItsFile) {
  SetBytes(u"Kept", REG_DWORD, {5, 0, 0, 0});
  std::string first = mDir + "/registry.dat";
  // Changing the path switches the user hive at once. The new file does not exist, so the test key
  // is not found there.
  winpal::SetRegistryFilePath(mDir + "/other.dat");
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vornix\\Test", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  winpal::SetRegistryFilePath(first);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vornix\\Test", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // The four stored bytes 5, 0, 0, 0 are read straight into a DWORD, which gives 5 with the lowest
  // byte first.
  DWORD value = 0, size = sizeof(value), type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Kept", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, MachineHiveIsComputedAndReadOnly) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                          0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  const uint8_t byte = 1;
  EXPECT_EQ(RegSetValueExW(key, u"~MHz", 0, REG_DWORD, &byte, 1), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // The sign-extended spelling of the root names the same hive.
  HKEY extended = reinterpret_cast<HKEY>(uintptr_t(intptr_t(int32_t(0x80000002u))));
  // The constant 0x80000002 widened as a signed number has all its upper bits set in a 64-bit
  // handle. Programs may pass either form, and KEY_WOW64_64KEY is accepted along with the read
  // rights.
  ASSERT_EQ(RegOpenKeyExW(extended, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"InstallDate", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // Asking for write access already fails at the open, so no writable handle to this hive is
  // handed out.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_WRITE, &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vornix", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  // The key exists, so the refusal is about the hive being read-only and not about a missing name.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                          u"Management\\PrefetchParameters",
                          0, 0x20119, &key),
            ERROR_FILE_NOT_FOUND);
  // No overlay is set in this test, so there is nothing to supply classes.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".txt", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// Registration takes a control callback, and this one accepts whatever it is sent.
ULONG IgnoreControl(ULONG, PVOID, ULONG*, PVOID) { return ERROR_SUCCESS; }

// Checks that a program sees plausible answers where there are no services, access lists or trace
// sessions: handles open and close properly, lookups find nothing, and errors are the ones callers
// already handle.
TEST(Advapi32Test, ServicesSecurityAndTracingAnswerAsWithoutTheFeature) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  // The manager can be opened, but the service is reported as not installed. The reason is in the
  // thread's last error, which is read right after the failing call.
  EXPECT_EQ(OpenServiceW(manager, u"SysMain", GENERIC_READ), nullptr);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(CloseServiceHandle(manager));
  EXPECT_FALSE(CloseServiceHandle(manager));
  // With a closed manager the error changes to ERROR_INVALID_HANDLE, so the handle is checked
  // before the service name.
  EXPECT_EQ(OpenServiceW(manager, u"SysMain", GENERIC_READ), nullptr);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSCManagerW(nullptr, u"Other", SC_MANAGER_CONNECT), nullptr);

  // Both outputs start as non-null junk, so the checks below prove that the failing call cleared
  // them. A caller that frees the descriptor regardless then gets null.
  PACL dacl = reinterpret_cast<PACL>(uintptr_t(1));
  PSECURITY_DESCRIPTOR descriptor = &dacl;
  EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\tmp", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(dacl, nullptr);
  EXPECT_EQ(descriptor, nullptr);

  GUID control = {1, 2, 3, {4}};
  TRACEHANDLE registration = 0;
  ASSERT_EQ(RegisterTraceGuidsW(IgnoreControl, nullptr, &control, 0, nullptr, nullptr, nullptr,
                                &registration),
            ULONG(ERROR_SUCCESS));
  EXPECT_EQ(GetTraceLoggerHandle(nullptr), 0u);
  EVENT_TRACE_HEADER header = {};
  header.Size = sizeof(header);
  // No trace session exists, so 1 cannot be a valid logger handle.
  EXPECT_EQ(TraceEvent(1, &header), ULONG(ERROR_INVALID_HANDLE));
  EXPECT_EQ(UnregisterTraceGuids(registration), ULONG(ERROR_SUCCESS));
  // A registration ends once. Its handle is unknown afterwards, and the second attempt gets
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(UnregisterTraceGuids(registration), ULONG(ERROR_INVALID_PARAMETER));
  REGHANDLE provider = 0;
  ASSERT_EQ(EventRegister(&control, nullptr, nullptr, &provider), ULONG(ERROR_SUCCESS));
  // Nothing listens to the provider, so a caller that asks first can skip building its events.
  EXPECT_FALSE(EventEnabled(provider, nullptr));
  EXPECT_EQ(EventUnregister(provider), ULONG(ERROR_SUCCESS));
}

}  // namespace
