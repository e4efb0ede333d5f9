/*
 * Carries one open registry handle, mKey, and runs Windows registry calls on it. Open and Create
 * fill the handle, while OpenChild and CreateChild hand out new objects with handles of their own.
 * Apart from Close, the other interface calls work on the held handle after BQ_ENSURE_KEY has
 * refused an empty one. The Write methods meet in SetValue, the one place that stores data.
 * Windows error codes are reduced to a few bqresult values.
 */
#include "kelcom/services/bqRegistryKey.h"

#include "kelcom/containers/bqCOMPtr.h"

using halvane::widget::RegistryKeyHandle;

BQ_IMPL_ISUPPORTS(bqRegistryKey, bqIWindowsRegKey)

namespace {

HKEY RootKey(uint32_t aRoot) { return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(aRoot)); }

// The name as zero-terminated wide text (the strings of the interface may be substrings).
class WideName {
 public:
  // The copy lives only as long as this object. Callers use a temporary inside the call's argument
  // list, which lasts until that full statement ends; a pointer from get() kept beyond it would
  // dangle.
  explicit WideName(const bqAString& aName) { mText.AssignString(aName); }
  const char16_t* get() const { return mText.get(); }

 private:
  bqString mText;
};

}  // namespace

// Returns from the calling method itself, before its out parameters are touched. The do/while
// makes the macro act as one statement.
#define BQ_ENSURE_KEY()               \
  do {                                \
    if (!mKey) {                      \
      return BQ_ERROR_NOT_INITIALIZED; \
    }                                 \
  } while (0)

bqresult bqRegistryKey::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqRegistryKey> key = new bqRegistryKey();
  return key->QueryInterface(aIID, aResult);
}

bqresult bqRegistryKey::Close() {
  mKey.Close();
  return BQ_OK;
}

