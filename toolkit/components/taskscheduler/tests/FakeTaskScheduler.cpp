/*
 * Imitates, behind COM interfaces, the part of the Task Scheduler that the tests use, with a tree
 * of FakeFolder nodes in memory as its store. COM reaches the class factory, which makes a
 * service; once connected, the service walks a path to a node and hands out a folder object, and
 * that in turn hands out tasks and task lists. Services and folders hold references into the tree
 * and to the shared FakeCalls record, so both must outlive them. Methods that the fake does not
 * support answer E_NOTIMPL.
 */
#include "toolkit/components/taskscheduler/tests/FakeTaskScheduler.h"

#include <stdlib.h>
#include <string.h>

namespace halvane::testing {

namespace {

constexpr IID kIID_IUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// The tests expect the service to turn these three into its file-not-found, already-exists and
// directory-not-empty errors, so a changed value here shows up as a different BQ_ERROR code there.
constexpr HRESULT kNotFound = HRESULT(0x80070002);
constexpr HRESULT kExists = HRESULT(0x800700B7);
constexpr HRESULT kNotEmpty = HRESULT(0x80070091);

bool SameIid(REFIID aA, REFIID aB) { return memcmp(&aA, &aB, sizeof(IID)) == 0; }

// A null BSTR reads as an empty string. The length comes from SysStringLen, not from a search for
// a terminator, so embedded zeros survive.
std::u16string Text(BSTR aText) { return aText ? std::u16string(aText, SysStringLen(aText)) : u""; }

// The caller owns the result and has to free it with SysFreeString.
BSTR NewBstr(const std::u16string& aText) {
  return SysAllocStringLen(aText.data(), UINT(aText.size()));
}

// Reference counting and the automation slots nobody calls; counts live objects in the calls.
template <typename I>
class Object : public I {
 public:
  explicit Object(FakeCalls& aCalls) : mCalls(aCalls) { ++mCalls.mLiveObjects; }
  virtual ~Object() { --mCalls.mLiveObjects; }
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    *aObject = nullptr;
    // IUnknown is answered for every class built on this one; any other interface needs an Answers
    // override, which only Service has.
    if (!SameIid(aIid, kIID_IUnknown) && !Answers(aIid)) return E_NOINTERFACE;
    AddRef();
    *aObject = static_cast<I*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    // The count is copied first because mRefs no longer exists once the object has deleted itself.
    ULONG left = --mRefs;
    if (!left) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, LONG*) override { return E_NOTIMPL; }
  HRESULT Invoke(LONG, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  virtual bool Answers(REFIID) { return false; }
  // Hands out a new object with one reference.
  template <typename T>
  static HRESULT HandOut(T* aObject, T** aOut) {
    aObject->AddRef();
    *aOut = aObject;
    return S_OK;
  }
  FakeCalls& mCalls;

 private:
  // Starts at zero, so whoever creates an object must add the first reference before anything
  // calls Release; HandOut and CreateInstance both do.
  ULONG mRefs = 0;
};

class Task final : public Object<IRegisteredTask> {
 public:
  Task(FakeCalls& aCalls, std::u16string aName, std::u16string aXml)
      : Object(aCalls), mName(std::move(aName)), mXml(std::move(aXml)) {}
  HRESULT get_Name(BSTR* aName) override {
    *aName = NewBstr(mName);
    return S_OK;
  }
  HRESULT get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_State(TASK_STATE*) override { return E_NOTIMPL; }
  HRESULT get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT Run(VARIANT, IRunningTask**) override { return E_NOTIMPL; }
  HRESULT RunEx(VARIANT, LONG, LONG, BSTR, IRunningTask**) override { return E_NOTIMPL; }
  HRESULT GetInstances(LONG, IRunningTaskCollection**) override { return E_NOTIMPL; }
  HRESULT get_LastRunTime(DATE*) override { return E_NOTIMPL; }
  HRESULT get_LastTaskResult(LONG*) override { return E_NOTIMPL; }
  HRESULT get_NumberOfMissedRuns(LONG*) override { return E_NOTIMPL; }
  HRESULT get_NextRunTime(DATE*) override { return E_NOTIMPL; }
  HRESULT get_Definition(ITaskDefinition**) override { return E_NOTIMPL; }
  HRESULT get_Xml(BSTR* aXml) override {
    *aXml = NewBstr(mXml);
    return S_OK;
  }

