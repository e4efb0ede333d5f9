// The registry tree, its file format and the locking that lets processes share one file.
//
// File format (UTF-16 names escaped so any unit sequence survives, including lone surrogates):
//   VornixRegistry 1
//   K <last-write FILETIME> :<key path, components joined by '\'>   (parents before children)
//   V :<value name> <type> :<hex bytes>                               (values of the last K)
// Units outside 0x21..0x7E, '%' and '\' are written as %XXXX.

#include "platform/win/posix/RegistryStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace winpal {

using detail::RegistryNode;
using namespace regerr;

namespace {

// Parse compares the first line with this text exactly, so a file with any other header is refused
// as corrupt.
constexpr std::string_view kHeader = "VornixRegistry 1";

// Maps a unit to upper case for comparing only; stored names keep their spelling. 0xE9 becomes
// 0xC9 and 0x451 becomes 0x401, while 0xF7 (the division sign) and 0x3C2 (final sigma) stay as
// they are. Units outside the listed ranges match only themselves. Widening a range can make two
// names in an existing file equal, and Parse would then refuse that file as holding duplicates.
char16_t FoldUnit(char16_t aUnit) {
  if (aUnit >= u'a' && aUnit <= u'z') return aUnit - 0x20;
  if (aUnit < 0xE0) return aUnit;
  if (aUnit <= 0xFE && aUnit != 0xF7) return aUnit - 0x20;  // Latin-1 letters
  if (aUnit == 0xFF) return 0x178;
  if (aUnit >= 0x3B1 && aUnit <= 0x3C9 && aUnit != 0x3C2) return aUnit - 0x20;  // Greek
  if (aUnit >= 0x430 && aUnit <= 0x44F) return aUnit - 0x20;                    // Cyrillic
  if (aUnit >= 0x450 && aUnit <= 0x45F) return aUnit - 0x50;
  return aUnit;
}

// FILETIME counts 100-nanosecond steps from 1601, and the constant is the distance from there to
// 1970. One second past the Unix epoch gives 116444736010000000.
uint64_t FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u + 116444736000000000ull;
}

