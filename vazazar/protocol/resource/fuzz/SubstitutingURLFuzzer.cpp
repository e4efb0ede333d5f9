// Feeds arbitrary text to the "resource" handler as a URL and resolves what parses, with three
// substitutions in the table (a file directory, a jar: archive and the jar-wrapped "android"
// root, whose URLs also answer as jar URIs).
#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/fuzz/FuzzSupport.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"

namespace {

// Type 0 gets an archive; every other type gets an empty string and still BQ_OK, so having no
// archive is not an error.
bqresult FixedArchives(int aType, bqACString& aURI) {
  aURI.AssignChars(aType == 0 ? "jar:file:///C:/app/omni.ja!/" : "");
  return BQ_OK;
}

halvane::net::ResourceProtocolHandler* Handler() {
  using namespace halvane::net;
  // The lambda runs once, on the first input. forget() hands its reference to the static pointer,
  // which never releases it, so the handler and its table last for the whole process and are
  // shared by all inputs.
  static ResourceProtocolHandler* sHandler = [] {
    ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
    hooks.archiveURIString = FixedArchives;
    // Table changes would otherwise be pushed to content processes; here the push does nothing.
    hooks.broadcastSubstitution = [](const SubstitutionMapping&) {};
    ArchiveProtocolSeam().Install(hooks);
    URIFactoryHooks factories = GetURIFactoryHooks();
    // Both factories must be in place before the BQ_NewURI calls below and in the entry point,
    // which parse jar: and resource: text.
    factories.jar = NewJARURI;
    factories.resource = ResourceProtocolHandler::NewURIForFactory;
    SetURIFactoryHooks(factories);
    RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
    bqCOMPtr<bqIURI> dir, jar;
    // Any failure here traps, since inputs would otherwise run against a table that lacks some of
    // its roots, and nothing would show it.
    if (BQ_FAILED(BQ_NewURI(getter_AddRefs(dir), bqDependentCString("file:///C:/dir"))) ||
        BQ_FAILED(
            BQ_NewURI(getter_AddRefs(jar), bqDependentCString("jar:file:///C:/a.zip!/content/"))) ||
        BQ_FAILED(handler->SetSubstitution(bqDependentCString("dir"), dir)) ||
        BQ_FAILED(handler->SetSubstitution(bqDependentCString("jar"), jar)) ||
        BQ_FAILED(handler->SetSubstitution(bqDependentCString("android"), jar))) {
      __builtin_trap();
    }
    return handler.forget();
  }();
  return sHandler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!halvane::net::fuzzing::StartOnce() || aSize > 65536) return 0;
  halvane::net::ResourceProtocolHandler* handler = Handler();
  bqCString spec("resource://");
  spec.AppendChars(reinterpret_cast<const char*>(aData), aSize);
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec)) || !uri) return 0;
  bqCString resolved;
  // The handler's answer is parsed again, so text built from the input's path also runs through
  // the file and jar parsers. Only crashes count; the status is dropped.
  if (BQ_SUCCEEDED(handler->ResolveURI(uri, resolved))) {
    bqCOMPtr<bqIURI> target;
    (void)BQ_NewURI(getter_AddRefs(target), resolved);  // may be refused
  }
  bqCOMPtr<bqIJARURI> wrapped;
  // A failed query is an ordinary outcome, as for URLs of the "dir" root, and ends the run
  // quietly.
  if (BQ_SUCCEEDED(CallQueryInterface(uri.get(), getter_AddRefs(wrapped)))) {
    bqCString entry;
    bqCOMPtr<bqIURI> archive;
    if (BQ_FAILED(wrapped->GetJAREntry(entry)) ||
        BQ_FAILED(wrapped->GetJARFile(getter_AddRefs(archive))) || !archive) {
      __builtin_trap();  // a wrapped URL always has its archive and entry
    }
  }
  return 0;
}
