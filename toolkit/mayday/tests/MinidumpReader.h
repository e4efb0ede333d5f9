// A small reader of the minidumps the crash handler writes, for checking their structure: the
// header, the stream directory and the streams the handler writes, each read with bounds checks.
#ifndef TOOLKIT_MAYDAY_TESTS_MINIDUMPREADER_H_
#define TOOLKIT_MAYDAY_TESTS_MINIDUMPREADER_H_

#include <stdint.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Mayday::testing {

// Turns the bytes of a dump into plain structures that tests can compare. ParseMinidump checks the
// header, maps each stream type to its size and offset, then follows those offsets to fill a
// ParsedDump with the exception, threads, modules and memory ranges. Reads go through DumpBytes,
// which yields an empty optional beyond the end of the data. The first structural error stops the
// parsing and is put into mError, so callers should check that field before they rely on the
// others.
struct DumpThread {
  uint32_t mId = 0;
  uint64_t mStackStart = 0;
  uint32_t mStackSize = 0;
  uint32_t mStackRva = 0;  // where the stack's bytes are in the file
  uint64_t mRip = 0, mRsp = 0;
};

struct ParsedDump {
  // While this is false, the three exception fields below keep their zeros and mean nothing.
  bool mHasException = false;  // a dump of a running process has no exception stream
  uint32_t mExceptionThread = 0;
  uint32_t mExceptionCode = 0;
  uint64_t mExceptionRip = 0;
  uint16_t mArchitecture = 0;
  std::vector<DumpThread> mThreads;
  std::vector<std::string> mModules;  // names, narrowed
  // Start address and size of each range; the file offset is checked during parsing but not kept.
  std::vector<std::pair<uint64_t, uint32_t>> mMemory;
  std::string mError;  // empty when the dump is well formed
};

class DumpBytes {
 public:
  explicit DumpBytes(const std::string& aData) : mData(aData) {}
  bool Read(uint64_t aOffset, void* aOut, size_t aLength) const {
    // The offset is tested first so that the subtraction cannot wrap, and offset + length is never
    // formed because it could overflow. With 100 bytes, an offset of 96 and a length of 8, 4 bytes
    // remain and the read is refused.
    if (aOffset > mData.size() || mData.size() - aOffset < aLength) return false;
    memcpy(aOut, mData.data() + aOffset, aLength);
    return true;
  }
  template <class T>
  std::optional<T> At(uint64_t aOffset) const {
    T value;
    if (!Read(aOffset, &value, sizeof(T))) return std::nullopt;
    return value;
  }

 private:
  // A reference, not a copy: the string must outlive this object.
  const std::string& mData;
};

