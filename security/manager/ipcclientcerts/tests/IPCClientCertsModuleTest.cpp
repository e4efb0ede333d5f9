// The module's entry, general, slot and token functions as the security library calls them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/hlvglue/BaseProfiler.h"
#include "security/manager/ipcclientcerts/IPCClientCertsModule.h"

namespace halvane::ipcclientcerts {
namespace {

// The module logs; the log modules need their manager.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of it, so nothing here deletes it.
const auto* sLoggingEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// The structures are packed: fields are read by value, never bound to references.
template <class T>
T Get(T aValue) {
  return aValue;
}

class IPCClientCertsTest : public ::testing::Test {
 protected:
  // Every test starts without a manager.
  void SetUp() override { (void)C_Finalize(nullptr); }
  // The manager is shared by the whole process, so one left by a test would reach the next. The
  // result is ignored because a test may have finalized already.
  void TearDown() override { (void)C_Finalize(nullptr); }
};

// Taking the array by reference lets N come from the field, so the whole width is compared,
// padding included. Byte arrays need no alignment, so this binding is fine in a packed structure.
template <size_t N>
std::string Field(const CK_UTF8CHAR (&aField)[N]) {
  // The length is given because the field has no terminator to stop at.
  return std::string(reinterpret_cast<const char*>(aField), N);
}

TEST_F(IPCClientCertsTest, TheFunctionList) {
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST* list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 2);
  EXPECT_TRUE(Get(list->C_GetFunctionList) == nullptr);
  EXPECT_TRUE(Get(list->C_GetSlotList) == &C_GetSlotList);
  // Called through the table, so this also shows that the entry leads to the real function.
  // TearDown removes the manager it installs.
  EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
  // The certificate subsystem's entries are not there yet.
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(list->C_OpenSession(1, 0, nullptr, nullptr, &session), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(list->C_Sign(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // The last entry of the table; reaching its stub also shows that the entries before it have the
  // expected size.
  EXPECT_EQ(list->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(IPCClientCertsTest, InitializeAndFinalize) {
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);  // twice is no error
  // One C_Finalize undoes both calls above, since initializing replaces the manager and keeps no
  // count.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(IPCClientCertsTest, TheSlotList) {
  // An arbitrary start value that shows whether a refused call writes to the count.
  CK_ULONG count = 5;
  EXPECT_EQ(C_GetSlotList(0, nullptr, &count), CKR_DEVICE_ERROR);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetSlotList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // A null list asks for the count alone. The first argument changes nothing: 0 and 1 give the
  // same answer.
  EXPECT_EQ(C_GetSlotList(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  CK_SLOT_ID slots[2] = {0, 0};
  count = 0;
  // A capacity of 0 is below the one slot, so the call is refused and the count stays 0 and is not
  // raised to 1.
  EXPECT_EQ(C_GetSlotList(0, slots, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);
  // More room than needed: the count comes back as 1 and the second element keeps its 0.
  count = 2;
  EXPECT_EQ(C_GetSlotList(0, slots, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 0u);
}

TEST_F(IPCClientCertsTest, ThePaddedTexts) {
  CK_INFO info;
  // The fill makes a byte that the function failed to write show up as 0xAA in the checks below.
  memset(&info, 0xAA, sizeof(info));
  // Called before C_Initialize on purpose: this function needs no manager.
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 2);
  EXPECT_EQ(Field(info.manufacturerID), "Halvane Corporation             ");
  EXPECT_EQ(Get(info.flags), 0u);
  EXPECT_EQ(Field(info.libraryDescription), "IPC Client Cert Module          ");
  EXPECT_EQ(info.libraryVersion.major, 0);
  EXPECT_EQ(info.libraryVersion.minor, 0);

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_INFO slot;
  memset(&slot, 0xAA, sizeof(slot));
  ASSERT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
  // The four words and their three spaces take 20 characters, which leaves 44 of the 64.
  EXPECT_EQ(Field(slot.slotDescription), "IPC Client Cert Slot" + std::string(44, ' '));
  EXPECT_EQ(Field(slot.manufacturerID), "Halvane Corporation             ");
  EXPECT_EQ(Get(slot.flags), CKF_TOKEN_PRESENT);
  // The four parts are unsigned bytes, so their sum is 0 only when each of them is 0.
  EXPECT_EQ(slot.hardwareVersion.major + slot.hardwareVersion.minor + slot.firmwareVersion.major +
                slot.firmwareVersion.minor,
            0);

  CK_TOKEN_INFO token;
  memset(&token, 0xAA, sizeof(token));
  ASSERT_EQ(C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(Field(token.label), "IPC Client Cert Token           ");
  EXPECT_EQ(Field(token.manufacturerID), "Halvane Corporation             ");
  EXPECT_EQ(Field(token.model), "ipcclientcerts  ");
  EXPECT_EQ(Field(token.serialNumber), "0000000000000000");
  // Everything after the texts is zero.
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(&token.flags);
  // 160 - 96 = 64 bytes, from flags through utcTime.
  const size_t restBytes = sizeof(token) - offsetof(CK_TOKEN_INFO, flags);
  EXPECT_EQ(std::vector<uint8_t>(rest, rest + restBytes), std::vector<uint8_t>(restBytes, 0));
}

TEST_F(IPCClientCertsTest, SlotAndTokenArguments) {
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  // The slot ID and the pointer are good here, so the missing manager is the only reason to
  // refuse.
  EXPECT_EQ(C_GetSlotInfo(1, &slot), CKR_DEVICE_ERROR);
  EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_DEVICE_ERROR);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The nearest values on both sides of the only valid ID, 1.
  for (CK_SLOT_ID id : {CK_SLOT_ID(0), CK_SLOT_ID(2)}) {
    EXPECT_EQ(C_GetSlotInfo(id, &slot), CKR_ARGUMENTS_BAD) << id;
    EXPECT_EQ(C_GetTokenInfo(id, &token), CKR_ARGUMENTS_BAD) << id;
  }
  EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(IPCClientCertsTest, RefusedCallsAreLoggedWithTheThread) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/ipcclientcerts_log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = std::string(pattern) + "/log";
  LogModuleManager::SetLogFilePath(base.c_str());
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("ipcclientcerts")->SetLevel(LogLevel::Error);

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[1];
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSlotList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSlotList(0, slots, &count), CKR_BUFFER_TOO_SMALL);
  // Both arguments are bad, but the pointer is checked first and the function returns there, so
  // just one line is logged.
  EXPECT_EQ(C_GetSlotInfo(9, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  LogModuleManager::GetModule("ipcclientcerts")->SetLevel(LogLevel::Disabled);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);  // not logged
  LogModuleManager::SetLogFilePath("");

  std::ifstream in(base + ".hlv_log");
  // The log may be under the name with the suffix or under the plain base name, so both are tried.
  if (!in) in.open(base);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  // The refused calls ran on this thread, so its ID is the one expected in each line.
  const std::string tid = std::to_string(baseprofiler::profiler_current_thread_id());
  while (std::getline(text, line)) {
    // What the logger puts before this marker is cut off, leaving the thread ID and the text
    // written by LogError.
    const size_t at = line.find("E/ipcclientcerts ");
    ASSERT_NE(at, std::string::npos) << line;
    lines.push_back(line.substr(at + strlen("E/ipcclientcerts ")));
  }
  // Five lines for six refused calls: the last one was made with the level disabled. The order of
  // the calls is checked too.
  EXPECT_EQ(lines, (std::vector<std::string>{tid + " C_GetInfo: CKR_ARGUMENTS_BAD",
                                             tid + " C_GetSlotList: CKR_ARGUMENTS_BAD",
                                             tid + " C_GetSlotList: CKR_BUFFER_TOO_SMALL",
                                             tid + " C_GetSlotInfo: CKR_ARGUMENTS_BAD",
                                             tid + " C_GetTokenInfo: CKR_ARGUMENTS_BAD"}));
  unlink((base + ".hlv_log").c_str());
  // Both possible names are removed, since rmdir succeeds only on an empty directory.
  unlink(base.c_str());
  rmdir(pattern);
}

// Every function at once from several threads; the manager may come and go under them.
TEST_F(IPCClientCertsTest, EveryFunctionFromSeveralThreadsAtOnce) {
  // Counted and checked at the end, so the four threads share nothing else but the module.
  std::atomic<int> unexpected{0};
  auto body = [&] {
    for (int i = 0; i < 300; ++i) {
      CK_INFO info;
      CK_SLOT_INFO slot;
      CK_TOKEN_INFO token;
      CK_ULONG count = 1;
      CK_SLOT_ID id = 0;
      CK_FUNCTION_LIST* list = nullptr;
      // A braced list is evaluated from left to right, so each thread initializes before its other
      // calls.
      const CK_RV results[] = {C_Initialize(nullptr),         C_GetInfo(&info),
                               C_GetSlotList(0, &id, &count), C_GetSlotInfo(1, &slot),
                               C_GetTokenInfo(1, &token),     C_GetFunctionList(&list)};
      for (CK_RV rv : results) {
        // CKR_DEVICE_ERROR is allowed because another thread may finalize between this thread's
        // C_Initialize and its later calls.
        if (rv != CKR_OK && rv != CKR_DEVICE_ERROR) ++unexpected;
      }
      const CK_RV finalized = C_Finalize(nullptr);
      // Another thread may have removed the manager first, so finding none is a normal outcome
      // here.
      if (finalized != CKR_OK && finalized != CKR_CRYPTOKI_NOT_INITIALIZED) ++unexpected;
    }
  };
  {
    halvane::testing::TestThread a(body);
    halvane::testing::TestThread b(body);
    halvane::testing::TestThread c(body);
    // The test's own thread runs the body as well, which makes four threads and 1200 rounds in
    // all.
    body();
  }
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace halvane::ipcclientcerts
