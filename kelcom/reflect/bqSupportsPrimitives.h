// Supports primitives: one plain value (number, character, bool, string or interface reference)
// boxed in a component, so that it can travel where only bqISupports references travel (arrays,
// enumerators, notifications, script calls). Each box answers its typed interface,
// bqISupportsPrimitive and bqISupports, and turns its value into text with ToString.
#ifndef KELCOM_REFLECT_BQSUPPORTSPRIMITIVES_H_
#define KELCOM_REFLECT_BQSUPPORTSPRIMITIVES_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

// Common base that lets a holder of some box ask GetType which value it carries and then query for
// the matching typed interface. GetData, SetData and ToString are declared on the typed interfaces
// instead, because their signatures differ from one to the next.
class bqISupportsPrimitive : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd0d4b136, 0x1dd1, 0x11b2, {0x93, 0x71, 0xf0, 0x72, 0x7e, 0xf8, 0x27, 0xc0}})

  static constexpr uint16_t TYPE_ID = 1;
  // The type constants are template arguments and the results of GetType, so their values are part
  // of the contract with callers that switch on them. Renumbering one changes what callers built
  // against the old value understand.
  static constexpr uint16_t TYPE_CSTRING = 2;
  static constexpr uint16_t TYPE_STRING = 3;
  static constexpr uint16_t TYPE_KTBOOL = 4;
  static constexpr uint16_t TYPE_KTUINT8 = 5;
  static constexpr uint16_t TYPE_KTUINT16 = 6;
  static constexpr uint16_t TYPE_KTUINT32 = 7;
  static constexpr uint16_t TYPE_KTUINT64 = 8;
  static constexpr uint16_t TYPE_KTTIME = 9;
  static constexpr uint16_t TYPE_CHAR = 10;
  static constexpr uint16_t TYPE_KTINT16 = 11;
  static constexpr uint16_t TYPE_KTINT32 = 12;
  static constexpr uint16_t TYPE_KTINT64 = 13;
  static constexpr uint16_t TYPE_FLOAT = 14;
  static constexpr uint16_t TYPE_DOUBLE = 15;
  // The value 16 is skipped, so the constants are not a gapless range and should not be used as
  // array indexes without allowing for that.
  static constexpr uint16_t TYPE_INTERFACE_POINTER = 17;

  // Tells which typed interface to ask for; for example TYPE_KTINT32 goes with bqISupportsKTInt32
  // and its int32_t.
  virtual bqresult GetType(uint16_t* aType) = 0;

 protected:
  // Protected and not virtual: a box cannot be deleted through this interface, so its lifetime
  // ends through Release in the concrete class.
  ~bqISupportsPrimitive() = default;
};

// The typed interfaces. ToString hands out a new terminated text that the caller frees.
#define BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(Name, ValueType, IID) \
  class Name : public bqISupportsPrimitive {                          \
   public:                                                            \
    BQ_DECLARE_STATIC_IID(IID)                                        \
    virtual bqresult GetData(ValueType* aData) = 0;                   \
    virtual bqresult SetData(ValueType aData) = 0;                    \
    virtual bqresult ToString(char** aResult) = 0;                    \
                                                                      \
   protected:                                                         \
    ~Name() = default;                                                \
  };

// Braces do not protect commas from the preprocessor, but parentheses do. Wrapping the eleven
// parts in this call lets an IID pass as one argument of the declaring macro, and it expands to
// the nested braces afterwards.
#define BQ_PRIMITIVE_IID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
  {                                                               \
    a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 }                   \
  }

