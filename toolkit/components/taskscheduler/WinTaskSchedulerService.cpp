/*
 * Registers, checks, reads, lists and deletes scheduled tasks and their folders through the Task
 * Scheduler's COM interfaces, and looks up the current user's security identifier. Most operations
 * go through WithFolderAndName, which refuses void strings, opens the folder, turns the name into
 * a system string and runs a small lambda on both. The HRESULT that comes back is mapped by
 * ToResult to an error of the application. ComPtr and Bstr release what a call acquired on every
 * way out, so early returns need no clean-up.
 */
#include "toolkit/components/taskscheduler/WinTaskSchedulerService.h"

#include <new>

#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/taskschd.h"

namespace halvane {

namespace {

// Win32 errors wrapped as HRESULTs: 0x8007 in the upper half marks the Win32 facility and the
// lower half is the error itself, so 0x800700B7 is error 183, "already exists".
constexpr HRESULT kFileNotFound = HRESULT(0x80070002);
constexpr HRESULT kAlreadyExists = HRESULT(0x800700B7);
constexpr HRESULT kDirNotEmpty = HRESULT(0x80070091);

// The record of TokenUser with room for the largest security identifier.
constexpr DWORD kTokenUserBufferSize = 84;

// For failures only: a success code would fall through to BQ_ERROR_FAILURE, so callers test with
// FAILED first.
bqresult ToResult(HRESULT aHr) {
  switch (aHr) {
    case kFileNotFound:
      return BQ_ERROR_FILE_NOT_FOUND;
    case kAlreadyExists:
      return BQ_ERROR_FILE_ALREADY_EXISTS;
    case kDirNotEmpty:
      return BQ_ERROR_FILE_DIR_NOT_EMPTY;
  }
  return BQ_ERROR_FAILURE;
}

// Owns one COM reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // A copy would release the same reference a second time.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (mRaw) mRaw->Release();
  }
  // For calls that store a new reference. It does not release one already held, so use it on an
  // empty pointer.
  T** Receive() { return &mRaw; }
  T* operator->() const { return mRaw; }
  T* get() const { return mRaw; }

 private:
  T* mRaw = nullptr;
};

// Owns one system string.
class Bstr {
 public:
  Bstr() = default;
  // Copies by length, so embedded nulls survive. An empty text still gives a valid string; null
  // means that the allocation failed, which ok() reports.
  explicit Bstr(const bqAString& aText)
      : mText(SysAllocStringLen(aText.BeginReading(), aText.Length())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // SysFreeString accepts null, so no check is needed.
  ~Bstr() { SysFreeString(mText); }
  BSTR get() const { return mText; }
  BSTR* Receive() { return &mText; }
  bool ok() const { return mText != nullptr; }

 private:
  BSTR mText = nullptr;
};

VARIANT EmptyVariant() {
  VARIANT empty;
  VariantInit(&empty);
  return empty;
}

// Connects to the local Task Scheduler as the current user and opens the folder at aPath.
bqresult OpenFolder(const bqAString& aPath, ComPtr<ITaskFolder>& aFolder) {
  // Released on return; the folder handed out has a reference of its own.
  ComPtr<ITaskService> service;
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskService, reinterpret_cast<void**>(service.Receive()));
  if (FAILED(hr)) return ToResult(hr);
  // Four empty variants mean this computer and the account and credentials of the calling process.
  hr = service->Connect(EmptyVariant(), EmptyVariant(), EmptyVariant(), EmptyVariant());
  if (FAILED(hr)) return ToResult(hr);
  Bstr path(aPath);
  if (!path.ok()) return BQ_ERROR_OUT_OF_MEMORY;
  hr = service->GetFolder(path.get(), aFolder.Receive());
  if (FAILED(hr)) return ToResult(hr);
  return BQ_OK;
}

