/*
 * Converts data between content types, using one converter registered for the exact pair if it can
 * be created, or else a chain of converters. For the chain, types are the vertices and converters
 * the edges of mGraph, which is loaded from a category just before a breadth-first search. The
 * search yields its steps from the target back to the source, so Convert runs them in reverse
 * while AsyncConvertData takes them as stored. Contract ID strings tie it together: they name the
 * converter to create and carry the type pair of each step.
 */
#include "vazazar/converters/bqStreamConverterService.h"

#include <deque>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqICategoryManager.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"

namespace halvane::net {

namespace {

// ContractID("a/x", "b/y") gives the key followed by "?from=a/x&to=b/y". SplitFromTo depends on
// this order and on the single character between the two values. Neither pointer may be null,
// which is why the public methods check theirs first.
std::string ContractID(const char* aFrom, const char* aTo) {
  return std::string(BQ_ISTREAMCONVERTER_KEY "?from=") + aFrom + "&to=" + aTo;
}

// Convert and AsyncConvertData take any failure here, not just a missing registration, as the cue
// to search for a chain.
template <class T>
bqresult CreateByContractID(const std::string& aContractID, RefPtr<T>& aResult) {
  return CallCreateInstance(aContractID.c_str(), getter_AddRefs(aResult));
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqStreamConverterService, bqIStreamConverterService)

bqresult bqStreamConverterService::Create(const bqIID& aIID, void** aResult) {
  // The local reference keeps the object alive during QueryInterface and frees it if the interface
  // is not supported.
  RefPtr<bqStreamConverterService> service = new bqStreamConverterService();
  return service->QueryInterface(aIID, aResult);
}

// Reverses ContractID. In "?from=a/x&to=b/y", "from=" is at 1 and "to=" at 10, so the source
// starts at 6 and has 10 - 1 - 6 = 3 characters.
bqresult bqStreamConverterService::SplitFromTo(const std::string& aContractID, std::string& aFrom,
                                               std::string& aTo) {
  size_t from = aContractID.find("from=");
  size_t to = aContractID.find("to=");
  // Six is the length of "from=" plus the separator. At exactly that distance the source type is
  // empty; any closer, and the unsigned length below would wrap around to a huge value.
  if (from == std::string::npos || to == std::string::npos || to < from + 6) {
    return BQ_ERROR_FAILURE;
  }
  aFrom = aContractID.substr(from + 5, to - 1 - (from + 5));
  aTo = aContractID.substr(to + 3);
  return BQ_OK;
}

bqresult bqStreamConverterService::AddConverterEdge(const std::string& aContractID) {
  std::string from;
  std::string to;
  BQ_TRY(SplitFromTo(aContractID, from, to));
  // Makes the target a vertex even if nothing converts from it. FindConverterChain builds its
  // vertices from the keys of mGraph and fails on an edge whose target is not among them.
  mGraph.try_emplace(to);
  // Repeated loads append the same edge again; that changes no search result.
  mGraph[from].push_back(to);
  return BQ_OK;
}

// Runs before each chain search, so newly registered converters are found. It only adds: an edge
// stays in mGraph after its entry has left the category.
bqresult bqStreamConverterService::LoadConverterGraph() {
  bqCOMPtr<bqICategoryManager> categories;
  BQ_TRY(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)));
  bqCOMPtr<bqISimpleEnumerator> entries;
  bqCString category;
  category.AssignChars(BQ_ISTREAMCONVERTER_KEY);
  BQ_TRY(categories->EnumerateCategory(category, getter_AddRefs(entries)));
  for (;;) {
    bqCOMPtr<bqISupports> element;
    // Any failure of GetNext counts as the end of the list, and the load succeeds with what was
    // read.
    if (BQ_FAILED(entries->GetNext(getter_AddRefs(element)))) return BQ_OK;
    bqCOMPtr<bqISupportsCString> entry;
    BQ_TRY(CallQueryInterface(element.get(), getter_AddRefs(entry)));
    bqCString name;
    BQ_TRY(entry->GetData(name));
    // An entry name holds the part after the key, with "from=" and "to=" in it. A name that cannot
    // be split ends the load with an error, though edges added before it remain.
    BQ_TRY(AddConverterEdge(BQ_ISTREAMCONVERTER_KEY + std::string(name.Data(), name.Length())));
  }
}

