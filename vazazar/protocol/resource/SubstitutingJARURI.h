// A substituting URL whose target is an entry of a local archive, seen as a jar URI: the
// archive file and entry come from the resolved jar URI, every URL question is answered by the
// substituting URL the user of the URI sees. Two of them are equal when their substituting URLs
// are; the resolved target is never stored, it is computed anew from the current substitutions
// whenever one is read back from a stream or an IPC record. Immutable and readable from any
// thread; changed only through its mutator, which accepts nothing but the current user, password
// and port.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGJARURI_H_
#define VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGJARURI_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/encoding/bqISerializable.h"
#include "vazazar/protocol/jar/bqJARURI.h"

namespace halvane::net {

// The IPC record: the substituting URL travels as its spec; the resolved part is sent for the
// record's completeness but the receiver recomputes it.
struct SubstitutingJARURIParams {
  bqCString mSourceSpec;
  JARURIParams mResolved;
};

// Asking a URI for this key answers the SubstitutingJARURI itself (with a reference).
inline constexpr bqCID kSubstitutingJARURIIdentity = {
    0x8f8c54ed, 0xabaa, 0x4ebf, {0xba, 0x6f, 0xe5, 0x8a, 0xec, 0x0a, 0xba, 0x4c}};
// The class ID under which object streams restore these URIs (through an empty mutator).
inline constexpr bqCID kSubstitutingJARURICID = {
    0x50d50ddf, 0xf16a, 0x4652, {0x87, 0x05, 0x93, 0x6b, 0x19, 0xc3, 0x76, 0x3b}};

class SubstitutingJARURI final : public bqIJARURI, public bqISerializable {
 public:
  class Mutator;

  SubstitutingJARURI() = default;
  SubstitutingJARURI(bqIURL* aSource, bqIJARURI* aResolved)
      : mSource(aSource), mResolved(aResolved) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  // bqIURI and bqIURL: the substituting URL's answers.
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
  bqresult GetDirectory(bqACString& aDirectory) override;
  bqresult GetFileName(bqACString& aFileName) override;
  bqresult GetFileBaseName(bqACString& aBaseName) override;
  bqresult GetFileExtension(bqACString& aExtension) override;
  bqresult GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) override;
  bqresult GetRelativeSpec(bqIURI* aOther, bqACString& aResult) override;

  // bqIJARURI: the resolved jar URI's answers.
  bqresult GetJARFile(bqIURI** aFile) override;
  bqresult GetJAREntry(bqACString& aEntry) override;

  // bqISerializable
  bqresult Read(bqIObjectInputStream* aStream) override;
  bqresult Write(bqIObjectOutputStream* aStream) override;

  // Stops the process when the resolved URI is not a jar URI: such a URI is never built.
  void Serialize(SubstitutingJARURIParams& aParams);
  // Rebuilds from the source's spec; false when it no longer resolves into a local archive.
  bool Deserialize(const SubstitutingJARURIParams& aParams);

  bqIURL* Source() const { return mSource; }

 private:
  ~SubstitutingJARURI() = default;
  bqresult CompareSources(bqIURI* aOther, bool aHonorRef, bool* aResult);
  // Takes source and resolved target from a fresh URI made from aSpec, which must be one of us.
  bqresult TakeFromSpec(const bqACString& aSpec);

  std::atomic<uint64_t> mRefCnt{0};
  bqCOMPtr<bqIURL> mSource;
  bqCOMPtr<bqIJARURI> mResolved;
};

// A mutator with no URI: the component constructor of kSubstitutingJARURICID.
bqresult CreateSubstitutingJARURIMutator(const bqIID& aIID, void** aResult);

// Rebuilds a URI from its IPC record; null when its source no longer resolves into an archive.
bqCOMPtr<bqIURI> DeserializeSubstitutingJARURI(const SubstitutingJARURIParams& aParams);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGJARURI_H_
