/*
 * Turns command lines into the payloads that pass between two processes, and such payloads back
 * into bqCommandLine objects. The sender uses BuildUtf8Payload; the receiver calls
 * ParseCommandLinePayload, which picks a parser by type, and both parsers end in RunnerFor, where
 * the argument list becomes an initialised command line. Both processes also compute the window
 * class name here, and they meet only if both arrive at the same string. No state is kept between
 * calls.
 */
#include "toolkit/vre/WinRemoteMessage.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/kernel32_memory.h"
#include "toolkit/vre/bqCommandLine.h"

namespace halvane::remote {

namespace {

// Names this long or longer are replaced by their hash.
constexpr size_t kMaxClassNameLength = 256;
// Payloads the string type cannot hold are refused.
constexpr size_t kMaxUtf8Payload = 0x7FFFFFFF;
constexpr size_t kMaxUtf16PayloadBytes = 0x7FFFFFFE;

std::u16string Utf16(const char* aText, size_t aLength) {
  bqString wide;
  (void)AppendUtf8AsUtf16(wide, aText, aLength, 0);  // malformed bytes become U+FFFD
  return std::u16string(wide.get(), wide.Length());
}

// The package family name when the process runs with a package identity; empty otherwise.
std::u16string PackageFamilyName() {
  // The first call passes no buffer and only asks for the size, so ERROR_INSUFFICIENT_BUFFER is
  // the expected answer; any other result means there is no name to use.
  UINT32 length = 0;
  if (GetCurrentPackageFamilyName(&length, nullptr) != ERROR_INSUFFICIENT_BUFFER || length == 0) {
    return std::u16string();
  }
  std::u16string name(length, u'\0');
  if (GetCurrentPackageFamilyName(&length, name.data()) != ERROR_SUCCESS) {
    return std::u16string();
  }
  // The length counts the terminating zero, which must not end up inside the class name: 12
  // becomes 11 characters.
  name.resize(length ? length - 1 : 0);
  return name;
}

bqresult RunnerFor(const std::vector<std::string>& aArgs, bqIFile* aWorkingDir,
                   bqICommandLineRunner** aResult) {
  // The pointers borrow from aArgs, which is enough because Init copies the text. Init skips the
  // first entry as the program name.
  std::vector<const char*> argv;
  for (const std::string& arg : aArgs) {
    argv.push_back(arg.c_str());
  }
  RefPtr<bqCommandLine> cmdLine = new bqCommandLine();
  BQ_TRY(cmdLine->Init(int32_t(argv.size()), argv.data(), aWorkingDir,
                       bqICommandLine::STATE_REMOTE_AUTO));
  *aResult = cmdLine.forget();
  return BQ_OK;
}

}  // namespace

uint32_t ClassNameHash(std::u16string_view aName) {
  uint32_t hash = 0;
  for (char16_t c : aName) {
    // The rotation by 5 makes the order of the characters count, and the unsigned arithmetic wraps
    // modulo 2^32. Sender and receiver each compute this, so a change here keeps old and new
    // builds from finding each other under long names.
    hash = (((hash << 5) | (hash >> 27)) ^ uint32_t(c)) * 0x9E3779B9u;
  }
  return hash;
}

std::u16string RemoteWindowClassName(const bqACString& aProgram, const bqACString& aProfile) {
  std::u16string name = u"Halvane_" + Utf16(aProgram.get(), aProgram.Length());
  const std::u16string package = PackageFamilyName();
  if (!package.empty()) {
    name += u"_" + package;
  }
  name += u"_" + Utf16(aProfile.get(), aProfile.Length()) + u"_RemoteWindow";
  if (name.size() > kMaxClassNameLength) {
    char hashed[40];
    // The hash covers the whole long name, package and profile included. The result has 8 + 8 + 13
    // = 29 characters, which fits the buffer with its zero.
    snprintf(hashed, sizeof(hashed), "Halvane_%08x_RemoteWindow", unsigned(ClassNameHash(name)));
    name = Utf16(hashed, strlen(hashed));
  }
  return name;
}

// For the directory C:\w and the arguments p and -x the payload has 8 + 1 + 4 + 1 + 2 + 3 = 19
// bytes. ParseUtf8Payload drops a last argument that lacks its zero byte.
std::string BuildUtf8Payload(std::string_view aWorkingDir, int aArgc, const char* const* aArgv) {
  std::string payload(kMarker, kMarkerLength);
  payload.push_back('\0');
  payload.append(aWorkingDir);
  payload.push_back('\0');
  for (int i = 0; i < aArgc; ++i) {
    payload.append(aArgv[i]);
    payload.push_back('\0');
  }
  return payload;
}

// Treats the end of the text as a zero character, so the last token is finished by the same branch
// as the others. Backslashes are only counted until the next character shows whether they are
// literal or belong to a quote. For example, a\\"b c" d gives the tokens a\b c and d.
std::vector<std::u16string> TokenizeCommandLine(std::u16string_view aText, size_t* aStop) {
  std::vector<std::u16string> tokens;
  std::u16string current;
  bool between = true;
  bool quoted = false;
  size_t backslashes = 0;
  size_t i = 0;
  for (;; ++i) {
    const char16_t c = i < aText.size() ? aText[i] : u'\0';
    if (between) {
      if (c == u'\0') {
        break;
      }
      if (c == u' ' || c == u'\t') {
        continue;
      }
      between = false;
      quoted = false;
      backslashes = 0;
      current.clear();
      if (c == u'\\') {
        backslashes = 1;
      } else if (c == u'"') {
        quoted = true;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == u'\0' || ((c == u' ' || c == u'\t') && !quoted)) {
      current.append(backslashes, u'\\');
      tokens.push_back(std::move(current));
      current.clear();
      between = true;
      if (c == u'\0') {
        break;
      }
      continue;
    }
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Before a quote, each pair of backslashes yields one, and a single one left over makes the
      // quote literal: \\\" gives \".
      for (; backslashes >= 2; backslashes -= 2) {
        current.push_back(u'\\');
      }
      if (backslashes == 1) {
        current.push_back(u'"');
        backslashes = 0;
      } else if (quoted) {
        // With the count set to 1, the next pass takes the second quote as an escaped one and the
        // quoted part stays open: "a""b" gives a"b.
        const char16_t next = i + 1 < aText.size() ? aText[i + 1] : u'\0';
        if (next == u'"') {
          backslashes = 1;  // the doubled quote stands for one literal quote
        } else {
          quoted = false;
        }
      } else {
        quoted = true;
      }
      continue;
    }
    current.append(backslashes, u'\\');
    backslashes = 0;
    current.push_back(c);
  }
  *aStop = i < aText.size() ? i : aText.size();
  return tokens;
}

bqresult ParseUtf8Payload(std::string_view aData, bqICommandLineRunner** aResult) {
  *aResult = nullptr;
  if (aData.size() >= kMaxUtf8Payload) {
    return BQ_ERROR_FAILURE;
  }
  const size_t markerEnd = aData.find('\0');
  if (markerEnd == std::string_view::npos ||
      aData.substr(0, markerEnd) != std::string_view(kMarker, kMarkerLength)) {
    return BQ_ERROR_FAILURE;
  }
  const size_t dirEnd = aData.find('\0', markerEnd + 1);
  if (dirEnd == std::string_view::npos) {
    return BQ_ERROR_FAILURE;
  }
  const std::string_view dir = aData.substr(markerEnd + 1, dirEnd - markerEnd - 1);
  if (dir.empty()) {
    return BQ_ERROR_FAILURE;  // no file has an empty path
  }
  bqCOMPtr<bqIFile> workingDir;
  BQ_TRY(BQ_NewLocalFileFromUTF8(bqCString(dir.data(), dir.size()), getter_AddRefs(workingDir)));
  std::vector<std::string> args;
  // Bytes after the last zero byte belong to no argument.
  for (size_t start = dirEnd + 1;;) {
    const size_t end = aData.find('\0', start);
    if (end == std::string_view::npos) {
      break;
    }
    // Two zero bytes in a row give an empty argument, which is kept.
    args.emplace_back(aData.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) {
    return BQ_ERROR_FAILURE;
  }
  return RunnerFor(args, workingDir, aResult);
}

bqresult ParseUtf16Payload(std::u16string_view aData, bqICommandLineRunner** aResult) {
  *aResult = nullptr;
  if (aData.size() * 2 >= kMaxUtf16PayloadBytes) {
    return BQ_ERROR_FAILURE;
  }
  size_t stop = 0;
  const std::vector<std::u16string> tokens = TokenizeCommandLine(aData, &stop);
  bqCOMPtr<bqIFile> workingDir;
  // A directory needs at least one character after the zero: in "a b", zero, "C:\w" the stop is 3
  // and the directory starts at 4. Without one, the command line gets no working directory.
  if (stop + 1 < aData.size()) {
    const std::u16string_view dir = aData.substr(stop + 1);
    BQ_TRY(BQ_NewLocalFile(bqString(dir.data(), dir.size()), getter_AddRefs(workingDir)));
  }
  std::vector<std::string> args;
  for (const std::u16string& token : tokens) {
    bqCString utf8;
    if (!AppendUtf16AsUtf8(utf8, token.data(), token.size(), 0)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    args.emplace_back(utf8.get(), utf8.Length());
  }
  return RunnerFor(args, workingDir, aResult);
}

bqresult ParseCommandLinePayload(uintptr_t aKind, const void* aData, size_t aSize,
                                 bqICommandLineRunner** aResult) {
  *aResult = nullptr;
  if (aSize && !aData) {
    return BQ_ERROR_FAILURE;
  }
  if (aKind == kUtf8CommandLine) {
    return ParseUtf8Payload(std::string_view(static_cast<const char*>(aData), aSize), aResult);
  }
  if (aKind == kUtf16CommandLine) {
    // The data may sit at any address: the characters are copied out.
    std::u16string text(aSize / 2, u'\0');
    // Halving the size drops an odd last byte, and empty data, whose pointer may be null, is never
    // copied from.
    if (!text.empty()) {
      memcpy(text.data(), aData, text.size() * sizeof(char16_t));
    }
    return ParseUtf16Payload(text, aResult);
  }
  return BQ_ERROR_FAILURE;
}

}  // namespace halvane::remote
