// bqIWindowsRegKey: one open key of the Windows registry for script and engine code. Roots and
// modes are the Windows values and pass through unchanged (a mode may carry a WOW64_ view bit).
// Without an open key every operation but Close, Open and Create answers
// BQ_ERROR_NOT_INITIALIZED.
#ifndef KELCOM_SERVICES_BQIWINDOWSREGKEY_H_
#define KELCOM_SERVICES_BQIWINDOWSREGKEY_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

// The object is stateful: Open or Create gives it a key, and the child and value methods then work
// on that key. The protected, non-virtual destructor keeps outside code from deleting through this
// interface; references govern the lifetime.
class bqIWindowsRegKey : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2555b930, 0xd64f, 0x437e, {0x9b, 0xe7, 0x0a, 0x2c, 0xb2, 0x52, 0xc1, 0xf4}})

  static constexpr uint32_t ROOT_KEY_CLASSES_ROOT = 0x80000000;
  static constexpr uint32_t ROOT_KEY_CURRENT_USER = 0x80000001;
  static constexpr uint32_t ROOT_KEY_LOCAL_MACHINE = 0x80000002;
  // This bit is part of each combined mode below.
  static constexpr uint32_t ACCESS_BASIC = 0x20000;
  static constexpr uint32_t ACCESS_QUERY_VALUE = 0x1;
  static constexpr uint32_t ACCESS_SET_VALUE = 0x2;
  static constexpr uint32_t ACCESS_CREATE_SUB_KEY = 0x4;
  static constexpr uint32_t ACCESS_ENUMERATE_SUB_KEYS = 0x8;
  static constexpr uint32_t ACCESS_NOTIFY = 0x10;
  // Combines ACCESS_BASIC with query, enumerate and notify: 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019.
  static constexpr uint32_t ACCESS_READ = 0x20019;
  // Combines ACCESS_BASIC with set value and create sub key: 0x20000 | 0x2 | 0x4 = 0x20006. It has
  // no query bit, so it does not include reading values.
  static constexpr uint32_t ACCESS_WRITE = 0x20006;
  static constexpr uint32_t ACCESS_ALL = 0x2001F;
  // The view bits are ORed into an access mode: ACCESS_READ | WOW64_32 is 0x20219.
  static constexpr uint32_t WOW64_32 = 0x200;
  static constexpr uint32_t WOW64_64 = 0x100;
  static constexpr uint32_t TYPE_NONE = 0;
  static constexpr uint32_t TYPE_STRING = 1;
  static constexpr uint32_t TYPE_BINARY = 3;
  // Goes with the 32-bit ReadIntValue and WriteIntValue; TYPE_INT64 goes with the 64-bit pair.
  static constexpr uint32_t TYPE_INT = 4;
  static constexpr uint32_t TYPE_INT64 = 11;

  virtual bqresult Close() = 0;
  virtual bqresult Open(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) = 0;
  virtual bqresult Create(uint32_t aRootKey, const bqAString& aPath, uint32_t aMode) = 0;
  // There is no root parameter, because the path starts at the key this object has open.
  virtual bqresult OpenChild(const bqAString& aPath, uint32_t aMode,
                             bqIWindowsRegKey** aResult) = 0;
  virtual bqresult CreateChild(const bqAString& aPath, uint32_t aMode,
                               bqIWindowsRegKey** aResult) = 0;
  // Another process may change the registry between calls, so a loop over this count must still
  // handle BQ_ERROR_NOT_AVAILABLE from GetChildName.
  virtual bqresult GetChildCount(uint32_t* aCount) = 0;
  // BQ_ERROR_NOT_AVAILABLE past the last child or value.
  virtual bqresult GetChildName(uint32_t aIndex, bqAString& aName) = 0;
  virtual bqresult HasChild(const bqAString& aName, bool* aResult) = 0;
  virtual bqresult GetValueCount(uint32_t* aCount) = 0;
  virtual bqresult GetValueName(uint32_t aIndex, bqAString& aName) = 0;
  virtual bqresult HasValue(const bqAString& aName, bool* aResult) = 0;
  virtual bqresult RemoveChild(const bqAString& aName) = 0;
  virtual bqresult RemoveValue(const bqAString& aName) = 0;
  virtual bqresult GetValueType(const bqAString& aName, uint32_t* aType) = 0;
  virtual bqresult ReadStringValue(const bqAString& aName, bqAString& aValue) = 0;
  virtual bqresult ReadIntValue(const bqAString& aName, uint32_t* aValue) = 0;
  virtual bqresult ReadInt64Value(const bqAString& aName, uint64_t* aValue) = 0;
  // Raw bytes travel in the narrow string type, unlike text values, which use bqAString.
  virtual bqresult ReadBinaryValue(const bqAString& aName, bqACString& aValue) = 0;
  virtual bqresult WriteStringValue(const bqAString& aName, const bqAString& aValue) = 0;
  virtual bqresult WriteIntValue(const bqAString& aName, uint32_t aValue) = 0;
  virtual bqresult WriteInt64Value(const bqAString& aName, uint64_t aValue) = 0;
  virtual bqresult WriteBinaryValue(const bqAString& aName, const bqACString& aValue) = 0;

 protected:
  ~bqIWindowsRegKey() = default;
};

#define BQ_WINDOWSREGKEY_CONTRACTID "@halvane/windows-registry-key;1"

#endif  // KELCOM_SERVICES_BQIWINDOWSREGKEY_H_
