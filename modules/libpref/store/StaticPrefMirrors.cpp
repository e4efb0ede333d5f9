/*
 * Copies statically declared preferences into plain variables, the mirrors, so that they can be
 * read without a store lookup. The table kStaticPrefRows drives nearly all of it: a row's policy
 * says when its mirror is filled, its storage says how it is written. InitDefaults puts the table
 * defaults into the store and the Always mirrors; RegisterAlwaysMirrors then reloads those mirrors
 * from the store and keeps them current through OnMirrorChanged. Once rows are filled by a single
 * load behind sOnceValuesLoaded, started by EnsureOnceValuesLoaded. SaveOnceValues writes the
 * loaded values into a shared map, and InitFromSharedMap fills mirrors from such a map instead of
 * the store.
 */
#include "modules/libpref/store/StaticPrefMirrors.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/SyncRunnable.h"
#include "modules/libpref/sharedmap/SharedPrefMap.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"
#include "modules/libpref/store/StaticPrefList.h"

// ---- LockedStringMirror ----------------------------------------------------------------------

namespace {

// Holds the mutex for the length of a scope, so every return path unlocks. It keeps only a
// reference, so the mutex must outlive it; copying is deleted because a copy would unlock the same
// mutex a second time.
class MirrorLock {
 public:
  explicit MirrorLock(halvane::detail::MutexImpl& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  ~MirrorLock() { mMutex.unlock(); }
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;

 private:
  halvane::detail::MutexImpl& mMutex;
};

}  // namespace

// Creates the mutex on first use. Threads that race here may each allocate one, but the
// compare-exchange from null lets a single pointer in, so all callers end up locking the same
// mutex.
halvane::detail::MutexImpl& LockedStringMirror::Mutex() {
  halvane::detail::MutexImpl* mutex = mMutex.load(std::memory_order_acquire);
  if (mutex) {
    return *mutex;
  }
  auto* created = new halvane::detail::MutexImpl();
  // On failure compare_exchange_strong writes the pointer it found into the local mutex, which is
  // why the losing thread can delete its own object and still return *mutex.
  if (mMutex.compare_exchange_strong(mutex, created, std::memory_order_acq_rel)) {
    return *created;
  }
  // Another thread installed its mutex first.
  delete created;
  return *mutex;
}

// The lock spans the AssignChars call because Assign on another thread frees the old buffer once
// it has swapped it out. A null mValue stands for the empty string.
void LockedStringMirror::Get(bqACString& aValue) {
  MirrorLock lock(Mutex());
  if (mValue) {
    aValue.AssignChars(mValue, mLength);
  } else {
    aValue.Truncate();
  }
}

// Adds to what aResult already holds; an empty mirror leaves it unchanged.
void LockedStringMirror::AppendTo(bqACString& aResult) {
  MirrorLock lock(Mutex());
  if (mValue) {
    aResult.AppendChars(mValue, mLength);
  }
}

// Allocates and copies before taking the lock and frees after releasing it, so readers wait only
// for the swap of pointer and length. For "abc" it allocates 4 bytes, copies 3 and sets copy[3] to
// zero. An empty value allocates nothing and is stored as null with length 0.
void LockedStringMirror::Assign(const bqACString& aValue) {
  char* copy = nullptr;
  uint32_t length = aValue.Length();
  if (length) {
    copy = static_cast<char*>(malloc(length + 1));
    if (!copy) {
      HLV_CRASH("Out of memory");
    }
    memcpy(copy, aValue.BeginReading(), length);
    copy[length] = '\0';
  }
  char* old;
  {
    MirrorLock lock(Mutex());
    old = mValue;
    mValue = copy;
    mLength = length;
  }
  // No reader can still be using the old buffer: Get and AppendTo touch mValue only under the
  // lock, and by now it points to the copy.
  free(old);
}

// Takes the empty path of Assign, so the buffer is freed and the mirror stays usable, reading as
// empty.
void LockedStringMirror::Clear() { Assign(bqCString()); }

void LockedStringMirror::ReleaseAtExit() { Clear(); }

namespace StaticPrefMirrors {

// 0 until the Once mirrors are filled, then 1. It is set after the values are written; as those
// writes are relaxed, it is the acquire load of this flag that makes them visible to a thread that
// sees 1.
std::atomic<uint32_t> sOnceValuesLoaded{0};

namespace {

// mMirror is untyped, so T must match the row's storage: bool for Bool8, uint32_t for both 32-bit
// bool storages, int32_t for Int32, float for both float storages.
template <class T>
std::atomic<T>& MirrorOf(const StaticPrefRow& aRow) {
  return *static_cast<std::atomic<T>*>(aRow.mMirror);
}

// The effective value of aName, or aFallback when it cannot be read. A float that reads but does
// not convert cleanly still gives the converted value (0 or the leading number).
bool ReadBool(const char* aName, bool aFallback) {
  bool value = aFallback;
  (void)Preferences::GetBoolInto(aName, &value);  // a failed read keeps the fallback
  return value;
}
int32_t ReadInt(const char* aName, int32_t aFallback) {
  int32_t value = aFallback;
  (void)Preferences::GetIntInto(aName, &value);  // a failed read keeps the fallback
  return value;
}

// Stores aRow's value: the table default (aUseDefault) or the store's effective value, with the
// write of the row's storage. A failed read keeps the mirror as it was unless aKeepOnFailure is
// No, in which case the fallback (the mirror's present value) is stored all the same.
enum class Source : bool { TableDefault, Store };

void StoreMirror(const StaticPrefRow& aRow, Source aSource) {
  const char* name = aRow.mName;
  switch (aRow.mStorage) {
    case MirrorStorage::None:
      return;
    case MirrorStorage::Bool8: {
      auto& m = MirrorOf<bool>(aRow);
      // The mirror's present value is passed as the fallback, so a failed store read writes back
      // what was already there. The 32-bit bool and integer cases do the same.
      bool v = aSource == Source::TableDefault ? aRow.mDefault.mBool
                                               : ReadBool(name, m.load(std::memory_order_relaxed));
      m.store(v, std::memory_order_relaxed);
      return;
    }
    case MirrorStorage::AtomicBool32:
    case MirrorStorage::SeqCstBool32: {
      auto& m = MirrorOf<uint32_t>(aRow);
      bool v = aSource == Source::TableDefault
                   ? aRow.mDefault.mBool
                   : ReadBool(name, m.load(std::memory_order_relaxed) != 0);
      // SeqCstBool32 is written with a sequentially consistent exchange whose old value is
      // dropped; AtomicBool32 needs only a relaxed store. The two float storages are told apart in
      // the same way.
      if (aRow.mStorage == MirrorStorage::SeqCstBool32) {
        (void)m.exchange(v ? 1u : 0u, std::memory_order_seq_cst);
      } else {
        m.store(v ? 1u : 0u, std::memory_order_relaxed);
      }
      return;
    }
    case MirrorStorage::Int32: {
      auto& m = MirrorOf<int32_t>(aRow);
      int32_t v = aSource == Source::TableDefault
                      ? aRow.mDefault.mInt
                      : ReadInt(name, m.load(std::memory_order_relaxed));
      m.store(v, std::memory_order_relaxed);
      return;
    }
    case MirrorStorage::Float32:
    case MirrorStorage::AtomicFloat32: {
      auto& m = MirrorOf<float>(aRow);
      float v = aRow.mDefault.mFloat;
      if (aSource == Source::Store) {
        v = m.load(std::memory_order_relaxed);
        // Unreadable text still delivers its converted value (0 or the leading number).
        (void)Preferences::GetFloatInto(name, &v);
      }
      if (aRow.mStorage == MirrorStorage::AtomicFloat32) {
        (void)m.exchange(v, std::memory_order_seq_cst);
      } else {
        m.store(v, std::memory_order_relaxed);
      }
      return;
    }
    case MirrorStorage::LockedString: {
      auto* m = static_cast<LockedStringMirror*>(aRow.mMirror);
      bqCString v;
      if (aSource == Source::TableDefault) {
        v.AssignChars(aRow.mDefault.mString);
      } else {
        m->Get(v);
        // Reads into a separate string so that a failed read cannot disturb v, which then puts the
        // mirror's own text back.
        bqCString read;
        if (BQ_SUCCEEDED(Preferences::GetCStringInto(name, read))) {
          v = read;
        }
      }
      m->Assign(v);
      return;
    }
  }
}

// A change of an always-mirrored preference: the new effective value, only when it reads.
void OnMirrorChanged(const char* aPrefName, void* aData) {
  // aData is the table row passed by RegisterAlwaysMirrors; it supplies both the variable and its
  // storage.
  const auto* row = static_cast<const StaticPrefRow*>(aData);
  switch (row->mStorage) {
    case MirrorStorage::Bool8: {
      // Left uninitialised because it is used only after a successful read; on failure the mirror
      // is not written at all.
      bool v;
      if (BQ_SUCCEEDED(Preferences::GetBoolInto(aPrefName, &v))) {
        MirrorOf<bool>(*row).store(v, std::memory_order_relaxed);
      }
      return;
    }
    case MirrorStorage::AtomicBool32:
    case MirrorStorage::SeqCstBool32: {
      bool v;
      if (BQ_SUCCEEDED(Preferences::GetBoolInto(aPrefName, &v))) {
        if (row->mStorage == MirrorStorage::SeqCstBool32) {
          (void)MirrorOf<uint32_t>(*row).exchange(v ? 1u : 0u, std::memory_order_seq_cst);
        } else {
          MirrorOf<uint32_t>(*row).store(v ? 1u : 0u, std::memory_order_relaxed);
        }
      }
      return;
    }
    case MirrorStorage::Int32: {
      int32_t v;
      if (BQ_SUCCEEDED(Preferences::GetIntInto(aPrefName, &v))) {
        MirrorOf<int32_t>(*row).store(v, std::memory_order_relaxed);
      }
      return;
    }
    case MirrorStorage::Float32:
    case MirrorStorage::AtomicFloat32: {
      // Here the float is stored only when the call reports success, while StoreMirror stores
      // whatever GetFloatInto left in its variable.
      float v;
      if (BQ_SUCCEEDED(Preferences::GetFloatInto(aPrefName, &v))) {
        if (row->mStorage == MirrorStorage::AtomicFloat32) {
          (void)MirrorOf<float>(*row).exchange(v, std::memory_order_seq_cst);
        } else {
          MirrorOf<float>(*row).store(v, std::memory_order_relaxed);
        }
      }
      return;
    }
    case MirrorStorage::LockedString: {
      bqCString v;
      if (BQ_SUCCEEDED(Preferences::GetCStringInto(aPrefName, v))) {
        static_cast<LockedStringMirror*>(row->mMirror)->Assign(v);
      }
      return;
    }
    case MirrorStorage::None:
      return;
  }
}

void LoadOnceValues() {
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    if (row.mPolicy != MirrorPolicy::Once) {
      continue;
    }
    // The table default is the fallback of every once read, not the mirror's present value.
    switch (row.mStorage) {
      case MirrorStorage::Bool8:
        MirrorOf<bool>(row).store(ReadBool(row.mName, row.mDefault.mBool),
                                  std::memory_order_relaxed);
        break;
      case MirrorStorage::Int32:
        MirrorOf<int32_t>(row).store(ReadInt(row.mName, row.mDefault.mInt),
                                     std::memory_order_relaxed);
        break;
      case MirrorStorage::Float32: {
        float v = row.mDefault.mFloat;
        (void)Preferences::GetFloatInto(row.mName, &v);  // unclean text still converts
        MirrorOf<float>(row).store(v, std::memory_order_relaxed);
        break;
      }
      // Other storages are not written, so a Once row has to use Bool8, Int32 or Float32.
      default:
        break;
    }
  }
}

// Checks the flag again because several threads may have dispatched a load before the first one
// ran; without this a later one would replace values that are meant to be read once. Running on
// the main thread alone, the check and the load need no lock.
void LoadOnceValuesOnMainThread() {
  if (sOnceValuesLoaded.load(std::memory_order_acquire)) {
    return;
  }
  LoadOnceValues();
  (void)sOnceValuesLoaded.exchange(1, std::memory_order_seq_cst);
}

// Carries the load to the main thread for EnsureOnceValuesLoaded. It reports BQ_OK even when the
// values were already there.
class OnceValuesLoadRunnable final : public halvane::RunnableBase {
 public:
  bqresult Run() override {
    LoadOnceValuesOnMainThread();
    return BQ_OK;
  }
};

}  // namespace

// Replaces aText with the text form of a float, marked so that it cannot be taken for an integer:
// "1" becomes "1.0", while "0.5" and "1e+20" already hold a '.' or an 'e' and stay as they are.
// InitDefaults and SaveOnceValues share it, so both write floats alike.
void FloatDefaultText(float aValue, bqACString& aText) {
  aText.Truncate();
  aText.AppendFloatText(aValue);
  if (!memchr(aText.BeginReading(), '.', aText.Length()) &&
      !memchr(aText.BeginReading(), 'e', aText.Length())) {
    aText.AppendChars(".0", 2);
  }
}

// Gives the store a default for every row whatever its policy, but writes only the Always mirrors;
// the Once mirrors wait for their own load.
void InitDefaults() {
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    // A refused default leaves the store without it; the mirror still takes the table default.
    switch (row.mType) {
      case StaticPrefType::Bool:
        (void)pref_SetPref(row.mName, PrefType::Bool, PrefValueKind::Default,
                           PrefValue::FromBool(row.mDefault.mBool), false, false, true);
        break;
      case StaticPrefType::Int:
        (void)pref_SetPref(row.mName, PrefType::Int, PrefValueKind::Default,
                           PrefValue::FromInt(row.mDefault.mInt), false, false, true);
        break;
      case StaticPrefType::Float: {
        // Floats are kept in the store as String preferences, hence the conversion to text.
        bqCString text;
        FloatDefaultText(row.mDefault.mFloat, text);
        (void)pref_SetPref(row.mName, PrefType::String, PrefValueKind::Default,
                           PrefValue::FromString(text.get()), false, false, true);
        break;
      }
      case StaticPrefType::String:
        (void)pref_SetPref(row.mName, PrefType::String, PrefValueKind::Default,
                           PrefValue::FromString(row.mDefault.mString), false, false, true);
        break;
    }
    if (row.mPolicy == MirrorPolicy::Always) {
      StoreMirror(row, Source::TableDefault);
    }
  }
}

