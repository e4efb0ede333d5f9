// The interface-information tables: for every scriptable interface its ID, name, parent, methods
// in virtual-slot order with the type of every parameter, and its constants. A build-time
// generator (GenInterfaceTables.py) compiles Interfaces.kelidl into constant tables that are read
// in place; nothing is parsed or allocated at run time.
//
//   const bqKELTInterfaceRecord* record = bqKELTInterfaceRecord::FindByID(bqIRunnable::kIID);
//   const bqKELTMethodRecord* method;
//   if (record && BQ_SUCCEEDED(record->LookupMethod(3, &method))) { ... }
#ifndef KELCOM_REFLECT_BQKELTINFO_H_
#define KELCOM_REFLECT_BQKELTINFO_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqID.h"

struct bqKELTTableSet;
struct bqKELTInterfaceRecord;

// A parameter or array element type: three bytes.
struct bqKELTType {
  enum Tag : uint8_t {
    Int8 = 0,
    Int16 = 1,
    Int32 = 2,
    Int64 = 3,
    Uint8 = 4,
    Uint16 = 5,
    Uint32 = 6,
    Uint64 = 7,
    Float = 8,
    Double = 9,
    Bool = 10,
    Char = 11,
    WideChar = 12,
    Void = 13,
    IDPointer = 14,
    CharPointer = 15,
    WideCharPointer = 16,
    Interface = 17,
    InterfaceByID = 18,
    LegacyArray = 19,
    SizedCharPointer = 20,
    SizedWideCharPointer = 21,
    DOMObject = 22,
    Promise = 23,
    UTF8String = 24,
    NarrowString = 25,
    WideString = 26,
    IDValue = 27,
    JSValue = 28,
    Array = 29,
  };
  static constexpr uint8_t kTagMask = 0x1f;
  static constexpr uint8_t kIn = 0x20;
  static constexpr uint8_t kOut = 0x40;
  static constexpr uint8_t kOptional = 0x80;

  uint8_t mTagAndFlags;
  uint8_t mData1;
  uint8_t mData2;

  Tag GetTag() const { return static_cast<Tag>(mTagAndFlags & kTagMask); }
  bool IsIn() const { return mTagAndFlags & kIn; }
  bool IsOut() const { return mTagAndFlags & kOut; }
  bool IsOptional() const { return mTagAndFlags & kOptional; }
  uint8_t Data1() const { return mData1; }
  uint8_t Data2() const { return mData2; }
  uint16_t Datum() const { return static_cast<uint16_t>(mData1 << 8 | mData2); }
  bool IsArithmetic() const { return GetTag() <= WideChar; }
  // Held by value (strings, IDs, script values, arrays): bits 3 and 4 of the tag both set.
  bool IsComplex() const { return (GetTag() & 0x18) == 0x18; }
  // Bytes a value of the type takes in an array or an argument's value storage.
  size_t ValueSize() const;
  // The argument holding the length (LegacyArray, the sized pointers) or the ID
  // (InterfaceByID).
  uint8_t ArgNum() const { return mData1; }

  // The record an Interface type designates in aTables, or null (datum 0 or past the count).
  const bqKELTInterfaceRecord* InterfaceRecordIn(const bqKELTTableSet& aTables) const;
  // The element type of a LegacyArray or Array.
  const bqKELTType& ElementTypeIn(const bqKELTTableSet& aTables) const;
  // The same, in the tables that hold this type (the engine's for a copy).
  const bqKELTInterfaceRecord* GetInterface() const;
  const bqKELTType& ElementType() const;
};
static_assert(sizeof(bqKELTType) == 3);

struct bqKELTMethodRecord {
  static constexpr uint8_t kGetter = 0x01;
  static constexpr uint8_t kSetter = 0x02;
  static constexpr uint8_t kScriptVisible = 0x04;
  static constexpr uint8_t kOptionalArgc = 0x08;
  static constexpr uint8_t kTakesContext = 0x10;
  static constexpr uint8_t kHasReturnValue = 0x20;
  static constexpr uint8_t kSymbolNamed = 0x40;

  uint32_t mName;  // string offset, or the well-known symbol code
  uint16_t mFirstParam;
  uint8_t mParamCount;  // the return value included
  uint8_t mFlags;

  const char* Name() const;
  uint8_t ParamCount() const { return mParamCount; }
  const bqKELTType& Param(uint8_t aIndex) const;
  bool IsGetter() const { return mFlags & kGetter; }
  bool IsSetter() const { return mFlags & kSetter; }
  bool IsScriptVisible() const { return mFlags & kScriptVisible; }
  bool WantsOptionalArgc() const { return mFlags & kOptionalArgc; }
  bool TakesContext() const { return mFlags & kTakesContext; }
  bool HasReturnValue() const { return mFlags & kHasReturnValue; }
  bool IsSymbolNamed() const { return mFlags & kSymbolNamed; }
  // The script name of a symbol-named method ("" for a code above 14).
  const char* WellKnownSymbolName() const;
  // Where the script context sits in the native argument list: 255 without one, 0 for an
  // accessor, else just before the return value.
  uint8_t ContextPosition() const;
};
static_assert(sizeof(bqKELTMethodRecord) == 8);

