/*
 * Parses logging settings from the command line, the environment and preferences, keeps one log
 * module per name, and turns messages into lines in a file, a ring of four files, or stderr. Init
 * configures a LogState and then publishes it in sLogState; module lookup and printing reach it
 * through State(), which asserts when Init has not run. A message goes from LogPrintV or
 * LogPrintFmtV through a formatting step to WriteLine, which labels, writes, flushes and rotates.
 * Writers share atomics instead of a lock, and a replaced file goes on a release list that the
 * last writer out closes.
 */
#include "kelcom/diagnostics/Logging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/LogState.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/PrintfTarget.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"

namespace halvane {

namespace detail {
namespace {

constexpr size_t kTrimPieceSize = 16384;
// Room for "Unnamed thread " (15 characters), a 64-bit pointer written as "0x" and 16 digits, and
// the terminator: 34 in all.
constexpr size_t kThreadLabelBufferSize = 40;

// Indexed by the numeric log level, Error being 1 and Verbose 5; slot 0 only fills the place of
// Disabled, which WriteLine refuses.
const char kLevelLetters[] = {'\0', 'E', 'W', 'I', 'D', 'V'};

bool IsArgumentWordChar(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') ||
         (aChar >= '0' && aChar <= '9') || aChar == '_';
}

// ':' is left out on purpose: the list parser must decide itself whether it joins a "::" path or
// starts a level.
bool IsModuleWordChar(char aChar) {
  return IsArgumentWordChar(aChar) || aChar == '-' || aChar == '.' || aChar == '*';
}

// aText needs no terminator at aLength, so a name can be cut straight out of a longer list. The
// caller frees the result, which is never null because a failed allocation aborts.
char* CopyText(const char* aText, size_t aLength) {
  auto* copy = static_cast<char*>(malloc(aLength + 1));
  if (!copy) {
    AbortOnOutOfMemory(aLength + 1);
  }
  memcpy(copy, aText, aLength);
  copy[aLength] = '\0';
  return copy;
}

// Takes aFirstLength characters of aFirst and the whole of aSecond with its terminator; the caller
// frees the result.
char* ConcatTexts(const char* aFirst, size_t aFirstLength, const char* aSecond) {
  size_t secondLength = strlen(aSecond);
  auto* text = static_cast<char*>(malloc(aFirstLength + secondLength + 1));
  if (!text) {
    AbortOnOutOfMemory(aFirstLength + secondLength + 1);
  }
  memcpy(text, aFirst, aFirstLength);
  memcpy(text + aFirstLength, aSecond, secondLength + 1);
  return text;
}

// The order of aNames is the priority, and a variable that is set but empty counts as not set, so
// the search goes on to the next name. The result still belongs to the environment and must not be
// freed.
const char* FirstNonEmptyEnv(const char* const* aNames, size_t aCount) {
  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  for (size_t i = 0; i < aCount; ++i) {
    const char* value = runtime.getEnv(aNames[i]);
    if (value && *value) {
      return value;
    }
  }
  return nullptr;
}

// An optional '-' and a decimal integer token of at most 2,147,483,647.
bool ReadSignedInt32(const char*& aCursor, int32_t& aValue) {
  // Works on a copy of the cursor: aCursor and aValue change only on success, so after a false the
  // caller still stands where it was.
  const char* p = aCursor;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') {
    return false;
  }
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the digit run is.
    // The sign comes later, which makes -2,147,483,647 the lowest value accepted.
    if (value > INT32_MAX) {
      return false;
    }
    ++p;
  }
  // Digits running into a word are a word, not a number.
  if (IsModuleWordChar(*p)) {
    return false;
  }
  aValue = int32_t(negative ? -value : value);
  aCursor = p;
  return true;
}

// A printf target over one growable malloc block.
class HeapBufferPrintTarget final : public PrintfTarget {
 public:
  // Frees the block when formatting failed or Finish was not reached; after a successful Finish
  // the pointer is null and nothing happens.
  ~HeapBufferPrintTarget() override { free(mBuffer); }

  // Terminates the text and hands it over; null when a block could not be had.
  char* Finish() {
    if (mFailed) {
      return nullptr;
    }
    // An append can fill the block to its last byte: a first text of 40 bytes gets a block of
    // exactly 40. The terminator then needs a new block. This also gives an empty message a block
    // of its own, so it comes out as "" and not as null.
    if (mCapacity - mUsed <= 1 && !Grow(32)) {
      return nullptr;
    }
    mBuffer[mUsed] = '\0';
    char* text = mBuffer;
    // From here the caller owns the block; without this the destructor would free the text just
    // handed out.
    mBuffer = nullptr;
    return text;
  }

 private:
  bool append(const char* aText, size_t aLength) override {
    // Growing by at least 32 bytes keeps a run of short pieces from allocating once per piece.
    if (aLength >= mCapacity - mUsed && !Grow(aLength > 32 ? aLength : 32)) {
      return false;
    }
    memcpy(mBuffer + mUsed, aText, aLength);
    mUsed += aLength;
    return true;
  }

  // The old block is freed only after its bytes are in the new one. When malloc fails the old
  // block stays for the destructor, and mFailed stays set so that Finish cannot hand out a text
  // with a gap.
  bool Grow(size_t aExtra) {
    size_t capacity = mCapacity + aExtra;
    auto* block = static_cast<char*>(malloc(capacity));
    if (!block) {
      mFailed = true;
      return false;
    }
    if (mBuffer) {
      memcpy(block, mBuffer, mCapacity);
      free(mBuffer);
    }
    mBuffer = block;
    mCapacity = capacity;
    return true;
  }

