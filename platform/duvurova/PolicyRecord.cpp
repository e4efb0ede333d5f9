/*
 * Turns a policy record into a flat byte string and back, and translates Windows-style rule
 * patterns into host paths. The writer puts down a fixed sequence of little-endian words and
 * length-prefixed strings; the parser walks the same sequence through a RecordReader, whose
 * failure flag covers the whole parse. Nothing in the bytes names a field, so writer and parser
 * must change together, in the same order. The caller's record is replaced only once the last byte
 * is accounted for. The pattern translation yields the absolute host paths that the parser insists
 * on.
 */
#include "platform/duvurova/PolicyRecord.h"

#include <string.h>

#include "platform/win/core/Paths.h"

namespace sandbox {

namespace {

constexpr char kMagic[4] = {'D', 'V', 'P', 'L'};
// The parser compares this for equality, so a change of layout needs a new number here.
constexpr uint32_t kVersion = 1;
// Far above what any policy holds; a larger count is a forged record.
constexpr uint32_t kMaxItems = 65536;
constexpr uint32_t kMaxString = 65536;

// Shifts rather than copies memory, so the bytes are little-endian on any host: 0x0102 becomes 02
// 01 00 00.
void PutU32(std::string* aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut->push_back(char((aValue >> (8 * i)) & 0xFF));
}
void PutU64(std::string* aOut, uint64_t aValue) {
  PutU32(aOut, uint32_t(aValue));
  PutU32(aOut, uint32_t(aValue >> 32));
}
void PutString(std::string* aOut, const std::string& aText) {
  PutU32(aOut, uint32_t(aText.size()));
  aOut->append(aText);
}

// Every read of the record's bytes goes through here; a read past the end fails and stays failed.
class RecordReader {
 public:
  explicit RecordReader(std::string_view aBytes) : mBytes(aBytes) {}

  bool Ok() const { return mOk; }
  bool AtEnd() const { return mOk && mOffset == mBytes.size(); }

