// Builds zip archives in memory for the reader's tests, with every field open to corruption,
// and writes them to files in the private temp directory.
#ifndef VAZAZAR_ZIP_TESTS_ZIPTESTSUPPORT_H_
#define VAZAZAR_ZIP_TESTS_ZIPTESTSUPPORT_H_

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/kernel32.h"

namespace ziptest {

// Describes archive entries and turns them into zip bytes, either in the normal order or in the
// read-ahead order. Build takes a list of Entry values and returns the image together with the
// offsets of its parts, which tests use to patch it with SetLE32. Optional fields on an entry
// replace computed values, so a header can contradict the data. The finished bytes go to the
// reader through ExactBuffer in memory or TempFile on disk.
struct Entry {
  Entry(std::string aName, std::string aData, uint16_t aMethod = 0)
      : name(std::move(aName)), data(std::move(aData)), method(aMethod) {}
  Entry& WithCrc(uint32_t aCrc) {
    crc = aCrc;
    return *this;
  }
  Entry& WithCentralExtra(std::string aExtra) {
    centralExtra = std::move(aExtra);
    return *this;
  }
  Entry& WithLocalExtra(std::string aExtra) {
    localExtra = std::move(aExtra);
    return *this;
  }
  Entry& WithDosTime(uint16_t aTime, uint16_t aDate) {
    dosTime = aTime;
    dosDate = aDate;
    return *this;
  }
  Entry& WithModeLow(uint8_t aMode) {
    modeLow = aMode;
    return *this;
  }

  std::string name;
  std::string data;
  // 8 makes Build deflate the data; with any other value the bytes are stored as they are.
  uint16_t method = 0;
  // Replacements for the values the builder would write.
  std::optional<uint32_t> crc;
  // This and the next two overrides reach the central record only. The local header keeps the
  // computed sizes, so the two can disagree.
  std::optional<uint32_t> compressedSize;
  std::optional<uint32_t> realSize;
  std::optional<uint32_t> localOffset;
  // The compressed size follows this string's length, while the checksum and real size still come
  // from data.
  std::optional<std::string> payload;  // the bytes stored as the entry's data
  std::string centralExtra;
  std::string localExtra;
  uint16_t dosTime = 0;
  // In the DOS date layout this is month 1, day 1 of year 0, that is 1 January 1980. A zero would
  // have no valid month or day.
  uint16_t dosDate = 0x21;
  uint8_t modeLow = 0xA4;  // 0644
};

enum class Layout { Normal, ReadAhead };

// Keeps the low 16 bits and silently drops the rest: 0x12345 is written as 45 23.
inline void PutLE16(std::string& aOut, uint32_t aValue) {
  aOut.push_back(char(aValue & 0xFF));
  aOut.push_back(char((aValue >> 8) & 0xFF));
}
inline void PutLE32(std::string& aOut, uint32_t aValue) {
  PutLE16(aOut, aValue & 0xFFFF);
  PutLE16(aOut, aValue >> 16);
}
// Patches four existing bytes in place; aAt + 3 must be inside the string.
inline void SetLE32(std::string& aOut, size_t aAt, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) {
    aOut[aAt + i] = char((aValue >> (8 * i)) & 0xFF);
  }
}