// Run it after InitDefaults, so that the store has the defaults to read. Each mirror first takes
// the store's effective value, which may differ from the table default by now, and then follows
// changes of exactly its own name. The const_cast only fits the row into the callback's void
// pointer; OnMirrorChanged casts it back to const.
void RegisterAlwaysMirrors() {
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    if (row.mPolicy != MirrorPolicy::Always) {
      continue;
    }
    StoreMirror(row, Source::Store);
    if (!Preferences::InitStaticMembers()) {
      continue;  // after shutdown the mirror is loaded but follows nothing
    }
    // The row, not the variable, is the callback's data: it tells the storage's write.
    (void)Preferences::RegisterCallback(
        OnMirrorChanged, bqDependentCString(row.mName, row.mNameLength),
        const_cast<StaticPrefRow*>(&row), CallbackMatch::Exact, CallbackPriority::Priority);
  }
}

void EnsureOnceValuesLoaded() {
  if (sOnceValuesLoaded.load(std::memory_order_acquire)) {
    return;
  }
  // The main thread loads directly, since a synchronous dispatch to itself would wait on itself.
  // Any other thread blocks until the main thread has run the load, so it must not hold a lock the
  // main thread may be waiting for.
  if (BQ_IsMainThread()) {
    LoadOnceValuesOnMainThread();
    return;
  }
  halvane::bqThread* main = halvane::MainThreadObject();
  if (!main) {
    return;  // nobody can load them: the table defaults stay, a later call tries again
  }
  RefPtr<bqIRunnable> load = new OnceValuesLoadRunnable();
  // A refused dispatch leaves the defaults in place; a later call tries again.
  (void)halvane::SyncRunnable::DispatchToThread(main, load);
}

