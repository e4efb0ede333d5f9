/*
 * Plays the network under the SOCKS layer from a script the test owns. NewScriptedSocket hangs the
 * script on the descriptor, and the I/O methods find it there to take connect errors and replies
 * from it and to record what they were given. FakeAddrRecord supplies the proxy's addresses
 * through a cursor that GetNextAddr moves and Rewind resets. Nothing here blocks or locks, so one
 * thread has to drive the handshake.
 */
#include "vazazar/socket/tests/ScriptedLowerLayer.h"

#include <string.h>

#include <algorithm>

namespace halvane::net::testing {

namespace {

// Valid only until Close, which clears the pointer.
LowerScript* ScriptOf(KTFileDesc* aFd) { return reinterpret_cast<LowerScript*>(aFd->secret); }

// Records the address even when the attempt fails, so a test can see every proxy address tried. An
// entry of 0 is a success in the middle of the list: with {E, 0} the first call fails with E, and
// the second and later ones succeed.
KTStatus Connect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime) {
  LowerScript* script = ScriptOf(aFd);
  script->connectedTo.push_back(*aAddr);
  if (script->connectErrors.empty()) return KT_SUCCESS;
  const KTErrorCode error = script->connectErrors.front();
  script->connectErrors.erase(script->connectErrors.begin());
  if (error == 0) return KT_SUCCESS;
  KT_SetError(error, 0);
  return KT_FAILURE;
}

KTStatus ConnectContinue(KTFileDesc* aFd, int16_t) {
  LowerScript* script = ScriptOf(aFd);
  ++script->connectContinues;
  return KT_SUCCESS;
}

int32_t Read(KTFileDesc* aFd, void* aBuf, int32_t aAmount) {
  LowerScript* script = ScriptOf(aFd);
  if (script->replies.empty()) {
    if (script->closeAfterReplies) return 0;
    KT_SetError(KT_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  // Hands out no more than was asked for: with 10 bytes scripted and 4 requested, 4 are returned
  // and 6 wait for the next read.
  const size_t n = std::min(script->replies.size(), size_t(aAmount));
  memcpy(aBuf, script->replies.data(), n);
  script->replies.erase(0, n);
  return int32_t(n);
}

int32_t Write(KTFileDesc* aFd, const void* aBuf, int32_t aAmount) {
  ScriptOf(aFd)->sent.append(static_cast<const char*>(aBuf), size_t(aAmount));
  return aAmount;
}

// Reports whatever was asked about as ready, even with no replies left; it is Read that then says
// would-block.
int16_t Poll(KTFileDesc*, int16_t aInFlags, int16_t* aOutFlags) {
  *aOutFlags = aInFlags;
  return aInFlags;
}

// The script belongs to the test, so it is only detached here, and closed can still be checked
// after the descriptor is gone.
KTStatus Close(KTFileDesc* aFd) {
  ScriptOf(aFd)->closed = true;
  aFd->secret = nullptr;
  return KT_GetDefaultIOMethods()->close(aFd);
}

const KTIOMethods* Methods() {
  static const KTIOMethods sMethods = [] {
    // Starting from the default table leaves every method not replaced below with its default
    // behaviour.
    KTIOMethods methods = *KT_GetDefaultIOMethods();
    methods.connect = Connect;
    methods.connectcontinue = ConnectContinue;
    methods.read = Read;
    methods.write = Write;
    methods.poll = Poll;
    methods.close = Close;
    return methods;
  }();
  return &sMethods;
}

KTDescIdentity Identity() {
  // Kept in a static because each call to KT_GetUniqueIdentity makes a new identity.
  static const KTDescIdentity sIdentity = KT_GetUniqueIdentity("scripted lower layer");
  return sIdentity;
}

}  // namespace

KTFileDesc* NewScriptedSocket(LowerScript* aScript) {
  KTFileDesc* fd = KT_CreateIOLayerStub(Identity(), Methods());
  if (fd) fd->secret = reinterpret_cast<KTFilePrivate*>(aScript);
  return fd;
}

BQ_IMPL_ISUPPORTS(FakeAddrRecord, bqIDNSAddrRecord, bqIDNSRecord)

FakeAddrRecord::FakeAddrRecord(std::vector<std::string> aAddresses)
    : mAddresses(std::move(aAddresses)) {}

bqresult FakeAddrRecord::GetCanonicalName(std::string& aName) {
  aName.clear();
  return BQ_OK;
}
bqresult FakeAddrRecord::GetNextAddr(uint16_t aPort, NetAddr* aAddr) {
  if (mNext >= mAddresses.size()) return BQ_ERROR_NOT_AVAILABLE;
  KTNetAddr addr;
  // The cursor moves on even if the text does not parse, so the next call tries the following
  // address.
  if (KT_StringToNetAddr(mAddresses[mNext++].c_str(), &addr) != KT_SUCCESS) {
    return BQ_ERROR_FAILURE;
  }
  *aAddr = NetAddr(addr);
  aAddr->SetPortHostOrder(aPort);
  return BQ_OK;
}
bqresult FakeAddrRecord::GetAddresses(std::vector<NetAddr>*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult FakeAddrRecord::GetNextAddrAsString(std::string&) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult FakeAddrRecord::HasMore(bool* aResult) {
  *aResult = mNext < mAddresses.size();
  return BQ_OK;
}
bqresult FakeAddrRecord::Rewind() {
  mNext = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::ReportUnusable(uint16_t aPort) {
  if (mNext > 0) mUnusable.push_back(mAddresses[mNext - 1] + ":" + std::to_string(aPort));
  return BQ_OK;
}
bqresult FakeAddrRecord::IsTRR(bool* aResult) {
  *aResult = false;
  return BQ_OK;
}
bqresult FakeAddrRecord::ResolvedInSocketProcess(bool* aResult) {
  *aResult = false;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetTrrFetchDuration(double* aMs) {
  *aMs = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetTrrFetchDurationNetworkOnly(double* aMs) {
  *aMs = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetEffectiveTRRMode(uint32_t* aMode) {
  *aMode = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetTrrSkipReason(uint32_t* aReason) {
  *aReason = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetTtl(uint32_t* aTtl) {
  *aTtl = 0;
  return BQ_OK;
}
bqresult FakeAddrRecord::GetLastUpdate(TimeStamp*) { return BQ_ERROR_NOT_AVAILABLE; }

}  // namespace halvane::net::testing