// Opens the folder at aPath and runs aOperation on it with aName as a system string; the
// operation's Windows result is mapped.
template <typename F>
bqresult WithFolderAndName(const bqAString& aPath, const bqAString& aName, F&& aOperation) {
  // Void is not the same as empty: an empty string passes here and is left for the Task Scheduler
  // to judge.
  if (aPath.IsVoid() || aName.IsVoid()) return BQ_ERROR_INVALID_ARG;
  ComPtr<ITaskFolder> folder;
  bqresult rv = OpenFolder(aPath, folder);
  if (BQ_FAILED(rv)) return rv;
  Bstr name(aName);
  if (!name.ok()) return BQ_ERROR_OUT_OF_MEMORY;
  // Both pointers are borrowed and are released when this function returns, so the operation must
  // not keep them.
  HRESULT hr = aOperation(folder.get(), name.get());
  return FAILED(hr) ? ToResult(hr) : BQ_OK;
}

}  // namespace

BQ_IMPL_ISUPPORTS(WinTaskSchedulerService, bqIWinTaskSchedulerService)

bqresult WinTaskSchedulerService::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  auto* service = new (std::nothrow) WinTaskSchedulerService();
  if (!service) return BQ_ERROR_OUT_OF_MEMORY;
  // Holds the object during QueryInterface. On success the count goes from 1 to 2 and back to 1,
  // the caller's reference; on failure Release destroys the object.
  service->AddRef();
  bqresult rv = service->QueryInterface(aIID, aResult);
  service->Release();
  return rv;
}

bqresult WinTaskSchedulerService::RegisterTask(const bqAString& aFolderPath,
                                               const bqAString& aTaskName,
                                               const bqAString& aDefinitionXml,
                                               bool aUpdateExisting) {
  if (aDefinitionXml.IsVoid()) return BQ_ERROR_INVALID_ARG;
  return WithFolderAndName(aFolderPath, aTaskName, [&](ITaskFolder* aFolder, BSTR aName) {
    Bstr xml(aDefinitionXml);
    if (!xml.ok()) return E_OUTOFMEMORY;
    // With TASK_CREATE an existing task of that name is an error, which the caller sees as
    // BQ_ERROR_FILE_ALREADY_EXISTS.
    LONG flags = aUpdateExisting ? TASK_CREATE_OR_UPDATE : TASK_CREATE;
    ComPtr<IRegisteredTask> task;
    // No user or password is given: the task runs with the interactive token, that is, while the
    // user is logged on.
    return aFolder->RegisterTask(aName, xml.get(), flags, EmptyVariant(), EmptyVariant(),
                                 TASK_LOGON_INTERACTIVE_TOKEN, EmptyVariant(), task.Receive());
  });
}

bqresult WinTaskSchedulerService::ValidateTaskDefinition(const bqAString& aDefinitionXml,
                                                         int32_t* aResult) {
  if (aDefinitionXml.IsVoid()) return BQ_ERROR_INVALID_ARG;
  ComPtr<ITaskFolder> folder;
  if (BQ_FAILED(OpenFolder(bqString(u"\\"), folder))) return BQ_ERROR_FAILURE;
  Bstr xml(aDefinitionXml);
  if (!xml.ok()) return BQ_ERROR_OUT_OF_MEMORY;
  // Nothing is registered with TASK_VALIDATE_ONLY. The raw HRESULT goes to the caller, so a
  // rejected definition is a negative *aResult together with BQ_OK.
  ComPtr<IRegisteredTask> task;
  *aResult =
      folder->RegisterTask(nullptr, xml.get(), TASK_VALIDATE_ONLY, EmptyVariant(), EmptyVariant(),
                           TASK_LOGON_INTERACTIVE_TOKEN, EmptyVariant(), task.Receive());
  return BQ_OK;
}

bqresult WinTaskSchedulerService::GetTaskXML(const bqAString& aFolderPath,
                                             const bqAString& aTaskName, bqAString& aXml) {
  return WithFolderAndName(aFolderPath, aTaskName, [&](ITaskFolder* aFolder, BSTR aName) {
    ComPtr<IRegisteredTask> task;
    HRESULT hr = aFolder->GetTask(aName, task.Receive());
    if (FAILED(hr)) return hr;
    Bstr xml;
    hr = task->get_Xml(xml.Receive());
    // aXml is written on success only and otherwise keeps its old content.
    if (SUCCEEDED(hr)) aXml.AssignChars(xml.get(), SysStringLen(xml.get()));
    return hr;
  });
}

