/*
 * Turns URLs of a substituting scheme into the URIs they stand for and opens channels on those. A
 * table from lower-case root to base URI and flags, guarded by a read-write lock, holds the
 * substitutions set at run time; virtual hooks let a subclass add built-in roots, resolve some
 * itself and exchange channels. NewURI parses the text and, for roots flagged so, wraps the
 * archive entry it resolves to; NewChannel goes through ResolveURI, which asks the hooks first and
 * the table next. Changes to the table are broadcast, except from content processes.
 */
#include "vazazar/protocol/resource/SubstitutingProtocolHandler.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqEscape.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/SubstitutingJARURI.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"

namespace halvane::net {
namespace {

halvane::LazyLogModuleHandle sResLog("bqResProtocol");

// Holds the lock shared for a scope, so that early returns release it too.
class ReadGuard {
 public:
  explicit ReadGuard(RWLock& aLock) : mLock(aLock) { mLock.readLock(); }
  ~ReadGuard() { mLock.readUnlock(); }

 private:
  RWLock& mLock;
};
// Holds the lock exclusively. Its scopes end before the broadcast, which therefore runs unlocked.
class WriteGuard {
 public:
  explicit WriteGuard(RWLock& aLock) : mLock(aLock) { mLock.writeLock(); }
  ~WriteGuard() { mLock.writeUnlock(); }

 private:
  RWLock& mLock;
};

// Lowers only ASCII letters, whatever the locale, so "Foo" and "foo" name the same root; other
// bytes stay as they are.
std::string Key(const bqACString& aRoot) {
  std::string key(aRoot.Data(), aRoot.Length());
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  return key;
}

}  // namespace

SubstitutingProtocolHandler::SubstitutingProtocolHandler(const char* aScheme,
                                                         bool aRestrictTargetSchemes)
    : mScheme(aScheme), mRestrictTargetSchemes(aRestrictTargetSchemes) {}

bqresult SubstitutingProtocolHandler::NewURI(const bqACString& aSpec, const char* aCharset,
                                             bqIURI* aBase, bqIURI** aResult) {
  // Escaped dots and slashes of the path become real ones before parsing, so that the
  // standard URL's normalisation sees them; the query and reference stay as they are.
  bqCString spec;
  const char* text = aSpec.Data();
  const uint32_t length = aSpec.Length();
  uint32_t i = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '?' || c == '#') {
      break;
    }
    // The length test leaves a cut-off "%2" at the end of the text to be copied literally.
    if (c == '%' && i + 2 < length && text[i + 1] == '2') {
      const char d = text[i + 2];
      if (d == 'E' || d == 'e') {
        spec.AppendChar('.');
        i += 2;
        continue;
      }
      if (d == 'F' || d == 'f') {
        spec.AppendChar('/');
        i += 2;
        continue;
      }
    }
    spec.AppendChar(c);
  }
  // Copies the query and reference unchanged; nothing is left to copy when the loop ran to the
  // end.
  spec.AppendChars(text + i, length - i);

  bqCOMPtr<bqIURL> url;
  BQ_TRY(SubstitutingURL::Create(spec, aCharset, aBase, getter_AddRefs(url)));
  bqAutoCString host;
  BQ_TRY(url->GetHost(host));
  // Only the flags of reserved roots count here, not those stored with a substitution. The default
  // hook returns 0, so a handler that does not override it never wraps.
  if (GetReservedRootFlags(host) & bqISubstitutingProtocolHandler::RESOLVE_JAR_URI) {
    return WrapResolvedJarURI(url, aResult);
  }
  *aResult = static_cast<bqIURI*>(url.forget());
  return BQ_OK;
}

// Resolves the URL now and keeps the result in the wrapper, so a later change of the substitution
// does not move a URI already made.
bqresult SubstitutingProtocolHandler::WrapResolvedJarURI(bqIURL* aURL, bqIURI** aResult) {
  bqAutoCString spec;
  BQ_TRY(ResolveURI(aURL, spec));
  bqCOMPtr<bqIURI> resolved;
  BQ_TRY(BQ_NewURI(getter_AddRefs(resolved), spec));
  bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(resolved);
  bool isFile = false;
  if (!innermost || BQ_FAILED(innermost->SchemeIs("file", &isFile)) || !isFile) {
    return BQ_ERROR_UNEXPECTED;  // only local archives are wrapped
  }
  bqCOMPtr<bqIJARURI> jar;
  if (BQ_FAILED(CallQueryInterface(resolved.get(), getter_AddRefs(jar)))) {
    bqCOMPtr<bqIURI> url = static_cast<bqIURI*>(aURL);
    *aResult = url.forget();
    return BQ_OK;
  }
  RefPtr<SubstitutingJARURI> wrapped = new SubstitutingJARURI(aURL, jar);
  *aResult = static_cast<bqIJARURI*>(wrapped.forget());
  return BQ_OK;
}