struct bqKELTConstantRecord {
  static constexpr uint32_t kSigned = 0x80000000u;
  uint32_t mNameAndSign;
  uint32_t mValue;

  const char* Name() const;
  bool IsSigned() const { return mNameAndSign & kSigned; }
};
static_assert(sizeof(bqKELTConstantRecord) == 8);

// A constant as scripts see it: an int32 when it fits (signed constants, unsigned ones below
// 2^31), else a double of the unsigned number.
struct bqKELTConstantValue {
  bool mIsDouble;
  int32_t mInt32;
  double mDouble;
};

struct bqKELTInterfaceRecord {
  static constexpr uint16_t kParentMask = 0x3fff;
  static constexpr uint16_t kNativeOnly = 0x4000;
  static constexpr uint16_t kMainProcessOnly = 0x8000;
  static constexpr uint16_t kFirstConstantMask = 0x3fff;
  static constexpr uint16_t kFunctionCallable = 0x4000;

  bqID mIID;
  uint32_t mName;
  uint16_t mParent;         // parent index + 1, and two flags
  uint16_t mFirstMethod;    // own methods
  uint16_t mFirstConstant;  // own constants, and a flag
  uint8_t mMethodCount;     // inherited ones included
  uint8_t mConstantCount;   // inherited ones included

  // Lookups in the engine's tables.
  static const bqKELTInterfaceRecord* FindByID(const bqID& aIID);
  static const bqKELTInterfaceRecord* FindByName(const char* aName);

  const bqID& IID() const { return mIID; }
  const char* Name() const;
  const bqKELTInterfaceRecord* Parent() const;
  uint16_t MethodCount() const { return mMethodCount; }
  uint16_t ConstantCount() const { return mConstantCount; }
  bool IsNativeOnly() const { return mParent & kNativeOnly; }
  bool IsMainProcessOnly() const { return mParent & kMainProcessOnly; }
  bool IsFunctionCallable() const { return mFirstConstant & kFunctionCallable; }
  // The position of this record in its table.
  uint16_t Index() const;

  // True when this interface or an ancestor has aIID.
  bool DerivesFrom(const bqID& aIID) const;
  // The method in virtual slot aIndex (inherited ones included); aIndex < MethodCount().
  const bqKELTMethodRecord& MethodRecordAt(uint16_t aIndex) const;
  // BQ_ERROR_FAILURE with null past the method count.
  bqresult LookupMethod(uint16_t aIndex, const bqKELTMethodRecord** aResult) const;
  const bqKELTConstantRecord& ConstantRecordAt(uint16_t aIndex) const;
  // The constant's value and a heap copy of its name (freed by the caller); BQ_ERROR_FAILURE
  // past the constant count, outputs untouched.
  bqresult ReadConstant(uint16_t aIndex, bqKELTConstantValue* aValue, char** aName) const;

  const bqKELTTableSet& Tables() const;
};
static_assert(sizeof(bqKELTInterfaceRecord) == 28);

// One compiled set of tables. The engine's set holds every interface of Interfaces.kelidl; tests
// generate sets of their own and register them so that their records resolve.
struct bqKELTTableSet {
  const bqKELTInterfaceRecord* mInterfaces;
  uint16_t mInterfaceCount;
  const bqKELTMethodRecord* mMethods;
  uint32_t mMethodCount;
  const bqKELTType* mParams;
  uint32_t mParamCount;
  const bqKELTType* mExtraTypes;
  uint32_t mExtraTypeCount;
  const bqKELTConstantRecord* mConstants;
  uint32_t mConstantCount;
  const char* mStrings;
  uint32_t mStringsSize;
  const uint16_t* mIDHashBases;    // 512
  const uint16_t* mNameHashBases;  // 512
  const uint16_t* mNameSlots;      // one per interface

  const bqKELTInterfaceRecord* FindByID(const bqID& aIID) const;
  const bqKELTInterfaceRecord* FindByName(const char* aName) const;

  // The engine's tables.
  static const bqKELTTableSet& Engine();
  // Adds a further set to those searched when a record looks for its tables; at most a few.
  static bool Register(const bqKELTTableSet* aTables);
};

namespace halvane::kelt {
// The 32-bit FNV-1a hash with a chosen offset basis.
uint32_t Fnv1a(const void* aData, size_t aLength, uint32_t aBasis = 0x811C9DC5u);
}  // namespace halvane::kelt

#endif  // KELCOM_REFLECT_BQKELTINFO_H_