// Splits a key path into components. One trailing '\' is allowed; an empty component elsewhere
// (a leading '\' or "\\") is a bad path name, an over-long component an invalid parameter.
uint32_t SplitPath(std::u16string_view aPath, std::vector<std::u16string_view>* aOut) {
  // "A\" is the same as "A", and a lone "\" becomes the empty path, which means the key itself.
  // "A\\" keeps one separator after this step, so its empty last part is a bad path name. The
  // parts are views into aPath, whose text must outlive them.
  if (!aPath.empty() && aPath.back() == u'\\') aPath.remove_suffix(1);
  if (aPath.empty()) return kOk;
  size_t start = 0;
  while (true) {
    size_t end = aPath.find(u'\\', start);
    std::u16string_view part = aPath.substr(
        start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return kBadPathname;
    if (part.size() > kRegistryMaxKeyNameLength) return kInvalidParameter;
    aOut->push_back(part);
    if (end == std::u16string_view::npos) return kOk;
    start = end + 1;
  }
}

// Binary search for the first child not below aName. It relies on mChildren being sorted by
// CompareRegistryNames, so every insertion has to go through AddChild.
auto LowerBound(RegistryNode& aNode, std::u16string_view aName) {
  return std::lower_bound(aNode.mChildren.begin(), aNode.mChildren.end(), aName,
                          [](const std::unique_ptr<RegistryNode>& aChild, std::u16string_view aN) {
                            return CompareRegistryNames(aChild->mName, aN) < 0;
                          });
}

RegistryNode* FindChild(RegistryNode& aNode, std::u16string_view aName) {
  auto it = LowerBound(aNode, aName);
  if (it != aNode.mChildren.end() && CompareRegistryNames((*it)->mName, aName) == 0) {
    return it->get();
  }
  return nullptr;
}

// The caller must have checked with FindChild that the name is absent, as a duplicate would be
// inserted without complaint. The returned pointer survives later insertions because the vector
// holds owning pointers, not the nodes themselves.
RegistryNode* AddChild(RegistryNode& aNode, std::u16string_view aName) {
  auto it = LowerBound(aNode, aName);
  auto child = std::make_unique<RegistryNode>();
  child->mName = aName;
  RegistryNode* raw = child.get();
  aNode.mChildren.insert(it, std::move(child));
  return raw;
}

// Values are kept in the order they were added, hence the linear search. The pointer is into the
// vector and is good only until a value is added or erased.
RegistryValue* FindValue(RegistryNode& aNode, std::u16string_view aName) {
  for (RegistryValue& value : aNode.mValues) {
    if (CompareRegistryNames(value.mName, aName) == 0) return &value;
  }
  return nullptr;
}

// Walks aComponents from aRoot; null when a key is missing. aSpelled gets the stored names.
RegistryNode* Walk(RegistryNode& aRoot, const std::vector<std::u16string_view>& aComponents,
                   std::u16string* aSpelled) {
  // No components at all yields aRoot itself. When a later part is missing, aSpelled already holds
  // the names found before it, so callers use it only on success.
  RegistryNode* node = &aRoot;
  for (std::u16string_view part : aComponents) {
    node = FindChild(*node, part);
    if (!node) return nullptr;
    if (aSpelled) {
      if (!aSpelled->empty()) aSpelled->push_back(u'\\');
      aSpelled->append(node->mName);
    }
  }
  return node;
}

// Resolves an open handle's key: kKeyDeleted when it vanished (or its path is unusable).
uint32_t ResolveKey(RegistryNode& aRoot, std::u16string_view aKey, RegistryNode** aOut) {
  // The path was valid when the handle was opened, so every failure here is reported as the key
  // having gone since.
  std::vector<std::u16string_view> parts;
  if (SplitPath(aKey, &parts) != kOk) return kKeyDeleted;
  *aOut = Walk(aRoot, parts, nullptr);
  return *aOut ? kOk : kKeyDeleted;
}

// Spaces and line breaks have to be escaped because Fields splits at spaces and Parse at newlines:
// "A B" is written as "A%0020B". Four digits per unit let unpaired surrogates through unchanged.
void AppendEscaped(std::string* aOut, std::u16string_view aText) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char16_t unit : aText) {
    if (unit >= 0x21 && unit <= 0x7E && unit != u'%' && unit != u'\\') {
      aOut->push_back(char(unit));
    } else {
      aOut->push_back('%');
      for (int shift = 12; shift >= 0; shift -= 4) aOut->push_back(kHex[(unit >> shift) & 0xF]);
    }
  }
}

int HexDigit(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view aText, std::u16string* aOut) {
  aOut->clear();
  for (size_t i = 0; i < aText.size(); ++i) {
    char c = aText[i];
    if (c == '%') {
      // An escape takes five characters, the '%' and four digits, so a shorter rest is cut off.
      if (aText.size() - i < 5) return false;
      uint32_t unit = 0;
      for (size_t k = 1; k <= 4; ++k) {
        int digit = HexDigit(aText[i + k]);
        if (digit < 0) return false;
        unit = unit << 4 | uint32_t(digit);
      }
      aOut->push_back(char16_t(unit));
      i += 4;
    } else if (c >= 0x21 && c <= 0x7E && c != '\\') {
      aOut->push_back(char16_t(c));
    } else {
      return false;
    }
  }
  return true;
}