  char* mBuffer = nullptr;
  size_t mCapacity = 0;
  size_t mUsed = 0;
  bool mFailed = false;
};

}  // namespace

void ScanLoggingArguments(int aArgc, char** aArgv,
                          void (*aConsumer)(char* aSetting, void* aClosure), void* aClosure) {
  if (!aArgv) {
    return;
  }
  // Set when the last argument was a bare "-HLV_LOG" or "-HLV_LOG_FILE", whose value is then
  // expected in the next argument.
  const char* pendingName = nullptr;
  size_t pendingLength = 0;
  for (int i = 1; i < aArgc; ++i) {
    const char* arg = aArgv[i];
    if (!arg) {
      break;
    }
    if (pendingName) {
      if (arg[0] != '-') {
        aConsumer(ConcatTexts(pendingName, pendingLength, arg), aClosure);
        pendingName = nullptr;
        continue;
      }
      // An argument starting with '-' is no value: the waiting name is dropped and this argument
      // is scanned as an option itself. "-HLV_LOG -HLV_LOG_FILE x" therefore yields just
      // "HLV_LOG_FILE=x".
      pendingName = nullptr;
    }
    if (arg[0] != '-') {
      continue;
    }
    // One or two leading dashes are accepted.
    const char* word = arg[1] == '-' ? arg + 2 : arg + 1;
    size_t wordLength = 0;
    while (IsArgumentWordChar(word[wordLength])) {
      ++wordLength;
    }
    // Comparing the length as well keeps longer words that merely begin with HLV_LOG from
    // matching.
    bool isSetting = (wordLength == 7 && strncmp(word, "HLV_LOG", 7) == 0) ||
                     (wordLength == 12 && strncmp(word, "HLV_LOG_FILE", 12) == 0);
    if (!isSetting) {
      continue;
    }
    // "NAME=" is the start of every setting text.
    static const char* const kSettingTexts[] = {"HLV_LOG=", "HLV_LOG_FILE="};
    const char* setting = kSettingTexts[wordLength == 7 ? 0 : 1];
    // One more than the word, to take in the '=' that ends the setting text.
    size_t settingLength = wordLength + 1;
    const char* rest = word + wordLength;
    if (*rest == '\0') {
      pendingName = setting;
      pendingLength = settingLength;
    } else if (*rest == '=') {
      aConsumer(ConcatTexts(setting, settingLength, rest + 1), aClosure);
    }
  }
}

void ParseLogModuleList(const char* aList,
                        void (*aConsumer)(const char* aName, size_t aNameLength, LogLevel aLevel,
                                          int32_t aRawValue, void* aClosure),
                        void* aClosure) {
  if (!aList) {
    return;
  }
  const char* p = aList;
  // Each round reads one item. "foo:4, bar" gives foo with raw value 4, then bar with level Error
  // and raw value 0.
  for (;;) {
    while (*p == ',' || *p == ' ') {
      ++p;
    }
    const char* name = p;
    while (IsModuleWordChar(*p)) {
      ++p;
    }
    // No name character here means the end of the list or a character that cannot start a name;
    // both end the parse.
    if (p == name) {
      return;
    }
    // A companion-library path continues the name across "::" joints.
    while (p[0] == ':' && p[1] == ':' && IsModuleWordChar(p[2])) {
      p += 2;
      while (IsModuleWordChar(*p)) {
        ++p;
      }
    }
    size_t nameLength = size_t(p - name);
    LogLevel level = LogLevel::Error;
    int32_t raw = 0;
    // After the joints above, a single ':' can only introduce a level: "net::dns:5" has the name
    // "net::dns" and the raw value 5.
    if (p[0] == ':' && p[1] != ':') {
      const char* cursor = p + 1;
      int32_t value;
      // When no number can be read, p stays on the ':'. The item is still reported at level Error,
      // but the next round finds no name at the ':' and stops, so "foo:x,bar" never gets to bar.
      if (ReadSignedInt32(cursor, value)) {
        p = cursor;
        level = ToLogLevel(value);
        raw = value;
      }
    }
    aConsumer(name, nameLength, level, raw, aClosure);
  }
}

void ExpandLogFilePath(const char* aName, bool aIsParent, unsigned long aPid,
                       char (&aResult)[kLogFilePathBufferSize]) {
  static const char kSuffix[] = ".hlv_log";
  constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
  size_t length = strlen(aName);
  bool hasSuffix = length >= kSuffixLength && strcmp(aName + length - kSuffixLength, kSuffix) == 0;
  // Stays negative when the name has its suffix and no "%PID", or when snprintf fails; the name is
  // then copied as it is.
  int written = -1;
  if (const char* pidToken = strstr(aName, "%PID")) {
    // With process id 42 in a child process, "log%PID" becomes "log-child.42.hlv_log". Only the
    // first "%PID" is replaced, and pidToken + 4 steps over it. The name goes in as an argument
    // and not as the format, so other percent signs in it stay plain text.
    written =
        snprintf(aResult, sizeof(aResult), "%.*s%s%lu%s%s", int(pidToken - aName), aName,
                 aIsParent ? "-main." : "-child.", aPid, pidToken + 4, hasSuffix ? "" : kSuffix);
  } else if (!hasSuffix) {
    written = snprintf(aResult, sizeof(aResult), "%s%s", aName, kSuffix);
  }
  if (written < 0) {
    snprintf(aResult, sizeof(aResult), "%s", aName);
  }
}

