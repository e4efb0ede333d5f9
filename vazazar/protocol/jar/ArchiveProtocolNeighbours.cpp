/*
 * Holds the table of hooks through which the jar: and substituting schemes reach their neighbours,
 * filled with local defaults. Some defaults give a working answer (the extension table, the script
 * type list, the event sink), some answer a plain false, and the rest note the absent neighbour
 * and fail or do nothing. Requests to the networking actor are instead rejected through a task
 * sent to the main thread. Apart from the table, the shared state is a locked queue of events,
 * filled by KeepEvent and emptied by TakeRecordedZeroByteLoads, and one atomic flag.
 */
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"

#include <atomic>
#include <deque>
#include <string_view>

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/protocol/file/FileNeighbours.h"

namespace halvane::net {
namespace {

std::atomic<bool> sRecordFailureReason{false};

constexpr size_t kMaxRecorded = 1024;

// A local static is built on first use, and thread-safely, so the lock exists whichever thread or
// static initialiser records first.
halvane::detail::MutexImpl& SinkLock() {
  static halvane::detail::MutexImpl sLock;
  return sLock;
}
// Guarded by SinkLock().
std::deque<ZeroByteLoadEvent>& Sink() {
  static std::deque<ZeroByteLoadEvent> sEvents;
  return sEvents;
}

// Passes the length along with the data, so the text needs no terminator.
bqresult LeastTypeFromExtensionText(const bqACString& aExtension, bqACString& aType) {
  return LeastTypeFromExtension(std::string_view(aExtension.Data(), aExtension.Length()), aType);
}

void KeepEvent(const ZeroByteLoadEvent& aEvent) {
  halvane::detail::MutexAutoLock lock(SinkLock());
  Sink().push_back(aEvent);
  // Each call adds one event under the lock, so dropping one is enough: 1025 goes back to 1024,
  // and the oldest is lost.
  if (Sink().size() > kMaxRecorded) {
    Sink().pop_front();
  }
}

bool NoDiscardedContexts(bqILoadInfo*) { return false; }

// Compares the whole text without regard to ASCII case: "Text/JavaScript" matches, while a type
// with parameters such as "text/javascript; charset=utf-8" does not.
bool StandardJavascriptType(const bqACString& aType) {
  static constexpr std::string_view kTypes[] = {
      "application/ecmascript",
      "application/javascript",
      "application/x-ecmascript",
      "application/x-javascript",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  for (std::string_view type : kTypes) {
    if (aType.EqualsFoldingASCIICase(type.data(), type.size())) {
      return true;
    }
  }
  return false;
}

bqresult NoArchives(int, bqACString& aURI) {
  HLV_NOTE_MISSING_NEIGHBOUR("the resource archives (Omnijar)");
  // Cleared so that a caller reusing its string finds no stale URI beside the error.
  aURI.Truncate();
  return BQ_ERROR_NOT_AVAILABLE;
}

void NoContentProcesses(const SubstitutionMapping&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content processes' chrome registration actor");
}

bool SingleProcess() { return false; }

bqresult NoThumbnailServices(const bqACString&, const bqACString&, bqAString& aPath) {
  HLV_NOTE_MISSING_NEIGHBOUR("the page-thumbnail storage and places previews services");
  aPath.Truncate();
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult NoProfileDirectory(bqIFile** aResult) {
  HLV_NOTE_MISSING_NEIGHBOUR("the directory service's profile directory");
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult NoExtensionPolicies(const bqACString&, ExtensionPolicyInfo& aInfo) {
  HLV_NOTE_MISSING_NEIGHBOUR("the extension policy service");
  // Resets the caller's record, which also drops a ready promise left from an earlier lookup.
  aInfo = ExtensionPolicyInfo();
  return BQ_ERROR_NOT_AVAILABLE;
}

// Leaves the URL argument untouched, unlike the defaults that clear their output.
bqresult NoBackgroundPages(const bqACString&, bqACString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the extension policy service's generated background pages");
  return BQ_ERROR_NOT_AVAILABLE;
}

bool LocalExtensionStreams() { return false; }

// Without a networking actor every request fails as a closed channel would: rejected, answered
// from the main thread as replies always are.
void RejectFromMainThread(const char* aName, std::function<void()> aReject) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content process's networking actor");
  // Without a main thread nothing is left to answer.
  (void)DispatchToMainThread(NewRunnableFunction(aName, std::move(aReject)));
}
void NoActorForExtensionStream(bqIURI*, ExtensionStreamReply aReply) {
  // The reply moves into the task and may run after this function has returned, so whatever it
  // captures must live until then.
  RejectFromMainThread("GetExtensionStream", [reply = std::move(aReply)] { reply(nullptr); });
}
void NoActorForExtensionFD(bqIURI*, ExtensionFDReply aReply) {
  RejectFromMainThread("GetExtensionFD", [reply = std::move(aReply)] { reply(nullptr); });
}
void NoActorForRemoteStream(RemoteStreamKind, bqIURI*, bqILoadInfo*, RemoteStreamReply aReply) {
  // Answers with no info at all, which differs from an info whose stream is null.
  RejectFromMainThread("GetRemoteStream",
                       [reply = std::move(aReply)] { reply(std::nullopt); });
}

// constinit has the table ready before any dynamic initialisation, so hooks can be called from
// other static initialisers. The designated entries must keep the order of the struct's fields,
// and one left out would be a null pointer.
constinit halvane::Seam<ArchiveProtocolHooks> sArchiveProtocolSeam({
    .typeFromExtension = LeastTypeFromExtensionText,
    .recordZeroByteLoad = KeepEvent,
    .isTargetBrowsingContextDiscarded = NoDiscardedContexts,
    .isJavascriptMIMEType = StandardJavascriptType,
    .archiveURIString = NoArchives,
    .broadcastSubstitution = NoContentProcesses,
    .isContentProcess = SingleProcess,
    .thumbnailFilePathForURL = NoThumbnailServices,
    .profileDirectory = NoProfileDirectory,
    .extensionPolicyForHost = NoExtensionPolicies,
    .generatedBackgroundPageURL = NoBackgroundPages,
    .extensionRemoteStreams = LocalExtensionStreams,
    .sendGetExtensionStream = NoActorForExtensionStream,
    .sendGetExtensionFD = NoActorForExtensionFD,
    .sendGetRemoteStream = NoActorForRemoteStream,
});

}  // namespace

halvane::Seam<ArchiveProtocolHooks>& ArchiveProtocolSeam() { return sArchiveProtocolSeam; }

std::vector<ZeroByteLoadEvent> TakeRecordedZeroByteLoads() {
  // One hold of the lock covers both copy and clear; otherwise an event recorded between them
  // would be lost.
  halvane::detail::MutexAutoLock lock(SinkLock());
  std::vector<ZeroByteLoadEvent> events(Sink().begin(), Sink().end());
  Sink().clear();
  return events;
}

// Relaxed order is enough because the flag publishes no other data.
bool JarRecordFailureReason() { return sRecordFailureReason.load(std::memory_order_relaxed); }
void SetJarRecordFailureReason(bool aRecord) {
  sRecordFailureReason.store(aRecord, std::memory_order_relaxed);
}

}  // namespace halvane::net
