// Inside the library: the bottom layer of every descriptor, shared by the file and socket code.
#ifndef WARDLOCK3_DETAIL_KTDESC_H_
#define WARDLOCK3_DETAIL_KTDESC_H_

#include "platform/wardlock3/kerntime.h"

struct KTFilePrivate {
  KTDescType mType = KT_DESC_FILE;
  // Files: the Windows layer's handle.
  void* mHandle = nullptr;
  // Kept here rather than as O_APPEND on the host descriptor: duplicated handles share that
  // descriptor, and O_APPEND would also turn their positioned writes into appends.
  bool mAppend = false;
  // Sockets: the host descriptor, always non-blocking on the host; mNonBlocking is what the
  // caller asked for, and blocking calls wait with poll.
  int mSocket = -1;
  bool mNonBlocking = false;
};

namespace wardlock::detail {

// A new bottom-layer descriptor owning aSecret, or null (aSecret then freed) on no memory.
KTFileDesc* NewBottomDesc(const KTIOMethods* aMethods, KTFilePrivate* aSecret);
// Frees a descriptor made by NewBottomDesc or KT_CreateIOLayerStub (its dtor when it has one).
void FreeDesc(KTFileDesc* aFd);
// The bottom layer of aFd's stack.
KTFileDesc* BottomOf(KTFileDesc* aFd);

}  // namespace wardlock::detail

#endif  // WARDLOCK3_DETAIL_KTDESC_H_
