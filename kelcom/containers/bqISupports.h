// bqISupports: the root of every component-model interface. Its first three virtual operations
// are QueryInterface, AddRef and Release; every interface derives from it and names its own ID.
//
//   class bqIFoo : public bqISupports {
//    public:
//     BQ_DECLARE_STATIC_IID({0x12345678, 0x1234, 0x1234, {...}})
//     virtual bqresult DoFoo() = 0;
//   };
#ifndef KELCOM_CONTAINERS_BQISUPPORTS_H_
#define KELCOM_CONTAINERS_BQISUPPORTS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqID.h"

// Declares the interface's ID as T::kIID.
#define BQ_DECLARE_STATIC_IID(...) static constexpr bqIID kIID = __VA_ARGS__;

// The ID of interface T.
#define BQ_GET_IID(T) (T::kIID)

class bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}})

  // Stores an AddRef'ed pointer to the requested interface in *aResult and returns BQ_OK, or
  // stores null and returns BQ_NOINTERFACE.
  virtual bqresult QueryInterface(const bqIID& aIID, void** aResult) = 0;
  // Both return the new count.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~bqISupports() = default;
};

// Asks for another interface of an object that answers ISupports.
template <class T>
inline bqresult CallQueryInterface(bqISupports* aSource, T** aResult) {
  return aSource->QueryInterface(BQ_GET_IID(T), reinterpret_cast<void**>(aResult));
}

#endif  // KELCOM_CONTAINERS_BQISUPPORTS_H_
