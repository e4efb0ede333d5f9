// CoRegisterClassObject and CoRevokeClassObject over one process-wide table.

#include "platform/win/posix/ComClassObjects.h"

#include <string.h>

#include <mutex>
#include <vector>

#include "platform/win/ole32_classobjects.h"

namespace winpal {

namespace {

// Keeps a process-wide list of class objects registered under a class id and creates instances
// through them. Registering adds an entry that holds a reference and hands back a cookie; revoking
// by that cookie removes the entry and drops the reference; creation searches for a matching
// entry. One mutex guards the list, and it is let go before an object's creation or release code
// runs.
struct Registration {
  CLSID mClsid;
  IUnknown* mObject;  // holds a reference
  DWORD mContext;
  DWORD mFlags;
  DWORD mCookie;
  bool mUsed = false;  // a single-use registration that has served its one creation
};

struct ClassTable {
  std::mutex mLock;
  std::vector<Registration> mEntries;
  DWORD mNextCookie = 1;
};

ClassTable& Table() {
  static auto* sTable = new ClassTable();  // lives as long as the process
  return *sTable;
}

}  // namespace

bool CreateRegisteredInstance(REFCLSID aClsid, IUnknown* aOuter, DWORD aContext, REFIID aIid,
                              LPVOID* aObject, HRESULT* aResult) {
  IUnknown* object = nullptr;
  {
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mLock);
    // Entries are tried in registration order, and one shared context bit is enough: registered 5
    // and asked 4 gives 4, a match.
    for (Registration& entry : table.mEntries) {
      if (entry.mUsed || !(entry.mContext & aContext) ||
          memcmp(&entry.mClsid, &aClsid, sizeof(CLSID)) != 0) {
        continue;
      }
      // This reference is taken under the lock, so a revoke on another thread cannot free the
      // object while it is used below.
      object = entry.mObject;
      object->AddRef();
      // REGCLS_SINGLEUSE is zero, hence the equality test instead of a bit test. The spent entry
      // stays listed so that its cookie can still be revoked.
      if (entry.mFlags == REGCLS_SINGLEUSE) entry.mUsed = true;
      break;
    }
  }
  if (!object) return false;
  // The factory runs outside the lock: it may itself create or register classes.
  IClassFactory* factory = nullptr;
  HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  object->Release();
  // A registration was found, so the failure goes into *aResult and the return value stays true.
  if (FAILED(hr) || !factory) {
    *aResult = FAILED(hr) ? hr : E_NOINTERFACE;
    return true;
  }
  *aResult = factory->CreateInstance(aOuter, aIid, aObject);
  factory->Release();
  return true;
}

}  // namespace winpal

extern "C" {

HRESULT CoRegisterClassObject(REFCLSID aClsid, IUnknown* aObject, DWORD aContext, DWORD aFlags,
                              LPDWORD aCookie) {
  if (!aCookie) return E_INVALIDARG;
  *aCookie = 0;
  if (!aObject) return E_INVALIDARG;
  if (aFlags & REGCLS_SUSPENDED) return E_INVALIDARG;
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  winpal::ClassTable& table = winpal::Table();
  std::lock_guard<std::mutex> guard(table.mLock);
  aObject->AddRef();
  DWORD cookie = table.mNextCookie++;
  table.mEntries.push_back({aClsid, aObject, aContext, aFlags, cookie});
  *aCookie = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD aCookie) {
  IUnknown* object = nullptr;
  {
    winpal::ClassTable& table = winpal::Table();
    std::lock_guard<std::mutex> guard(table.mLock);
    for (auto it = table.mEntries.begin(); it != table.mEntries.end(); ++it) {
      if (it->mCookie != aCookie) continue;
      object = it->mObject;
      table.mEntries.erase(it);
      break;
    }
  }
  if (!object) return CO_E_OBJNOTREG;
  // Released after unlocking, because a destructor run here may call back into the table and
  // std::mutex is not recursive.
  object->Release();
  return S_OK;
}

}  // extern "C"
