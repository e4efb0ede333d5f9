// The runtime's fuses (Fuses.h has their dependency bookkeeping): each is intact while its word
// is 0 and popped, for good, at 0x808.
#ifndef JS_SRC_VM_RUNTIMEFUSES_H_
#define JS_SRC_VM_RUNTIMEFUSES_H_

#include <stdint.h>

struct JSContext;

namespace js {

constexpr uint64_t kPoppedFuseWord = 0x808;

class RuntimeFuse {
 public:
  constexpr explicit RuntimeFuse(const char* aName) : mName(aName) {}
  RuntimeFuse(const RuntimeFuse&) = delete;
  RuntimeFuse& operator=(const RuntimeFuse&) = delete;
  const char* name() const { return mName; }
  bool intact() const { return mWord == 0; }
  uint64_t word() const { return mWord; }
  // Pops the fuse and invalidates its dependents in every zone; nothing the second time.
  void PopAndInvalidate(JSContext* aCx);

 private:
  const char* mName;
  uint64_t mWord = 0;
};

struct RuntimeFuses {
  RuntimeFuse hasSeenObjectEmulateUndefinedFuse{"HasSeenObjectEmulateUndefinedFuse"};
  RuntimeFuse hasSeenArrayExceedsInt32LengthFuse{"HasSeenArrayExceedsInt32LengthFuse"};
  RuntimeFuse defaultLocaleHasDefaultCaseMappingFuse{"DefaultLocaleHasDefaultCaseMappingFuse"};
};

}  // namespace js

#endif  // JS_SRC_VM_RUNTIMEFUSES_H_
