#include "kelcom/io/FilePathPolicy.h"

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::FilePathPolicy {

namespace {

std::atomic<bool> sBlockUnc{false};
std::atomic<detail::MutexImpl*> sMutex{nullptr};  // guards sAllowed
// Created on first use, never freed: the list lives as long as the process.
bqTArray<bqString>* sAllowed = nullptr;

detail::MutexImpl& Mutex() {
  detail::MutexImpl* mutex = sMutex.load(std::memory_order_acquire);
  if (!mutex) {
    auto* created = new detail::MutexImpl();
    if (sMutex.compare_exchange_strong(mutex, created, std::memory_order_acq_rel)) {
      mutex = created;
    } else {
      delete created;
    }
  }
  return *mutex;
}

bool StartsWithTwoBackslashes(const bqAString& aPath) {
  return aPath.Length() >= 2 && aPath.Data()[0] == u'\\' && aPath.Data()[1] == u'\\';
}

}  // namespace

void LoadFilePathPrefs(bool (*aGetBoolPref)(const char* aName, bool aDefault)) {
  sBlockUnc = aGetBoolPref ? aGetBoolPref("network.file.disable_unc_paths", false) : false;
}

void SetBlockUncPaths(bool aBlock) { sBlockUnc = aBlock; }

void AllowDirectory(const bqAString& aPath) {
  if (!StartsWithTwoBackslashes(aPath)) {
    return;
  }
  detail::MutexAutoLock lock(Mutex());
  if (!sAllowed) {
    sAllowed = new bqTArray<bqString>();
  }
  for (const bqString& entry : *sAllowed) {
    if (entry.EqualsString(aPath)) {
      return;
    }
  }
  sAllowed->AppendElement(bqString(aPath));
}

void ClearAllowedDirectories() {
  detail::MutexAutoLock lock(Mutex());
  if (sAllowed) {
    sAllowed->Clear();
  }
}

void AllowSpecialDirectories() {
  static const char* const kKeys[] = {"ZreD", "ProfD", "ProfLD"};
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return;
  }
  for (const char* key : kKeys) {
    bqCOMPtr<bqIFile> file;
    if (BQ_FAILED(
            service->Get(key, bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)))) ||
        !file) {
      continue;
    }
    bqString path;
    if (BQ_SUCCEEDED(file->GetPath(path))) {
      AllowDirectory(path);
    }
  }
}

bool HasDrivePrefix(const bqAString& aPath) {
  if (aPath.Length() < 3) {
    return false;
  }
  const char16_t c = aPath.Data()[0];
  return ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) && aPath.Data()[1] == u':' &&
         aPath.Data()[2] == u'\\';
}

bool NormalizeUncPath(const bqAString& aPath, bqAString& aOut) {
  aOut.Truncate();
  const char16_t* p = aPath.Data();
  const uint32_t len = aPath.Length();
  uint32_t i = 0;
  bqString prefix;
  for (int n = 0; n < 2 && i < len && p[i] == u'\\'; ++n, ++i) {
    prefix.AppendChar(u'\\');
  }
  // Each held name keeps its trailing backslash where it had one.
  bqTArray<bqString> names;
  while (i < len) {
    auto endsToken = [&](uint32_t aAt) { return aAt >= len || p[aAt] == u'\\'; };
    if (p[i] == u'.' && endsToken(i + 1)) {
      i += (i + 1 < len) ? 2 : 1;
      continue;
    }
    if (p[i] == u'.' && i + 1 < len && p[i + 1] == u'.' && endsToken(i + 2)) {
      if (names.IsEmpty()) {
        return false;
      }
      names.RemoveElementsAt(names.Length() - 1, 1);
      i += (i + 2 < len) ? 3 : 2;
      continue;
    }
    uint32_t end = i;
    while (end < len && p[end] != u'\\') {
      ++end;
    }
    if (end < len) {
      ++end;  // the backslash belongs to the name
    }
    if (end - i == 1 && p[i] == u'\\') {
      return false;
    }
    names.AppendElement(bqString(p + i, end - i));
    i = end;
  }
  aOut.AppendString(prefix);
  for (const bqString& name : names) {
    aOut.AppendString(name);
  }
  return true;
}

bool IsBlockedUncPath(const bqAString& aPath) {
  if (!sBlockUnc) {
    return false;
  }
  if (!StartsWithTwoBackslashes(aPath)) {
    return false;
  }
  const char16_t* p = aPath.Data();
  if (aPath.Length() >= 4 && p[2] == u'?' && p[3] == u'\\') {
    if (HasDrivePrefix(bqString(p + 4, aPath.Length() - 4))) {
      return false;
    }
  }
  bqString normalized;
  if (!NormalizeUncPath(aPath, normalized)) {
    return true;
  }
  detail::MutexAutoLock lock(Mutex());
  if (!sAllowed) {
    return true;
  }
  for (const bqString& entry : *sAllowed) {
    if (normalized.StartsWithString(entry)) {
      return !(normalized.Length() == entry.Length() || normalized.Data()[entry.Length()] == u'\\');
    }
  }
  return true;
}

}  // namespace halvane::FilePathPolicy