bool TrimFileToTail(const char* aPath, uint32_t aKeepBytes) {
  FILE* in = fopen(aPath, "rb");
  if (!in) {
    return false;
  }
  if (fseek(in, 0, SEEK_END) != 0) {
    fclose(in);
    return false;
  }
  long size = ftell(in);
  if (size < 0 || fseek(in, 0, SEEK_SET) != 0) {
    fclose(in);
    return false;
  }
  // The file is small enough already, which counts as success without touching it.
  if (uint64_t(size) <= aKeepBytes) {
    fclose(in);
    return true;
  }
  uint64_t excess = uint64_t(size) - aKeepBytes;

  // A fresh name beside the log for every try that finds the name taken.
  static const char kNameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t pathLength = strlen(aPath);
  char* tempPath = ConcatTexts(aPath, pathLength, ".tempXXXXXX");
  // Steps over the five characters of ".temp" to the six X's that every try overwrites.
  char* letters = tempPath + pathLength + 5;
  FILE* out = nullptr;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    uint8_t random[6];
    if (!GenerateRandomBytesFromOS(random, sizeof(random))) {
      break;
    }
    for (size_t i = 0; i < sizeof(random); ++i) {
      letters[i] = kNameChars[random[i] % (sizeof(kNameChars) - 1)];
    }
    // The "x" makes fopen fail when the file exists, so another file is never overwritten. Only
    // that failure is worth another name; others, such as a missing permission, end the tries.
    out = fopen(tempPath, "wbx");
    if (!out && errno != EEXIST) {
      break;
    }
  }
  if (!out) {
    free(tempPath);
    fclose(in);
    return false;
  }

  char piece[kTrimPieceSize + 1];
  uint64_t skipped = 0;
  bool failed = false;
  // fgets stops after a newline or after 16384 characters, so a piece is a whole line unless the
  // line is longer than that.
  while (fgets(piece, sizeof(piece), in)) {
    size_t length = strlen(piece);
    // Pieces are dropped whole until at least the excess is gone, so the result can be smaller
    // than aKeepBytes but not larger. With lines of 30, 30 and 40 bytes and 60 to keep, the excess
    // is 40: both 30s go and 40 bytes stay.
    if (skipped < excess) {
      skipped += length;
      continue;
    }
    if (fwrite(piece, 1, length, out) != length) {
      failed = true;
      break;
    }
  }
  // fgets returns null for a read error as well as for the end of the file; without this check a
  // half-read log would replace the whole one.
  if (ferror(in)) {
    failed = true;
  }
  // Both streams are closed before the replacement, because Windows does not replace a file that
  // is held open without delete sharing. Closing the output also flushes it, so a full disk may
  // show up only there.
  fclose(in);
  if (fclose(out) != 0) {
    failed = true;
  }
  if (failed || !ReplaceFileA(aPath, tempPath, nullptr, 0, nullptr, nullptr)) {
    remove(tempPath);
    free(tempPath);
    return false;
  }
  free(tempPath);
  return true;
}

// The entry owns a copy of the key, so callers may look up with a temporary text.
LogModuleEntry::LogModuleEntry(const char* aKey) : mName(CopyText(aKey, strlen(aKey))) {}

LogModuleEntry::LogModuleEntry(LogModuleEntry&& aOther) noexcept
    : mName(aOther.mName), mModule(aOther.mModule) {
  // The source is emptied so that its destructor does not free the name that now belongs to this
  // entry.
  aOther.mName = nullptr;
  aOther.mModule = nullptr;
}

// Frees just the key. The module has its own copy of the name and outlives the entry, since
// handles keep pointers to it; LogState's destructor deletes it.
LogModuleEntry::~LogModuleEntry() { free(mName); }

bool LogModuleEntry::KeyEquals(KeyTypePointer aKey) const { return strcmp(mName, aKey) == 0; }

// Must give equal texts equal hashes, in step with KeyEquals, which compares byte by byte and by
// case. Reading unsigned bytes keeps the result the same whether plain char is signed or not, and
// the unsigned multiplication wraps by definition.
uint32_t LogModuleEntry::HashKey(KeyTypePointer aKey) {
  uint32_t hash = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aKey); *p; ++p) {
    hash = (((hash << 5) | (hash >> 27)) ^ *p) * 0x9E3779B9u;
  }
  return hash;
}

// Collects the option items while the module list is parsed, so that Configure can settle how they
// combine afterwards, whatever their order in the list.
struct LogState::Options {
  LogState* mState;
  bool mShouldAppend = false;
  bool mAddTimestamp = false;
  bool mIsSync = false;
  bool mIsRaw = false;
  bool mPrependHeader = false;
  bool mCaptureProfilerStacks = false;
  bool mCaptureJSStacks = false;
  // The size in bytes at which one file of the ring is left for the next; 0 means no rotation.
  int32_t mRotate = 0;
  uint32_t mMaxSize = 0;
};

// The thread that builds the state is the one whose lines are labelled "Main Thread".
LogState::LogState() : mMainThread(GetDiagnosticsRuntime().currentThread()) {}

