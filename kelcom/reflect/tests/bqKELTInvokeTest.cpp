/*
 * Tests two opposite conversions between C++ virtual calls and arrays of typed values.
 * BQ_CallMethodByIndex takes a slot number and an argument array and makes the native call, which
 * the Shapes class records; a forwarding stub receives a native call and hands its target the
 * slot, the method record and an array of values, which RecordingTarget keeps. Both depend on the
 * platform's rules for which arguments travel in registers and which on the stack, so the
 * signatures are chosen to overflow the registers. The last section calls real engine classes
 * through slots looked up by name, proving that tables and virtual tables agree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqKELTInvoke.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIRunnable.h"

// Only pointers to this type are passed around here and none is dereferenced, so a forward
// declaration is enough.
struct JSContext;
extern const bqKELTTableSet kKELTTestTables;

// The native face of bqITestShapes in TestInterfaces.kelidl, slot by slot. It has external
// linkage so that the compiler cannot know every implementation and bind calls through a stub
// to one of them.
class bqITestShapes : public bqISupports {
 public:
  // Has to equal the ID in the test tables: a forwarding stub compares requested IDs with the one
  // in its record, and the identity test below asks for this constant and expects to get the stub
  // back.
  BQ_DECLARE_STATIC_IID(
      {0xc5c2bfb6, 0xd390, 0x475c, {0x9e, 0x7b, 0xea, 0xa0, 0xc3, 0x11, 0xa0, 0x99}})
  virtual bqresult Ints(int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                        uint64_t) = 0;
  // Declaration order decides the slot. After the three of bqISupports, Ints is 3, this is 4, and
  // so on up to Bools at 10. The tests use those numbers directly, so inserting or moving a
  // virtual function here would send their calls to the wrong method.
  virtual bqresult Floats(float, double, float, double, float, double, float, double, float,
                          double) = 0;
  // References and out parameters travel as addresses, exactly like pointers. That is why the
  // invoker test marks the ID, the string and both out parameters with kByAddress.
  virtual bqresult Mixed(bool, char, char16_t, const char*, const char16_t*, bqISupports*, double,
                         const bqID&, const bqAString&, int32_t*, char**) = 0;
  // Fourteen integers cannot all fit in registers, so most of them test how 32-bit values are laid
  // out in stack slots.
  virtual bqresult Fourteen(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) = 0;
  // This method and the next two place the context first, before the return value, and last with
  // no return value. The stub has to leave it out of the values it reports in each case.
  virtual bqresult GetContextual(JSContext*, int32_t*) = 0;
  virtual bqresult WithContext(int32_t, JSContext*, int32_t*) = 0;
  virtual bqresult Tail(int32_t, JSContext*) = 0;
  virtual bqresult Bools(bool, bool, bool, bool, bool, bool, bool) = 0;
};

namespace {

using Type = bqKELTType;

constexpr bqID kSomeID = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// Returned by the test callees, so finding it at the caller shows that the result word passes
// through unchanged. BQ_OK could not prove that, since it might also come from the layer in
// between.
constexpr bqresult kDistinctResult = bqresult(0x80460042u);

// Supplies a real object whose address can be passed as an interface argument. The private
// destructor keeps it on the heap, where its reference count decides when it is destroyed.
class Counted final : public bqISupports {
  BQ_DECL_ISUPPORTS
 private:
  ~Counted() = default;
};
BQ_IMPL_ISUPPORTS(Counted, bqISupports)

// A native implementation that writes down what each call received.
class Shapes final : public bqITestShapes {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Ints(int8_t a, int16_t b, int32_t c, int64_t d, uint8_t e, uint16_t f, uint32_t g,
                uint64_t h) override {
    // std::to_string promotes the 8-bit values to int, so they appear as numbers and not as
    // characters. Text makes signedness visible too: the byte 0xFB reads as -5 when signed and as
    // 251 when not.
    mText = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
            std::to_string(d) + " " + std::to_string(e) + " " + std::to_string(f) + " " +
            std::to_string(g) + " " + std::to_string(h);
    return kDistinctResult;
  }
  bqresult Floats(float a, double b, float c, double d, float e, double f, float g, double h,
                  float i, double j) override {
    // Widening a float to double is exact, so the test can compare the stored values for equality.
    mDoubles = {a, b, c, d, e, f, g, h, i, j};
    return BQ_OK;
  }
  bqresult Mixed(bool aBool, char aChar, char16_t aWide, const char* aText, const char16_t* aWText,
                 bqISupports* aObject, double aDouble, const bqID& aID, const bqAString& aString,
                 int32_t* aOut, char** aRetval) override {
    // Appending aChar adds the character itself, while the cast to int prints the wide character
    // as its code. Only the length of the string argument is kept, which is enough to show that a
    // usable string object arrived.
    mText = std::string(aBool ? "true" : "false") + " " + aChar + " " + std::to_string(int(aWide)) +
            " " + aText + " " + std::to_string(aWText[0]) + " " + std::to_string(aDouble) + " " +
            std::to_string(aString.Length());
    // A plain pointer without a reference, kept to compare identity only. The caller has to hold
    // the object for as long as the pointer is used.
    mObject = aObject;
    // Copied because the reference points into the caller's argument storage.
    mID = aID;
    *aOut = -77;
    *aRetval = strdup("made");
    // The string made by strdup now belongs to the caller, which has to free it.
    return BQ_OK;
  }
  bqresult Fourteen(int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                    int32_t a6, int32_t a7, int32_t a8, int32_t a9, int32_t a10, int32_t a11,
                    int32_t a12, int32_t a13) override {
    mInts = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
    return BQ_OK;
  }
  // The tests that use Shapes do not call this method or the three after it; the stub tests cover
  // those signatures through RecordingTarget. An error result makes an unexpected call noticeable.
  bqresult GetContextual(JSContext*, int32_t*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult WithContext(int32_t, JSContext*, int32_t*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult Tail(int32_t, JSContext*) override { return BQ_ERROR_UNEXPECTED; }
  bqresult Bools(bool, bool, bool, bool, bool, bool, bool) override { return BQ_ERROR_UNEXPECTED; }

  std::string mText;
  std::vector<double> mDoubles;
  std::vector<int32_t> mInts;
  bqISupports* mObject = nullptr;
  bqID mID = {};

 private:
  ~Shapes() = default;
};
BQ_IMPL_ISUPPORTS(Shapes, bqITestShapes)

bqKELTCallArgument Arg(uint8_t aTag, uint64_t aBits, uint8_t aFlags = 0) {
  bqKELTCallArgument argument;
  memset(&argument, 0xAB, sizeof(argument));  // bytes past a value's width stay junk
  // Writes 8 bytes whatever the type, with the value in the lowest ones on a little-endian
  // machine. Arg(Type::Int8, uint8_t(-5)) stores 0xFB followed by seven zero bytes, so the invoker
  // has to take just the width that the tag names. A 16-byte value does not fit in aBits and is
  // written into mVal by the test afterwards.
  memcpy(&argument.mVal, &aBits, sizeof(aBits));
  argument.mType = {aTag, 0, 0};
  argument.mFlags = aFlags;
  return argument;
}

// Serves for narrow and wide text alike, because the invoker passes a pointer as one word and does
// not look at what it points to.
bqKELTCallArgument Pointer(const void* aPointer) {
  return Arg(Type::CharPointer, reinterpret_cast<uintptr_t>(aPointer));
}

// Stores the 32-bit pattern in the low half of the value: 1.5f becomes 0x3FC00000. Widening it to
// a double first would place different bits there, and the callee would read a wrong float.
bqKELTCallArgument FloatArg(float aValue) {
  uint32_t bits;
  memcpy(&bits, &aValue, sizeof(bits));
  bqKELTCallArgument argument = Arg(Type::Float, 0);
  memcpy(&argument.mVal, &bits, sizeof(bits));
  return argument;
}

bqKELTCallArgument DoubleArg(double aValue) {
  uint64_t bits;
  // Copies the bits because a conversion would change the value: uint64_t(2.25) is 2.
  memcpy(&bits, &aValue, sizeof(bits));
  return Arg(Type::Double, bits);
}

TEST(CallMethodByIndex, WithoutArgumentsPassesOnlyTheObject) {
  RefPtr<Shapes> object = new Shapes();
  // Slot 1 is AddRef: its count comes back as the result word.
  EXPECT_EQ(static_cast<uint32_t>(BQ_CallMethodByIndex(object.get(), 1, 0, nullptr)), 2u);
  // Slot 2 is Release. It takes back the reference that the AddRef call above added, so the count
  // returns from 2 to 1 and the RefPtr still owns the object.
  EXPECT_EQ(static_cast<uint32_t>(BQ_CallMethodByIndex(object.get(), 2, 0, nullptr)), 1u);
}

TEST(CallMethodByIndex, IntegersOfEveryWidth) {
  RefPtr<Shapes> object = new Shapes();
  // Negative values go through the unsigned type of their own width, which leaves the bits above
  // it zero: uint16_t(-30000) is 35536. The callee sees -30000 again only if it receives those 16
  // bits as a signed value.
  bqKELTCallArgument args[] = {
      Arg(Type::Int8, uint8_t(-5)),
      Arg(Type::Int16, uint16_t(-30000)),
      Arg(Type::Int32, uint32_t(-2000000000)),
      Arg(Type::Int64, uint64_t(-9000000000000000000ll)),
      Arg(Type::Uint8, 250),
      Arg(Type::Uint16, 65000),
      Arg(Type::Uint32, 4000000000u),
      Arg(Type::Uint64, 18000000000000000000ull),
  };
  // Slot 3 is Ints. Together with the object pointer there are nine integer words to pass, more
  // than the integer registers can hold, so the last arguments are passed on the stack.
  EXPECT_EQ(BQ_CallMethodByIndex(object.get(), 3, 8, args), kDistinctResult);
  EXPECT_EQ(object->mText,
            "-5 -30000 -2000000000 -9000000000000000000 250 65000 4000000000 "
            "18000000000000000000");
}

TEST(CallMethodByIndex, FloatsAndDoublesBeyondTheRegisters) {
  RefPtr<Shapes> object = new Shapes();
  // Floats and doubles alternate, so a value passed in the wrong width is noticed. 4e100 and
  // 1e-300 lie outside the range of a float and could not survive being narrowed to one.
  bqKELTCallArgument args[] = {FloatArg(1.5f),  DoubleArg(2.25),  FloatArg(-3.5f), DoubleArg(4e100),
                               FloatArg(5.0f),  DoubleArg(6.5),   FloatArg(7.25f), DoubleArg(-8.0),
                               FloatArg(9.75f), DoubleArg(1e-300)};
  ASSERT_EQ(BQ_CallMethodByIndex(object.get(), 4, 10, args), BQ_OK);
  // The first eight values fill the vector registers and the last two, 9.75 and 1e-300, go to the
  // stack. The object pointer uses an integer register and takes none of the eight.
  EXPECT_EQ(object->mDoubles,
            (std::vector<double>{1.5, 2.25, -3.5, 4e100, 5.0, 6.5, 7.25, -8.0, 9.75, 1e-300}));
}

TEST(CallMethodByIndex, MixedTypesStringsInterfacesAndOutParameters) {
  RefPtr<Shapes> object = new Shapes();
  RefPtr<Counted> other = new Counted();
  static const char16_t kWide[] = u"\u20ac";
  // An argument marked kByAddress is passed as the address of its own mVal. For the ID and the
  // string this forms the reference that Mixed expects; for the last two it makes mVal the
  // variable that the callee writes its result into.
  bqKELTCallArgument args[11] = {
      Arg(Type::Bool, 1),
      Arg(Type::Char, 'Z'),
      Arg(Type::WideChar, 0x263A),
      Pointer("text"),
      Pointer(kWide),
      Arg(Type::Interface, reinterpret_cast<uintptr_t>(other.get())),
      DoubleArg(0.5),
      Arg(Type::IDValue, 0, bqKELTCallArgument::kByAddress),
      Arg(Type::WideString, 0, bqKELTCallArgument::kByAddress),
      Arg(Type::Int32, 0, bqKELTCallArgument::kByAddress),
      Arg(Type::CharPointer, 0, bqKELTCallArgument::kByAddress),
  };
  // The ID is 16 bytes long, twice what Arg can take in aBits, so it is copied into the value
  // directly.
  memcpy(&args[7].mVal, &kSomeID, sizeof(kSomeID));
  // Builds a live string object inside the argument's storage, since the callee gets the address
  // of mVal as its string reference.
  bqString* text = new (&args[8].mVal) bqString(u"four");
  ASSERT_EQ(BQ_CallMethodByIndex(object.get(), 5, 11, args), BQ_OK);
  // The argument array knows nothing of the string placed in it, so its destructor has to be run
  // by hand. It must come after the call, which reads the string.
  text->~bqString();
  // The wide character 0x263A prints as 9786, the first unit of the wide text, 0x20AC, as 8364,
  // and 0.5 with the six decimals of std::to_string. The final 4 is the length of "four".
  EXPECT_EQ(object->mText, "true Z 9786 text 8364 0.500000 4");
  EXPECT_EQ(object->mObject, other.get());
  EXPECT_EQ(object->mID, kSomeID);
  EXPECT_EQ(args[9].mVal.i32, -77);
  // Fatal because the text is read and then freed below. The pointer was written straight into the
  // argument by the callee.
  ASSERT_NE(args[10].mVal.p, nullptr);
  EXPECT_STREQ(static_cast<char*>(args[10].mVal.p), "made");
  free(args[10].mVal.p);
}

TEST(CallMethodByIndex, QueryInterfaceBySlot) {
  RefPtr<Shapes> object = new Shapes();
  bqKELTCallArgument args[] = {
      Arg(Type::IDValue, 0, bqKELTCallArgument::kByAddress),
      Arg(Type::InterfaceByID, 0, bqKELTCallArgument::kByAddress),
  };
  // Slot 0 is QueryInterface. Its ID parameter is a reference and its result a pointer to a
  // pointer, so both arguments are passed by address.
  memcpy(&args[0].mVal, &bqISupports::kIID, sizeof(bqID));
  ASSERT_EQ(BQ_CallMethodByIndex(object.get(), 0, 2, args), BQ_OK);
  EXPECT_EQ(args[1].mVal.p, static_cast<bqISupports*>(object.get()));
  // A successful QueryInterface adds a reference, and the raw pointer in args[1] will not release
  // it.
  object->Release();
  // Uses the same arguments again with an ID that Shapes does not implement. The call fails, so
  // there is no reference to give back this time.
  memcpy(&args[0].mVal, &kSomeID, sizeof(bqID));
  EXPECT_EQ(BQ_CallMethodByIndex(object.get(), 0, 2, args), BQ_NOINTERFACE);
}

// ---- Forwarding stubs ----

// A stub target that keeps every call it receives.
class RecordingTarget final : public bqIStubTarget {
  BQ_DECL_ISUPPORTS

 public:
  // One received call. The method pointer refers to a record in the tables, while the values are
  // copied out of the array passed to CallMethod, so they can be examined after it returns.
  // Pointers among them still refer to the caller's variables.
  struct Call {
    uint16_t mIndex;
    const bqKELTMethodRecord* mMethod;
    std::vector<bqKELTCallValue> mValues;
  };

  bqresult CallMethod(uint16_t aMethodIndex, const bqKELTMethodRecord* aMethod,
                      bqKELTCallValue* aParams) override {
    mCalls.push_back({aMethodIndex, aMethod, {aParams, aParams + aMethod->ParamCount()}});
    // The count is tested first because a method without parameters has no last one: 0 - 1 would
    // ask for parameter -1. An out parameter's value is the address given by the caller, so
    // writing through it reaches the caller's variable. The tag check keeps an int32_t from being
    // written into a variable of another type.
    if (aMethod->ParamCount() && aMethod->Param(aMethod->ParamCount() - 1).IsOut()) {
      // Answer through the last out parameter, as a script implementation would.
      if (aMethod->Param(aMethod->ParamCount() - 1).GetTag() == Type::Int32) {
        *static_cast<int32_t*>(aParams[aMethod->ParamCount() - 1].p) = 31;
      }
    }
    // Stays BQ_OK unless a test assigns another result before it makes the call.
    return mResult;
  }

  std::vector<Call> mCalls;
  bqresult mResult = BQ_OK;

 private:
  ~RecordingTarget() = default;
};
BQ_IMPL_ISUPPORTS(RecordingTarget, bqIStubTarget)

class ForwardingStub : public ::testing::Test {
 protected:
  // Looks the record up in the test set, because bqITestShapes is not in the engine's. A fatal
  // failure here makes the framework skip the test body, so the tests can use mStub without
  // checking it.
  void SetUp() override {
    mTarget = new RecordingTarget();
    bqISupports* stub = nullptr;
    ASSERT_EQ(halvane::kelt::CreateForwardingStubFor(kKELTTestTables.FindByName("bqITestShapes"),
                                                     mTarget.get(), &stub),
              BQ_OK);
    // The stub is not a C++ object derived from bqITestShapes; it only has a virtual table of the
    // same layout. Calling through this type makes the compiler place the arguments just as it
    // would for a real implementation.
    mStub = reinterpret_cast<bqITestShapes*>(stub);
  }
  // AddRef and Release on the stub act on the target's count, so releasing it would not give back
  // the stub's own memory. When SetUp fails, mStub is still null and free does nothing.
  void TearDown() override { free(mStub); }

  // Call it only after a call has been made on the stub. The check cannot be an ASSERT, which
  // needs a function returning void. The reference lasts until another call is recorded, as the
  // vector may then move its elements.
  const RecordingTarget::Call& OnlyCall() {
    EXPECT_EQ(mTarget->mCalls.size(), 1u);
    return mTarget->mCalls.back();
  }

  RefPtr<RecordingTarget> mTarget;
  bqITestShapes* mStub = nullptr;
};

TEST_F(ForwardingStub, IntegersFromRegistersAndStack) {
  mTarget->mResult = kDistinctResult;
  EXPECT_EQ(mStub->Ints(-5, -30000, -2000000000, -9000000000000000000ll, 250, 65000, 4000000000u,
                        18000000000000000000ull),
            kDistinctResult);
  // The five arguments checked first arrived in integer registers, where the object pointer
  // occupies one more.
  const auto& call = OnlyCall();
  // The stub reports the full slot number, counting the three of bqISupports, which is the same
  // numbering BQ_CallMethodByIndex uses.
  EXPECT_EQ(call.mIndex, 3);
  EXPECT_STREQ(call.mMethod->Name(), "ints");
  ASSERT_EQ(call.mValues.size(), 8u);
  EXPECT_EQ(call.mValues[0].i8, -5);
  EXPECT_EQ(call.mValues[1].i16, -30000);
  EXPECT_EQ(call.mValues[2].i32, -2000000000);
  EXPECT_EQ(call.mValues[3].i64, -9000000000000000000ll);
  EXPECT_EQ(call.mValues[4].u8, 250);
  // The last three came on the stack.
  EXPECT_EQ(call.mValues[5].u16, 65000);
  EXPECT_EQ(call.mValues[6].u32, 4000000000u);
  EXPECT_EQ(call.mValues[7].u64, 18000000000000000000ull);
}

TEST_F(ForwardingStub, FloatsBeyondTheVectorRegistersComeFromTheStack) {
  EXPECT_EQ(mStub->Floats(1.5f, 2.25, -3.5f, 4e100, 5.0f, 6.5, 7.25f, -8.0, 9.75f, 1e-300), BQ_OK);
  const auto& call = OnlyCall();
  ASSERT_EQ(call.mValues.size(), 10u);
  EXPECT_EQ(call.mValues[0].f, 1.5f);
  EXPECT_EQ(call.mValues[1].d, 2.25);
  EXPECT_EQ(call.mValues[2].f, -3.5f);
  EXPECT_EQ(call.mValues[3].d, 4e100);
  // Indexes 6 and 7 fill the last two of the eight vector registers. The stub must switch to the
  // stack at index 8, no earlier and no later.
  EXPECT_EQ(call.mValues[6].f, 7.25f);
  EXPECT_EQ(call.mValues[7].d, -8.0);
  EXPECT_EQ(call.mValues[8].f, 9.75f);  // a float read as 4 bytes from its stack slot
  EXPECT_EQ(call.mValues[9].d, 1e-300);
}

TEST_F(ForwardingStub, MixedShapesPassPointersAndOutParameters) {
  RefPtr<Counted> other = new Counted();
  bqString text(u"four");
  int32_t out = 0;
  char* retval = nullptr;
  const char16_t wide[] = u"w";
  EXPECT_EQ(mStub->Mixed(true, 'Z', u'\u263a', "text", wide, other.get(), 0.5, kSomeID, text, &out,
                         &retval),
            BQ_OK);
  const auto& call = OnlyCall();
  ASSERT_EQ(call.mValues.size(), 11u);
  EXPECT_EQ(call.mValues[0].u8, 1);
  EXPECT_EQ(call.mValues[1].c, 'Z');
  EXPECT_EQ(call.mValues[2].wc, u'\u263a');
  EXPECT_STREQ(static_cast<const char*>(call.mValues[3].p), "text");
  EXPECT_EQ(call.mValues[4].p, wide);
  EXPECT_EQ(call.mValues[5].p, other.get());
  EXPECT_EQ(call.mValues[6].d, 0.5);
  // A reference parameter arrives as an address. The ID is compared by contents here, whereas the
  // string and the out parameters below must be the caller's own objects, so their addresses are
  // compared.
  EXPECT_EQ(*static_cast<const bqID*>(call.mValues[7].p), kSomeID);
  EXPECT_EQ(call.mValues[8].p, &text);
  EXPECT_EQ(call.mValues[9].p, &out);
  EXPECT_EQ(call.mValues[10].p, &retval);
}

TEST_F(ForwardingStub, FourteenParametersUseRegistersAndStackSlots) {
  EXPECT_EQ(mStub->Fourteen(0, -1, 2, -3, 4, -5, 6, -7, 8, -9, 10, -11, 12, -13), BQ_OK);
  const auto& call = OnlyCall();
  ASSERT_EQ(call.mValues.size(), 14u);
  for (int32_t i = 0; i < 14; ++i) {
    // Odd positions are negative, so index 5 must hold -5 and index 6 must hold 6. All fourteen
    // values differ, and a slot that is skipped, repeated or read with the wrong width therefore
    // shows at its index.
    EXPECT_EQ(call.mValues[i].i32, i % 2 ? -i : i);
  }
}

TEST_F(ForwardingStub, ContextArgumentIsSkipped) {
  // A made-up address that must not be dereferenced. The stub only has to step over it.
  auto* context = reinterpret_cast<JSContext*>(0x1234);
  int32_t result = 0;
  // A getter: the context is the first argument, the return value comes after it.
  EXPECT_EQ(mStub->GetContextual(context, &result), BQ_OK);
  // A method: the context sits just before the return value.
  EXPECT_EQ(mStub->WithContext(-6, context, &result), BQ_OK);
  // No return value: the context follows the last parameter and nothing is skipped.
  EXPECT_EQ(mStub->Tail(9, context), BQ_OK);
  ASSERT_EQ(mTarget->mCalls.size(), 3u);
  // The first reported value is the result pointer, so the context was left out and did not shift
  // the values after it. The next two checks show the same for a context in the middle.
  EXPECT_EQ(mTarget->mCalls[0].mValues[0].p, &result);
  EXPECT_EQ(mTarget->mCalls[1].mValues[0].i32, -6);
  EXPECT_EQ(mTarget->mCalls[1].mValues[1].p, &result);
  EXPECT_EQ(mTarget->mCalls[2].mValues.size(), 1u);
  EXPECT_EQ(mTarget->mCalls[2].mValues[0].i32, 9);
  // The target wrote 31 through the pointer it was given, which proves that out parameters reach
  // the caller's variable even when a context was skipped.
  EXPECT_EQ(result, 31);
}

TEST_F(ForwardingStub, BoolsAreNormalisedFromRegisters) {
  // The callee may see junk above the low byte of a register; build such a call by hand.
  using BoolsFn =
      bqresult (*)(void*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  // The first word of the object points to its table of functions. Taking an entry by hand allows
  // a call with arguments wider than bool, which the compiler would not produce through Bools
  // itself.
  auto* vtable = *reinterpret_cast<void* const* const*>(mStub);
  // Entry 10 is Bools. From a register only the low byte counts, and a nonzero one becomes 1:
  // 0xFF00 gives 0, 0x1FF01 gives 1, 2 gives 1 and 0x100 gives 0. The sixth argument comes from
  // the stack, where 7 stays 7.
  EXPECT_EQ(reinterpret_cast<BoolsFn>(vtable[10])(mStub, 0xFF00, 0x1FF01, 0, 2, 0x100, 0x7, 0x0),
            BQ_OK);
  const auto& call = OnlyCall();
  ASSERT_EQ(call.mValues.size(), 7u);
  // The first five came in registers; a bool from the stack keeps its low byte.
  const uint8_t expected[] = {0, 1, 0, 1, 0, 7, 0};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call.mValues[i].u8, expected[i]);
  }
}

TEST_F(ForwardingStub, SlotsPastTheInterfaceOrTheTableAreNotImplemented) {
  auto* vtable = *reinterpret_cast<void* const* const*>(mStub);
  using NoArgsFn = bqresult (*)(void*);
  // Bools is slot 10, so 11 is the first slot the interface does not have. The stub's table must
  // still hold a callable entry at each of the numbers tried.
  for (uint32_t slot : {11u, 100u, 249u, 250u, 254u}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(reinterpret_cast<NoArgsFn>(vtable[slot])(mStub), BQ_ERROR_NOT_IMPLEMENTED);
  }
  // Such a call has to be refused before the target is involved, since there is no method record
  // to give it.
  EXPECT_TRUE(mTarget->mCalls.empty());
}

TEST_F(ForwardingStub, InvokerAndStubAgree) {
  bqKELTCallArgument args[] = {FloatArg(1.5f),  DoubleArg(2.25), FloatArg(-3.5f), DoubleArg(4.0),
                               FloatArg(5.0f),  DoubleArg(6.5),  FloatArg(7.25f), DoubleArg(-8.0),
                               FloatArg(9.75f), DoubleArg(10.5)};
  // Sends an argument array out through the invoker and back through the stub. Indexes 8 and 9 are
  // the ones passed on the stack, so the two sides must agree on the layout there. A mistake
  // common to both could cancel out here, which is why the other tests compare each side with
  // compiled calls.
  ASSERT_EQ(BQ_CallMethodByIndex(mStub, 4, 10, args), BQ_OK);
  const auto& call = OnlyCall();
  EXPECT_EQ(call.mValues[8].f, 9.75f);
  EXPECT_EQ(call.mValues[9].d, 10.5);
}

TEST_F(ForwardingStub, IdentityAndCountsBelongToTheTarget) {
  // The only reference is the one held by mTarget, so the stub does not keep its target alive. The
  // target has to outlive any use of the stub.
  EXPECT_EQ(mTarget->RefCountForTesting(), 1u);
  void* result = nullptr;
  ASSERT_EQ(mStub->QueryInterface(bqITestShapes::kIID, &result), BQ_OK);
  // A request for the stub's own interface returns the stub, yet the reference is added to the
  // target, whose count rises to 2.
  EXPECT_EQ(result, mStub);
  EXPECT_EQ(mTarget->RefCountForTesting(), 2u);
  EXPECT_EQ(mStub->Release(), 1u);

  ASSERT_EQ(mStub->QueryInterface(bqISupports::kIID, &result), BQ_OK);
  // A request for bqISupports leads to the target itself. One object must always give the same
  // bqISupports pointer, because that pointer is how two interface pointers are compared for
  // identity.
  EXPECT_EQ(result, static_cast<bqISupports*>(mTarget.get()));
  mTarget->Release();
  EXPECT_EQ(mStub->QueryInterface(bqIRunnable::kIID, &result), BQ_NOINTERFACE);
  // Getting 2 also shows that the refused request above added no reference.
  EXPECT_EQ(mStub->AddRef(), 2u);
  EXPECT_EQ(mStub->Release(), 1u);
}

TEST(CreateForwardingStub, Refusals) {
  RefPtr<RecordingTarget> target = new RecordingTarget();
  // A marker that is neither null nor a real address. The last check finds it unchanged, so none
  // of the refusals writes to the out parameter.
  bqISupports* stub = reinterpret_cast<bqISupports*>(0x1);
  EXPECT_EQ(BQ_CreateForwardingStub(bqIRunnable::kIID, nullptr, &stub), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(BQ_CreateForwardingStub(bqIRunnable::kIID, target.get(), nullptr),
            BQ_ERROR_INVALID_ARG);
  // The public function searches the engine's set by ID, and bqITestShapes exists only in the test
  // set.
  EXPECT_EQ(BQ_CreateForwardingStub(bqITestShapes::kIID, target.get(), &stub), BQ_ERROR_FAILURE);
  EXPECT_EQ(halvane::kelt::CreateForwardingStubFor(kKELTTestTables.FindByName("bqITestNative"),
                                                   target.get(), &stub),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(stub, reinterpret_cast<bqISupports*>(0x1));
}

TEST(CreateForwardingStub, EngineInterfaceWithoutParameters) {
  RefPtr<RecordingTarget> target = new RecordingTarget();
  bqISupports* stub = nullptr;
  ASSERT_EQ(BQ_CreateForwardingStub(bqIRunnable::kIID, target.get(), &stub), BQ_OK);
  target->mResult = kDistinctResult;
  // Run is the first method after the three of bqISupports, hence index 3 below. It has no
  // parameters, so the target receives a call with an empty list of values.
  EXPECT_EQ(reinterpret_cast<bqIRunnable*>(stub)->Run(), kDistinctResult);
  ASSERT_EQ(target->mCalls.size(), 1u);
  EXPECT_EQ(target->mCalls[0].mIndex, 3);
  EXPECT_STREQ(target->mCalls[0].mMethod->Name(), "run");
  // Frees the stub's own memory only; the target belongs to the RefPtr.
  free(stub);
}

}  // namespace

// ---- The engine's tables against the real virtual tables ----

namespace {

// Finds a method's slot by its name in the tables, searching from slot 3 because the first three
// belong to bqISupports. The null check on the record sits in the loop condition, as a function
// that returns a value cannot use ASSERT. A search that finds nothing records a failure and
// returns 0, which cannot be a real answer.
uint16_t SlotOf(const bqIID& aIID, const char* aName) {
  const bqKELTInterfaceRecord* record = bqKELTInterfaceRecord::FindByID(aIID);
  EXPECT_NE(record, nullptr);
  for (uint16_t slot = 3; record && slot < record->MethodCount(); ++slot) {
    if (strcmp(record->MethodRecordAt(slot).Name(), aName) == 0) {
      return slot;
    }
  }
  ADD_FAILURE() << "no method " << aName;
  return 0;
}

// Calling the slot the tables give for a method must reach that method of the C++ class.
TEST(CallMethodByIndex, EngineTableSlotsReachTheDeclaredMethods) {
  // The box holds a reference, so the object lives as long as its row, and text is what toString
  // must return for it.
  struct Case {
    const char* name;
    RefPtr<bqISupports> box;
    const bqIID* iid;
    std::string text;
  };
  RefPtr<bqSupportsKTInt16> int16 = new bqSupportsKTInt16();
  EXPECT_EQ(int16->SetData(-5), BQ_OK);
  RefPtr<bqSupportsDouble> number = new bqSupportsDouble();
  EXPECT_EQ(number->SetData(0.5), BQ_OK);
  RefPtr<bqSupportsCString> text = new bqSupportsCString();
  EXPECT_EQ(text->SetData(bqCString("abc")), BQ_OK);
  const Case cases[] = {
      {"int16", static_cast<bqISupportsKTInt16*>(int16.get()), &bqISupportsKTInt16::kIID, "-5"},
      {"double", static_cast<bqISupportsDouble*>(number.get()), &bqISupportsDouble::kIID,
       "0.500000"},
      {"C string", static_cast<bqISupportsCString*>(text.get()), &bqISupportsCString::kIID, "abc"},
      {"interface pointer", new bqSupportsInterfacePointer(), &bqISupportsInterfacePointer::kIID,
       "[interface pointer]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* face = nullptr;
    // A slot number is valid only on the virtual table of the interface it was looked up for. The
    // box holds a bqISupports pointer, which need not lead to that table, so the matching pointer
    // is requested first.
    ASSERT_EQ(c.box->QueryInterface(*c.iid, &face), BQ_OK);
    bqKELTCallArgument out = Arg(Type::CharPointer | Type::kOut, 0, bqKELTCallArgument::kByAddress);
    ASSERT_EQ(
        BQ_CallMethodByIndex(static_cast<bqISupports*>(face), SlotOf(*c.iid, "toString"), 1, &out),
        BQ_OK);
    // Returns the reference from QueryInterface; the box still holds the object. The text is a
    // separate allocation and is freed on its own after the comparison.
    static_cast<bqISupports*>(face)->Release();
    EXPECT_STREQ(static_cast<char*>(out.mVal.p), c.text.c_str());
    free(out.mVal.p);
  }

  RefPtr<bqVariant> variant = new bqVariant();
  bqIWritableVariant* writable = variant.get();
  // The cast keeps the 32-bit pattern of -41, which is 4294967255 as an unsigned number. The
  // setter reads it as a signed value again.
  bqKELTCallArgument value = Arg(Type::Int32, uint32_t(-41));
  ASSERT_EQ(
      BQ_CallMethodByIndex(writable, SlotOf(bqIWritableVariant::kIID, "setAsInt32"), 1, &value),
      BQ_OK);
  bqKELTCallArgument read = Arg(Type::Double | Type::kOut, 0, bqKELTCallArgument::kByAddress);
  ASSERT_EQ(
      BQ_CallMethodByIndex(writable, SlotOf(bqIWritableVariant::kIID, "getAsDouble"), 1, &read),
      BQ_OK);
  // Storing an integer and reading it back as a double proves that both slots reached their
  // methods with the right value, since the variant has to convert -41 to -41.0.
  EXPECT_EQ(read.mVal.d, -41.0);
  ASSERT_EQ(
      BQ_CallMethodByIndex(writable, SlotOf(bqIWritableVariant::kIID, "setAsVoid"), 0, nullptr),
      BQ_OK);
  // Asks the object through an ordinary C++ call, so the effect of setAsVoid is confirmed without
  // relying on the tables.
  EXPECT_EQ(variant->GetDataType(), bqIDataType::DATA_VOID);
}

}  // namespace
