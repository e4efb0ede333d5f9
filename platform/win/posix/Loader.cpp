// The loader: "name.dll" → "libname.so" through dlopen, and the built-in pseudo-modules that
// export the late-bound Windows functions the system looks up.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LoadObserver.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/dhcpcsvc.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ntdll.h"
#include "platform/win/ole32.h"
#include "platform/win/posix/FilesInternal.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/rstrtmgr.h"
#include "platform/win/wininet.h"

using namespace winpal;
using namespace winpal::proc;

namespace {

struct Export {
  const char* mName;
  FARPROC mAddress;
};

template <class F>
FARPROC AsFarProc(F* aFunction) {
  // Callers cast the address back to the real type before calling it.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(aFunction));
}

// What the system resolves late from "kernel32.dll", and QueryDosDeviceW, which the function
// interceptor hooks there; everything else stays absent so that its fallbacks run (VirtualAlloc2,
// IsUserCetAvailableInEnvironment, the other hook targets).
const Export kKernel32Exports[] = {
    {"GetCurrentThreadStackLimits", AsFarProc(&GetCurrentThreadStackLimits)},
    {"PrefetchVirtualMemory", AsFarProc(&PrefetchVirtualMemory)},
    {"IsWow64Process2", AsFarProc(&IsWow64Process2)},
    {"GetCurrentPackageId", AsFarProc(&GetCurrentPackageId)},
    {"GetCurrentPackageFamilyName", AsFarProc(&GetCurrentPackageFamilyName)},
    {"InitializeProcThreadAttributeList", AsFarProc(&InitializeProcThreadAttributeList)},
    {"UpdateProcThreadAttribute", AsFarProc(&UpdateProcThreadAttribute)},
    {"DeleteProcThreadAttributeList", AsFarProc(&DeleteProcThreadAttributeList)},
    {"QueryDosDeviceW", AsFarProc(&QueryDosDeviceW)},
};

// The COM entry points the system binds late from "combase.dll".
const Export kCombaseExports[] = {
    {"CoInitialize", AsFarProc(&CoInitialize)},
    {"CoInitializeEx", AsFarProc(&CoInitializeEx)},
    {"CoUninitialize", AsFarProc(&CoUninitialize)},
    {"CoCreateInstance", AsFarProc(&CoCreateInstance)},
    {"CoTaskMemFree", AsFarProc(&CoTaskMemFree)},
    {"CoGetApartmentType", AsFarProc(&CoGetApartmentType)},
    {"CoInitializeSecurity", AsFarProc(&CoInitializeSecurity)},
    {"CoIncrementMTAUsage", AsFarProc(&CoIncrementMTAUsage)},
};

// The section query of the shared-memory safety check and the semaphore query.
const Export kNtdllExports[] = {
    {"NtQuerySection", AsFarProc(&NtQuerySection)},
    {"NtQuerySemaphore", AsFarProc(&NtQuerySemaphore)},
    {"NtQueryObject", AsFarProc(&NtQueryObject)},
    {"RtlGetLastNtStatus", AsFarProc(&RtlGetLastNtStatus)},
    {"DbgBreakPoint", AsFarProc(&DbgBreakPoint)},
};

// The Restart Manager, which the profile lock loads to find who holds a lock file.
const Export kRstrtmgrExports[] = {
    {"RmStartSession", AsFarProc(&RmStartSession)},
    {"RmRegisterResources", AsFarProc(&RmRegisterResources)},
    {"RmGetList", AsFarProc(&RmGetList)},
    {"RmEndSession", AsFarProc(&RmEndSession)},
};

// The network configuration that the system proxy settings and the DHCP reader load late.
const Export kWininetExports[] = {
    {"InternetQueryOptionW", AsFarProc(&InternetQueryOptionW)},
    {"InternetGetConnectedStateExW", AsFarProc(&InternetGetConnectedStateExW)},
};
const Export kIphlpapiExports[] = {
    {"GetAdaptersAddresses", AsFarProc(&GetAdaptersAddresses)},
};
const Export kDhcpcsvcExports[] = {
    {"DhcpRequestParams", AsFarProc(&DhcpRequestParams)},
};

struct Module {
  const char16_t* mPseudoName;  // null for a real library
  const Export* mExports;
  size_t mExportCount;
  void* mLibrary;       // dlopen handle of a real library
  unsigned mLoadCount;  // LoadLibraryW references
};

Module sPseudoModules[] = {
    {u"kernel32.dll", kKernel32Exports, sizeof(kKernel32Exports) / sizeof(Export), nullptr, 0},
    {u"kernelbase.dll", nullptr, 0, nullptr, 0},
    {u"ntdll.dll", kNtdllExports, sizeof(kNtdllExports) / sizeof(Export), nullptr, 0},
    {u"user32.dll", nullptr, 0, nullptr, 0},
    {u"combase.dll", kCombaseExports, sizeof(kCombaseExports) / sizeof(Export), nullptr, 0},
    {u"api-ms-win-core-sysinfo-l1-2-6.dll", nullptr, 0, nullptr, 0},
    {u"rstrtmgr.dll", kRstrtmgrExports, sizeof(kRstrtmgrExports) / sizeof(Export), nullptr, 0},
    // Preloaded by every utility process before its sandbox starts; nothing is looked up in it.
    {u"winmm.dll", nullptr, 0, nullptr, 0},
    {u"wininet.dll", kWininetExports, sizeof(kWininetExports) / sizeof(Export), nullptr, 0},
    {u"iphlpapi.dll", kIphlpapiExports, sizeof(kIphlpapiExports) / sizeof(Export), nullptr, 0},
    {u"dhcpcsvc.dll", kDhcpcsvcExports, sizeof(kDhcpcsvcExports) / sizeof(Export), nullptr, 0},
};

std::mutex sModulesLock;
// Real libraries by dlopen handle; the Module's address is the HMODULE.
std::map<void*, Module*>& RealModules() {
  static auto* sModules = new std::map<void*, Module*>();
  return *sModules;
}

char16_t Lower(char16_t aChar) {
  return aChar >= u'A' && aChar <= u'Z' ? static_cast<char16_t>(aChar + 32) : aChar;
}

bool EqualsNoCase(std::u16string_view aLeft, std::u16string_view aRight) {
  if (aLeft.size() != aRight.size()) return false;
  for (size_t i = 0; i < aLeft.size(); ++i) {
    if (Lower(aLeft[i]) != Lower(aRight[i])) return false;
  }
  return true;
}

bool EndsWithNoCase(std::u16string_view aText, std::u16string_view aSuffix) {
  return aText.size() >= aSuffix.size() &&
         EqualsNoCase(aText.substr(aText.size() - aSuffix.size()), aSuffix);
}

Module* FindPseudoModule(std::u16string_view aName) {
  for (Module& module : sPseudoModules) {
    std::u16string_view name = module.mPseudoName;
    if (EqualsNoCase(aName, name) ||
        (!EndsWithNoCase(aName, u".dll") && EqualsNoCase(aName, name.substr(0, name.size() - 4)))) {
      return &module;
    }
  }
  return nullptr;
}

bool IsKnownModule(HMODULE aModule, Module** aOut) {
  auto* module = reinterpret_cast<Module*>(aModule);
  for (Module& pseudo : sPseudoModules) {
    if (&pseudo == module) {
      *aOut = module;
      return true;
    }
  }
  for (const auto& [library, real] : RealModules()) {
    if (real == module) {
      *aOut = module;
      return true;
    }
  }
  return false;
}

// "vornix.dll" → "libvornix.so"; names already ending in ".so" (or with a version) stay.
std::string HostLibraryName(std::u16string_view aLeaf) {
  std::u16string leaf(aLeaf);
  if (EndsWithNoCase(leaf, u".dll")) {
    leaf.resize(leaf.size() - 4);
  } else if (leaf.find(u".so") != std::u16string::npos) {
    return Utf16ToHost(leaf);
  }
  std::string host = Utf16ToHost(leaf);
  if (host.compare(0, 3, "lib") != 0) host = "lib" + host;
  return host + ".so";
}

std::string DirectoryOf(const std::string& aPath) {
  size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash ? slash : 1);
}

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string ThisLibraryPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ProgramPath), &info) && info.dli_fname) {
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
  }
  return std::string();
}

