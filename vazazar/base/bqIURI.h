// The engine's URI interfaces. A bqIURI is immutable once handed out and may be read from any
// thread; every change goes through a mutator (bqIURISetters + bqIURIMutator) that holds a
// private copy, is used on one thread and hands the finished URI out with Finalize. Getters
// write UTF-8 or ASCII text into their out string and return a bqresult.
//
//   bqCOMPtr<bqIURI> uri;
//   bqresult rv = BQ_NewURI(getter_AddRefs(uri), bqDependentCString("https://host/path"));
//   bqCOMPtr<bqIURIMutator> mutator;
//   rv = uri->Mutate(getter_AddRefs(mutator));  // then mutator->SetRef(...), Finalize(...)
#ifndef VAZAZAR_BASE_BQIURI_H_
#define VAZAZAR_BASE_BQIURI_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIURIMutator;

class bqIURI : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x92073a54, 0x6d78, 0x4f30, {0x91, 0x3a, 0xb8, 0x71, 0x81, 0x32, 0x08, 0xc6}})

  virtual bqresult GetSpec(bqACString& aSpec) = 0;
  // Scheme, ':' and, for hierarchical URIs, "//" and the authority.
  virtual bqresult GetPrePath(bqACString& aPrePath) = 0;
  // Lower case.
  virtual bqresult GetScheme(bqACString& aScheme) = 0;
  virtual bqresult GetUserPass(bqACString& aUserPass) = 0;
  virtual bqresult GetUsername(bqACString& aUsername) = 0;
  virtual bqresult GetPassword(bqACString& aPassword) = 0;
  virtual bqresult GetHostPort(bqACString& aHostPort) = 0;
  // Without the brackets of an IPv6 literal.
  virtual bqresult GetHost(bqACString& aHost) = 0;
  // -1 when the scheme's default port applies.
  virtual bqresult GetPort(int32_t* aPort) = 0;
  virtual bqresult GetPathQueryRef(bqACString& aPathQueryRef) = 0;
  virtual bqresult Equals(bqIURI* aOther, bool* aResult) = 0;
  // Case-sensitive against the lower-case scheme (the simple URI folds case).
  virtual bqresult SchemeIs(const char* aScheme, bool* aResult) = 0;
  // aRelative resolved against this URI, as a spec for a new URI (not normalised).
  virtual bqresult Resolve(const bqACString& aRelative, bqACString& aResult) = 0;
  virtual bqresult GetAsciiSpec(bqACString& aSpec) = 0;
  virtual bqresult GetAsciiHostPort(bqACString& aHostPort) = 0;
  virtual bqresult GetAsciiHost(bqACString& aHost) = 0;
  // Without the '#'.
  virtual bqresult GetRef(bqACString& aRef) = 0;
  virtual bqresult EqualsExceptRef(bqIURI* aOther, bool* aResult) = 0;
  virtual bqresult GetSpecIgnoringRef(bqACString& aSpec) = 0;
  virtual bqresult GetHasRef(bool* aResult) = 0;
  virtual bqresult GetHasUserPass(bool* aResult) = 0;
  virtual bqresult GetFilePath(bqACString& aFilePath) = 0;
  // Without the '?'.
  virtual bqresult GetQuery(bqACString& aQuery) = 0;
  virtual bqresult GetHasQuery(bool* aResult) = 0;
  // The host with Unicode labels where they are shown to the user.
  virtual bqresult GetDisplayHost(bqACString& aHost) = 0;
  virtual bqresult GetDisplayHostPort(bqACString& aHostPort) = 0;
  virtual bqresult GetDisplaySpec(bqACString& aSpec) = 0;
  virtual bqresult GetDisplayPrePath(bqACString& aPrePath) = 0;
  // A mutator holding a copy of this URI.
  virtual bqresult Mutate(bqIURIMutator** aMutator) = 0;

 protected:
  ~bqIURI() = default;
};

