// The process tools service ("@halvane/processtools-service;1").
#ifndef TOOLKIT_COMPONENTS_PROCESSTOOLS_PROCESSTOOLSSERVICE_H_
#define TOOLKIT_COMPONENTS_PROCESSTOOLS_PROCESSTOOLSSERVICE_H_

#include <stdint.h>

#include <atomic>

#include "toolkit/components/processtools/bqIProcessToolsService.h"

namespace halvane::processtools {

class ProcessToolsService final : public bqIProcessToolsService {
 public:
  // The component constructor of the static table: a new service queried for aIID.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Kill(uint64_t aPid) override;
  bqresult Crash(uint64_t aPid) override;
  bqresult GetPid(uint64_t* aPid) override;

 private:
  ProcessToolsService() = default;
  ~ProcessToolsService() = default;

  // 64 bits wide so that a count passing 2^32 is seen rather than wrapped.
  std::atomic<uint64_t> mRefCount{0};
};

}  // namespace halvane::processtools

#endif  // TOOLKIT_COMPONENTS_PROCESSTOOLS_PROCESSTOOLSSERVICE_H_
