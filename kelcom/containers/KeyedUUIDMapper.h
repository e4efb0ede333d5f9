// bqKeyedUUIDMapper ("@halvane/keyed-uuid-mapper;1"): maps identifiers below 2^53 to UUID-shaped
// text and back under a secret 16-byte AES key, so an identifier can be shown or stored without
// revealing its value or order. The text is one AES-ECB block of the big-endian identifier and
// eight zero bytes; the zero padding and the range check reject foreign text. One object belongs
// to one thread.
#ifndef KELCOM_CONTAINERS_KEYEDUUIDMAPPER_H_
#define KELCOM_CONTAINERS_KEYEDUUIDMAPPER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

struct PK11SymKey;

class bqIKeyedUUIDMapper : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x02b5b8d9, 0x9c2f, 0x46c7, {0x87, 0xde, 0x13, 0xd2, 0x3b, 0x6e, 0xf1, 0x1a}})

  static constexpr uint64_t kMaxIdentifier = (uint64_t(1) << 53) - 1;

  // Sixteen random bytes from the operating system; empty and BQ_ERROR_FAILURE on failure.
  virtual bqresult GenerateKey(bqTArray<uint8_t>& aKey) = 0;
  // BQ_ERROR_INVALID_ARG unless 16 bytes (the previous key is kept); BQ_ERROR_NOT_AVAILABLE
  // without the security services.
  virtual bqresult Init(const bqTArray<uint8_t>& aKey) = 0;
  virtual bqresult ToUUID(uint64_t aIdentifier, bqACString& aText) = 0;
  virtual bqresult FromUUID(const bqACString& aText, uint64_t* aIdentifier) = 0;

 protected:
  ~bqIKeyedUUIDMapper() = default;
};

class bqKeyedUUIDMapper final : public bqIKeyedUUIDMapper {
  BQ_DECL_ISUPPORTS

 public:
  bqKeyedUUIDMapper() = default;

  bqresult GenerateKey(bqTArray<uint8_t>& aKey) override;
  bqresult Init(const bqTArray<uint8_t>& aKey) override;
  bqresult ToUUID(uint64_t aIdentifier, bqACString& aText) override;
  bqresult FromUUID(const bqACString& aText, uint64_t* aIdentifier) override;

 private:
  ~bqKeyedUUIDMapper();
  void FreeKey();

  PK11SymKey* mKey = nullptr;  // a chain of keys; all freed together
};

#define BQ_KEYEDUUIDMAPPER_CONTRACTID "@halvane/keyed-uuid-mapper;1"

#endif  // KELCOM_CONTAINERS_KEYEDUUIDMAPPER_H_