 private:
  std::u16string mName, mXml;
};

class TaskList final : public Object<IRegisteredTaskCollection> {
 public:
  // The list holds its own copies of names and XML, so tasks registered or deleted later change
  // neither its count nor its items.
  TaskList(FakeCalls& aCalls, std::vector<std::pair<std::u16string, std::u16string>> aTasks)
      : Object(aCalls), mTasks(std::move(aTasks)) {}
  HRESULT get_Count(LONG* aCount) override {
    *aCount = LONG(mTasks.size());
    return S_OK;
  }
  HRESULT get_Item(VARIANT aIndex, IRegisteredTask** aTask) override {
    // Indexes are one-based, as in automation collections: with three tasks 1 to 3 are valid, and
    // 3 reads mTasks[2]. The index has to arrive as VT_I4.
    if (aIndex.vt != VT_I4 || aIndex.lVal < 1 || size_t(aIndex.lVal) > mTasks.size()) {
      return E_INVALIDARG;
    }
    const auto& task = mTasks[aIndex.lVal - 1];
    return HandOut<IRegisteredTask>(new Task(mCalls, task.first, task.second), aTask);
  }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> mTasks;
};

// Looks only at the two ends of the text. "<Task><Actions>" fails for want of the closing tag, and
// so does the self-closed "<Task/>".
bool WellFormed(const std::u16string& aXml) {
  return aXml.starts_with(u"<Task") && aXml.ends_with(u"</Task>");
}

class Folder final : public Object<ITaskFolder> {
 public:
  Folder(FakeCalls& aCalls, FakeFolder& aNode) : Object(aCalls), mNode(aNode) {}
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetFolder(BSTR, ITaskFolder**) override { return E_NOTIMPL; }
  HRESULT GetFolders(LONG, ITaskFolderCollection**) override { return E_NOTIMPL; }
  HRESULT CreateFolder(BSTR aName, VARIANT aSddl, ITaskFolder** aFolder) override {
    if (aSddl.vt != VT_EMPTY) return E_INVALIDARG;
    // operator[] adds a null slot for a new name, so a slot that is already set means the folder
    // exists. The name is one plain key, not a path to split.
    auto& slot = mNode.mFolders[Text(aName)];
    if (slot) return kExists;
    slot = std::make_unique<FakeFolder>();
    return HandOut<ITaskFolder>(new Folder(mCalls, *slot), aFolder);
  }
  HRESULT DeleteFolder(BSTR aName, LONG) override {
    auto it = mNode.mFolders.find(Text(aName));
    if (it == mNode.mFolders.end()) return kNotFound;
    // Hidden tasks count as content too, since the whole task map is checked.
    if (!it->second->mTasks.empty() || !it->second->mFolders.empty()) return kNotEmpty;
    mNode.mFolders.erase(it);
    return S_OK;
  }
  HRESULT GetTask(BSTR aName, IRegisteredTask** aTask) override {
    auto it = mNode.mTasks.find(Text(aName));
    if (it == mNode.mTasks.end()) return kNotFound;
    return HandOut<IRegisteredTask>(new Task(mCalls, it->first, it->second.mXml), aTask);
  }
  HRESULT GetTasks(LONG aFlags, IRegisteredTaskCollection** aTasks) override {
    mCalls.mEnumFlags.push_back(aFlags);
    std::vector<std::pair<std::u16string, std::u16string>> tasks;
    // The map is sorted by name, so the list comes out in that order whatever the order of
    // registration.
    for (const auto& [name, task] : mNode.mTasks) {
      if (!task.mHidden || (aFlags & TASK_ENUM_HIDDEN)) tasks.emplace_back(name, task.mXml);
    }
    return HandOut<IRegisteredTaskCollection>(new TaskList(mCalls, std::move(tasks)), aTasks);
  }
  HRESULT DeleteTask(BSTR aName, LONG) override {
    return mNode.mTasks.erase(Text(aName)) ? S_OK : kNotFound;
  }
  HRESULT RegisterTask(BSTR aPath, BSTR aXml, LONG aFlags, VARIANT, VARIANT,
                       TASK_LOGON_TYPE aLogonType, VARIANT, IRegisteredTask** aTask) override {
    // Recorded before any check, so the tests also see the flags of calls that fail or only
    // validate.
    mCalls.mRegisterFlags.push_back(aFlags);
    mCalls.mLogonTypes.push_back(aLogonType);
    *aTask = nullptr;
    std::u16string xml = Text(aXml);
    if (!WellFormed(xml)) return kFakeMalformedXml;
    // Validation ends before the name is looked up, so it neither depends on existing tasks nor
    // changes them, and aTask stays null.
    if (aFlags & TASK_VALIDATE_ONLY) return S_OK;
    std::u16string name = Text(aPath);
    auto it = mNode.mTasks.find(name);
    // Creating and updating are separate permissions: with TASK_CREATE alone an existing name
    // fails, with TASK_UPDATE alone a new name fails, and with both either case passes.
    if (it != mNode.mTasks.end() && !(aFlags & TASK_UPDATE)) return kExists;
    if (it == mNode.mTasks.end() && !(aFlags & TASK_CREATE)) return kNotFound;
    // Only the XML is replaced, so an existing task keeps its mHidden flag.
    mNode.mTasks[name].mXml = xml;
    return HandOut<IRegisteredTask>(new Task(mCalls, name, xml), aTask);
  }