// Saves the mirrors' values rather than the store's, under the separate mOnceName. If a mirror
// loaded 4 and the preference was later set to 8, the entry still holds 4, and InitFromSharedMap
// reads that same name. The load comes first, or the mirrors might not be filled yet.
void SaveOnceValues(FrozenPrefMapBuilder& aBuilder) {
  EnsureOnceValuesLoaded();
  SharedPrefFlags flags;
  flags.mHasDefaultValue = true;
  flags.mIsSticky = true;
  flags.mIsLocked = true;
  // Keeps these extra entries out of PrefEnumerator's walk, so they are not listed beside the real
  // preferences.
  flags.mIsSkippedByIteration = true;
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    if (row.mPolicy != MirrorPolicy::Once) {
      continue;
    }
    // The names live in the static table, as long as the builder needs them.
    const std::string_view name(row.mOnceName);
    switch (row.mStorage) {
      case MirrorStorage::Bool8:
        aBuilder.AddBool(name, flags, MirrorOf<bool>(row).load(std::memory_order_relaxed), false);
        break;
      case MirrorStorage::Int32:
        aBuilder.AddInt(name, flags, MirrorOf<int32_t>(row).load(std::memory_order_relaxed), 0);
        break;
      // Treats every remaining storage as a float, which holds only while Once rows keep to the
      // three storages LoadOnceValues fills. The value travels as text, 2 as "2.0" for example.
      default: {
        bqAutoCString text;
        FloatDefaultText(MirrorOf<float>(row).load(std::memory_order_relaxed), text);
        aBuilder.AddString(name, flags, std::string_view(text.Data(), text.Length()), "");
        break;
      }
    }
  }
}