// The setters of a mutator. Each takes its value and an optional out slot that receives the
// mutator itself (with a reference) before the setter runs, so that calls chain.
class bqIURISetters : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfe389590, 0x1405, 0x46d1, {0xb8, 0xdc, 0xfb, 0xc7, 0xbe, 0x2a, 0x3f, 0xc0}})

  virtual bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetScheme(const bqACString& aScheme, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetUserPass(const bqACString& aUserPass, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetUsername(const bqACString& aUsername, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetPassword(const bqACString& aPassword, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetHostPort(const bqACString& aHostPort, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetHost(const bqACString& aHost, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetPort(int32_t aPort, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetPathQueryRef(const bqACString& aPathQueryRef,
                                   bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetRef(const bqACString& aRef, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetFilePath(const bqACString& aFilePath, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetQuery(const bqACString& aQuery, bqIURIMutator** aMutator = nullptr) = 0;
  // aEncoding is an encoding label (null: UTF-8); only hierarchical URLs use it.
  virtual bqresult SetQueryWithEncoding(const bqACString& aQuery, const char* aEncoding,
                                        bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqIURISetters() = default;
};

class bqIURIMutator : public bqIURISetters {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4d1f3103, 0x1c44, 0x4dcd, {0xb7, 0x17, 0x5d, 0x22, 0xa6, 0x97, 0xa7, 0xd9}})

  // Hands the URI under construction out (null when there is none) and leaves the mutator empty.
  virtual bqresult Finalize(bqIURI** aURI) = 0;

 protected:
  ~bqIURIMutator() = default;
};

// URL types of bqIStandardURLMutator::Init.
class bqIStandardURL : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xba786863, 0xb053, 0x4f09, {0xa9, 0x01, 0xc4, 0x88, 0xe8, 0x63, 0x6a, 0xa1}})
  static constexpr uint32_t URLTYPE_STANDARD = 1;
  static constexpr uint32_t URLTYPE_AUTHORITY = 2;
  static constexpr uint32_t URLTYPE_NO_AUTHORITY = 3;

 protected:
  ~bqIStandardURL() = default;
};

class bqIStandardURLMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x85bcaf4b, 0x089e, 0x4d42, {0x84, 0x80, 0xa8, 0xb1, 0xfa, 0x9c, 0xb3, 0xe6}})
  // aCharset: the legacy charset of the document the URL text comes from (null: UTF-8); aBase
  // resolves a relative aSpec.
  virtual bqresult Init(uint32_t aURLType, int32_t aDefaultPort, const bqACString& aSpec,
                        const char* aCharset, bqIURI* aBase,
                        bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetDefaultPort(int32_t aPort, bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqIStandardURLMutator() = default;
};

class bqIURLMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xff5218b6, 0x9a69, 0x46b4, {0x89, 0x7c, 0xfa, 0x3d, 0xe6, 0x9e, 0xc2, 0x01}})
  virtual bqresult SetFileName(const bqACString& aFileName, bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetFileBaseName(const bqACString& aBaseName,
                                   bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetFileExtension(const bqACString& aExtension,
                                    bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqIURLMutator() = default;
};

class bqIFile;

class bqIFileURLMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9c5681fd, 0x25a8, 0x408e, {0xb9, 0x16, 0x72, 0x92, 0xf1, 0x69, 0x5e, 0x51}})
  // The URL to be built answers bqIFileURL.
  virtual bqresult MarkFileURL(bqIURIMutator** aMutator = nullptr) = 0;
  virtual bqresult SetFile(bqIFile* aFile, bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqIFileURLMutator() = default;
};

class bqISimpleURIMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x46fea41b, 0x6e37, 0x4fe5, {0xa3, 0x31, 0x13, 0x94, 0xc5, 0xbd, 0xa6, 0x3c}})
  // As SetSpec, but removes spaces and form feeds too.
  virtual bqresult SetSpecAndFilterWhitespace(const bqACString& aSpec,
                                              bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqISimpleURIMutator() = default;
};

class bqINestedURIMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3d000981, 0x92c9, 0x4128, {0xa4, 0x4e, 0xfe, 0xce, 0xe8, 0xb0, 0x5e, 0x2b}})
  virtual bqresult Init(bqIURI* aInnerURI, bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqINestedURIMutator() = default;
};

// Hierarchical URLs: the file-path pieces and the relations between two URLs.
class bqIURL : public bqIURI {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x51d2b2d2, 0x459f, 0x4140, {0xa6, 0x52, 0x6d, 0xa0, 0x64, 0x77, 0x25, 0x7c}})
  virtual bqresult GetDirectory(bqACString& aDirectory) = 0;
  virtual bqresult GetFileName(bqACString& aFileName) = 0;
  virtual bqresult GetFileBaseName(bqACString& aBaseName) = 0;
  virtual bqresult GetFileExtension(bqACString& aExtension) = 0;
  virtual bqresult GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) = 0;
  virtual bqresult GetRelativeSpec(bqIURI* aOther, bqACString& aResult) = 0;

 protected:
  ~bqIURL() = default;
};

class bqIFileURL : public bqIURL {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4ea75658, 0x1bed, 0x4d03, {0x8d, 0x74, 0x7f, 0xcc, 0x5e, 0x51, 0xd9, 0xb8}})
  // A new file object for the URL each call.
  virtual bqresult GetFile(bqIFile** aFile) = 0;

 protected:
  ~bqIFileURL() = default;
};

// A URI that wraps another ("view-source:http://h/").
class bqINestedURI : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0d6d1630, 0x2a77, 0x40db, {0x8d, 0xd9, 0x02, 0xbd, 0xa6, 0xce, 0xd6, 0x74}})
  virtual bqresult GetInnerURI(bqIURI** aURI) = 0;
  virtual bqresult GetInnermostURI(bqIURI** aURI) = 0;

 protected:
  ~bqINestedURI() = default;
};

#endif  // VAZAZAR_BASE_BQIURI_H_
