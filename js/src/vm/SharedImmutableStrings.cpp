/*
 * Keeps two deduplicating tables, each with its own lock. The first maps string contents to
 * counted boxes: a lookup returns a handle on an existing box or inserts a new one, the last
 * handle to go frees the characters, and the emptied box stays until purge or freeSingleton
 * removes it. The second holds script data by content and removes an entry as soon as its last
 * reference is released. The string cache must be initialised before getSingleton is called.
 */
#include "js/src/vm/SharedImmutableStrings.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace detail {

// The hash is computed by the caller and carried in the lookup, so it can be worked out before the
// mutex is taken.
struct BoxHasher {
  struct Lookup {
    const char* chars;
    size_t length;
    HashNumber hash;
  };
  static HashNumber Hash(const Lookup& aLookup) { return aLookup.hash; }
  // A box whose last handle is gone has null chars and matches nothing, so equal content gets a
  // new box instead of reviving the old one. Equal pointers skip the byte comparison.
  static bool Match(StringBox* aBox, const Lookup& aLookup) {
    return aBox->chars && aLookup.chars && aBox->length == aLookup.length &&
           (aBox->chars == aLookup.chars || memcmp(aBox->chars, aLookup.chars, aLookup.length) == 0);
  }
};

using BoxSet = EngineHashSet<StringBox*, BoxHasher>;

struct StringBoxInner {
  halvane::detail::MutexImpl mutex;
  BoxSet set;
};

}  // namespace detail

namespace {

using detail::BoxSet;
using detail::StringBox;
using detail::StringBoxInner;

std::atomic<StringBoxInner*> sInner{nullptr};

HashNumber HashBytes(const unsigned char* aBytes, size_t aLength) {
  HashNumber h = 0;
  for (size_t i = 0; i < aLength; ++i) {
    h = AddToHash(h, aBytes[i]);
  }
  return h;
}

// The box must have no handles, because each handle reaches the mutex through it. A new box that
// failed to be inserted still has count 0 and passes the check.
void DestroyBox(StringBox* aBox) {
  if (aBox->refcount != 0) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(refcount == 0) (There are `SharedImmutable[TwoByte]String`s outliving "
        "their associated cache! This always leads to use-after-free in the "
        "`~SharedImmutableString` destructor!)",
        __LINE__);
  }
  js_free(aBox->chars);
  js_free(aBox);
}

}  // namespace

// Up to 8192 bytes are hashed in full; beyond that only the first and last 4096 count. For 10000
// bytes those are 0 to 4095 and 5904 to 9999, so strings that differ only between them collide and
// are told apart by the memcmp in Match.
HashNumber SharedImmutableStringsCache::Hash(const void* aBytes, size_t aLength) {
  const auto* bytes = static_cast<const unsigned char*>(aBytes);
  if (aLength <= 8192) {
    return HashBytes(bytes, aLength);
  }
  HashNumber first = HashBytes(bytes, 4096);
  HashNumber last = HashBytes(bytes + aLength - 4096, 4096);
  return AddToHash(first, last);
}

bool SharedImmutableStringsCache::initSingleton() {
  void* memory = js_malloc(sizeof(StringBoxInner));
  if (!memory) {
    return false;
  }
  auto* inner = new (memory) StringBoxInner();
  inner->mutex.lock();
  sInner.store(inner);
  inner->mutex.unlock();
  return true;
}

bool SharedImmutableStringsCache::hasSingleton() { return sInner.load() != nullptr; }

SharedImmutableStringsCache SharedImmutableStringsCache::getSingleton() {
  StringBoxInner* inner = sInner.load();
  HLV_RELEASE_ASSERT(inner);
  return SharedImmutableStringsCache(inner);
}

// Does nothing while a runtime is live. The exchange lets only one caller obtain the pointer, so a
// repeated call returns early. No lock is taken, so nobody may be using the cache, and handles
// still alive make DestroyBox stop the process.
void SharedImmutableStringsCache::freeSingleton() {
  if (LiveRuntimesCount() != 0) {
    return;
  }
  StringBoxInner* inner = sInner.exchange(nullptr);
  if (!inner) {
    return;
  }
  for (BoxSet::ModIterator it(inner->set); !it.Done(); it.Next()) {
    DestroyBox(it.Get().key);
  }
  inner->~StringBoxInner();
  js_free(inner);
}