LogState::~LogState() {
  // The current file takes the same way out as replaced ones, so the one call below closes
  // everything. No writer may be active by now.
  if (LogFile* out = mOutFile.exchange(nullptr)) {
    PushToRelease(out);
  }
  ReleaseFiles(mToReleaseFile.exchange(nullptr));
  for (auto iter = mModules.Iter(); !iter.Done(); iter.Next()) {
    LogModuleEntry* entry = iter.Get();
    if (entry->mModule) {
      // The module's name was made by CopyText and needs free, while the module itself came from
      // new. Pointers handed out by GetModule are dead after this.
      free(entry->mModule->mName);
      delete entry->mModule;
    }
  }
}

void LogState::ApplyLogOption(const char* aName, size_t aNameLength, LogLevel aLevel,
                              int32_t aRawValue, void* aClosure) {
  auto* options = static_cast<Options*>(aClosure);
  auto is = [&](const char* aOption) {
    return strlen(aOption) == aNameLength && strncmp(aName, aOption, aNameLength) == 0;
  };
  // Option names come before module names, so a module called "sync" or "raw" cannot get its level
  // through this list.
  if (is("append")) {
    options->mShouldAppend = true;
  } else if (is("timestamp")) {
    options->mAddTimestamp = true;
  } else if (is("sync")) {
    options->mIsSync = true;
  } else if (is("raw")) {
    options->mIsRaw = true;
  } else if (is("prependheader")) {
    options->mPrependHeader = true;
  } else if (is("profilerstacks")) {
    options->mCaptureProfilerStacks = true;
  } else if (is("jsstacks")) {
    options->mCaptureJSStacks = true;
  } else if (is("rotate")) {
    // The value is a total in units of 1,048,576 bytes, shared by the four files of the ring:
    // "rotate:10" is 10,485,760 bytes, and the shift by 2 gives 2,621,440 for each file. That
    // shift also clears the sign bit, so the result is never negative.
    options->mRotate = int32_t((uint32_t(aRawValue) << 20) >> 2);
  } else if (is("maxsize")) {
    // In the same unit, but not divided: "maxsize:10" is 10,485,760 bytes.
    options->mMaxSize = uint32_t(aRawValue) << 20;
  } else {
    // aName points into the list and ends at aNameLength without a terminator. The table is used
    // without its lock here, which holds because Init publishes the state only after Configure has
    // returned.
    char* name = CopyText(aName, aNameLength);
    options->mState->GetModuleWithLock(name)->SetLevel(aLevel);
    free(name);
  }
}

void LogState::Configure(int aArgc, char** aArgv) {
  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  // Command-line settings go into the environment first, so that they replace a variable of the
  // same name and the reading below has just one source.
  ScanLoggingArguments(
      aArgc, aArgv,
      [](char* aSetting, void*) {
        // The environment keeps the text, so it is never freed.
        if (!GetDiagnosticsRuntime().setEnv(aSetting)) {
          // The environment did not take the text, so it is still ours to free.
          free(aSetting);
        }
      },
      nullptr);

  Options options;
  options.mState = this;
  static const char* const kModuleVariables[] = {"HLV_LOG", "HLV_LOG_MODULES",
                                                 "KERNTIME_LOG_MODULES"};
  // The variables are alternatives and are not merged: a non-empty HLV_LOG hides the other two.
  if (const char* modules = FirstNonEmptyEnv(kModuleVariables, 3)) {
    ParseLogModuleList(modules, ApplyLogOption, &options);
  }

  // Has to be set before the lines below and before OpenFile, which all decide by it.
  mRotate = options.mRotate;
  // Rotation turns timestamps on even when the list does not ask for them.
  mAddTimestamp = options.mAddTimestamp || mRotate > 0;
  mIsSync = options.mIsSync;
  mIsRaw = options.mIsRaw;
  mCaptureProfilerStacks = options.mCaptureProfilerStacks;
  mCaptureJSStacks = options.mCaptureJSStacks;
  // The size limit counts just for a single file that is appended to; rotation has its own limit,
  // and without append the file starts empty.
  uint32_t maxSize = mRotate > 0 || !options.mShouldAppend ? 0 : options.mMaxSize;
  bool prependHeader = options.mPrependHeader && mRotate <= 0;

  static const char* const kFileVariables[] = {"HLV_LOG_FILE", "KERNTIME_LOG_FILE"};
  if (const char* logFile = FirstNonEmptyEnv(kFileVariables, 2)) {
    ExpandLogFilePath(logFile, runtime.isParentProcess(), runtime.processId(), mOutFilePath);
    if (mRotate > 0) {
      // Clears the single file and the numbered ones of an earlier run; otherwise old files with
      // higher numbers would stand beside the new ring until it reached them.
      remove(mOutFilePath);
      for (uint32_t i = 0; i < kRotateFilesNumber; ++i) {
        char numbered[kLogFilePathBufferSize + 16];
        snprintf(numbered, sizeof(numbered), "%s.%u", mOutFilePath, i);
        remove(numbered);
      }
    }
    mOutFile = OpenFile(options.mShouldAppend, mOutFileNum, maxSize);
    // Set even when the file could not be opened: lines then go to stderr, and SetLogFilePath
    // still changes nothing.
    mSetFromEnv = true;
  }

  // Calls WriteLine directly, since LogPrintf would go through State(), and Init has not published
  // this state yet. The prefix sets this run apart from earlier text in an appended file.
  if (prependHeader && runtime.isParentProcess()) {
    static const char kOpening[] = "Opening log\n";
    WriteLine("Logger", LogLevel::Info, "\n***\n\n", kOpening, sizeof(kOpening) - 1);
  }
}