  bool Consume(void* aOut, size_t aSize) {
    if (!mOk || mBytes.size() - mOffset < aSize) return mOk = false;
    memcpy(aOut, mBytes.data() + mOffset, aSize);
    mOffset += aSize;
    return true;
  }
  uint32_t U32() {
    unsigned char b[4] = {0, 0, 0, 0};
    if (!Consume(b, 4)) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint64_t U64() {
    // Read in a statement of its own: within one expression the two U32 calls could run in either
    // order and swap the halves.
    uint64_t low = U32();
    return low | uint64_t(U32()) << 32;
  }
  // Returns the value even when it is out of range; the caller may store it, because the cleared
  // flag makes the parse fail at its end.
  int32_t Ranged(int32_t aMin, int32_t aMax) {
    int32_t value = int32_t(U32());
    if (value < aMin || value > aMax) mOk = false;
    return value;
  }
  bool Bool() { return Ranged(0, 1) != 0; }
  uint32_t Count() {
    uint32_t count = U32();
    // Each item takes at least four bytes, so a count the rest cannot hold is refused at once.
    if (count > kMaxItems || count > (mBytes.size() - mOffset) / 4) mOk = false;
    return mOk ? count : 0;
  }
  std::string String() {
    uint32_t size = U32();
    // The subtraction cannot wrap, since mOffset never passes the end. An empty string is valid:
    // size 0 and no bytes.
    if (size > kMaxString || !mOk || mBytes.size() - mOffset < size) {
      mOk = false;
      return std::string();
    }
    std::string text(mBytes.substr(mOffset, size));
    mOffset += size;
    // A C-string call would stop at an embedded NUL and see a shorter path than the one checked
    // here.
    if (text.find('\0') != std::string::npos) mOk = false;
    return text;
  }

 private:
  // Borrowed, not copied: the bytes must outlive the reader.
  std::string_view mBytes;
  size_t mOffset = 0;
  // Only ever goes from true to false, so one check after several reads covers them all.
  bool mOk = true;
};

bool IsWildcard(char16_t aChar) { return aChar == u'*' || aChar == u'?'; }

bool StartsWith(std::u16string_view aText, std::u16string_view aPrefix) {
  return aText.size() >= aPrefix.size() && aText.substr(0, aPrefix.size()) == aPrefix;
}

}  // namespace

// The fixed part puts the magic at byte 0, the version at 4, the job level at 8, the UI exceptions
// at 12 and the initial token at 16; the tests patch records by these offsets.
void SerializePolicyRecord(const PolicyRecord& aRecord, std::string* aOut) {
  aOut->append(kMagic, sizeof(kMagic));
  PutU32(aOut, kVersion);
  PutU32(aOut, uint32_t(aRecord.jobLevel));
  PutU32(aOut, aRecord.uiExceptions);
  PutU32(aOut, uint32_t(aRecord.initialToken));
  PutU32(aOut, uint32_t(aRecord.lockdownToken));
  PutU32(aOut, uint32_t(aRecord.initialIntegrity));
  PutU32(aOut, uint32_t(aRecord.delayedIntegrity));
  PutU32(aOut, uint32_t(aRecord.desktop));
  PutU64(aOut, aRecord.mitigations);
  PutU64(aOut, aRecord.delayedMitigations);
  for (bool flag :
       {aRecord.restrictingSids, aRecord.filterEnvironment, aRecord.randomRestrictingSid,
        aRecord.lockdownDefaultDacl, aRecord.fakeGdiInit, aRecord.networkAccess}) {
    // Exactly 0 or 1, as the reader's Bool refuses any other word; this leaves one byte form per
    // flag, which the round trip relies on.
    PutU32(aOut, flag ? 1 : 0);
  }
  PutU32(aOut, uint32_t(aRecord.kernelObjectsToClose.size()));
  for (int32_t kind : aRecord.kernelObjectsToClose) PutU32(aOut, uint32_t(kind));
  PutU32(aOut, uint32_t(aRecord.fileRules.size()));
  for (const FileRule& rule : aRecord.fileRules) {
    PutU32(aOut, uint32_t(rule.semantics));
    PutString(aOut, rule.pattern);
    PutString(aOut, rule.hostPath);
    PutU32(aOut, rule.beneath ? 1 : 0);
  }
  for (const std::vector<std::string>* list :
       {&aRecord.pipeRules, &aRecord.registryRules, &aRecord.extraDlls}) {
    PutU32(aOut, uint32_t(list->size()));
    for (const std::string& item : *list) PutString(aOut, item);
  }
  PutString(aOut, aRecord.appContainer);
  PutString(aOut, aRecord.registryFile);
  PutU32(aOut, uint32_t(aRecord.features.landlockAbi));
  PutU32(aOut, aRecord.features.seccompFilter ? 1 : 0);
  PutU32(aOut, aRecord.features.userNamespaces ? 1 : 0);
  PutU32(aOut, aRecord.features.networkNamespaces ? 1 : 0);
}

// Reads into a local record and lets errors gather in the reader, so aRecord is untouched on
// failure.
bool ParsePolicyRecord(std::string_view aBytes, PolicyRecord* aRecord) {
  RecordReader reader(aBytes);
  char magic[4];
  if (!reader.Consume(magic, sizeof(magic)) || memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  if (reader.U32() != kVersion) return false;
  PolicyRecord record;
  record.jobLevel = JobLevel(reader.Ranged(JOB_LOCKDOWN, JOB_NONE));
  record.uiExceptions = reader.U32();
  // USER_UNPROTECTED (7) is the top of the range, so USER_LAST (8) is refused.
  record.initialToken = TokenLevel(reader.Ranged(USER_LOCKDOWN, USER_UNPROTECTED));
  record.lockdownToken = TokenLevel(reader.Ranged(USER_LOCKDOWN, USER_UNPROTECTED));
  // Here the LAST value is accepted, because it is the default of a record whose integrity level
  // was not set.
  record.initialIntegrity =
      IntegrityLevel(reader.Ranged(INTEGRITY_LEVEL_SYSTEM, INTEGRITY_LEVEL_LAST));
  record.delayedIntegrity =
      IntegrityLevel(reader.Ranged(INTEGRITY_LEVEL_SYSTEM, INTEGRITY_LEVEL_LAST));
  record.desktop = Desktop(reader.Ranged(0, 2));
  record.mitigations = reader.U64();
  record.delayedMitigations = reader.U64();
  record.restrictingSids = reader.Bool();
  record.filterEnvironment = reader.Bool();
  record.randomRestrictingSid = reader.Bool();
  record.lockdownDefaultDacl = reader.Bool();
  record.fakeGdiInit = reader.Bool();
  record.networkAccess = reader.Bool();
  // The count is read once, in the initialiser. A failed count gives 0, and a failed item ends the
  // loop.
  for (uint32_t i = 0, n = reader.Count(); i < n && reader.Ok(); ++i) {
    record.kernelObjectsToClose.push_back(int32_t(reader.U32()));
  }
  for (uint32_t i = 0, n = reader.Count(); i < n && reader.Ok(); ++i) {
    FileRule rule;
    rule.semantics = FileSemantics(reader.Ranged(0, 2));
    rule.pattern = reader.String();
    rule.hostPath = reader.String();
    rule.beneath = reader.Bool();
    // A host path is absolute or absent: a relative one would resolve against the child's
    // working directory.
    if (!rule.hostPath.empty() && rule.hostPath[0] != '/') return false;
    record.fileRules.push_back(std::move(rule));
  }
  for (std::vector<std::string>* list :
       {&record.pipeRules, &record.registryRules, &record.extraDlls}) {
    for (uint32_t i = 0, n = reader.Count(); i < n && reader.Ok(); ++i) {
      list->push_back(reader.String());
    }
  }
  record.appContainer = reader.String();
  record.registryFile = reader.String();
  if (!record.registryFile.empty() && record.registryFile[0] != '/') return false;
  record.features.landlockAbi = reader.Ranged(0, 1024);
  record.features.seccompFilter = reader.Bool();
  record.features.userNamespaces = reader.Bool();
  record.features.networkNamespaces = reader.Bool();
  // Catches any earlier failed read as well as bytes left over after the last field.
  if (!reader.AtEnd()) return false;
  *aRecord = std::move(record);
  return true;
}

// Writes the outputs only when it returns true.
bool HostFormOfPattern(std::u16string_view aPattern, std::string* aHostPath, bool* aBeneath) {
  if (aPattern == u"*") {
    *aHostPath = "/";
    *aBeneath = true;
    return true;
  }
  std::u16string_view path = aPattern;
  // Must come before the tests below: they expect the drive letter at index 0, and the '?' of the
  // second prefix is no wildcard.
  if (StartsWith(path, u"\\??\\") || StartsWith(path, u"\\\\?\\")) path.remove_prefix(4);
  // Only drive paths name files here: devices, pipes, UNC shares and object names do not.
  if (path.size() < 2 || path[1] != u':' ||
      !((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    return false;
  }
  bool beneath = false;
  size_t wildcard = 0;
  while (wildcard < path.size() && !IsWildcard(path[wildcard])) ++wildcard;
  if (wildcard < path.size()) {
    // Searches backwards from the first wildcard: in "C:\logs\x-*.hlv_log" the wildcard is at 10
    // and the separator at 7, which leaves "C:\logs". A wildcard in a middle directory cuts there
    // too, so "C:\a\b*\c" gives "C:\a".
    size_t separator = path.rfind(u'\\', wildcard);
    // For example "C:*", which has no directory to fall back on.
    if (separator == std::u16string_view::npos) return false;
    path = path.substr(0, separator);
    beneath = true;
  }
  std::u16string windowsPath(path);
  // Cutting "C:\*" at its separator leaves "C:"; the backslash makes it the root of the drive
  // again.
  if (windowsPath.size() == 2) windowsPath.push_back(u'\\');
  std::string host;
  // A relative result is dropped here because the parser would refuse the whole record over it.
  if (!winpal::WindowsPathToHost(reinterpret_cast<const WCHAR*>(windowsPath.c_str()), host) ||
      host.empty() || host[0] != '/') {
    return false;
  }
  *aHostPath = std::move(host);
  *aBeneath = beneath;
  return true;
}

}  // namespace sandbox
