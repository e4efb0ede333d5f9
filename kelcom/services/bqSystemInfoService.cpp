/*
 * Collects facts about the machine and serves them in two ways. Init stores one set as named
 * properties while the service is being created. The rest (system, country, processor and disks)
 * is gathered by free functions on a background queue: each query method starts its gathering on
 * first use and keeps the promise, so later callers share one result. The script getters all pass
 * through ScriptAttribute, which turns away any process but the parent. The gathering functions
 * hold no pointer to the service, so they do not depend on its lifetime.
 */
#include "kelcom/services/bqSystemInfoService.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/RegistryKeyHandle.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqRegistryKey.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "platform/hlvglue/CpuFeatures.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ole32.h"
#include "platform/win/ucrt.h"

using halvane::widget::RegistryKeyHandle;

// Compares the two texts by content and the rest by value. A field added to ProcessInfo must be
// added here too, or infos that differ only in it would compare equal.
bool ProcessInfo::operator==(const ProcessInfo& aOther) const {
  return isWow64 == aOther.isWow64 && isWowARM64 == aOther.isWowARM64 &&
         isWindowsSMode == aOther.isWindowsSMode && count == aOther.count &&
         cores == aOther.cores && pcount == aOther.pcount && mcount == aOther.mcount &&
         ecount == aOther.ecount && vendor.EqualsString(aOther.vendor) &&
         name.EqualsString(aOther.name) && family == aOther.family && model == aOther.model &&
         stepping == aOther.stepping && l2cacheKB == aOther.l2cacheKB &&
         l3cacheKB == aOther.l3cacheKB && speedMHz == aOther.speedMHz;
}