inline ParsedDump ParseMinidump(const std::string& aData) {
  ParsedDump dump;
  DumpBytes bytes(aData);
  // Returns a copy of the dump as filled so far, with the error set.
  auto fail = [&](const char* aWhat) {
    dump.mError = aWhat;
    return dump;
  };
  // An empty optional compares unequal to any value, so data shorter than four bytes fails here
  // too.
  if (bytes.At<uint32_t>(0) != 0x504D444Du) return fail("no MDMP signature");
  // Only the low 16 bits hold the format version; the upper half is left to the writer and
  // ignored.
  if ((bytes.At<uint32_t>(4).value_or(0) & 0xFFFF) != 0xA793) return fail("bad version");
  uint32_t streams = bytes.At<uint32_t>(8).value_or(0);
  uint32_t directory = bytes.At<uint32_t>(12).value_or(0);
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> located;
  for (uint32_t i = 0; i < streams; ++i) {
    // Directory entries are 12 bytes: type, size and file offset, 4 bytes each.
    auto type = bytes.At<uint32_t>(directory + i * 12);
    auto size = bytes.At<uint32_t>(directory + i * 12 + 4);
    auto rva = bytes.At<uint32_t>(directory + i * 12 + 8);
    if (!type || !size || !rva) return fail("directory outside the file");
    // Widened to 64 bits so that a large offset plus size cannot wrap round and pass.
    if (uint64_t(*rva) + *size > aData.size()) return fail("stream outside the file");
    located[*type] = {*size, *rva};
  }
  // Threads (3), modules (4), memory (5) and system information (7) are required, so located[...]
  // below finds real entries. The exception stream (6) is optional.
  for (uint32_t needed : {3u, 4u, 5u, 7u}) {
    if (!located.count(needed)) return fail("a stream is missing");
  }
  uint32_t at = located[7].second;
  dump.mArchitecture = bytes.At<uint16_t>(at).value_or(0);
  if (located.count(6)) {
    dump.mHasException = true;
    at = located[6].second;
    dump.mExceptionThread = bytes.At<uint32_t>(at).value_or(0);
    // The exception record starts 8 bytes in, after the thread id and padding. Its code comes
    // first and its address 16 bytes later, hence 8 and 24.
    dump.mExceptionCode = bytes.At<uint32_t>(at + 8).value_or(0);
    dump.mExceptionRip = bytes.At<uint64_t>(at + 24).value_or(0);
  }
  at = located[3].second;
  uint32_t threads = bytes.At<uint32_t>(at).value_or(0);
  for (uint32_t i = 0; i < threads; ++i) {
    // A 4-byte count precedes entries of 48 bytes each, so the second one starts at 4 + 48 = 52.
    uint32_t entry = at + 4 + i * 48;
    DumpThread thread;
    thread.mId = bytes.At<uint32_t>(entry).value_or(0);
    thread.mStackStart = bytes.At<uint64_t>(entry + 24).value_or(0);
    thread.mStackSize = bytes.At<uint32_t>(entry + 32).value_or(0);
    thread.mStackRva = bytes.At<uint32_t>(entry + 36).value_or(0);
    if (uint64_t(thread.mStackRva) + thread.mStackSize > aData.size()) {
      return fail("thread stack outside the file");
    }
    uint32_t contextSize = bytes.At<uint32_t>(entry + 40).value_or(0);
    uint32_t context = bytes.At<uint32_t>(entry + 44).value_or(0);
    // The size of the x64 CONTEXT structure, in which Rsp is at 152 and Rip at 248; with another
    // layout those two offsets would read the wrong registers.
    if (contextSize != 1232) return fail("thread context of the wrong size");
    thread.mRsp = bytes.At<uint64_t>(context + 152).value_or(0);
    thread.mRip = bytes.At<uint64_t>(context + 248).value_or(0);
    dump.mThreads.push_back(thread);
  }
  at = located[4].second;
  uint32_t modules = bytes.At<uint32_t>(at).value_or(0);
  for (uint32_t i = 0; i < modules; ++i) {
    // Module entries are 108 bytes, and the name's offset follows 20 bytes of base, size, checksum
    // and time stamp.
    uint32_t nameRva = bytes.At<uint32_t>(at + 4 + i * 108 + 20).value_or(0);
    uint32_t length = bytes.At<uint32_t>(nameRva).value_or(0);
    std::string name;
    // The length is in bytes and the text is UTF-16, so a length of 10 means 5 units. Units
    // outside ASCII become '?', which is enough for searching by file name.
    for (uint32_t unit = 0; unit < length / 2; ++unit) {
      auto c = bytes.At<uint16_t>(nameRva + 4 + unit * 2);
      if (!c) return fail("module name outside the file");
      name.push_back(*c < 0x80 ? char(*c) : '?');
    }
    dump.mModules.push_back(name);
  }
  at = located[5].second;
  uint32_t ranges = bytes.At<uint32_t>(at).value_or(0);
  for (uint32_t i = 0; i < ranges; ++i) {
    // Each range takes 16 bytes: an 8-byte start, a 4-byte size and a 4-byte file offset.
    uint64_t start = bytes.At<uint64_t>(at + 4 + i * 16).value_or(0);
    uint32_t size = bytes.At<uint32_t>(at + 4 + i * 16 + 8).value_or(0);
    uint32_t rva = bytes.At<uint32_t>(at + 4 + i * 16 + 12).value_or(0);
    if (uint64_t(rva) + size > aData.size()) return fail("memory outside the file");
    dump.mMemory.push_back({start, size});
  }
  return dump;
}

}  // namespace Mayday::testing

#endif  // TOOLKIT_MAYDAY_TESTS_MINIDUMPREADER_H_