// Breadth-first search, so the chain has the fewest conversions possible. With edges a to b and b
// to c, a request for a to c yields "b to c", then "a to b". Equal types give success and an empty
// chain, provided the type is in the graph.
bqresult bqStreamConverterService::FindConverterChain(const std::string& aContractID,
                                                      std::vector<std::string>& aChain) {
  aChain.clear();
  if (mGraph.empty()) return BQ_ERROR_FAILURE;
  enum class Colour { kWhite, kGray, kBlack };
  struct SearchVertex {
    Colour mColour = Colour::kWhite;
    int32_t mDistance = -1;
    const std::string* mPredecessor = nullptr;
  };
  // Map nodes do not move, so the queue and mPredecessor can safely point at the keys stored here.
  std::map<std::string, SearchVertex> vertices;
  for (const auto& entry : mGraph) vertices.try_emplace(entry.first);

  std::string from;
  std::string to;
  BQ_TRY(SplitFromTo(aContractID, from, to));
  auto source = vertices.find(from);
  if (source == vertices.end()) return BQ_ERROR_FAILURE;
  source->second.mColour = Colour::kGray;
  source->second.mDistance = 0;
  std::deque<const std::string*> queue{&source->first};
  while (!queue.empty()) {
    const std::string* head = queue.front();
    auto edges = mGraph.find(*head);
    auto headVertex = vertices.find(*head);
    if (edges == mGraph.end() || headVertex == vertices.end()) return BQ_ERROR_FAILURE;
    for (const std::string& target : edges->second) {
      auto vertex = vertices.find(target);
      if (vertex == vertices.end()) return BQ_ERROR_FAILURE;
      // Only the first edge to reach a type sets its predecessor. This keeps the path shortest
      // and, as each type is queued once at most, ends the search even when converters form a
      // cycle.
      if (vertex->second.mColour != Colour::kWhite) continue;
      vertex->second.mColour = Colour::kGray;
      vertex->second.mDistance = headVertex->second.mDistance + 1;
      vertex->second.mPredecessor = &headVertex->first;
      queue.push_back(&vertex->first);
    }
    headVertex->second.mColour = Colour::kBlack;
    queue.pop_front();
  }

  auto current = vertices.find(to);
  if (current == vertices.end()) return BQ_ERROR_FAILURE;
  for (;;) {
    // Tested before the predecessor, because the source has none. Any other vertex without one was
    // never reached.
    if (current->first == from) return BQ_OK;
    if (!current->second.mPredecessor) return BQ_ERROR_FAILURE;
    auto predecessor = vertices.find(*current->second.mPredecessor);
    if (predecessor == vertices.end()) return BQ_ERROR_FAILURE;
    aChain.push_back(ContractID(predecessor->first.c_str(), current->first.c_str()));
    current = predecessor;
  }
}

// A failed search is a normal answer, false with BQ_OK; an error is returned only for null
// arguments or when the registrar or the graph cannot be read.
bqresult bqStreamConverterService::CanConvert(const char* aFromType, const char* aToType,
                                              bool* aResult) {
  if (!aFromType || !aToType || !aResult) return BQ_ERROR_NULL_POINTER;
  std::string contractID = ContractID(aFromType, aToType);
  bqCOMPtr<bqIComponentRegistrar> registrar;
  BQ_TRY(BQ_GetComponentRegistrar(getter_AddRefs(registrar)));
  bool registered = false;
  BQ_TRY(registrar->IsContractIDRegistered(contractID.c_str(), &registered));
  if (registered) {
    *aResult = true;
    return BQ_OK;
  }
  BQ_TRY(LoadConverterGraph());
  std::vector<std::string> chain;
  *aResult = BQ_SUCCEEDED(FindConverterChain(contractID, chain));
  return BQ_OK;
}