bqresult SubstitutingProtocolHandler::ResolveURI(bqIURI* aURI, bqACString& aResult) {
  bqCOMPtr<bqIURL> url;
  if (!aURI || BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(url))) || !url) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString host, path, filePath;
  BQ_TRY(url->GetAsciiHost(host));
  BQ_TRY(url->GetPathQueryRef(path));
  BQ_TRY(url->GetFilePath(filePath));
  // Reserved roots come first, so a table entry cannot override a URL the subclass resolves
  // itself.
  if (ResolveReservedURI(host, path, filePath, aResult)) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> base;
  BQ_TRY(GetSubstitution(host, getter_AddRefs(base)));
  // An escaped backslash would become a path separator on Windows.
  bqCString unescaped(filePath);
  // Works on a copy, since filePath must stay escaped; the returned length cuts off what
  // unescaping freed. "a%5Cb" becomes "a\b" and is refused below.
  unescaped.Truncate(uint32_t(UnescapeInPlace(unescaped.BeginWriting())));
  if (unescaped.IndexOfChar('\\') != bqCString::kNotFound) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // The path is just "/", so the base itself is the answer.
  if (path.Length() == 1) {
    BQ_TRY(base->GetSpec(aResult));
  } else {
    // A directory base written without its closing slash still takes the path inside it.
    bqCOMPtr<bqIFileURL> baseFile;
    bqAutoCString basePath;
    bqCString relative;
    if (BQ_SUCCEEDED(CallQueryInterface(base.get(), getter_AddRefs(baseFile))) && baseFile &&
        BQ_SUCCEEDED(baseFile->GetFilePath(basePath)) && !basePath.IsEmpty() &&
        basePath.Data()[basePath.Length() - 1] != '/') {
      relative.AssignString(basePath);
    } else {
      // The dot makes "/x.js" into "./x.js", which stays below the base; without it the path would
      // start at the base's root.
      relative.AssignChars(".");
    }
    relative.AppendString(path);
    BQ_TRY(base->Resolve(relative, aResult));
  }
  if (HLV_LOG_TEST(sResLog, halvane::LogLevel::Debug)) {
    bqAutoCString spec;
    (void)aURI->GetAsciiSpec(spec);  // only for the log line
    HLV_LOG(sResLog, halvane::LogLevel::Debug, "%s\n -> %s\n", spec.get(),
            bqCString(aResult).get());
  }
  return BQ_OK;
}

