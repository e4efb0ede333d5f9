/*
 * Runs key store operations for scripts. Promise-returning methods copy their arguments into a
 * closure for Dispatch, which creates the promise on the main thread and queues the closure on the
 * background pool. There RunWorker takes the service mutex, opens the store if none is open and
 * makes the hook call; a second task carries the code and value back to the main thread, where
 * Settle resolves or rejects. The threads share the store handle, the shutdown flag and the
 * profile path. Init comes first, because it reads the path and registers for the topics that
 * refresh it or close the store.
 */
#include "security/manager/lockstore/LockstoreService.h"

#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::security {

namespace {

// Init registers for these three topics and Observe compares against the same constants, so a
// topic added here needs both a registration and a branch.
constexpr const char* kProfileTopic = "profile-do-change";
constexpr const char* kWillShutdownTopic = "kelcom-will-shutdown";
constexpr const char* kShutdownTopic = "kelcom-shutdown";

// The default hook. Dispatch returns this code to its caller before it queues anything, so without
// an installed bridge no worker runs.
bqresult NoScriptPromise(RefPtr<LockstorePromise>* aPromise) {
  *aPromise = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("script promises for the lockstore");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Constant initialisation means the seam is usable before any dynamic initialiser runs, whatever
// the order of the translation units.
constinit halvane::Seam<LockstoreScriptHooks> sLockstoreScriptSeam({
    .createPromise = NoScriptPromise,
});

// Settles the promise on the main thread and releases it there.
void Settle(RefPtr<LockstorePromise>& aPromise, bqresult aResult, LockstoreValue&& aValue) {
  // The reference is dropped below as well as the promise settled, and both belong to the main
  // thread.
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  // On failure the value is discarded, so a store call that filled part of its output before
  // failing leaks none of it to the script.
  if (BQ_FAILED(aResult)) {
    aPromise->MaybeReject(aResult);
  } else {
    aPromise->MaybeResolve(std::move(aValue));
  }
  // Dropping the reference here, rather than when a caller's variable goes out of scope, fixes the
  // thread on which the last release can happen.
  aPromise = nullptr;
}

// Gives a worker's closure its own bytes, since the caller's array is only borrowed for the length
// of the call and the worker runs later.
bqTArray<uint8_t> CopyBytes(const bqTArray<uint8_t>& aBytes) {
  bqTArray<uint8_t> copy;
  copy.AppendElements(aBytes.Elements(), aBytes.Length());
  return copy;
}

}  // namespace

halvane::Seam<LockstoreScriptHooks>& LockstoreScriptSeam() { return sLockstoreScriptSeam; }

BQ_IMPL_ISUPPORTS(LockstoreService, bqILockstore, bqIObserver)

bqresult LockstoreService::Create(const bqIID& aIID, void** aResult) {
  RefPtr<LockstoreService> service = new LockstoreService();
  // If Init fails, the code is returned and the RefPtr drops the half-made service.
  BQ_TRY(service->Init());
  return service->QueryInterface(aIID, aResult);
}

// Closes a store that no shutdown topic has closed. Observe clears mStore after closing, so the
// handle is not closed twice. A queued worker holds a reference to the service, so this cannot run
// in the middle of its operation, but the last reference may be the worker's own, which puts the
// closing on a pool thread.
LockstoreService::~LockstoreService() {
  detail::MutexAutoLock lock(mMutex);
  if (mStore) {
    GetLockstoreHooks().keystoreClose(mStore);
    mStore = nullptr;
  }
}

bqresult LockstoreService::Init() {
  // A service made this late registers for nothing and reads no path. With the flag set, RunWorker
  // refuses each call with BQ_ERROR_NOT_AVAILABLE.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomWillShutdown)) {
    detail::MutexAutoLock lock(mMutex);
    mShutDown = true;
    return BQ_OK;
  }
  // Without an observer service, initialisation still succeeds, but the service hears of neither
  // profile changes nor shutdown.
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    for (const char* topic : {kProfileTopic, kWillShutdownTopic, kShutdownTopic}) {
      BQ_TRY(observers->AddObserver(this, topic, false));
    }
  }
  // The profile may already be known, in which case no later topic is needed. If it is not, the
  // path stays empty and operations are refused until the profile topic arrives.
  ReadProfilePath();
  return BQ_OK;
}