// Fills Once and Always mirrors without consulting the store. It registers no callbacks, so Always
// mirrors follow later changes only through RegisterAlwaysMirrors. The flag is set at the end even
// if some reads failed, so EnsureOnceValuesLoaded will not overwrite the map's values from the
// store.
void InitFromSharedMap(const SharedPrefReader& aReader) {
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    if (row.mPolicy == MirrorPolicy::Never) {
      continue;
    }
    const char* name = row.mPolicy == MirrorPolicy::Once ? row.mOnceName : row.mName;
    // A read that fails (a map not built by the parent) keeps the variable's present value.
    switch (row.mStorage) {
      case MirrorStorage::Bool8: {
        bool v;
        if (BQ_SUCCEEDED(aReader.getBool(name, &v))) {
          MirrorOf<bool>(row).store(v, std::memory_order_relaxed);
        }
        break;
      }
      case MirrorStorage::AtomicBool32:
      case MirrorStorage::SeqCstBool32: {
        // Both storages take the stronger exchange here, so they need not be told apart; the two
        // float storages below are handled likewise.
        bool v;
        if (BQ_SUCCEEDED(aReader.getBool(name, &v))) {
          (void)MirrorOf<uint32_t>(row).exchange(v ? 1u : 0u, std::memory_order_seq_cst);
        }
        break;
      }
      case MirrorStorage::Int32: {
        int32_t v;
        if (BQ_SUCCEEDED(aReader.getInt(name, &v))) {
          MirrorOf<int32_t>(row).store(v, std::memory_order_relaxed);
        }
        break;
      }
      case MirrorStorage::Float32:
      case MirrorStorage::AtomicFloat32: {
        float v;
        if (BQ_SUCCEEDED(aReader.getFloat(name, &v))) {
          (void)MirrorOf<float>(row).exchange(v, std::memory_order_seq_cst);
        }
        break;
      }
      case MirrorStorage::LockedString: {
        bqCString v;
        if (BQ_SUCCEEDED(aReader.getString(name, v))) {
          static_cast<LockedStringMirror*>(row.mMirror)->Assign(v);
        }
        break;
      }
      case MirrorStorage::None:
        break;
    }
  }
  (void)sOnceValuesLoaded.exchange(1, std::memory_order_seq_cst);
}

// Walks the separate list of string mirrors, not the rows. The mirrors can be assigned again
// afterwards.
void ClearLockedStrings() {
  for (uint32_t i = 0; i < kStaticPrefLockedStringCount; ++i) {
    kLockedStringMirrors[i]->Clear();
  }
}

void ReleaseLockedStringsAtExit() {
  for (uint32_t i = 0; i < kStaticPrefLockedStringCount; ++i) {
    kLockedStringMirrors[i]->ReleaseAtExit();
  }
}

// Empties the string mirrors instead of giving them their table defaults; the other Always and
// Once mirrors go back to the defaults. The store and the registered callbacks are left alone.
void ResetForTesting() {
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const StaticPrefRow& row = kStaticPrefRows[i];
    if (row.mStorage == MirrorStorage::LockedString) {
      static_cast<LockedStringMirror*>(row.mMirror)->Clear();
    } else if (row.mPolicy != MirrorPolicy::Never) {
      StoreMirror(row, Source::TableDefault);
    }
  }
  // Lets the next EnsureOnceValuesLoaded read the Once values from the store again.
  sOnceValuesLoaded.store(0, std::memory_order_seq_cst);
}

}  // namespace StaticPrefMirrors
