// bqIRemoteService: hands a command line to the running instance of this program that uses a
// given profile. Main thread.
#ifndef TOOLKIT_COMPONENTS_REMOTE_BQIREMOTESERVICE_H_
#define TOOLKIT_COMPONENTS_REMOTE_BQIREMOTESERVICE_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIRemoteService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9ffe2e8c, 0x5b1a, 0x4c7e, {0xa1, 0x3d, 0x64, 0x0e, 0x2b, 0x71, 0x0c, 0x58}})
  // Sends aArgs (without the program) to the instance running aProfile, which comes to the
  // front with aRaise; BQ_ERROR_FAILURE for an empty profile name, BQ_ERROR_NOT_AVAILABLE when
  // no instance answers.
  virtual bqresult SendCommandLine(const bqACString& aProfile, const bqTArray<bqCString>& aArgs,
                                   bool aRaise) = 0;

 protected:
  ~bqIRemoteService() = default;
};

#endif  // TOOLKIT_COMPONENTS_REMOTE_BQIREMOTESERVICE_H_
