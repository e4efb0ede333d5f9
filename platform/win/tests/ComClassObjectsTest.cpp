// CoRegisterClassObject, CoRevokeClassObject and CoCreateInstance through registered factories.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "platform/win/ole32_classobjects.h"

namespace {

// {6C1A52F0-3B0E-4D7A-9E55-2E4B0C7A1D01}
constexpr CLSID kTestClsid = {
    0x6c1a52f0, 0x3b0e, 0x4d7a, {0x9e, 0x55, 0x2e, 0x4b, 0x0c, 0x7a, 0x1d, 0x01}};
// The standard IUnknown identifier, 00000000-0000-0000-C000-000000000046, spelled out as a local
// constant.
constexpr IID kIID_IUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// Comparing raw bytes works because a GUID has no padding: 4 + 2 + 2 + 8 bytes fill its 16.
bool Same(REFIID aA, REFIID aB) { return memcmp(&aA, &aB, sizeof(IID)) == 0; }

// Heap object that deletes itself with its last reference. The count starts at 0, not 1, so
// whoever creates one must call AddRef before anything can call Release.
class Thing final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!Same(aIid, kIID_IUnknown)) {
      *aObject = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, which the caller has to release.
    AddRef();
    *aObject = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    // The count is copied first because mRefs is gone once the object has deleted itself.
    ULONG left = --mRefs;
    if (!left) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> mRefs{0};
};

// Class factory whose public counters let the tests see how many references the registration table
// holds and how often a creation reached it. Reaching zero references frees nothing, so a test
// must revoke the registration before its factory goes out of scope.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (Same(aIid, kIID_IUnknown) || Same(aIid, IID_IClassFactory)) {
      AddRef();
      *aObject = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override { return --mRefs; }  // lives on the test's stack
  HRESULT CreateInstance(IUnknown* aOuter, REFIID aIid, void** aObject) override {
    // Counted before the aggregation check, so refused attempts count too.
    ++mCreated;
    if (aOuter) return CLASS_E_NOAGGREGATION;
    Thing* thing = new Thing();
    // This reference keeps the object alive during the query. On success the count goes 1, 2, then
    // 1 after Release, and that one belongs to the caller; if the interface is refused, Release
    // brings it to 0 and the object is deleted.
    thing->AddRef();
    HRESULT hr = thing->QueryInterface(aIid, aObject);
    thing->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> mRefs{0};
  int mCreated = 0;
};

class ComClassObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  HRESULT Create(DWORD aContext, IUnknown** aObject) {
    return CoCreateInstance(kTestClsid, nullptr, aContext, kIID_IUnknown,
                            reinterpret_cast<void**>(aObject));
  }
};

TEST_F(ComClassObjects, RegisteredClassIsCreatedUntilRevoked) {
  // A non-null starting value, so the null check below proves that a failed creation clears the
  // output.
  IUnknown* object = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(Create(CLSCTX_INPROC_SERVER, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);

  Factory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(factory.mRefs, 1u);  // the table keeps a reference

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Create(CLSCTX_INPROC_SERVER, &object), S_OK);
    ASSERT_NE(object, nullptr);
    // Drops the sole reference, which deletes the Thing; the factory itself stays registered for
    // the next pass.
    object->Release();
  }
  EXPECT_EQ(factory.mCreated, 2);
  // Only the registered contexts are served.
  EXPECT_EQ(Create(CLSCTX_LOCAL_SERVER, &object), REGDB_E_CLASSNOTREG);
  // The factory's own answer comes back unchanged.
  EXPECT_EQ(CoCreateInstance(kTestClsid, &factory, CLSCTX_INPROC_SERVER, kIID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CLASS_E_NOAGGREGATION);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The table has let go of the factory, which must happen before the stack object is destroyed.
  EXPECT_EQ(factory.mRefs, 0u);
  EXPECT_EQ(Create(CLSCTX_INPROC_SERVER, &object), REGDB_E_CLASSNOTREG);
  // A cookie is good for one revocation; the second attempt finds no registration.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(ComClassObjects, SingleUseServesOneCreation) {
  Factory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_ALL, REGCLS_SINGLEUSE, &cookie),
            S_OK);
  IUnknown* object = nullptr;
  ASSERT_EQ(Create(CLSCTX_INPROC_SERVER, &object), S_OK);
  object->Release();
  // The first creation used the registration up, although its cookie stays valid and still has to
  // be revoked below.
  EXPECT_EQ(Create(CLSCTX_INPROC_SERVER, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ComClassObjects, RefusedRegistrations) {
  Factory factory;
  // Non-zero at first, so the check for 0 shows that a refused registration clears the cookie.
  DWORD cookie = 7;
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, nullptr, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_ALL, REGCLS_SUSPENDED, &cookie),
            E_INVALIDARG);
  // Neither refusal may leave a reference behind, since no cookie exists with which to release it.
  EXPECT_EQ(factory.mRefs, 0u);
}

// A plain TEST rather than the fixture, whose SetUp would initialise COM on this thread and hide
// the error.
TEST(ComClassObjectsWithoutCom, RegistrationNeedsCom) {
  Factory factory;
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie),
            CO_E_NOTINITIALIZED);
}

}  // namespace