// Each use creates one interface with its own IID. bqISupportsKTTime and bqISupportsKTInt64 share
// the value type int64_t, so the IID and the type constant are what keep a time apart from a plain
// number. An IID must stay unique and unchanged, or QueryInterface will answer with the wrong
// interface or none.
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTBool, bool,
                                        BQ_PRIMITIVE_IID(0xddc3b490, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTUint8, uint8_t,
                                        BQ_PRIMITIVE_IID(0xdec2e4e0, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTUint16, uint16_t,
                                        BQ_PRIMITIVE_IID(0xdfacb090, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTUint32, uint32_t,
                                        BQ_PRIMITIVE_IID(0xe01dc470, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTUint64, uint64_t,
                                        BQ_PRIMITIVE_IID(0xe13567c0, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTTime, int64_t,
                                        BQ_PRIMITIVE_IID(0xe2563630, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsChar, char,
                                        BQ_PRIMITIVE_IID(0xe2b05e40, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTInt16, int16_t,
                                        BQ_PRIMITIVE_IID(0xe30d94b0, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTInt32, int32_t,
                                        BQ_PRIMITIVE_IID(0xe36c5250, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsKTInt64, int64_t,
                                        BQ_PRIMITIVE_IID(0xe3cb0ff0, 0x4a1c, 0x11d3, 0x98, 0x90,
                                                         0x00, 0x60, 0x08, 0x96, 0x24, 0x22))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsFloat, float,
                                        BQ_PRIMITIVE_IID(0xabeaa390, 0x4ac0, 0x11d3, 0xba, 0xea,
                                                         0x00, 0x80, 0x5f, 0x8a, 0x5d, 0xd7))
BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE(bqISupportsDouble, double,
                                        BQ_PRIMITIVE_IID(0xb32523a0, 0x4ac0, 0x11d3, 0xba, 0xea,
                                                         0x00, 0x80, 0x5f, 0x8a, 0x5d, 0xd7))
#undef BQ_DECLARE_SUPPORTS_PRIMITIVE_INTERFACE

class bqISupportsCString : public bqISupportsPrimitive {
 public:
  // Two classes in this header answer this IID: one that stores its text and one that borrows it.
  // Holders of the interface cannot tell which they have until SetData refuses.
  BQ_DECLARE_STATIC_IID(BQ_PRIMITIVE_IID(0xd65ff270, 0x4a1c, 0x11d3, 0x98, 0x90, 0x00, 0x60, 0x08,
                                         0x96, 0x24, 0x22))
  virtual bqresult GetData(bqACString& aData) = 0;
  // May fail: the storing box reports out of memory and keeps its old text, and the borrowing box
  // returns BQ_ERROR_NOT_IMPLEMENTED.
  virtual bqresult SetData(const bqACString& aData) = 0;
  // The result is a new heap copy owned by the caller, independent of later changes to the box.
  virtual bqresult ToString(char** aResult) = 0;

 protected:
  ~bqISupportsCString() = default;
};

// Wide counterpart of bqISupportsCString. Its ToString returns char16_t text, so the two are not
// interchangeable even for code that wants nothing but the printed form.
class bqISupportsString : public bqISupportsPrimitive {
 public:
  BQ_DECLARE_STATIC_IID(BQ_PRIMITIVE_IID(0xd79dc970, 0x4a1c, 0x11d3, 0x98, 0x90, 0x00, 0x60, 0x08,
                                         0x96, 0x24, 0x22))
  virtual bqresult GetData(bqAString& aData) = 0;
  virtual bqresult SetData(const bqAString& aData) = 0;
  virtual bqresult ToString(char16_t** aResult) = 0;

 protected:
  ~bqISupportsString() = default;
};

// Boxes a reference to another component together with an optional IID. The two parts are set by
// separate calls, and a caller that wants them to agree has to set both.
class bqISupportsInterfacePointer : public bqISupportsPrimitive {
 public:
  BQ_DECLARE_STATIC_IID(BQ_PRIMITIVE_IID(0x995ea724, 0x1dd1, 0x11b2, 0x92, 0x11, 0xc2, 0x1b, 0xdd,
                                         0x3e, 0x7e, 0xd0))
  virtual bqresult GetData(bqISupports** aData) = 0;
  // The box takes its own reference, so the caller keeps the one it had. Null empties the box.
  virtual bqresult SetData(bqISupports* aData) = 0;
  // A new copy of the stored IID (the caller frees it), or null.
  virtual bqresult GetDataIID(bqIID** aIID) = 0;
  // The IID is copied, so the argument need not outlive the call. Null removes the stored one.
  virtual bqresult SetDataIID(const bqIID* aIID) = 0;
  // Gives a fixed text that says nothing about the object, so it cannot be used to compare two
  // boxes.
  virtual bqresult ToString(char** aResult) = 0;

 protected:
  ~bqISupportsInterfacePointer() = default;
};
#undef BQ_PRIMITIVE_IID

// ---- The classes ----

class bqSupportsCString final : public bqISupportsCString {
  // Declares the reference counting and interface query members that the BQ_IMPL_ISUPPORTS line
  // for this class defines in the source file; the interface lists must be kept in step with the
  // base class.
  BQ_DECL_ISUPPORTS

 public:
  static constexpr const char* kContractID = "@halvane/supports-cstring;1";
  bqSupportsCString() = default;
  bqresult GetType(uint16_t* aType) override;
  bqresult GetData(bqACString& aData) override;
  bqresult SetData(const bqACString& aData) override;
  bqresult ToString(char** aResult) override;

 private:
  // Private, so a box cannot live on the stack or be deleted from outside; it is created with new
  // and destroyed from its own Release.
  ~bqSupportsCString() = default;
  // The box's own text. SetData builds a full copy before it replaces this, so a failed set leaves
  // it unchanged.
  bqCString mData;
};

class bqSupportsString final : public bqISupportsString {
  // The count is the ordinary one, not the thread-safe kind that the bool and interface pointer
  // boxes declare, so references should stay on one thread.
  BQ_DECL_ISUPPORTS

 public:
  static constexpr const char* kContractID = "@halvane/supports-string;1";
  bqSupportsString() = default;
  bqresult GetType(uint16_t* aType) override;
  bqresult GetData(bqAString& aData) override;
  bqresult SetData(const bqAString& aData) override;
  bqresult ToString(char16_t** aResult) override;

 private:
  ~bqSupportsString() = default;
  bqString mData;
};

// The boxes of one number, bool or character. Interface is the typed interface, CountType the
// reference count and kType the bqISupportsPrimitive type constant.
template <class Interface, class ValueType, class CountType, uint16_t kType>
class bqSupportsScalar final : public Interface {
  // The count type comes from the template argument, which makes thread safety a per-alias choice:
  // the bool alias passes ThreadSafeAutoRefCnt and the other aliases pass bqAutoRefCnt.
  BQ_DECL_ISUPPORTS_WITH_(CountType)

 public:
  bqSupportsScalar() = default;
  // Answers from the template argument, not from ValueType, since two aliases can store the same
  // C++ type.
  bqresult GetType(uint16_t* aType) override {
    *aType = kType;
    return BQ_OK;
  }
  // Writes through aData without a null check, so the caller must pass a real address; the same
  // holds for GetType above.
  bqresult GetData(ValueType* aData) override {
    *aData = mData;
    return BQ_OK;
  }
  // The value is stored as given, with no conversion or range check. A wider argument has already
  // been narrowed by the compiler when it gets here.
  bqresult SetData(ValueType aData) override {
    mData = aData;
    return BQ_OK;
  }
  // Defined in the source file, so an alias works only if that file also instantiates the same
  // template arguments.
  bqresult ToString(char** aResult) override;

 private:
  ~bqSupportsScalar() = default;
  // The braces zero the value, so a new box reads as 0, false or the zero character before the
  // first SetData.
  ValueType mData{};
};

using bqSupportsKTBool = bqSupportsScalar<bqISupportsKTBool, bool, ThreadSafeAutoRefCnt,
                                          bqISupportsPrimitive::TYPE_KTBOOL>;
using bqSupportsKTUint8 =
    bqSupportsScalar<bqISupportsKTUint8, uint8_t, bqAutoRefCnt, bqISupportsPrimitive::TYPE_KTUINT8>;
using bqSupportsKTUint16 = bqSupportsScalar<bqISupportsKTUint16, uint16_t, bqAutoRefCnt,
                                            bqISupportsPrimitive::TYPE_KTUINT16>;
using bqSupportsKTUint32 = bqSupportsScalar<bqISupportsKTUint32, uint32_t, bqAutoRefCnt,
                                            bqISupportsPrimitive::TYPE_KTUINT32>;
using bqSupportsKTUint64 = bqSupportsScalar<bqISupportsKTUint64, uint64_t, bqAutoRefCnt,
                                            bqISupportsPrimitive::TYPE_KTUINT64>;
using bqSupportsKTTime =
    bqSupportsScalar<bqISupportsKTTime, int64_t, bqAutoRefCnt, bqISupportsPrimitive::TYPE_KTTIME>;
using bqSupportsChar =
    bqSupportsScalar<bqISupportsChar, char, bqAutoRefCnt, bqISupportsPrimitive::TYPE_CHAR>;
using bqSupportsKTInt16 =
    bqSupportsScalar<bqISupportsKTInt16, int16_t, bqAutoRefCnt, bqISupportsPrimitive::TYPE_KTINT16>;
using bqSupportsKTInt32 =
    bqSupportsScalar<bqISupportsKTInt32, int32_t, bqAutoRefCnt, bqISupportsPrimitive::TYPE_KTINT32>;
using bqSupportsKTInt64 =
    bqSupportsScalar<bqISupportsKTInt64, int64_t, bqAutoRefCnt, bqISupportsPrimitive::TYPE_KTINT64>;
using bqSupportsFloat =
    bqSupportsScalar<bqISupportsFloat, float, bqAutoRefCnt, bqISupportsPrimitive::TYPE_FLOAT>;
using bqSupportsDouble =
    bqSupportsScalar<bqISupportsDouble, double, bqAutoRefCnt, bqISupportsPrimitive::TYPE_DOUBLE>;

class bqSupportsInterfacePointer final : public bqISupportsInterfacePointer {
  // Only the reference count is thread-safe. mData and mIID are changed without a lock, so the box
  // must not be set on one thread while another reads it.
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr const char* kContractID = "@halvane/supports-interface-pointer;1";
  bqSupportsInterfacePointer() = default;
  bqresult GetType(uint16_t* aType) override;
  bqresult GetData(bqISupports** aData) override;
  bqresult SetData(bqISupports* aData) override;
  bqresult GetDataIID(bqIID** aIID) override;
  bqresult SetDataIID(const bqIID* aIID) override;
  bqresult ToString(char** aResult) override;

 private:
  // Written out, unlike the defaulted destructors of the other boxes, because both members are raw
  // pointers that must be given back by hand.
  ~bqSupportsInterfacePointer();
  bqISupports* mData = nullptr;  // owned reference
  bqIID* mIID = nullptr;         // owned heap copy
};

// A supports C string over characters it borrows: they must outlive it. The category
// manager's entry enumeration hands these out.
class bqSupportsDependentCString final : public bqISupportsCString {
  BQ_DECL_ISUPPORTS

 public:
  // Stores no copy of the characters, so passing the buffer of a temporary string would leave the
  // box pointing at freed memory.
  explicit bqSupportsDependentCString(const char* aText);
  bqresult GetType(uint16_t* aType) override;
  bqresult GetData(bqACString& aData) override;
  bqresult SetData(const bqACString& aData) override;
  bqresult ToString(char** aResult) override;

 private:
  ~bqSupportsDependentCString() = default;
  // Refers to the constructor's characters. If their owner changes or frees them, later GetData
  // and ToString calls see that.
  bqDependentCString mData;
};

#endif  // KELCOM_REFLECT_BQSUPPORTSPRIMITIVES_H_