void LockstoreService::ReadProfilePath() {
  {
    // The inner scope releases the mutex before the directory service is called.
    detail::MutexAutoLock lock(mMutex);
    if (mShutDown) return;
  }
  // The directory service is asked outside the lock: it may call out to its providers.
  bqDirectoryService* directories = bqDirectoryService::gService;
  // This and the failure returns below leave mProfilePath as it was.
  if (!directories) return;
  bqCOMPtr<bqIFile> profile;
  if (BQ_FAILED(directories->Get("ProfD", bqIFile::kIID,
                                 reinterpret_cast<void**>(getter_AddRefs(profile)))) ||
      !profile) {
    return;
  }
  bqString path;
  if (BQ_FAILED(profile->GetPath(path))) return;
  AutoCStringFromUTF16 utf8(path);
  // Shutdown may have come while the mutex was free. Storing the path then does no harm, because
  // RunWorker tests mShutDown before it looks at the path.
  detail::MutexAutoLock lock(mMutex);
  mProfilePath = utf8;
}

// Handles the profile topic by reading the path again and either shutdown topic by closing the
// store. Other topics are ignored.
bqresult LockstoreService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, kProfileTopic)) {
    ReadProfilePath();
    return BQ_OK;
  }
  if (!strcmp(aTopic, kWillShutdownTopic) || !strcmp(aTopic, kShutdownTopic)) {
    // This waits for a store call that is still running on a pool thread, so the store is never
    // closed underneath it.
    detail::MutexAutoLock lock(mMutex);
    // Both shutdown topics can arrive. The first one closes the store and the second finds the
    // flag set and does nothing.
    if (!mShutDown) {
      // Set even when no store is open, so that a worker still in the queue cannot open one
      // afterwards.
      mShutDown = true;
      if (mStore) {
        GetLockstoreHooks().keystoreClose(mStore);
        mStore = nullptr;
      }
    }
  }
  return BQ_OK;
}

// Creates the promise, queues aCall for a pool thread and returns the promise in aPromise. A
// failure to create the promise is the return value; a failure to queue the task rejects the
// promise instead, and the call still returns BQ_OK. The mutex is not held here, so a
// createPromise hook that triggers Observe does not deadlock.
template <typename Call>
bqresult LockstoreService::Dispatch(const char* aName, Promise& aPromise, Call&& aCall) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  RefPtr<LockstorePromise> promise;
  BQ_TRY(GetLockstoreScriptHooks().createPromise(&promise));
  // A hook that reports success but leaves the pointer null is treated as a failure, since nothing
  // could be settled.
  if (!promise) return BQ_ERROR_UNEXPECTED;

  // The task carries a reference of its own to the promise as a raw pointer: it goes back to
  // the main thread with the result and is released there.
  RefPtr<LockstoreService> self = this;
  LockstorePromise* held = promise.get();
  // This reference belongs to the task. The local RefPtr holds one and held adds a second, which
  // either the settling task or the failed-dispatch branch below gives back.
  held->AddRef();
  bqresult rv = BQ_DispatchBackgroundTask(
      NewRunnableFunction(
          aName,
          [self, held, call = std::forward<Call>(aCall)]() mutable {
            LockstoreValue value;
            // RunWorker has released the mutex by the time it returns, so the settling task is
            // posted without it and other workers can go on.
            bqresult result =
                self->RunWorker([&](LockstoreHandle* aStore) { return call(aStore, value); });
            RefPtr<bqIRunnable> settle = NewRunnableFunction(
                "LockstoreService settle", [held, result, value = std::move(value)]() mutable {
                  // Adopts the task's reference without adding another, so that Settle gives back
                  // exactly the one taken by AddRef.
                  RefPtr<LockstorePromise> promise = RefPtr<LockstorePromise>::dont_AddRef(held);
                  Settle(promise, result, std::move(value));
                });
            // When the main thread takes no more tasks the promise is never released: releasing it
            // here would touch it off the main thread.
            (void)DispatchToMainThread(std::move(settle));
          }),
      0);
  // The closure held only a raw pointer, so destroying it unrun released nothing. Adopting the
  // pointer here balances the AddRef, and the promise is already rejected when the caller receives
  // it.
  if (BQ_FAILED(rv)) {
    RefPtr<LockstorePromise> owned = RefPtr<LockstorePromise>::dont_AddRef(held);
    owned->MaybeReject(rv);
  }
  aPromise = std::move(promise);
  return BQ_OK;
}