// Creates the module when the name is new; the same name gives the same pointer from then on.
LogModule* LogState::GetModule(const char* aName) {
  detail::MutexAutoLock lock(mModulesLock);
  LogModule* module = GetModuleWithLock(aName);
  return module;
}

void LogState::CollectCompanionModules(bqTArray<std::pair<LogModule*, LogLevel>>& aModules) {
  detail::MutexAutoLock lock(mModulesLock);
  for (auto iter = mModules.Iter(); !iter.Done(); iter.Next()) {
    LogModule* module = iter.Get()->mModule;
    if (module && strstr(module->Name(), "::")) {
      aModules.AppendElement(std::make_pair(module, module->Level()));
    }
  }
}

// The caller holds mModulesLock, or is Configure, which no other thread can see yet. A null
// mModule marks an entry that PutEntry has just added.
LogModule* LogState::GetModuleWithLock(const char* aName) {
  LogModuleEntry* entry = mModules.PutEntry(aName);
  if (!entry->mModule) {
    entry->mModule = new LogModule(CopyText(aName, strlen(aName)));
  }
  return entry->mModule;
}

LogFile* LogState::OpenFile(bool aShouldAppend, uint32_t aFileNum, uint32_t aMaxSize) {
  FILE* file;
  if (mRotate > 0) {
    char numbered[kLogFilePathBufferSize + 16];
    snprintf(numbered, sizeof(numbered), "%s.%u", mOutFilePath, aFileNum);
    // The ring can come round to a number whose previous stream is not closed yet (it closes
    // only when no line is being written). Truncating the same file would let that stream's
    // last buffered lines land in the middle of the new one, so the new file is a new one.
    remove(numbered);
    file = fopen(numbered, "w");
  } else {
    // Trims to half the limit, so a file starts with room to grow: a limit of 10,485,760 bytes
    // keeps the last 5,242,880. The size is checked only here, at opening, and a failed trim just
    // means appending to the full file.
    if (aShouldAppend && aMaxSize > 0) {
      TrimFileToTail(mOutFilePath, aMaxSize / 2);
    }
    file = fopen(mOutFilePath, aShouldAppend ? "a" : "w");
  }
  if (!file) {
    // Null becomes mOutFile, and WriteLine then falls back to stderr.
    return nullptr;
  }
  return new LogFile{file, aFileNum};
}

void LogState::PushToRelease(LogFile* aFile) {
  LogFile* head = mToReleaseFile.load();
  do {
    // A failed exchange reloads head, so the link has to be set again on every try.
    aFile->mNextToRelease = head;
  } while (!mToReleaseFile.compare_exchange_weak(head, aFile));
}

void LogState::ReleaseFiles(LogFile* aList) {
  while (aList) {
    // The link is read before the node that holds it is deleted. Callers take the list out of its
    // atomic first, so no other thread walks it.
    LogFile* next = aList->mNextToRelease;
    fclose(aList->mFile);
    delete aList;
    aList = next;
  }
}

void LogState::SetLogFilePath(const char* aPath) {
  // A path from the environment or the command line wins over one set later.
  if (mSetFromEnv) {
    return;
  }
  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  char expanded[kLogFilePathBufferSize];
  ExpandLogFilePath(aPath ? aPath : "", runtime.isParentProcess(), runtime.processId(), expanded);
  memcpy(mOutFilePath, expanded, sizeof(expanded));

  FILE* file;
  if (mRotate > 0) {
    char numbered[kLogFilePathBufferSize + 16];
    snprintf(numbered, sizeof(numbered), "%s.%d", mOutFilePath, 0);
    file = fopen(numbered, "w");
  } else {
    file = fopen(mOutFilePath, "w");
  }
  LogFile* newFile = file ? new LogFile{file, 0} : nullptr;
  // Must match the number in the new LogFile: rotation moves on only when mOutFileNum equals the
  // number of the file just written.
  mOutFileNum = 0;
  if (LogFile* old = mOutFile.exchange(newFile)) {
    PushToRelease(old);
    // The line's release step closes the old file once no writer can still be using it.
    static const char kFlushing[] = "Flushing old log files\n";
    WriteLine("Logger", LogLevel::Info, "", kFlushing, sizeof(kFlushing) - 1);
  }
}

