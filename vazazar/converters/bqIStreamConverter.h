// Stream converters: listeners that take data of one type and pass data of another type on to
// the next listener, registered as "@halvane/streamconv;1?from=<source>&to=<target>"; and the
// converter service ("@halvane/streamConverters;1") that finds a converter, or a chain of them,
// for a pair of types. Operations a converter does not offer answer BQ_ERROR_NOT_IMPLEMENTED.
#ifndef VAZAZAR_CONVERTERS_BQISTREAMCONVERTER_H_
#define VAZAZAR_CONVERTERS_BQISTREAMCONVERTER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIThreadRetargetable.h"

class bqIChannel;

#define BQ_ISTREAMCONVERTER_KEY "@halvane/streamconv;1"
#define BQ_STREAMCONVERTERSERVICE_CONTRACTID "@halvane/streamConverters;1"

class bqIStreamConverter : public bqIThreadRetargetableStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0b6e2c69, 0x5cf5, 0x48b0, {0x9d, 0xfd, 0xc9, 0x59, 0x50, 0xe2, 0xcc, 0x7b}})

  // Synchronous conversion: a new stream yielding the converted data of aFromStream.
  virtual bqresult Convert(bqIInputStream* aFromStream, const char* aFromType, const char* aToType,
                           bqISupports* aContext, bqIInputStream** aResult) = 0;
  // Prepares the converter to take source data through its listener operations and hand the
  // converted data to aListener.
  virtual bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                                    bqIStreamListener* aListener, bqISupports* aContext) = 0;
  // A chance to move the converter's data delivery to another thread.
  virtual bqresult MaybeRetarget(bqIRequest* aRequest) = 0;
  // The type this converter produces from aFromType (for "*/*" registrations).
  virtual bqresult GetConvertedType(const bqACString& aFromType, bqIChannel* aChannel,
                                    bqACString& aToType) = 0;

 protected:
  ~bqIStreamConverter() = default;
};

class bqIStreamConverterService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf2b1ab53, 0xf0bd, 0x4adb, {0x93, 0x65, 0xe5, 0x9b, 0x17, 0x01, 0xa2, 0x58}})

  virtual bqresult CanConvert(const char* aFromType, const char* aToType, bool* aResult) = 0;
  virtual bqresult ConvertedType(const bqACString& aFromType, bqIChannel* aChannel,
                                 bqACString& aToType) = 0;
  virtual bqresult Convert(bqIInputStream* aFromStream, const char* aFromType, const char* aToType,
                           bqISupports* aContext, bqIInputStream** aResult) = 0;
  // The listener the caller must send the source data to.
  virtual bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                                    bqIStreamListener* aListener, bqISupports* aContext,
                                    bqIStreamListener** aResult) = 0;

 protected:
  ~bqIStreamConverterService() = default;
};

// The decoded length of a content-decoding converter (of the innermost one in a chain).
class bqICompressConvStats : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x58172ad0, 0x46a9, 0x4893, {0x8f, 0xde, 0xcd, 0x90, 0x9c, 0x10, 0xe9, 0x3a}})
  virtual bqresult GetDecodedDataLength(uint64_t* aLength) = 0;

 protected:
  ~bqICompressConvStats() = default;
};

#endif  // VAZAZAR_CONVERTERS_BQISTREAMCONVERTER_H_
