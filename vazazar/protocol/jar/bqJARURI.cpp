/*
 * Represents a jar: URI as two parts: the URI of the archive and a URL for the entry inside it.
 * Parsing splits the text at the last "!/" that counts, and FormatSpec joins the halves again.
 * Path, query and reference getters ask the entry URL, while comparisons look at the archive first
 * and at the entries only when the archives match. Changes go through the nested Mutator, which
 * fills or edits a URI that it alone holds and gives it up in Finalize. The factory functions at
 * the end build their URIs through the same Mutator.
 */
#include "vazazar/protocol/jar/bqJARURI.h"

#include <string.h>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "vazazar/base/StandardURLMutator.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqNetUtil.h"

namespace halvane::net {
namespace {

constexpr char kEntryPrefix[] = "x:///";
constexpr uint32_t kEntryPrefixLength = 5;

// Answered with 0 by jar URIs: lets other URI code tell them apart without the class key.
class bqIJARURIInternal : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4245123a, 0x9c04, 0x4e5c, {0xa7, 0x48, 0x32, 0x8b, 0xa5, 0x88, 0x3b, 0x00}})
  virtual bqresult Nothing() = 0;

 protected:
  ~bqIJARURIInternal() = default;
};

bqresult NoInterfaces(bqTArray<bqIID>& aArray) {
  aArray.Clear();
  return BQ_OK;
}

constexpr StaticClassInfoData kJARURIClassInfo = {
    NoInterfaces, nullptr, bqIClassInfo::THREADSAFE | bqIClassInfo::SINGLETON_CLASSINFO,
    kJARURICID};

// Gives the concrete object behind aURI, or null when aURI is null or of another class.
// QueryInterface answers the class key with a bqIJARURI pointer that is cast here straight to
// bqJARURI, so both must have the same address. The reference it added is adopted, not added
// again.
RefPtr<bqJARURI> AsJARURI(bqIURI* aURI) {
  RefPtr<bqJARURI> jar;
  void* raw = nullptr;
  if (aURI && BQ_SUCCEEDED(aURI->QueryInterface(kJARURIIdentity, &raw)) && raw) {
    jar = RefPtr<bqJARURI>::dont_AddRef(static_cast<bqJARURI*>(raw));
  }
  return jar;
}

// Parses an entry with the standard URL code, as a URL without authority and without a default
// port. It can succeed with a null result when the finished URI does not offer bqIURL, so success
// alone does not prove there is an entry.
bqresult NewEntryURL(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                     bqIURL** aResult) {
  *aResult = nullptr;
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  BQ_TRY(mutator->Init(bqIStandardURL::URLTYPE_NO_AUTHORITY, -1, aSpec, aCharset, aBase));
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(mutator->Finalize(getter_AddRefs(uri)));
  bqCOMPtr<bqIURL> url;
  if (uri && BQ_SUCCEEDED(CallQueryInterface(uri.get(), getter_AddRefs(url)))) {
    *aResult = url.forget();
  }
  return BQ_OK;
}

// The position of the last "!/" in [aBegin, aEnd), or -1.
int64_t LastDelimiter(const char* aText, uint32_t aBegin, uint32_t aEnd) {
  // Fewer than two characters cannot hold the delimiter. Returning early also keeps aEnd - 1 from
  // wrapping round when aEnd is 0. The loop then stops above aBegin, so i - 1 never reads before
  // the range.
  if (aEnd < aBegin + 2) {
    return -1;
  }
  for (uint32_t i = aEnd - 1; i > aBegin; --i) {
    if (aText[i - 1] == '!' && aText[i] == '/') {
      return int64_t(i - 1);
    }
  }
  return -1;
}

}  // namespace

// ---- The URI --------------------------------------------------------------------------------

