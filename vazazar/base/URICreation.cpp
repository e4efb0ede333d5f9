/*
 * Works out the scheme of a URL text and hands the text to the code that builds that scheme's
 * bqIURI: a standard URL, a simple or default URI, or a factory from a replaceable table. The
 * variants taking UTF-16, an encoding or a C string convert their input and end in BQ_NewURI,
 * whose chain of scheme tests picks the builder. A scheme that matches no test is resolved against
 * the base, if there is one, and goes to the simple or default URI as the preferences say. The
 * factory table is shared by all threads; the nesting count is per thread.
 */
#include "vazazar/base/URICreation.h"

#include "intl/encoding/Encoding.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/StandardURLMutator.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLPreferences.h"
#include "vazazar/base/bqDefaultURI.h"
#include "vazazar/base/bqSimpleURI.h"

namespace halvane::net {
namespace {

bqresult FactoryNotRegistered(const bqACString&, const char*, bqIURI*, bqIURI**) {
  return BQ_ERROR_FACTORY_NOT_REGISTERED;
}

URIFactoryHooks& InstalledFactories() {
  static URIFactoryHooks sHooks = DefaultURIFactoryHooks();
  return sHooks;
}

// More than this many BQ_NewURI calls active on one thread is refused (a factory may nest).
constexpr uint32_t kMaxNesting = 50;
thread_local uint32_t tNestingDepth = 0;

// Counts one BQ_NewURI call for as long as the object lives, so each return path lowers the depth
// again, a refused call included. mDepthBefore is the depth before this call: the outermost sees
// 0, the 50th sees 49 and runs, the 51st sees 50 and is refused.
class NestingGuard {
 public:
  NestingGuard() : mDepthBefore(tNestingDepth++) {}
  ~NestingGuard() { --tNestingDepth; }
  bool TooDeep() const { return mDepthBefore >= kMaxNesting; }

 private:
  const uint32_t mDepthBefore;
};

template <class Mutator>
bqresult SetSpecAndFinalize(Mutator* aMutator, const bqACString& aSpec, bqIURI** aResult) {
  bqresult rv = aMutator->SetSpec(aSpec, nullptr);
  if (BQ_SUCCEEDED(rv)) {
    rv = aMutator->Finalize(aResult);
  }
  return rv;
}

bqresult NewSimpleURI(const bqACString& aSpec, bqIURI** aResult) {
  bqCOMPtr<bqIURIMutator> mutator;
  bqresult rv = CreateSimpleURIMutator(bqIURIMutator::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(mutator)));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return SetSpecAndFinalize(mutator.get(), aSpec, aResult);
}

bqresult NewDefaultURI(const bqACString& aSpec, bqIURI** aResult) {
  bqCOMPtr<bqIURIMutator> mutator;
  bqresult rv = CreateDefaultURIMutator(bqIURIMutator::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(mutator)));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return SetSpecAndFinalize(mutator.get(), aSpec, aResult);
}

// A standard URL mutator; with aFile marked as a file URL first.
bqresult InitStandardURL(uint32_t aType, int32_t aDefaultPort, const bqACString& aSpec,
                         const char* aCharset, bqIURI* aBase, bool aFile, bqIURI** aResult) {
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  bqresult rv = aFile ? mutator->MarkFileURL() : BQ_OK;
  if (BQ_SUCCEEDED(rv)) {
    rv = mutator->Init(aType, aDefaultPort, aSpec, aCharset, aBase);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = mutator->Finalize(aResult);
  }
  return rv;
}

// Refuses the call before aFactory runs when the caller is on another thread; the request is not
// passed on to the main thread.
bqresult MainThreadOnly(URIFactory aFactory, const bqACString& aSpec, const char* aCharset,
                        bqIURI* aBase, bqIURI** aResult) {
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return aFactory(aSpec, aCharset, aBase, aResult);
}

// Takes no base, so aSpec has to be absolute already; BQ_NewURI resolves it beforehand. The
// default URI is chosen only when its preference is on and the scheme is not on the simple URI
// list; otherwise the simple URI is used.
bqresult NewUnlistedScheme(const bqACString& aScheme, const bqACString& aSpec, bqIURI** aResult) {
  if (prefs::UseDefaultURI() && !SchemeUsesSimpleURI(aScheme)) {
    return NewDefaultURI(aSpec, aResult);
  }
  return NewSimpleURI(aSpec, aResult);
}

}  // namespace

// A slot added to URIFactoryHooks needs a line here too: a member left out of the initialiser
// becomes null, and BQ_NewURI calls slots without a null check.
URIFactoryHooks DefaultURIFactoryHooks() {
  return URIFactoryHooks{
      .data = FactoryNotRegistered,
      .chrome = FactoryNotRegistered,
      .javascript = FactoryNotRegistered,
      .blob = FactoryNotRegistered,
      .viewSource = FactoryNotRegistered,
      .about = FactoryNotRegistered,
      .jar = FactoryNotRegistered,
      .icon = FactoryNotRegistered,
      .resource = FactoryNotRegistered,
      .source = FactoryNotRegistered,
      .extension = FactoryNotRegistered,
      .pageThumb = FactoryNotRegistered,
      .newTabWallpaper = FactoryNotRegistered,
  };
}

