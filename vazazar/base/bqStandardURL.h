// bqStandardURL: the URL object of every hierarchical scheme (http, https, ftp, file, ws ...).
// It keeps one canonical spec and the positions of twelve segments inside it; reads are
// substrings, changes rewrite the URL text and move the later positions. Objects are immutable
// once handed out and may then be read from any thread; they are built and changed only by
// their mutator (Mutate, or the "@halvane/network/standard-url-mutator;1" component) on one
// thread, which works on a private copy.
#ifndef VAZAZAR_BASE_BQSTANDARDURL_H_
#define VAZAZAR_BASE_BQSTANDARDURL_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/URLStatics.h"
#include "vazazar/base/bqIURLParser.h"

class bqIBinaryInputStream;
class bqIBinaryOutputStream;

// The IPC record of a standard URL: the URL text with all its segment positions, so that the
// receiver need not parse again. Everything in it is checked on arrival.
struct StandardURLSegment {
  uint32_t mPosition = 0;
  int32_t mLength = -1;
};

struct StandardURLParams {
  bqCString mSpec;
  StandardURLSegment mScheme, mAuthority, mUsername, mPassword, mHost, mPath, mFilePath, mDirectory,
      mBaseName, mExtension, mQuery, mRef;
  bool mSupportsFileURL = false;
  bool mIsSubstituting = false;
  uint32_t mURLType = 0;
  int32_t mPort = -1;
  int32_t mDefaultPort = -1;
};

class bqStandardURL : public bqIFileURL, public bqIStandardURL {
 public:
  // Standard URLs answer this class ID with the object itself.
  BQ_DECLARE_STATIC_IID(
      {0xb8e3e97b, 0x1ccd, 0x4b45, {0xaf, 0x5a, 0x79, 0x59, 0x67, 0x70, 0xf5, 0xd7}})
  static constexpr bqCID kClassID = {
      0xde9472d0, 0x8034, 0x11d3, {0x93, 0x99, 0x00, 0x10, 0x4b, 0xa0, 0xfd, 0x40}};

  struct URLSegment {
    uint32_t mPos = 0;
    int32_t mLen = -1;
    void Reset() {
      mPos = 0;
      mLen = -1;
    }
    // One past the last byte (the position when absent or empty).
    uint32_t End() const { return mPos + uint32_t(mLen > 0 ? mLen : 0); }
  };

  enum class RefHandling { kIgnore = 0, kHonor = 1, kReplace = 2 };

  explicit bqStandardURL(bool aSupportsFileURL = false);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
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
  // bqIFileURL
  bqresult GetFile(bqIFile** aFile) override;

  // The URL text with a password shown as "****".
  void GetSensitiveInfoHiddenSpec(bqACString& aSpec);

  // The building operations; only the mutator (or a test) calls them, on an unshared object.
  virtual bqresult SetSpec(const bqACString& aSpec, const char* aEncoding = nullptr);
  virtual bqresult SetScheme(const bqACString& aScheme);
  virtual bqresult SetUserPass(const bqACString& aUserPass);
  virtual bqresult SetUsername(const bqACString& aUsername);
  virtual bqresult SetPassword(const bqACString& aPassword);
  virtual bqresult SetHostPort(const bqACString& aHostPort);
  virtual bqresult SetHost(const bqACString& aHost);
  virtual bqresult SetPort(int32_t aPort);
  virtual bqresult SetPathQueryRef(const bqACString& aPath);
  virtual bqresult SetRef(const bqACString& aRef);
  virtual bqresult SetFilePath(const bqACString& aFilePath);
  virtual bqresult SetQuery(const bqACString& aQuery, const char* aEncoding = nullptr);
  bqresult SetFileNameInternal(const bqACString& aFileName);
  bqresult SetFileBaseNameKeepingExtension(const bqACString& aBaseName);
  bqresult SetFileExtensionKeepingBaseName(const bqACString& aExtension);
  bqresult SetDefaultPortValue(int32_t aPort);
  bqresult InitStandardURL(uint32_t aURLType, int32_t aDefaultPort, const bqACString& aSpec,
                           const char* aCharset, bqIURI* aBase);
  bqresult AdoptFile(bqIFile* aFile);