bqresult bqStreamConverterService::ConvertedType(const bqACString& aFromType, bqIChannel* aChannel,
                                                 bqACString& aToType) {
  std::string from(aFromType.Data(), aFromType.Length());
  RefPtr<bqIStreamConverter> converter;
  // Looks up the converter registered with the wildcard target, since the real target is what is
  // being asked. No chain is tried if there is none.
  BQ_TRY(CreateByContractID(ContractID(from.c_str(), "*/*"), converter));
  return converter->GetConvertedType(aFromType, aChannel, aToType);
}

bqresult bqStreamConverterService::Convert(bqIInputStream* aFromStream, const char* aFromType,
                                           const char* aToType, bqISupports* aContext,
                                           bqIInputStream** aResult) {
  if (!aFromStream || !aFromType || !aToType || !aResult) return BQ_ERROR_NULL_POINTER;
  std::string contractID = ContractID(aFromType, aToType);
  RefPtr<bqIStreamConverter> direct;
  if (BQ_SUCCEEDED(CreateByContractID(contractID, direct))) {
    return direct->Convert(aFromStream, aFromType, aToType, aContext, aResult);
  }
  BQ_TRY(LoadConverterGraph());
  std::vector<std::string> chain;
  if (BQ_FAILED(FindConverterChain(contractID, chain))) return BQ_ERROR_FAILURE;
  // An empty chain (source equal to target) has nothing to run: the caller's stream is the
  // converted data.
  RefPtr<bqIInputStream> data = aFromStream;
  // The chain is stored target first, so it is walked backwards: for a to c by way of b, "a to b"
  // runs first and its output feeds "b to c".
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    RefPtr<bqIStreamConverter> converter;
    BQ_TRY(CreateByContractID(*step, converter));
    std::string from;
    std::string to;
    BQ_TRY(SplitFromTo(*step, from, to));
    RefPtr<bqIInputStream> converted;
    BQ_TRY(converter->Convert(data.get(), from.c_str(), to.c_str(), aContext,
                              getter_AddRefs(converted)));
    // Takes over the new stream and drops this function's reference to the previous one. A failing
    // step returns earlier, leaving aResult unwritten.
    data = converted.get();
  }
  *aResult = data.forget();
  return BQ_OK;
}

bqresult bqStreamConverterService::AsyncConvertData(const char* aFromType, const char* aToType,
                                                    bqIStreamListener* aListener,
                                                    bqISupports* aContext,
                                                    bqIStreamListener** aResult) {
  if (!aFromType || !aToType || !aListener || !aResult) return BQ_ERROR_NULL_POINTER;
  std::string contractID = ContractID(aFromType, aToType);
  RefPtr<bqIStreamConverter> direct;
  if (BQ_SUCCEEDED(CreateByContractID(contractID, direct))) {
    // The converter is handed out whatever rv is, so callers must check the return value, not
    // aResult.
    bqresult rv = direct->AsyncConvertData(aFromType, aToType, aListener, aContext);
    *aResult = direct.forget();
    return rv;
  }
  BQ_TRY(LoadConverterGraph());
  std::vector<std::string> chain;
  if (BQ_FAILED(FindConverterChain(contractID, chain))) return BQ_ERROR_FAILURE;
  // With an empty chain nothing wraps the listener, and the caller gets aListener itself back.
  RefPtr<bqIStreamListener> next = aListener;
  // Built from the consumer outwards, in stored order. For a to c by way of b, "b to c" is made
  // first and feeds aListener, then "a to b" is made and feeds that converter. The last one made
  // is returned, since it is the one that takes the source data.
  for (const std::string& step : chain) {
    RefPtr<bqIStreamConverter> converter;
    if (BQ_FAILED(CreateByContractID(step, converter))) return BQ_ERROR_FACTORY_NOT_REGISTERED;
    std::string from;
    std::string to;
    BQ_TRY(SplitFromTo(step, from, to));
    BQ_TRY(converter->AsyncConvertData(from.c_str(), to.c_str(), next.get(), aContext));
    next = converter.get();
  }
  *aResult = next.forget();
  return BQ_OK;
}

}  // namespace halvane::net