const URIFactoryHooks& GetURIFactoryHooks() { return InstalledFactories(); }
// Replaces the whole table. To install one handler, copy the current table, change its slot and
// set the copy, or the other handlers are lost.
void SetURIFactoryHooks(const URIFactoryHooks& aHooks) { InstalledFactories() = aHooks; }

bqresult NewStandardURL(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                        int32_t aDefaultPort, bqIURI** aResult) {
  return InitStandardURL(bqIStandardURL::URLTYPE_AUTHORITY, aDefaultPort, aSpec, aCharset, aBase,
                         false, aResult);
}

bool IsSpecialScheme(const bqACString& aScheme) {
  return aScheme.EqualsLiteral("ftp") || aScheme.EqualsLiteral("file") ||
         aScheme.EqualsLiteral("http") || aScheme.EqualsLiteral("https") ||
         aScheme.EqualsLiteral("ws") || aScheme.EqualsLiteral("wss");
}

// Until the I/O service keeps its own list, the preference answers.
bool SchemeUsesSimpleURI(const bqACString& aScheme) {
  return prefs::SimpleURIUnknownSchemesEnabled() && prefs::IsSimpleURIUnknownScheme(aScheme);
}

}  // namespace halvane::net

using namespace halvane::net;

// Takes the scheme from aSpec, or from aBase when aSpec has none. "a/b.png" with an http base is
// therefore built as a standard URL that gets aBase along with the relative text.
bqresult BQ_NewURI(bqIURI** aResult, const bqACString& aSpec, const char* aCharset, bqIURI* aBase) {
  NestingGuard nesting;
  if (nesting.TooDeep()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // A maximum of 0 turns the limit off. A spec of exactly the maximum length still passes.
  const uint32_t maxLength = prefs::UrlMaxLength();
  if (maxLength != 0 && aSpec.Length() > maxLength) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCStringN<63> scheme;
  // Failure here means a relative spec or a malformed one; both can go on only with a base.
  if (BQ_FAILED(ExtractSchemeText(aSpec, scheme))) {
    if (!aBase) {
      return BQ_ERROR_MALFORMED_URI;
    }
    // A bare "#part" changes nothing but the base's reference, so the scheme tests are skipped.
    // The empty check has to precede First().
    if (!aSpec.IsEmpty() && aSpec.First() == '#') {
      return BQ_URIWithRef(aBase, aSpec, aResult);
    }
    const bqresult rv = aBase->GetScheme(scheme);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  // ws and wss are named separately because IsSpecialScheme accepts them, yet they take UTF-8 like
  // the non-special schemes. A null aCharset stays null.
  if (aCharset && !scheme.IsEmpty() &&
      (scheme.EqualsLiteral("ws") || scheme.EqualsLiteral("wss") || !IsSpecialScheme(scheme))) {
    aCharset = "UTF-8";
  }
  const URIFactoryHooks& factories = GetURIFactoryHooks();
  if (scheme.EqualsLiteral("http") || scheme.EqualsLiteral("ws")) {
    return NewStandardURL(aSpec, aCharset, aBase, 80, aResult);
  }
  if (scheme.EqualsLiteral("https") || scheme.EqualsLiteral("wss")) {
    return NewStandardURL(aSpec, aCharset, aBase, 443, aResult);
  }
  if (scheme.EqualsLiteral("ftp")) {
    return NewStandardURL(aSpec, aCharset, aBase, 21, aResult);
  }
  if (scheme.EqualsLiteral("file")) {
    return InitStandardURL(bqIStandardURL::URLTYPE_NO_AUTHORITY, -1, aSpec, aCharset, aBase, true,
                           aResult);
  }
  // Factories get aSpec as it came, together with aBase; a relative spec is not resolved for them
  // here.
  if (scheme.EqualsLiteral("data")) {
    return factories.data(aSpec, aCharset, aBase, aResult);
  }
  // These take neither the base nor the charset.
  if (scheme.EqualsLiteral("hlv-safe-about") || scheme.EqualsLiteral("page-icon") ||
      scheme.EqualsLiteral("hlv") || scheme.EqualsLiteral("cached-favicon")) {
    return NewSimpleURI(aSpec, aResult);
  }
  if (scheme.EqualsLiteral("chrome")) {
    return factories.chrome(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("javascript")) {
    return factories.javascript(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("blob")) {
    return factories.blob(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("view-source")) {
    return factories.viewSource(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("resource")) {
    return factories.resource(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("hlv-src")) {
    return factories.source(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("indexeddb") || scheme.EqualsLiteral("uuid")) {
    return InitStandardURL(bqIStandardURL::URLTYPE_AUTHORITY, 0, aSpec, aCharset, aBase, false,
                           aResult);
  }
  if (scheme.EqualsLiteral("hlv-extension")) {
    return factories.extension(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("hlv-page-thumb")) {
    return MainThreadOnly(factories.pageThumb, aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("hlv-newtab-wallpaper")) {
    return MainThreadOnly(factories.newTabWallpaper, aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("about")) {
    return factories.about(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("jar")) {
    return factories.jar(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("hlv-icon")) {
    return factories.icon(aSpec, aCharset, aBase, aResult);
  }
  if (scheme.EqualsLiteral("android")) {
    return InitStandardURL(bqIStandardURL::URLTYPE_STANDARD, -1, aSpec, aCharset, aBase, false,
                           aResult);
  }
  // With the default URI preference on, these schemes skip the standard URL and fall through to
  // NewUnlistedScheme.
  if (!prefs::UseDefaultURI()) {
    if (scheme.EqualsLiteral("ssh")) {
      return NewStandardURL(aSpec, aCharset, aBase, 22, aResult);
    }
    if (scheme.EqualsLiteral("dweb") || scheme.EqualsLiteral("dat") ||
        scheme.EqualsLiteral("ipfs") || scheme.EqualsLiteral("ipns") ||
        scheme.EqualsLiteral("ssb") || scheme.EqualsLiteral("wtp")) {
      return NewStandardURL(aSpec, aCharset, aBase, -1, aResult);
    }
  }
  // NewUnlistedScheme takes no base, so aSpec is made absolute first. An aSpec with its own scheme
  // passes through Resolve as well, and the scheme picked above still decides the class.
  if (aBase) {
    bqAutoCStringN<63> resolved;
    const bqresult rv = aBase->Resolve(aSpec, resolved);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    return NewUnlistedScheme(scheme, resolved, aResult);
  }
  return NewUnlistedScheme(scheme, aSpec, aResult);
}

// The conversion comes first, so the length limit in BQ_NewURI counts UTF-8 bytes: ten "é"
// characters count as 20.
bqresult BQ_NewURIFromUTF16(bqIURI** aResult, const bqAString& aSpec, const char* aCharset,
                            bqIURI* aBase) {
  bqAutoCString spec;
  if (!AppendUtf16AsUtf8(spec, aSpec.Data(), aSpec.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_NewURI(aResult, spec, aCharset, aBase);
}

bqresult BQ_NewURIWithEncoding(bqIURI** aResult, const bqACString& aSpec,
                               const halvane::encoding::Encoding* aEncoding, bqIURI* aBase) {
  // The longest canonical name ("x-mac-cyrillic") is 14 bytes.
  bqAutoCString charset;
  // BQ_NewURI wants a zero-terminated name and Name() gives a pointer and a size, so the name is
  // copied into a local that outlives the call.
  if (aEncoding) {
    charset.AssignChars(aEncoding->Name().data(), aEncoding->Name().size());
  }
  return BQ_NewURI(aResult, aSpec, aEncoding ? charset.get() : nullptr, aBase);
}

bqresult BQ_NewURIFromUTF16WithEncoding(bqIURI** aResult, const bqAString& aSpec,
                                        const halvane::encoding::Encoding* aEncoding,
                                        bqIURI* aBase) {
  bqAutoCString spec;
  if (!AppendUtf16AsUtf8(spec, aSpec.Data(), aSpec.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_NewURIWithEncoding(aResult, spec, aEncoding, aBase);
}

bqresult BQ_NewURIFromCString(bqIURI** aResult, const char* aSpec, bqIURI* aBase) {
  return BQ_NewURI(aResult, bqDependentCString(aSpec), nullptr, aBase);
}

// Either hands back aURI with a reference for the caller or builds a changed URI through a
// mutator.
bqresult BQ_URIWithRef(bqIURI* aURI, const bqACString& aRef, bqIURI** aResult) {
  if (!aURI || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bool hasRef = false;
  bqAutoCString ref;
  // A URI that cannot report its reference comes back unchanged with BQ_OK, not as an error.
  if (BQ_FAILED(aURI->GetHasRef(&hasRef)) || BQ_FAILED(aURI->GetRef(ref))) {
    *aResult = bqCOMPtr<bqIURI>(aURI).forget();
    return BQ_OK;
  }
  // ref has no '#' but aRef does, so "top" (3) matches "#top" (4 - 1 = 3) and the bytes are
  // compared from aRef's second one. The empty check keeps Length() - 1 from wrapping around at 0.
  // The last case is a removal with nothing to remove.
  if ((hasRef && !aRef.IsEmpty() && ref.Length() == aRef.Length() - 1 &&
       memcmp(ref.Data(), aRef.Data() + 1, ref.Length()) == 0) ||
      (!hasRef && aRef.IsEmpty())) {
    *aResult = bqCOMPtr<bqIURI>(aURI).forget();
    return BQ_OK;
  }
  bqCOMPtr<bqIURIMutator> mutator;
  bqresult rv = aURI->Mutate(getter_AddRefs(mutator));
  if (BQ_SUCCEEDED(rv)) {
    rv = mutator->SetRef(aRef, nullptr);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = mutator->Finalize(aResult);
  }
  return rv;
}

bqresult BQ_URIWithoutRef(bqIURI* aURI, bqIURI** aResult) {
  return BQ_URIWithRef(aURI, bqCString(), aResult);
}
