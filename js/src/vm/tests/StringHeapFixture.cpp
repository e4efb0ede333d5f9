/*
 * Supplies string tests with a context on a real heap and with helpers to build, read and mark
 * strings. The constructor swaps in cell hooks before it creates the context, then sets up the
 * heap and the atoms; the destructor undoes this and puts the old hooks back. Because the hooks
 * are global, fixtures that overlap must be destroyed in reverse order of creation. Set-up
 * failures abort the process instead of failing a single test.
 */
#include "js/src/vm/tests/StringHeapFixture.h"

#include "js/src/gc/Marking.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/StringCreation.h"
#include "gtest/gtest.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

// Allocation-failure tests ask for impossible sizes; under AddressSanitizer they must get null.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  // The sanitizer runtime finds this function by its C name, hence the C linkage and default
  // visibility.
  return "allocator_may_return_null=1";
}

namespace js::test {

namespace {

// The engine's defaults log the neighbours they miss.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The initializer registers the environment before main runs. The test framework takes ownership
// and deletes it.
[[maybe_unused]] ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

bool NewErrorNumber(JSContext*, int16_t, JS::ErrorReport* aCopy, JS::Value* aOut) {
  *aOut = JS::Int32Value(int32_t(aCopy->errorNumber));
  // The hook owns the report copy, so the number is read out before the copy is destroyed.
  DestroyErrorReportCopy(aCopy);
  return true;
}

}  // namespace

StringHeap::StringHeap() : mSaved(GetEngineCellHooks()) {
  EngineCellHooks hooks = HeapStringCellHooks(mSaved);
  hooks.newErrorObject = NewErrorNumber;
  SetEngineCellHooks(hooks);
  mCx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(mCx);
  // The heap must exist before InitializeAtoms, which creates cells in it.
  HLV_RELEASE_ASSERT(gc::InitRuntimeHeap(mCx->runtime()));
  HLV_RELEASE_ASSERT(mCx->runtime()->InitializeAtoms(mCx));
}

StringHeap::~StringHeap() {
  // Strings are finalized while the heap and runtime still exist, and the hooks are restored last
  // so that teardown runs with the ones installed for this context.
  FinalizeAllStrings(rt());
  gc::FinishRuntimeHeap(rt());
  JS::DestroyContext(mCx);
  SetEngineCellHooks(mSaved);
}

JSString* StringHeap::latin1(const std::string& aText) {
  // The non-static form gives even short text its own cell instead of a shared one.
  JSString* s = NewStringCopyNonStatic<AllowGC::Yes>(
      mCx, reinterpret_cast<const Latin1Char*>(aText.data()), aText.size(), InitialHeap::Default);
  HLV_RELEASE_ASSERT(s);
  return s;
}

JSString* StringHeap::twoByte(const std::u16string& aText) {
  JSString* s = NewStringCopyNonStatic<AllowGC::Yes>(mCx, aText.data(), aText.size(),
                                                     InitialHeap::Default);
  HLV_RELEASE_ASSERT(s);
  return s;
}

uint32_t StringHeap::takeError() {
  if (!mCx->IsExceptionPending()) {
    return 0;
  }
  const JS::Value& v = mCx->UnwrappedException();
  // Any exception that is not an int32 yields 0xFFFFFFFF, so it cannot be mistaken for no error.
  // The number is copied before the clear because v refers to the context's own value.
  uint32_t number = v.IsInt32() ? uint32_t(v.ToInt32()) : 0xFFFFFFFFu;
  mCx->ClearExceptionIfThrowing();
  return number;
}

void StringHeap::markAll() {
  gc::GCMarker* marker = rt()->gc->marker;
  marker->beginMarking();
  gc::SliceBudget unlimited = gc::SliceBudget::Unlimited();
  // With an unlimited budget a single slice has to finish; anything else aborts.
  HLV_RELEASE_ASSERT(marker->markSlice(unlimited) == gc::GCMarker::SliceResult::Finished);
  marker->endMarking();
}

void StringHeap::finishMark() { rt()->gc->marker->finishCollection(); }

std::u16string Chars(const JSString* aString) {
  HLV_RELEASE_ASSERT(aString->IsLinear());
  std::u16string out;
  for (size_t i = 0; i < aString->Length(); ++i) {
    out.push_back(aString->CharAt(i));
  }
  return out;
}

std::u16string RopeChars(const JSString* aString) {
  std::u16string out;
  std::vector<const JSString*> stack{aString};
  while (!stack.empty()) {
    const JSString* s = stack.back();
    stack.pop_back();
    if (s->IsRope()) {
      // The right child goes on first so that the left one is popped first: (A + B) + C is read as
      // A, B, C. The explicit stack keeps deep ropes from using up the call stack.
      stack.push_back(s->RightChild());
      stack.push_back(s->LeftChild());
    } else {
      out += Chars(s);
    }
  }
  return out;
}

bool IsMarkedBlack(const void* aCell) {
  return gc::IsMarkedBlack(static_cast<const gc::Cell*>(aCell));
}

}  // namespace js::test
