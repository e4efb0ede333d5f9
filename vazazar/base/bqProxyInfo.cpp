/*
 * Builds proxy records, answers the bqIProxyInfo getters and copies whole failover chains. Records
 * keep a pointer to a type literal instead of their own string, so code that starts from type text
 * goes through TypeLiteralFor first. A chain copy flattens the linked list into an array with
 * ToCloneArgs, and FromCloneArgs builds fresh records from that array through FromValues. The two
 * CloneWith functions edit the array between those steps, because fields such as the host, port
 * and flags are const once a record exists.
 */
#include "vazazar/base/bqProxyInfo.h"

#include <string.h>

namespace halvane::net {

// The extern declarations in the header give these const arrays external linkage, so each has a
// single address across the program. The pointer comparisons in IsHttp, IsSocks and the like
// depend on that.
const char kProxyType_HTTP[] = "http";
const char kProxyType_HTTPS[] = "https";
const char kProxyType_SOCKS[] = "socks";
const char kProxyType_SOCKS4[] = "socks4";
const char kProxyType_SOCKS5[] = "socks5";
const char kProxyType_PROXY[] = "proxy";
const char kProxyType_MASQUE[] = "masque";
const char kProxyType_DIRECT[] = "direct";

namespace {

// Maps type text to the literal with the same content, so the result can be compared by pointer
// and outlives the argument. The match is case-sensitive: "socks5" gives kProxyType_SOCKS5, while
// "SOCKS5" or null gives kProxyType_DIRECT.
const char* TypeLiteralFor(const char* aType) {
  static const char* const kTypes[] = {kProxyType_HTTP,   kProxyType_HTTPS,  kProxyType_SOCKS,
                                       kProxyType_SOCKS4, kProxyType_SOCKS5, kProxyType_PROXY,
                                       kProxyType_MASQUE};
  for (const char* type : kTypes) {
    if (aType && strcmp(aType, type) == 0) {
      return type;
    }
  }
  return kProxyType_DIRECT;
}

}  // namespace

// The class is listed next to its interface so that a query for its own IID is answered, which
// From relies on.
BQ_IMPL_ISUPPORTS(bqProxyInfo, bqIProxyInfo, bqProxyInfo)

bqProxyInfo::bqProxyInfo(const char* aType, const bqACString& aHost, int32_t aPort,
                         const bqACString& aUsername, const bqACString& aPassword, uint32_t aFlags,
                         uint32_t aTimeout, uint32_t aResolveFlags,
                         const bqACString& aProxyAuthorizationHeader,
                         const bqACString& aConnectionIsolationKey,
                         const bqACString& aMasqueTemplate)
    : mType(aType),
      mHost(aHost),
      mUsername(aUsername),
      mPassword(aPassword),
      mProxyAuthorizationHeader(aProxyAuthorizationHeader),
      mConnectionIsolationKey(aConnectionIsolationKey),
      mMasqueTemplate(aMasqueTemplate),
      mPort(aPort),
      mFlags(aFlags),
      mResolveFlags(aResolveFlags),
      mTimeout(aTimeout) {
  // Needs mFlags and mResolveFlags to be initialised already. The shorter constructor delegates to
  // this one and FromValues calls it, so no construction path skips the step.
  ApplyTunnelInvariant();
}

bqProxyInfo::bqProxyInfo(const char* aType, const bqACString& aHost, int32_t aPort, uint32_t aFlags,
                         const bqACString& aUsername, const bqACString& aPassword)
    : bqProxyInfo(TypeLiteralFor(aType), aHost, aPort, aUsername, aPassword, aFlags, kTimeoutUnset,
                  0, bqCString(), bqCString(), bqCString()) {}

RefPtr<bqProxyInfo> bqProxyInfo::FromValues(const bqACString& aType, const bqACString& aHost,
                                            int32_t aPort, const bqACString& aUsername,
                                            const bqACString& aPassword, uint32_t aFlags,
                                            uint32_t aTimeout, uint32_t aResolveFlags,
                                            const bqACString& aProxyAuthorizationHeader,
                                            const bqACString& aConnectionIsolationKey,
                                            const bqACString& aMasqueTemplate) {
  // Provides the char pointer that TypeLiteralFor takes. The string dies on return, which does no
  // harm because the record stores the static literal and not this pointer.
  bqCString type(aType);
  return RefPtr<bqProxyInfo>(new bqProxyInfo(
      TypeLiteralFor(type.get()), aHost, aPort, aUsername, aPassword, aFlags, aTimeout,
      aResolveFlags, aProxyAuthorizationHeader, aConnectionIsolationKey, aMasqueTemplate));
}

// Keeps the rule that a record with ALWAYS_TUNNEL_VIA_PROXY also has kResolveAlwaysTunnel. With
// flags 2 and resolve flags 1 the stored value becomes 1 | 16 = 17; with flags 1 it stays 1. Bits
// are only added, so rebuilding a record from its own values changes nothing.
void bqProxyInfo::ApplyTunnelInvariant() {
  if (mFlags & ALWAYS_TUNNEL_VIA_PROXY) {
    mResolveFlags.fetch_or(kResolveAlwaysTunnel, std::memory_order_relaxed);
  }
}

// The result is valid only while someone else holds a reference to the record. Code that keeps it
// must take its own, as SetFailoverProxy does by storing it in mNext.
bqProxyInfo* bqProxyInfo::From(bqISupports* aInfo) {
  if (!aInfo) {
    return nullptr;
  }
  bqProxyInfo* record = nullptr;
  if (BQ_FAILED(
          aInfo->QueryInterface(BQ_GET_IID(bqProxyInfo), reinterpret_cast<void**>(&record))) ||
      !record) {
    return nullptr;
  }
  // The caller keeps its own reference; the identity answer only borrows.
  record->Release();
  return record;
}

bqresult bqProxyInfo::GetHost(bqACString& aHost) {
  aHost.AssignString(mHost);
  return BQ_OK;
}
bqresult bqProxyInfo::GetPort(int32_t* aPort) {
  *aPort = mPort;
  return BQ_OK;
}
bqresult bqProxyInfo::GetType(bqACString& aType) {
  aType.AssignChars(mType ? mType : kProxyType_DIRECT);
  return BQ_OK;
}
bqresult bqProxyInfo::GetFlags(uint32_t* aFlags) {
  *aFlags = mFlags;
  return BQ_OK;
}
bqresult bqProxyInfo::GetResolveFlags(uint32_t* aFlags) {
  *aFlags = ResolveFlags();
  return BQ_OK;
}
bqresult bqProxyInfo::GetUsername(bqACString& aUsername) {
  aUsername.AssignString(mUsername);
  return BQ_OK;
}
bqresult bqProxyInfo::GetPassword(bqACString& aPassword) {
  aPassword.AssignString(mPassword);
  return BQ_OK;
}
bqresult bqProxyInfo::GetFailoverTimeout(uint32_t* aTimeout) {
  *aTimeout = mTimeout;
  return BQ_OK;
}
bqresult bqProxyInfo::GetFailoverProxy(bqIProxyInfo** aProxy) {
  // Takes a reference for the caller, which forget() then hands over. On the last record of a
  // chain the result is null and the call still succeeds.
  RefPtr<bqIProxyInfo> next = mNext.get();
  *aProxy = next.forget();
  return BQ_OK;
}
// Null is refused as well, because From returns null for it, so this setter cannot cut a chain
// short; SetNext and TakeNext can. On success the previous failover record loses the reference
// held here.
bqresult bqProxyInfo::SetFailoverProxy(bqIProxyInfo* aProxy) {
  bqProxyInfo* record = From(aProxy);
  if (!record) {
    return BQ_ERROR_INVALID_ARG;
  }
  mNext = record;
  return BQ_OK;
}
bqresult bqProxyInfo::GetSourceId(bqACString& aSourceId) {
  aSourceId.AssignString(mSourceId);
  return BQ_OK;
}
bqresult bqProxyInfo::SetSourceId(const bqACString& aSourceId) {
  mSourceId.AssignString(aSourceId);
  return BQ_OK;
}
bqresult bqProxyInfo::GetProxyAuthorizationHeader(bqACString& aHeader) {
  aHeader.AssignString(mProxyAuthorizationHeader);
  return BQ_OK;
}
bqresult bqProxyInfo::GetConnectionIsolationKey(bqACString& aKey) {
  aKey.AssignString(mConnectionIsolationKey);
  return BQ_OK;
}
bqresult bqProxyInfo::GetMasqueTemplate(bqACString& aTemplate) {
  aTemplate.AssignString(mMasqueTemplate);
  return BQ_OK;
}
bqresult bqProxyInfo::SetMasqueTemplate(const bqACString& aTemplate) {
  mMasqueTemplate.AssignString(aTemplate);
  return BQ_OK;
}

// Appends one element per record, head first, without clearing aArgs, so pass an empty array to
// describe exactly one chain. The walk stops at a null mNext and therefore needs a chain that does
// not loop back.
void bqProxyInfo::ToCloneArgs(bqProxyInfo* aChain, bqTArray<ProxyInfoCloneArgs>& aArgs) {
  for (bqProxyInfo* record = aChain; record; record = record->mNext) {
    ProxyInfoCloneArgs& args = *aArgs.AppendElement();
    args.type.AssignChars(record->mType ? record->mType : kProxyType_DIRECT);
    args.host.AssignString(record->mHost);
    args.port = record->mPort;
    args.masqueTemplate.AssignString(record->mMasqueTemplate);
    args.username.AssignString(record->mUsername);
    args.password.AssignString(record->mPassword);
    args.proxyAuthorizationHeader.AssignString(record->mProxyAuthorizationHeader);
    args.connectionIsolationKey.AssignString(record->mConnectionIsolationKey);
    args.flags = record->mFlags;
    args.timeout = record->mTimeout;
    args.resolveFlags = record->ResolveFlags();
  }
}

// Array order becomes failover order: elements A, B, C give A -> B -> C with A returned. An empty
// array gives null.
RefPtr<bqProxyInfo> bqProxyInfo::FromCloneArgs(const bqTArray<ProxyInfoCloneArgs>& aArgs) {
  RefPtr<bqProxyInfo> head;
  bqProxyInfo* last = nullptr;
  for (uint32_t i = 0; i < aArgs.Length(); ++i) {
    const ProxyInfoCloneArgs& args = aArgs[i];
    RefPtr<bqProxyInfo> record =
        FromValues(args.type, args.host, args.port, args.username, args.password, args.flags,
                   args.timeout, args.resolveFlags, args.proxyAuthorizationHeader,
                   args.connectionIsolationKey, args.masqueTemplate);
    // Read before the moves below, which leave record empty. The plain pointer stays valid because
    // the chain hanging from head now owns the object.
    bqProxyInfo* raw = record.get();
    if (last) {
      last->mNext = std::move(record);
    } else {
      head = std::move(record);
    }
    last = raw;
  }
  return head;
}

RefPtr<bqProxyInfo> bqProxyInfo::CloneWithResolveFlags(bqProxyInfo* aChain,
                                                       uint32_t aResolveFlags) {
  bqTArray<ProxyInfoCloneArgs> args;
  ToCloneArgs(aChain, args);
  for (uint32_t i = 0; i < args.Length(); ++i) {
    // Replaces the old value instead of merging with it. The constructor may still add the tunnel
    // bit: with aResolveFlags 0, a record with flags 2 ends up with 16 and one with flags 0 with
    // 0.
    args[i].resolveFlags = aResolveFlags;
  }
  return FromCloneArgs(args);
}

RefPtr<bqProxyInfo> bqProxyInfo::CloneWithMasqueAsHttps(bqProxyInfo* aChain) {
  bqTArray<ProxyInfoCloneArgs> args;
  ToCloneArgs(aChain, args);
  for (uint32_t i = 0; i < args.Length(); ++i) {
    // Clone arguments carry the type as text, so it is compared by content here. The copy still
    // passes IsHttps but no longer IsMasque, and its template is kept.
    if (args[i].type.EqualsLiteral("masque")) {
      args[i].type.AssignLiteral("https");
    }
  }
  return FromCloneArgs(args);
}

}  // namespace halvane::net