bqresult SubstitutingProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                 bqIChannel** aResult) {
  if (!aURI || !aLoadInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString spec;
  BQ_TRY(ResolveURI(aURI, spec));
  bqCOMPtr<bqIURI> target;
  BQ_TRY(BQ_NewURI(getter_AddRefs(target), spec));
  bqCOMPtr<bqIURI> resultPrincipalURI;
  // Has to be read before the channel is created, or there would be nothing to put back.
  BQ_TRY(aLoadInfo->GetResultPrincipalURI(getter_AddRefs(resultPrincipalURI)));
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(BQ_NewChannelFromLoadInfo(getter_AddRefs(channel), target, aLoadInfo));
  // Channel creation may set the result principal URI to the target; the caller's stays.
  BQ_TRY(aLoadInfo->SetResultPrincipalURI(resultPrincipalURI));
  // The channel loads the target but reports the substituting URL as its original URI.
  BQ_TRY(channel->SetOriginalURI(aURI));
  // The hook gets the channel with a reference of its own, which a replacement releases.
  bqIChannel* inOut = channel.get();
  inOut->AddRef();
  const bqresult substituted = SubstituteChannel(aURI, aLoadInfo, &inOut);
  // Adopts the hook's reference before the result is checked, so that a failing hook leaks
  // nothing.
  channel = bqCOMPtr<bqIChannel>::dont_AddRef(inOut);
  BQ_TRY(substituted);
  *aResult = channel.forget();
  return BQ_OK;
}

bqresult SubstitutingProtocolHandler::SetSubstitutionWithFlags(const bqACString& aRoot,
                                                               bqIURI* aBaseURI, uint32_t aFlags) {
  const std::string key = Key(aRoot);
  const bqCString root(key.data(), key.size());
  if (!aBaseURI) {
    {
      WriteGuard lock(mLock);
      mSubstitutions.erase(key);
    }
    // Sent even when the root was not in the table; the null base marks a removal.
    return BroadcastSubstitution(root, nullptr, aFlags);
  }
  bqAutoCString scheme;
  BQ_TRY(aBaseURI->GetScheme(scheme));
  bqCOMPtr<bqIURI> base = aBaseURI;
  if (scheme.EqualsString(mScheme)) {
    // The table never holds a URL of its own scheme: the target is resolved now.
    bqAutoCString target;
    // Mapping "a" to a URL under root "b" stores what "b" means today; changing "b" later does not
    // affect "a". If it cannot be resolved, the table stays as it was.
    BQ_TRY(ResolveURI(aBaseURI, target));
    base = nullptr;
    BQ_TRY(BQ_NewURI(getter_AddRefs(base), target));
  } else if (mRestrictTargetSchemes && !scheme.EqualsLiteral("file") &&
             !scheme.EqualsLiteral("jar") && !scheme.EqualsLiteral("app") &&
             !scheme.EqualsLiteral("resource")) {
    return BQ_ERROR_INVALID_ARG;
  }
  {
    WriteGuard lock(mLock);
    // Replaces base and flags together. The entry stays even if the broadcast then fails.
    mSubstitutions[key] = Entry{base, aFlags};
  }
  return BroadcastSubstitution(root, base, aFlags);
}

bqresult SubstitutingProtocolHandler::GetSubstitution(const bqACString& aRoot, bqIURI** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  const std::string key = Key(aRoot);
  {
    ReadGuard lock(mLock);
    auto found = mSubstitutions.find(key);
    if (found != mSubstitutions.end()) {
      // Takes a reference while the lock is held, since another thread may replace the entry as
      // soon as it is released.
      bqCOMPtr<bqIURI> base = found->second.mBaseURI;
      *aResult = base.forget();
      return BQ_OK;
    }
  }
  return LookupBuiltInSubstitution(bqCString(key.data(), key.size()), aResult);
}

bqresult SubstitutingProtocolHandler::HasSubstitution(const bqACString& aRoot, bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Looks only in the table; built-in roots are left to subclasses.
  ReadGuard lock(mLock);
  *aResult = mSubstitutions.count(Key(aRoot)) != 0;
  return BQ_OK;
}

bqresult SubstitutingProtocolHandler::LookupSubstitutionFlags(const bqACString& aRoot,
                                                              uint32_t* aFlags) {
  {
    ReadGuard lock(mLock);
    auto found = mSubstitutions.find(std::string(aRoot.Data(), aRoot.Length()));
    if (found != mSubstitutions.end()) {
      *aFlags = found->second.mFlags;
      return BQ_OK;
    }
  }
  *aFlags = GetReservedRootFlags(aRoot);
  // The base is not wanted, only the result code, which tells whether the root exists at all.
  bqCOMPtr<bqIURI> discarded;
  return LookupBuiltInSubstitution(aRoot, getter_AddRefs(discarded));
}

bqresult SubstitutingProtocolHandler::CollectSubstitutionMappings(
    bqTArray<SubstitutionMapping>& aMappings) {
  ReadGuard lock(mLock);
  for (const auto& [root, entry] : mSubstitutions) {
    SubstitutionMapping mapping;
    mapping.mScheme.AssignString(mScheme);
    mapping.mPath.AssignChars(root.data(), root.size());
    // The base is never null here, because setting a null base erases the entry. A failure ends
    // the walk, with the earlier mappings already appended.
    BQ_TRY(entry.mBaseURI->GetSpec(mapping.mResolvedURI));
    mapping.mFlags = entry.mFlags;
    aMappings.AppendElement(std::move(mapping));
  }
  return BQ_OK;
}

bqresult SubstitutingProtocolHandler::BroadcastSubstitution(const bqACString& aRoot,
                                                            bqIURI* aBaseURI, uint32_t aFlags) {
  if (VRE_CurrentProcessType() == halvane::PROCESS_TYPE_CONTENT) {
    return BQ_OK;  // content processes change their own table only
  }
  SubstitutionMapping mapping;
  mapping.mScheme.AssignString(mScheme);
  mapping.mPath.AssignString(aRoot);
  mapping.mFlags = aFlags;
  // For a removal mResolvedURI stays empty.
  if (aBaseURI) {
    BQ_TRY(aBaseURI->GetSpec(mapping.mResolvedURI));
  }
  GetArchiveProtocolHooks().broadcastSubstitution(mapping);
  return BQ_OK;
}

// These defaults describe a handler without built-in roots: lookups fail, resolving falls through
// to the table and channels stay as created.
bqresult SubstitutingProtocolHandler::LookupBuiltInSubstitution(const bqACString&,
                                                                bqIURI** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

bool SubstitutingProtocolHandler::ResolveReservedURI(const bqACString&, const bqACString&,
                                                     const bqACString&, bqACString&) {
  return false;
}

uint32_t SubstitutingProtocolHandler::GetReservedRootFlags(const bqACString&) { return 0; }

bqresult SubstitutingProtocolHandler::SubstituteChannel(bqIURI*, bqILoadInfo*, bqIChannel**) {
  return BQ_OK;
}

}  // namespace halvane::net