// Each operation copies its arguments into the worker's call; the call runs on a pool thread
// under the service mutex.

bqresult LockstoreService::UnlockKek(const bqACString& aKekReference, const bqACString& aSecret,
                                     uint32_t aFlags, Promise& aPromise) {
  // A closure that leaves its LockstoreValue untouched, as here, resolves with undefined.
  return Dispatch("Lockstore unlockKek", aPromise,
                  [kek = bqCString(aKekReference), secret = bqCString(aSecret), aFlags](
                      LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().unlockKek(aStore, kek, secret, aFlags);
                  });
}

bqresult LockstoreService::LockKek(const bqACString& aKekReference, Promise& aPromise) {
  return Dispatch("Lockstore lockKek", aPromise,
                  [kek = bqCString(aKekReference)](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().lockKek(aStore, kek);
                  });
}

// Runs RunWorker directly, so it may open the store on the calling thread and waits while another
// store call holds the mutex. Capturing by reference works because the closure finishes before
// this method returns.
bqresult LockstoreService::IsKekUnlocked(const bqACString& aKekReference, bool* aUnlocked) {
  *aUnlocked = false;
  return RunWorker([&](LockstoreHandle* aStore) {
    return GetLockstoreHooks().isKekUnlocked(aStore, aKekReference, *aUnlocked);
  });
}

bqresult LockstoreService::Lock(Promise& aPromise) {
  return Dispatch("Lockstore lock", aPromise, [](LockstoreHandle* aStore, LockstoreValue&) {
    return GetLockstoreHooks().lock(aStore);
  });
}

bqresult LockstoreService::CreateDek(const bqACString& aCollection, const bqACString& aName,
                                     bool aExtractable, uint32_t aKeySize, Promise& aPromise) {
  return Dispatch("Lockstore createDek", aPromise,
                  [collection = bqCString(aCollection), name = bqCString(aName), aExtractable,
                   aKeySize](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().createDekIn(aStore, collection, name, aExtractable,
                                                           aKeySize);
                  });
}

bqresult LockstoreService::ImportDek(const bqACString& aCollection, const bqACString& aName,
                                     const Bytes& aKey, bool aExtractable, Promise& aPromise) {
  return Dispatch("Lockstore importDek", aPromise,
                  [collection = bqCString(aCollection), name = bqCString(aName),
                   key = CopyBytes(aKey), aExtractable](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().importDek(aStore, collection, name, key,
                                                         aExtractable);
                  });
}

bqresult LockstoreService::IsDekExtractable(const bqACString& aName, Promise& aPromise) {
  return Dispatch("Lockstore isDekExtractable", aPromise,
                  [name = bqCString(aName)](LockstoreHandle* aStore, LockstoreValue& aValue) {
                    // The kind is set before the outcome is known. That is harmless, because
                    // Settle ignores the value when the code is a failure.
                    aValue.mKind = LockstoreValue::Kind::Boolean;
                    return GetLockstoreHooks().isDekExtractable(aStore, name, aValue.mBool);
                  });
}

bqresult LockstoreService::DeleteDek(const bqACString& aName, Promise& aPromise) {
  return Dispatch("Lockstore deleteDek", aPromise,
                  [name = bqCString(aName)](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().deleteDek(aStore, name);
                  });
}

bqresult LockstoreService::ListDeks(Promise& aPromise) {
  return Dispatch("Lockstore listDeks", aPromise,
                  [](LockstoreHandle* aStore, LockstoreValue& aValue) {
                    aValue.mKind = LockstoreValue::Kind::StringArray;
                    // The hook writes straight into the value, which is then moved to the main
                    // thread without copying the strings.
                    return GetLockstoreHooks().listDeks(aStore, aValue.mStrings);
                  });
}

bqresult LockstoreService::ListKeks(const bqACString& aCollection, Promise& aPromise) {
  return Dispatch(
      "Lockstore listKeks", aPromise,
      [collection = bqCString(aCollection)](LockstoreHandle* aStore, LockstoreValue& aValue) {
        aValue.mKind = LockstoreValue::Kind::StringArray;
        return GetLockstoreHooks().listKeks(aStore, collection, aValue.mStrings);
      });
}

