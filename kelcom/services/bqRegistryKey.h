// bqRegistryKey: the registry-key component ("@halvane/windows-registry-key;1") over a
// RegistryKeyHandle. Holds no key or exactly one; Open and Create replace it. Not thread-safe:
// one object belongs to one thread.
#ifndef KELCOM_SERVICES_BQREGISTRYKEY_H_
#define KELCOM_SERVICES_BQREGISTRYKEY_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/RegistryKeyHandle.h"
#include "kelcom/services/bqIWindowsRegKey.h"

// Apart from Close, Open, Create and the static constructor, every public method needs a held key
// and answers BQ_ERROR_NOT_INITIALIZED without one. Enumeration is by index, so adding or removing
// entries between calls can shift what an index refers to.
class bqRegistryKey final : public bqIWindowsRegKey {
  BQ_DECL_ISUPPORTS

 public:
  // Makes an object with no key yet; the caller must Open or Create before reading or writing.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult Close() override;
  bqresult Open(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) override;
  bqresult Create(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) override;
  // The child's access comes from its own aMode, not from the mode this key was opened with. On
  // failure aResult is left unwritten.
  bqresult OpenChild(const bqAString& aPath, uint32_t aMode, bqIWindowsRegKey** aResult) override;
  bqresult CreateChild(const bqAString& aPath, uint32_t aMode,
                       bqIWindowsRegKey** aResult) override;
  bqresult GetChildCount(uint32_t* aCount) override;
  bqresult GetChildName(uint32_t aIndex, bqAString& aName) override;
  bqresult HasChild(const bqAString& aName, bool* aResult) override;
  bqresult GetValueCount(uint32_t* aCount) override;
  bqresult GetValueName(uint32_t aIndex, bqAString& aName) override;
  bqresult HasValue(const bqAString& aName, bool* aResult) override;
  bqresult RemoveChild(const bqAString& aName) override;
  bqresult RemoveValue(const bqAString& aName) override;
  bqresult GetValueType(const bqAString& aName, uint32_t* aType) override;
  bqresult ReadStringValue(const bqAString& aName, bqAString& aValue) override;
  bqresult ReadIntValue(const bqAString& aName, uint32_t* aValue) override;
  bqresult ReadInt64Value(const bqAString& aName, uint64_t* aValue) override;
  bqresult ReadBinaryValue(const bqAString& aName, bqACString& aValue) override;
  bqresult WriteStringValue(const bqAString& aName, const bqAString& aValue) override;
  bqresult WriteIntValue(const bqAString& aName, uint32_t aValue) override;
  bqresult WriteInt64Value(const bqAString& aName, uint64_t aValue) override;
  bqresult WriteBinaryValue(const bqAString& aName, const bqACString& aValue) override;

 private:
  bqRegistryKey() = default;
  // Used for children: the handle is moved in, so exactly one object owns it.
  explicit bqRegistryKey(halvane::widget::RegistryKeyHandle aKey) : mKey(std::move(aKey)) {}
  // Private, because the object ends through its reference count and not through a direct delete.
  ~bqRegistryKey() = default;

  // The shared end of the four Write methods; aSize is in bytes.
  bqresult SetValue(const bqAString& aName, DWORD aType, const void* aData, size_t aSize);

  halvane::widget::RegistryKeyHandle mKey;
};

#define BQ_WINDOWSREGKEY_CID                                                       \
  {                                                                                \
    0x4b367cd8, 0xb435, 0x43e3, { 0xb6, 0x38, 0x1f, 0x39, 0xa0, 0x4e, 0xa3, 0xb9 } \
  }

#endif  // KELCOM_SERVICES_BQREGISTRYKEY_H_
