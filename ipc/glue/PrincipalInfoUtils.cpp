/*
 * Converts principals to the PrincipalInfo form that can be sent, and back, and checks the
 * results. Turning an info into a principal rebuilds it from its spec and attributes, then
 * compares what the info claims with what the rebuilt principal reports. Expanded principals
 * recurse through their allow list in both directions. The validation functions put the principal
 * before this process's remote type validator, and InstallPrincipalInfoConversions offers both
 * conversions to other code through a seam.
 */
#include "ipc/glue/PrincipalInfoUtils.h"

#include <string>
#include <vector>

#include "ipc/generated/PrincipalParam.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::ipc {

using permissions::bqIPrincipal;

namespace {

bqCString ToCString(const std::string& aText) { return bqCString(aText.data(), aText.size()); }

bqresult ContentInfoToPrincipal(const ContentPrincipalInfo& aInfo, bqIPrincipal** aPrincipal) {
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aInfo.spec()));
  // Stays null when the info carries no domain, and is passed on as null.
  bqCOMPtr<bqIURI> domain;
  if (aInfo.domain()) {
    BQ_TRY(BQ_NewURI(getter_AddRefs(domain), *aInfo.domain()));
  }
  bqCOMPtr<bqIPrincipal> principal;
  if (BQ_FAILED(permissions::CreateContentPrincipalWithDomain(uri, aInfo.attrs(), domain,
                                                              getter_AddRefs(principal))) ||
      !principal) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The origin is computed again from the rebuilt principal. An info whose spec names one host
  // while its origin names another fails here instead of yielding a principal.
  std::string origin;
  BQ_TRY(principal->GetOriginNoSuffix(origin));
  if (!aInfo.originNoSuffix().EqualsString(ToCString(origin))) return BQ_ERROR_FAILURE;
  // A void base domain means the sender stated none, so there is nothing to compare. An empty but
  // non-void one is still compared.
  if (!aInfo.baseDomain().IsVoid()) {
    std::string baseDomain;
    BQ_TRY(principal->GetBaseDomain(baseDomain));
    if (!aInfo.baseDomain().EqualsString(ToCString(baseDomain))) return BQ_ERROR_FAILURE;
  }
  *aPrincipal = principal.forget();
  return BQ_OK;
}

}  // namespace

bqresult PrincipalInfoToPrincipal(const PrincipalInfo& aInfo, bqIPrincipal** aPrincipal) {
  *aPrincipal = nullptr;
  switch (aInfo.type()) {
    case PrincipalInfo::TContentPrincipalInfo:
      return ContentInfoToPrincipal(aInfo.get_ContentPrincipalInfo(), aPrincipal);
    case PrincipalInfo::TSystemPrincipalInfo: {
      bqCOMPtr<bqIPrincipal> system = permissions::SystemPrincipal();
      if (!system) return BQ_ERROR_NOT_INITIALIZED;
      *aPrincipal = system.forget();
      return BQ_OK;
    }
    case PrincipalInfo::TNullPrincipalInfo: {
      const NullPrincipalInfo& info = aInfo.get_NullPrincipalInfo();
      bqCOMPtr<bqIURI> uri;
      BQ_TRY(BQ_NewURI(getter_AddRefs(uri), info.spec()));
      bqAutoCString scheme;
      BQ_TRY(uri->GetScheme(scheme));
      // A null principal is accepted only from a URI of its own scheme; a spec that parses as some
      // other kind of URI is an invalid argument.
      if (!scheme.EqualsLiteral("hlv-nullprincipal")) return BQ_ERROR_INVALID_ARG;
      bqCOMPtr<bqIPrincipal> principal = permissions::CreateNullPrincipalFromURI(uri, info.attrs());
      if (!principal) return BQ_ERROR_FAILURE;
      *aPrincipal = principal.forget();
      return BQ_OK;
    }
    case PrincipalInfo::TExpandedPrincipalInfo: {
      const ExpandedPrincipalInfo& info = aInfo.get_ExpandedPrincipalInfo();
      std::vector<bqCOMPtr<bqIPrincipal>> allowList;
      allowList.reserve(info.allowlist().size());
      for (const PrincipalInfo& entry : info.allowlist()) {
        bqCOMPtr<bqIPrincipal> principal;
        // One entry that fails to convert fails the whole expanded principal, so the allow list is
        // never silently shortened. The entries keep their order.
        BQ_TRY(PrincipalInfoToPrincipal(entry, getter_AddRefs(principal)));
        allowList.push_back(std::move(principal));
      }
      bqCOMPtr<bqIPrincipal> expanded =
          permissions::CreateExpandedPrincipal(std::move(allowList), info.attrs());
      if (!expanded) return BQ_ERROR_FAILURE;
      *aPrincipal = expanded.forget();
      return BQ_OK;
    }
    default:
      // An info of a type not handled above yields an error, with the out pointer still null from
      // the start.
      return BQ_ERROR_FAILURE;
  }
}