bqresult WinTaskSchedulerService::GetCurrentUserSid(bqAString& aSid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return BQ_ERROR_FAILURE;
  // On 64-bit Windows, 84 bytes are 16 for TOKEN_USER and 68 for the longest identifier. The
  // identifier lies in the same buffer and User.Sid points to it, so the buffer must outlive the
  // conversion below.
  alignas(TOKEN_USER) unsigned char buffer[kTokenUserBufferSize];
  DWORD needed = 0;
  BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &needed);
  // Closed before the result is looked at, so that both outcomes give the handle back.
  CloseHandle(token);
  if (!read) return BQ_ERROR_FAILURE;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    return BQ_ERROR_ABORT;
  }
  // Copied before the system's buffer is freed.
  aSid.AssignChars(text);
  LocalFree(text);
  return BQ_OK;
}

bqresult WinTaskSchedulerService::DeleteTask(const bqAString& aFolderPath,
                                             const bqAString& aTaskName) {
  return WithFolderAndName(aFolderPath, aTaskName, [](ITaskFolder* aFolder, BSTR aName) {
    return aFolder->DeleteTask(aName, 0);
  });
}

bqresult WinTaskSchedulerService::GetFolderTasks(const bqAString& aFolderPath,
                                                 bqTArray<bqString>& aNames) {
  if (aFolderPath.IsVoid()) return BQ_ERROR_INVALID_ARG;
  ComPtr<ITaskFolder> folder;
  bqresult rv = OpenFolder(aFolderPath, folder);
  if (BQ_FAILED(rv)) return rv;
  ComPtr<IRegisteredTaskCollection> tasks;
  // TASK_ENUM_HIDDEN includes hidden tasks, which would otherwise be left out.
  if (FAILED(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.Receive()))) return BQ_ERROR_FAILURE;
  LONG count = 0;
  if (FAILED(tasks->get_Count(&count))) return BQ_ERROR_FAILURE;
  // The caller's list stays untouched until the count is known; a failure inside the loop leaves
  // the names gathered so far.
  aNames.Clear();
  // The collection counts from 1, so the last index is count itself.
  for (LONG index = 1; index <= count; ++index) {
    VARIANT item;
    VariantInit(&item);
    // The index travels as a 32-bit integer in the variant, which owns no memory and needs no
    // clearing.
    item.vt = VT_I4;
    item.lVal = index;
    ComPtr<IRegisteredTask> task;
    if (FAILED(tasks->get_Item(item, task.Receive()))) return BQ_ERROR_FAILURE;
    Bstr name;
    if (FAILED(task->get_Name(name.Receive()))) return BQ_ERROR_FAILURE;
    aNames.AppendElement(bqString(name.get(), SysStringLen(name.get())));
  }
  return BQ_OK;
}

bqresult WinTaskSchedulerService::CreateFolder(const bqAString& aParentPath,
                                               const bqAString& aName) {
  return WithFolderAndName(aParentPath, aName, [](ITaskFolder* aParent, BSTR aFolderName) {
    ComPtr<ITaskFolder> created;
    // The empty variant leaves the new folder with the default security descriptor.
    return aParent->CreateFolder(aFolderName, EmptyVariant(), created.Receive());
  });
}

bqresult WinTaskSchedulerService::DeleteFolder(const bqAString& aParentPath,
                                               const bqAString& aName) {
  return WithFolderAndName(aParentPath, aName, [](ITaskFolder* aParent, BSTR aFolderName) {
    // A folder that still has content is not removed; the caller gets BQ_ERROR_FILE_DIR_NOT_EMPTY.
    return aParent->DeleteFolder(aFolderName, 0);
  });
}

}  // namespace halvane
