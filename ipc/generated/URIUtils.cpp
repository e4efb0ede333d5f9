/*
 * Flattens URIs to URIParams and rebuilds them. Serialising asks the URI to describe itself;
 * deserialising picks a mutator by variant tag, feeds it the params through Deserialize and then
 * collects the URI through Finalize. The default registry behind the seam builds a mutator for
 * simple URIs and refuses other variants. A refused value gives null, but an unset variant stops
 * the process in both directions.
 */
#include "ipc/generated/URIUtils.h"

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

// Rebuilds a simple URI from its spec.
class SimpleURIMutator final : public bqIURIMutator {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Deserialize(const URIParams& aParams) override {
    if (aParams.type() != URIParams::TSimpleURIParams) return BQ_ERROR_FAILURE;
    bqCOMPtr<bqIURI> uri;
    // Parsed into a local, so a spec that fails leaves mURI as it was.
    bqresult rv = BQ_NewURI(getter_AddRefs(uri), aParams.get_SimpleURIParams().spec());
    if (BQ_FAILED(rv)) return rv;
    mURI = std::move(uri);
    return BQ_OK;
  }
  // Hands over the held reference and empties mURI, so a second call without another Deserialize
  // returns BQ_ERROR_NOT_INITIALIZED.
  bqresult Finalize(bqIURI** aURI) override {
    if (!mURI) return BQ_ERROR_NOT_INITIALIZED;
    *aURI = mURI.forget();
    return BQ_OK;
  }

 private:
  ~SimpleURIMutator() = default;
  bqCOMPtr<bqIURI> mURI;
};

BQ_IMPL_ISUPPORTS(SimpleURIMutator, bqIURIMutator)

bqresult CreateKnownMutator(URIParams::Type aType, const URIParams&, bqIURIMutator** aMutator) {
  if (aType != URIParams::TSimpleURIParams) {
    HLV_NOTE_MISSING_NEIGHBOUR("the URL classes of networking (URI mutators)");
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  RefPtr<bqIURIMutator> mutator = new SimpleURIMutator();
  *aMutator = mutator.forget();
  return BQ_OK;
}

constinit halvane::Seam<URIMutatorHooks> sURIMutatorSeam({.createMutator = CreateKnownMutator});

}  // namespace

halvane::Seam<URIMutatorHooks>& URIMutatorSeam() { return sURIMutatorSeam; }

void SerializeURI(bqIURI* aURI, URIParams& aParams) {
  bqCOMPtr<bqIIPCSerializableURI> serializable;
  if (!aURI || BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(serializable))) ||
      !serializable) {
    HLV_CRASH("URI does not implement bqIIPCSerializableURI!");
  }
  serializable->Serialize(aParams);
  // Serialize returns no result, so a variant still unset is the sign that it failed.
  if (aParams.type() == URIParams::T__None) {
    HLV_CRASH("Serialize failed!");
  }
}

void SerializeURI(bqIURI* aURI, std::optional<URIParams>& aParams) {
  if (!aURI) {
    aParams.reset();
    return;
  }
  URIParams params;
  SerializeURI(aURI, params);
  if (aParams) {
    *aParams = std::move(params);
  } else {
    aParams.emplace(std::move(params));
  }
}

RefPtr<bqIURI> DeserializeURI(const URIParams& aParams) {
  const URIParams::Type type = aParams.type();
  // Bounds the tag first, so createMutator sees only tags of real variants.
  if (type < URIParams::TSimpleURIParams || type > URIParams::T__Last) {
    HLV_CRASH("Unknown params!");
  }
  bqIURIMutator* raw = nullptr;
  if (BQ_FAILED(GetURIMutatorHooks().createMutator(type, aParams, &raw)) || !raw) {
    return nullptr;
  }
  // Adopts the reference the hook handed over, which releases the mutator on every return below.
  RefPtr<bqIURIMutator> mutator = RefPtr<bqIURIMutator>::dont_AddRef(raw);
  if (BQ_FAILED(mutator->Deserialize(aParams))) return nullptr;
  bqIURI* uri = nullptr;
  if (BQ_FAILED(mutator->Finalize(&uri)) || !uri) return nullptr;
  return RefPtr<bqIURI>::dont_AddRef(uri);
}

// An absent value gives null, mirroring the optional SerializeURI; a present value holding T__None
// still stops the process.
RefPtr<bqIURI> DeserializeURI(const std::optional<URIParams>& aParams) {
  if (!aParams) return nullptr;
  return DeserializeURI(*aParams);
}

}  // namespace halvane::ipc