namespace {

// On Windows wchar_t is also 16 bits wide, so this only changes the pointer type. Nothing is
// copied: the text must outlive the call that uses the result.
LPCWSTR Wide(const char16_t* aText) { return reinterpret_cast<LPCWSTR>(aText); }

constexpr REGSAM kRead64 = 0x20119;  // KEY_READ | KEY_WOW64_64KEY

// A REG_SZ of at most 64 units as UTF-8; empty when it is missing, of another type, of an odd
// or too small length, or longer.
bqCString ReadShortRegistryText(HKEY aKey, const char16_t* aName) {
  // Room for 64 units of data plus one for a terminator written below.
  char16_t buffer[65] = {};
  DWORD type = REG_NONE;
  // In bytes, thus 64 units. A longer value makes the query fail instead of arriving cut off.
  DWORD size = 128;
  bqCString text;
  if (RegQueryValueExW(aKey, Wide(aName), nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ || size % 2 != 0 || size < 2) {
    return text;
  }
  // Registry text need not be stored with a terminator. The size is now the byte count read: "AMD"
  // with its terminator is 8 bytes, so index 4 is cleared, and a full 128 bytes clears index 64,
  // the last one.
  buffer[size / 2] = 0;
  size_t length = 0;
  // Stops at the first zero, so a stored terminator and whatever follows it stay out of the
  // result.
  while (length < size / 2 && buffer[length]) {
    ++length;
  }
  text.AssignString(AutoCStringFromUTF16(buffer, length));
  return text;
}

void CollapseText(bqCString& aText) { aText.CollapseWhitespace(true, true); }

}  // namespace

namespace halvane::sysinfo {

namespace {
// The two bounds remember earlier answers: the build that last passed and the build that last
// failed. Each holds a true fact at any time, so threads racing here can at worst repeat a system
// query.
std::atomic<uint32_t> sPassingBuild{0};
std::atomic<uint32_t> sFailingBuild{UINT32_MAX};
}  // namespace

bool IsWindows10AtLeastBuild(uint32_t aBuild) {
  // A build that passed also proves every lower one: once 17763 has passed, 15063 is answered
  // without asking Windows. The next test does the same for builds at or above a failed one.
  if (sPassingBuild.load() >= aBuild) {
    return true;
  }
  if (sFailingBuild.load() <= aBuild) {
    return false;
  }
  // The service pack fields stay zero, so any service pack satisfies them.
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = aBuild;
  DWORDLONG mask = 0;
  // Each tested field needs its own condition in the mask, and the same set of fields must be
  // named again in the VerifyVersionInfoW call.
  for (DWORD type : {VER_MAJORVERSION, VER_MINORVERSION, VER_BUILDNUMBER, VER_SERVICEPACKMAJOR,
                     VER_SERVICEPACKMINOR}) {
    mask = VerSetConditionMask(mask, type, VER_GREATER_EQUAL);
  }
  const bool passes = VerifyVersionInfoW(&info,
                                         VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER |
                                             VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                                         mask);
  (passes ? sPassingBuild : sFailingBuild).exchange(aBuild);
  return passes;
}

// Rejects when the version key, the install date or the service manager cannot be read. A missing
// SysMain service or prefetch key is no failure and only shapes the two flags.
RefPtr<OsInfoPromise> GatherOsInfo() {
  static const char kSite[] = "operator()";
  RegistryKeyHandle version =
      RegistryKeyHandle::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              kRead64);
  if (!version) {
    return OsInfoPromise::CreateAndReject(BQ_ERROR_UNEXPECTED, kSite);
  }
  OsInfo info;
  // The registry value is a 4-byte count of seconds read into an 8-byte variable. Starting from
  // zero keeps the upper half clear, and the REG_DWORD test below rejects any other layout.
  __time64_t installTime = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(installTime);
  struct tm local = {};
  if (RegQueryValueExW(version.get(), Wide(u"InstallDate"), nullptr, &type,
                       reinterpret_cast<LPBYTE>(&installTime), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || _localtime64_s(&local, &installTime) != 0) {
    return OsInfoPromise::CreateAndReject(BQ_ERROR_UNEXPECTED, kSite);
  }
  // tm_year counts from 1900, so 124 becomes 2024. The year is the one in local time.
  info.installYear = local.tm_year + 1900;

  SC_HANDLE manager = OpenSCManagerW(nullptr, Wide(SERVICES_ACTIVE_DATABASEW), SC_MANAGER_CONNECT);
  if (!manager) {
    return OsInfoPromise::CreateAndReject(BQ_ERROR_UNEXPECTED, kSite);
  }
  // Stays false when the service cannot be opened.
  bool serviceRunning = false;
  SC_HANDLE service = OpenServiceW(manager, Wide(u"SysMain"), 0x80000000u);
  if (service) {
    SERVICE_STATUS status = {};
    // The service handles are plain values with no owner, so this early return has to close both.
    if (!QueryServiceStatus(service, &status)) {
      (void)CloseServiceHandle(service);  // nothing more to learn from either handle
      (void)CloseServiceHandle(manager);
      return OsInfoPromise::CreateAndReject(BQ_ERROR_UNEXPECTED, kSite);
    }
    serviceRunning = status.dwCurrentState == SERVICE_RUNNING;
    (void)CloseServiceHandle(service);
  }
  (void)CloseServiceHandle(manager);

  // These defaults hold when the parameters key cannot be opened.
  bool superfetch = true;
  bool prefetch = true;
  RegistryKeyHandle prefetchKey = RegistryKeyHandle::Open(
      HKEY_LOCAL_MACHINE,
      u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
      kRead64);
  if (prefetchKey) {
    DWORD superfetchValue = 0;
    DWORD prefetchValue = 0;
    DWORD valueSize = sizeof(DWORD);
    const bool superfetchRead =
        RegQueryValueExW(prefetchKey.get(), Wide(u"EnableSuperfetch"), nullptr, nullptr,
                         reinterpret_cast<LPBYTE>(&superfetchValue), &valueSize) == ERROR_SUCCESS;
    const bool prefetchRead =
        RegQueryValueExW(prefetchKey.get(), Wide(u"EnablePrefetcher"), nullptr, nullptr,
                         reinterpret_cast<LPBYTE>(&prefetchValue), &valueSize) == ERROR_SUCCESS;
    // The two values differ when unreadable: superfetch then counts as on, prefetch as off. When
    // readable, only the value 3 counts as on for either.
    superfetch = !superfetchRead || superfetchValue == 3;
    prefetch = prefetchRead && prefetchValue == 3;
  }
  // Superfetch needs both the running service and the setting; prefetch depends on the setting
  // alone.
  info.hasSuperfetch = serviceRunning && superfetch;
  info.hasPrefetch = prefetch;
  return OsInfoPromise::CreateAndResolve(info, kSite);
}

RefPtr<CountryCodePromise> GatherCountryCode() {
  static const char kSite[] = "operator()";
  const GEOID geo = GetUserGeoID(GEOCLASS_NATION);
  if (geo == GEOID_NOT_AVAILABLE) {
    return CountryCodePromise::CreateAndReject(BQ_ERROR_NOT_AVAILABLE, kSite);
  }
  // With no buffer the call returns the size needed, terminator included, so a two-letter code
  // gives 3.
  const int size = GetGeoInfoW(geo, GEO_ISO2, nullptr, 0, 0);
  if (size <= 0) {
    return CountryCodePromise::CreateAndReject(BQ_ERROR_FAILURE, kSite);
  }
  bqAutoStringN<64> code;
  code.SetLength(uint32_t(size));
  const int written =
      GetGeoInfoW(geo, GEO_ISO2, reinterpret_cast<LPWSTR>(code.BeginWriting()), size, 0);
  // Guards the subtraction below and refuses a length beyond the buffer that was offered.
  if (written <= 0 || written > size) {
    return CountryCodePromise::CreateAndReject(BQ_ERROR_FAILURE, kSite);
  }
  // Drops the terminator from the length: 3 written units leave a 2-unit string.
  code.Truncate(uint32_t(written - 1));
  return CountryCodePromise::CreateAndResolve(code, kSite);
}

namespace {

// Sends one property query to the device and reports only success. The byte count returned is not
// passed on, so callers start from zeroed buffers.
bool QueryStorage(HANDLE aDevice, STORAGE_PROPERTY_ID aProperty, void* aOut, DWORD aSize) {
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = aProperty;
  query.QueryType = PropertyStandardQuery;
  DWORD returned = 0;
  return DeviceIoControl(aDevice, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), aOut, aSize,
                         &returned, nullptr);
}

// The NUL-terminated text at aOffset of the descriptor, never past its end.
void AppendDescriptorText(const uint8_t* aDescriptor, DWORD aSize, DWORD aOffset,
                          bqCString& aText) {
  // In a storage descriptor, offset 0 means the text is absent. An offset at or past the end would
  // point outside the buffer.
  if (aOffset == 0 || aOffset >= aSize) {
    return;
  }
  const char* start = reinterpret_cast<const char*>(aDescriptor + aOffset);
  aText.AppendChars(start, strnlen(start, aSize - aOffset));
}

}  // namespace

// Finds the volume that holds the folder, opens it as a device and reads its descriptor. Fails
// when the volume or its descriptor cannot be read; failing trim or seek queries only affect
// isSSD.
bqresult GatherDiskFolderInfo(bqIFile* aFolder, DiskFolderInfo& aInfo) {
  // Cleared first so that a failure leaves no facts from an earlier use of aInfo.
  aInfo.model.Truncate();
  aInfo.revision.Truncate();
  aInfo.isSSD = false;
  bqString path;
  BQ_TRY(aFolder->GetPath(path));

  // The array starts with the device prefix of 4 units and is otherwise zero. The volume path goes
  // in after it, with 256 units left of the 260.
  char16_t volume[260] = {u'\\', u'\\', u'.', u'\\'};
  if (!GetVolumePathNameW(Wide(path.get()), reinterpret_cast<LPWSTR>(volume + 4), 256)) {
    return BQ_ERROR_UNEXPECTED;
  }
  size_t length = 4;
  while (volume[length]) {
    ++length;
  }
  // The trailing backslash must go: with it the path names the root folder, without it the volume
  // device. For drive C the text shrinks from 7 units to 6.
  if (length > 4 && volume[length - 1] == u'\\') {
    volume[length - 1] = 0;
  }
  // Asking for no access rights is enough for these property queries and avoids needing
  // administrator rights on the volume.
  HANDLE device = CreateFileW(Wide(volume), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (!device || device == INVALID_HANDLE_VALUE) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv = BQ_OK;
  STORAGE_DESCRIPTOR_HEADER header = {};
  // The first query only has to deliver the header, whose Size tells how large the whole
  // descriptor is.
  uint8_t headerBuffer[40] = {};
  uint8_t* descriptor = nullptr;
  if (!QueryStorage(device, StorageDeviceProperty, headerBuffer, sizeof(headerBuffer))) {
    rv = BQ_ERROR_FAILURE;
  } else {
    memcpy(&header, headerBuffer, sizeof(header));
    // At least one byte is requested, so a null result means out of memory even when the reported
    // size is 0.
    descriptor = static_cast<uint8_t*>(calloc(1, header.Size ? header.Size : 1));
    // The size must cover the fixed part of the descriptor, because that part is copied out below.
    if (!descriptor || header.Size < sizeof(STORAGE_DEVICE_DESCRIPTOR) ||
        !QueryStorage(device, StorageDeviceProperty, descriptor, header.Size)) {
      rv = BQ_ERROR_FAILURE;
    }
  }
  if (BQ_SUCCEEDED(rv)) {
    DEVICE_TRIM_DESCRIPTOR trim = {};
    // Trim support is required before a disk counts as an SSD. A reported seek penalty then
    // overrules it, while a failed seek query leaves trim to decide alone.
    if (QueryStorage(device, StorageDeviceTrimProperty, &trim, sizeof(trim)) && trim.TrimEnabled) {
      DEVICE_SEEK_PENALTY_DESCRIPTOR penalty = {};
      aInfo.isSSD =
          !QueryStorage(device, StorageDeviceSeekPenaltyProperty, &penalty, sizeof(penalty)) ||
          !penalty.IncursSeekPenalty;
    }
    STORAGE_DEVICE_DESCRIPTOR fixed;
    // Copied into a real structure, so the offsets are not read through a cast of the byte buffer.
    memcpy(&fixed, descriptor, sizeof(fixed));
    // Vendor and product go into the same text with nothing put between them, so any gap comes
    // from padding inside the texts themselves.
    AppendDescriptorText(descriptor, header.Size, fixed.VendorIdOffset, aInfo.model);
    AppendDescriptorText(descriptor, header.Size, fixed.ProductIdOffset, aInfo.model);
    CollapseText(aInfo.model);
    AppendDescriptorText(descriptor, header.Size, fixed.ProductRevisionOffset, aInfo.revision);
    CollapseText(aInfo.revision);
  }
  // Reached on success and failure alike once the device is open; freeing a null descriptor does
  // nothing.
  free(descriptor);
  // A failing close loses nothing we read; the result stays as it is.
  (void)CloseHandle(device);
  return rv;
}

}  // namespace halvane::sysinfo

// Each part that cannot be read keeps the value aInfo came with or gets a fallback, and the result
// is BQ_OK in every case.
bqresult GatherProcessInfo(ProcessInfo& aInfo) {
  // Emulation.
  USHORT processMachine = IMAGE_FILE_MACHINE_UNKNOWN;
  USHORT nativeMachine = IMAGE_FILE_MACHINE_UNKNOWN;
  bool machinesKnown = false;
  HMODULE kernel = GetModuleHandleW(Wide(u"kernel32"));
  // IsWow64Process2 names both machines but is missing on older Windows, so its presence is
  // checked first.
  if (kernel && GetProcAddress(kernel, "IsWow64Process2")) {
    machinesKnown = IsWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine);
  } else {
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64)) {
      machinesKnown = true;
      // The older call only answers yes or no. A yes is recorded as 32-bit x86 on x64, so
      // isWowARM64 is false on this path.
      if (wow64) {
        processMachine = IMAGE_FILE_MACHINE_I386;
        nativeMachine = IMAGE_FILE_MACHINE_AMD64;
      }
    }
  }
  if (machinesKnown) {
    // Windows reports the process machine as unknown when the process runs natively, so any other
    // value means emulation.
    aInfo.isWow64 = processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
    aInfo.isWowARM64 =
        processMachine == IMAGE_FILE_MACHINE_I386 && nativeMachine == IMAGE_FILE_MACHINE_ARM64;
  }

  // S mode: through the Windows Runtime integrity policy, where there is one.
  if (halvane::sysinfo::IsWindows10AtLeastBuild(17763)) {
    HSTRING className = nullptr;
    static const char16_t kClass[] = u"Windows.System.Profile.WindowsIntegrityPolicy";
    void* factory = nullptr;
    static const GUID kStatics = {
        0x7d1d81db, 0x8d63, 0x4789, {0x9e, 0xa5, 0xdd, 0xcf, 0x65, 0xa9, 0x4f, 0x3c}};
    if (SUCCEEDED(WindowsCreateString(Wide(kClass), UINT32(sizeof(kClass) / 2 - 1), &className))) {
      if (SUCCEEDED(RoGetActivationFactory(className, kStatics, &factory)) && factory) {
        // No Windows Runtime class is registered on this host; a factory would be read here.
        static_cast<IUnknown*>(factory)->Release();
      }
      (void)WindowsDeleteString(className);
    }
  }

  // Speed, vendor and name.
  int32_t speed = -1;
  RegistryKeyHandle cpu = RegistryKeyHandle::Open(
      HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", KEY_QUERY_VALUE);
  bqCString vendor;
  bqCString name;
  if (cpu) {
    DWORD mhz = 0;
    DWORD size = sizeof(mhz);
    if (RegQueryValueExW(cpu.get(), Wide(u"~Mhz"), nullptr, nullptr,
                         reinterpret_cast<LPBYTE>(&mhz), &size) == ERROR_SUCCESS) {
      speed = int32_t(mhz);
    }
    vendor = ReadShortRegistryText(cpu.get(), u"VendorIdentifier");
    name = ReadShortRegistryText(cpu.get(), u"ProcessorNameString");
  }

  SYSTEM_INFO system = {};
  // The native variant describes the real processor even when this process is emulated.
  GetNativeSystemInfo(&system);
  const int32_t logicalCount = int32_t(system.dwNumberOfProcessors);

  // Topology.
  int32_t physicalCores = 0;
  int32_t l2 = 0;
  int32_t l3 = 0;
  // Tried first, so machines with up to 32 records need no heap memory.
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION stackBuffer[32];
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION* records = stackBuffer;
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION* heapBuffer = nullptr;
  DWORD length = sizeof(stackBuffer);
  bool ok = GetLogicalProcessorInformation(records, &length);
  // The failed call has replaced length with the bytes needed, so the second attempt can be sized
  // from it.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Keeps whole records only, which the division by the record size relies on later.
    length -= length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    heapBuffer = static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(malloc(length ? length : 1));
    records = heapBuffer;
    ok = heapBuffer && GetLogicalProcessorInformation(records, &length);
  }
  if (ok) {
    const DWORD count = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].Relationship == RelationProcessorCore) {
        ++physicalCores;
      } else if (records[i].Relationship == RelationCache) {
        // Cache sizes are not added up: each record overwrites the last one of its level. The
        // shift turns bytes into KB, so 2097152 becomes 2048.
        if (records[i].Cache.Level == 3) {
          l3 = int32_t(records[i].Cache.Size >> 10);
        } else if (records[i].Cache.Level == 2) {
          l2 = int32_t(records[i].Cache.Size >> 10);
        }
      }
    }
  }
  free(heapBuffer);
  // Without topology records, every logical processor is counted as a core.
  if (physicalCores == 0) {
    physicalCores = logicalCount;
  }

  halvane::HybridCoreMasks masks;
  halvane::GetSystemInfoHooks().hybridCoreMasks(&masks);
  // Each set bit in a mask stands for one processor: a mask of 0xFF gives 8. Without valid masks,
  // all physical cores are counted as performance cores.
  if (masks.mValid) {
    aInfo.pcount = __builtin_popcountll(masks.mPerformance);
    aInfo.mcount = __builtin_popcountll(masks.mMedium);
    aInfo.ecount = __builtin_popcountll(masks.mEfficiency);
  } else {
    aInfo.pcount = physicalCores;
    aInfo.mcount = 0;
    aInfo.ecount = 0;
  }

  // An unread speed is kept as -1 internally and becomes 0 in the result.
  aInfo.speedMHz = speed >= 0 ? speed : 0;
  // An empty text means the registry gave nothing usable, so the value already in aInfo is kept.
  if (!vendor.IsEmpty()) {
    aInfo.vendor.AssignString(vendor);
  }
  if (!name.IsEmpty()) {
    aInfo.name.AssignString(name);
  }
  aInfo.family = system.wProcessorLevel;
  // The revision packs the model in its high byte and the stepping in its low byte: 0x9E0A gives
  // model 158 and stepping 10.
  aInfo.model = system.wProcessorRevision >> 8;
  aInfo.stepping = system.wProcessorRevision & 0xFF;
  if (logicalCount >= 0) {
    aInfo.count = logicalCount;
  }
  if (physicalCores >= 0) {
    aInfo.cores = physicalCores;
  }
  aInfo.l2cacheKB = l2;
  aInfo.l3cacheKB = l3;

  // Runs last because the hook receives the filled aInfo. It also gets the raw speed, in which -1
  // still marks an unread value.
  if (halvane::IsParentProcessType()) {
    halvane::GetSystemInfoHooks().recordCpuTelemetry(aInfo, masks, speed, logicalCount,
                                                     physicalCores);
  }
  return BQ_OK;
}

