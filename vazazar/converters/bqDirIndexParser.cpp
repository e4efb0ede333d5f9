/*
 * Turns a directory listing that arrives in pieces into entry objects for a listener.
 * OnDataAvailable appends each piece to one buffer and parses the lines that are complete;
 * OnStopRequest parses what is left. A "200:" line sets the column order by which the following
 * "201:" lines are read, so it has to precede them. The calls share the buffer, the offset of the
 * first unparsed line and the column list. Fields are cut and unescaped inside the buffer itself,
 * so a line can be parsed only once. The listener must be set first, since parsing fails without
 * one.
 */
#include "vazazar/converters/bqDirIndexParser.h"

#include <string.h>

#include "platform/wardlock3/kerntime.h"

namespace halvane::net {

namespace {

enum Column : int32_t { kFilename = 1, kContentLength = 2, kLastModified = 3, kFileType = 4 };

bool IsWhitespace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\n';
}

// Only aText is lowered, so aLiteral must already be lower case.
bool EqualsIgnoreCase(const char* aText, const char* aLiteral) {
  for (; *aText && *aLiteral; ++aText, ++aLiteral) {
    char c = *aText;
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != *aLiteral) return false;
  }
  return !*aText && !*aLiteral;
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte, in place; other bytes stay.
void UnescapeInPlace(char* aText) {
  // out never overtakes in, since three bytes shrink to one: "a%20b" becomes "a b" (2 * 16 + 0 =
  // 32). in[2] is read only once in[1] proved to be a digit, so a "%" at the end of the text stays
  // as it is and nothing past the NUL is read.
  char* out = aText;
  for (char* in = aText; *in; ++in) {
    if (in[0] == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
      *out++ = char(HexValue(in[1]) * 16 + HexValue(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqDirIndex, bqIDirIndex)

bqresult bqDirIndex::GetType(uint32_t* aType) {
  if (!aType) return BQ_ERROR_INVALID_ARG;
  *aType = mType;
  return BQ_OK;
}
bqresult bqDirIndex::SetType(uint32_t aType) {
  mType = aType;
  return BQ_OK;
}
bqresult bqDirIndex::GetLocation(bqACString& aLocation) {
  aLocation.AssignString(mLocation);
  return BQ_OK;
}
bqresult bqDirIndex::SetLocation(const bqACString& aLocation) {
  mLocation.AssignString(aLocation);
  return BQ_OK;
}
bqresult bqDirIndex::GetSize(int64_t* aSize) {
  if (!aSize) return BQ_ERROR_INVALID_ARG;
  *aSize = mSize;
  return BQ_OK;
}
bqresult bqDirIndex::SetSize(int64_t aSize) {
  mSize = aSize;
  return BQ_OK;
}
bqresult bqDirIndex::GetLastModified(int64_t* aTime) {
  if (!aTime) return BQ_ERROR_INVALID_ARG;
  *aTime = mLastModified;
  return BQ_OK;
}
bqresult bqDirIndex::SetLastModified(int64_t aTime) {
  mLastModified = aTime;
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(bqDirIndexParser, bqIDirIndexParser, bqIStreamListener, bqIRequestObserver)

bqresult bqDirIndexParser::GetListener(bqIDirIndexListener** aListener) {
  *aListener = RefPtr<bqIDirIndexListener>(mListener).forget();
  return BQ_OK;
}

bqresult bqDirIndexParser::SetListener(bqIDirIndexListener* aListener) {
  mListener = aListener;
  return BQ_OK;
}

bqresult bqDirIndexParser::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t,
                                           uint32_t aCount) {
  if (aCount == 0) return BQ_OK;
  const uint32_t old = mBuffer.Length();
  // Added in 64 bits, because the 32-bit sum could wrap and pass the limit.
  if (uint64_t(old) + aCount > bqCString::kMax) return BQ_ERROR_FAILURE;
  mBuffer.SetLength(uint64_t(old) + aCount);
  uint32_t total = 0;
  while (total < aCount) {
    uint32_t read = 0;
    bqresult rv = aStream->Read(mBuffer.BeginWriting() + old + total, aCount - total, &read);
    if (BQ_FAILED(rv)) {
      // Drops the partly read piece but keeps the earlier bytes, which may hold an unfinished
      // line.
      mBuffer.SetLength(old);
      return rv;
    }
    // A stream may deliver less than announced; the length is then cut to the bytes that came.
    if (!read) break;
    total += read;
  }
  mBuffer.SetLength(uint64_t(old) + total);
  return ProcessLines(aRequest, LineEnd::kTerminated);
}

bqresult bqDirIndexParser::OnStopRequest(bqIRequest* aRequest, bqresult) {
  // A last line without a terminator is an entry like any other, not lost data.
  (void)ProcessLines(aRequest, LineEnd::kAtStop);  // the stop succeeds whatever was parsed
  return BQ_OK;
}

// Walks the buffer from mLineStart, an offset that stays valid when the buffer is reallocated.
// With "201: a\n201: b" the first pass handles the line at 0, moves mLineStart to 7 and returns at
// the unfinished rest; the pass at stop takes that rest as a line of 6 characters.
bqresult bqDirIndexParser::ProcessLines(bqIRequest* aRequest, LineEnd aLastLine) {
  if (!mListener) return BQ_ERROR_FAILURE;
  char* data = mBuffer.BeginWriting();
  const uint32_t length = mBuffer.Length();
  while (mLineStart < length) {
    uint32_t end = mLineStart;
    while (end < length && data[end] != '\n' && data[end] != '\r') ++end;
    if (end == length && aLastLine == LineEnd::kTerminated) return BQ_OK;
    // The buffer is terminated one past its length, so the last line ends in NUL too.
    if (end < length) data[end] = '\0';
    char* line = data + mLineStart;
    const uint32_t lineLength = end - mLineStart;
    // Steps over one terminator only. In "\r\n" the "\n" then forms an empty line, which the
    // length check below drops.
    mLineStart = end < length ? end + 1 : end;
    if (lineLength < 4) continue;
    if (strncmp(line, "200:", 4) == 0) {
      ParseColumns(line + 4);
    } else if (strncmp(line, "201:", 4) == 0) {
      // The entry is reported even if ParseEntry stops early; columns it did not reach keep the
      // values the entry was created with.
      RefPtr<bqDirIndex> entry = new bqDirIndex();
      ParseEntry(entry, line + 4, lineLength - 4);
      (void)mListener->OnIndexAvailable(aRequest, entry);  // a listener's answer stops nothing
    }
  }
  return BQ_OK;
}

// Rebuilds the column list from a "200:" line, replacing the previous one. " Filename
// Content-Length" gives {1, 2, -1}, where -1 marks the end for ParseEntry.
void bqDirIndexParser::ParseColumns(char* aText) {
  static const struct {
    const char* mName;
    int32_t mColumn;
  } kNames[] = {{"filename", kFilename},
                {"content-length", kContentLength},
                {"last-modified", kLastModified},
                {"file-type", kFileType}};
  mColumns[0] = -1;
  int count = 0;
  char* pos = aText;
  while (*pos && count < kMaxColumns) {
    while (IsWhitespace(*pos)) ++pos;
    if (!*pos) break;
    char* name = pos;
    while (*pos && !IsWhitespace(*pos)) ++pos;
    // Remembered before the separator is overwritten with NUL, which would otherwise look like the
    // end of the text.
    bool more = *pos != '\0';
    if (more) *pos++ = '\0';
    UnescapeInPlace(name);
    for (const auto& known : kNames) {
      if (EqualsIgnoreCase(name, known.mName)) {
        mColumns[count++] = known.mColumn;
        mColumns[count] = -1;
        break;
      }
    }
    if (!more) break;
  }
}

void bqDirIndexParser::ParseEntry(bqDirIndex* aEntry, char* aText, uint32_t aLength) {
  char* pos = aText;
  char* const end = aText + aLength;
  for (int i = 0; i < kMaxColumns && mColumns[i] != -1; ++i) {
    if (pos >= end || !*pos) return;
    while (pos < end && IsWhitespace(*pos)) ++pos;
    if (pos >= end || !*pos) return;
    char* field;
    // Quotes let a field contain whitespace; the closing one must be the same character as the
    // opening one.
    if (*pos == '"' || *pos == '\'') {
      char quote = *pos++;
      field = pos;
      char* close = static_cast<char*>(memchr(pos, quote, size_t(end - pos)));
      // An unterminated quote, or one closed by the line's last byte, ends the line here.
      if (!close || close + 1 >= end) return;
      *close = '\0';
      pos = close + 1;
    } else {
      field = pos;
      while (pos < end && *pos && !IsWhitespace(*pos)) ++pos;
      if (pos < end && *pos) *pos++ = '\0';
    }
    switch (mColumns[i]) {
      // The name is stored with its escapes intact, unlike the date and type columns, which are
      // unescaped first.
      case kFilename: {
        bqCString location;
        location.AssignChars(field);
        (void)aEntry->SetLocation(location);  // a plain field
        break;
      }
      case kContentLength: {
        // A field that does not convert to a number is stored as -1, which keeps it apart from a
        // real size of 0.
        long long size = 0;
        (void)aEntry->SetSize(KT_sscanf(field, "%lld", &size) == 1 ? int64_t(size) : -1);
        break;
      }
      case kLastModified: {
        UnescapeInPlace(field);
        KTTime time = 0;
        // A date that can't be parsed leaves the entry's time as it was.
        if (KT_ParseTimeString(field, 0, &time) == KT_SUCCESS) {
          (void)aEntry->SetLastModified(time);  // a plain field
        }
        break;
      }
      case kFileType:
        UnescapeInPlace(field);
        (void)aEntry->SetType(EqualsIgnoreCase(field, "directory") ? bqIDirIndex::TYPE_DIRECTORY
                              : EqualsIgnoreCase(field, "file")    ? bqIDirIndex::TYPE_FILE
                              : EqualsIgnoreCase(field, "symbolic-link")
                                  ? bqIDirIndex::TYPE_SYMLINK
                                  : bqIDirIndex::TYPE_UNKNOWN);
        break;
    }
  }
}

}  // namespace halvane::net