bool ParseUnsigned(std::string_view aText, uint64_t aMax, uint64_t* aOut) {
  if (aText.empty() || aText.size() > 20) return false;
  uint64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tests for overflow before multiplying. With aMax 4294967295 and value 429496729, the digit 5
    // passes (4294967290 / 10 is 429496729) but 6 does not (4294967289 / 10 is 429496728). aMax
    // must be at least 9, or the subtraction would wrap.
    if (value > (aMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *aOut = value;
  return true;
}

// Splits a record line into fields separated by single spaces.
std::vector<std::string_view> Fields(std::string_view aLine) {
  // There is at least one field, even for an empty line, so fields[0] can be read without a check.
  // Two spaces in a row give an empty field, which changes the count that Parse tests.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t end = aLine.find(' ', start);
    fields.push_back(aLine.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// aPath is the node's path as written: each component escaped, joined by '\\'. A key name never
// holds '\\' (the parser refuses it), so the separators stay unambiguous.
void SerializeNode(const RegistryNode& aNode, std::string* aPath, std::string* aOut) {
  *aOut += "K ";
  *aOut += std::to_string(aNode.mWriteTime);
  *aOut += " :";
  *aOut += *aPath;
  aOut->push_back('\n');
  static const char kHex[] = "0123456789abcdef";
  for (const RegistryValue& value : aNode.mValues) {
    *aOut += "V :";
    AppendEscaped(aOut, value.mName);
    *aOut += ' ';
    *aOut += std::to_string(value.mType);
    *aOut += " :";
    for (uint8_t byte : value.mData) {
      aOut->push_back(kHex[byte >> 4]);
      aOut->push_back(kHex[byte & 0xF]);
    }
    aOut->push_back('\n');
  }
  // Writing a node before its children gives the order Parse insists on: a key whose parent has
  // not been read yet is refused.
  for (const auto& child : aNode.mChildren) {
    // One path buffer serves the whole recursion. Each child appends its own part and the resize
    // takes it off again, so the next sibling starts from the parent's path.
    size_t saved = aPath->size();
    if (!aPath->empty()) aPath->push_back('\\');
    AppendEscaped(aPath, child->mName);
    SerializeNode(*child, aPath, aOut);
    aPath->resize(saved);
  }
}

// The case-folded form of a name, for finding duplicates in one pass.
std::u16string FoldedName(std::u16string_view aName) {
  // Folds with the same FoldUnit as CompareRegistryNames, so two names are equal here exactly when
  // they compare equal there.
  std::u16string folded(aName);
  for (char16_t& unit : folded) unit = FoldUnit(unit);
  return folded;
}

bool ReadAll(int aFd, size_t aLimit, std::string* aOut) {
  char buffer[65536];
  while (true) {
    ssize_t n = read(aFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A file of exactly aLimit bytes still passes. Save refuses text above the same limit, so what
    // it writes can be read back.
    if (aOut->size() + size_t(n) > aLimit) return false;
    aOut->append(buffer, size_t(n));
  }
}

bool WriteAll(int aFd, std::string_view aData) {
  while (!aData.empty()) {
    // write may take only part of the data; the loop goes on with the rest.
    ssize_t n = write(aFd, aData.data(), aData.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    aData.remove_prefix(size_t(n));
  }
  return true;
}

// mkdir -p of the directory holding aPath, private to the user.
void MakeParentDirectories(const std::string& aPath) {
  // The search starts at 1 to step over a leading '/'. For "/a/b/c" it makes "/a" and "/a/b" but
  // not the leaf. A failure only ends the loop; the caller learns of it when its own open fails.
  for (size_t slash = aPath.find('/', 1); slash != std::string::npos;
       slash = aPath.find('/', slash + 1)) {
    std::string dir = aPath.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Removes the temporary files that writers killed mid-save left beside aPath
// ("<leaf>.tmp.<pid>.<n>" of a process that no longer exists). Called under the file lock, so no
// live writer of this store is between its write and its rename.
void RemoveStaleTemporaries(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : aPath.substr(0, slash);
  // Must match the names Save builds. For the leaf "hive", "hive.tmp.123.0" is taken apart into
  // pid 123 and a counter that is not looked at.
  const std::string prefix =
      (slash == std::string::npos ? aPath : aPath.substr(slash + 1)) + ".tmp.";
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    uint64_t pid = 0;
    // 0 is no process id here: kill would take it as the caller's whole process group. This
    // process's own files are left alone too.
    if (dot == std::string_view::npos || !ParseUnsigned(rest.substr(0, dot), INT32_MAX, &pid) ||
        pid == 0 || pid_t(pid) == getpid()) {
      continue;
    }
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone counts as gone;
    // EPERM means it runs under another user, so its file stays.
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

// Makes a rename in the directory of aPath durable.
void SyncDirectoryOf(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : aPath.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures are not reported: the new file is already in place, only its durability after a crash
  // is less certain.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Holds a flock for the length of a scope. It borrows the descriptor without closing it, and
// unlocks only if Acquire succeeded.
class FileLock {
 public:
  ~FileLock() {
    if (mFd >= 0) flock(mFd, LOCK_UN);
  }
  bool Acquire(int aFd, bool aExclusive) {
    while (flock(aFd, aExclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return false;
    }
    mFd = aFd;
    return true;
  }

 private:
  int mFd = -1;
};

}  // namespace

// Orders names by folded unit, with a name before any longer one it begins: "Path" equals "PATH",
// and "ab" comes before "ABC". Lookups and the sorting of children both depend on this order.
int CompareRegistryNames(std::u16string_view aA, std::u16string_view aB) {
  size_t n = std::min(aA.size(), aB.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t a = FoldUnit(aA[i]), b = FoldUnit(aB[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (aA.size() == aB.size()) return 0;
  return aA.size() < aB.size() ? -1 : 1;
}

RegistryStore::RegistryStore() : mRoot(std::make_unique<RegistryNode>()) {}

RegistryStore::~RegistryStore() {
  if (mLockFd >= 0) close(mLockFd);
}

std::unique_ptr<RegistryStore> RegistryStore::OpenFile(const std::string& aHostPath,
                                                       size_t aMaxFileSize) {
  std::unique_ptr<RegistryStore> store(new RegistryStore());
  // Nothing is read yet. The first operation loads the file, and a missing file then counts as an
  // empty tree, not as an error.
  store->mPath = aHostPath;
  store->mMaxFileSize = aMaxFileSize;
  return store;
}

std::unique_ptr<RegistryStore> RegistryStore::InMemory() {
  // The path stays empty, and that is what makes Run skip the file lock, the reload and the save.
  std::unique_ptr<RegistryStore> store(new RegistryStore());
  store->mRoot->mWriteTime = FileTimeNow();
  store->mLoaded = true;
  return store;
}

// One bad line rejects the whole text, with aRoot possibly half filled, so callers pass a fresh
// node and throw it away on failure.
bool RegistryStore::Parse(std::string_view aText, RegistryNode* aRoot) {
  size_t lineStart = 0;
  bool sawHeader = false, sawRoot = false;
  RegistryNode* current = nullptr;
  std::u16string name;
  // The folded value names of the current key: duplicates are found without a walk per value.
  std::unordered_set<std::u16string> valueNames;
  while (lineStart < aText.size()) {
    size_t lineEnd = aText.find('\n', lineStart);
    // The last line may lack its newline. An empty line matches neither record kind and is
    // refused.
    if (lineEnd == std::string_view::npos) lineEnd = aText.size();
    std::string_view line = aText.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!sawHeader) {
      if (line != kHeader) return false;
      sawHeader = true;
      continue;
    }
    std::vector<std::string_view> fields = Fields(line);
    if (fields[0] == "K" && fields.size() == 3) {
      uint64_t time;
      if (!ParseUnsigned(fields[1], UINT64_MAX, &time) || fields[2].empty() ||
          fields[2][0] != ':') {
        return false;
      }
      std::string_view path = fields[2].substr(1);
      // The root is the record with the empty path. It must come before every other key and appear
      // once.
      if (path.empty()) {
        if (sawRoot) return false;
        sawRoot = true;
        current = aRoot;
      } else {
        if (!sawRoot) return false;
        // Walks down from the root, where each part but the last must already exist and the last
        // must be new. "SOFTWARE\Classes" finds SOFTWARE and adds Classes to it.
        RegistryNode* parent = aRoot;
        size_t start = 0;
        while (true) {
          size_t end = path.find('\\', start);
          std::string_view part =
              path.substr(start, end == std::string_view::npos ? end : end - start);
          // A key name never holds '\\', as on Windows: it could not be written back apart
          // from the separators.
          if (!Unescape(part, &name) || name.empty() || name.size() > kRegistryMaxKeyNameLength ||
              name.find(u'\\') != std::u16string::npos) {
            return false;
          }
          RegistryNode* child = FindChild(*parent, name);
          if (end == std::string_view::npos) {
            if (child) return false;  // the same key twice
            current = AddChild(*parent, name);
            break;
          }
          if (!child) return false;  // a key before its parent
          parent = child;
          start = end + 1;
        }
      }
      current->mWriteTime = time;
      // Value names need to be unique only within one key.
      valueNames.clear();
    } else if (fields[0] == "V" && fields.size() == 4) {
      uint64_t type;
      // The data field is ':' and two digits per byte, so its length is odd: ":0a00" has 5
      // characters and gives 2 bytes, ":" alone gives none. The name goes into valueNames within
      // this test, so a second spelling of the same name fails it.
      if (!current || fields[1].empty() || fields[1][0] != ':' ||
          !Unescape(fields[1].substr(1), &name) || name.size() > kRegistryMaxValueNameLength ||
          !valueNames.insert(FoldedName(name)).second ||
          !ParseUnsigned(fields[2], UINT32_MAX, &type) || fields[3].empty() ||
          fields[3][0] != ':' || fields[3].size() % 2 != 1) {
        return false;
      }
      RegistryValue value;
      value.mName = name;
      value.mType = uint32_t(type);
      std::string_view hex = fields[3].substr(1);
      value.mData.reserve(hex.size() / 2);
      for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        value.mData.push_back(uint8_t(high << 4 | low));
      }
      current->mValues.push_back(std::move(value));
    } else {
      return false;
    }
  }
  // An empty file has no header and is therefore corrupt, unlike a missing one.
  return sawHeader && sawRoot;
}

std::string RegistryStore::Serialize(const RegistryNode& aRoot) {
  std::string out(kHeader);
  out.push_back('\n');
  std::string path;
  SerializeNode(aRoot, &path, &out);
  return out;
}

// Brings the tree up to date with the file. Run calls it before each operation on a file-backed
// store, with mMutex held.
uint32_t RegistryStore::ReloadIfChanged() {
  Stamp stamp;
  struct stat st;
  if (stat(mPath.c_str(), &st) == 0) {
    stamp = {uint64_t(st.st_dev),
             uint64_t(st.st_ino),
             uint64_t(st.st_size),
             int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
             true};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return kRegistryIoFailed;
  }
  // The file is parsed again only when its stamp has changed. The corrupt verdict is kept with the
  // stamp, so an unchanged broken file is refused without reading it again.
  if (mLoaded && stamp == mStamp) return mCorrupt ? kRegistryCorrupt : kOk;

  auto root = std::make_unique<RegistryNode>();
  mCorrupt = false;
  if (stamp.mExists) {
    int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kRegistryIoFailed;
    std::string text;
    bool read = ReadAll(fd, mMaxFileSize, &text);
    // The stamp of what was read, so a replacement racing with us is seen next time.
    if (fstat(fd, &st) == 0) {
      stamp = {uint64_t(st.st_dev),
               uint64_t(st.st_ino),
               uint64_t(st.st_size),
               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
               true};
    }
    close(fd);
    if (!read || !Parse(text, root.get())) {
      // mRoot is left as it was, but Run returns this error before any operation sees it, and so a
      // corrupt file is not overwritten by a save. Storing the stamp means a repaired file is
      // noticed and loaded.
      mCorrupt = true;
      mLoaded = true;
      mStamp = stamp;
      return kRegistryCorrupt;
    }
  } else {
    root->mWriteTime = FileTimeNow();
  }
  mRoot = std::move(root);
  mStamp = stamp;
  mLoaded = true;
  return kOk;
}

// Writes the whole tree to a temporary file and renames it over the old one, so a reader finds
// either the old content or the new, not a mixture. Run calls it while holding the exclusive file
// lock, which RemoveStaleTemporaries counts on.
uint32_t RegistryStore::Save() {
  static std::atomic<uint32_t> sCounter{0};
  MakeParentDirectories(mPath);
  RemoveStaleTemporaries(mPath);
  // The pid keeps processes apart, the shared counter the stores and saves within one process.
  std::string temp = mPath + ".tmp." + std::to_string(getpid()) + "." +
                     std::to_string(sCounter.fetch_add(1, std::memory_order_relaxed));
  std::string text = Serialize(*mRoot);
  if (text.size() > mMaxFileSize) {
    // Written, the file could not be read back: refuse the change instead.
    mLoaded = false;
    return kNotEnoughQuota;
  }
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  bool ok = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // close can be the first call to report a failed write, so its result counts as well.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), mPath.c_str()) != 0) ok = false;
  if (ok) SyncDirectoryOf(mPath);
  if (!ok) {
    // With O_EXCL a failed open means the file was not made here, so there is nothing of ours to
    // remove.
    if (fd >= 0) unlink(temp.c_str());
    // The tree holds a change the file does not: forget it by reloading next time.
    mLoaded = false;
    return kRegistryIoFailed;
  }
  struct stat st;
  if (stat(mPath.c_str(), &st) == 0) {
    // Records the stamp of our own write, so the next operation doesn't parse back what the tree
    // already holds. If the stat fails, a reload settles it.
    mStamp = {uint64_t(st.st_dev),
              uint64_t(st.st_ino),
              uint64_t(st.st_size),
              int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
              true};
  } else {
    mLoaded = false;
  }
  return kOk;
}

// The path every operation takes: mutex, file lock, reload, aOp on the tree, then a save if aOp
// succeeded and set its changed flag. The mutex is needed beside the flock because threads share
// one lock descriptor, and flock does not exclude users of the same open file. The mutex isn't
// recursive, so aOp must not call a public method of the same store.
template <typename Op>
uint32_t RegistryStore::Run(Access aAccess, Op&& aOp) {
  std::lock_guard<std::mutex> guard(mMutex);
  if (aAccess == Access::Write && mReadOnly) return kAccessDenied;
  // Declared after the mutex guard and outside the block below, so it is held through Save and
  // released before the mutex.
  FileLock lock;
  if (!mPath.empty()) {
    if (mLockFd < 0) {
      // The lock lives in a file of its own because Save replaces the data file: a lock on the old
      // inode would not keep out a process that opens the new one.
      std::string lockPath = mPath + ".lock";
      mLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // Only a write creates the directory; reading a store that doesn't exist yet leaves no trace
      // on disk.
      if (mLockFd < 0 && aAccess == Access::Write) {
        MakeParentDirectories(mPath);
        mLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      }
      if (mLockFd < 0 && aAccess == Access::Write) return kRegistryIoFailed;
    }
    // Without a lock file (no directory yet) there is no file to read either.
    if (mLockFd >= 0 && !lock.Acquire(mLockFd, aAccess == Access::Write)) {
      return kRegistryIoFailed;
    }
    uint32_t rv = ReloadIfChanged();
    if (rv != kOk) return rv;
  }
  bool changed = false;
  uint32_t rv = aOp(*mRoot, &changed);
  // An operation that fails is not saved, so it must return its error before it touches the tree.
  if (rv == kOk && changed && !mPath.empty()) rv = Save();
  return rv;
}

// The two paths fail differently: a missing aBase is an open handle's key that has vanished
// (kKeyDeleted), a missing aSub simply isn't there (kFileNotFound). aCanonical gets the stored
// spelling, so "software\classes" may come back as "SOFTWARE\Classes".
uint32_t RegistryStore::OpenKey(std::u16string_view aBase, std::u16string_view aSub,
                                std::u16string* aCanonical) {
  return Run(Access::Read, [&](RegistryNode& aRoot, bool*) -> uint32_t {
    std::vector<std::u16string_view> base, sub;
    if (SplitPath(aBase, &base) != kOk) return kKeyDeleted;
    uint32_t rv = SplitPath(aSub, &sub);
    if (rv != kOk) return rv;
    std::u16string spelled;
    RegistryNode* node = Walk(aRoot, base, &spelled);
    if (!node) return kKeyDeleted;
    std::u16string below;
    if (!Walk(*node, sub, &below)) return kFileNotFound;
    if (!spelled.empty() && !below.empty()) spelled.push_back(u'\\');
    spelled += below;
    if (aCanonical) *aCanonical = std::move(spelled);
    return kOk;
  });
}

uint32_t RegistryStore::CreateKey(std::u16string_view aBase, std::u16string_view aSub,
                                  bool* aCreated, std::u16string* aCanonical) {
  // Opening an existing key needs no write access, so a sealed store still opens it.
  std::u16string existing;
  uint32_t open = OpenKey(aBase, aSub, &existing);
  if (open == kOk) {
    if (aCreated) *aCreated = false;
    if (aCanonical) *aCanonical = std::move(existing);
    return kOk;
  }
  if (open != kFileNotFound) return open;
  // The locks were released after OpenKey, and another process may have created the key meanwhile.
  // So the paths are walked again from the start, and aCreated reports what this pass really
  // added.
  return Run(Access::Write, [&](RegistryNode& aRoot, bool* aChanged) -> uint32_t {
    std::vector<std::u16string_view> base, sub;
    if (SplitPath(aBase, &base) != kOk) return kKeyDeleted;
    uint32_t rv = SplitPath(aSub, &sub);
    if (rv != kOk) return rv;
    std::u16string spelled;
    RegistryNode* node = Walk(aRoot, base, &spelled);
    if (!node) return kKeyDeleted;
    bool created = false;
    uint64_t now = FileTimeNow();
    for (std::u16string_view part : sub) {
      RegistryNode* child = FindChild(*node, part);
      if (!child) {
        // Adding a child counts as a write to its parent. Creating "A\B" under an existing A
        // stamps A and B with the same time but leaves the keys above A alone.
        node->mWriteTime = now;
        child = AddChild(*node, part);
        child->mWriteTime = now;
        created = true;
      }
      node = child;
      if (!spelled.empty()) spelled.push_back(u'\\');
      spelled += node->mName;
    }
    *aChanged = created;
    if (aCreated) *aCreated = created;
    if (aCanonical) *aCanonical = std::move(spelled);
    return kOk;
  });
}

uint32_t RegistryStore::DeleteKey(std::u16string_view aBase, std::u16string_view aSub) {
  return Run(Access::Write, [&](RegistryNode& aRoot, bool* aChanged) -> uint32_t {
    std::vector<std::u16string_view> base, sub;
    if (SplitPath(aBase, &base) != kOk) return kKeyDeleted;
    uint32_t rv = SplitPath(aSub, &sub);
    if (rv != kOk) return rv;
    RegistryNode* node = Walk(aRoot, base, nullptr);
    if (!node) return kKeyDeleted;
    // Joining both paths lets an empty aSub name the base key itself: "A" with "" removes A from
    // the root.
    std::vector<std::u16string_view> full = base;
    full.insert(full.end(), sub.begin(), sub.end());
    // Nothing left to name means the root, which can't be deleted.
    if (full.empty()) return kAccessDenied;
    std::vector<std::u16string_view> parentPath(full.begin(), full.end() - 1);
    RegistryNode* parent = Walk(aRoot, parentPath, nullptr);
    if (!parent) return kFileNotFound;
    auto it = LowerBound(*parent, full.back());
    if (it == parent->mChildren.end() || CompareRegistryNames((*it)->mName, full.back()) != 0) {
      return kFileNotFound;
    }
    // A key with sub-keys is refused, so a tree has to be deleted from the bottom up. The key's
    // own values go with it.
    if (!(*it)->mChildren.empty()) return kAccessDenied;
    parent->mChildren.erase(it);
    parent->mWriteTime = FileTimeNow();
    *aChanged = true;
    return kOk;
  });
}

uint32_t RegistryStore::QueryValue(std::u16string_view aKey, std::u16string_view aName,
                                   RegistryValue* aOut) {
  return Run(Access::Read, [&](RegistryNode& aRoot, bool*) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    RegistryValue* value = FindValue(*node, aName);
    if (!value) return kFileNotFound;
    *aOut = *value;
    return kOk;
  });
}

uint32_t RegistryStore::SetValue(std::u16string_view aKey, std::u16string_view aName,
                                 uint32_t aType, const uint8_t* aData, size_t aLength) {
  if (aName.size() > kRegistryMaxValueNameLength) return kInvalidParameter;
  return Run(Access::Write, [&](RegistryNode& aRoot, bool* aChanged) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    RegistryValue* value = FindValue(*node, aName);
    // A new value goes to the end; an existing one keeps its place and the spelling of its name,
    // and only type and data are replaced.
    if (!value) {
      node->mValues.emplace_back();
      value = &node->mValues.back();
      value->mName = aName;
    }
    value->mType = aType;
    value->mData.assign(aData, aData + aLength);
    // Setting identical data still counts as a change, so the time moves and a file-backed store
    // is saved.
    node->mWriteTime = FileTimeNow();
    *aChanged = true;
    return kOk;
  });
}

uint32_t RegistryStore::DeleteValue(std::u16string_view aKey, std::u16string_view aName) {
  return Run(Access::Write, [&](RegistryNode& aRoot, bool* aChanged) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    for (auto it = node->mValues.begin(); it != node->mValues.end(); ++it) {
      if (CompareRegistryNames(it->mName, aName) == 0) {
        // Later values move down one index. A caller that deletes while enumerating upwards would
        // skip the value after each deleted one.
        node->mValues.erase(it);
        node->mWriteTime = FileTimeNow();
        *aChanged = true;
        return kOk;
      }
    }
    return kFileNotFound;
  });
}

// Indexes follow the sorted order of the names. Each call locks and looks up afresh, so a key
// added or deleted between two calls can shift the rest.
uint32_t RegistryStore::EnumKey(std::u16string_view aKey, uint32_t aIndex, std::u16string* aName,
                                uint64_t* aLastWriteTime) {
  return Run(Access::Read, [&](RegistryNode& aRoot, bool*) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    if (aIndex >= node->mChildren.size()) return kNoMoreItems;
    const RegistryNode& child = *node->mChildren[aIndex];
    *aName = child.mName;
    if (aLastWriteTime) *aLastWriteTime = child.mWriteTime;
    return kOk;
  });
}

// Indexes follow the order in which values were added, which the file preserves.
uint32_t RegistryStore::EnumValue(std::u16string_view aKey, uint32_t aIndex, RegistryValue* aOut) {
  return Run(Access::Read, [&](RegistryNode& aRoot, bool*) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    if (aIndex >= node->mValues.size()) return kNoMoreItems;
    *aOut = node->mValues[aIndex];
    return kOk;
  });
}

uint32_t RegistryStore::QueryInfo(std::u16string_view aKey, RegistryKeyInfo* aOut) {
  return Run(Access::Read, [&](RegistryNode& aRoot, bool*) -> uint32_t {
    RegistryNode* node;
    uint32_t rv = ResolveKey(aRoot, aKey, &node);
    if (rv != kOk) return rv;
    // Name lengths count UTF-16 units without a terminator, data lengths bytes. The maxima are
    // there for sizing buffers before an enumeration.
    RegistryKeyInfo info;
    info.mSubKeys = uint32_t(node->mChildren.size());
    for (const auto& child : node->mChildren) {
      info.mMaxSubKeyNameLength =
          std::max(info.mMaxSubKeyNameLength, uint32_t(child->mName.size()));
    }
    info.mValues = uint32_t(node->mValues.size());
    for (const RegistryValue& value : node->mValues) {
      info.mMaxValueNameLength = std::max(info.mMaxValueNameLength, uint32_t(value.mName.size()));
      info.mMaxValueDataLength = std::max(info.mMaxValueDataLength, uint32_t(value.mData.size()));
    }
    info.mLastWriteTime = node->mWriteTime;
    *aOut = info;
    return kOk;
  });
}

}  // namespace winpal
