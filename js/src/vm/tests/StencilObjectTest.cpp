#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "js/src/frontend/CompilationStencil.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StencilObject.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "js/src/vm/tests/StringObjectsSupport.h"

namespace js {
namespace {

class StencilObjects : public EngineFixture {
 protected:
  frontend::CompiledScriptData* Compile(const char* aText) {
    frontend::CompileOptions options;
    options.fileName = "stencil.js";
    auto* data = frontend::CompileGlobalToCompiledData(
        cx(), options, reinterpret_cast<const unsigned char*>(aText), strlen(aText));
    EXPECT_NE(data, nullptr);
    return data;
  }
};

TEST_F(StencilObjects, ClassesHaveTheirNamesSlotsAndNullPrototype) {
  frontend::CompiledScriptData* data = Compile("1 + 1");
  NativeObject* stencil = StencilObject::create(cx(), &data);
  ASSERT_NE(stencil, nullptr);
  EXPECT_EQ(data, nullptr);  // moved into the object
  EXPECT_STREQ(stencil->getClass()->name, "StencilObject");
  EXPECT_EQ(stencil->getClass()->flags, 0x800100u);
  EXPECT_EQ(stencil->staticPrototype(), nullptr);

  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  NativeObject* xdr = StencilXDRBufferObject::create(cx(), bytes, sizeof bytes);
  ASSERT_NE(xdr, nullptr);
  EXPECT_STREQ(xdr->getClass()->name, "StencilXDRBufferObject");
  EXPECT_EQ(xdr->getClass()->flags, 0x800200u);
  EXPECT_EQ(xdr->staticPrototype(), nullptr);
  EXPECT_EQ(StencilXDRBufferObject::bufferLength(xdr), 5);
  ASSERT_NE(StencilXDRBufferObject::buffer(xdr), bytes);  // a copy
  EXPECT_EQ(memcmp(StencilXDRBufferObject::buffer(xdr), bytes, sizeof bytes), 0);
}

TEST_F(StencilObjects, StencilLivesUntilEveryHolderIsFinalized) {
  frontend::CompiledScriptData* data = Compile("function f() { return 2; }");
  data->AddRef();
  data->AddRef();  // two for the holders, one kept here to watch the count
  frontend::CompiledScriptData* first = data;
  frontend::CompiledScriptData* second = data;
  NativeObject* held = StencilObject::create(cx(), &first);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(StencilObject::create(cx(), &second), nullptr);
  EXPECT_EQ(data->RefCountForTesting(), 3u);
  {
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(held));
    test::CollectAll(cx());
    EXPECT_EQ(data->RefCountForTesting(), 2u);  // the unrooted holder released its reference
    EXPECT_EQ(StencilObject::stencil(root.get().ToObjectOrNull()->asNative()), data);
  }
  test::CollectAll(cx());
  EXPECT_EQ(data->RefCountForTesting(), 1u);
  JS::ReleaseCompiledScriptData(data);
}

TEST_F(StencilObjects, AbsentPayloadsReleaseNothing) {
  // A holder made without a stencil, and buffers that die with the collection: the
  // finalizers must skip the undefined slots (a release of nothing would stop the process).
  frontend::CompiledScriptData* none = nullptr;
  NativeObject* empty = StencilObject::create(cx(), &none);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->getSlot(StencilObject::kStencilSlot).IsUndefined());
  std::vector<uint8_t> bytes(4096, 0xAB);
  ASSERT_NE(StencilXDRBufferObject::create(cx(), bytes.data(), bytes.size()), nullptr);
  ASSERT_NE(StencilXDRBufferObject::create(cx(), nullptr, 0), nullptr);
  test::CollectAll(cx());  // AddressSanitizer reports a copy that is not freed
}

TEST_F(StencilObjects, TooLongBufferIsRefused) {
  static const uint8_t kByte = 0;
  // The length is refused before anything is read.
  EXPECT_EQ(StencilXDRBufferObject::create(cx(), &kByte, 0x7FFFFFFF), nullptr);
  EXPECT_NE(TakePendingReport(cx()).find("XDR buffer is too long"), std::string::npos);
}

}  // namespace
}  // namespace js