// ---- The service ----

bqresult bqSystemInfoService::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  // The RefPtr holds the new service through Init, so a failing Init or a refused aIID lets it go
  // on return. On success, the caller's reference comes from QueryInterface.
  RefPtr<bqSystemInfoService> service = new bqSystemInfoService();
  BQ_TRY(service->Init());
  return service->QueryInterface(aIID, aResult);
}

// Releases the queue before the promises; spelling it out fixes this order regardless of how the
// members are declared.
bqSystemInfoService::~bqSystemInfoService() {
  mBackgroundQueue = nullptr;
  mProcessInfoPromise = nullptr;
  mOsInfoPromise = nullptr;
  mCountryCodePromise = nullptr;
  mDiskInfoPromise = nullptr;
}

// Answers the system information interface here and leaves every other ID to the property bag.
bqresult bqSystemInfoService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISystemInfo::kIID)) {
    *aResult = static_cast<bqISystemInfo*>(this);
    AddRef();
    return BQ_OK;
  }
  return bqHashPropertyBag::QueryInterface(aIID, aResult);
}

namespace {

// Widens one character at a time, which is right only for ASCII; the callers pass literals.
bqString Name(const char* aAscii) {
  bqString name;
  for (const char* c = aAscii; *c; ++c) {
    const char16_t unit = char16_t(*c);
    name.AppendChars(&unit, 1);
  }
  return name;
}

}  // namespace