inline std::string RawDeflate(const std::string& aData) {
  z_stream zs = {};
  // The negative window size selects a raw deflate stream, without zlib's header and trailer,
  // which is what a zip entry holds.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete without
  // a loop.
  std::string out(deflateBound(&zs, aData.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  zs.avail_in = uInt(aData.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline uint32_t Crc(const std::string& aData) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(aData.data()), uInt(aData.size())));
}

inline std::string Extra(uint16_t aTag, const std::string& aData) {
  std::string out;
  PutLE16(out, aTag);
  PutLE16(out, uint32_t(aData.size()));
  return out + aData;
}

// An extended-timestamp block: flags, then (when given) the modification time.
inline std::string Timestamp(uint8_t aFlags, std::optional<uint32_t> aSeconds) {
  std::string data(1, char(aFlags));
  if (aSeconds) {
    PutLE32(data, *aSeconds);
  }
  // Timestamp(1, 99) gives 55 54, 05 00, 01, 63 00 00 00: the tag, a length of five, the flags and
  // the seconds.
  return Extra(0x5455, data);
}

struct Built {
  std::string bytes;
  size_t centralStart = 0;  // of the first central record, from data start
  size_t endStart = 0;      // of the end record
  std::vector<size_t> localStarts;
};

inline Built Build(const std::vector<Entry>& aEntries, Layout aLayout = Layout::Normal) {
  std::string locals;
  std::vector<uint32_t> offsets;
  std::vector<std::string> payloads;
  for (const Entry& e : aEntries) {
    std::string payload = e.payload ? *e.payload : (e.method == 8 ? RawDeflate(e.data) : e.data);
    payloads.push_back(payload);
    // Counted from the start of the local headers. The final position is not known yet, because in
    // the read-ahead layout the directory comes first.
    offsets.push_back(uint32_t(locals.size()));
    std::string& h = locals;
    PutLE32(h, 0x04034B50);
    PutLE16(h, 20);
    PutLE16(h, 0);
    PutLE16(h, e.method);
    PutLE16(h, e.dosTime);
    PutLE16(h, e.dosDate);
    PutLE32(h, e.crc.value_or(Crc(e.data)));
    PutLE32(h, uint32_t(payload.size()));
    PutLE32(h, uint32_t(e.data.size()));
    PutLE16(h, uint32_t(e.name.size()));
    PutLE16(h, uint32_t(e.localExtra.size()));
    h += e.name;
    h += e.localExtra;
    h += payload;
  }
  // Writes all central records, adding aLocalBase to each local offset. It is a function of the
  // base because the read-ahead layout needs the directory's size before it can know the base.
  auto central = [&](uint32_t aLocalBase) {
    std::string c;
    for (size_t i = 0; i < aEntries.size(); ++i) {
      const Entry& e = aEntries[i];
      PutLE32(c, 0x02014B50);
      PutLE16(c, 0x031E);
      PutLE16(c, 20);
      PutLE16(c, 0);
      PutLE16(c, e.method);
      PutLE16(c, e.dosTime);
      PutLE16(c, e.dosDate);
      PutLE32(c, e.crc.value_or(Crc(e.data)));
      PutLE32(c, e.compressedSize.value_or(uint32_t(payloads[i].size())));
      PutLE32(c, e.realSize.value_or(uint32_t(e.data.size())));
      PutLE16(c, uint32_t(e.name.size()));
      PutLE16(c, uint32_t(e.centralExtra.size()));
      PutLE16(c, 0);
      PutLE16(c, 0);
      PutLE16(c, 0);
      // The mode byte goes into the upper half of the external attributes, where Unix permissions
      // are kept.
      PutLE32(c, uint32_t(e.modeLow) << 16);
      // An overridden offset is written as given, without the base.
      PutLE32(c, e.localOffset.value_or(aLocalBase + offsets[i]));
      c += e.name;
      c += e.centralExtra;
    }
    return c;
  };
  auto end = [&](uint32_t aCount, uint32_t aSize, uint32_t aOffset) {
    std::string r;
    PutLE32(r, 0x06054B50);
    PutLE16(r, 0);
    PutLE16(r, 0);
    // The count appears twice, for this disk and for the whole archive.
    PutLE16(r, aCount);
    PutLE16(r, aCount);
    PutLE32(r, aSize);
    PutLE32(r, aOffset);
    PutLE16(r, 0);
    return r;
  };
  Built out;
  const uint32_t count = uint32_t(aEntries.size());
  if (aLayout == Layout::Normal) {
    std::string c = central(0);
    out.bytes = locals;
    out.centralStart = locals.size();
    out.bytes += c;
    out.endStart = out.bytes.size();
    out.bytes += end(count, uint32_t(c.size()), uint32_t(out.centralStart));
    for (uint32_t o : offsets) {
      out.localStarts.push_back(o);
    }
  } else {
    // Read-ahead: the length to prefetch, the central directory at 4, its end, then the data.
    const uint32_t centralSize = uint32_t(central(0).size());
    // The fields have fixed widths, so the directory built with base 0 has the same size as the
    // final one. One entry named "a" gives 4 + 47 + 22 = 73.
    const uint32_t localBase = 4 + centralSize + 22;
    std::string c = central(localBase);
    // The prefetch length covers everything before the first local header.
    PutLE32(out.bytes, localBase);
    out.centralStart = 4;
    out.bytes += c;
    out.endStart = out.bytes.size();
    out.bytes += end(count, centralSize, 4);
    out.bytes += locals;
    for (uint32_t o : offsets) {
      out.localStarts.push_back(localBase + o);
    }
  }
  return out;
}

// A heap copy of exactly the archive's bytes, so that the sanitizer sees any read past them.
class ExactBuffer {
 public:
  // An empty archive still allocates one byte, while Size reports 0.
  explicit ExactBuffer(const std::string& aBytes)
      : mData(new uint8_t[aBytes.size() ? aBytes.size() : 1]), mSize(aBytes.size()) {
    memcpy(mData.get(), aBytes.data(), aBytes.size());
  }
  const uint8_t* Data() const { return mData.get(); }
  uint32_t Size() const { return uint32_t(mSize); }

 private:
  std::unique_ptr<uint8_t[]> mData;
  size_t mSize;
};

// A file in the private temp directory; removed when the object goes.
class TempFile {
 public:
  TempFile(const std::u16string& aLeaf, const std::string& aBytes) {
    char16_t dir[1024];
    // The returned length excludes the terminator, and the path ends in a backslash, so the leaf
    // can be appended directly.
    DWORD n = GetTempPathW(1024, reinterpret_cast<LPWSTR>(dir));
    mPath.assign(dir, n);
    mPath += aLeaf;
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(mPath.c_str()), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      // Empty content skips the write, but the file has already been created.
      if (!aBytes.empty()) {
        WriteFile(h, aBytes.data(), DWORD(aBytes.size()), &written, nullptr);
      }
      CloseHandle(h);
    }
  }
  // Windows refuses to delete a file that is open without delete sharing, so readers of it should
  // be closed first.
  ~TempFile() { DeleteFileW(reinterpret_cast<LPCWSTR>(mPath.c_str())); }
  const char16_t* Path() const { return mPath.c_str(); }

 private:
  std::u16string mPath;
};

inline std::string ReadWholeFile(const char16_t* aPath) {
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(aPath), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A marker instead of an empty string, so that a missing file is not taken for an empty one.
    return "<missing>";
  }
  std::string out;
  char buf[4096];
  DWORD got = 0;
  // A read of zero bytes is the end of the file. A failed read also ends the loop, and what was
  // read so far is returned.
  while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) {
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

}  // namespace ziptest

#endif  // VAZAZAR_ZIP_TESTS_ZIPTESTSUPPORT_H_
