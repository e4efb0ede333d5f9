// Drives and volumes: the drive map stands for the logical drives; volume figures come from the
// host file system holding a path, storage properties from its block device under /sys.
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/posix/FilesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace {

// Expects an upper-case letter: 'C' gives \Device\HarddiskVolume3.
std::u16string DeviceNameOf(char aLetter) {
  // One device per drive, numbered by letter so that the name is stable for a drive map.
  std::string name = "\\Device\\HarddiskVolume" + std::to_string(aLetter - 'A' + 1);
  return HostToUtf16(name);
}

// Decides by the file system's magic number. A path that statfs cannot examine counts as local, so
// GetDriveTypeW then reports a fixed drive.
bool IsRemoteFileSystem(const std::string& aHostPath) {
  struct statfs fs;
  if (statfs(aHostPath.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x564C:      // NCP
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

// The nearest ancestor of an existing host path that is a mount point or a drive root.
std::string MountPointOf(const std::string& aHostPath) {
  // Drive roots end the climb as well as mount points do, because a drive may be mapped to a
  // directory in the middle of a host file system. The path must be absolute: both loops climb by
  // looking for the last '/'.
  std::vector<std::string> roots;
  for (const DriveMapping& drive : GetDriveMap()) roots.push_back(drive.mRoot);
  std::string path = aHostPath;
  struct stat st;
  // Walk up to the first part of the path that exists.
  while (stat(path.c_str(), &st) != 0 && path != "/") {
    // "/a/b" becomes "/a", and "/a", whose only slash is at 0, becomes "/". The loop leaves st
    // describing the path it stopped at, which the second loop compares with its parent.
    size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  while (path != "/") {
    for (const std::string& root : roots) {
      if (root == path) return path;
    }
    size_t slash = path.find_last_of('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat parentSt;
    // A parent on another device means that path itself is where a file system is mounted. A
    // parent that cannot be examined ends the climb here too.
    if (stat(parent.c_str(), &parentSt) != 0 || parentSt.st_dev != st.st_dev) return path;
    path = parent;
    st = parentSt;
  }
  return "/";
}

// Returns the first line without trailing blanks, so a padded vendor such as "ATA     " becomes
// "ATA". A missing or unreadable file gives an empty string, which callers take as "not reported".
std::string ReadSysText(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string text;
  if (!in || !std::getline(in, text)) return std::string();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// The /sys directory of the whole disk behind a host path, or empty (virtual file systems).
std::string BlockDeviceDirectory(const std::string& aHostPath) {
  struct stat st;
  // Major number 0 marks file systems without a block device, such as tmpfs; there is nothing to
  // look up for them.
  if (stat(aHostPath.c_str(), &st) != 0 || major(st.st_dev) == 0) return std::string();
  // Device 8:1 gives /sys/dev/block/8:1. That entry is a symbolic link into the device tree, where
  // a partition's directory lies inside its disk's, so the "/.." added below is resolved from the
  // link's target and reaches the disk.
  std::string dir =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  struct stat dirSt;
  if (stat(dir.c_str(), &dirSt) != 0) return std::string();
  // A partition's queue and device files are those of its disk, one level up.
  if (stat((dir + "/partition").c_str(), &dirSt) == 0) dir += "/..";
  return dir;
}

}  // namespace

extern "C" {

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Bit 0 is A, so a map of C and Z gives 0x4 + 0x2000000 = 0x2000004.
  for (const DriveMapping& drive : GetDriveMap()) mask |= 1u << (drive.mLetter - 'A');
  return mask;
}

// Each drive takes four characters, as "C:\" and its terminator. For two drives the list holds 8
// and needed is 9: a missing or short buffer returns 9 and is left untouched, while success
// returns 8.
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
  if (FailIfInjected("GetLogicalDriveStringsW")) return 0;
  std::u16string list;
  for (const DriveMapping& drive : GetDriveMap()) {
    list.push_back(static_cast<char16_t>(drive.mLetter));
    list += u":\\";
    list.push_back(0);
  }
  // The list ends with one more terminator, which the success count leaves out.
  DWORD needed = static_cast<DWORD>(list.size()) + 1;
  if (!lpBuffer || nBufferLength < needed) return needed;
  memcpy(lpBuffer, list.data(), list.size() * sizeof(WCHAR));
  lpBuffer[list.size()] = 0;
  return needed - 1;
}

// A null name lists the drives as "C:" strings; otherwise the name's device is returned. Both
// forms end with an extra terminator, and unlike in GetLogicalDriveStringsW the returned count
// includes it: \Device\HarddiskVolume3 has 23 characters and returns 25.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
  if (FailIfInjected("QueryDosDeviceW")) return 0;
  std::u16string answer;
  std::vector<DriveMapping> drives = GetDriveMap();
  if (!lpDeviceName) {
    for (const DriveMapping& drive : drives) {
      answer.push_back(static_cast<char16_t>(drive.mLetter));
      answer += u":";
      answer.push_back(0);
    }
  } else {
    std::u16string_view name = WideView(lpDeviceName);
    bool found = false;
    // Only the bare form "C:" is accepted, in either case; "C:\" is not found.
    if (name.size() == 2 && name[1] == u':') {
      char letter = static_cast<char>(name[0] >= u'a' && name[0] <= u'z' ? name[0] - 32 : name[0]);
      for (const DriveMapping& drive : drives) {
        if (drive.mLetter == letter) {
          answer = DeviceNameOf(letter);
          answer.push_back(0);
          found = true;
        }
      }
    }
    if (!found) return FailWith(ERROR_FILE_NOT_FOUND);
  }
  answer.push_back(0);
  if (!lpTargetPath || ucchMax < answer.size()) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  memcpy(lpTargetPath, answer.data(), answer.size() * sizeof(WCHAR));
  return static_cast<DWORD>(answer.size());
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  // Without a path the root of the current directory is examined, its first three characters such
  // as "C:\".
  std::u16string root = lpRootPathName ? std::u16string(WideView(lpRootPathName))
                                       : CurrentDirectoryWindows().substr(0, 3);
  ResolvedPath resolved;
  DWORD error;
  if (!ResolveWindowsPath(root, resolved, error)) {
    // An unreachable network path is still a remote drive; any other path that cannot be resolved
    // has no root.
    return error == ERROR_BAD_NETPATH ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
  }
  struct stat st;
  if (stat(resolved.mHostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return DRIVE_NO_ROOT_DIR;
  }
  // A resolved path without a drive letter is a UNC path, remote whatever host file system holds
  // it.
  if (resolved.mDrive == 0 || IsRemoteFileSystem(resolved.mHostPath)) return DRIVE_REMOTE;
  return DRIVE_FIXED;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  if (FailIfInjected("GetDiskFreeSpaceExW")) return FALSE;
  std::u16string dir =
      lpDirectoryName ? std::u16string(WideView(lpDirectoryName)) : CurrentDirectoryWindows();
  ResolvedPath resolved;
  DWORD error;
  if (!ResolveWindowsPath(dir, resolved, error)) return FailWith(error);
  struct statvfs fs;
  if (statvfs(resolved.mHostPath.c_str(), &fs) != 0) {
    SetLastErrorFromErrnoAtPath(errno, resolved.mHostPath);
    return FALSE;
  }
  // The caller's share comes from f_bavail, which leaves out blocks reserved for the superuser,
  // while the free total below uses f_bfree, which includes them. The counts are in units of
  // f_frsize, and widening before the multiplication keeps large volumes from overflowing: 1000
  // blocks of 4096 bytes give 4096000. Each output is optional.
  if (lpFreeBytesAvailableToCaller) {
    lpFreeBytesAvailableToCaller->QuadPart = uint64_t(fs.f_bavail) * fs.f_frsize;
  }
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = uint64_t(fs.f_blocks) * fs.f_frsize;
  if (lpTotalNumberOfFreeBytes) {
    lpTotalNumberOfFreeBytes->QuadPart = uint64_t(fs.f_bfree) * fs.f_frsize;
  }
  return TRUE;
}

BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength) {
  if (!lpszFileName || !lpszVolumePathName) return FailWith(ERROR_INVALID_PARAMETER);
  ResolvedPath resolved;
  if (!WindowsPathToHost(lpszFileName, resolved)) return FALSE;
  std::u16string volume;
  if (resolved.mDrive == 0) {
    // A UNC path's volume is its share.
    std::u16string full;
    DWORD error;
    if (!FullWindowsPath(WideView(lpszFileName), full, error)) return FailWith(error);
    size_t slashes = 0, i = 0;
    // Stops just past the fourth backslash: \\server\share\dir gives \\server\share\. A path that
    // ends at the share has only three, so it is taken whole and the backslash is added below.
    for (; i < full.size() && slashes < 4; ++i) slashes += full[i] == u'\\';
    volume = full.substr(0, i);
    if (volume.back() != u'\\') volume.push_back(u'\\');
  } else {
    // MountPointOf climbs past parts that do not exist, so the volume of a file yet to be created
    // can be asked for.
    volume = HostPathToWindows(MountPointOf(resolved.mHostPath));
    if (volume.back() != u'\\') volume.push_back(u'\\');
  }
  if (cchBufferLength < volume.size() + 1) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  memcpy(lpszVolumePathName, volume.data(), volume.size() * sizeof(WCHAR));
  lpszVolumePathName[volume.size()] = 0;
  return TRUE;
}

// Answers storage property queries on volume handles only. Other live handles get
// ERROR_INVALID_FUNCTION, and values that are no handle get ERROR_INVALID_HANDLE. The byte count
// is zeroed first so that failures report 0 bytes.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  (void)lpOverlapped;
  if (lpBytesReturned) *lpBytesReturned = 0;
  auto volume = LookupVolume(hDevice);
  if (!volume) {
    if (!LookupHandle(hDevice)) return FailWith(ERROR_INVALID_HANDLE);
    return FailWith(ERROR_INVALID_FUNCTION);
  }
  if (dwIoControlCode != IOCTL_STORAGE_QUERY_PROPERTY) return FailWith(ERROR_INVALID_FUNCTION);
  if (!lpInBuffer || nInBufferSize < sizeof(STORAGE_PROPERTY_QUERY)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  STORAGE_PROPERTY_QUERY query;
  memcpy(&query, lpInBuffer, sizeof(query));
  std::string device = BlockDeviceDirectory(volume->HostRoot());
  if (device.empty()) return FailWith(ERROR_INVALID_FUNCTION);
  if (query.PropertyId != StorageDeviceProperty && query.PropertyId != StorageDeviceTrimProperty &&
      query.PropertyId != StorageDeviceSeekPenaltyProperty) {
    return FailWith(ERROR_INVALID_FUNCTION);
  }
  // An existence query succeeds without output. It comes after the device and property checks, so
  // TRUE means that the property is one handled here and that the volume has a block device.
  if (query.QueryType == PropertyExistsQuery) return TRUE;
  if (query.QueryType != PropertyStandardQuery) return FailWith(ERROR_INVALID_PARAMETER);

  std::vector<uint8_t> answer;
  if (query.PropertyId == StorageDeviceProperty) {
    std::string vendor = ReadSysText(device + "/device/vendor");
    std::string model = ReadSysText(device + "/device/model");
    std::string revision = ReadSysText(device + "/device/rev");
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    descriptor.Version = sizeof(descriptor);
    descriptor.RemovableMedia = ReadSysText(device + "/removable") == "1";
    // The strings start where the fixed fields end, and their offsets count from the start of the
    // answer. The fixed part is copied in last, once the offsets and Size are known.
    answer.resize(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    auto append = [&](const std::string& aText) -> DWORD {
      // Offset 0 tells the caller that the device reports no such string.
      if (aText.empty()) return 0;
      DWORD offset = static_cast<DWORD>(answer.size());
      answer.insert(answer.end(), aText.begin(), aText.end());
      answer.push_back(0);
      return offset;
    };
    descriptor.VendorIdOffset = append(vendor);
    descriptor.ProductIdOffset = append(model);
    descriptor.ProductRevisionOffset = append(revision);
    // Short or missing strings could leave the answer smaller than the structure, so it is padded
    // to full size. The copy below stops at RawDeviceProperties so as not to overwrite the
    // strings.
    if (answer.size() < sizeof(descriptor)) answer.resize(sizeof(descriptor));
    descriptor.Size = static_cast<DWORD>(answer.size());
    memcpy(answer.data(), &descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  } else {
    DEVICE_TRIM_DESCRIPTOR flag;  // the seek-penalty record has the same layout
    memset(&flag, 0, sizeof(flag));
    flag.Version = flag.Size = sizeof(flag);
    if (query.PropertyId == StorageDeviceTrimProperty) {
      std::string discard = ReadSysText(device + "/queue/discard_max_bytes");
      // A missing file and a limit of 0 both mean that the disk takes no discards.
      flag.TrimEnabled = !discard.empty() && discard != "0";
    } else {
      std::string rotational = ReadSysText(device + "/queue/rotational");
      // Unlike trim, a missing rotational file fails the query, since neither answer would be
      // known to be true.
      if (rotational.empty()) return FailWith(ERROR_INVALID_FUNCTION);
      // TrimEnabled stands in for the seek-penalty flag here: a rotating disk ("1") has the
      // penalty.
      flag.TrimEnabled = rotational == "1";
    }
    answer.resize(sizeof(flag));
    memcpy(answer.data(), &flag, sizeof(flag));
  }
  // Windows fills what fits once the header fits; the header's Size tells the full length.
  if (!lpOutBuffer || nOutBufferSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) {
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  // A buffer of just the header succeeds and receives Version and Size, from which the caller can
  // allocate the full length and ask again.
  DWORD copied = static_cast<DWORD>(std::min<size_t>(nOutBufferSize, answer.size()));
  memcpy(lpOutBuffer, answer.data(), copied);
  if (lpBytesReturned) *lpBytesReturned = copied;
  return TRUE;
}

}  // extern "C"
