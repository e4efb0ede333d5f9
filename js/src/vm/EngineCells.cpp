#include "js/src/vm/EngineCells.h"

#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/UbiNode.h"

namespace js {

namespace {

void FinalizeReportError(NativeObject* aObject) {
  const JS::Value& slot = aObject->getSlot(0);
  auto* report = reinterpret_cast<JS::ErrorReport*>(uintptr_t(slot.AsRawBits()));
  if (report) DestroyErrorReportCopy(report);
}

constexpr JSClassOps kReportErrorOps = {.resolve = nullptr,
                                        .mayResolve = nullptr,
                                        .call = nullptr,
                                        .trace = nullptr,
                                        .weakmapKeyDelegate = nullptr,
                                        .finalize = FinalizeReportError};

bool NewErrorObject(JSContext* aCx, int16_t aType, JS::ErrorReport* aCopy, JS::Value* aOut) {
  // In a realm the error is a real error object of the message's class; outside every realm
  // there is no prototype to give one, and the report alone is kept.
  if (CurrentGlobal(aCx)) {
    *aOut = JS::NullValue();
    if (NewErrorObjectForReport(aCx, aType, aCopy, aOut)) return true;
    if (aOut->IsUndefined()) return false;  // the copy went with the failed object
    // The class could not be made (a non-extensible global refuses its name, for one); the
    // error is then kept as its report alone, unless making the class left its own error.
    if (aCx->IsExceptionPending()) {
      DestroyErrorReportCopy(aCopy);
      return false;
    }
  }
  NativeObject* error = NativeObject::Create(aCx, &ReportErrorObjectClass, nullptr,
                                             NativeObject::AllocKindForSlots(1));
  if (!error) {
    DestroyErrorReportCopy(aCopy);
    return false;
  }
  // A pointer's bits read as a number, so that the collector never takes it for a cell.
  error->initSlot(0, JS::Value::FromRawBits(uint64_t(uintptr_t(aCopy))));
  *aOut = JS::ObjectValue(error);
  return true;
}

}  // namespace

const JSClass ReportErrorObjectClass = {"Error", ClassReservedSlots(1), &kReportErrorOps};

const JS::ErrorReport* ErrorObjectReport(JSObject* aObject) {
  if (IsErrorObject(aObject)) return ErrorObjectOwnedReport(aObject);
  if (!aObject->isNative() || aObject->getClass() != &ReportErrorObjectClass) return nullptr;
  const JS::Value& slot = aObject->asNative()->getSlot(0);
  return reinterpret_cast<const JS::ErrorReport*>(uintptr_t(slot.AsRawBits()));
}

EngineCellHooks RealEngineCellHooks() {
  EngineCellHooks hooks = DefaultEngineCellHooks();
  hooks.newErrorObject = NewErrorObject;
  return HeapStringCellHooks(hooks);
}

void InstallEngineCells() {
  SetEngineCellHooks(RealEngineCellHooks());
  // Heap-graph nodes tell DOM objects by their class.
  JS::ubi::UbiNodeObjectSeam().Install({.isDOMClassObject = [](JSObject* aObject) {
    return (aObject->getClass()->flags & JS::ubi::kClassIsDOMJSClass) != 0;
  }});
}

}  // namespace js