// The old key is replaced before the result is tested, so a failed Open leaves the object without
// a key, and later reads answer BQ_ERROR_NOT_INITIALIZED.
bqresult bqRegistryKey::Open(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) {
  mKey = RegistryKeyHandle::Open(RootKey(aRootKey), WideName(aPath).get(), aMode);
  return mKey ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqRegistryKey::Create(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) {
  mKey = RegistryKeyHandle::Create(RootKey(aRootKey), WideName(aPath).get(), aMode);
  return mKey ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqRegistryKey::OpenChild(const bqAString& aPath, uint32_t aMode,
                                  bqIWindowsRegKey** aResult) {
  BQ_ENSURE_KEY();
  RegistryKeyHandle child = RegistryKeyHandle::Open(mKey.get(), WideName(aPath).get(), aMode);
  if (!child) {
    return BQ_ERROR_FAILURE;
  }
  // The new object takes over the child handle, and forget() passes its reference to the caller.
  // This object's own key stays open and unchanged.
  RefPtr<bqRegistryKey> key = new bqRegistryKey(std::move(child));
  *aResult = key.forget();
  return BQ_OK;
}

bqresult bqRegistryKey::CreateChild(const bqAString& aPath, uint32_t aMode,
                                    bqIWindowsRegKey** aResult) {
  BQ_ENSURE_KEY();
  RegistryKeyHandle child = RegistryKeyHandle::Create(mKey.get(), WideName(aPath).get(), aMode);
  if (!child) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqRegistryKey> key = new bqRegistryKey(std::move(child));
  *aResult = key.forget();
  return BQ_OK;
}

bqresult bqRegistryKey::GetChildCount(uint32_t* aCount) {
  BQ_ENSURE_KEY();
  DWORD count = 0;
  // The fifth argument receives the subkey count. A failed query is reported as zero with BQ_OK,
  // so zero does not prove that the key is empty.
  if (RegQueryInfoKeyW(mKey.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    count = 0;
  }
  *aCount = count;
  return BQ_OK;
}

bqresult bqRegistryKey::GetChildName(uint32_t aIndex, bqAString& aName) {
  BQ_ENSURE_KEY();
  // A key name has at most 255 characters, so 256 leaves room for the terminator. The length goes
  // in as the capacity and comes back without the terminator.
  constexpr DWORD kMaxName = 256;
  char16_t name[kMaxName];
  DWORD length = kMaxName;
  if (RegEnumKeyExW(mKey.get(), aIndex, reinterpret_cast<LPWSTR>(name), &length, nullptr, nullptr,
                    nullptr, nullptr) != ERROR_SUCCESS) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  aName.AssignChars(name, length);
  return BQ_OK;
}

// Tests by opening the child for reading, so a child that exists but refuses read access counts as
// absent.
bqresult bqRegistryKey::HasChild(const bqAString& aName, bool* aResult) {
  BQ_ENSURE_KEY();
  *aResult = bool(RegistryKeyHandle::Open(mKey.get(), WideName(aName).get(), ACCESS_READ));
  return BQ_OK;
}

bqresult bqRegistryKey::GetValueCount(uint32_t* aCount) {
  BQ_ENSURE_KEY();
  DWORD count = 0;
  // Here the count is wanted in the eighth argument, the number of values.
  if (RegQueryInfoKeyW(mKey.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    count = 0;
  }
  *aCount = count;
  return BQ_OK;
}

bqresult bqRegistryKey::GetValueName(uint32_t aIndex, bqAString& aName) {
  BQ_ENSURE_KEY();
  // Value names may reach 16383 characters plus a terminator, so the text is held in a string and
  // cut to the returned length afterwards.
  constexpr DWORD kMaxName = 16384;
  bqString name;
  name.SetLength(kMaxName);
  DWORD length = kMaxName;
  if (RegEnumValueW(mKey.get(), aIndex, reinterpret_cast<LPWSTR>(name.BeginWriting()), &length,
                    nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  name.SetLength(length);
  aName.AssignString(name);
  return BQ_OK;
}

bqresult bqRegistryKey::HasValue(const bqAString& aName, bool* aResult) {
  BQ_ENSURE_KEY();
  // A value stored with type REG_NONE is treated like a missing one.
  const std::optional<DWORD> type = mKey.ValueType(WideName(aName).get());
  *aResult = type && *type != REG_NONE;
  return BQ_OK;
}

// RegDeleteKeyW refuses a key that still has subkeys, so the caller must remove those first.
// Unlike RemoveValue, a child that is already gone is a failure here.
bqresult bqRegistryKey::RemoveChild(const bqAString& aName) {
  BQ_ENSURE_KEY();
  return RegDeleteKeyW(mKey.get(), reinterpret_cast<LPCWSTR>(WideName(aName).get())) ==
                 ERROR_SUCCESS
             ? BQ_OK
             : BQ_ERROR_FAILURE;
}

bqresult bqRegistryKey::RemoveValue(const bqAString& aName) {
  BQ_ENSURE_KEY();
  // A value that is already gone is what the caller wanted.
  (void)RegDeleteValueW(mKey.get(), reinterpret_cast<LPCWSTR>(WideName(aName).get()));
  return BQ_OK;
}

bqresult bqRegistryKey::GetValueType(const bqAString& aName, uint32_t* aType) {
  // A missing value is no error: it yields TYPE_NONE with BQ_OK.
  BQ_ENSURE_KEY();
  *aType = mKey.ValueType(WideName(aName).get()).value_or(TYPE_NONE);
  return BQ_OK;
}

bqresult bqRegistryKey::ReadStringValue(const bqAString& aName, bqAString& aValue) {
  BQ_ENSURE_KEY();
  std::optional<bqString> text =
      mKey.ReadString(WideName(aName).get(), RegistryKeyHandle::kAnyString);
  if (!text) {
    return BQ_ERROR_FAILURE;
  }
  aValue.AssignString(*text);
  return BQ_OK;
}

bqresult bqRegistryKey::ReadIntValue(const bqAString& aName, uint32_t* aValue) {
  BQ_ENSURE_KEY();
  const std::optional<uint32_t> value = mKey.ReadDword(WideName(aName).get());
  if (!value) {
    return BQ_ERROR_FAILURE;
  }
  *aValue = *value;
  return BQ_OK;
}

bqresult bqRegistryKey::ReadInt64Value(const bqAString& aName, uint64_t* aValue) {
  BQ_ENSURE_KEY();
  const std::optional<uint64_t> value = mKey.ReadQword(WideName(aName).get());
  if (!value) {
    return BQ_ERROR_FAILURE;
  }
  *aValue = *value;
  return BQ_OK;
}

bqresult bqRegistryKey::ReadBinaryValue(const bqAString& aName, bqACString& aValue) {
  BQ_ENSURE_KEY();
  bool outOfMemory = false;
  // Running out of memory is told apart from the other read failures, which all become
  // BQ_ERROR_FAILURE.
  if (!mKey.ReadBinary(WideName(aName).get(), aValue, &outOfMemory)) {
    return outOfMemory ? BQ_ERROR_OUT_OF_MEMORY : BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

// Does not check mKey itself; each Write method does so first.
bqresult bqRegistryKey::SetValue(const bqAString& aName, DWORD aType, const void* aData,
                                 size_t aSize) {
  // The registry takes a 32-bit size. Without this test a size of 4294967297 would be cut to 1 by
  // the DWORD cast.
  if (aSize > UINT32_MAX) {
    return BQ_ERROR_FAILURE;
  }
  return RegSetValueExW(mKey.get(), reinterpret_cast<LPCWSTR>(WideName(aName).get()), 0, aType,
                        static_cast<const BYTE*>(aData), DWORD(aSize)) == ERROR_SUCCESS
             ? BQ_OK
             : BQ_ERROR_FAILURE;
}

bqresult bqRegistryKey::WriteStringValue(const bqAString& aName, const bqAString& aValue) {
  BQ_ENSURE_KEY();
  const bqString text(aValue);  // terminated
  // The size of a REG_SZ is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 = 8.
  // Widening to size_t first keeps the sum from wrapping.
  return SetValue(aName, REG_SZ, text.get(), (size_t(text.Length()) + 1) * sizeof(char16_t));
}

bqresult bqRegistryKey::WriteIntValue(const bqAString& aName, uint32_t aValue) {
  BQ_ENSURE_KEY();
  return SetValue(aName, REG_DWORD, &aValue, sizeof(aValue));
}

bqresult bqRegistryKey::WriteInt64Value(const bqAString& aName, uint64_t aValue) {
  BQ_ENSURE_KEY();
  return SetValue(aName, REG_QWORD, &aValue, sizeof(aValue));
}

bqresult bqRegistryKey::WriteBinaryValue(const bqAString& aName, const bqACString& aValue) {
  BQ_ENSURE_KEY();
  // Raw bytes with no terminator added; an empty string stores a value of zero bytes.
  return SetValue(aName, REG_BINARY, aValue.BeginReading(), aValue.Length());
}
