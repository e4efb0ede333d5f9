// The registry's storage: a tree of keys with typed values, names compared case-insensitively
// (case kept). A store is either kept in memory (the computed, sealed machine hive) or backed by
// one file that several processes share: every operation takes a file lock, reloads the tree when
// another process replaced the file, and every change rewrites the file atomically (rename).
// The registry functions of advapi32.h sit on top; tests use the class directly.
#ifndef PLATFORM_WIN_POSIX_REGISTRYSTORE_H_
#define PLATFORM_WIN_POSIX_REGISTRYSTORE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace winpal {

// Win32 error numbers the store answers with; the registry functions return them unchanged.
namespace regerr {
constexpr uint32_t kOk = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kWriteFault = 29;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBadPathname = 161;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kRegistryCorrupt = 1015;
constexpr uint32_t kNotEnoughQuota = 1816;
constexpr uint32_t kRegistryIoFailed = 1016;
constexpr uint32_t kKeyDeleted = 1018;
}  // namespace regerr

// Longest key-name component and value name, in UTF-16 units, as Windows allows.
constexpr size_t kRegistryMaxKeyNameLength = 255;
constexpr size_t kRegistryMaxValueNameLength = 16383;

struct RegistryValue {
  std::u16string mName;
  uint32_t mType = 0;
  std::vector<uint8_t> mData;
};

struct RegistryKeyInfo {
  uint32_t mSubKeys = 0;
  uint32_t mMaxSubKeyNameLength = 0;  // units, without terminator
  uint32_t mValues = 0;
  uint32_t mMaxValueNameLength = 0;  // units, without terminator
  uint32_t mMaxValueDataLength = 0;  // bytes
  uint64_t mLastWriteTime = 0;       // FILETIME ticks
};

namespace detail {
// One key of a hive's tree.
struct RegistryNode {
  std::u16string mName;
  std::vector<std::unique_ptr<RegistryNode>> mChildren;  // sorted by CompareRegistryNames
  std::vector<RegistryValue> mValues;                    // creation order
  uint64_t mWriteTime = 0;
};
}  // namespace detail

class RegistryStore {
 public:
  // A store backed by the file at aHostPath (created on the first change). A file that cannot
  // be parsed, or is larger than aMaxFileSize, is never overwritten: every operation then fails
  // with kRegistryCorrupt. A change that would make the file larger than that fails with
  // kNotEnoughQuota.
  static std::unique_ptr<RegistryStore> OpenFile(const std::string& aHostPath,
                                                 size_t aMaxFileSize = kDefaultMaxFileSize);
  static constexpr size_t kDefaultMaxFileSize = 64u << 20;
  // An in-memory store; Seal() makes it read-only (changes then fail with kAccessDenied).
  static std::unique_ptr<RegistryStore> InMemory();

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  void Seal() { mReadOnly = true; }
  bool IsReadOnly() const { return mReadOnly; }

  // Paths are '\'-separated and relative to the hive root; aBase is the key of an open handle
  // (kKeyDeleted when it no longer exists), aSub the part below it (kFileNotFound when missing).
  // aCanonical receives the full path spelled as stored.
  uint32_t OpenKey(std::u16string_view aBase, std::u16string_view aSub, std::u16string* aCanonical);
  uint32_t CreateKey(std::u16string_view aBase, std::u16string_view aSub, bool* aCreated,
                     std::u16string* aCanonical);
  // Fails with kAccessDenied for a key that has sub-keys, and for the hive root.
  uint32_t DeleteKey(std::u16string_view aBase, std::u16string_view aSub);

  uint32_t QueryValue(std::u16string_view aKey, std::u16string_view aName, RegistryValue* aOut);
  uint32_t SetValue(std::u16string_view aKey, std::u16string_view aName, uint32_t aType,
                    const uint8_t* aData, size_t aLength);
  uint32_t DeleteValue(std::u16string_view aKey, std::u16string_view aName);

  // Sub-keys in case-insensitive order, values in creation order; kNoMoreItems past the end.
  uint32_t EnumKey(std::u16string_view aKey, uint32_t aIndex, std::u16string* aName,
                   uint64_t* aLastWriteTime);
  uint32_t EnumValue(std::u16string_view aKey, uint32_t aIndex, RegistryValue* aOut);
  uint32_t QueryInfo(std::u16string_view aKey, RegistryKeyInfo* aOut);

  // The file format, exposed for tests of the parser.
  static bool Parse(std::string_view aText, detail::RegistryNode* aRoot);
  static std::string Serialize(const detail::RegistryNode& aRoot);

 private:
  RegistryStore();

  enum class Access { Read, Write };
  // Locks, reloads when the file changed, runs aOp on the tree, and saves when aOp changed it.
  template <typename Op>
  uint32_t Run(Access aAccess, Op&& aOp);
  uint32_t ReloadIfChanged();
  uint32_t Save();

  std::mutex mMutex;
  std::unique_ptr<detail::RegistryNode> mRoot;
  std::string mPath;  // empty for an in-memory store
  size_t mMaxFileSize = kDefaultMaxFileSize;
  int mLockFd = -1;
  bool mReadOnly = false;
  bool mCorrupt = false;
  bool mLoaded = false;
  struct Stamp {
    uint64_t mDev = 0, mIno = 0, mSize = 0;
    int64_t mMtimeNs = 0, mCtimeNs = 0;
    bool mExists = false;
    bool operator==(const Stamp&) const = default;
  } mStamp;
};

// Case-insensitive comparison of registry names (ASCII, Latin-1, Greek and Cyrillic letters).
int CompareRegistryNames(std::u16string_view aA, std::u16string_view aB);

}  // namespace winpal

#endif  // PLATFORM_WIN_POSIX_REGISTRYSTORE_H_
