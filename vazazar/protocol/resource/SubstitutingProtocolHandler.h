// The common part of the schemes whose URLs stand for other URLs ("resource" and its kin): a
// table maps a root (the URL's host, lower-cased) to a base URI, and a URL resolves to its path
// against its root's base. Channels are opened on the resolved URL and carry the substituting
// URL as their original URI. Changes made in the parent process are pushed to the content
// processes. Handlers are used from any thread; the table is guarded by its reader-writer lock,
// which is never held while other components are called.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGPROTOCOLHANDLER_H_

#include <stdint.h>

#include <string>
#include <unordered_map>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"

class bqISubstitutingProtocolHandler : public bqIProtocolHandler {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xcb9a2bd8, 0x4f3b, 0x4b11, {0x9a, 0x8d, 0x43, 0x1c, 0x2e, 0x7a, 0x60, 0x15}})
  // Web content may load URLs of the root.
  static constexpr uint32_t ALLOW_CONTENT_ACCESS = 1;
  // URLs of the root that resolve into a local archive are handed out as jar URIs.
  static constexpr uint32_t RESOLVE_JAR_URI = 2;

  virtual bqresult SetSubstitution(const bqACString& aRoot, bqIURI* aBaseURI) = 0;
  // A null base URI removes the root.
  virtual bqresult SetSubstitutionWithFlags(const bqACString& aRoot, bqIURI* aBaseURI,
                                            uint32_t aFlags) = 0;
  virtual bqresult GetSubstitution(const bqACString& aRoot, bqIURI** aResult) = 0;
  virtual bqresult HasSubstitution(const bqACString& aRoot, bool* aResult) = 0;
  virtual bqresult ResolveURI(bqIURI* aURI, bqACString& aResult) = 0;

 protected:
  ~bqISubstitutingProtocolHandler() = default;
};

namespace halvane::net {

class SubstitutingProtocolHandler {
 public:
  SubstitutingProtocolHandler(const char* aScheme, bool aRestrictTargetSchemes);
  virtual ~SubstitutingProtocolHandler() = default;

  const bqCString& Scheme() const { return mScheme; }

  bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase, bqIURI** aResult);
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult);
  bqresult ResolveURI(bqIURI* aURI, bqACString& aResult);
  bqresult SetSubstitutionWithFlags(const bqACString& aRoot, bqIURI* aBaseURI, uint32_t aFlags);
  bqresult GetSubstitution(const bqACString& aRoot, bqIURI** aResult);
  bqresult HasSubstitution(const bqACString& aRoot, bool* aResult);
  // aRoot must already be lower-case.
  bqresult LookupSubstitutionFlags(const bqACString& aRoot, uint32_t* aFlags);
  bqresult CollectSubstitutionMappings(bqTArray<SubstitutionMapping>& aMappings);
  // The replacement of SubstituteChannel's *aChannel by aNew.
  static void ReplaceChannelOut(bqIChannel** aChannel, bqCOMPtr<bqIChannel> aNew) {
    bqIChannel* old = *aChannel;
    *aChannel = aNew.forget();
    if (old) {
      old->Release();
    }
  }

 protected:
  // Asked when the root is not in the table. Default: BQ_ERROR_NOT_AVAILABLE.
  virtual bqresult LookupBuiltInSubstitution(const bqACString& aRoot, bqIURI** aResult);
  // Asked before the table; true means aResult is the answer. Default: false.
  virtual bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                                  const bqACString& aFilePath, bqACString& aResult);
  // The flags of roots that are not in the table. Default: 0.
  virtual uint32_t GetReservedRootFlags(const bqACString& aRoot);
  // May replace the channel just made: *aChannel holds a reference, which a replacement
  // releases before storing its own. Default: keeps it.
  virtual bqresult SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel);

 private:
  struct Entry {
    bqCOMPtr<bqIURI> mBaseURI;
    uint32_t mFlags = 0;
  };

  bqresult WrapResolvedJarURI(bqIURL* aURL, bqIURI** aResult);
  bqresult BroadcastSubstitution(const bqACString& aRoot, bqIURI* aBaseURI, uint32_t aFlags);

  const bqCString mScheme;
  const bool mRestrictTargetSchemes;
  RWLock mLock{"SubstitutingProtocolHandler::mSubstitutions"};
  std::unordered_map<std::string, Entry> mSubstitutions;  // guarded by mLock
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGPROTOCOLHANDLER_H_
