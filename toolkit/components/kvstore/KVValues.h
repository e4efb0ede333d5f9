// Values and errors of the key-value service over the Vaulk store: how a caller's variant becomes
// a stored value and back, and the error of every operation with the text that becomes the
// reject message and the result code an entry point returns when it fails at once.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_KVVALUES_H_
#define TOOLKIT_COMPONENTS_KVSTORE_KVVALUES_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqIVariant.h"
#include "storage/vaulk/VaulkError.h"
#include "storage/vaulk/VaulkValue.h"

namespace halvane::kvstore {

using OwnedValue = vaulk::Value;

struct KVError {
  enum Kind : uint8_t {
    ConvertBytes,
    ConvertString,
    Io,
    ResultCode,
    LockPoisoned,
    Store,
    UnsupportedOwnedValue,
    UnexpectedValue,
    UnsupportedVariant,
  };
  Kind mKind = UnexpectedValue;
  vaulk::Utf8Error mUtf8;
  vaulk::IoError mIo;
  bqresult mCode = BQ_OK;
  vaulk::VaulkError mStore;
  uint16_t mDataType = 0;

  static KVError Of(Kind aKind);
  static KVError FromStore(const vaulk::VaulkError& aError);
  static KVError FromUtf8(const vaulk::Utf8Error& aError);
  static KVError FromCode(bqresult aCode);

  // "store error: FileInvalid", "error converting string: Utf8Error { ... }", ...
  std::string Text() const;
  bqresult ToResultCode() const;
};

// The UTF-8 check of keys, bounds and names: ConvertBytes when aText is not UTF-8.
std::optional<KVError> CheckUtf8(const std::string& aText);

// No value (void and empty variants) leaves *aOut empty.
std::optional<KVError> VariantToOwnedValue(bqIVariant* aVariant, std::optional<OwnedValue>* aOut);
// Bool, I64, F64 and Str have variant forms; the others give UnsupportedOwnedValue.
std::optional<KVError> OwnedValueToVariant(const OwnedValue& aValue, RefPtr<bqIVariant>* aOut);
RefPtr<bqIVariant> NewNullVariant();
RefPtr<bqIVariant> NewBooleanVariant(bool aValue);

}  // namespace halvane::kvstore

#endif  // TOOLKIT_COMPONENTS_KVSTORE_KVVALUES_H_
