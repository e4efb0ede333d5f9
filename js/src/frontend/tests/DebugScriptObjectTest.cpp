// The holder of a script's debugging data: tracing reaches exactly the sites the record holds,
// and finalizing destroys the record with its sites.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/frontend/DebugScriptObject.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js {
namespace {

// A site that holds one object and counts its destruction.
class TestSite final : public BreakpointSite {
 public:
  // The site does not own the object, and the counter must outlive the site because the destructor
  // writes to it.
  TestSite(JSObject* aHeld, int* aDestroyed) : mHeld(aHeld), mDestroyed(aDestroyed) {}
  ~TestSite() override { ++*mDestroyed; }
  // The address of the field is passed, not its value, so a tracer is able to update the edge in
  // place.
  void trace(Tracer* aTrc) override {
    (void)TraceEdgeOfKind(aTrc, &mHeld, JS::TraceKind::Object, "breakpoint-site");
  }
  JSObject* held() const { return mHeld; }

 private:
  JSObject* mHeld;
  int* mDestroyed;
};

class DebugScriptObjectTest : public testing::Test {
 protected:
  test::ObjectTestHeap mHeap;
};

TEST_F(DebugScriptObjectTest, ClassDescriptor) {
  EXPECT_STREQ(DebugScriptObject::class_.name, "DebugScriptObject");
  EXPECT_EQ(DebugScriptObject::class_.flags, 0x00800100u);
  EXPECT_EQ(DebugScriptObject::class_.reservedSlots(), 1u);
  const JSClassOps* ops = DebugScriptObject::class_.cOps;
  ASSERT_NE(ops, nullptr);
  EXPECT_NE(ops->trace, nullptr);
  EXPECT_NE(ops->finalize, nullptr);
  EXPECT_EQ(ops->resolve, nullptr);
  EXPECT_EQ(ops->mayResolve, nullptr);
  EXPECT_EQ(ops->call, nullptr);
  EXPECT_EQ(ops->enumerate, nullptr);
}

TEST_F(DebugScriptObjectTest, TracesTheSitesTheRecordHoldsAndFinalizingDestroysThem) {
  int destroyed = 0;
  NativeObject* first = mHeap.newPlain();
  NativeObject* second = mHeap.newPlain();
  // Of the four places only 1 and 3 get a site, so tracing and destruction must both cope with the
  // empty ones between them.
  DebugScript* record = DebugScript::Create(4);
  ASSERT_NE(record, nullptr);
  record->setSite(1, new TestSite(first, &destroyed));
  record->setSite(3, new TestSite(second, &destroyed));
  // From here on the record belongs to the holder, and finalizing the holder destroys it together
  // with its sites.
  DebugScriptObject* holder = DebugScriptObject::create(mHeap.cx(), record);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->debugScript(), record);

  test::EdgeRecorder edges(mHeap.rt());
  // The hook is called directly, so the recorder sees just the edges that this hook reports.
  DebugScriptObject::class_.cOps->trace(&edges, holder);
  std::vector<JSObject*> reached;
  for (size_t i = 0; i < edges.names.size(); ++i) {
    EXPECT_EQ(edges.names[i], "breakpoint-site");
    reached.push_back(static_cast<JSObject*>(edges.things[i].asCell()));
  }
  // Comparing the whole list checks the order, lower index first, and that nothing else was
  // reached.
  EXPECT_EQ(reached, (std::vector<JSObject*>{first, second}));

  DebugScriptObject::class_.cOps->finalize(holder);
  EXPECT_EQ(destroyed, 2);
  // Finalizing clears the pointer, which is why the repeated call below finds nothing to destroy.
  EXPECT_EQ(holder->debugScript(), nullptr);
  // A second finalization (or one of a holder that never had a record) frees nothing.
  DebugScriptObject::class_.cOps->finalize(holder);
  EXPECT_EQ(destroyed, 2);
}

TEST_F(DebugScriptObjectTest, AHolderWithoutARecordTracesAndFreesNothing) {
  // A null record is a valid argument, and both hooks have to accept a holder made this way.
  DebugScriptObject* holder = DebugScriptObject::create(mHeap.cx(), nullptr);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->debugScript(), nullptr);
  test::EdgeRecorder edges(mHeap.rt());
  DebugScriptObject::class_.cOps->trace(&edges, holder);
  EXPECT_TRUE(edges.names.empty());
  DebugScriptObject::class_.cOps->finalize(holder);
}

}  // namespace
}  // namespace js