void LogState::ApplyLoggingPref(const char* aName) {
  static const char kPrefix[] = "logging.";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  if (!aName || strncmp(aName, kPrefix, kPrefixLength) != 0) {
    return;
  }
  const DiagnosticsPreferenceHooks& prefs = GetDiagnosticsPreferenceHooks();
  // Names that begin this way are settings and never modules; one that matches nothing below is
  // ignored.
  if (strncmp(aName, "logging.config", 14) == 0) {
    if (strcmp(aName, "logging.config.LOG_FILE") == 0) {
      char* value = nullptr;
      if (!prefs.getString(aName, &value) || !value || !*value) {
        // The read may have succeeded with an empty text, which still has to be freed; free
        // accepts null for the other cases.
        free(value);
        SetLogFilePath(nullptr);
        return;
      }
      // Adds the process id so that processes sharing the preference do not write to one file:
      // "log" becomes "log%PID", which expands to "log-main.42.hlv_log" in a parent process with
      // id 42.
      if (!strstr(value, "%PID")) {
        char* withPid = ConcatTexts(value, strlen(value), "%PID");
        free(value);
        value = withPid;
      }
      SetLogFilePath(value);
      free(value);
      return;
    }
    static const struct {
      const char* mName;
      void (LogState::*mSetter)(bool);
    } kFlags[] = {
        {"logging.config.add_timestamp", &LogState::SetAddTimestamp},
        {"logging.config.sync", &LogState::SetIsSync},
        {"logging.config.profilerstacks", &LogState::SetCaptureProfilerStacks},
    };
    for (const auto& flag : kFlags) {
      if (strcmp(aName, flag.mName) == 0) {
        bool on = false;
        // A preference that is missing or of another type switches the flag off, even if the
        // module list had switched it on.
        if (!prefs.getBool(aName, &on)) {
          on = false;
        }
        (this->*flag.mSetter)(on);
      }
    }
    return;
  }

  // Stays in force when the preference is gone or its text is no known level, so clearing a
  // preference silences the module.
  LogLevel level = LogLevel::Disabled;
  int32_t number;
  char* text = nullptr;
  if (prefs.getInt(aName, &number)) {
    level = ToLogLevel(number);
  } else if (prefs.getString(aName, &text) && text) {
    static const char* const kLevelNames[] = {"error", "warning", "info", "debug", "verbose"};
    for (size_t i = 0; i < 5; ++i) {
      if (strcasecmp(text, kLevelNames[i]) == 0) {
        // The names start at Error, which is 1, hence the added one: "info" is at index 2 and
        // gives level 3.
        level = LogLevel(i + 1);
      }
    }
  }
  free(text);
  // The rest of the name after "logging." is the module. It is created if need be, so a level can
  // be set before code first asks for the module.
  GetModule(aName + kPrefixLength)->SetLevel(level);
}

// Copies the whole path or nothing: a buffer without room for the terminator gets 0 and stays
// untouched. The length returned leaves out the terminator.
size_t LogState::CopyLogFilePath(char* aBuffer, size_t aSize) const {
  size_t length = strlen(mOutFilePath);
  if (!aBuffer || aSize < length + 1) {
    return 0;
  }
  memcpy(aBuffer, mOutFilePath, length + 1);
  return length;
}

void LogState::PrintLine(const char* aName, LogLevel aLevel, const char* aFormat, va_list aArgs) {
  char buffer[kLogLineBufferSize];
  va_list copy;
  // The first formatting uses up aArgs, so the second one for long messages needs its own copy.
  va_copy(copy, aArgs);
  FixedBufferPrintfTarget target(buffer, sizeof(buffer));
  bool ok = target.vprint(aFormat, aArgs);
  if (!ok) {
    // The format could not be processed, so its own text is logged, cut at 1023 characters, and
    // the line is not lost.
    snprintf(buffer, sizeof(buffer), "%s", aFormat);
    WriteLine(aName, aLevel, "", buffer, strlen(buffer));
  } else if (target.emitted() >= kLogLineBufferSize - 1) {
    char* text = PrintfIntoHeapText(aFormat, copy);
    if (text) {
      WriteLine(aName, aLevel, "", text, strlen(text));
      free(text);
    } else {
      // Without the room for the whole message its first 1023 characters still get out.
      WriteLine(aName, aLevel, "", buffer, strlen(buffer));
    }
  } else {
    WriteLine(aName, aLevel, "", buffer, target.emitted());
  }
  va_end(copy);
}

void LogState::PrintFmtLine(const char* aName, LogLevel aLevel, fmt::string_view aFormat,
                            fmt::format_args aArgs) {
  char buffer[kLogLineBufferSize];
  auto result = fmt::vformat_to_n(buffer, kLogLineBufferSize - 1, aFormat, aArgs);
  // size is the length of the full message, even when less was written, so it tells both whether
  // the text was cut and how much room it needs.
  size_t length = result.size;
  if (length <= kLogLineBufferSize - 1) {
    buffer[length] = '\0';
    WriteLine(aName, aLevel, "", buffer, length);
    return;
  }
  auto* text = static_cast<char*>(calloc(length + 1, 1));
  if (!text) {
    AbortOnOutOfMemory(length + 1);
  }
  // Unlike a va_list, the fmt arguments can be read twice. The zeroed extra byte from calloc is
  // the terminator.
  fmt::vformat_to_n(text, length, aFormat, aArgs);
  WriteLine(aName, aLevel, "", text, length);
  free(text);
}

