// URIs across processes: a URI describes itself as URIParams through bqIIPCSerializableURI, and
// the other side rebuilds it through the mutator of the variant's URI class. Until the URL classes
// of networking exist, the mutator registry knows only simple URIs (the URI form the chrome
// registry parses); every other variant deserialises to null. Any thread that may use the URI.
#ifndef IPC_GENERATED_URIUTILS_H_
#define IPC_GENERATED_URIUTILS_H_

#include <optional>

#include "ipc/generated/URITypes.h"
#include "kelcom/base/Seam.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"

class bqIIPCSerializableURI : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xC1B67333, 0x8462, 0x4540, {0x93, 0x97, 0x34, 0x57, 0x3C, 0x3C, 0x35, 0x80}})
  virtual void Serialize(halvane::ipc::URIParams& aParams) = 0;
};

class bqIURIMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4D1F3103, 0x1C44, 0x4DCD, {0xB7, 0x17, 0x5D, 0x22, 0xA6, 0x97, 0xA7, 0xD9}})
  virtual bqresult Deserialize(const halvane::ipc::URIParams& aParams) = 0;
  virtual bqresult Finalize(bqIURI** aURI) = 0;
};

namespace halvane::ipc {

// The mutators of the URI classes, by variant tag (1 to 10).
struct URIMutatorHooks {
  // A new mutator for the variant, or an error when its URI class does not exist here.
  bqresult (*createMutator)(URIParams::Type aType, const URIParams& aParams,
                            bqIURIMutator** aMutator);
};
halvane::Seam<URIMutatorHooks>& URIMutatorSeam();
inline const URIMutatorHooks& GetURIMutatorHooks() { return URIMutatorSeam().Get(); }

// Stops the process when aURI is null, lacks bqIIPCSerializableURI or leaves aParams empty.
void SerializeURI(bqIURI* aURI, URIParams& aParams);
// A null URI empties aParams.
void SerializeURI(bqIURI* aURI, std::optional<URIParams>& aParams);

// Null when the mutator cannot be had or refuses the value; T__None stops the process.
RefPtr<bqIURI> DeserializeURI(const URIParams& aParams);
RefPtr<bqIURI> DeserializeURI(const std::optional<URIParams>& aParams);

}  // namespace halvane::ipc

#endif  // IPC_GENERATED_URIUTILS_H_