bqresult LockstoreService::AddKek(const bqACString& aCollection, const bqACString& aKind,
                                  const bqACString& aParameter, Promise& aPromise) {
  return Dispatch("Lockstore addKek", aPromise,
                  [collection = bqCString(aCollection), kind = bqCString(aKind),
                   parameter = bqCString(aParameter)](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().addKek(aStore, collection, kind, parameter);
                  });
}

bqresult LockstoreService::RemoveKek(const bqACString& aCollection, const bqACString& aKekReference,
                                     Promise& aPromise) {
  return Dispatch("Lockstore removeKek", aPromise,
                  [collection = bqCString(aCollection), kek = bqCString(aKekReference)](
                      LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().removeKek(aStore, collection, kek);
                  });
}

bqresult LockstoreService::SwitchKek(const bqACString& aCollection,
                                     const bqACString& aOldKekReference,
                                     const bqACString& aNewKekReference, Promise& aPromise) {
  // The old reference goes before the new one. Both are strings, so swapping them would still
  // compile.
  return Dispatch("Lockstore switchKek", aPromise,
                  [collection = bqCString(aCollection), oldKek = bqCString(aOldKekReference),
                   newKek = bqCString(aNewKekReference)](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().switchKek(aStore, collection, oldKek, newKek);
                  });
}

bqresult LockstoreService::Encrypt(const bqACString& aCollection, const bqACString& aName,
                                   const Bytes& aPlain, Promise& aPromise) {
  return Dispatch("Lockstore encrypt", aPromise,
                  [collection = bqCString(aCollection), name = bqCString(aName),
                   plain = CopyBytes(aPlain)](LockstoreHandle* aStore, LockstoreValue& aValue) {
                    aValue.mKind = LockstoreValue::Kind::NumberArray;
                    return GetLockstoreHooks().encrypt(aStore, collection, name, plain,
                                                       aValue.mNumbers);
                  });
}

bqresult LockstoreService::Decrypt(const bqACString& aCollection, const bqACString& aName,
                                   const Bytes& aCipher, Promise& aPromise) {
  return Dispatch("Lockstore decrypt", aPromise,
                  [collection = bqCString(aCollection), name = bqCString(aName),
                   cipher = CopyBytes(aCipher)](LockstoreHandle* aStore, LockstoreValue& aValue) {
                    aValue.mKind = LockstoreValue::Kind::NumberArray;
                    return GetLockstoreHooks().decrypt(aStore, collection, name, cipher,
                                                       aValue.mNumbers);
                  });
}

bqresult LockstoreService::GetDek(const bqACString& aCollection, const bqACString& aName,
                                  Promise& aPromise) {
  return Dispatch("Lockstore getDek", aPromise,
                  [collection = bqCString(aCollection), name = bqCString(aName)](
                      LockstoreHandle* aStore, LockstoreValue& aValue) {
                    aValue.mKind = LockstoreValue::Kind::NumberArray;
                    return GetLockstoreHooks().getDekIn(aStore, collection, name, aValue.mNumbers);
                  });
}

bqresult LockstoreService::CreateKek(const bqACString& aKind, const bqACString& aCollection,
                                     const bqACString& aParameter, uint32_t aFlags,
                                     Promise& aPromise) {
  // Kind comes before collection here, while AddKek takes the collection first. The compiler
  // cannot catch a mix-up, as both are strings.
  return Dispatch(
      "Lockstore createKek", aPromise,
      [kind = bqCString(aKind), collection = bqCString(aCollection),
       parameter = bqCString(aParameter), aFlags](LockstoreHandle* aStore, LockstoreValue& aValue) {
        aValue.mKind = LockstoreValue::Kind::String;
        return GetLockstoreHooks().createKek(aStore, kind, collection, parameter, aFlags,
                                             aValue.mString);
      });
}

bqresult LockstoreService::DeleteKek(const bqACString& aKekReference, Promise& aPromise) {
  return Dispatch("Lockstore deleteKek", aPromise,
                  [kek = bqCString(aKekReference)](LockstoreHandle* aStore, LockstoreValue&) {
                    return GetLockstoreHooks().deleteKek(aStore, kek);
                  });
}

}  // namespace halvane::security
