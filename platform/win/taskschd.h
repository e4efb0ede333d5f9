// The Task Scheduler 2.0 interfaces, as far as the system uses them. The Task Scheduler service
// itself does not exist on this host: its class is not registered, so CoCreateInstance answers
// REGDB_E_CLASSNOTREG unless the process registers a class of its own (ole32_classobjects.h).
// Slots the system never calls are declared only up to the last one it uses.
#ifndef PLATFORM_WIN_TASKSCHD_H_
#define PLATFORM_WIN_TASKSCHD_H_

#include "platform/win/ole32.h"

typedef SHORT VARIANT_BOOL;
typedef double DATE;

struct ITaskFolder;
struct ITaskFolderCollection;
struct IRegisteredTask;
struct IRegisteredTaskCollection;
struct IRunningTask;
struct IRunningTaskCollection;
struct ITaskDefinition;

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
inline constexpr CLSID CLSID_TaskScheduler = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
inline constexpr IID IID_ITaskService = {
    0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};

enum TASK_LOGON_TYPE {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
};

enum TASK_CREATION {
  TASK_VALIDATE_ONLY = 0x1,
  TASK_CREATE = 0x2,
  TASK_UPDATE = 0x4,
  TASK_CREATE_OR_UPDATE = 0x6,
};

enum TASK_ENUM_FLAGS { TASK_ENUM_HIDDEN = 0x1 };

enum TASK_STATE { TASK_STATE_UNKNOWN = 0, TASK_STATE_DISABLED = 1, TASK_STATE_READY = 3 };

// The connection to a computer's Task Scheduler.
struct ITaskService : public IDispatch {
  virtual HRESULT GetFolder(BSTR aPath, ITaskFolder** aFolder) = 0;
  virtual HRESULT GetRunningTasks(LONG aFlags, IRunningTaskCollection** aTasks) = 0;
  virtual HRESULT NewTask(DWORD aFlags, ITaskDefinition** aDefinition) = 0;
  // Empty variants: the local computer and the current user.
  virtual HRESULT Connect(VARIANT aServer, VARIANT aUser, VARIANT aDomain, VARIANT aPassword) = 0;

 protected:
  ~ITaskService() = default;
};

// One folder of tasks.
struct ITaskFolder : public IDispatch {
  virtual HRESULT get_Name(BSTR* aName) = 0;
  virtual HRESULT get_Path(BSTR* aPath) = 0;
  virtual HRESULT GetFolder(BSTR aPath, ITaskFolder** aFolder) = 0;
  virtual HRESULT GetFolders(LONG aFlags, ITaskFolderCollection** aFolders) = 0;
  virtual HRESULT CreateFolder(BSTR aName, VARIANT aSddl, ITaskFolder** aFolder) = 0;
  virtual HRESULT DeleteFolder(BSTR aName, LONG aFlags) = 0;
  virtual HRESULT GetTask(BSTR aPath, IRegisteredTask** aTask) = 0;
  virtual HRESULT GetTasks(LONG aFlags, IRegisteredTaskCollection** aTasks) = 0;
  virtual HRESULT DeleteTask(BSTR aName, LONG aFlags) = 0;
  // A null or empty path with TASK_VALIDATE_ONLY checks the XML without registering it.
  virtual HRESULT RegisterTask(BSTR aPath, BSTR aXml, LONG aFlags, VARIANT aUserId,
                               VARIANT aPassword, TASK_LOGON_TYPE aLogonType, VARIANT aSddl,
                               IRegisteredTask** aTask) = 0;

 protected:
  ~ITaskFolder() = default;
};

// The tasks of a folder; items are one-based.
struct IRegisteredTaskCollection : public IDispatch {
  virtual HRESULT get_Count(LONG* aCount) = 0;
  virtual HRESULT get_Item(VARIANT aIndex, IRegisteredTask** aTask) = 0;

 protected:
  ~IRegisteredTaskCollection() = default;
};

// One registered task.
struct IRegisteredTask : public IDispatch {
  virtual HRESULT get_Name(BSTR* aName) = 0;
  virtual HRESULT get_Path(BSTR* aPath) = 0;
  virtual HRESULT get_State(TASK_STATE* aState) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* aEnabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL aEnabled) = 0;
  virtual HRESULT Run(VARIANT aParams, IRunningTask** aTask) = 0;
  virtual HRESULT RunEx(VARIANT aParams, LONG aFlags, LONG aSessionId, BSTR aUser,
                        IRunningTask** aTask) = 0;
  virtual HRESULT GetInstances(LONG aFlags, IRunningTaskCollection** aTasks) = 0;
  virtual HRESULT get_LastRunTime(DATE* aTime) = 0;
  virtual HRESULT get_LastTaskResult(LONG* aResult) = 0;
  virtual HRESULT get_NumberOfMissedRuns(LONG* aCount) = 0;
  virtual HRESULT get_NextRunTime(DATE* aTime) = 0;
  virtual HRESULT get_Definition(ITaskDefinition** aDefinition) = 0;
  virtual HRESULT get_Xml(BSTR* aXml) = 0;

 protected:
  ~IRegisteredTask() = default;
};

#endif  // PLATFORM_WIN_TASKSCHD_H_