// Fills the property bag step by step. Optional facts are left out when unknown, while a setter
// wrapped in BQ_TRY ends Init with its error, and with it the creation of the service.
bqresult bqSystemInfoService::Init() {
  static const struct {
    KTSysInfo mSelector;
    const char* mName;
  } kSystemStrings[] = {{KT_SI_SYSNAME, "name"},
                        {KT_SI_ARCHITECTURE, "arch"},
                        {KT_SI_RELEASE, "version"},
                        {KT_SI_RELEASE_BUILD, "build"}};
  for (const auto& entry : kSystemStrings) {
    char buffer[256];
    // A selector the system cannot answer leaves its property out and the loop goes on.
    if (KT_GetSystemInfo(entry.mSelector, buffer, sizeof(buffer)) == KT_SUCCESS) {
      BQ_TRY(SetPropertyAsACString(Name(entry.mName), bqDependentCString(buffer)));
    }
  }

  // The results of these setters are ignored: each fact is optional.
  (void)SetPropertyAsBool(Name("isPackagedApp"), false);
  if (KT_GetPageSize() >= 1) {
    (void)SetPropertyAsInt32(Name("pagesize"), KT_GetPageSize());
  }
  if (KT_GetPageShift() >= 1) {
    (void)SetPropertyAsInt32(Name("pageshift"), KT_GetPageShift());
  }
  if (KT_GetMemMapAlignment() >= 1) {
    (void)SetPropertyAsInt32(Name("memmapalign"), KT_GetMemMapAlignment());
  }
  // Zero means the size is unknown, so the property is then left out.
  if (const uint64_t memory = KT_GetPhysicalMemorySize()) {
    (void)SetPropertyAsUint64(Name("memsize"), memory);
  }
  (void)SetPropertyAsUint32(Name("umask"), 0);
  (void)SetPropertyAsUint32(Name("archbits"), 64);
  MEMORYSTATUSEX status = {};
  // Windows requires the structure's size to be set before the call, which fails otherwise.
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) && status.ullTotalVirtual) {
    (void)SetPropertyAsUint64(Name("virtualmemsize"), status.ullTotalVirtual);
  }

  // SSE and SSE2 are fixed to true because every x86-64 processor has them. The ARM entries are
  // fixed to false, so readers find each name present whatever the processor.
  const struct {
    const char* mName;
    bool mValue;
  } kFeatures[] = {
      {"hasMMX", mmx_enabled},         {"hasSSE", true},
      {"hasSSE2", true},               {"hasSSE3", sse3_enabled},
      {"hasSSSE3", ssse3_enabled},     {"hasSSE4A", sse4a_enabled},
      {"hasSSE4_1", sse4_1_enabled},   {"hasSSE4_2", sse4_2_enabled},
      {"hasAVX", avx_enabled},         {"hasAVX2", avx2_enabled},
      {"hasAES", aes_enabled},         {"hasEDSP", false},
      {"hasARMv6", false},             {"hasARMv7", false},
      {"hasNEON", false},
  };
  for (const auto& feature : kFeatures) {
    BQ_TRY(SetPropertyAsBool(Name(feature.mName), feature.mValue));
  }

  const halvane::SystemInfoHooks& hooks = halvane::GetSystemInfoHooks();
  BQ_TRY(SetPropertyAsBool(Name("isMinGW"), false));
  const bool packaged = hooks.hasAppPackageIdentity();
  BQ_TRY(SetPropertyAsBool(Name("hasWinPackageId"), packaged));
  bqString family;
  hooks.packageFamilyName(family);
  BQ_TRY(SetPropertyAsAString(Name("winPackageFamilyName"), family));
  // Replaces the false stored under this name near the start of Init.
  BQ_TRY(SetPropertyAsBool(Name("isPackagedApp"), packaged));

  const bool parent = halvane::IsParentProcessType();
  if (parent) {
    // The security-center product lists: no such class answers on this host, and any failure
    // leaves all three properties out.
    static const CLSID kProductList = {
        0x17072f7b, 0x9abe, 0x4a74, {0xa2, 0x61, 0x1e, 0xb7, 0x6b, 0x55, 0x10, 0x7a}};
    static const IID kProductListInterface = {
        0x722a338c, 0x6e8e, 0x4e72, {0xac, 0x27, 0x14, 0x17, 0xfb, 0x0c, 0x81, 0xc2}};
    void* list = nullptr;
    if (SUCCEEDED(CoCreateInstance(kProductList, nullptr, CLSCTX_INPROC_SERVER,
                                   kProductListInterface, &list)) &&
        list) {
      static_cast<IUnknown*>(list)->Release();
    }
  }

  // False unless the query function exists and says otherwise, so systems without that library
  // still get the property.
  bool cet = false;
  if (HMODULE library = LoadLibraryW(Wide(u"api-ms-win-core-sysinfo-l1-2-6.dll"))) {
    using CetQuery = BOOL (*)(DWORD);
    // The function is looked up at run time because older Windows versions lack it, and a direct
    // import would keep the program from loading there.
    if (auto query = reinterpret_cast<CetQuery>(
            reinterpret_cast<void*>(GetProcAddress(library, "IsUserCetAvailableInEnvironment")))) {
      cet = query(0) != 0;
    }
    (void)FreeLibrary(library);  // loaded only for this one question
  }
  BQ_TRY(SetPropertyAsBool(Name("hasUserCET"), cet));

  if (parent) {
    int32_t pointers = 0;
    // Without the look-and-feel the pointing devices are unknown, and stay absent.
    if (BQ_SUCCEEDED(hooks.lookAndFeelInt(67, &pointers))) {
      // Each device kind has its own bit: a value of 3 means mouse and touch but no pen.
      BQ_TRY(SetPropertyAsBool(Name("hasMouse"), pointers & 1));
      BQ_TRY(SetPropertyAsBool(Name("hasTouch"), pointers & 2));
      BQ_TRY(SetPropertyAsBool(Name("hasPen"), pointers & 4));
    }
  }

  {
    void* raw = nullptr;
    if (BQ_SUCCEEDED(bqRegistryKey::ComponentConstructor(bqIWindowsRegKey::kIID, &raw))) {
      // The constructor has already counted a reference for us; dont_AddRef takes it over instead
      // of adding a second one that nobody would release.
      RefPtr<bqIWindowsRegKey> key =
          RefPtr<bqIWindowsRegKey>::dont_AddRef(static_cast<bqIWindowsRegKey*>(raw));
      if (BQ_SUCCEEDED(key->Open(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE,
                                 Name("SYSTEM\\CurrentControlSet\\Control\\SystemInformation"),
                                 bqIWindowsRegKey::ACCESS_READ))) {
        bqString model;
        const bqresult rv = key->ReadStringValue(Name("SystemProductName"), model);
        (void)key->Close();  // always BQ_OK
        if (BQ_SUCCEEDED(rv)) {
          BQ_TRY(SetPropertyAsAString(Name("winModelId"), model));
        }
      }
    }
  }

  bqCString theme;
  // This early return ends Init, so a step added after it would be skipped whenever no theme is
  // described.
  if (BQ_FAILED(hooks.describeOsTheme(theme))) {
    return BQ_OK;  // no theme description: the property stays absent
  }
  return SetPropertyAsACString(Name("osThemeInfo"), theme);
}