bqresult PrincipalInfoFromPrincipal(bqIPrincipal* aPrincipal, PrincipalInfo* aInfo,
                                    BaseDomain aBaseDomain) {
  if (!aPrincipal || !aInfo) return BQ_ERROR_INVALID_ARG;
  // Null, expanded and system principals are told apart first; whatever remains is treated as a
  // content principal.
  if (aPrincipal->IsNullPrincipal()) {
    std::string spec;
    BQ_TRY(aPrincipal->GetAsciiSpec(spec));
    *aInfo = NullPrincipalInfo(aPrincipal->Attributes(), ToCString(spec));
    return BQ_OK;
  }
  if (aPrincipal->IsExpandedPrincipal()) {
    std::vector<PrincipalInfo> allowList;
    for (const bqCOMPtr<bqIPrincipal>& entry : aPrincipal->AllowList()) {
      PrincipalInfo info;
      // Entries inherit the caller's choice about base domains. They gather in a local list, so a
      // failure part way leaves aInfo unchanged.
      BQ_TRY(PrincipalInfoFromPrincipal(entry.get(), &info, aBaseDomain));
      allowList.push_back(std::move(info));
    }
    *aInfo = ExpandedPrincipalInfo(aPrincipal->Attributes(), std::move(allowList));
    return BQ_OK;
  }
  if (aPrincipal->IsSystemPrincipal()) {
    *aInfo = SystemPrincipalInfo();
    return BQ_OK;
  }
  std::string spec, origin;
  BQ_TRY(aPrincipal->GetAsciiSpec(spec));
  BQ_TRY(aPrincipal->GetOriginNoSuffix(origin));
  bqCOMPtr<bqIURI> domainURI;
  BQ_TRY(aPrincipal->GetDomain(getter_AddRefs(domainURI)));
  // Remains empty when the principal reports success but has no domain, which keeps "no domain"
  // distinct from an empty text.
  std::optional<bqCString> domain;
  if (domainURI) {
    bqAutoCString domainSpec;
    BQ_TRY(domainURI->GetSpec(domainSpec));
    domain.emplace(domainSpec);
  }
  bqCString baseDomain;
  // Void until a base domain is really obtained. Failing to get one is not an error here: the info
  // goes out with it void, and ContentInfoToPrincipal then skips that comparison.
  baseDomain.SetVoid(true);
  std::string base;
  if (aBaseDomain == BaseDomain::Include && BQ_SUCCEEDED(aPrincipal->GetBaseDomain(base))) {
    baseDomain = ToCString(base);
  }
  *aInfo = ContentPrincipalInfo(aPrincipal->Attributes(), ToCString(origin), ToCString(spec),
                                domain, baseDomain);
  return BQ_OK;
}

bool ValidatePrincipalInThisProcess(bqIPrincipal* aPrincipal, PrincipalValidationOptions aOptions) {
  RefPtr<RemoteTypeValidator> validator = ProcessRemoteTypeValidator();
  // Without a validator in this process every principal passes; otherwise the validator decides by
  // the principal and the options.
  return !validator || validator->Validate(aPrincipal, aOptions);
}

bool ValidatePrincipalInfoInThisProcess(const PrincipalInfo& aInfo,
                                        PrincipalValidationOptions aOptions) {
  bqCOMPtr<bqIPrincipal> principal;
  // An info that does not convert counts as invalid, so one that contradicts itself is refused
  // before any validator is asked.
  if (BQ_FAILED(PrincipalInfoToPrincipal(aInfo, getter_AddRefs(principal)))) return false;
  return ValidatePrincipalInThisProcess(principal, aOptions);
}

bool PrincipalInfoOriginEquals(const PrincipalInfo& aLeft, const PrincipalInfo& aRight) {
  // Null and expanded infos stop the process instead of comparing unequal, so callers must sort
  // them out beforehand.
  HLV_RELEASE_ASSERT(aLeft.type() == PrincipalInfo::TContentPrincipalInfo ||
                     aLeft.type() == PrincipalInfo::TSystemPrincipalInfo);
  HLV_RELEASE_ASSERT(aRight.type() == PrincipalInfo::TContentPrincipalInfo ||
                     aRight.type() == PrincipalInfo::TSystemPrincipalInfo);
  if (aLeft.type() != aRight.type()) return false;
  if (aLeft.type() == PrincipalInfo::TSystemPrincipalInfo) return true;
  const ContentPrincipalInfo& left = aLeft.get_ContentPrincipalInfo();
  const ContentPrincipalInfo& right = aRight.get_ContentPrincipalInfo();
  // Spec, domain and base domain play no part: two pages of one origin with equal attributes
  // match, while the same origin under different attributes does not.
  return left.attrs() == right.attrs() &&
         left.originNoSuffix().EqualsString(right.originNoSuffix());
}

bool PrincipalInfoIsPrivateBrowsing(const PrincipalInfo& aInfo) {
  // The type test comes first because the content getter applies only to that type. A content info
  // with id 1 gives true; a system, null or expanded info gives false whatever its attributes.
  return aInfo.type() == PrincipalInfo::TContentPrincipalInfo &&
         aInfo.get_ContentPrincipalInfo().attrs().mPrivateBrowsingId != 0;
}

namespace {

// A plain function pointer cannot carry a default argument, so this wrapper supplies the
// two-parameter form and leaves the base domain choice at its default.
bqresult ToInfoHook(bqIPrincipal* aPrincipal, PrincipalInfo* aInfo) {
  return PrincipalInfoFromPrincipal(aPrincipal, aInfo);
}

}  // namespace

void InstallPrincipalInfoConversions() {
  PrincipalInfoSeam().Install({
      .principalToPrincipalInfo = ToInfoHook,
      .principalInfoToPrincipal = PrincipalInfoToPrincipal,
  });
}

}  // namespace halvane::ipc
