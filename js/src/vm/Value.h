// JS::Value: one 64-bit word holding a double, or a tag in the high 17 bits and a 47-bit payload
// (int32, boolean, undefined, null, magic, string, symbol, private GC thing, BigInt, object).
// Only the forms the runtime core needs so far are spelled out here.
#ifndef JS_SRC_VM_VALUE_H_
#define JS_SRC_VM_VALUE_H_

#include <stdint.h>
#include <string.h>

class JSString;
class JSObject;

namespace JS {

class Symbol;

class Value {
 public:
  static constexpr uint64_t kTagShift = 47;
  static constexpr uint64_t kPayloadMask = (uint64_t(1) << kTagShift) - 1;
  enum Tag : uint64_t {
    Int32 = 0x1FFF1,
    Boolean = 0x1FFF2,
    Undefined = 0x1FFF3,
    Null = 0x1FFF4,
    Magic = 0x1FFF5,
    String = 0x1FFF6,
    SymbolTag = 0x1FFF7,
    PrivateGCThing = 0x1FFF8,
    BigInt = 0x1FFF9,
    Object = 0x1FFFC,
  };

  constexpr Value() : mBits(uint64_t(Undefined) << kTagShift) {}

  static Value FromRawBits(uint64_t aBits) {
    Value v;
    v.mBits = aBits;
    return v;
  }
  static Value Tagged(Tag aTag, uint64_t aPayload) {
    return FromRawBits((uint64_t(aTag) << kTagShift) | (aPayload & kPayloadMask));
  }

  uint64_t AsRawBits() const { return mBits; }
  uint64_t TagBits() const { return mBits >> kTagShift; }
  bool IsDouble() const { return mBits < 0xFFF8800000000000ull; }
  bool IsUndefined() const { return TagBits() == Undefined; }
  bool IsNull() const { return TagBits() == Null; }
  bool IsInt32() const { return TagBits() == Int32; }
  bool IsString() const { return TagBits() == String; }
  bool IsSymbol() const { return TagBits() == SymbolTag; }
  bool IsObject() const { return TagBits() == Object; }
  bool IsPrivateGCThing() const { return TagBits() == PrivateGCThing; }
  bool IsBoolean() const { return TagBits() == Boolean; }
  bool IsBigInt() const { return TagBits() == BigInt; }
  bool IsMagic() const { return TagBits() == Magic; }
  bool IsNumber() const { return IsDouble() || IsInt32(); }
  bool IsNullOrUndefined() const { return IsNull() || IsUndefined(); }
  bool IsPrimitive() const { return !IsObject(); }

  int32_t ToInt32() const { return int32_t(uint32_t(mBits)); }
  bool ToBoolean() const { return (mBits & kPayloadMask) != 0; }
  double ToDouble() const {
    double d;
    memcpy(&d, &mBits, sizeof d);
    return d;
  }
  // An int32 or a double as a double.
  double ToNumber() const { return IsInt32() ? double(ToInt32()) : ToDouble(); }
  JSString* ToString() const { return reinterpret_cast<JSString*>(mBits & kPayloadMask); }
  Symbol* ToSymbol() const { return reinterpret_cast<Symbol*>(mBits & kPayloadMask); }
  JSObject* ToObjectOrNull() const { return reinterpret_cast<JSObject*>(mBits & kPayloadMask); }
  void* ToPrivateGCThing() const { return reinterpret_cast<void*>(mBits & kPayloadMask); }

  bool operator==(const Value& aOther) const { return mBits == aOther.mBits; }
  bool operator!=(const Value& aOther) const { return mBits != aOther.mBits; }

 private:
  uint64_t mBits;
};

inline Value UndefinedValue() { return Value(); }
inline Value NullValue() { return Value::Tagged(Value::Null, 0); }
inline Value Int32Value(int32_t aValue) { return Value::Tagged(Value::Int32, uint32_t(aValue)); }
inline Value BooleanValue(bool aValue) { return Value::Tagged(Value::Boolean, aValue ? 1 : 0); }
inline Value StringValue(JSString* aString) {
  return Value::Tagged(Value::String, uint64_t(uintptr_t(aString)));
}
inline Value SymbolValue(Symbol* aSymbol) {
  return Value::Tagged(Value::SymbolTag, uint64_t(uintptr_t(aSymbol)));
}
inline Value ObjectValue(JSObject* aObject) {
  return Value::Tagged(Value::Object, uint64_t(uintptr_t(aObject)));
}
inline Value PrivateGCThingValue(void* aThing) {
  return Value::Tagged(Value::PrivateGCThing, uint64_t(uintptr_t(aThing)));
}

}  // namespace JS

namespace js {

// The reasons that magic values carry in their low 32 bits: stack markers of the interpreter
// and the uninitialized state of lexical bindings.
enum class MagicReason : uint32_t {
  ArrayHole = 0,
  NoIterValue = 1,
  GeneratorClosing = 2,
  IsConstructing = 5,
  // A binding of a debugger placeholder environment whose value was not kept.
  OptimizedOut = 9,
  UninitializedLexical = 10,
  // The cause slot of an error made without a cause.
  ErrorWithoutCause = 14,
};
inline JS::Value MagicValue(MagicReason aReason) {
  return JS::Value::Tagged(JS::Value::Magic, uint32_t(aReason));
}
inline MagicReason WhyMagic(const JS::Value& aValue) {
  return MagicReason(uint32_t(aValue.AsRawBits()));
}
// The magic value of a lexical binding before its initialisation, also the unset this of a
// derived-class constructor.
inline JS::Value UninitializedLexicalValue() {
  return MagicValue(MagicReason::UninitializedLexical);
}
// The this slot of a native called as a constructor holds this magic value.
constexpr uint32_t kMagicIsConstructing = uint32_t(MagicReason::IsConstructing);
inline JS::Value IsConstructingValue() { return MagicValue(MagicReason::IsConstructing); }
inline bool IsConstructingMagic(const JS::Value& aValue) { return aValue == IsConstructingValue(); }

}  // namespace js

#endif  // JS_SRC_VM_VALUE_H_
