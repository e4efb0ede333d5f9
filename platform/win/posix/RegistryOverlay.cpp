/*
 * Builds a sealed machine hive by copying a base store into memory and then an overlay file on
 * top, so later values win and base keys remain. The classes hive is copied from the merged
 * result, so it has to come after both layers. Sealing follows the last copy because a sealed
 * store refuses SetValue. A separate stamp of the file's metadata lets a caller notice that the
 * overlay has changed.
 */
#include "platform/win/posix/RegistryOverlay.h"

#include <sys/stat.h>

#include <string_view>

namespace winpal {

namespace {

std::u16string Join(std::u16string_view aParent, std::u16string_view aChild) {
  std::u16string path(aParent);
  if (!path.empty()) path += u'\\';
  path += aChild;
  return path;
}

// Copies the key at aFromPath of aFrom, with everything below it, to aToPath of aTo.
void CopyTree(RegistryStore& aFrom, const std::u16string& aFromPath, RegistryStore& aTo,
              const std::u16string& aToPath) {
  // The root already exists and has no name to create.
  if (!aToPath.empty()) aTo.CreateKey(u"", aToPath, nullptr, nullptr);
  RegistryValue value;
  for (uint32_t i = 0; aFrom.EnumValue(aFromPath, i, &value) == regerr::kOk; ++i) {
    aTo.SetValue(aToPath, value.mName, value.mType, value.mData.data(), value.mData.size());
  }
  std::u16string name;
  uint64_t written = 0;
  for (uint32_t i = 0; aFrom.EnumKey(aFromPath, i, &name, &written) == regerr::kOk; ++i) {
    CopyTree(aFrom, Join(aFromPath, name), aTo, Join(aToPath, name));
  }
}

}  // namespace

OverlaidHives BuildOverlaidHives(RegistryStore& aBase, const std::string& aOverlayPath) {
  OverlaidHives hives{RegistryStore::InMemory(), RegistryStore::InMemory()};
  CopyTree(aBase, u"", *hives.mMachine, u"");
  std::unique_ptr<RegistryStore> overlay = RegistryStore::OpenFile(aOverlayPath);
  CopyTree(*overlay, u"", *hives.mMachine, u"");
  std::u16string classes;
  if (hives.mMachine->OpenKey(u"", u"SOFTWARE\\Classes", &classes) == regerr::kOk) {
    CopyTree(*hives.mMachine, classes, *hives.mClasses, u"");
  }
  hives.mMachine->Seal();
  hives.mClasses->Seal();
  return hives;
}

std::string FileVersionStamp(const std::string& aPath) {
  struct stat info;
  if (stat(aPath.c_str(), &info) != 0) return std::string();
  // A file renamed into place shows a new inode, a rewrite in place new times.
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace winpal
