// The message-name and protocol-name tables, and the numbers quoted in the design documents for
// every protocol the tree declares.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/generated/ProtocolNames.h"
#include "kelcom/base/Seam.h"

namespace halvane::ipc {
namespace {

class ProtocolNamesTest : public ::testing::Test {
 protected:
  AutoSeamOverride<IPC::MessageNameHooks> mNames{IPC::MessageNameSeam(),
                                                 {.protocolMessageName = DeclaredMessageName}};
};

TEST_F(ProtocolNamesTest, MessageNamesOfTheEdges) {
  const struct {
    uint32_t type;
    const char* name;
  } rows[] = {
      {0, "<unknown IPC msg name>"},
      {0x60000, "<unknown IPC msg name>"},
      {0x60068, "<unknown IPC msg name>"},
      {0xFFF4, "<unknown IPC msg name>"},
      {0xFFF5, "<unknown IPC msg name>"},
      {0xFFFE, "<unknown IPC msg name>"},
      {0xFFFF, "<unknown IPC msg name>"},
      {233u << 16 | 1, "<unknown IPC msg name>"},
      {0xFFFFu << 16 | 1, "<unknown IPC msg name>"},
      {0xFFED, "DATA_PIPE_CLOSED_MESSAGE"},
      {0xFFF0, "REQUEST_INTRODUCTION_MESSAGE"},
      {0xFFF6, "IMPENDING_SHUTDOWN"},
      {0xFFFD, "CANCEL_MESSAGE"},
      {0xA60001, "PTestBasic::Msg_Hello"},
      {0xA60002, "PTestBasic::Msg_Ask"},
      {0xA60003, "PTestBasic::Reply_Ask"},
      {0xAB0002, "PTestDescendant::Msg___delete__"},
      {0xAB0003, "PTestDescendant::Reply___delete__"},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(IPC::StringFromMessageType(row.type), row.name) << std::hex << row.type;
  }
}

TEST_F(ProtocolNamesTest, ProtocolNames) {
  EXPECT_STREQ(ProtocolNameFromId(0), "PAPZ");
  EXPECT_STREQ(ProtocolNameFromId(PBackgroundMsgStart), "PBackground");
  EXPECT_STREQ(ProtocolNameFromId(232), "PWindowsUtils");
  EXPECT_STREQ(ProtocolNameFromId(233), "<unknown protocol id>");
  EXPECT_STREQ(ProtocolNameFromId(0xFFFFFFFF), "<unknown protocol id>");
}

// Every reply is its request plus one and differs only in "Reply_" for "Msg_".
TEST_F(ProtocolNamesTest, RepliesFollowTheirRequests) {
  int replies = 0;
  for (uint32_t id = 0; id < kProtocolIdCount; ++id) {
    for (uint32_t ordinal = 1; ordinal < 0x10000; ++ordinal) {
      const char* name = DeclaredMessageName(id << 16 | ordinal);
      if (!name) break;
      std::string text(name);
      const size_t reply = text.find("::Reply_");
      if (reply == std::string::npos) continue;
      ++replies;
      ASSERT_GT(ordinal, 1u);
      std::string request = text.substr(0, reply) + "::Msg_" + text.substr(reply + 8);
      EXPECT_EQ(DeclaredMessageName(id << 16 | (ordinal - 1)), request);
    }
  }
  EXPECT_GT(replies, 0);
}

// The (number, name) pairs quoted in the design documents hold for every declared protocol that
// declares messages (a managed protocol declared with its constructor alone gets its messages
// with the code that owns it).
TEST_F(ProtocolNamesTest, QuotedNumbersMatchTheDeclarations) {
  std::ifstream table(VORNIX_TEST_DATA_DIR "/QuotedMessageNumbers.tsv");
  ASSERT_TRUE(table.is_open());
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string number, name;
    ASSERT_TRUE(std::getline(fields, number, '\t') && std::getline(fields, name)) << line;
    ++rows;
    const uint32_t type = uint32_t(std::stoul(number, nullptr, 16));
    if (!IsProtocolDeclared(type >> 16) || !DeclaredMessageName((type >> 16) << 16 | 1)) continue;
    EXPECT_STREQ(IPC::StringFromMessageType(type), name.c_str()) << number;
  }
  EXPECT_GT(rows, 0);
}

// The ranges of the protocols the tree specifies in full, where they are declared.
TEST_F(ProtocolNamesTest, DeclaredRanges) {
  const struct {
    uint32_t id;
    uint32_t last;
  } ranges[] = {
      {PBackgroundMsgStart, 0x67},     {PBackgroundStarterMsgStart, 0x01},
      {PBackgroundTestMsgStart, 0x02}, {PHalMsgStart, 0x1A},
      {PIdleSchedulerMsgStart, 0x0E},  {PTestShellMsgStart, 0x05},
      {PTestShellCommandMsgStart, 0x02}, {PUtilityMediaServiceMsgStart, 0x09},
      {PUtilityProcessMsgStart, 0x1E},
  };
  for (const auto& range : ranges) {
    if (!IsProtocolDeclared(range.id)) continue;
    EXPECT_TRUE(DeclaredMessageName(range.id << 16 | range.last)) << range.id;
    EXPECT_FALSE(DeclaredMessageName(range.id << 16 | (range.last + 1))) << range.id;
  }
}

}  // namespace
}  // namespace halvane::ipc
