// jar: URIs name one entry of a zip archive that another URI names:
// "jar:" + inner URI + "!/" + entry, e.g. jar:file:///C:/app/omni.ja!/chrome/a.js. The inner URI
// may itself be a jar: URI (an archive stored inside an archive). The entry is kept as a standard
// URL "x:///" + entry so that path, query, reference and relative resolution follow the rules of
// hierarchical URLs. Immutable once built and readable from any thread; built and changed only
// through bqJARURI::Mutator, which is used on one thread.
#ifndef VAZAZAR_PROTOCOL_JAR_BQJARURI_H_
#define VAZAZAR_PROTOCOL_JAR_BQJARURI_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqStandardURL.h"

class bqIObjectInputStream;
class bqIObjectOutputStream;

class bqIJARURI : public bqIURL {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x646a508c, 0xf786, 0x4e14, {0xbe, 0x6d, 0x8d, 0xda, 0x2a, 0x63, 0x3c, 0x8a}})
  // The archive's URI.
  virtual bqresult GetJARFile(bqIURI** aFile) = 0;
  // The entry path without its leading "/", query or reference.
  virtual bqresult GetJAREntry(bqACString& aEntry) = 0;

 protected:
  ~bqIJARURI() = default;
};

// The jar URI mutator's own operation: parse with a base URI and a charset.
class bqIJARURIMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd66df117, 0xedaa, 0x4324, {0xb4, 0xe4, 0x1f, 0x67, 0x0f, 0xf6, 0x71, 0x8e}})
  virtual bqresult SetSpecBaseCharset(const bqACString& aSpec, bqIURI* aBase,
                                      const char* aCharset) = 0;

 protected:
  ~bqIJARURIMutator() = default;
};

namespace halvane::net {

// The IPC record of a jar URI. The inner URI travels as its spec and is parsed again by the
// receiver; the entry as the standard URL's record.
struct JARURIParams {
  bqCString mJarFileSpec;
  StandardURLParams mJarEntry;
  bqCString mCharset;
};

// Asking a URI for this key answers the bqJARURI itself (with a reference).
inline constexpr bqCID kJARURIIdentity = {
    0x9a55f629, 0x730b, 0x4d08, {0xb7, 0x5b, 0xfa, 0x7d, 0x95, 0x70, 0xa6, 0x91}};
// The class ID under which object streams restore jar URIs (through an empty mutator).
inline constexpr bqCID kJARURICID = {
    0x245abae2, 0xb947, 0x4ded, {0xa4, 0x6d, 0x98, 0x29, 0xd3, 0xcc, 0xa4, 0x62}};

class bqJARURI final : public bqIJARURI, public bqISerializable, public bqINestedURI {
 public:
  class Mutator;

  bqJARURI() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  // bqIURI
  bqresult GetSpec(bqACString& aSpec) override;
  bqresult GetPrePath(bqACString& aPrePath) override;
  bqresult GetScheme(bqACString& aScheme) override;
  bqresult GetUserPass(bqACString& aUserPass) override;
  bqresult GetUsername(bqACString& aUsername) override;
  bqresult GetPassword(bqACString& aPassword) override;
  bqresult GetHostPort(bqACString& aHostPort) override;
  bqresult GetHost(bqACString& aHost) override;
  bqresult GetPort(int32_t* aPort) override;
  bqresult GetPathQueryRef(bqACString& aPathQueryRef) override;
  bqresult Equals(bqIURI* aOther, bool* aResult) override;
  bqresult SchemeIs(const char* aScheme, bool* aResult) override;
  bqresult Resolve(const bqACString& aRelative, bqACString& aResult) override;
  bqresult GetAsciiSpec(bqACString& aSpec) override;
  bqresult GetAsciiHostPort(bqACString& aHostPort) override;
  bqresult GetAsciiHost(bqACString& aHost) override;
  bqresult GetRef(bqACString& aRef) override;
  bqresult EqualsExceptRef(bqIURI* aOther, bool* aResult) override;
  bqresult GetSpecIgnoringRef(bqACString& aSpec) override;
  bqresult GetHasRef(bool* aResult) override;
  bqresult GetHasUserPass(bool* aResult) override;
  bqresult GetFilePath(bqACString& aFilePath) override;
  bqresult GetQuery(bqACString& aQuery) override;
  bqresult GetHasQuery(bool* aResult) override;
  bqresult GetDisplayHost(bqACString& aHost) override;
  bqresult GetDisplayHostPort(bqACString& aHostPort) override;
  bqresult GetDisplaySpec(bqACString& aSpec) override;
  bqresult GetDisplayPrePath(bqACString& aPrePath) override;
  bqresult Mutate(bqIURIMutator** aMutator) override;

  // bqIURL
  bqresult GetDirectory(bqACString& aDirectory) override;
  bqresult GetFileName(bqACString& aFileName) override;
  bqresult GetFileBaseName(bqACString& aBaseName) override;
  bqresult GetFileExtension(bqACString& aExtension) override;
  bqresult GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) override;
  bqresult GetRelativeSpec(bqIURI* aOther, bqACString& aResult) override;

  // bqIJARURI
  bqresult GetJARFile(bqIURI** aFile) override;
  bqresult GetJAREntry(bqACString& aEntry) override;

  // bqISerializable. Read answers BQ_ERROR_NOT_IMPLEMENTED: reading goes through the mutator.
  bqresult Read(bqIObjectInputStream* aStream) override;
  bqresult Write(bqIObjectOutputStream* aStream) override;

  // bqINestedURI
  bqresult GetInnerURI(bqIURI** aURI) override;
  bqresult GetInnermostURI(bqIURI** aURI) override;

  void Serialize(JARURIParams& aParams);

  bqIURI* JarFile() const { return mJARFile; }
  bqIURL* JarEntryURL() const { return mJAREntry; }

 private:
  friend class Mutator;
  ~bqJARURI() = default;

  bqresult SetSpecWithBase(const bqACString& aSpec, bqIURI* aBase);
  bqresult CreateEntryURL(const bqACString& aEntry, const char* aCharset, bqIURL** aResult);
  bqresult FormatSpec(const bqACString& aEntrySpec, bqACString& aResult, bool aIncludeScheme);
  bqresult EqualsInternal(bqIURI* aOther, bool aHonorRef, bool* aResult);
  // Replaces the entry with a mutated copy; failures leave it unchanged.
  template <class F>
  bqresult MutateEntry(F&& aSetter);
  bqresult ReadPrivate(bqIObjectInputStream* aStream);
  bool Deserialize(const JARURIParams& aParams);

  std::atomic<uint64_t> mRefCnt{0};
  bqCOMPtr<bqIURI> mJARFile;
  bqCOMPtr<bqIURL> mJAREntry;
  bqCString mCharsetHint;
};

// A mutator with no URI: the component constructor of kJARURICID (object streams read into it)
// and the start of every BQ_NewURI of a jar: spec.
bqresult CreateJARURIMutator(const bqIID& aIID, void** aResult);

// BQ_NewURI's factory for "jar".
bqresult NewJARURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase, bqIURI** aResult);

// Rebuilds a jar URI from its IPC record; null when the record is refused (an entry that is not
// an "x:///" URL or that still holds "!/").
bqCOMPtr<bqIURI> DeserializeJARURI(const JARURIParams& aParams);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_JAR_BQJARURI_H_
