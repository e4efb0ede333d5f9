/*
 * Converts between a caller's variants and the store's owned values, and builds the errors those
 * conversions and the store report. A write goes through VariantToOwnedValue, which checks text
 * before it becomes a stored value; a read comes back through OwnedValueToVariant. Neither throws:
 * failure is a returned KVError, and an empty optional means success. The error carries its kind
 * plus the one detail that kind needs, and Text and ToResultCode later turn it into a message or a
 * code.
 */
#include "toolkit/components/kvstore/KVValues.h"

#include "kelcom/containers/ResultCodes.h"
#include "kelcom/strings/bqEncoding.h"
#include "storage/Variant.h"

namespace halvane::kvstore {

// The detail fields keep their defaults here, so a caller using a kind that has a detail must fill
// in the matching field itself.
KVError KVError::Of(Kind aKind) {
  KVError error;
  error.mKind = aKind;
  return error;
}

KVError KVError::FromStore(const vaulk::VaulkError& aError) {
  KVError error = Of(Store);
  error.mStore = aError;
  return error;
}

KVError KVError::FromUtf8(const vaulk::Utf8Error& aError) {
  KVError error = Of(ConvertBytes);
  error.mUtf8 = aError;
  return error;
}

KVError KVError::FromCode(bqresult aCode) {
  KVError error = Of(ResultCode);
  error.mCode = aCode;
  return error;
}

// Reads only the detail field that belongs to mKind, so a kind set without its detail prints that
// field's default.
std::string KVError::Text() const {
  switch (mKind) {
    case ConvertBytes: return "error converting string: " + mUtf8.Debug();
    case ConvertString: return "error converting string: FromUtf16Error(())";
    case Io: return "I/O error: " + mIo.Debug();
    case ResultCode: {
      bqCString name;
      ResultCodeToName(mCode, name);
      return "error result " + std::string(name.Data(), name.Length());
    }
    case LockPoisoned: return "poison error getting read/write lock";
    case Store: return "store error: " + mStore.Debug();
    case UnsupportedOwnedValue: return "unsupported owned value type";
    case UnexpectedValue: return "unexpected value";
    case UnsupportedVariant: return "unsupported variant type: " + std::to_string(mDataType);
  }
  return "unexpected";
}

// Only ResultCode passes its own code through. Conversion, I/O and store errors all fall to
// BQ_ERROR_FAILURE, so the cause survives only in Text().
bqresult KVError::ToResultCode() const {
  switch (mKind) {
    case ResultCode: return mCode;
    case LockPoisoned:
    case UnexpectedValue: return BQ_ERROR_UNEXPECTED;
    case UnsupportedOwnedValue:
    case UnsupportedVariant: return BQ_ERROR_NOT_IMPLEMENTED;
    default: return BQ_ERROR_FAILURE;
  }
}

std::optional<KVError> CheckUtf8(const std::string& aText) {
  if (auto bad = vaulk::CheckUtf8(aText)) return KVError::FromUtf8(*bad);
  return std::nullopt;
}

std::optional<KVError> VariantToOwnedValue(bqIVariant* aVariant, std::optional<OwnedValue>* aOut) {
  // Cleared first, so a failed getter or a void variant can't leave a value from an earlier call
  // behind.
  aOut->reset();
  const uint16_t type = aVariant->GetDataType();
  switch (type) {
    case bqIDataType::DATA_INT32: {
      int32_t value;
      // Widened to I64, so a 32-bit 7 is stored like a 64-bit 7 and reads back as an Int64Value.
      if (bqresult rv = aVariant->GetAsInt32(&value); BQ_FAILED(rv)) return KVError::FromCode(rv);
      *aOut = OwnedValue::I64(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_INT64: {
      int64_t value;
      if (bqresult rv = aVariant->GetAsInt64(&value); BQ_FAILED(rv)) return KVError::FromCode(rv);
      *aOut = OwnedValue::I64(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_DOUBLE: {
      double value;
      if (bqresult rv = aVariant->GetAsDouble(&value); BQ_FAILED(rv)) return KVError::FromCode(rv);
      *aOut = OwnedValue::F64(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_BOOL: {
      bool value;
      if (bqresult rv = aVariant->GetAsBool(&value); BQ_FAILED(rv)) return KVError::FromCode(rv);
      *aOut = OwnedValue::Bool(value);
      return std::nullopt;
    }
    // Success with *aOut empty: the caller must test the optional as well as the error.
    case bqIDataType::DATA_VOID:
    case bqIDataType::DATA_EMPTY_ARRAY:
    case bqIDataType::DATA_EMPTY: return std::nullopt;
    case bqIDataType::DATA_CHARS:
    case bqIDataType::DATA_SIZED_CHARS:
    case bqIDataType::DATA_UTF8_STRING:
    case bqIDataType::DATA_CSTRING: {
      bqCString text;
      if (bqresult rv = aVariant->GetAsAUTF8String(text); BQ_FAILED(rv)) {
        return KVError::FromCode(rv);
      }
      std::string bytes(text.Data(), text.Length());
      // Checked before the value is built, so bytes that aren't UTF-8 give ConvertBytes and are
      // never put in a Str.
      if (auto error = CheckUtf8(bytes)) return error;
      *aOut = OwnedValue::Str(bytes);
      return std::nullopt;
    }
    case bqIDataType::DATA_WCHARS:
    case bqIDataType::DATA_SIZED_WCHARS:
    case bqIDataType::DATA_ASTRING: {
      bqString text;
      if (bqresult rv = aVariant->GetAsAString(text); BQ_FAILED(rv)) return KVError::FromCode(rv);
      // Strict: an unpaired surrogate is an error, not a replacement character.
      const char16_t* units = text.Data();
      for (size_t i = 0; i < text.Length(); ++i) {
        const char16_t unit = units[i];
        // A high unit followed by a low one is a pair, and both are skipped: D83D DE00 passes.
        // D83D as the last unit fails the length test, and a DE00 with no high unit before it
        // fails the first range; both reach the error branch.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.Length() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
          ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
          return KVError::Of(KVError::ConvertString);
        }
      }
      AutoCStringFromUTF16 utf8(text);
      *aOut = OwnedValue::Str(std::string_view(utf8.Data(), utf8.Length()));
      return std::nullopt;
    }
    default: {
      KVError error = KVError::Of(KVError::UnsupportedVariant);
      error.mDataType = type;
      return error;
    }
  }
}

std::optional<KVError> OwnedValueToVariant(const OwnedValue& aValue, RefPtr<bqIVariant>* aOut) {
  switch (aValue.mType) {
    case vaulk::ValueType::Bool: *aOut = new storage::BooleanValue(aValue.mBool); break;
    case vaulk::ValueType::I64: *aOut = new storage::Int64Value(aValue.mI64); break;
    case vaulk::ValueType::F64: *aOut = new storage::DoubleValue(aValue.mF64); break;
    case vaulk::ValueType::Str: {
      bqString text;
      // The length is passed explicitly, so a NUL byte inside the text doesn't cut it short.
      AssignUtf8AsUtf16(text, std::span<const char>(aValue.mBytes.data(), aValue.mBytes.size()));
      *aOut = new storage::Utf16TextValue(text);
      break;
    }
    default: return KVError::Of(KVError::UnsupportedOwnedValue);
  }
  return std::nullopt;
}

RefPtr<bqIVariant> NewNullVariant() { return new storage::NullValue(); }
RefPtr<bqIVariant> NewBooleanVariant(bool aValue) { return new storage::BooleanValue(aValue); }

}  // namespace halvane::kvstore
