// Ends or crashes another process of the browser, for privileged scripts.
#ifndef TOOLKIT_COMPONENTS_PROCESSTOOLS_BQIPROCESSTOOLSSERVICE_H_
#define TOOLKIT_COMPONENTS_PROCESSTOOLS_BQIPROCESSTOOLSSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIProcessToolsService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1341f571, 0xebed, 0x4305, {0xb2, 0x64, 0x4d, 0x8f, 0xc3, 0xb6, 0xb1, 0x1c}})

  // Terminates the process with exit code 0.
  virtual bqresult Kill(uint64_t aPid) = 0;
  // Makes the process raise a breakpoint and returns once it has been delivered.
  virtual bqresult Crash(uint64_t aPid) = 0;
  // The calling process's own id.
  virtual bqresult GetPid(uint64_t* aPid) = 0;
};

#endif  // TOOLKIT_COMPONENTS_PROCESSTOOLS_BQIPROCESSTOOLSSERVICE_H_
