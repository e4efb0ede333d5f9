// bqEnvironment: the component behind bqIEnvironment. Values cross the interface as UTF-16 and
// are converted to and from the system code page. The portable runtime keeps the "name=value"
// string it is given, so one such string per variable is kept alive here for the process's life.
#ifndef KELCOM_IO_BQENVIRONMENT_H_
#define KELCOM_IO_BQENVIRONMENT_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIProcess.h"

class bqEnvironment final : public bqIEnvironment {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult Set(const bqAString& aName, const bqAString& aValue) override;
  bqresult Get(const bqAString& aName, bqAString& aValue) override;
  bqresult Exists(const bqAString& aName, bool* aExists) override;

  // The "name=value" string currently kept for aName, or null (tests).
  static const char* KeptStringForTesting(const char* aName);

 private:
  ~bqEnvironment() = default;
};

#endif  // KELCOM_IO_BQENVIRONMENT_H_
