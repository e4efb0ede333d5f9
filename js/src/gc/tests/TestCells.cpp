#include "js/src/gc/tests/TestCells.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace js::gc::test {

namespace {
// The collector notes missing neighbours through the log modules.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);
}  // namespace

const TestClass kTestObjectClass = {"TestObject"};
const TestClass kTestLeafClass = {"TestLeaf"};

namespace {

void TraceTestObject(Tracer* aTrc, JSObject* aObject) {
  auto* header = reinterpret_cast<const TestClass**>(aObject);
  if (*header == &kTestObjectClass) {
    auto* object = reinterpret_cast<TestObject*>(aObject);
    for (size_t i = 0; i < object->slotCount; ++i) {
      AutoTracingIndex index(aTrc, i);
      JS::TraceHeapEdge(aTrc, &object->slots[i], "objectFixedSlots");
    }
  }
}

const char* TestClassName(JSObject* aObject) {
  return (*reinterpret_cast<const TestClass**>(aObject))->name;
}

}  // namespace

TestHeap::TestHeap() : mSaved(GetObjectModelHooks()) {
  mCx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(mCx);
  HLV_RELEASE_ASSERT(InitRuntimeHeap(mCx->runtime()));
  ObjectModelSeam().Install({.traceChildren = TraceTestObject, .className = TestClassName});
}

TestHeap::~TestHeap() {
  ObjectModelSeam().Install(mSaved);
  for (void* data : mLeafData) {
    free(data);
  }
  FinishRuntimeHeap(mCx->runtime());
  JS::DestroyContext(mCx);
}

TestObject* TestHeap::newObject(size_t aSlots) {
  auto* object = reinterpret_cast<TestObject*>(AllocateTenuredCell(mCx, TestObject::kKind));
  HLV_RELEASE_ASSERT(object && aSlots <= TestObject::kMaxSlots);
  object->cls = &kTestObjectClass;
  object->slotCount = aSlots;
  for (JS::Value& v : object->slots) {
    v = JS::UndefinedValue();
  }
  return object;
}

TestLeaf* TestHeap::newLeaf(size_t aLength) {
  auto* leaf = reinterpret_cast<TestLeaf*>(AllocateTenuredCell(mCx, TestLeaf::kKind));
  HLV_RELEASE_ASSERT(leaf);
  leaf->cls = &kTestLeafClass;
  leaf->data = static_cast<uint8_t*>(calloc(aLength ? aLength : 1, 1));
  leaf->length = aLength;
  mLeafData.push_back(leaf->data);
  return leaf;
}

void TestHeap::Link(TestObject* aFrom, size_t aSlot, TestObject* aTo) {
  aFrom->slots[aSlot] = aTo ? JS::ObjectValue(reinterpret_cast<JSObject*>(aTo)) : JS::NullValue();
}

void RecordingTracer::onChild(JS::GCCellPtr aThing, const char* aName) {
  char name[128];
  FormatEdgeName(this, aName, name, sizeof(name));
  names.push_back(name);
  things.push_back(aThing);
}

}  // namespace js::gc::test
