// An in-memory Task Scheduler registered (on a thread with COM) as the process's class of
// CLSID_TaskScheduler for the life of the object, so that the service under test talks to it
// through CoCreateInstance.
#ifndef TOOLKIT_COMPONENTS_TASKSCHEDULER_TESTS_FAKETASKSCHEDULER_H_
#define TOOLKIT_COMPONENTS_TASKSCHEDULER_TESTS_FAKETASKSCHEDULER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/ole32_classobjects.h"
#include "platform/win/taskschd.h"

namespace halvane::testing {

// What the fake answers for a definition that is not a task document.
constexpr HRESULT kFakeMalformedXml = HRESULT(0x80041318);

struct FakeFolder {
  struct Task {
    std::u16string mXml;
    bool mHidden = false;
  };
  std::map<std::u16string, std::unique_ptr<FakeFolder>> mFolders;
  std::map<std::u16string, Task> mTasks;
};

// What the service asked for, for the tests to check.
struct FakeCalls {
  std::vector<LONG> mRegisterFlags;
  std::vector<TASK_LOGON_TYPE> mLogonTypes;
  std::vector<LONG> mEnumFlags;
  int mConnects = 0;
  bool mConnectArgsEmpty = true;
  int mLiveObjects = 0;  // objects handed out and not yet released
};

class FakeTaskScheduler {
 public:
  FakeTaskScheduler();
  ~FakeTaskScheduler();
  FakeTaskScheduler(const FakeTaskScheduler&) = delete;
  FakeTaskScheduler& operator=(const FakeTaskScheduler&) = delete;

  FakeFolder& Root() { return mRoot; }
  FakeCalls& Calls() { return mCalls; }

  // A definition the fake accepts.
  static std::u16string TaskXml(const std::u16string& aCommand);

 private:
  FakeFolder mRoot;
  FakeCalls mCalls;
  IClassFactory* mFactory = nullptr;
  DWORD mCookie = 0;
};

}  // namespace halvane::testing

#endif  // TOOLKIT_COMPONENTS_TASKSCHEDULER_TESTS_FAKETASKSCHEDULER_H_
