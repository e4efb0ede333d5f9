/*
 * Serves the "resource" scheme through one shared handler, created on first use under a lock and
 * dropped at the end of shutdown. Init works out the base strings of the reserved roots: the empty
 * host and "app" stand for the application archive, "zre" for the engine archive. Reserved hosts
 * are resolved here by joining strings, while the interface calls for other roots go to the
 * substituting base class. Creating the handler also installs the lookup by which URLs find their
 * handler. The free functions at the end fetch the handler themselves, and fail or answer false
 * when it cannot be made.
 */
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"

#include "kelcom/lifecycle/AppShutdown.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"

namespace halvane::net {
namespace {

// Serialises first creation; the pointer itself is read under it too.
halvane::detail::MutexImpl& SingletonLock() {
  // A local static is built on the first call, so the lock is ready however early another static's
  // constructor asks for it.
  static halvane::detail::MutexImpl sLock;
  return sLock;
}
RefPtr<ResourceProtocolHandler> gResourceHandler;  // guarded by SingletonLock()

}  // namespace

SubstitutingProtocolHandler* FindSubstitutingHandler(const bqACString& aScheme) {
  if (!aScheme.EqualsLiteral("resource")) {
    return FindImageOrSourceHandler(aScheme);
  }
  RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
  // The singleton outlives the call: it is dropped only at the end of shutdown.
  return handler.get();
}

// The lock is held across Init, so threads arriving together share one handler. If Init fails
// nothing is stored, and the next call tries again.
RefPtr<ResourceProtocolHandler> ResourceProtocolHandler::GetSingleton() {
  halvane::detail::MutexAutoLock lock(SingletonLock());
  if (gResourceHandler) {
    return gResourceHandler;
  }
  RefPtr<ResourceProtocolHandler> handler = new ResourceProtocolHandler();
  if (BQ_FAILED(handler->Init())) {
    return nullptr;
  }
  // Published only after Init has succeeded, so no caller gets a handler without its base strings.
  gResourceHandler = handler;
  SubstitutingURL::SetHandlerLookup(FindSubstitutingHandler);
  ClearOnShutdown(&gResourceHandler, ShutdownPhase::KelcomShutdownFinal);
  return handler;
}

void ResourceProtocolHandler::ShutdownForTesting() {
  // Declared before the lock and therefore destroyed after it: if this was the last reference, the
  // handler's destructor runs with the lock released.
  RefPtr<ResourceProtocolHandler> dropped;
  halvane::detail::MutexAutoLock lock(SingletonLock());
  dropped = std::move(gResourceHandler);
}

bqresult ResourceProtocolHandler::Init() {
  const ArchiveProtocolHooks& hooks = GetArchiveProtocolHooks();
  BQ_TRY(hooks.archiveURIString(1, mAppRootURI));
  BQ_TRY(hooks.archiveURIString(0, mEngineRootURI));
  if (mEngineRootURI.IsEmpty()) {
    return BQ_ERROR_NOT_AVAILABLE;  // no engine archive: nothing to serve the reserved roots
  }
  // Drops the final slash, because the path added in ResolveReservedURI brings its own. A base
  // ending in "!/" is kept ending in "!", and "/a.js" then gives "!/a.js". The emptiness tests
  // must come first, as Length() - 1 would wrap on an empty string.
  mEngineRootURI.Truncate(mEngineRootURI.Length() - 1);
  if (!mAppRootURI.IsEmpty()) {
    mAppRootURI.Truncate(mAppRootURI.Length() - 1);
  } else {
    // The engine string has already lost its slash, so the copy must not be shortened again.
    mAppRootURI.AssignString(mEngineRootURI);  // one archive serves both
  }
  return BQ_OK;
}

uint32_t ResourceProtocolHandler::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // Keeps the count above zero during destruction: if the destructor takes and drops a
    // reference, the count goes 1, 2, 1 and does not start a second delete.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqresult ResourceProtocolHandler::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqIResProtocolHandler::kIID) ||
      aIID.Equals(bqISubstitutingProtocolHandler::kIID) || aIID.Equals(bqIProtocolHandler::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    // The four interfaces share one pointer, so asking for bqISupports gives the same address each
    // time, as identity comparison requires. The casts matter because void* keeps no type: the
    // weak-reference part has its own base and needs its own cast.
    found = static_cast<bqIResProtocolHandler*>(this);
  } else if (aIID.Equals(bqISupportsWeakReference::kIID)) {
    found = static_cast<bqISupportsWeakReference*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

bqresult ResourceProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignString(Scheme());
  return BQ_OK;
}
bqresult ResourceProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                             bqIChannel** aResult) {
  // The class name is needed here and in the forwarders below; without it the call would come back
  // to this method and recurse without end.
  return SubstitutingProtocolHandler::NewChannel(aURI, aLoadInfo, aResult);
}
bqresult ResourceProtocolHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}
bqresult ResourceProtocolHandler::SetSubstitution(const bqACString& aRoot, bqIURI* aBaseURI) {
  // A root set this way carries no flags, so it does not get ALLOW_CONTENT_ACCESS.
  return SubstitutingProtocolHandler::SetSubstitutionWithFlags(aRoot, aBaseURI, 0);
}
bqresult ResourceProtocolHandler::SetSubstitutionWithFlags(const bqACString& aRoot,
                                                           bqIURI* aBaseURI, uint32_t aFlags) {
  return SubstitutingProtocolHandler::SetSubstitutionWithFlags(aRoot, aBaseURI, aFlags);
}
bqresult ResourceProtocolHandler::GetSubstitution(const bqACString& aRoot, bqIURI** aResult) {
  return SubstitutingProtocolHandler::GetSubstitution(aRoot, aResult);
}
bqresult ResourceProtocolHandler::HasSubstitution(const bqACString& aRoot, bool* aResult) {
  // These two roots exist from Init on, so the answer is yes without asking the base class.
  if (aRoot.EqualsLiteral("app") || aRoot.EqualsLiteral("zre")) {
    if (!aResult) {
      return BQ_ERROR_INVALID_ARG;
    }
    *aResult = true;
    return BQ_OK;
  }
  return SubstitutingProtocolHandler::HasSubstitution(aRoot, aResult);
}
bqresult ResourceProtocolHandler::ResolveURI(bqIURI* aURI, bqACString& aResult) {
  return SubstitutingProtocolHandler::ResolveURI(aURI, aResult);
}