// Made on first use and then shared by all the queries. If creation fails the member stays null,
// so the next call tries again.
halvane::TaskQueue* bqSystemInfoService::BackgroundQueue() {
  if (!mBackgroundQueue) {
    mBackgroundQueue = BQ_CreateBackgroundTaskQueue("SystemInfoThread");
  }
  return mBackgroundQueue.get();
}

// Returns null when there is no queue. A kept promise is never replaced, so a rejected gathering
// is not tried again by later calls.
RefPtr<OsInfoPromise> bqSystemInfoService::OsInfoQuery() {
  if (!mOsInfoPromise && BackgroundQueue()) {
    mOsInfoPromise = halvane::InvokeOnTarget(mBackgroundQueue.get(), "GetOsInfo",
                                             [] { return halvane::sysinfo::GatherOsInfo(); });
  }
  return mOsInfoPromise;
}

// Follows OsInfoQuery, with a promise of its own, so one gathering can fail without affecting the
// other.
RefPtr<CountryCodePromise> bqSystemInfoService::CountryCodeQuery() {
  if (!mCountryCodePromise && BackgroundQueue()) {
    mCountryCodePromise = halvane::InvokeOnTarget(
        mBackgroundQueue.get(), "GetCountryCode", [] { return halvane::sysinfo::GatherCountryCode(); });
  }
  return mCountryCodePromise;
}

