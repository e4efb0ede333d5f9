// Holds one agile reference to a COM object, through which any apartment can reach it.
#ifndef IPC_MSCOM_AGILEREFERENCE_H_
#define IPC_MSCOM_AGILEREFERENCE_H_

#include "platform/win/ole32.h"

namespace halvane::mscom {

class AgileReference final {
 public:
  AgileReference() = default;
  ~AgileReference() { Clear(); }
  AgileReference(const AgileReference&) = delete;
  AgileReference& operator=(const AgileReference&) = delete;

  // Drops the held reference (the holder stays empty on failure), then makes one for aObject.
  HRESULT Assign(REFIID aIid, IUnknown* aObject);
  // A new reference to the object as aIid.
  HRESULT Resolve(REFIID aIid, void** aObject) const;
  bool IsEmpty() const { return !mReference; }
  void Clear();

 private:
  IAgileReference* mReference = nullptr;
};

}  // namespace halvane::mscom

#endif  // IPC_MSCOM_AGILEREFERENCE_H_
