/*
 * Parses, edits and writes INI text held as a table of sections, where a section owns a linked
 * list of keys in insertion order and an index pointing into that list. Parsed lines and SetValue
 * both end in SetValueChars, which checks the names and keeps head, tail and index in step;
 * RemoveValue is the other place that relinks nodes. ParseFile reads the whole file and hands it
 * to ParseText, which turns UTF-16LE into UTF-8 before the line parser sees it. WriteFile builds
 * the full text first, then swaps it in through a temporary file. A section is made with its first
 * key and goes with its last.
 */
#include "kelcom/containers/bqINIParser.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

namespace detail {

uint32_t INISectionKey::HashKey(KeyTypePointer aKey) {
  // FNV-1a over the bytes of the name.
  uint32_t hash = 2166136261u;
  for (const char* p = aKey->BeginReading(); p != aKey->EndReading(); ++p) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the high bits, and the
    // product wraps modulo 2^32. The name "a" gives (2166136261 ^ 97) * 16777619 = 0xE40C292C.
    // INIKeyRef hashes through here too.
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return hash;
}

}  // namespace detail

namespace {

// Names and values are stored as terminated texts, so a zero character can never be part of one.
bool ContainsAny(const bqACString& aText, const char* aSet, size_t aSetLength) {
  for (const char* p = aText.BeginReading(); p != aText.EndReading(); ++p) {
    // Zero is tested by itself because aSetLength counts only the listed characters, not the
    // literal's terminator.
    if (*p == '\0' || memchr(aSet, *p, aSetLength)) {
      return true;
    }
  }
  return false;
}

bool IsValidSection(const bqACString& aSection) {
  return !aSection.IsEmpty() && !ContainsAny(aSection, "\r\n[]", 4);
}

bool IsValidKey(const bqACString& aKey) {
  return !aKey.IsEmpty() && !ContainsAny(aKey, "\r\n=", 3);
}

// An empty value passes, unlike an empty section name or key.
bool IsValidValue(const bqACString& aValue) { return !ContainsAny(aValue, "\r\n", 2); }

// Text read as 16-bit units is held to the 16-bit string limit, with that limit's stop.
void CheckWideLength(size_t aLength) {
  constexpr uint32_t kMax = bqTSubstring<char16_t>::kMax;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
}

bool IsBlank(char aChar) { return aChar == ' ' || aChar == '\t'; }
bool IsLineBreak(char aChar) { return aChar == '\r' || aChar == '\n'; }

// Windows error to result code, as the local-file object maps them.
bqresult ResultFromWinError(DWORD aError) {
  switch (aError) {
    case ERROR_SUCCESS:
      return BQ_OK;
    case ERROR_INVALID_FUNCTION:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_HARDWARE_ERROR:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return BQ_ERROR_FILE_DEVICE_FAILURE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return BQ_ERROR_FILE_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_CANNOT_MAKE:
    case ERROR_CONTENT_BLOCKED:
      return BQ_ERROR_FILE_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
    case ERROR_ARENA_TRASHED:
    case ERROR_INVALID_BLOCK:
      return BQ_ERROR_FILE_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return BQ_ERROR_OUT_OF_MEMORY;
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DIR_NOT_EMPTY:
      return BQ_ERROR_FILE_DIR_NOT_EMPTY;
    case ERROR_WRITE_PROTECT:
      return BQ_ERROR_FILE_READ_ONLY;
    case ERROR_NOT_READY:
      return BQ_ERROR_FILE_DEVICE_TEMPORARY_FAILURE;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return BQ_ERROR_FILE_IS_LOCKED;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return BQ_ERROR_FILE_NO_DEVICE_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return BQ_ERROR_FILE_ALREADY_EXISTS;
    case ERROR_INVALID_NAME:
      return BQ_ERROR_FILE_INVALID_PATH;
    case ERROR_FILENAME_EXCED_RANGE:
      return BQ_ERROR_FILE_NAME_TOO_LONG;
    case ERROR_DIRECTORY:
      return BQ_ERROR_FILE_NOT_DIRECTORY;
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return BQ_ERROR_FILE_FS_CORRUPTED;
    default:
      // An unlisted error keeps its low 16 bits under a fixed upper half: error 87 (0x57) becomes
      // 0x80710057.
      return static_cast<bqresult>(0x80710000u | (aError & 0xFFFFu));
  }
}

// Owns one file handle and closes it on scope exit. Copying is deleted because two owners would
// close the same handle twice.
class AutoFileHandle {
 public:
  explicit AutoFileHandle(HANDLE aHandle) : mHandle(aHandle) {}
  ~AutoFileHandle() {
    if (IsValid()) {
      CloseHandle(mHandle);
    }
  }
  AutoFileHandle(const AutoFileHandle&) = delete;
  AutoFileHandle& operator=(const AutoFileHandle&) = delete;

  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so a null test alone would take
  // a failed open for a good handle.
  bool IsValid() const { return mHandle != INVALID_HANDLE_VALUE && mHandle != nullptr; }
  HANDLE get() const { return mHandle; }