namespace {

// Appends text to a line being built; false once the line is full.
class LineBuilder {
 public:
  LineBuilder(char* aBuffer, size_t aSize) : mCursor(aBuffer), mEnd(aBuffer + aSize) {}
  // Copies the whole text or none of it, so a failure leaves no half piece behind.
  bool Append(const char* aText, size_t aLength) {
    if (size_t(mEnd - mCursor) < aLength) {
      return false;
    }
    memcpy(mCursor, aText, aLength);
    mCursor += aLength;
    return true;
  }
  // A null text reads "(null)", as the C library's printf gives it.
  bool Append(const char* aText) {
    if (!aText) {
      aText = "(null)";
    }
    return Append(aText, strlen(aText));
  }
  bool Append(char aChar) { return Append(&aChar, 1); }
  bool AppendDecimal(long aValue) {
    char digits[24];
    char* start = digits + sizeof(digits);
    // Negating as unsigned also works for the lowest long, which has no positive counterpart; -5
    // gives 5.
    unsigned long magnitude = aValue < 0 ? 0ul - (unsigned long)aValue : (unsigned long)aValue;
    // Digits are made from the last to the first, so they fill the array from its end. The loop
    // runs at least once, which gives "0" for zero.
    do {
      *--start = char('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (aValue < 0) {
      *--start = '-';
    }
    return Append(start, size_t(digits + sizeof(digits) - start));
  }
  char* mCursor;
  char* mEnd;
};

}  // namespace

// "[<process> <pid>: <thread>]: <level>/<module> <message>", built in one buffer and written
// with one call; false (nothing written) when it does not fit the buffer.
static bool WritePlainLine(FILE* aOut, const char* aPrefix, const char* aProcessLabel,
                           long aPid, const char* aThreadLabel, char aLetter,
                           const char* aName, const char* aMessage, size_t aLength,
                           bool aAddNewline) {
  // 256 bytes beyond a message from the stack buffer, for prefix, labels and module name.
  char line[kLogLineBufferSize + 256];
  LineBuilder builder(line, sizeof(line));
  // The && chain stops at the first piece that does not fit. strnlen ends the message at an
  // embedded zero byte, just as "%s" does in the fallback.
  const bool built = builder.Append(aPrefix) && builder.Append('[') &&
                     builder.Append(aProcessLabel) && builder.Append(' ') &&
                     builder.AppendDecimal(aPid) && builder.Append(": ", 2) &&
                     builder.Append(aThreadLabel) && builder.Append("]: ", 3) &&
                     builder.Append(aLetter) && builder.Append('/') && builder.Append(aName) &&
                     builder.Append(' ') && builder.Append(aMessage, strnlen(aMessage, aLength)) &&
                     (!aAddNewline || builder.Append('\n'));
  if (!built) {
    // Nothing has reached aOut yet, so the caller can print the full line another way without
    // doubling a part.
    return false;
  }
  // A short write is what fprintf would have left too; the line is not retried.
  (void)fwrite(line, 1, size_t(builder.mCursor - line), aOut);
  return true;
}

void LogState::WriteLine(const char* aName, LogLevel aLevel, const char* aPrefix,
                         const char* aMessage, size_t aLength) {
  int32_t level = int32_t(aLevel);
  const DiagnosticsProfilerHooks& profiler = GetDiagnosticsProfilerHooks();
  if (profiler.wantsMarkers()) {
    // Checked before the marker is added, so the profiler never gets a level above Verbose.
    if (level > int32_t(LogLevel::Verbose)) {
      HLV_CRASH("Unexpected log level");
    }
    profiler.addLogMarker(aName, aLevel, aMessage, CaptureProfilerStacks());
  }
  // Disabled and values outside the range stop here, which keeps the index into kLevelLetters
  // below within the table.
  if (level < int32_t(LogLevel::Error) || level > int32_t(LogLevel::Verbose)) {
    HLV_CRASH("Invalid log level.");
  }

  // A message that already ends its line gets no second newline. The test for length 0 comes first
  // because an empty message has no last character to read.
  const char* newline = aLength == 0 || aMessage[aLength - 1] != '\n' ? "\n" : "";

  // Counted before mOutFile is read; the other way round, the file could be swapped out and closed
  // before this writer shows in the count.
  mPrintEntryCount.fetch_add(1);
  LogFile* outFile = mOutFile.load();
  FILE* out = outFile ? outFile->mFile : stderr;

  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  const void* thread = runtime.currentThread();
  const char* threadLabel;
  char threadBuffer[kThreadLabelBufferSize];
  if (thread == mMainThread) {
    threadLabel = "Main Thread";
  } else if (const char* name = runtime.threadName(thread)) {
    threadLabel = name;
  } else {
    snprintf(threadBuffer, sizeof(threadBuffer), "Unnamed thread %p", thread);
    threadLabel = threadBuffer;
  }
  const char* processLabel = bqDebugService::GetProcessLabel();
  long pid = long(runtime.processId());
  char letter[2] = {kLevelLetters[level], '\0'};

  // Timestamps come before raw, so the raw option shows only while timestamps are off.
  if (AddTimestamp()) {
    KTExplodedTime now;
    KT_ExplodeTime(runtime.now(), KT_GMTParameters, &now);
    // The exploded month counts from 0, hence the added one.
    fprintf_stderr(out, "%s%04d-%02d-%02d %02d:%02d:%02d.%06d UTC - [%s %ld: %s]: %s/%s %s%s",
                   aPrefix, now.year, now.month + 1, now.mday, now.hour, now.min, now.sec, now.usec,
                   processLabel, pid, threadLabel, letter, aName, aMessage, newline);
  } else if (mIsRaw) {
    fprintf_stderr(out, "%s%s%s", aPrefix, aMessage, newline);
  } else if (!WritePlainLine(out, aPrefix, processLabel, pid, threadLabel, letter[0], aName,
                             aMessage, aLength, *newline != '\0')) {
    fprintf_stderr(out, "%s[%s %ld: %s]: %s/%s %s%s", aPrefix, processLabel, pid, threadLabel,
                   letter, aName, aMessage, newline);
  }

  // Without the flush, a crash would lose the lines still in the stream's buffer.
  if (IsSync()) {
    fflush(out);
  }

  // stderr is not rotated. The position is taken after the write, so a file passes the limit by up
  // to one line before the next begins.
  if (mRotate > 0 && outFile) {
    long position = ftell(out);
    if (position > mRotate) {
      uint32_t fileNum = outFile->mFileNum;
      // The ring runs 0, 1, 2, 3 and back to 0, where the oldest file is replaced.
      uint32_t nextFileNum = (fileNum + 1) % kRotateFilesNumber;
      // Only the thread that moves the number on opens the next file.
      if (mOutFileNum.compare_exchange_strong(fileNum, nextFileNum)) {
        LogFile* next = OpenFile(false, nextFileNum, 0);
        LogFile* previous = mOutFile.exchange(next);
        if (previous) {
          // Not closed here, as other threads may still be writing to it.
          PushToRelease(previous);
        }
      }
    }
  }

  // The writer that brings the count back to zero takes the whole list in one exchange, so two
  // threads never close the same file.
  if (mPrintEntryCount.fetch_sub(1) == 1) {
    ReleaseFiles(mToReleaseFile.exchange(nullptr));
  }
}

}  // namespace detail

