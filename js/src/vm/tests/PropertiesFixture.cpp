#include "js/src/vm/tests/PropertiesFixture.h"

#include "js/src/vm/Atoms.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"

namespace js::test {

namespace {

bool CallThrowing(JSContext* aCx, JSObject* aCallee, const JS::Value&, const JS::Value*, uint32_t,
                  JS::Value*) {
  // Returning false with an exception pending is how a native reports a throw.
  aCx->SetPendingExceptionAndStack(aCallee->asNative()->getSlot(0), nullptr);
  return false;
}
constexpr JSClassOps kThrowingOps = {.resolve = nullptr,
                                     .mayResolve = nullptr,
                                     .call = CallThrowing,
                                     .trace = nullptr,
                                     .weakmapKeyDelegate = nullptr,
                                     .finalize = nullptr};
const JSClass kThrowingClass = {"Function", 0, &kThrowingOps};

}  // namespace

std::string AtomText(JSAtom* aAtom) {
  std::string out;
  // Each character is cut to one byte, so the text is exact for ASCII names only.
  for (uint32_t i = 0; i < aAtom->Length(); ++i) out.push_back(char(aAtom->CharAt(i)));
  return out;
}

std::string KeyText(PropertyKey aKey) {
  if (aKey.isInt()) return "#" + std::to_string(aKey.toInt());
  if (aKey.isAtom()) return AtomText(aKey.toAtom());
  JSAtom* description = aKey.toSymbol()->Description();
  // A symbol without a description gives "@" alone.
  return "@" + (description ? AtomText(description) : std::string());
}

std::string TakeMessage(JSContext* aCx) {
  if (!aCx->IsExceptionPending()) return "<none>";
  // Read before clearing, since clearing drops the pending exception.
  JS::Value exception = aCx->UnwrappedException();
  aCx->ClearExceptionIfThrowing();
  if (!exception.IsDouble()) return "<not an error>";
  // The test heap keeps the report behind the exception value.
  struct Record {
    int16_t type;
    JS::ErrorReport* report;
  };
  // Errors of the test heap are double values whose raw bits are the address of a record, so
  // Record must match the heap's own layout.
  auto* record = reinterpret_cast<Record*>(uintptr_t(exception.AsRawBits()));
  return record->report->message;
}

PropertiesTest::PropertiesTest() : mGlobal(GetGlobalObjectHooks()) {
  // The lambda captures nothing, which lets it serve as a plain hook, so it reaches the prototype
  // through the static member.
  mGlobal.standardPrototype = [](JSContext*, uint32_t) -> JSObject* { return sObjectProto; };
  sObjectProto = heap.newPlain();
  // Installed last, once the prototype it answers with exists.
  mOverride.emplace(GlobalObjectSeam(), mGlobal);
}

PropertiesTest::~PropertiesTest() { sObjectProto = nullptr; }

JS::Value PropertiesTest::thrower(const JS::Value& aThrown) {
  NativeObject* f = NativeObject::Create(cx(), &kThrowingClass, nullptr, gc::AllocKind::Object2);
  HLV_RELEASE_ASSERT(f);
  f->initSlot(0, aThrown);
  return JS::ObjectValue(f);
}

void PropertiesTest::putKey(NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue) {
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), aObject, aKey, PropertyDescriptor::Data(aValue), &result));
  // A refused definition still returns true and shows only in result, so both are checked.
  ASSERT_TRUE(result.ok());
}

PropertyKey PropertiesTest::toPrimitiveKey() {
  return PropertyKey::Symbol(
      cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::toPrimitive));
}

}  // namespace js::test
