/*
 * Builds about: URIs and opens their pages by way of a module service, which is looked up under a
 * fixed prefix plus the page name from AboutModuleName. GetFlagsForURI and NewChannel both go
 * through BQ_GetAboutModule, but an unknown page still has flags and does not open. NewURI links
 * the two schemes: for "blank" and "srcdoc" it wraps an inner hlv-safe-about: URI and remembers
 * the base, which NewChannel later passes to the channel as a property. The handlers keep no state
 * between calls.
 */
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"

#include <string_view>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/protocol/about/AboutNeighbours.h"
#include "vazazar/protocol/about/bqNestedAboutURI.h"

namespace halvane::net {
namespace {

// The assertion below ties four of these bits to the header's constant: 0x1 + 0x2 + 0x80 +
// 0x100000 = 0x100083. The other two are added for single URIs in GetFlagsForURI.
constexpr uint32_t URI_NORELATIVE = 0x1;
constexpr uint32_t URI_NOAUTH = 0x2;
constexpr uint32_t URI_LOADABLE_BY_ANYONE = 0x40;
constexpr uint32_t URI_DANGEROUS_TO_LOAD = 0x80;
constexpr uint32_t URI_IS_POTENTIALLY_TRUSTWORTHY = 0x20000;
constexpr uint32_t URI_SCHEME_NOT_SELF_LINKABLE = 0x100000;
static_assert(bqAboutProtocolHandler::kStaticFlags ==
              (URI_NORELATIVE | URI_NOAUTH | URI_DANGEROUS_TO_LOAD | URI_SCHEME_NOT_SELF_LINKABLE));

// Pages that never open, whether or not a module is registered for them.
constexpr std::string_view kRefusedAboutPages[] = {
    "srcdoc",   "buildconfig", "cache",          "checkerboard", "compat",    "config",
    "crashes",  "debugging",   "quillfinview",   "countwell",    "inference", "logging",
    "memory",   "halvane",     "networking",     "processes",    "profiling", "robots",
    "serviceworkers", "studies", "support",      "sync-log",     "telemetry", "translations",
    "unloads",  "url-classifier", "webauthn",    "webrtc",
};

// The comparison is exact, so aName must come from AboutModuleName: "Config?x" arrives here as
// "config" and is refused.
bool IsRefusedAboutPage(const bqACString& aName) {
  const std::string_view name(aName.Data(), aName.Length());
  for (std::string_view refused : kRefusedAboutPages) {
    if (name == refused) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- about: ---------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqAboutProtocolHandler, bqIProtocolHandlerWithDynamicFlags, bqIProtocolHandler,
                  bqISupportsWeakReference)

bqresult bqAboutProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("about");
  return BQ_OK;
}

bqresult bqAboutProtocolHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

bqresult bqAboutProtocolHandler::GetFlagsForURI(bqIURI* aURI, uint32_t* aFlags) {
  *aFlags = kStaticFlags;
  bqCOMPtr<bqIAboutModule> module;
  // An unknown page is no error: it keeps the static flags, among them URI_DANGEROUS_TO_LOAD.
  if (BQ_FAILED(BQ_GetAboutModule(aURI, getter_AddRefs(module)))) {
    return BQ_OK;
  }
  uint32_t moduleFlags = 0;
  BQ_TRY(module->GetURIFlags(aURI, &moduleFlags));
  // MAKE_LINKABLE counts only together with the safe bit. A page with just the safe bit gets
  // 0x120083; with both, 0x80 is swapped for 0x40 and the result is 0x120043.
  if (moduleFlags & bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT) {
    *aFlags |= URI_IS_POTENTIALLY_TRUSTWORTHY;
    if (moduleFlags & bqIAboutModule::MAKE_LINKABLE) {
      *aFlags &= ~URI_DANGEROUS_TO_LOAD;
      *aFlags |= URI_LOADABLE_BY_ANYONE;
    }
  }
  return BQ_OK;
}

// The spec is first parsed as a simple URI, because the page name is needed to decide whether a
// nested one must be built.
bqresult bqAboutProtocolHandler::NewURI(const bqACString& aSpec, const char*, bqIURI* aBase,
                                        bqIURI** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIURIMutator> simpleMutator;
  BQ_TRY(CreateSimpleURIMutator(bqIURIMutator::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(simpleMutator))));
  BQ_TRY(simpleMutator->SetSpec(aSpec));
  bqCOMPtr<bqIURI> simple;
  BQ_TRY(simpleMutator->Finalize(getter_AddRefs(simple)));
  // AboutModuleName calls through its URI without a check, so a null result has to stop here.
  if (!simple) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString name;
  BQ_TRY(AboutModuleName(simple, name));
  // The name is already in lower case, so "about:BLANK" gets a nested URI too.
  if (!name.EqualsLiteral("blank") && !name.EqualsLiteral("srcdoc")) {
    *aResult = simple.forget();
    return BQ_OK;
  }
  // The inner spec keeps the path as written: it is not lower-cased.
  bqAutoCString innerSpec("hlv-safe-about:");
  // "about:Blank?x" gets the inner spec "hlv-safe-about:Blank?x".
  // bqNestedAboutURI::InnerMatchesOuter builds the same string to compare, so the two must change
  // together.
  bqAutoCString path;
  BQ_TRY(simple->GetPathQueryRef(path));
  innerSpec.AppendString(path);
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(BQ_NewURI(getter_AddRefs(inner), innerSpec));
  bqCOMPtr<bqINestedAboutURIMutator> nested;
  BQ_TRY(CreateNestedAboutURIMutator(bqINestedAboutURIMutator::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(nested))));
  bqCOMPtr<bqIURIMutator> mutator;
  // InitWithBase has to come before SetSpec, since it replaces the URI held by the mutator and
  // would throw away a spec set earlier.
  BQ_TRY(nested->InitWithBase(inner, aBase, getter_AddRefs(mutator)));
  BQ_TRY(mutator->SetSpec(aSpec));
  return mutator->Finalize(aResult);
}