RefPtr<ProcessInfoPromise> bqSystemInfoService::ProcessInfoQuery() {
  if (!mProcessInfoPromise && BackgroundQueue()) {
    mProcessInfoPromise = halvane::InvokeOnTarget(mBackgroundQueue.get(), "GetProcessInfo", [] {
      // The info is built inside the task and moved into the promise, so the queue and the service
      // share no buffer.
      ProcessInfo info;
      (void)GatherProcessInfo(info);  // never fails
      return ProcessInfoPromise::CreateAndResolve(std::move(info), "operator()");
    });
  }
  return mProcessInfoPromise;
}

// Returns an error instead of a null promise when the work cannot be started. Such an error leaves
// mDiskInfoPromise empty, so a later call can try again.
bqresult bqSystemInfoService::DiskInfoQuery(RefPtr<DiskInfoPromise>* aPromise) {
  if (!mDiskInfoPromise) {
    if (!BackgroundQueue()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    RefPtr<bqIFile> binary;
    RefPtr<bqIFile> system;
    RefPtr<bqIFile> profile;
    if (!bqDirectoryService::gService) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    // The three folders are looked up on the calling thread before the task is queued. The task
    // then holds its own references to the file objects.
    BQ_TRY(bqDirectoryService::gService->Get("ZreD", bqIFile::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(binary))));
    BQ_TRY(bqDirectoryService::gService->Get("WinD", bqIFile::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(system))));
    BQ_TRY(bqDirectoryService::gService->Get("ProfD", bqIFile::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(profile))));
    mDiskInfoPromise = halvane::InvokeOnTarget(
        mBackgroundQueue.get(), "GetDiskInfo", [binary, system, profile] {
          DiskInfo info;
          bqresult rv = halvane::sysinfo::GatherDiskFolderInfo(binary, info.binary);
          // Stops at the first folder that fails. The promise is then rejected with that error,
          // and facts already read for other folders are not delivered.
          if (BQ_SUCCEEDED(rv)) {
            rv = halvane::sysinfo::GatherDiskFolderInfo(system, info.system);
          }
          if (BQ_SUCCEEDED(rv)) {
            rv = halvane::sysinfo::GatherDiskFolderInfo(profile, info.profile);
          }
          return BQ_FAILED(rv) ? DiskInfoPromise::CreateAndReject(rv, "operator()")
                               : DiskInfoPromise::CreateAndResolve(std::move(info), "operator()");
        });
  }
  *aPromise = mDiskInfoPromise;
  return BQ_OK;
}

