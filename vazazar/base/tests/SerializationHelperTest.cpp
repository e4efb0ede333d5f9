// The serialization helper: an object as Base64 text of its object-stream form, and back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "vazazar/base/bqSerializationHelper.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace {

// The one class ID of these tests: Counter reports it, OnlyCounters lets it through and
// MakeCounter builds from it. All three must agree, or an object could be written but not read
// back.
constexpr bqCID kCounterCID = {
    0x3c8f0e2a, 0x51d4, 0x4b6e, {0x9a, 0x17, 0x0d, 0x42, 0xe8, 0x6b, 0x95, 0xc1}};

// A serialisable class with one 32-bit value; the only class the test's registry lets travel.
class Counter final : public bqISerializable, public bqIClassInfo {
 public:
  explicit Counter(uint32_t aValue = 0) : mValue(aValue) {}
  // Both bases lead to bqISupports, so that request has to settle on one of them. It takes the
  // bqISerializable side, and the round-trip test casts back along the same path.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    *aResult = nullptr;
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqISerializable::kIID)) {
      *aResult = static_cast<bqISerializable*>(this);
    } else if (aIID.Equals(bqIClassInfo::kIID)) {
      *aResult = static_cast<bqIClassInfo*>(this);
    } else {
      return BQ_NOINTERFACE;
    }
    // The caller owns the pointer it gets, so a reference is counted here. An unknown interface
    // returns earlier, with a null result and no count.
    AddRef();
    return BQ_OK;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // Returns 0 directly after the delete, because mRefCnt is gone together with the object.
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return mRefCnt;
  }
  bqresult Read(bqIObjectInputStream* aStream) override { return aStream->Read32(&mValue); }
  // With mFailWrite set, nothing goes into the stream and the error is one the test can recognise
  // when the helper passes it on.
  bqresult Write(bqIObjectOutputStream* aStream) override {
    return mFailWrite ? BQ_ERROR_FILE_NO_DEVICE_SPACE : aStream->Write32(mValue);
  }
  bqresult GetInterfaces(bqTArray<bqIID>&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetScriptableHelper(bqISupports**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetContractID(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetClassDescription(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  // The ID is handed out in malloc memory, which then belongs to the caller. GetClassIDNoAlloc
  // fills the caller's own storage instead.
  bqresult GetClassID(bqCID** aClassID) override {
    *aClassID = static_cast<bqCID*>(malloc(sizeof(bqCID)));
    **aClassID = kCounterCID;
    return BQ_OK;
  }
  bqresult GetFlags(uint32_t* aFlags) override {
    *aFlags = 0;
    return BQ_OK;
  }
  bqresult GetClassIDNoAlloc(bqCID* aClassID) override {
    *aClassID = kCounterCID;
    return BQ_OK;
  }

  uint32_t mValue;
  bool mFailWrite = false;

 private:
  ~Counter() = default;
  // A plain count, not an atomic one, so a Counter has to stay on one thread.
  uint32_t mRefCnt = 0;
};

class SerializationHelperTest : public requesttest::RequestTest {
 protected:
  static bool OnlyCounters(const bqCID& aClass) { return aClass.Equals(kCounterCID); }
  // The local RefPtr keeps the new object alive during QueryInterface. Afterwards only the
  // caller's reference remains, or the object is deleted if the interface was refused. The value
  // is 0 until Read fills it in.
  static bqresult MakeCounter(const bqCID& aClass, const bqIID& aIID, void** aResult) {
    if (!aClass.Equals(kCounterCID)) {
      return BQ_ERROR_FACTORY_NOT_REGISTERED;
    }
    RefPtr<Counter> counter = new Counter();
    return counter->QueryInterface(aIID, aResult);
  }
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    ASSERT_EQ(halvane::net::CreateSerializationHelper(
                  bqISerializationHelper::kIID, reinterpret_cast<void**>(getter_AddRefs(mHelper))),
              BQ_OK);
  }
  // In place from the fixture's construction, so before SetUp creates the helper. Members are
  // destroyed in reverse order, so mHelper lets go of its object before the override ends.
  halvane::AutoSeamOverride<halvane::ObjectStreamHooks> mRegistry{
      halvane::ObjectStreamSeam(),
      {.isDeserializableClass = OnlyCounters, .createInstance = MakeCounter}};
  bqCOMPtr<bqISerializationHelper> mHelper;
};

TEST_F(SerializationHelperTest, AnObjectBecomesBase64OfItsStreamFormAndComesBackEqual) {
  // Four different bytes, so a swapped byte order would show.
  RefPtr<Counter> counter = new Counter(0x01020304);
  bqCString text;
  ASSERT_EQ(mHelper->SerializeToString(counter, text), BQ_OK);
  bqCString bytes;
  ASSERT_EQ(Base64Decode(text, bytes), BQ_OK);
  // Class ID, the interface it is read back as (bqISupports), then the object's own bytes.
  ASSERT_EQ(bytes.Length(), 36u);
  // 16 bytes of class ID, 16 of interface ID and 4 of value make 36. Numbers are stored high byte
  // first: 0x3c8f0e2a starts the stream with 0x3c, and 0x01020304 ends it with 0x04.
  EXPECT_EQ(uint8_t(bytes.CharAt(0)), 0x3c);
  EXPECT_EQ(uint8_t(bytes.CharAt(35)), 0x04);

  bqCOMPtr<bqISupports> object;
  ASSERT_EQ(mHelper->DeserializeObject(text, getter_AddRefs(object)), BQ_OK);
  ASSERT_TRUE(object);
  // The cast goes by way of bqISerializable because QueryInterface took its bqISupports from that
  // base.
  EXPECT_EQ(static_cast<Counter*>(static_cast<bqISerializable*>(object.get()))->mValue,
            0x01020304u);
}

TEST_F(SerializationHelperTest, FailuresProduceNothing) {
  bqCOMPtr<bqISupports> object;
  EXPECT_TRUE(
      BQ_FAILED(mHelper->DeserializeObject(bqCString("not base64!"), getter_AddRefs(object))));
  EXPECT_FALSE(object);

  RefPtr<Counter> failing = new Counter(7);
  failing->mFailWrite = true;
  bqCString text;
  // Filled beforehand, so that a failing call which cleared or partly wrote its output would be
  // noticed.
  text.AssignChars("untouched");
  EXPECT_EQ(mHelper->SerializeToString(failing, text), BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_TRUE(text.EqualsCStr("untouched"));

  // A class the registry does not let travel is refused both ways.
  halvane::AutoSeamOverride<halvane::ObjectStreamHooks> none(
      halvane::ObjectStreamSeam(), halvane::ObjectStreamSeam().Defaults());
  RefPtr<Counter> counter = new Counter(1);
  // This counter has no write failure set, so the error comes from the replaced hooks and not from
  // the object.
  EXPECT_EQ(mHelper->SerializeToString(counter, text), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(text.EqualsCStr("untouched"));
}

TEST_F(SerializationHelperTest, TheRegistryHandsOutTheHelper) {
  bqCOMPtr<bqISerializationHelper> helper;
  EXPECT_EQ(CallCreateInstance("@halvane/network/serialization-helper;1", getter_AddRefs(helper)),
            BQ_OK);
  EXPECT_TRUE(helper);
}

}  // namespace