  bqresult CloneURL(bqStandardURL** aResult);
  void CopyStateFrom(const bqStandardURL& aSource, RefHandling aRefMode, const bqACString& aNewRef,
                     bool aCopyCachedFile);
  void SanityCheck();

  // Serialisation: the object-stream record and the IPC record. Reading happens on a fresh
  // object; a bad record leaves it empty. Subclasses may mark their IPC records.
  bqresult WriteToStream(bqIBinaryOutputStream* aStream);
  bqresult ReadFromStream(bqIBinaryInputStream* aStream);
  virtual void SerializeToParams(StandardURLParams& aParams);
  bool InitFromParams(const StandardURLParams& aParams);

  // Heap size of the object, its spec and its display host.
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // Shared pieces, also used by the setters and resolution.
  static void FilterSpecInput(const bqACString& aInput, bqACString& aFiltered);
  static bool IsBackslashScheme(const char* aText, uint32_t aLength);
  // Removes "." and ".." segments of a NUL-terminated path in place. Returns false when the
  // text does not start with '/'; otherwise *aLastSlash and *aEnd describe the rewritten path.
  static bool CollapseDotSegmentsInPlace(char* aPath, uint32_t* aLastSlash, uint32_t* aEnd);

  // Segment access for tests and the serialisers.
  const URLSegment& Segment(int aIndex) const;
  static constexpr int kSegmentCount = 12;
  uint32_t URLType() const { return mKind; }
  int32_t DefaultPort() const { return mSchemeDefaultPort; }

 protected:
  virtual ~bqStandardURL();
  virtual bqStandardURL* CreateEmptyInstance();
  virtual bqresult MakeFileObject(bqIFile** aFile);

 private:
  friend class StandardURLMutator;
  struct SegmentEncoder;

  bool SegmentsConsistent() const;
  bool SegmentLayoutConsistent() const;
  void ResetSegments();
  void ShiftSegmentsFrom(URLSegment bqStandardURL::*aFirst, int32_t aDiff);
  bqresult ParseSegments(const char* aSpec, int32_t aLength);
  bqresult ParsePathSegments(const char* aSpec, uint32_t aPathPos, int32_t aPathLen);
  bqresult BuildCanonicalSpec(const char* aInput, const char* aEncoding);
  bqresult NormalizeHost(const bqACString& aHost, bool aAllowIP, bqACString& aResult);
  void CollapseDotSegments(char* aPath);
  bqresult ComputeDisplayHost();
  void RewritePortText(int32_t aNewPort);
  bool CheckLength(uint32_t aNew, int32_t aOld) const;
  bqresult EqualsInternal(bqIURI* aOther, bool aHonorRef, bool* aResult);
  bool SegmentEquals(const URLSegment& aMine, const bqStandardURL& aOther,
                     const URLSegment& aTheirs) const;
  bool SameOrigin(const bqStandardURL& aOther) const;
  bqIURLParser* ParserFor(uint32_t aURLType) const;
  void Substring(const URLSegment& aSegment, bqACString& aOut) const;
  int32_t EffectivePort() const { return mExplicitPort == -1 ? mSchemeDefaultPort : mExplicitPort; }
  void ResetForFailedRead();

  std::atomic<uint64_t> mRefCnt{0};

 protected:
  bqCString mSpec;
  int32_t mSchemeDefaultPort = -1;
  int32_t mExplicitPort = -1;
  URLSegment mScheme, mAuthority, mUsername, mPassword, mHost, mPath, mFilepath, mDirectory,
      mBasename, mExtension, mQuery, mRef;
  bqCOMPtr<bqIURLParser> mUrlParser;
  bqCOMPtr<bqIFile> mCachedFile;
  bqCString mUnicodeHost;
  uint32_t mKind : 2;
  uint32_t mAllowsFileAccess : 1;
  uint32_t mDisplayHostComputed : 1;
};

namespace halvane::net {

// The registry's constructor of "@halvane/network/standard-url-mutator;1".
bqresult CreateStandardURLMutator(const bqIID& aIID, void** aResult);

}  // namespace halvane::net


#endif  // VAZAZAR_BASE_BQSTANDARDURL_H_
