// The shell link object over ".lnk" files and the association registration object over the
// user's "UserChoice" keys.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/posix/ShellLinkFormat.h"
#include "platform/win/shobjidl.h"

namespace winpal {

namespace {

// Implements two COM objects and the factory that creates them. A shell link object keeps its
// fields in memory: getters and setters work on that copy, while Load and Save move it from and to
// disk through path translation, whole-file reads and writes, and the link parser or serializer.
// An application ID given to SetValue is staged and reaches the link at Commit, so Commit has to
// come before Save. The association object answers one query, the current handler of an extension
// or protocol, from the registry. Both objects start with one reference, which the factory trades
// for the interface asked for.
const IID kIID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID kIID_IPersist = {0x0000010C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A byte compare is enough because a GUID is 16 bytes (4 + 2 + 2 + 8) with no padding between its
// fields.
bool Same(const GUID& aA, const GUID& aB) { return memcmp(&aA, &aB, sizeof(GUID)) == 0; }

// Takes errno as an argument so that the caller can save it before a cleanup call overwrites it.
// Codes not listed end up as E_FAIL.
HRESULT FromErrno(int aError) {
  switch (aError) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    default:
      return E_FAIL;
  }
}

// Copies into a caller's buffer of aLength units, cutting as the shell does.
HRESULT CopyOut(const std::u16string& aText, LPWSTR aBuffer, int aLength) {
  // At least one unit is needed, since the terminator is written even for empty text.
  if (!aBuffer || aLength <= 0) return E_INVALIDARG;
  // One unit is kept back for the terminator: ten characters into a buffer of 4 give the first
  // three and a null, still with S_OK.
  size_t count = std::min(aText.size(), size_t(aLength - 1));
  memcpy(aBuffer, aText.data(), count * sizeof(WCHAR));
  aBuffer[count] = u'\0';
  return S_OK;
}

// The caller owns the result and frees it with CoTaskMemFree. Empty text still gives an allocated,
// terminated string, so null means out of memory and nothing else.
LPWSTR TaskCopy(std::u16string_view aText) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((aText.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  memcpy(copy, aText.data(), aText.size() * sizeof(WCHAR));
  copy[aText.size()] = u'\0';
  return copy;
}

// Sets *aResult just on the paths that return false; on success it keeps the caller's value.
bool ReadWhole(const std::string& aPath, std::vector<uint8_t>* aOut, HRESULT* aResult) {
  int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *aResult = FromErrno(errno);
    return false;
  }
  struct stat info;
  // Checks the opened descriptor, not the path, so the answer is about the file that is then read.
  // The size limit comes before the resize and so bounds the allocation.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      size_t(info.st_size) > kMaxShellLinkFileSize) {
    close(fd);
    *aResult = E_FAIL;
    return false;
  }
  aOut->resize(size_t(info.st_size));
  size_t done = 0;
  while (done < aOut->size()) {
    ssize_t got = read(fd, aOut->data() + done, aOut->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  close(fd);
  // If the file shrank after fstat, this cuts off the unread zero bytes so that the parser sees
  // file content alone.
  aOut->resize(done);
  return true;
}

// Replaces the file atomically, so that a reader never sees half a link.
HRESULT WriteWhole(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string temp = aPath + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return FromErrno(errno);
  // mkstemp creates the file readable by its owner alone; this opens it for reading by others
  // before it takes the final name.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < aBytes.size()) {
    ssize_t wrote = write(fd, aBytes.data() + done, aBytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
  // close stands first in the condition so that it runs even after a short write, and because it
  // can itself report a failed write.
  if (close(fd) != 0 || done != aBytes.size()) {
    unlink(temp.c_str());
    return E_FAIL;
  }
  if (rename(temp.c_str(), aPath.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    HRESULT hr = FromErrno(errno);
    unlink(temp.c_str());
    return hr;
  }
  return S_OK;
}

// One object with one reference count behind three interfaces. The property store and the file
// interface work on the same mLink as the link getters and setters.
class ShellLink final : public IShellLinkW, public IPersistFile, public IPropertyStore {
 public:
  // The casts matter: each base has its own address inside the object. IUnknown gets the
  // IShellLinkW address whichever interface is asked, which keeps COM identity comparisons valid.
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (Same(aIid, kIID_IUnknown) || Same(aIid, IID_IShellLinkW)) {
      *aObject = static_cast<IShellLinkW*>(this);
    } else if (Same(aIid, IID_IPersistFile) || Same(aIid, kIID_IPersist)) {
      *aObject = static_cast<IPersistFile*>(this);
    } else if (Same(aIid, IID_IPropertyStore)) {
      *aObject = static_cast<IPropertyStore*>(this);
    } else {
      *aObject = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    // The count is copied to a local because mRefs is gone after the delete.
    ULONG left = --mRefs;
    if (left == 0) delete this;
    return left;
  }

  // IShellLinkW
  HRESULT GetPath(LPWSTR aFile, int aLength, WIN32_FIND_DATAW*, DWORD) override {
    HRESULT hr = CopyOut(mLink.mTarget, aFile, aLength);
    if (FAILED(hr)) return hr;
    // A link without a target still fills the buffer with an empty string; S_FALSE tells the two
    // cases apart.
    return mLink.mTarget.empty() ? S_FALSE : S_OK;
  }
  HRESULT GetIDList(void**) override { return E_NOTIMPL; }
  HRESULT SetIDList(const void*) override { return E_NOTIMPL; }
  HRESULT GetDescription(LPWSTR aName, int aLength) override {
    return CopyOut(mLink.mDescription, aName, aLength);
  }
  HRESULT SetDescription(LPCWSTR aName) override { return Set(aName, &mLink.mDescription); }
  HRESULT GetWorkingDirectory(LPWSTR aDir, int aLength) override {
    return CopyOut(mLink.mWorkingDirectory, aDir, aLength);
  }
  HRESULT SetWorkingDirectory(LPCWSTR aDir) override { return Set(aDir, &mLink.mWorkingDirectory); }
  HRESULT GetArguments(LPWSTR aArgs, int aLength) override {
    return CopyOut(mLink.mArguments, aArgs, aLength);
  }
  HRESULT SetArguments(LPCWSTR aArgs) override { return Set(aArgs, &mLink.mArguments); }
  HRESULT GetHotkey(WORD* aHotkey) override {
    if (!aHotkey) return E_INVALIDARG;
    *aHotkey = mLink.mHotkey;
    return S_OK;
  }
  HRESULT SetHotkey(WORD aHotkey) override {
    mLink.mHotkey = aHotkey;
    return S_OK;
  }
  HRESULT GetShowCmd(int* aShowCmd) override {
    if (!aShowCmd) return E_INVALIDARG;
    *aShowCmd = int(mLink.mShowCommand);
    return S_OK;
  }
  HRESULT SetShowCmd(int aShowCmd) override {
    mLink.mShowCommand = uint32_t(aShowCmd);
    return S_OK;
  }
  HRESULT GetIconLocation(LPWSTR aIconPath, int aLength, int* aIndex) override {
    if (!aIndex) return E_INVALIDARG;
    *aIndex = mLink.mIconIndex;
    return CopyOut(mLink.mIconLocation, aIconPath, aLength);
  }
  HRESULT SetIconLocation(LPCWSTR aIconPath, int aIndex) override {
    mLink.mIconIndex = aIndex;
    return Set(aIconPath, &mLink.mIconLocation);
  }
  HRESULT SetRelativePath(LPCWSTR aPath, DWORD) override {
    return Set(aPath, &mLink.mRelativePath);
  }
  HRESULT Resolve(HWND, DWORD) override { return S_OK; }
  HRESULT SetPath(LPCWSTR aFile) override {
    if (!aFile) return E_INVALIDARG;
    mLink.mTarget = std::u16string(WideView(aFile));
    return S_OK;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID* aClassId) override {
    if (!aClassId) return E_POINTER;
    *aClassId = CLSID_ShellLink;
    return S_OK;
  }
  // S_FALSE is also a success code, so callers have to compare with S_OK and not use SUCCEEDED.
  HRESULT IsDirty() override { return mDirty ? S_OK : S_FALSE; }
  HRESULT Load(LPCOLESTR aFileName, DWORD) override {
    std::string host;
    if (!aFileName || !WindowsPathToHost(aFileName, host)) return E_INVALIDARG;
    std::vector<uint8_t> bytes;
    HRESULT hr = S_OK;
    if (!ReadWhole(host, &bytes, &hr)) return hr;
    // Parsed into a local because a failed parse leaves its output unspecified. A Load that fails
    // thus keeps the previous link, file name and dirty flag.
    ShellLinkData link;
    if (!ParseShellLink(bytes.data(), bytes.size(), &link)) return E_FAIL;
    mLink = std::move(link);
    mFile = std::u16string(WideView(aFileName));
    mDirty = false;
    return S_OK;
  }
  HRESULT Save(LPCOLESTR aFileName, BOOL aRemember) override {
    // A null name means the current file. If no file has been loaded or remembered, the name is
    // empty and the call fails below.
    std::u16string name = aFileName ? std::u16string(WideView(aFileName)) : mFile;
    std::string host;
    if (name.empty() || !WindowsPathToHost(name.c_str(), host)) return E_INVALIDARG;
    HRESULT hr = WriteWhole(host, SerializeShellLink(mLink));
    if (FAILED(hr)) return hr;
    // Saving under a given name without aRemember writes a copy: the object stays tied to its old
    // file and keeps its dirty state.
    if (aRemember || !aFileName) {
      mFile = name;
      mDirty = false;
    }
    return S_OK;
  }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* aFileName) override {
    if (!aFileName) return E_POINTER;
    *aFileName = TaskCopy(mFile);
    // With no current file the caller still receives an allocated empty string to free, together
    // with S_FALSE.
    if (!*aFileName) return E_OUTOFMEMORY;
    return mFile.empty() ? S_FALSE : S_OK;
  }

  // IPropertyStore: the link keeps one property, the application user model ID.
  HRESULT GetCount(DWORD* aCount) override {
    if (!aCount) return E_POINTER;
    *aCount = mLink.mAppUserModelId.empty() ? 0 : 1;
    return S_OK;
  }
  HRESULT GetAt(DWORD aIndex, PROPERTYKEY* aKey) override {
    if (!aKey) return E_POINTER;
    if (aIndex != 0 || mLink.mAppUserModelId.empty()) return E_INVALIDARG;
    *aKey = PKEY_AppUserModel_ID;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY aKey, PROPVARIANT* aValue) override {
    if (!aValue) return E_POINTER;
    // Zeroing makes the value VT_EMPTY, which is the answer, with S_OK, for an unknown key or an
    // unset ID.
    memset(aValue, 0, sizeof(*aValue));
    if (!IsUserModelId(aKey) || mLink.mAppUserModelId.empty()) return S_OK;
    aValue->pwszVal = TaskCopy(mLink.mAppUserModelId);
    if (!aValue->pwszVal) return E_OUTOFMEMORY;
    // The type is set after the copy succeeded; on failure the value stays VT_EMPTY and clearing
    // it frees nothing.
    aValue->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT SetValue(REFPROPERTYKEY aKey, const PROPVARIANT& aValue) override {
    if (!IsUserModelId(aKey)) return E_INVALIDARG;
    // VT_EMPTY stages an empty ID, which removes the property at Commit.
    if (aValue.vt == VT_EMPTY) {
      mPendingId = std::u16string();
    } else if (aValue.vt == VT_LPWSTR && aValue.pwszVal) {
      mPendingId = std::u16string(WideView(aValue.pwszVal));
    } else {
      return E_INVALIDARG;
    }
    // A separate flag is needed because an empty mPendingId is a valid request for removal.
    // GetValue keeps returning the old ID until Commit.
    mHasPending = true;
    return S_OK;
  }
  HRESULT Commit() override {
    if (mHasPending) {
      mLink.mAppUserModelId = mPendingId;
      mHasPending = false;
      mDirty = true;
    }
    return S_OK;
  }

 private:
  // Private, so outside code has to end the object's life through Release.
  ~ShellLink() = default;
  static bool IsUserModelId(REFPROPERTYKEY aKey) {
    return Same(aKey.fmtid, PKEY_AppUserModel_ID.fmtid) && aKey.pid == PKEY_AppUserModel_ID.pid;
  }
  // Null is refused, while an empty string clears the field.
  HRESULT Set(LPCWSTR aText, std::u16string* aField) {
    if (!aText) return E_INVALIDARG;
    *aField = std::u16string(WideView(aText));
    mDirty = true;
    return S_OK;
  }

  // Starts at one, the creator's reference, which CreateShellClass gives up.
  std::atomic<ULONG> mRefs{1};
  ShellLinkData mLink;
  // The Windows path as the caller gave it, not the translated host path.
  std::u16string mFile;
  std::u16string mPendingId;
  bool mHasPending = false;
  bool mDirty = false;
};

class AssociationRegistration final : public IApplicationAssociationRegistration {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (Same(aIid, kIID_IUnknown) || Same(aIid, IID_IApplicationAssociationRegistration)) {
      *aObject = static_cast<IApplicationAssociationRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefs; }
  ULONG Release() override {
    ULONG left = --mRefs;
    if (left == 0) delete this;
    return left;
  }

  // The level is ignored. The query becomes part of the key: ".html" as an extension reads
  // "...\FileExts\.html\UserChoice", and "http" as a protocol reads
  // "...\UrlAssociations\http\UserChoice".
  HRESULT QueryCurrentDefault(LPCWSTR aQuery, ASSOCIATIONTYPE aType, ASSOCIATIONLEVEL,
                              LPWSTR* aAssociation) override {
    if (!aAssociation) return E_POINTER;
    *aAssociation = nullptr;
    if (!aQuery || !*aQuery) return E_INVALIDARG;
    std::u16string key;
    if (aType == AT_FILEEXTENSION) {
      key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\";
    } else if (aType == AT_URLPROTOCOL) {
      key = u"SOFTWARE\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";
    } else {
      return E_INVALIDARG;
    }
    key.append(WideView(aQuery));
    key.append(u"\\UserChoice");
    WCHAR progId[256];
    // RegGetValueW counts bytes, so this is 512 for the 256 units.
    DWORD size = sizeof(progId);
    LSTATUS rv = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), u"ProgId", RRF_RT_REG_SZ, nullptr,
                              progId, &size);
    // A missing key, a failed read and an empty value all look the same to the caller: no
    // association.
    if (rv != ERROR_SUCCESS || progId[0] == u'\0') return HRESULT_NO_ASSOCIATION;
    *aAssociation = TaskCopy(WideView(progId));
    return *aAssociation ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT QueryAppIsDefault(LPCWSTR, ASSOCIATIONTYPE, ASSOCIATIONLEVEL, LPCWSTR, BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT QueryAppIsDefaultAll(ASSOCIATIONLEVEL, LPCWSTR, BOOL*) override { return E_NOTIMPL; }
  HRESULT SetAppAsDefault(LPCWSTR, LPCWSTR, ASSOCIATIONTYPE) override { return E_NOTIMPL; }
  HRESULT SetAppAsDefaultAll(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT ClearUserAssociations() override { return E_NOTIMPL; }

 private:
  ~AssociationRegistration() = default;
  std::atomic<ULONG> mRefs{1};
};

}  // namespace

HRESULT CreateShellClass(REFCLSID aClsid, REFIID aIid, void** aObject) {
  IUnknown* object = nullptr;
  if (Same(aClsid, CLSID_ShellLink)) {
    // The cast picks one of the three IUnknown bases; a direct conversion would be ambiguous.
    object = static_cast<IShellLinkW*>(new ShellLink());
  } else if (Same(aClsid, CLSID_ApplicationAssociationRegistration)) {
    object = new AssociationRegistration();
  } else {
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT hr = object->QueryInterface(aIid, aObject);
  // Drops the creation reference. On success the count went 1, 2, 1 and the caller holds the last
  // one; if the interface was refused it goes from 1 to 0 and the object is deleted here.
  object->Release();
  return hr;
}

}  // namespace winpal

extern "C" HRESULT PropVariantClear(PROPVARIANT* aValue) {
  if (!aValue) return E_INVALIDARG;
  if (aValue->vt == VT_LPWSTR) CoTaskMemFree(aValue->pwszVal);
  // Leaves VT_EMPTY behind, so a second clear does not free the string again.
  memset(aValue, 0, sizeof(*aValue));
  return S_OK;
}
