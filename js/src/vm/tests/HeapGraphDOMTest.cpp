/*
 * Checks which kind of heap-graph node is built for an object. Two objects are made, one whose
 * class carries the DOM flag and one whose class does not, and type names are read before a
 * callback is set, while it is set and after it is removed. The callback supplies a node backed by
 * the operations table below, so the name in that table shows which path was taken.
 */
#include "gtest/gtest.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/UbiNode.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

const JSClass kDOMClass = {"TestDOMObject", JS::ubi::kClassIsDOMJSClass, nullptr};
const JSClass kPlainClass = {"TestPlainObject", 0, nullptr};

// The test asks these nodes for their type name, coarse type and pointer only, so it does not
// reach the null entries.
const JS::ubi::ConcreteOps kDOMNodeOps = {
    .identifier = [](void* aPtr) { return uint64_t(uintptr_t(aPtr)); },
    .isLive = nullptr,
    .coarseType = [](void*) { return JS::ubi::CoarseType::DOMNode; },
    .typeName = [](void*) -> const char16_t* { return u"TestDOMNode"; },
    .size = nullptr,
    .edges = nullptr,
    .zone = nullptr,
    .compartment = nullptr,
    .realm = nullptr,
    .hasAllocationStack = nullptr,
    .allocationStack = nullptr,
    .descriptiveTypeName = nullptr,
    .objectClassName = nullptr,
    .scriptFilename = nullptr,
};

// Writes the node into the caller's storage. It carries the object's own address, which ptr() must
// give back.
void ConstructDOMNode(JS::ubi::Node* aStorage, JSObject* aObject) {
  *aStorage = JS::ubi::Node::ForOps(&kDOMNodeOps, aObject);
}

class HeapGraphDOM : public EngineFixture {};

TEST_F(HeapGraphDOM, DOMObjectsGetTheEmbeddingsNodeWhileAHookIsSet) {
  NativeObject* dom =
      NewObjectWithGivenProtoAndKind(cx(), &kDOMClass, nullptr, gc::AllocKind::Object0, 0);
  ASSERT_NE(dom, nullptr);
  // Rooted at once, because allocating the second object may collect garbage.
  Rooted<JS::Value> domRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(dom));
  NativeObject* plain =
      NewObjectWithGivenProtoAndKind(cx(), &kPlainClass, nullptr, gc::AllocKind::Object0, 0);
  ASSERT_NE(plain, nullptr);
  Rooted<JS::Value> plainRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(plain));
  auto typeName = [](const JS::Value& aValue) {
    return std::u16string(JS::ubi::Node::FromValue(aValue).typeName());
  };

  EXPECT_EQ(typeName(domRoot.get()), u"JSObject");  // no hook yet
  JS::ubi::SetConstructUbiNodeForDOMObjectCallback(cx(), ConstructDOMNode);
  EXPECT_EQ(typeName(domRoot.get()), u"TestDOMNode");
  EXPECT_EQ(JS::ubi::Node::FromValue(domRoot.get()).coarseType(), JS::ubi::CoarseType::DOMNode);
  EXPECT_EQ(JS::ubi::Node::FromValue(domRoot.get()).ptr(), dom);
  EXPECT_EQ(typeName(plainRoot.get()), u"JSObject");
  JS::ubi::SetConstructUbiNodeForDOMObjectCallback(cx(), nullptr);
  EXPECT_EQ(typeName(domRoot.get()), u"JSObject");
}

}  // namespace
}  // namespace js