bool FileExists(const std::string& aPath) {
  struct stat st;
  return stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host file a LoadLibraryW name stands for; empty with the last error set when none exists.
std::string FindLibraryFile(std::u16string_view aName) {
  size_t leafAt = WindowsLeafOffset(aName);
  std::u16string_view leaf = aName.substr(leafAt);
  std::string hostLeaf = HostLibraryName(leaf);
  if (leafAt > 0) {
    std::u16string directory(aName.substr(0, leafAt));
    std::string hostDirectory;
    if (!WindowsPathToHost(directory.c_str(), hostDirectory)) return std::string();
    if (!hostDirectory.empty() && hostDirectory.back() != '/') hostDirectory.push_back('/');
    for (const std::string& candidate :
         {hostDirectory + hostLeaf, hostDirectory + Utf16ToHost(leaf)}) {
      if (FileExists(candidate)) return candidate;
    }
  } else {
    for (const std::string& directory :
         {DirectoryOf(ProgramPath()), DirectoryOf(ThisLibraryPath())}) {
      std::string candidate = directory + "/" + hostLeaf;
      if (FileExists(candidate)) return candidate;
    }
  }
  SetError(ERROR_MOD_NOT_FOUND);
  return std::string();
}

// Whether every loadable segment of the ELF file at aPath lies inside the file. The dynamic
// loader maps segments without checking, and touching a page past the end of a truncated file
// kills the process with SIGBUS; Windows answers a damaged image with ERROR_BAD_EXE_FORMAT.
bool SegmentsLieInsideTheFile(const std::string& aPath) {
  int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  Elf64_Ehdr header;
  bool ok =
      fstat(fd, &st) == 0 && pread(fd, &header, sizeof(header), 0) == ssize_t(sizeof(header)) &&
      memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phoff <= uint64_t(st.st_size);
  const uint64_t size = ok ? uint64_t(st.st_size) : 0;
  for (uint16_t i = 0; ok && i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const uint64_t at = header.e_phoff + uint64_t(i) * sizeof(segment);
    ok = at + sizeof(segment) <= size &&
         pread(fd, &segment, sizeof(segment), off_t(at)) == ssize_t(sizeof(segment));
    if (ok && segment.p_type == PT_LOAD) {
      ok = segment.p_offset <= size && segment.p_filesz <= size - segment.p_offset;
    }
  }
  close(fd);
  return ok;
}

Module* EntryForLibraryLocked(void* aLibrary) {
  auto& modules = RealModules();
  auto it = modules.find(aLibrary);
  if (it != modules.end()) return it->second;
  auto* module = new Module{nullptr, nullptr, 0, aLibrary, 0};
  modules.emplace(aLibrary, module);
  return module;
}

std::string LibraryFilePath(void* aLibrary) {
  link_map* map = nullptr;
  if (dlinfo(aLibrary, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0]) {
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved)) return resolved;
    return map->l_name;
  }
  return std::string();
}

}  // namespace

