// The built-in ("static") preferences and their mirrors: global variables that hold a
// preference's value so that code on any thread reads it with one load instead of a lookup.
// Always mirrors follow every change through a priority change callback; once mirrors are read
// from the store the first time any of them is needed (on the main thread) and never change
// afterwards; the LockedString mirrors are read and written only under their own mutex.
//
//   int32_t size = StaticPrefMirrors::layout_css_vestry_work_unit_size();
//
// The variables, accessors and the row table are generated from StaticPrefList.tsv into
// "StaticPrefList.h"; this header holds the row shape and the operations that walk the rows.
#ifndef MODULES_LIBPREF_STORE_STATICPREFMIRRORS_H_
#define MODULES_LIBPREF_STORE_STATICPREFMIRRORS_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/strings/bqTSubstring.h"
#include "platform/hlvglue/Locks.h"

// An 8-bit string guarded by a mutex that the first user creates. Constant-initialised, so a
// mirror is usable before any constructor runs; the mutex lives until the process ends.
class LockedStringMirror {
 public:
  constexpr LockedStringMirror() = default;
  LockedStringMirror(const LockedStringMirror&) = delete;
  LockedStringMirror& operator=(const LockedStringMirror&) = delete;

  // Copies the value into aValue under the lock.
  void Get(bqACString& aValue);
  // Appends the value behind what aResult holds, under the lock.
  void AppendTo(bqACString& aResult);
  void Assign(const bqACString& aValue);
  void Clear();
  // Frees the value's buffer at process exit (the mirror reads empty afterwards).
  void ReleaseAtExit();

 private:
  halvane::detail::MutexImpl& Mutex();

  std::atomic<halvane::detail::MutexImpl*> mMutex{nullptr};
  char* mValue = nullptr;  // malloc'ed, terminated; guarded by *mMutex
  uint32_t mLength = 0;    // guarded by *mMutex
};

class FrozenPrefMapBuilder;

namespace StaticPrefMirrors {

enum class StaticPrefType : uint8_t { Bool, Int, Float, String };
enum class MirrorPolicy : uint8_t { Always, Once, Never };
enum class MirrorStorage : uint8_t {
  None,
  Bool8,
  AtomicBool32,
  SeqCstBool32,
  Int32,
  Float32,
  AtomicFloat32,
  LockedString,
};

// One row of the generated table, in table order.
struct StaticPrefRow {
  const char* mName;
  const char* mOnceName;  // "$$$" + name + "$$$" for once rows, else null
  uint32_t mNameLength;
  StaticPrefType mType;
  MirrorPolicy mPolicy;
  MirrorStorage mStorage;
  void* mMirror;  // the mirror variable, null without one
  union {
    bool mBool;
    int32_t mInt;
    float mFloat;
    const char* mString;
  } mDefault;
};

extern const StaticPrefRow kStaticPrefRows[];
extern LockedStringMirror* const kLockedStringMirrors[];

// Whether the once mirrors hold their final values; set once, never cleared.
extern std::atomic<uint32_t> sOnceValuesLoaded;

// Enters every row's default into the store (kind Default, from start-up) and gives every
// always mirror its default; locked strings are emptied first. Once mirrors are left alone, so
// a reset never unfreezes them. Parent process only.
void InitDefaults();
// Loads every always mirror from the store and registers its priority change callback (only
// while the store exists). Once per process, after the default files were read.
void RegisterAlwaysMirrors();
// Any thread: makes sure the once mirrors are loaded. Off the main thread the load runs on the
// main thread while the caller waits; without a main thread, or when it refuses the runnable,
// nothing is loaded and a later call tries again.
void EnsureOnceValuesLoaded();
// How a child reads the shared preference map it installed: the effective value of a name
// (the frozen value for a "$$$name$$$" once entry). Failure: BQ_ERROR_UNEXPECTED.
struct SharedPrefReader {
  bqresult (*getBool)(const char* aName, bool* aValue);
  bqresult (*getInt)(const char* aName, int32_t* aValue);
  bqresult (*getFloat)(const char* aName, float* aValue);
  bqresult (*getString)(const char* aName, bqACString& aValue);
};
// Child processes, right after the shared map is installed: fills the always and once mirrors
// from it (an entry that does not read keeps the variable's value) and marks the once values
// loaded.
void InitFromSharedMap(const SharedPrefReader& aReader);
// The parent, while it builds the shared map: loads the once values if needed and adds each, in
// table order, as "$$$name$$$" with its frozen value as a sticky, locked default that iteration
// skips (a float as its six-digit text).
void SaveOnceValues(FrozenPrefMapBuilder& aBuilder);
// Empties the locked string mirrors, in table order (preference-service shutdown).
void ClearLockedStrings();
// Frees the locked strings' buffers at process exit.
void ReleaseLockedStringsAtExit();

// Formats aValue as the store keeps float preferences: six significant digits without trailing
// zeros, and ".0" appended when there is neither "." nor "e".
void FloatDefaultText(float aValue, bqACString& aText);

// For tests: forgets that the once values were loaded and puts every mirror back to its table
// default, as in a process that never started the preference service.
void ResetForTesting();

}  // namespace StaticPrefMirrors

#endif  // MODULES_LIBPREF_STORE_STATICPREFMIRRORS_H_
