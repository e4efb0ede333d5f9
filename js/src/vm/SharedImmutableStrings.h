// Process-wide tables that let every runtime of the process (the main thread's and the
// workers') share immutable data instead of copying it: the cache of immutable character buffers
// (script file names and the like), handed out through counted handles, and the holder of the
// shared script-data table. Any thread may use them; everything inside runs under their locks.
#ifndef JS_SRC_VM_SHAREDIMMUTABLESTRINGS_H_
#define JS_SRC_VM_SHAREDIMMUTABLESTRINGS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "js/src/vm/EngineHashTable.h"
#include "platform/hlvglue/Locks.h"

namespace js {

class SharedImmutableStringsCache;

namespace detail {
struct StringBoxInner;
// Owned characters, their byte length, the cache they belong to and the handle count (changed
// only under the cache's mutex). A box whose count fell to 0 keeps no characters and waits for
// the cache's purge.
struct StringBox {
  char* chars;
  size_t length;
  StringBoxInner* inner;
  uint64_t refcount;
};
}  // namespace detail

// A counted handle of a box of 8-bit characters; SharedImmutableTwoByteString for 16-bit ones.
class SharedImmutableString {
 public:
  SharedImmutableString(const SharedImmutableString& aOther);
  SharedImmutableString(SharedImmutableString&& aOther) noexcept : mBox(aOther.mBox) {
    aOther.mBox = nullptr;
  }
  SharedImmutableString& operator=(SharedImmutableString&& aOther) noexcept;
  ~SharedImmutableString();
  const char* chars() const { return mBox->chars; }
  size_t length() const { return mBox->length; }

 private:
  friend class SharedImmutableStringsCache;
  friend class SharedImmutableTwoByteString;
  // The caller holds the cache's mutex.
  explicit SharedImmutableString(detail::StringBox* aBox);
  void release();
  detail::StringBox* mBox;
};

class SharedImmutableTwoByteString {
 public:
  const char16_t* chars() const { return reinterpret_cast<const char16_t*>(mString.chars()); }
  size_t length() const { return mString.length() / sizeof(char16_t); }

 private:
  friend class SharedImmutableStringsCache;
  explicit SharedImmutableTwoByteString(SharedImmutableString&& aString)
      : mString(std::move(aString)) {}
  SharedImmutableString mString;
};

class SharedImmutableStringsCache {
 public:
  // The process singleton; false (nothing made) on out of memory.
  [[nodiscard]] static bool initSingleton();
  // Destroys the singleton unless a runtime is alive; a box that still has handles then is fatal.
  static void freeSingleton();
  // A view of the singleton, which must exist.
  static SharedImmutableStringsCache getSingleton();
  static bool hasSingleton();

  // Ownership of the characters (js_malloc) always passes to the cache: kept in a new box or
  // freed. Nothing on out of memory, or for null characters not in the cache.
  std::optional<SharedImmutableString> getOrCreate(char* aChars, size_t aLength);
  std::optional<SharedImmutableTwoByteString> getOrCreate(char16_t* aChars, size_t aLength);
  // The box with these bytes; a copy is made only when no box holds them yet. Nothing on out
  // of memory.
  std::optional<SharedImmutableString> getOrCreateCopy(const void* aBytes, size_t aLength);
  // Removes the boxes without handles (the collector's cache purge).
  void purge();
  size_t sizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // The key hash over the bytes: all of them up to 8192, else the first and last 4096.
  static HashNumber Hash(const void* aBytes, size_t aLength);

 private:
  explicit SharedImmutableStringsCache(detail::StringBoxInner* aInner) : mInner(aInner) {}
  detail::StringBoxInner* mInner;
};

// The table of shared immutable script data (entries owned by the bytecode side: an atomic count
// and a precomputed hash) with the lock it needs when several runtimes use it. The process-wide
// holder is locked around every use; a runtime's own holder is used on its thread alone.
struct SharedScriptData {
  std::atomic<uint32_t> refCount{0};
  HashNumber hash = 0;
  size_t length = 0;
  uint8_t* bytes = nullptr;
};

// The process-wide script-data lock, taken around every use of the process-wide tables of
// shared script data.
void LockScriptDataMutex();
void UnlockScriptDataMutex();

class SharedScriptDataTableHolder {
 public:
  enum class NeedsLock : bool { No = false, Yes = true };
  explicit SharedScriptDataTableHolder(NeedsLock aNeedsLock) : mNeedsLock(aNeedsLock) {}
  ~SharedScriptDataTableHolder();
  SharedScriptDataTableHolder(const SharedScriptDataTableHolder&) = delete;
  SharedScriptDataTableHolder& operator=(const SharedScriptDataTableHolder&) = delete;

  static SharedScriptDataTableHolder& processWide();

  // The entry with these bytes, counted once more, made when absent (the bytes are copied); null
  // on out of memory. Release drops a count and frees the entry at zero.
  SharedScriptData* getOrCreate(const uint8_t* aBytes, size_t aLength);
  void release(SharedScriptData* aEntry);
  size_t count();

 private:
  struct Hasher {
    struct Lookup {
      const uint8_t* bytes;
      size_t length;
      HashNumber hash;
    };
    static HashNumber Hash(const Lookup& aLookup) { return aLookup.hash; }
    static bool Match(SharedScriptData* aEntry, const Lookup& aLookup);
  };
  void lock();
  void unlock();

  NeedsLock mNeedsLock;
  EngineHashSet<SharedScriptData*, Hasher> mTable;
};

// Engine start-up makes the process's shared immutable-strings cache (unless an embedder made it
// first) and the last shutdown without live runtimes destroys it.
void InstallSharedImmutableStringsStartup();

}  // namespace js

#endif  // JS_SRC_VM_SHAREDIMMUTABLESTRINGS_H_