 private:
  FakeFolder& mNode;
};

class Service final : public Object<ITaskService> {
 public:
  Service(FakeCalls& aCalls, FakeFolder& aRoot) : Object(aCalls), mRoot(aRoot) {}
  HRESULT GetFolder(BSTR aPath, ITaskFolder** aFolder) override {
    *aFolder = nullptr;
    // Connect has to come first on each service object, because the flag belongs to the object and
    // not to the scheduler.
    if (!mConnected) return E_UNEXPECTED;
    std::u16string path = Text(aPath);
    if (path.empty() || path[0] != u'\\') return E_INVALIDARG;
    FakeFolder* node = &mRoot;
    size_t start = 1;
    // Takes one name per turn. For "\Vendor", end becomes 7, the name is substr(1, 6) and start
    // becomes 8, which ends the loop. A lone "\" never enters it and yields the root.
    while (start < path.size()) {
      size_t end = path.find(u'\\', start);
      if (end == std::u16string::npos) end = path.size();
      auto it = node->mFolders.find(path.substr(start, end - start));
      if (it == node->mFolders.end()) return kNotFound;
      node = it->second.get();
      start = end + 1;
    }
    return HandOut<ITaskFolder>(new Folder(mCalls, *node), aFolder);
  }
  HRESULT GetRunningTasks(LONG, IRunningTaskCollection**) override { return E_NOTIMPL; }
  HRESULT NewTask(DWORD, ITaskDefinition**) override { return E_NOTIMPL; }
  HRESULT Connect(VARIANT aServer, VARIANT aUser, VARIANT aDomain, VARIANT aPassword) override {
    ++mCalls.mConnects;
    for (const VARIANT& arg : {aServer, aUser, aDomain, aPassword}) {
      // Stays false once any connection has passed an argument; later empty ones do not reset it.
      if (arg.vt != VT_EMPTY) mCalls.mConnectArgsEmpty = false;
    }
    mConnected = true;
    return S_OK;
  }

 protected:
  bool Answers(REFIID aIid) override { return SameIid(aIid, IID_ITaskService); }

 private:
  FakeFolder& mRoot;
  bool mConnected = false;
};

// Not derived from Object, so it is left out of mLiveObjects; otherwise the count could not reach
// zero while the class is registered.
class Factory final : public IClassFactory {
 public:
  Factory(FakeCalls& aCalls, FakeFolder& aRoot) : mCalls(aCalls), mRoot(aRoot) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IClassFactory)) {
      AddRef();
      *aObject = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    ULONG left = --mRefs;
    if (!left) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* aOuter, REFIID aIid, void** aObject) override {
    if (aOuter) return CLASS_E_NOAGGREGATION;
    auto* service = new Service(mCalls, mRoot);
    // This reference keeps the service alive during the query. On success the Release below leaves
    // the caller's reference; on failure it drops the count to zero and deletes the service.
    service->AddRef();
    HRESULT hr = service->QueryInterface(aIid, aObject);
    service->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  FakeCalls& mCalls;
  FakeFolder& mRoot;
  ULONG mRefs = 0;
};

}  // namespace

FakeTaskScheduler::FakeTaskScheduler() {
  mFactory = new Factory(mCalls, mRoot);
  // The fake's own reference, separate from the one COM holds while the class is registered.
  mFactory->AddRef();
  HRESULT hr = CoRegisterClassObject(CLSID_TaskScheduler, mFactory, CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &mCookie);
  if (FAILED(hr)) abort();  // a fake that is not registered would test nothing
}

FakeTaskScheduler::~FakeTaskScheduler() {
  // Revoking comes first so that COM stops handing out the factory before the last reference goes.
  // The tree and the call record are members, so they still exist here.
  CoRevokeClassObject(mCookie);
  mFactory->Release();
}

std::u16string FakeTaskScheduler::TaskXml(const std::u16string& aCommand) {
  // The outer tags are what WellFormed looks for. The command goes in as given, without XML
  // escaping.
  return u"<Task><Actions><Exec><Command>" + aCommand + u"</Command></Exec></Actions></Task>";
}

}  // namespace halvane::testing
