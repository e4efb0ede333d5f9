// Functors that query a held interface pointer for another interface, for the assignment
// helpers of owning pointers: `bqCOMPtr<bqIFoo> foo = QueryHeldInterface(bar)`-style call sites
// keep a possible null source and an optional result slot in one expression.
#ifndef KELCOM_LIFECYCLE_QUERYHELDINTERFACE_H_
#define KELCOM_LIFECYCLE_QUERYHELDINTERFACE_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"

namespace halvane {

class QueryHeldInterface {
 public:
  explicit QueryHeldInterface(bqISupports* aHeld) : mHeld(aHeld) {}
  // The held pointer's QueryInterface; BQ_ERROR_ILLEGAL_VALUE (out pointer untouched) without one.
  bqresult operator()(const bqIID& aIID, void** aResult) const {
    return mHeld ? mHeld->QueryInterface(aIID, aResult) : BQ_ERROR_ILLEGAL_VALUE;
  }

 private:
  bqISupports* mHeld;
};

class QueryHeldInterfaceWithError {
 public:
  QueryHeldInterfaceWithError(bqISupports* aHeld, bqresult* aErrorSlot)
      : mHeld(aHeld), mErrorSlot(aErrorSlot) {}
  // As QueryHeldInterface, and the result is also stored in the slot when there is one.
  bqresult operator()(const bqIID& aIID, void** aResult) const {
    const bqresult rv = QueryHeldInterface(mHeld)(aIID, aResult);
    if (mErrorSlot) {
      *mErrorSlot = rv;
    }
    return rv;
  }

 private:
  bqISupports* mHeld;
  bqresult* mErrorSlot;
};

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_QUERYHELDINTERFACE_H_