bqresult bqAboutProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                            bqIChannel** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString name;
  BQ_TRY(AboutModuleName(aURI, name));
  // Refusing before the lookup means that the module of such a page is not asked for at all.
  if (IsRefusedAboutPage(name)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // An unregistered page is reported like a bad address, whether the lookup or the module itself
  // says so; other errors pass unchanged.
  auto mapFailure = [](bqresult aRv) {
    return aRv == BQ_ERROR_FACTORY_NOT_REGISTERED ? BQ_ERROR_MALFORMED_URI : aRv;
  };
  bqCOMPtr<bqIAboutModule> module;
  bqresult rv = BQ_GetAboutModule(aURI, getter_AddRefs(module));
  if (BQ_FAILED(rv)) {
    return mapFailure(rv);
  }
  uint32_t moduleFlags = 0;
  // The flags are read before the channel is made, so a module that cannot give them opens
  // nothing.
  if (BQ_FAILED(module->GetURIFlags(aURI, &moduleFlags))) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIChannel> channel;
  rv = module->NewChannel(aURI, aLoadInfo, getter_AddRefs(channel));
  if (BQ_FAILED(rv)) {
    return mapFailure(rv);
  }
  if (!channel) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqILoadInfo> channelLoadInfo;
  (void)channel->GetLoadInfo(getter_AddRefs(channelLoadInfo));  // a missing one counts as other
  // The pointers are compared, not the contents: a load info with equal values but another address
  // also brings the warning and is replaced.
  if (channelLoadInfo.get() != aLoadInfo) {
    GetAboutHooks().reportToConsole(1, "Security by Default", "APIDeprecationWarning",
                                    bqAutoString(u"bqIAboutModule->newChannel(aURI)"),
                                    bqAutoString(u"bqIAboutModule->newChannel(aURI, aLoadInfo)"));
    BQ_TRY(channel->SetLoadInfo(aLoadInfo));
  }
  // Clears an owner that the module may have set, so that a page open to untrusted content does
  // not keep it.
  if (moduleFlags & bqIAboutModule::URI_SAFE_FOR_UNTRUSTED_CONTENT) {
    BQ_TRY(channel->SetOwner(nullptr));
  }
  bqNestedAboutURI* nestedURI = nullptr;
  // The class ID yields the concrete object with a reference added, held in a raw pointer. It is
  // therefore released by hand, after the base has been taken from it.
  if (BQ_SUCCEEDED(aURI->QueryInterface(kNestedAboutURICID, reinterpret_cast<void**>(&nestedURI)))) {
    bqCOMPtr<bqIURI> base = nestedURI->GetBaseURI();
    nestedURI->Release();
    bqCOMPtr<bqIWritablePropertyBag2> bag;
    if (base && BQ_SUCCEEDED(CallQueryInterface(channel.get(), getter_AddRefs(bag)))) {
      // The page loads without it when the channel refuses the property.
      (void)bag->SetPropertyAsInterface(bqAutoString(u"baseURI"), base);
    }
  }
  *aResult = channel.forget();
  return BQ_OK;
}

// ---- hlv-safe-about: ------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqSafeAboutProtocolHandler, bqIProtocolHandler, bqISupportsWeakReference)

bqresult bqSafeAboutProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("hlv-safe-about");
  return BQ_OK;
}

bqresult bqSafeAboutProtocolHandler::NewChannel(bqIURI*, bqILoadInfo*, bqIChannel** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqSafeAboutProtocolHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

// ---- Modules --------------------------------------------------------------------------------

bqresult BQ_GetAboutModule(bqIURI* aURI, bqIAboutModule** aModule) {
  *aModule = nullptr;
  // For "about:Memory?x" the contract ID ends in "what=memory". aURI must not be null, as
  // AboutModuleName calls through it.
  bqAutoCString contract(BQ_ABOUT_MODULE_CONTRACTID_PREFIX);
  bqAutoCString name;
  BQ_TRY(AboutModuleName(aURI, name));
  contract.AppendString(name);
  return CallGetService(contract.get(), aModule);
}

bqresult CreateAboutProtocolHandler(const bqIID& aIID, void** aResult) {
  // The RefPtr holds the object during the query, so it is freed on return when aIID is not
  // supported.
  RefPtr<bqAboutProtocolHandler> handler = new bqAboutProtocolHandler();
  return handler->QueryInterface(aIID, aResult);
}

bqresult CreateSafeAboutProtocolHandler(const bqIID& aIID, void** aResult) {
  RefPtr<bqSafeAboutProtocolHandler> handler = new bqSafeAboutProtocolHandler();
  return handler->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