namespace {
std::atomic<detail::LogState*> sLogState{nullptr};

detail::LogState& State() {
  // Pairs with the release store in Init: a thread that sees the pointer also sees the finished
  // configuration.
  detail::LogState* state = sLogState.load(std::memory_order_acquire);
  HLV_RELEASE_ASSERT(state, "logging is used before LogModuleManager::Init");
  return *state;
}
}  // namespace

void LogModule::SetLevel(LogLevel aLevel) {
  // Relaxed is enough because no other data is published through the level; a thread may go by the
  // old level for a moment.
  mLevel.store(int32_t(aLevel), std::memory_order_relaxed);
  // Modules with "::" in their name belong to the companion library, whose logger keeps its own
  // levels.
  if (strstr(mName, "::")) {
    GetDiagnosticsCompanionHooks().setCompanionLogLevel(mName, aLevel);
  }
}

LogModule* LazyLogModuleHandle::get() {
  LogModule* module = mModule.load(std::memory_order_acquire);
  if (!module) {
    // Threads that race here all store the same pointer, because GetModule keeps one module per
    // name. The first use must come after Init.
    module = LogModuleManager::GetModule(mName);
    mModule.store(module, std::memory_order_release);
  }
  return module;
}

void LogModuleManager::Init(int aArgc, char** aArgv) {
  // Later calls do nothing and their arguments are ignored.
  if (sLogState.load(std::memory_order_acquire)) {
    return;
  }
  auto* state = new detail::LogState();
  state->Configure(aArgc, aArgv);
  sLogState.store(state, std::memory_order_release);
}

LogModule* LogModuleManager::GetModule(const char* aName) { return State().GetModule(aName); }

void LogModuleManager::ForwardCompanionLevels() {
  bqTArray<std::pair<LogModule*, LogLevel>> modules;
  State().CollectCompanionModules(modules);
  // Outside the modules' lock: the logger takes its own.
  for (const auto& [module, level] : modules) {
    GetDiagnosticsCompanionHooks().setCompanionLogLevel(module->Name(), level);
  }
}

void LogModuleManager::SetLogFilePath(const char* aPath) { State().SetLogFilePath(aPath); }

size_t LogModuleManager::CopyLogFilePath(char* aBuffer, size_t aSize) {
  return State().CopyLogFilePath(aBuffer, aSize);
}

// Fixed in Configure and so a plain bool; the three switches below are atomics, since they can
// change while other threads write lines.
bool LogModuleManager::CaptureJSStacks() { return State().CaptureJSStacks(); }
void LogModuleManager::SetAddTimestamp(bool aOn) { State().SetAddTimestamp(aOn); }
void LogModuleManager::SetIsSync(bool aOn) { State().SetIsSync(aOn); }
void LogModuleManager::SetCaptureProfilerStacks(bool aOn) { State().SetCaptureProfilerStacks(aOn); }

void LoggingPrefObserver::ApplyLoggingPref(const char* aName) { State().ApplyLoggingPref(aName); }

// Does not check the module's level; that is up to the caller, as LogTextToModule does with
// ShouldLog.
void LogPrintV(LogModule* aModule, LogLevel aLevel, const char* aFormat, va_list aArgs) {
  State().PrintLine(aModule->Name(), aLevel, aFormat, aArgs);
}

void LogPrintf(LogModule* aModule, LogLevel aLevel, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  LogPrintV(aModule, aLevel, aFormat, args);
  va_end(args);
}

void detail::LogPrintFmtV(LogModule* aModule, LogLevel aLevel, fmt::string_view aFormat,
                          fmt::format_args aArgs) {
  State().PrintFmtLine(aModule->Name(), aLevel, aFormat, aArgs);
}

void LogTextToModule(const char* aName, LogLevel aLevel, const char* aText) {
  LogModule* module = LogModuleManager::GetModule(aName);
  if (module->ShouldLog(aLevel)) {
    // The text goes in as an argument, so percent signs in it are not taken for conversions.
    LogPrintf(module, aLevel, "%s", aText);
  }
}

// Uses up aArgs. The caller frees the result, which is null when formatting or memory fails; a
// partly filled block is then freed with the target.
char* PrintfIntoHeapText(const char* aFormat, va_list aArgs) {
  detail::HeapBufferPrintTarget target;
  if (!target.vprint(aFormat, aArgs)) {
    return nullptr;
  }
  return target.Finish();
}

}  // namespace halvane