// The answer is set to false first, so a failed host or flag lookup returns its error with access
// denied.
bqresult ResourceProtocolHandler::AllowContentToAccess(bqIURI* aURI, bool* aResult) {
  *aResult = false;
  bqAutoCString host;
  BQ_TRY(aURI->GetAsciiHost(host));
  uint32_t flags = 0;
  BQ_TRY(LookupSubstitutionFlags(host, &flags));
  *aResult = (flags & ALLOW_CONTENT_ACCESS) != 0;
  return BQ_OK;
}

// Null means that the root is not reserved. Otherwise the result points into this handler and must
// not outlive it.
const bqCString* ResourceProtocolHandler::ReservedBase(const bqACString& aRoot) const {
  if (aRoot.IsEmpty() || aRoot.EqualsLiteral("app")) {
    return &mAppRootURI;
  }
  if (aRoot.EqualsLiteral("zre")) {
    return &mEngineRootURI;
  }
  return nullptr;
}

bqresult ResourceProtocolHandler::LookupBuiltInSubstitution(const bqACString& aRoot,
                                                            bqIURI** aResult) {
  *aResult = nullptr;
  const bqCString* base = ReservedBase(aRoot);
  if (!base) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCString spec(*base);
  // Puts back the slash that Init removed, so the base URI names the archive's root directory.
  spec.AppendChar('/');
  return BQ_NewURI(aResult, spec);
}

// Host "zre" with path "/modules/a.js" gives the engine base followed by "/modules/a.js". False
// leaves aResult untouched.
bool ResourceProtocolHandler::ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                                                 const bqACString&, bqACString& aResult) {
  const bqCString* base = ReservedBase(aHost);
  if (!base) {
    return false;
  }
  aResult.AssignString(*base);
  aResult.AppendString(aPath);
  return true;
}

uint32_t ResourceProtocolHandler::GetReservedRootFlags(const bqACString& aRoot) {
  return aRoot.EqualsLiteral("android") ? RESOLVE_JAR_URI : 0;
}

bqresult ResourceProtocolHandler::NewURIForFactory(const bqACString& aSpec, const char* aCharset,
                                                   bqIURI* aBase, bqIURI** aResult) {
  RefPtr<ResourceProtocolHandler> handler = GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return handler->NewURI(aSpec, aCharset, aBase, aResult);
}

bqresult CreateResourceProtocolHandler(const bqIID& aIID, void** aResult) {
  RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
  if (!handler) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  // QueryInterface adds the caller's own reference; the local one is released on return.
  return handler->QueryInterface(aIID, aResult);
}

bqresult SetResourceSubstitutionFromSpec(const bqACString& aHost, const bqACString& aBaseSpec,
                                         uint32_t aFlags) {
  RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIURI> base;
  // An empty spec is not parsed; the handler is then given a null base.
  if (!aBaseSpec.IsEmpty()) {
    BQ_TRY(BQ_NewURI(getter_AddRefs(base), aBaseSpec));
  }
  return handler->SetSubstitutionWithFlags(aHost, base, aFlags);
}

bqresult GetResourceSubstitutionSpec(const bqACString& aHost, bqACString& aSpec) {
  RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIURI> base;
  // A failed lookup returns here, so base is used only after success.
  BQ_TRY(handler->GetSubstitution(aHost, getter_AddRefs(base)));
  return base->GetSpec(aSpec);
}

// Folds each failure into a plain no: a missing handler or a failed flag lookup counts as no
// content access.
bool ResourceRootAllowsContentAccess(const bqACString& aHost) {
  RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
  uint32_t flags = 0;
  return handler && BQ_SUCCEEDED(handler->LookupSubstitutionFlags(aHost, &flags)) &&
         (flags & ResourceProtocolHandler::ALLOW_CONTENT_ACCESS);
}

}  // namespace halvane::net
