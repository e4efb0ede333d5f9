// The lockstore service "@halvane/security/lockstore;1": privileged scripts' way into the
// profile's key store. It owns the single open store of the process, opens it on first use from
// the profile directory, closes it for good at shutdown, and runs every store operation but
// isKekUnlocked on the background pool, answering with a promise that is created and settled on
// the main thread. Store calls run under the service mutex, so they never overlap each other
// or the closing of the store; the mutex is held only around them.
#ifndef SECURITY_MANAGER_LOCKSTORE_LOCKSTORESERVICE_H_
#define SECURITY_MANAGER_LOCKSTORE_LOCKSTORESERVICE_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "security/manager/LockstoreHooks.h"
#include "security/manager/lockstore/LockstorePromise.h"

// Strings are UTF-8 (text) or taken byte for byte (bytestrings) as the arguments say; byte
// arguments are the bytes of a script array of numbers. Every operation but IsKekUnlocked runs on
// the main thread only and answers through aPromise; the call itself fails only when no promise
// can be made.
class bqILockstore : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6a3f0e52, 0x8d1b, 0x4c27, {0x9e, 0x4a, 0x31, 0xb7, 0x5c, 0x02, 0xd8, 0x6f}})

  using Promise = RefPtr<halvane::security::LockstorePromise>;
  using Bytes = bqTArray<uint8_t>;

  virtual bqresult UnlockKek(const bqACString& aKekReference, const bqACString& aSecret,
                             uint32_t aFlags, Promise& aPromise) = 0;
  virtual bqresult LockKek(const bqACString& aKekReference, Promise& aPromise) = 0;
  // Synchronous, on the calling thread.
  virtual bqresult IsKekUnlocked(const bqACString& aKekReference, bool* aUnlocked) = 0;
  virtual bqresult Lock(Promise& aPromise) = 0;
  virtual bqresult CreateDek(const bqACString& aCollection, const bqACString& aName,
                             bool aExtractable, uint32_t aKeySize, Promise& aPromise) = 0;
  virtual bqresult ImportDek(const bqACString& aCollection, const bqACString& aName,
                             const Bytes& aKey, bool aExtractable, Promise& aPromise) = 0;
  virtual bqresult IsDekExtractable(const bqACString& aName, Promise& aPromise) = 0;
  virtual bqresult DeleteDek(const bqACString& aName, Promise& aPromise) = 0;
  virtual bqresult ListDeks(Promise& aPromise) = 0;
  virtual bqresult ListKeks(const bqACString& aCollection, Promise& aPromise) = 0;
  virtual bqresult AddKek(const bqACString& aCollection, const bqACString& aKind,
                          const bqACString& aParameter, Promise& aPromise) = 0;
  virtual bqresult RemoveKek(const bqACString& aCollection, const bqACString& aKekReference,
                             Promise& aPromise) = 0;
  virtual bqresult SwitchKek(const bqACString& aCollection, const bqACString& aOldKekReference,
                             const bqACString& aNewKekReference, Promise& aPromise) = 0;
  virtual bqresult Encrypt(const bqACString& aCollection, const bqACString& aName,
                           const Bytes& aPlain, Promise& aPromise) = 0;
  virtual bqresult Decrypt(const bqACString& aCollection, const bqACString& aName,
                           const Bytes& aCipher, Promise& aPromise) = 0;
  virtual bqresult GetDek(const bqACString& aCollection, const bqACString& aName,
                          Promise& aPromise) = 0;
  virtual bqresult CreateKek(const bqACString& aKind, const bqACString& aCollection,
                             const bqACString& aParameter, uint32_t aFlags, Promise& aPromise) = 0;
  virtual bqresult DeleteKek(const bqACString& aKekReference, Promise& aPromise) = 0;

 protected:
  ~bqILockstore() = default;
};

namespace halvane::security {

class LockstoreService final : public bqILockstore, public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The component constructor: a new service, initialised.
  static bqresult Create(const bqIID& aIID, void** aResult);

  LockstoreService() = default;
  // Registers for the profile and shutdown topics and reads the profile path; after
  // "KelcomWillShutdown" it only marks the service shut down. Main thread.
  bqresult Init();

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  bqresult UnlockKek(const bqACString& aKekReference, const bqACString& aSecret, uint32_t aFlags,
                     Promise& aPromise) override;
  bqresult LockKek(const bqACString& aKekReference, Promise& aPromise) override;
  bqresult IsKekUnlocked(const bqACString& aKekReference, bool* aUnlocked) override;
  bqresult Lock(Promise& aPromise) override;
  bqresult CreateDek(const bqACString& aCollection, const bqACString& aName, bool aExtractable,
                     uint32_t aKeySize, Promise& aPromise) override;
  bqresult ImportDek(const bqACString& aCollection, const bqACString& aName, const Bytes& aKey,
                     bool aExtractable, Promise& aPromise) override;
  bqresult IsDekExtractable(const bqACString& aName, Promise& aPromise) override;
  bqresult DeleteDek(const bqACString& aName, Promise& aPromise) override;
  bqresult ListDeks(Promise& aPromise) override;
  bqresult ListKeks(const bqACString& aCollection, Promise& aPromise) override;
  bqresult AddKek(const bqACString& aCollection, const bqACString& aKind,
                  const bqACString& aParameter, Promise& aPromise) override;
  bqresult RemoveKek(const bqACString& aCollection, const bqACString& aKekReference,
                     Promise& aPromise) override;
  bqresult SwitchKek(const bqACString& aCollection, const bqACString& aOldKekReference,
                     const bqACString& aNewKekReference, Promise& aPromise) override;
  bqresult Encrypt(const bqACString& aCollection, const bqACString& aName, const Bytes& aPlain,
                   Promise& aPromise) override;
  bqresult Decrypt(const bqACString& aCollection, const bqACString& aName, const Bytes& aCipher,
                   Promise& aPromise) override;
  bqresult GetDek(const bqACString& aCollection, const bqACString& aName,
                  Promise& aPromise) override;
  bqresult CreateKek(const bqACString& aKind, const bqACString& aCollection,
                     const bqACString& aParameter, uint32_t aFlags, Promise& aPromise) override;
  bqresult DeleteKek(const bqACString& aKekReference, Promise& aPromise) override;

  // The worker's preamble and the store call, under the mutex, on the calling thread: refuses
  // after shutdown or without a profile path, opens the store on first use.
  template <typename Call>
  bqresult RunWorker(Call&& aCall) {
    detail::MutexAutoLock lock(mMutex);
    if (mShutDown) return BQ_ERROR_NOT_AVAILABLE;
    if (!mStore) {
      if (mProfilePath.IsEmpty()) return BQ_ERROR_NOT_AVAILABLE;
      LockstoreHandle* store = nullptr;
      bqresult rv = GetLockstoreHooks().keystoreOpen(mProfilePath, &store);
      if (BQ_FAILED(rv)) return rv;
      mStore = store;
    }
    return aCall(mStore);
  }

 private:
  ~LockstoreService();

  // Stores the UTF-8 path of "ProfD" unless shut down; a failure keeps the old path.
  void ReadProfilePath();
  // Creates the promise, copies of the arguments are in aCall; dispatches the worker.
  template <typename Call>
  bqresult Dispatch(const char* aName, Promise& aPromise, Call&& aCall);

  // Guards the three members below and every store call.
  detail::MutexImpl mMutex;
  LockstoreHandle* mStore = nullptr;
  bool mShutDown = false;
  bqCString mProfilePath;
};

}  // namespace halvane::security

#endif  // SECURITY_MANAGER_LOCKSTORE_LOCKSTORESERVICE_H_