 private:
  HANDLE mHandle;
};

// The whole file at aPath into aResult. Stands in for the cached whole-file read of the local-file
// object until that exists; a failure leaves aResult empty.
bqresult ReadWholeFile(const char16_t* aPath, bqCString& aResult) {
  aResult.Truncate();
  // Sharing only for reading keeps writers out while the file is read. If another process already
  // has it open for writing, the open fails with a sharing violation, which maps to
  // BQ_ERROR_FILE_IS_LOCKED.
  AutoFileHandle file(CreateFileW(reinterpret_cast<LPCWSTR>(aPath), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) {
    return ResultFromWinError(GetLastError());
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) {
    // The error code is taken while the return value is built, before the destructor of file calls
    // CloseHandle and could change it.
    return ResultFromWinError(GetLastError());
  }
  // The 64-bit size is checked against the string limit before it is narrowed to 32 bits below;
  // narrowed first, a size just over 4 GB would look small.
  if (size.QuadPart < 0 || uint64_t(size.QuadPart) > bqACString::kMax) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  const uint32_t expected = uint32_t(size.QuadPart);
  // An empty file is a success with an empty result. It must leave here, since a zero from
  // OpenBulkWrite below is taken as failure.
  if (expected == 0) {
    return BQ_OK;
  }
  bqresult rv = BQ_OK;
  if (aResult.OpenBulkWrite(expected, 0, ShrinkPolicy::kKeepCapacity, &rv) == 0) {
    return BQ_FAILED(rv) ? rv : BQ_ERROR_OUT_OF_MEMORY;
  }
  char* data = aResult.BulkWriteData();
  // The file may have shrunk since its size was taken: stop at its end.
  uint32_t filled = 0;
  // ReadFile may deliver fewer bytes than asked, so the loop goes on from data + filled until the
  // expected size is reached.
  while (filled < expected) {
    DWORD got = 0;
    if (!ReadFile(file.get(), data + filled, expected - filled, &got, nullptr)) {
      // The error is saved before the string is closed, as later calls may overwrite the thread's
      // last error. Closing at 0 drops the bytes already read.
      const bqresult error = ResultFromWinError(GetLastError());
      aResult.CloseBulkWrite(0);
      return error;
    }
    if (got == 0) {
      break;
    }
    filled += got;
  }
  // The length becomes what was really read, so a file that shrank from 100 to 60 bytes gives a
  // 60-character string.
  aResult.CloseBulkWrite(filled);
  return BQ_OK;
}

// Replaces the file at aPath with aText. Stands in for writing through the local-file object.
// Replaces the file at aPath with aText so that a failure or a crash at any point leaves either
// the old file or the new one: the text goes to a temporary file beside it, is flushed, and is
// then renamed over the old file with write-through (the directory is synced too).
bqresult WriteWholeFile(const char16_t* aPath, const bqACString& aText) {
  // Shared by all threads of the process. Relaxed order is enough because the number only has to
  // be unique, and the process ID in the suffix separates processes.
  static std::atomic<uint32_t> sCounter{0};
  std::u16string temp(aPath);
  char suffix[48];
  // The third write of process 1234 gets ".1234-2.tmp", as fetch_add returns the value before the
  // addition. Two 10-digit numbers make 26 characters, well inside the buffer.
  snprintf(suffix, sizeof(suffix), ".%u-%u.tmp", unsigned(GetCurrentProcessId()),
           unsigned(sCounter.fetch_add(1, std::memory_order_relaxed)));
  for (const char* c = suffix; *c; ++c) {
    temp.push_back(char16_t(*c));
  }
  const LPCWSTR tempPath = reinterpret_cast<LPCWSTR>(temp.c_str());
  bqresult rv = BQ_OK;
  {
    // CREATE_NEW refuses a name that is already taken, and the return below then leaves that file
    // alone instead of deleting it. The enclosing block closes the handle before the rename, which
    // would fail on a file still open without sharing.
    AutoFileHandle file(CreateFileW(tempPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
      return ResultFromWinError(GetLastError());
    }
    const char* data = aText.BeginReading();
    uint32_t left = aText.Length();
    while (left > 0 && BQ_SUCCEEDED(rv)) {
      DWORD written = 0;
      if (!::WriteFile(file.get(), data, left, &written, nullptr)) {
        rv = ResultFromWinError(GetLastError());
      } else if (written == 0) {
        // A write that succeeds but takes no bytes would otherwise keep the loop running forever.
        rv = BQ_ERROR_FILE_NO_DEVICE_SPACE;
      }
      data += written;
      left -= written;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on incomplete contents.
    if (BQ_SUCCEEDED(rv) && !FlushFileBuffers(file.get())) {
      rv = ResultFromWinError(GetLastError());
    }
  }
  if (BQ_SUCCEEDED(rv) && !MoveFileExW(tempPath, reinterpret_cast<LPCWSTR>(aPath),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Taken before DeleteFileW below, which may set an error of its own.
    rv = ResultFromWinError(GetLastError());
  }
  if (BQ_FAILED(rv)) {
    // The old file is untouched; the partial copy goes.
    (void)DeleteFileW(tempPath);
  }
  return rv;
}

}  // namespace

bqINIParser_internal::ValueNode::~ValueNode() {
  // Unlink one node at a time so that a long list does not recurse.
  std::unique_ptr<ValueNode> rest = std::move(mNext);
  while (rest) {
    // The move assignment detaches the next node before it deletes the current one. The deleted
    // node therefore has an empty mNext, and its own destructor finds nothing to walk.
    rest = std::move(rest->mNext);
  }
}

bqINIParser_internal::bqINIParser_internal() = default;
bqINIParser_internal::~bqINIParser_internal() = default;

bqresult bqINIParser_internal::ParseFile(const char16_t* aPath, bool* aHadErrors) {
  if (!aPath) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString text;
  bqresult rv = ReadWholeFile(aPath, text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Only ParseText writes *aHadErrors, so after a failed read the flag still holds whatever the
  // caller put there.
  return ParseText(text, aHadErrors);
}

// Picks the encoding from the leading bytes: a UTF-8 mark is skipped, FF FE means UTF-16LE, and
// anything else is parsed as it stands. Text is added to what the parser holds, and nothing is
// rolled back when a line is bad.
bqresult bqINIParser_internal::ParseText(const bqACString& aText, bool* aHadErrors) {
  if (aHadErrors) {
    *aHadErrors = false;
  }
  const char* start = aText.BeginReading();
  const char* end = aText.EndReading();
  const size_t length = aText.Length();

  if (length >= 3 && memcmp(start, "\xEF\xBB\xBF", 3) == 0) {
    ParseUTF8(start + 3, end, aHadErrors);
    return BQ_OK;
  }
  if (length >= 2 && memcmp(start, "\xFF\xFE", 2) == 0) {
    // Halving rounds down, so an odd last byte is dropped: 7 bytes are 3 units, the mark and 2
    // units of text. The mark alone gives unitCount 0.
    const size_t wideLength = length / 2;
    CheckWideLength(wideLength);
    // Skip the mark. The units are read from a copy when the text is not aligned for them.
    const char* units = start + 2;
    const size_t unitCount = wideLength - 1;
    bqString aligned;
    const char16_t* wide = reinterpret_cast<const char16_t*>(units);
    // Reading char16_t through a misaligned pointer is undefined behaviour, and an 8-bit string
    // may start at any address. Aligned text is converted in place without the copy.
    if (reinterpret_cast<uintptr_t>(units) % alignof(char16_t) != 0) {
      if (!aligned.SetLength(unitCount, halvane::fallible)) {
        halvane::AbortOnOutOfMemory(unitCount * sizeof(char16_t));
      }
      memcpy(aligned.BeginWriting(), units, unitCount * sizeof(char16_t));
      wide = aligned.Data();
    }
    bqCString utf8;
    if (!AppendUtf16AsUtf8(utf8, wide, unitCount, 0)) {
      // One UTF-16 unit needs at most 3 bytes of UTF-8, so this is the largest size the conversion
      // could have asked for.
      halvane::AbortOnOutOfMemory(unitCount * 3);
    }
    ParseUTF8(utf8.BeginReading(), utf8.EndReading(), aHadErrors);
    return BQ_OK;
  }
  ParseUTF8(start, end, aHadErrors);
  return BQ_OK;
}

// Walks the text line by line and passes key lines to SetValueChars. The current section is only a
// remembered name, and a bad line is skipped so that the rest still loads.
void bqINIParser_internal::ParseUTF8(const char* aStart, const char* aEnd, bool* aHadErrors) {
  auto markError = [aHadErrors] {
    if (aHadErrors) {
      *aHadErrors = true;
    }
  };

  bqCString currentSection;
  bool haveSection = false;
  const char* p = aStart;
  while (p != aEnd) {
    // CR and LF each end a line, so CR LF yields an empty line that is skipped here. Past this
    // point the line has at least one character, which makes lineStart readable and ensures that p
    // advances.
    if (IsLineBreak(*p)) {
      ++p;
      continue;
    }
    const char* lineStart = p;
    while (p != aEnd && !IsLineBreak(*p)) {
      ++p;
    }
    const char* lineEnd = p;

    // A comment mark counts only in the first column; after leading blanks, '#' or ';' is treated
    // as part of a key.
    if (*lineStart == '#' || *lineStart == ';') {
      continue;
    }
    const char* cursor = lineStart;
    while (cursor != lineEnd && IsBlank(*cursor)) {
      ++cursor;
    }
    if (cursor == lineEnd) {
      continue;
    }

    if (*cursor == '[') {
      const char* nameStart = cursor + 1;
      const char* close =
          static_cast<const char*>(memchr(nameStart, ']', size_t(lineEnd - nameStart)));
      bool wellFormed = close != nullptr;
      if (wellFormed) {
        // Only blanks may follow the bracket: "[a]  " is a header, "[a] x" is malformed.
        for (const char* q = close + 1; q != lineEnd; ++q) {
          if (!IsBlank(*q)) {
            wellFormed = false;
            break;
          }
        }
      }
      if (!wellFormed) {
        // Forgetting the section keeps the keys under a broken header from landing in the section
        // before it. Each of those lines is then marked as an error too.
        haveSection = false;
        markError();
        continue;
      }
      // The section itself is made by its first key.
      currentSection.AssignChars(nameStart, size_t(close - nameStart));
      // The name is not checked here. "[]" or "[a[b]" is accepted as a header, and SetValueChars
      // then refuses the keys below it.
      haveSection = true;
      continue;
    }

    if (!haveSection) {
      markError();
      continue;
    }
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
    const char* equals = static_cast<const char*>(memchr(cursor, '=', size_t(lineEnd - cursor)));
    if (!equals) {
      markError();
      continue;
    }
    // Only the blanks before the key are dropped. "  a = b" gives key "a " with its trailing blank
    // and value " b" with its leading one.
    SubstringView<char> key(cursor, size_t(equals - cursor));
    SubstringView<char> value(equals + 1, size_t(lineEnd - equals - 1));
    if (BQ_FAILED(SetValueChars(currentSection, key, value))) {
      markError();
    }
  }
}

// The single way in for new keys and values. A known key gets its value replaced and keeps its
// place in the list; a new one is appended at the tail.
bqresult bqINIParser_internal::SetValueChars(const bqACString& aSection, const bqACString& aKey,
                                             const bqACString& aValue) {
  // Checked before the section is looked up, so a refused key or value never leaves an empty
  // section behind.
  if (!IsValidSection(aSection) || !IsValidKey(aKey) || !IsValidValue(aValue)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  std::unique_ptr<Section>* section = mSections.Lookup(aSection);
  if (!section) {
    mSections.InsertOrUpdate(aSection, std::make_unique<Section>());
    section = mSections.Lookup(aSection);
  }
  Section& keys = **section;
  if (ValueNode** existing = keys.mIndex.Lookup(aKey)) {
    (*existing)->mValue.AssignString(aValue);
    return BQ_OK;
  }
  auto node = std::make_unique<ValueNode>(aKey, aValue);
  ValueNode* added = node.get();
  // An empty section has no tail, and the node becomes its head; otherwise it hangs on the last
  // node without walking the list.
  if (keys.mTail) {
    keys.mTail->mNext = std::move(node);
  } else {
    keys.mHead = std::move(node);
  }
  keys.mTail = added;
  // The index must be given the node's own mKey, not aKey: INIKeyRef keeps a pointer to the text,
  // and aKey may be a view into the text being parsed.
  keys.mIndex.InsertOrUpdate(added->mKey, added);
  return BQ_OK;
}

namespace {

// A borrowed view of a C string argument; null reads as empty, which no name accepts.
class ArgumentText : public bqDependentCString {
 public:
  explicit ArgumentText(const char* aText) : bqDependentCString(aText ? aText : "") {}
};

}  // namespace

bqresult bqINIParser_internal::SetValue(const char* aSection, const char* aKey,
                                        const char* aValue) {
  // Null is refused here because ArgumentText would turn it into an empty value, which is legal.
  if (!aValue) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  return SetValueChars(ArgumentText(aSection), ArgumentText(aKey), ArgumentText(aValue));
}

bqresult bqINIParser_internal::GetValue(const char* aSection, const char* aKey,
                                        bqACString& aResult) {
  ArgumentText section(aSection);
  ArgumentText key(aKey);
  if (!IsValidSection(section) || !IsValidKey(key)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  std::unique_ptr<Section>* keys = mSections.Lookup(section);
  if (!keys) {
    return BQ_ERROR_FAILURE;
  }
  ValueNode** node = (*keys)->mIndex.Lookup(key);
  if (!node) {
    return BQ_ERROR_FAILURE;
  }
  // The result is assigned only on success; on the failures above the caller's string is left as
  // it was.
  aResult.AssignString((*node)->mValue);
  return BQ_OK;
}

bqresult bqINIParser_internal::GetValueInto(const char* aSection, const char* aKey, char* aResult,
                                            uint32_t aResultLen) {
  if (!aResult || aResultLen == 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString value;
  bqresult rv = GetValue(aSection, aKey, value);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // One byte is kept for the terminator. The value "hello" fits in 6 bytes; with aResultLen 4 it
  // becomes "hel" and the loss is reported. The cut counts bytes, so it can fall inside a UTF-8
  // character.
  const uint32_t copied = value.Length() < aResultLen ? value.Length() : aResultLen - 1;
  memcpy(aResult, value.BeginReading(), copied);
  aResult[copied] = '\0';
  return copied == value.Length() ? BQ_OK : BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
}

// The result is BQ_OK also when the callback stops the walk early. The name passed is the table's
// own text, not a copy.
bqresult bqINIParser_internal::ForEachSection(const INISectionCallback& aCallback) {
  HLV_RELEASE_ASSERT(aCallback);
  for (auto iter = mSections.Iter(); !iter.Done(); iter.Next()) {
    if (!aCallback(iter.Key().Data())) {
      break;
    }
  }
  return BQ_OK;
}

bqresult bqINIParser_internal::ForEachKey(const char* aSection,
                                          const INIStringCallback& aCallback) {
  HLV_RELEASE_ASSERT(aCallback);
  ArgumentText section(aSection);
  if (!IsValidSection(section)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  std::unique_ptr<Section>* keys = mSections.Lookup(section);
  if (!keys) {
    return BQ_OK;
  }
  // The next link is read after the callback returns, so a callback that removed the current key
  // would leave this loop reading a freed node.
  for (ValueNode* node = (*keys)->mHead.get(); node; node = node->mNext.get()) {
    if (!aCallback(node->mKey.get(), node->mValue.get())) {
      break;
    }
  }
  return BQ_OK;
}

bqresult bqINIParser_internal::RemoveValue(const char* aSection, const char* aKey) {
  ArgumentText section(aSection);
  ArgumentText key(aKey);
  if (!IsValidSection(section) || !IsValidKey(key)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  std::unique_ptr<Section>* found = mSections.Lookup(section);
  if (!found) {
    return BQ_ERROR_FAILURE;
  }
  Section& keys = **found;
  // Must come before the single-key test below, which would otherwise drop a whole section when
  // asked for a key it does not have.
  if (!keys.mIndex.Contains(key)) {
    return BQ_ERROR_FAILURE;
  }
  if (keys.mHead.get() == keys.mTail) {
    // The section's last key: the section goes with it.
    mSections.Remove(section);
    return BQ_OK;
  }
  ValueNode* previous = nullptr;
  // Walking the owning links instead of the nodes lets the head and a middle node be unlinked by
  // the same code.
  for (std::unique_ptr<ValueNode>* link = &keys.mHead; *link; link = &(*link)->mNext) {
    if (!(*link)->mKey.EqualsString(key)) {
      previous = link->get();
      continue;
    }
    if (link->get() == keys.mTail) {
      // The list has at least two nodes here, so previous is set when the tail is reached and the
      // tail never becomes null.
      keys.mTail = previous;
    }
    // The index entry borrows the node's key text, so it has to go before the node is freed.
    keys.mIndex.Remove(key);
    // The node is taken out first and its successor moved into the link. Freed with mNext still
    // set, it would take the rest of the list along.
    std::unique_ptr<ValueNode> removed = std::move(*link);
    *link = std::move(removed->mNext);
    return BQ_OK;
  }
  return BQ_ERROR_FAILURE;
}

bqresult bqINIParser_internal::RemoveSection(const char* aSection) {
  ArgumentText section(aSection);
  if (!IsValidSection(section)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // Destroying the section drops its index before its nodes, as members are destroyed in reverse
  // order.
  return mSections.Remove(section) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqINIParser_internal::MoveSection(const char* aSection, const char* aNewName) {
  ArgumentText section(aSection);
  ArgumentText newName(aNewName);
  // Renaming a section to its own name is refused as well, since that name exists. An existing new
  // name is reported even when the old section is missing.
  if (!IsValidSection(section) || !IsValidSection(newName) || mSections.Contains(newName)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // Only the owning pointer changes hands. The Section stays where it is on the heap, so its tail
  // and index remain valid under the new name.
  std::optional<std::unique_ptr<Section>> keys = mSections.Extract(section);
  if (!keys) {
    return BQ_ERROR_FAILURE;
  }
  mSections.InsertOrUpdate(newName, std::move(*keys));
  return BQ_OK;
}

// Adds to aOutput without clearing it. Nothing is escaped: the checks on entry keep line breaks
// out of names and values, so none of them can split a line.
bqresult bqINIParser_internal::WriteText(bqACString& aOutput) {
  for (auto iter = mSections.Iter(); !iter.Done(); iter.Next()) {
    aOutput.AppendChar('[');
    aOutput.AppendString(iter.Key());
    aOutput.AppendChars("]\n", 2);
    for (ValueNode* node = iter.Data()->mHead.get(); node; node = node->mNext.get()) {
      aOutput.AppendString(node->mKey);
      aOutput.AppendChar('=');
      aOutput.AppendString(node->mValue);
      aOutput.AppendChar('\n');
    }
    aOutput.AppendChar('\n');
  }
  return BQ_OK;
}

bqresult bqINIParser_internal::WriteFile(const char16_t* aPath) {
  if (!aPath) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString text;
  // The text is complete in memory before the file is touched. It carries no byte order mark, so
  // ParseFile reads it back as plain UTF-8.
  BQ_TRY(WriteText(text));
  return WriteWholeFile(aPath, text);
}