uint32_t bqJARURI::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // The count is put back to 1 before deletion, so that a reference taken and released during
    // destruction does not reach zero and delete the object a second time.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqresult bqJARURI::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  // bqISupports is answered with the same pointer every time, which lets callers compare
  // identities. The other bases need their own casts because their subobjects lie at different
  // addresses.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURI::kIID) || aIID.Equals(bqIURL::kIID) ||
      aIID.Equals(bqIJARURI::kIID) || aIID.Equals(kJARURIIdentity)) {
    found = static_cast<bqIJARURI*>(this);
  } else if (aIID.Equals(bqISerializable::kIID)) {
    found = static_cast<bqISerializable*>(this);
  } else if (aIID.Equals(bqINestedURI::kIID)) {
    found = static_cast<bqINestedURI*>(this);
  } else if (aIID.Equals(bqIClassInfo::kIID)) {
    // The class info is a static object of its own, so it is returned directly and this URI gains
    // no reference.
    return QueryStaticClassInfo<kJARURIClassInfo>(aResult);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

// The entry is parsed without a base, so aEntry must be its full path from the archive's root,
// with no leading slash, followed by any query and reference.
bqresult bqJARURI::CreateEntryURL(const bqACString& aEntry, const char* aCharset,
                                  bqIURL** aResult) {
  bqAutoCString spec(kEntryPrefix);
  spec.AppendString(aEntry);
  return NewEntryURL(spec, aCharset, nullptr, aResult);
}

bqresult bqJARURI::FormatSpec(const bqACString& aEntrySpec, bqACString& aResult,
                              bool aIncludeScheme) {
  bqAutoCString inner;
  BQ_TRY(mJARFile->GetSpec(inner));
  aResult.Truncate();
  if (aIncludeScheme) {
    aResult.AppendChars("jar:");
  }
  aResult.AppendString(inner);
  aResult.AppendChars("!/");
  if (aEntrySpec.Length() > kEntryPrefixLength) {
    aResult.AppendChars(aEntrySpec.Data() + kEntryPrefixLength,
                        aEntrySpec.Length() - kEntryPrefixLength);
  }
  return BQ_OK;
}

// Fills both parts from a full jar: spec or from a reference relative to aBase. The members are
// changed as the parse goes along, so after a failure the object may hold only one valid part and
// must be thrown away; the Mutator's setters do so.
bqresult bqJARURI::SetSpecWithBase(const bqACString& aSpec, bqIURI* aBase) {
  bqAutoCString scheme;
  if (BQ_FAILED(ExtractSchemeText(aSpec, scheme))) {
    // A relative reference: it resolves inside the base's entry and keeps the base's archive.
    if (!aBase) {
      return BQ_ERROR_MALFORMED_URI;
    }
    RefPtr<bqJARURI> base = AsJARURI(aBase);
    if (!base) {
      return BQ_NOINTERFACE;
    }
    mJARFile = base->mJARFile;
    bqCOMPtr<bqIURL> entry;
    BQ_TRY(NewEntryURL(aSpec, mCharsetHint.IsEmpty() ? nullptr : mCharsetHint.get(),
                       base->mJAREntry, getter_AddRefs(entry)));
    if (!entry) {
      return BQ_NOINTERFACE;
    }
    mJAREntry = entry;
    return BQ_OK;
  }
  if (!scheme.EqualsLiteral("jar")) {
    return BQ_ERROR_MALFORMED_URI;
  }
  const char* text = aSpec.Data();
  const uint32_t end = aSpec.Length();
  uint32_t begin = 0;
  while (begin < end && text[begin] != ':') {
    ++begin;
  }
  ++begin;  // after the colon; ExtractSchemeText has found one

  // The query or reference of the outermost entry ends the delimiter search; one that stands
  // before the first "!/" belongs to the inner URI.
  uint32_t scan = begin;
  for (uint32_t i = begin; i + 1 < end; ++i) {
    if (text[i] == '!' && text[i + 1] == '/') {
      scan = i + 2;
      break;
    }
  }
  uint32_t searchEnd = end;
  for (uint32_t i = scan; i < end; ++i) {
    if (text[i] == '#' || text[i] == '?') {
      searchEnd = i;
      break;
    }
  }
  const int64_t delimiter = LastDelimiter(text, begin, searchEnd);
  if (delimiter < 0) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mJARFile = nullptr;
  bqAutoCString innerSpec;
  innerSpec.AssignChars(text + begin, uint32_t(delimiter) - begin);
  // The base is passed on so that an archive spec which is itself relative has something to
  // resolve against.
  BQ_TRY(BQ_NewURI(getter_AddRefs(mJARFile), innerSpec,
                   mCharsetHint.IsEmpty() ? nullptr : mCharsetHint.get(), aBase));
  // Further slashes after the delimiter are skipped, because the prefix already supplies the root:
  // both a.zip!/b and a.zip!///b give the entry b. The skip stops at searchEnd, but the text
  // copied below runs to the end and so keeps the query and reference.
  uint32_t entryStart = uint32_t(delimiter) + 2;
  while (entryStart < searchEnd && text[entryStart] == '/') {
    ++entryStart;
  }
  bqAutoCString entryPath;
  entryPath.AssignChars(text + entryStart, end - entryStart);
  mJAREntry = nullptr;
  return CreateEntryURL(entryPath, mCharsetHint.IsEmpty() ? nullptr : mCharsetHint.get(),
                        getter_AddRefs(mJAREntry));
}

bqresult bqJARURI::GetSpec(bqACString& aSpec) {
  bqAutoCString entry;
  BQ_TRY(mJAREntry->GetSpec(entry));
  return FormatSpec(entry, aSpec, true);
}
bqresult bqJARURI::GetAsciiSpec(bqACString& aSpec) { return GetSpec(aSpec); }
bqresult bqJARURI::GetDisplaySpec(bqACString& aSpec) { return GetSpec(aSpec); }

bqresult bqJARURI::GetSpecIgnoringRef(bqACString& aSpec) {
  bqAutoCString entry;
  BQ_TRY(mJAREntry->GetSpecIgnoringRef(entry));
  return FormatSpec(entry, aSpec, true);
}

bqresult bqJARURI::GetPathQueryRef(bqACString& aPath) {
  bqAutoCString entry;
  BQ_TRY(mJAREntry->GetSpec(entry));
  return FormatSpec(entry, aPath, false);
}

bqresult bqJARURI::GetPrePath(bqACString& aPrePath) {
  aPrePath.AssignLiteral("jar:");
  return BQ_OK;
}
bqresult bqJARURI::GetDisplayPrePath(bqACString& aPrePath) { return GetPrePath(aPrePath); }
bqresult bqJARURI::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("jar");
  return BQ_OK;
}

