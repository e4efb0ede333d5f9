// The stream converter service: a converter registered for the exact pair of types wins;
// otherwise the converters listed in the category "@halvane/streamconv;1" form a graph of types
// that is searched breadth first for the shortest chain, ties going to the chain discovered
// first (category order, then edge order). The graph lives as long as the service and is only
// added to. Not thread-safe: the service belongs to the thread that made it.
#ifndef VAZAZAR_CONVERTERS_BQSTREAMCONVERTERSERVICE_H_
#define VAZAZAR_CONVERTERS_BQSTREAMCONVERTERSERVICE_H_

#include <map>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/converters/bqIStreamConverter.h"

namespace halvane::net {

class bqStreamConverterService final : public bqIStreamConverterService {
 public:
  BQ_DECL_ISUPPORTS

  bqresult CanConvert(const char* aFromType, const char* aToType, bool* aResult) override;
  bqresult ConvertedType(const bqACString& aFromType, bqIChannel* aChannel,
                         bqACString& aToType) override;
  bqresult Convert(bqIInputStream* aFromStream, const char* aFromType, const char* aToType,
                   bqISupports* aContext, bqIInputStream** aResult) override;
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports* aContext,
                            bqIStreamListener** aResult) override;

  static bqresult Create(const bqIID& aIID, void** aResult);

  // "from=" and "to=" of a converter contract ID.
  static bqresult SplitFromTo(const std::string& aContractID, std::string& aFrom, std::string& aTo);

 private:
  ~bqStreamConverterService() = default;

  bqresult AddConverterEdge(const std::string& aContractID);
  bqresult LoadConverterGraph();
  // The contract IDs of the chain, the last conversion first.
  bqresult FindConverterChain(const std::string& aContractID, std::vector<std::string>& aChain);

  // Type -> target types in the order their edges were added; every target is also a key.
  std::map<std::string, std::vector<std::string>> mGraph;
};

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQSTREAMCONVERTERSERVICE_H_
