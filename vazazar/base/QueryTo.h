// QueryTo<T>(object): the object's T, or null when it is null or has none. For the many
// "does it implement" questions of the request code.
#ifndef VAZAZAR_BASE_QUERYTO_H_
#define VAZAZAR_BASE_QUERYTO_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"

namespace halvane::net {

template <class T>
bqCOMPtr<T> QueryTo(bqISupports* aObject) {
  bqCOMPtr<T> out;
  if (aObject && BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(out)))) {
    out = nullptr;
  }
  return out;
}

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_QUERYTO_H_