// Setting bit 0x20 folds ASCII capitals to small letters, so JAR and Jar match too. The length is
// tested first, and a null scheme gives false.
bqresult bqJARURI::SchemeIs(const char* aScheme, bool* aResult) {
  *aResult = aScheme && strlen(aScheme) == 3 && (aScheme[0] | 0x20) == 'j' &&
             (aScheme[1] | 0x20) == 'a' && (aScheme[2] | 0x20) == 'r';
  return BQ_OK;
}

// jar: URIs have no authority.
bqresult bqJARURI::GetUserPass(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetUsername(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetPassword(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetHostPort(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetHost(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetPort(int32_t*) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetAsciiHostPort(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetAsciiHost(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetDisplayHost(bqACString&) { return BQ_ERROR_FAILURE; }
bqresult bqJARURI::GetDisplayHostPort(bqACString&) { return BQ_ERROR_FAILURE; }

bqresult bqJARURI::GetRef(bqACString& aRef) { return mJAREntry->GetRef(aRef); }
bqresult bqJARURI::GetHasRef(bool* aResult) { return mJAREntry->GetHasRef(aResult); }
bqresult bqJARURI::GetHasUserPass(bool* aResult) { return mJAREntry->GetHasUserPass(aResult); }
bqresult bqJARURI::GetFilePath(bqACString& aPath) { return mJAREntry->GetFilePath(aPath); }
bqresult bqJARURI::GetQuery(bqACString& aQuery) { return mJAREntry->GetQuery(aQuery); }
bqresult bqJARURI::GetHasQuery(bool* aResult) { return mJAREntry->GetHasQuery(aResult); }
bqresult bqJARURI::GetDirectory(bqACString& aDirectory) {
  return mJAREntry->GetDirectory(aDirectory);
}
bqresult bqJARURI::GetFileName(bqACString& aName) { return mJAREntry->GetFileName(aName); }
bqresult bqJARURI::GetFileBaseName(bqACString& aName) { return mJAREntry->GetFileBaseName(aName); }
bqresult bqJARURI::GetFileExtension(bqACString& aExtension) {
  return mJAREntry->GetFileExtension(aExtension);
}

bqresult bqJARURI::GetJARFile(bqIURI** aFile) {
  bqCOMPtr<bqIURI> file = mJARFile;
  *aFile = file.forget();
  return BQ_OK;
}
bqresult bqJARURI::GetInnerURI(bqIURI** aURI) { return GetJARFile(aURI); }

bqresult bqJARURI::GetInnermostURI(bqIURI** aURI) {
  // The walk starts at the archive's URI: asked of this URI it would come straight back here.
  bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(mJARFile);
  *aURI = innermost.forget();
  return BQ_OK;
}

// Gives the entry's path without its leading slash, query or reference: /dir/c.txt becomes
// dir/c.txt. The archive's root, whose path is a single slash, gives an empty string.
bqresult bqJARURI::GetJAREntry(bqACString& aEntry) {
  bqAutoCString path;
  BQ_TRY(mJAREntry->GetFilePath(path));
  aEntry.Truncate();
  if (path.Length() > 1) {
    aEntry.AssignChars(path.Data() + 1, path.Length() - 1);
  }
  return BQ_OK;
}

// A null URI or one of another class is simply unequal, not an error. The entries are compared
// only once the archives are equal; aHonorRef decides whether a differing reference in the entry
// counts.
bqresult bqJARURI::EqualsInternal(bqIURI* aOther, bool aHonorRef, bool* aResult) {
  *aResult = false;
  RefPtr<bqJARURI> other = AsJARURI(aOther);
  if (!other) {
    return BQ_OK;
  }
  bool sameFile = false;
  BQ_TRY(mJARFile->Equals(other->mJARFile, &sameFile));
  if (!sameFile) {
    return BQ_OK;
  }
  return aHonorRef ? mJAREntry->Equals(other->mJAREntry, aResult)
                   : mJAREntry->EqualsExceptRef(other->mJAREntry, aResult);
}
bqresult bqJARURI::Equals(bqIURI* aOther, bool* aResult) {
  return EqualsInternal(aOther, true, aResult);
}
bqresult bqJARURI::EqualsExceptRef(bqIURI* aOther, bool* aResult) {
  return EqualsInternal(aOther, false, aResult);
}

// A reference with a scheme of its own is already absolute and is returned unchanged, whatever the
// scheme. Any other is resolved by the entry URL, whose prefixed answer FormatSpec turns back into
// a jar: spec.
bqresult bqJARURI::Resolve(const bqACString& aRelative, bqACString& aResult) {
  bqAutoCString scheme;
  if (BQ_SUCCEEDED(ExtractSchemeText(aRelative, scheme))) {
    aResult.AssignString(aRelative);
    return BQ_OK;
  }
  // Resolution stays inside the entry, so the archive part never changes.
  bqAutoCString resolved;
  BQ_TRY(mJAREntry->Resolve(aRelative, resolved));
  return FormatSpec(resolved, aResult, true);
}

bqresult bqJARURI::GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) {
  aResult.Truncate();
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIJARURI> other;
  // Nothing is shared with a URI of another kind, which is reported as success with an empty
  // result.
  if (BQ_FAILED(CallQueryInterface(aOther, getter_AddRefs(other))) || !other) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> otherFile;
  BQ_TRY(other->GetJARFile(getter_AddRefs(otherFile)));
  bool sameFile = false;
  BQ_TRY(mJARFile->Equals(otherFile, &sameFile));
  if (!sameFile) {
    bqCOMPtr<bqIURL> fileURL;
    if (BQ_SUCCEEDED(CallQueryInterface(mJARFile.get(), getter_AddRefs(fileURL))) && fileURL) {
      bqAutoCString common;
      BQ_TRY(fileURL->GetCommonBaseSpec(otherFile, common));
      aResult.AssignLiteral("jar:");
      aResult.AppendString(common);
    }
    return BQ_OK;
  }
  bqAutoCString otherEntry;
  BQ_TRY(other->GetJAREntry(otherEntry));
  bqCOMPtr<bqIURL> otherEntryURL;
  // The other entry is rebuilt from its bare path, so its query and reference play no part in the
  // comparison.
  BQ_TRY(CreateEntryURL(otherEntry, nullptr, getter_AddRefs(otherEntryURL)));
  if (!otherEntryURL) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqAutoCString common;
  BQ_TRY(mJAREntry->GetCommonBaseSpec(otherEntryURL, common));
  return FormatSpec(common, aResult, true);
}

bqresult bqJARURI::GetRelativeSpec(bqIURI* aOther, bqACString& aResult) {
  // The full spec is stored first as the fallback, so each early successful return below leaves a
  // usable answer: a foreign URI, another archive or an entry that cannot be rebuilt.
  BQ_TRY(GetSpec(aResult));
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIJARURI> other;
  if (BQ_FAILED(CallQueryInterface(aOther, getter_AddRefs(other))) || !other) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> otherFile;
  BQ_TRY(other->GetJARFile(getter_AddRefs(otherFile)));
  bool sameFile = false;
  BQ_TRY(mJARFile->Equals(otherFile, &sameFile));
  if (!sameFile) {
    return BQ_OK;
  }
  bqAutoCString otherEntry;
  BQ_TRY(other->GetJAREntry(otherEntry));
  bqCOMPtr<bqIURL> otherEntryURL;
  BQ_TRY(CreateEntryURL(otherEntry, nullptr, getter_AddRefs(otherEntryURL)));
  if (!otherEntryURL) {
    return BQ_OK;
  }
  bqAutoCString relative;
  BQ_TRY(mJAREntry->GetRelativeSpec(otherEntryURL, relative));
  // An answer that still carries the internal prefix is a whole entry spec and not a relative one.
  // It is dropped in favour of the full jar: spec, which keeps the prefix from reaching callers.
  if (!relative.StartsWithString(bqDependentCString(kEntryPrefix))) {
    aResult.AssignString(relative);
  }
  return BQ_OK;
}

// A finished URI is not refilled in place; the Mutator's Read does the reading, through
// ReadPrivate.
bqresult bqJARURI::Read(bqIObjectInputStream*) { return BQ_ERROR_NOT_IMPLEMENTED; }

// The order of archive, entry and charset is the stream format, and ReadPrivate must take them in
// the same order.
bqresult bqJARURI::Write(bqIObjectOutputStream* aStream) {
  BQ_TRY(aStream->WriteCompoundObject(mJARFile, bqIURI::kIID, true));
  BQ_TRY(aStream->WriteCompoundObject(mJAREntry, bqIURL::kIID, true));
  return aStream->WriteStringZ(mCharsetHint.get());
}

// Everything is read into locals first, so the members change only when all three values have
// arrived and both objects offer the needed interface.
bqresult bqJARURI::ReadPrivate(bqIObjectInputStream* aStream) {
  bqCOMPtr<bqISupports> object;
  BQ_TRY(aStream->ReadObject(true, getter_AddRefs(object)));
  bqCOMPtr<bqIURI> file;
  BQ_TRY(CallQueryInterface(object.get(), getter_AddRefs(file)));
  BQ_TRY(aStream->ReadObject(true, getter_AddRefs(object)));
  bqCOMPtr<bqIURL> entry;
  BQ_TRY(CallQueryInterface(object.get(), getter_AddRefs(entry)));
  bqAutoCString charset;
  BQ_TRY(aStream->ReadCString(charset));
  if (!file || !entry) {
    return BQ_ERROR_UNEXPECTED;
  }
  mJARFile = file;
  mJAREntry = entry;
  mCharsetHint.AssignString(charset);
  return BQ_OK;
}

// The archive travels as text, which the receiver parses again, but the entry travels as the
// fields of a standard URL.
void bqJARURI::Serialize(JARURIParams& aParams) {
  // A finalised jar URI always has both parts; a spec that cannot be read travels empty and is
  // refused by the receiver.
  if (BQ_FAILED(mJARFile->GetSpec(aParams.mJarFileSpec))) {
    aParams.mJarFileSpec.Truncate();
  }
  RefPtr<bqStandardURL> entry;
  void* raw = nullptr;
  // As in AsJARURI, the class key yields the concrete object and its added reference is adopted.
  // An entry of another class leaves the entry parameters as the caller passed them.
  if (BQ_SUCCEEDED(mJAREntry->QueryInterface(bqStandardURL::kIID, &raw)) && raw) {
    entry = RefPtr<bqStandardURL>::dont_AddRef(static_cast<bqStandardURL*>(raw));
    entry->SerializeToParams(aParams.mJarEntry);
  }
  aParams.mCharset.AssignString(mCharsetHint);
}

// Rebuilds both parts from parameters and checks them before touching any member, so a false
// return leaves this object as it was.
bool bqJARURI::Deserialize(const JARURIParams& aParams) {
  bqCOMPtr<bqIURI> file;
  if (aParams.mJarFileSpec.IsEmpty() ||
      BQ_FAILED(BQ_NewURI(getter_AddRefs(file), aParams.mJarFileSpec)) || !file) {
    return false;
  }
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  if (BQ_FAILED(mutator->InitFromParams(aParams.mJarEntry))) {
    return false;
  }
  bqCOMPtr<bqIURI> entryURI;
  if (BQ_FAILED(mutator->Finalize(getter_AddRefs(entryURI))) || !entryURI) {
    return false;
  }
  bqCOMPtr<bqIURL> entry;
  if (BQ_FAILED(CallQueryInterface(entryURI.get(), getter_AddRefs(entry))) || !entry) {
    return false;
  }
  bqAutoCString spec;
  if (BQ_FAILED(entry->GetSpec(spec)) || !spec.StartsWithString(bqDependentCString(kEntryPrefix)) ||
      spec.IndexOfString(bqDependentCString("!/")) != bqCString::kNotFound) {
    return false;  // an entry that re-opens another archive level is refused
  }
  mJARFile = file;
  mJAREntry = entry;
  mCharsetHint.AssignString(aParams.mCharset);
  return true;
}

// Runs a setter on a mutator of the entry and stores the URL that comes out. The old entry object
// is left alone, since copies made by Mutate share it, and mJAREntry is replaced only after every
// step has succeeded.
template <class F>
bqresult bqJARURI::MutateEntry(F&& aSetter) {
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(mJAREntry->Mutate(getter_AddRefs(mutator)));
  BQ_TRY(aSetter(mutator.get()));
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(mutator->Finalize(getter_AddRefs(uri)));
  bqCOMPtr<bqIURL> url;
  BQ_TRY(CallQueryInterface(uri.get(), getter_AddRefs(url)));
  mJAREntry = url;
  return BQ_OK;
}

// ---- The mutator ----------------------------------------------------------------------------

class bqJARURI::Mutator final : public bqIURIMutator,
                                public bqIURLMutator,
                                public bqISerializable,
                                public bqIJARURIMutator {
 public:
  // Starts without a URI. Until a spec, a stream or parameters supply one, the setters for single
  // parts return BQ_ERROR_INVALID_ARG and Finalize gives null.
  Mutator() = default;
  // The URI passed in is edited in place, so nobody else may hold it; Mutate passes a fresh copy.
  explicit Mutator(bqJARURI* aURI) : mURI(aURI) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    void* found = nullptr;
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
        aIID.Equals(bqIURIMutator::kIID)) {
      found = static_cast<bqIURIMutator*>(this);
    } else if (aIID.Equals(bqIURLMutator::kIID)) {
      found = static_cast<bqIURLMutator*>(this);
    } else if (aIID.Equals(bqISerializable::kIID)) {
      found = static_cast<bqISerializable*>(this);
    } else if (aIID.Equals(bqIJARURIMutator::kIID)) {
      found = static_cast<bqIJARURIMutator*>(this);
    }
    if (found) {
      AddRef();
      *aResult = found;
      return BQ_OK;
    }
    *aResult = nullptr;
    // Interfaces that the mutator lacks are looked for on the URI being built, so a caller can ask
    // for the result directly. Class info is refused beforehand because the URI would answer it,
    // and that success would end the mutation.
    if (aIID.Equals(bqIClassInfo::kIID) || !mURI) {
      return BQ_NOINTERFACE;
    }
    if (BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
      mURI = nullptr;  // handing the URI out ends the mutation
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      mRefCnt = 1;
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  bqresult SetSpecBaseCharset(const bqACString& aSpec, bqIURI* aBase,
                              const char* aCharset) override {
    // The held URI is moved out for the parse and put back only on success. After a failure the
    // mutator is therefore empty, and a half-parsed URI cannot come out of Finalize.
    RefPtr<bqJARURI> uri = mURI ? std::move(mURI) : RefPtr<bqJARURI>(new bqJARURI());
    // The hint must be in place before parsing, which reads it for both the archive and the entry.
    // A null charset is kept as an empty string and reaches the parsers as null again.
    uri->mCharsetHint.AssignChars(aCharset ? aCharset : "");
    BQ_TRY(uri->SetSpecWithBase(aSpec, aBase));
    mURI = std::move(uri);
    return BQ_OK;
  }
  // Without a base, a relative spec fails as malformed. A URI already held keeps its charset hint,
  // which is used for the new text.
  bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    RefPtr<bqJARURI> uri = mURI ? std::move(mURI) : RefPtr<bqJARURI>(new bqJARURI());
    BQ_TRY(uri->SetSpecWithBase(aSpec, nullptr));
    mURI = std::move(uri);
    return BQ_OK;
  }
  bqresult SetScheme(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetUserPass(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetUsername(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetPassword(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetHostPort(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetHost(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetPort(int32_t, bqIURIMutator** aMutator) override { return Unsupported(aMutator); }
  bqresult SetPathQueryRef(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntry(aMutator, [&](bqIURIMutator* m) { return m->SetRef(aValue); });
  }
  bqresult SetFilePath(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntry(aMutator, [&](bqIURIMutator* m) { return m->SetFilePath(aValue); });
  }
  bqresult SetQuery(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntry(aMutator, [&](bqIURIMutator* m) { return m->SetQuery(aValue); });
  }
  bqresult SetQueryWithEncoding(const bqACString& aValue, const char* aEncoding,
                                bqIURIMutator** aMutator) override {
    return OnEntry(aMutator,
                   [&](bqIURIMutator* m) { return m->SetQueryWithEncoding(aValue, aEncoding); });
  }
  bqresult SetFileName(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntryURL(aMutator, [&](bqIURLMutator* m) { return m->SetFileName(aValue); });
  }
  bqresult SetFileBaseName(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntryURL(aMutator, [&](bqIURLMutator* m) { return m->SetFileBaseName(aValue); });
  }
  bqresult SetFileExtension(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return OnEntryURL(aMutator, [&](bqIURLMutator* m) { return m->SetFileExtension(aValue); });
  }
  // Hands over the mutator's own reference and leaves it empty, so the returned URI can no longer
  // be changed from here. A second call succeeds with null.
  bqresult Finalize(bqIURI** aURI) override {
    *aURI = mURI ? static_cast<bqIJARURI*>(mURI.forget()) : nullptr;
    return BQ_OK;
  }

  // The new URI replaces the held one only after a complete read; a failed read leaves the earlier
  // one in place. Deserialize below works the same way.
  bqresult Read(bqIObjectInputStream* aStream) override {
    RefPtr<bqJARURI> uri = new bqJARURI();
    BQ_TRY(uri->ReadPrivate(aStream));
    mURI = std::move(uri);
    return BQ_OK;
  }
  bqresult Write(bqIObjectOutputStream*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  bqresult Deserialize(const JARURIParams& aParams) {
    RefPtr<bqJARURI> uri = new bqJARURI();
    if (!uri->Deserialize(aParams)) {
      return BQ_ERROR_FAILURE;
    }
    mURI = std::move(uri);
    return BQ_OK;
  }

 private:
  ~Mutator() = default;

  // Returns this mutator with a reference of its own so that setters can be chained. Setters call
  // it before their work, so the out-parameter is filled even when they fail; a null aMutator is
  // accepted.
  void Chain(bqIURIMutator** aMutator) {
    if (aMutator) {
      AddRef();
      *aMutator = static_cast<bqIURIMutator*>(this);
    }
  }
  // Used for parts that a jar URI does not let callers set. The error still tells the two cases
  // apart: BQ_ERROR_FAILURE with a URI in hand, BQ_ERROR_INVALID_ARG without one.
  bqresult Unsupported(bqIURIMutator** aMutator) {
    Chain(aMutator);
    return mURI ? BQ_ERROR_FAILURE : BQ_ERROR_INVALID_ARG;
  }
  template <class F>
  bqresult OnEntry(bqIURIMutator** aMutator, F&& aSetter) {
    Chain(aMutator);
    if (!mURI) {
      return BQ_ERROR_INVALID_ARG;
    }
    return mURI->MutateEntry(aSetter);
  }
  // File name setters belong to bqIURLMutator, so the entry's mutator is asked for that interface
  // first; a refusal is returned before anything changes.
  template <class F>
  bqresult OnEntryURL(bqIURIMutator** aMutator, F&& aSetter) {
    return OnEntry(aMutator, [&](bqIURIMutator* m) {
      bqCOMPtr<bqIURLMutator> url;
      BQ_TRY(CallQueryInterface(m, getter_AddRefs(url)));
      return aSetter(url.get());
    });
  }

  // The URI under construction, or null before one is supplied, after a failed spec and once it
  // has been handed out.
  RefPtr<bqJARURI> mURI;
  // A plain integer, not an atomic, so one mutator must not be referenced from several threads at
  // once.
  uint64_t mRefCnt = 0;
};

bqresult bqJARURI::Mutate(bqIURIMutator** aMutator) {
  // The copy shares the archive and entry objects, which are immutable.
  RefPtr<bqJARURI> copy = new bqJARURI();
  copy->mJARFile = mJARFile;
  copy->mJAREntry = mJAREntry;
  RefPtr<Mutator> mutator = new Mutator(copy);
  *aMutator = static_cast<bqIURIMutator*>(mutator.forget());
  return BQ_OK;
}

// QueryInterface adds the caller's reference; if it refuses the interface, the local one is the
// last and the mutator is deleted on return.
bqresult CreateJARURIMutator(const bqIID& aIID, void** aResult) {
  RefPtr<bqJARURI::Mutator> mutator = new bqJARURI::Mutator();
  return mutator->QueryInterface(aIID, aResult);
}

// Parses in a single step; when parsing fails, aResult is not written.
bqresult NewJARURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase, bqIURI** aResult) {
  RefPtr<bqJARURI::Mutator> mutator = new bqJARURI::Mutator();
  BQ_TRY(mutator->SetSpecBaseCharset(aSpec, aBase, aCharset));
  return mutator->Finalize(aResult);
}

// Parameters that fail a check give null, with no reason reported, so callers must test the
// result.
bqCOMPtr<bqIURI> DeserializeJARURI(const JARURIParams& aParams) {
  RefPtr<bqJARURI::Mutator> mutator = new bqJARURI::Mutator();
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(mutator->Deserialize(aParams)) ||
      BQ_FAILED(mutator->Finalize(getter_AddRefs(uri)))) {
    return nullptr;
  }
  return uri;
}

}  // namespace halvane::net