// Takes ownership of aChars on every path: the characters end up in the new box, or are freed when
// equal content exists or memory runs out. The caller must use the returned handle's characters
// from then on. Null aChars never matches and gives nullopt, so a failed allocation can be passed
// straight in.
std::optional<SharedImmutableString> SharedImmutableStringsCache::getOrCreate(char* aChars,
                                                                             size_t aLength) {
  detail::BoxHasher::Lookup lookup{aChars, aLength, aChars ? Hash(aChars, aLength) : 0};
  halvane::detail::MutexAutoLock lock(mInner->mutex);
  auto p = mInner->set.FindForInsert(lookup);
  if (p.Found()) {
    // If the box already owns this very pointer, freeing it would destroy the shared characters.
    if (p->key->chars != aChars) {
      js_free(aChars);
    }
    return SharedImmutableString(p->key);
  }
  if (!aChars) {
    return std::nullopt;
  }
  auto* box = static_cast<StringBox*>(js_malloc(sizeof(StringBox)));
  if (!box) {
    js_free(aChars);
    return std::nullopt;
  }
  *box = StringBox{aChars, aLength, mInner, 0};
  if (!mInner->set.InsertAt(p, box)) {
    // The box owns the characters by now, so this frees both.
    DestroyBox(box);
    return std::nullopt;
  }
  return SharedImmutableString(box);
}

std::optional<SharedImmutableTwoByteString> SharedImmutableStringsCache::getOrCreate(
    char16_t* aChars, size_t aLength) {
  // The table works on bytes, so the length is doubled: 5 units become 10 bytes. Two-byte and
  // one-byte strings with identical bytes share one box.
  std::optional<SharedImmutableString> bytes =
      getOrCreate(reinterpret_cast<char*>(aChars), aLength * sizeof(char16_t));
  if (!bytes) {
    return std::nullopt;
  }
  return SharedImmutableTwoByteString(std::move(*bytes));
}

// Leaves aBytes with the caller and allocates a copy only when the content is not in the table
// yet.
std::optional<SharedImmutableString> SharedImmutableStringsCache::getOrCreateCopy(
    const void* aBytes, size_t aLength) {
  const char* chars = static_cast<const char*>(aBytes);
  detail::BoxHasher::Lookup lookup{chars, aLength, Hash(chars, aLength)};
  halvane::detail::MutexAutoLock lock(mInner->mutex);
  auto p = mInner->set.FindForInsert(lookup);
  if (p.Found()) {
    return SharedImmutableString(p->key);
  }
  // At least one byte is requested because malloc(0) may return null, which would look like a
  // failure here and would also mark the box as released.
  auto* copy = static_cast<char*>(js_malloc(aLength ? aLength : 1));
  if (!copy) {
    return std::nullopt;
  }
  memcpy(copy, chars, aLength);
  auto* box = static_cast<StringBox*>(js_malloc(sizeof(StringBox)));
  if (!box) {
    js_free(copy);
    return std::nullopt;
  }
  *box = StringBox{copy, aLength, mInner, 0};
  if (!mInner->set.InsertAt(p, box)) {
    DestroyBox(box);
    return std::nullopt;
  }
  return SharedImmutableString(box);
}

// Removes the boxes that release left behind. Count changes happen under the same mutex, so a box
// seen with 0 cannot gain a handle during the walk.
void SharedImmutableStringsCache::purge() {
  halvane::detail::MutexAutoLock lock(mInner->mutex);
  for (BoxSet::ModIterator it(mInner->set); !it.Done(); it.Next()) {
    if (it.Get().key->refcount == 0) {
      DestroyBox(it.Get().key);
      it.RemoveCurrent();
    }
  }
}

size_t SharedImmutableStringsCache::sizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  halvane::detail::MutexAutoLock lock(mInner->mutex);
  size_t n = aMallocSizeOf(mInner) + mInner->set.SizeOfExcludingThis(aMallocSizeOf);
  for (BoxSet::ModIterator it(mInner->set); !it.Done(); it.Next()) {
    n += aMallocSizeOf(it.Get().key);
    // Released boxes that have not been purged have no characters to measure.
    if (it.Get().key->chars) {
      n += aMallocSizeOf(it.Get().key->chars);
    }
  }
  return n;
}

// Takes no lock: the getOrCreate functions call it while holding the mutex, and any other caller
// has to do the same.
SharedImmutableString::SharedImmutableString(StringBox* aBox) : mBox(aBox) { ++aBox->refcount; }

SharedImmutableString::SharedImmutableString(const SharedImmutableString& aOther)
    : mBox(aOther.mBox) {
  halvane::detail::MutexAutoLock lock(mBox->inner->mutex);
  ++mBox->refcount;
}

SharedImmutableString& SharedImmutableString::operator=(SharedImmutableString&& aOther) noexcept {
  if (this != &aOther) {
    // The old box is released first, then the reference moves over with its count unchanged. The
    // self test prevents a handle from releasing the box it is about to keep.
    release();
    mBox = aOther.mBox;
    aOther.mBox = nullptr;
  }
  return *this;
}

SharedImmutableString::~SharedImmutableString() { release(); }