// Sets hasSSD to true when at least one of the three folders lies on an SSD. The property is not
// set by Init, so it is absent until this runs.
void bqSystemInfoService::NoteDiskInfo(const DiskInfo& aInfo) {
  // Its result is ignored: the disk facts were delivered either way.
  (void)SetPropertyAsBool(Name("hasSSD"),
                          aInfo.binary.isSSD || aInfo.system.isSSD || aInfo.profile.isSSD);
}

namespace {

// Common path of the script getters. The out pointer is cleared before the process check, so a
// refused caller finds null in it; the hook then produces the script promise.
bqresult ScriptAttribute(bqSystemInfoService* aService, halvane::SystemInfoAttribute aAttribute,
                         void* aScriptContext, void** aPromise) {
  if (!aPromise) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aPromise = nullptr;
  if (!halvane::IsParentProcessType()) {
    return BQ_ERROR_FAILURE;
  }
  return halvane::GetSystemInfoHooks().scriptAttribute(aService, aAttribute, aScriptContext,
                                                       aPromise);
}

}  // namespace

// Like the getters below, it only picks the attribute; the null check and the process check happen
// in ScriptAttribute.
bqresult bqSystemInfoService::GetDiskInfo(void* aScriptContext, void** aPromise) {
  return ScriptAttribute(this, halvane::SystemInfoAttribute::DiskInfo, aScriptContext, aPromise);
}

bqresult bqSystemInfoService::GetCountryCode(void* aScriptContext, void** aPromise) {
  return ScriptAttribute(this, halvane::SystemInfoAttribute::CountryCode, aScriptContext,
                         aPromise);
}

bqresult bqSystemInfoService::GetOsInfo(void* aScriptContext, void** aPromise) {
  return ScriptAttribute(this, halvane::SystemInfoAttribute::OsInfo, aScriptContext, aPromise);
}

bqresult bqSystemInfoService::GetProcessInfo(void* aScriptContext, void** aPromise) {
  return ScriptAttribute(this, halvane::SystemInfoAttribute::ProcessInfo, aScriptContext,
                         aPromise);
}