extern "C" {

HMODULE LoadLibraryW(LPCWSTR aFileName) {
  if (FailIfInjected("LoadLibraryW")) return nullptr;
  const int64_t begin = MonotonicNanoseconds();
  std::u16string_view name = WideView(aFileName);
  if (name.empty()) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (WindowsLeafOffset(name) == 0) {
    if (Module* pseudo = FindPseudoModule(name)) return reinterpret_cast<HMODULE>(pseudo);
  }
  std::string path = FindLibraryFile(name);
  if (path.empty()) return nullptr;
  if (!SegmentsLieInsideTheFile(path)) {
    SetError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SetError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  HMODULE result;
  bool firstLoad;
  {
    std::lock_guard<std::mutex> lock(sModulesLock);
    Module* module = EntryForLibraryLocked(library);
    firstLoad = module->mLoadCount == 0;
    // dlopen counted this load as well; FreeLibrary gives each back with dlclose.
    ++module->mLoadCount;
    result = reinterpret_cast<HMODULE>(module);
  }
  if (LoadObserverFn observer = GetLoadObserver(); observer && firstLoad) {
    // Outside the lock: the observer may load libraries itself.
    struct link_map* map = nullptr;
    void* base = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map) {
      base = reinterpret_cast<void*>(map->l_addr);
    }
    const std::u16string section = HostPathToWindows(path);
    const int64_t end = MonotonicNanoseconds();
    observer({aFileName, section.c_str(), base, uint64_t(begin), uint64_t(end - begin)});
  }
  return result;
}

HMODULE LoadLibraryExW(LPCWSTR aFileName, HANDLE aFile, DWORD aFlags) {
  if (aFile || (aFlags & ~LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (aFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
    // The built-in modules are this host's whole system directory.
    std::u16string_view name = WideView(aFileName);
    if (WindowsLeafOffset(name) == 0 && !name.empty()) {
      if (Module* pseudo = FindPseudoModule(name)) return reinterpret_cast<HMODULE>(pseudo);
    }
    SetError(name.empty() ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return LoadLibraryW(aFileName);
}

FARPROC GetProcAddress(HMODULE aModule, LPCSTR aProcName) {
  if (reinterpret_cast<uintptr_t>(aProcName) < 0x10000) {
    // Ordinals: Linux libraries have none.
    SetError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* library;
  {
    std::lock_guard<std::mutex> lock(sModulesLock);
    Module* module;
    if (!IsKnownModule(aModule, &module)) {
      SetError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (module->mPseudoName) {
      for (size_t i = 0; i < module->mExportCount; ++i) {
        if (!strcmp(module->mExports[i].mName, aProcName)) return module->mExports[i].mAddress;
      }
      SetError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    library = module->mLibrary;
  }
  void* symbol = dlsym(library, aProcName);
  if (!symbol) {
    SetError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE aModule) {
  std::lock_guard<std::mutex> lock(sModulesLock);
  Module* module;
  if (!IsKnownModule(aModule, &module)) {
    SetError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (module->mPseudoName) return TRUE;
  if (module->mLoadCount == 0) {
    // Loaded by the dynamic linker, not by LoadLibraryW: nothing of ours to give back.
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* library = module->mLibrary;
  if (--module->mLoadCount == 0) {
    RealModules().erase(library);
    delete module;
  }
  dlclose(library);
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR aModuleName) {
  void* library = nullptr;
  if (!aModuleName) {
    library = dlopen(nullptr, RTLD_LAZY);
  } else {
    std::u16string_view name = WideView(aModuleName);
    if (WindowsLeafOffset(name) == 0) {
      if (Module* pseudo = FindPseudoModule(name)) return reinterpret_cast<HMODULE>(pseudo);
    }
    std::u16string_view leaf = name.substr(WindowsLeafOffset(name));
    std::string hostLeaf = HostLibraryName(leaf);
    // A loaded library is found by its file name or soname without loading anything.
    library = dlopen(hostLeaf.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!library && WindowsLeafOffset(name) > 0) {
      std::u16string terminated(name);
      std::string path = FindLibraryFile(terminated);
      if (!path.empty()) library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
  }
  if (!library) {
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(sModulesLock);
  Module* module = EntryForLibraryLocked(library);
  // GetModuleHandleW takes no reference: give back the one this lookup took, unless the entry
  // came from LoadLibraryW (whose own references keep the library).
  dlclose(library);
  return reinterpret_cast<HMODULE>(module);
}

HMODULE GetModuleHandleA(LPCSTR aModuleName) {
  if (!aModuleName) return GetModuleHandleW(nullptr);
  std::u16string wide = winpal::detail::AnsiToWide(aModuleName);
  return GetModuleHandleW(wide.c_str());
}

UINT GetSystemDirectoryW(LPWSTR aBuffer, UINT aSize) {
  std::u16string windows = HostPathToWindows(winpal::GetSystemDirectoryRoot());
  while (windows.size() > 3 && windows.back() == u'\\') windows.pop_back();
  if (!aBuffer || aSize <= windows.size()) return UINT(windows.size() + 1);
  memcpy(aBuffer, windows.c_str(), (windows.size() + 1) * sizeof(char16_t));
  return UINT(windows.size());
}

DWORD GetModuleFileNameW(HMODULE aModule, LPWSTR aFileName, DWORD aSize) {
  std::string path;
  if (!aModule) {
    std::optional<std::string> chosen = GetProgramPathOverride();
    path = chosen ? *chosen : ProgramPath();
  } else {
    std::lock_guard<std::mutex> lock(sModulesLock);
    Module* module;
    if (!IsKnownModule(aModule, &module)) {
      SetError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (module->mPseudoName) {
      path = ThisLibraryPath();
    } else {
      path = LibraryFilePath(module->mLibrary);
      if (path.empty()) path = ProgramPath();  // the main program's own handle
    }
  }
  if (path.empty()) {
    SetError(ERROR_GEN_FAILURE);
    return 0;
  }
  std::u16string windows = HostPathToWindows(path);
  if (aSize == 0 || !aFileName) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (windows.size() < aSize) {
    memcpy(aFileName, windows.c_str(), (windows.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(windows.size());
  }
  // Truncated to the buffer, still terminated.
  memcpy(aFileName, windows.data(), (aSize - 1) * sizeof(WCHAR));
  aFileName[aSize - 1] = 0;
  SetError(ERROR_INSUFFICIENT_BUFFER);
  return aSize;
}

}  // extern "C"