// Frees the characters with the last handle but leaves the box in the set, marked by null chars,
// for purge to collect. A handle emptied by a move has a null mBox and returns before locking.
void SharedImmutableString::release() {
  if (!mBox) {
    return;
  }
  halvane::detail::MutexAutoLock lock(mBox->inner->mutex);
  if (--mBox->refcount == 0) {
    js_free(mBox->chars);
    mBox->chars = nullptr;
  }
  mBox = nullptr;
}

// ---- The shared script-data table --------------------------------------------------------------

namespace {

// Lives for the whole process, so that the table may be used until exit.
halvane::detail::MutexImpl& ProcessWideScriptDataLock() {
  // Allocated once and never deleted, so no static destructor can take the mutex away from code
  // that runs late during exit.
  static halvane::detail::MutexImpl* sLock = new halvane::detail::MutexImpl();
  return *sLock;
}

}  // namespace

// This is the same mutex that the process-wide table takes in its own lock().
void LockScriptDataMutex() { ProcessWideScriptDataLock().lock(); }
void UnlockScriptDataMutex() { ProcessWideScriptDataLock().unlock(); }

bool SharedScriptDataTableHolder::Hasher::Match(SharedScriptData* aEntry, const Lookup& aLookup) {
  return aEntry->length == aLookup.length && memcmp(aEntry->bytes, aLookup.bytes, aLookup.length) == 0;
}

SharedScriptDataTableHolder& SharedScriptDataTableHolder::processWide() {
  static SharedScriptDataTableHolder sHolder(NeedsLock::Yes);
  return sHolder;
}

SharedScriptDataTableHolder::~SharedScriptDataTableHolder() {
  // Entries belong to their scripts; only the table's storage goes here.
}

// Only a table built with NeedsLock::Yes locks; users of any other table must keep its calls from
// overlapping themselves.
void SharedScriptDataTableHolder::lock() {
  if (mNeedsLock == NeedsLock::Yes) {
    ProcessWideScriptDataLock().lock();
  }
}
void SharedScriptDataTableHolder::unlock() {
  if (mNeedsLock == NeedsLock::Yes) {
    ProcessWideScriptDataLock().unlock();
  }
}

// Returns the entry for these bytes with one reference added for the caller, whether found or new;
// each success needs a matching release on the same table. Null means memory ran out and the table
// is unchanged.
SharedScriptData* SharedScriptDataTableHolder::getOrCreate(const uint8_t* aBytes, size_t aLength) {
  Hasher::Lookup lookup{aBytes, aLength, SharedImmutableStringsCache::Hash(aBytes, aLength)};
  lock();
  auto p = mTable.FindForInsert(lookup);
  SharedScriptData* entry = nullptr;
  if (p.Found()) {
    entry = p->key;
  } else {
    auto* bytes = static_cast<uint8_t*>(js_malloc(aLength ? aLength : 1));
    entry = bytes ? new (std::nothrow) SharedScriptData() : nullptr;
    if (entry) {
      memcpy(bytes, aBytes, aLength);
      entry->hash = lookup.hash;
      entry->length = aLength;
      entry->bytes = bytes;
      if (!mTable.InsertAt(p, entry)) {
        delete entry;
        entry = nullptr;
      }
    }
    // Reached with a null entry when either allocation or the insertion failed; the byte copy is
    // freed separately because the entry does not own it at any of these points.
    if (!entry) {
      js_free(bytes);
    }
  }
  if (entry) {
    entry->refCount.fetch_add(1);
  }
  unlock();
  return entry;
}

void SharedScriptDataTableHolder::release(SharedScriptData* aEntry) {
  lock();
  // The count drops under the table's lock, so getOrCreate cannot hand out the entry between its
  // reaching zero and its removal.
  if (aEntry->refCount.fetch_sub(1) == 1) {
    // Removal comes before the frees because the lookup reads the entry's bytes, length and stored
    // hash.
    mTable.Remove(Hasher::Lookup{aEntry->bytes, aEntry->length, aEntry->hash});
    js_free(aEntry->bytes);
    delete aEntry;
  }
  unlock();
}

size_t SharedScriptDataTableHolder::count() {
  lock();
  size_t n = mTable.Count();
  unlock();
  return n;
}

// Reads the current hooks, replaces two of them and writes the set back, so hooks installed by
// others are kept. The init hook succeeds without allocating again if the cache already exists.
void InstallSharedImmutableStringsStartup() {
  EngineStartupHooks hooks = GetEngineStartupHooks();
  hooks.sharedImmutableStringsInit = [] {
    return SharedImmutableStringsCache::hasSingleton() ||
           SharedImmutableStringsCache::initSingleton();
  };
  hooks.freeSharedImmutableStrings = SharedImmutableStringsCache::freeSingleton;
  SetEngineStartupHooks(hooks);
}

}  // namespace js
