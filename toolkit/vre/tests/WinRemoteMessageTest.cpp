// The remote-control channel's formats: the window class name, the type-3 and type-2 payloads
// and the tokenizer, and the server window's answer to payloads that do not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/strings/bqEncoding.h"
#include "toolkit/vre/WinRemoteMessage.h"
#include "toolkit/vre/WinRemoteServer.h"
#include "toolkit/vre/bqICommandLine.h"

namespace {

using namespace halvane::remote;
using Strings = std::vector<std::string>;

// EXPECT_TRUE does not stop the test, so after a failed conversion whatever utf8 holds is still
// returned and compared.
std::string Utf8(const std::u16string& aText) {
  bqCString utf8;
  EXPECT_TRUE(AppendUtf16AsUtf8(utf8, aText.data(), aText.size(), 0));
  return std::string(utf8.get(), utf8.Length());
}

Strings Args(bqICommandLine* aCmdLine) {
  int32_t length = 0;
  EXPECT_EQ(aCmdLine->GetLength(&length), BQ_OK);
  Strings args;
  for (int32_t i = 0; i < length; ++i) {
    bqString arg;
    EXPECT_EQ(aCmdLine->GetArgument(i, arg), BQ_OK);
    args.push_back(Utf8(std::u16string(arg.get(), arg.Length())));
  }
  return args;
}

// Turns a missing directory into the text (none), which is no absolute path and so cannot be
// mistaken for a directory the payload carried.
std::string WorkingDir(bqICommandLine* aCmdLine) {
  bqCOMPtr<bqIFile> dir;
  if (BQ_FAILED(aCmdLine->GetWorkingDirectory(getter_AddRefs(dir)))) {
    return "(none)";
  }
  bqString path;
  EXPECT_EQ(dir->GetPath(path), BQ_OK);
  return Utf8(std::u16string(path.get(), path.Length()));
}

TEST(WinRemoteMessageTest, LongClassNamesAreHashed) {
  // The expected hashes are written out instead of computed, so a change to the hash shows up
  // here. A client and a server that hash differently would use different window names.
  EXPECT_EQ(ClassNameHash(u"A"), 0x2c15e7f9u);
  EXPECT_EQ(ClassNameHash(u"AB"), 0x406d406fu);
  EXPECT_EQ(RemoteWindowClassName(bqCString("x"), bqCString("y")), u"Halvane_x_y_RemoteWindow");
  // "Halvane_" + program + "_" + profile + "_RemoteWindow" is 22 characters around the names.
  const std::string program(100, 'p');
  // 256 characters is the longest class name Windows accepts. With 100 characters of program name,
  // the profile gets 256 - 22 - 100 = 134 characters for the name that stays whole and 135 for the
  // one that must be hashed.
  for (size_t total : {256u, 257u}) {
    const std::string profile(total - 22 - program.size(), 'q');
    const std::u16string full = u"Halvane_" + std::u16string(program.begin(), program.end()) +
                                u"_" + std::u16string(profile.begin(), profile.end()) +
                                u"_RemoteWindow";
    ASSERT_EQ(full.size(), total);
    const std::u16string name =
        RemoteWindowClassName(bqCString(program.c_str()), bqCString(profile.c_str()));
    if (total == 256) {
      EXPECT_EQ(name, full);
    } else {
      char hashed[40];
      // The hash is taken over the whole 257-character name, so the program and the profile both
      // still count. The result has 8 + 8 + 13 = 29 characters and fits the array with its zero.
      snprintf(hashed, sizeof(hashed), "Halvane_%08x_RemoteWindow", ClassNameHash(full));
      EXPECT_EQ(Utf8(name), hashed);
    }
  }
}

class WinRemotePayloadTest : public halvane::testing::ScratchDirTest {
 protected:
  std::string WindowsRoot() {
    bqString path;
    EXPECT_EQ(halvane::testing::FileFor(Root())->GetPath(path), BQ_OK);
    return Utf8(std::u16string(path.get(), path.Length()));
  }
};

TEST_F(WinRemotePayloadTest, Utf8PayloadsCarryTheSendersArgumentsAndDirectory) {
  const std::string dir = WindowsRoot();
  const char* argv[] = {"C:\\bin\\orlest.exe", "-url", "/new-tab:x", "\xc3\xa9"};
  const std::string payload = BuildUtf8Payload(dir, 4, argv);
  EXPECT_EQ(payload.substr(0, 9), std::string(kMarker, 8) + '\0');
  bqCOMPtr<bqICommandLineRunner> cmdLine;
  ASSERT_EQ(ParseCommandLinePayload(kUtf8CommandLine, payload.data(), payload.size(),
                                    getter_AddRefs(cmdLine)),
            BQ_OK);
  // The program name in argv[0] is dropped, and /new-tab:x arrives as two arguments, a dash flag
  // and the value after the colon.
  EXPECT_EQ(Args(cmdLine), (Strings{"-url", "-new-tab", "x", "\xc3\xa9"}));
  EXPECT_EQ(WorkingDir(cmdLine), dir);
  uint32_t state = 9;
  ASSERT_EQ(cmdLine->GetState(&state), BQ_OK);
  EXPECT_EQ(state, bqICommandLine::STATE_REMOTE_AUTO);

  const std::string marker(kMarker, kMarkerLength);
  // A payload is the marker, the directory and the arguments, each ended by a zero byte. The zeros
  // are added as characters, since one inside a literal would cut the string short. The program's
  // own zero byte decides between a parse with no arguments and a refusal.
  struct Row {
    const char* mName;
    std::string mPayload;
    bool mParses;
    Strings mArgs;
  } rows[] = {
      {"a last argument without its zero byte is lost",
       marker + '\0' + dir + '\0' + "prog" + '\0' + "-a" + '\0' + "-cut",
       true,
       {"-a"}},
      {"only the program", marker + '\0' + dir + '\0' + "prog" + '\0', true, {}},
      {"no argument at all", marker + '\0' + dir + '\0', false, {}},
      {"no argument with its zero byte", marker + '\0' + dir + '\0' + "prog", false, {}},
      {"another marker",
       std::string("\xF0\x9F\xAA\xB6\xF0\x9F\x90\x9E") + '\0' + dir + '\0' + "prog" + '\0',
       false,
       {}},
      {"a longer marker", marker + "x" + '\0' + dir + '\0' + "prog" + '\0', false, {}},
      {"without the second zero byte", marker + '\0' + dir, false, {}},
      {"without any zero byte", marker, false, {}},
      {"an empty working directory", marker + '\0' + '\0' + "prog" + '\0', false, {}},
      {"a relative working directory",
       marker + '\0' + "rel\\dir" + '\0' + "prog" + '\0',
       false,
       {}},
      {"empty", "", false, {}},
  };
  for (const Row& row : rows) {
    // A new pointer for each row, so that the null check after a refusal cannot see the object of
    // an earlier row.
    bqCOMPtr<bqICommandLineRunner> parsed;
    const bqresult rv = ParseCommandLinePayload(kUtf8CommandLine, row.mPayload.data(),
                                                row.mPayload.size(), getter_AddRefs(parsed));
    EXPECT_EQ(BQ_SUCCEEDED(rv), row.mParses) << row.mName;
    if (BQ_SUCCEEDED(rv)) {
      EXPECT_EQ(Args(parsed), row.mArgs) << row.mName;
    } else {
      EXPECT_FALSE(parsed) << row.mName;
    }
  }
  bqCOMPtr<bqICommandLineRunner> other;
  // These bytes parsed above, so the refusal comes from the type alone.
  EXPECT_EQ(ParseCommandLinePayload(4, payload.data(), payload.size(), getter_AddRefs(other)),
            BQ_ERROR_FAILURE)
      << "another payload type";
}

TEST(WinRemoteMessageTest, TheTokenizerFollowsTheWindowsQuotingRules) {
  // Backslashes are special only before a quote: each pair gives one backslash, and an odd one
  // left over makes the quote a plain character. So three backslashes and a quote give one
  // backslash and a quote, while after two the quote opens a quoted part. Inside quotes a doubled
  // quote stands for one, and a quote left open ends with the text.
  struct Row {
    const char16_t* mText;
    std::vector<std::u16string> mTokens;
  } rows[] = {
      {u"a b\tc", {u"a", u"b", u"c"}},
      {u"  \"b c\" d ", {u"b c", u"d"}},
      {u"\"a\"\"b\"", {u"a\"b"}},
      {u"\"a\"\"\"", {u"a\""}},
      {u"a\\\\\\\"b", {u"a\\\"b"}},
      {u"a\\\\\"b c\"", {u"a\\b c"}},
      {u"a\\b\\\\c", {u"a\\b\\\\c"}},
      {u"\\\\x", {u"\\\\x"}},
      {u"\\\"x", {u"\"x"}},
      {u"end\\", {u"end\\"}},
      {u"\"\"", {u""}},
      {u"\"open", {u"open"}},
      {u"", {}},
  };
  for (const Row& row : rows) {
    // 99 is beyond the end of each text, so the check below fails unless the tokenizer sets stop.
    size_t stop = 99;
    std::u16string_view text(row.mText);
    EXPECT_EQ(TokenizeCommandLine(text, &stop), row.mTokens) << Utf8(row.mText);
    EXPECT_EQ(stop, text.size());
  }
  size_t stop = 0;
  // The length is given because the literal holds a zero at index 4. That zero ends the scan even
  // inside the open quote, and the token b begun there is still returned.
  const std::u16string withZero(u"a \"b\0c\" d", 9);
  EXPECT_EQ(TokenizeCommandLine(withZero, &stop), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(stop, 4u) << "stopped at the zero character";
}

TEST_F(WinRemotePayloadTest, Utf16PayloadsParseWithOrWithoutADirectory) {
  const std::string dir = WindowsRoot();
  std::u16string text = u"C:\\bin\\orlest.exe -osint \"a b\" \"q\"\"x\"";
  bqCOMPtr<bqICommandLineRunner> cmdLine;
  ASSERT_EQ(ParseCommandLinePayload(kUtf16CommandLine, text.data(), text.size() * 2,
                                    getter_AddRefs(cmdLine)),
            BQ_OK);
  EXPECT_EQ(Args(cmdLine), (Strings{"-osint", "a b", "q\"x"}));
  EXPECT_EQ(WorkingDir(cmdLine), "(none)") << "no zero character, no directory";

  std::u16string withDir = text + u'\0' + std::u16string(dir.begin(), dir.end());
  // Handed over at an odd address: the characters are read wherever they sit.
  std::string unaligned(1, 'x');
  unaligned.append(reinterpret_cast<const char*>(withDir.data()), withDir.size() * 2);
  ASSERT_EQ(ParseCommandLinePayload(kUtf16CommandLine, unaligned.data() + 1, withDir.size() * 2,
                                    getter_AddRefs(cmdLine)),
            BQ_OK);
  EXPECT_EQ(WorkingDir(cmdLine), dir);
  EXPECT_EQ(Args(cmdLine), (Strings{"-osint", "a b", "q\"x"}));

  // A relative directory makes the whole payload fail; it is not treated as a payload without one.
  std::u16string relative = text + u'\0' + u"rel";
  EXPECT_TRUE(BQ_FAILED(ParseCommandLinePayload(kUtf16CommandLine, relative.data(),
                                                relative.size() * 2, getter_AddRefs(cmdLine))));
  // A zero with nothing after it counts as no directory, whereas the UTF-8 form refuses an empty
  // one.
  std::u16string onlyZero = text + u'\0';
  ASSERT_EQ(ParseCommandLinePayload(kUtf16CommandLine, onlyZero.data(), onlyZero.size() * 2,
                                    getter_AddRefs(cmdLine)),
            BQ_OK);
  EXPECT_EQ(WorkingDir(cmdLine), "(none)");
}

TEST(WinRemoteMessageTest, TheServerWindowAnswersEveryPayload) {
  halvane::RemoteCommandServer server;
  // The process id keeps test runs at the same time from claiming the same window class.
  const std::string profile = "answers." + std::to_string(getpid());
  ASSERT_EQ(server.Startup(bqCString("winremotetest"), bqCString(profile.c_str())), BQ_OK);
  ASSERT_NE(server.Window(), nullptr);
  const std::string marker(kMarker, kMarkerLength);
  // One payload is empty, one has no zero byte, and one has an empty directory and no arguments.
  // SendMessageW waits for the window procedure and returns its answer, so the local buffers stay
  // valid during the call.
  for (const std::string& payload : {std::string(), marker, marker + '\0' + '\0'}) {
    COPYDATASTRUCT copy{kUtf8CommandLine, DWORD(payload.size()),
                        payload.empty() ? nullptr : const_cast<char*>(payload.data())};
    EXPECT_EQ(SendMessageW(server.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 0);
  }
  COPYDATASTRUCT strange{77, 0, nullptr};
  EXPECT_EQ(SendMessageW(server.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&strange)), 0);
  EXPECT_EQ(SendMessageW(server.Window(), WM_USER, 0, 0), 0);
  // Must run while the first server is still up, since the clash over the name is what makes
  // Startup fail.
  halvane::RemoteCommandServer second;
  EXPECT_EQ(second.Startup(bqCString("winremotetest"), bqCString(profile.c_str())),
            BQ_ERROR_FAILURE)
      << "the class is taken";
  EXPECT_EQ(second.Window(), nullptr);
  server.Shutdown();
  EXPECT_EQ(server.Window(), nullptr);
  EXPECT_EQ(halvane::RemoteCommandClient::SendCommandLine(
                bqCString("winremotetest"), bqCString(profile.c_str()), 0, nullptr, false),
            BQ_ERROR_NOT_AVAILABLE)
      << "no server";
}

}  // namespace
