// Arbitrary "profiles.ini" and "installs.ini" bytes (a NUL byte splits them; the first byte picks
// dedicated or legacy mode): read, flushed and read again, every record and every section and
// key of the first read must survive.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

// Feeds arbitrary bytes to the profile service as its two database files and aborts when a flush
// loses something the first read had found. The first call of the entry point makes one scratch
// directory and installs hooks that point the service at it; later calls reuse both, so each input
// has to overwrite or delete what the one before left there. One service reads the files, its
// records and key pairs are copied out, it flushes, and a second service reading the same
// directory is compared with those copies.
std::string gDir;

// Puts a drive in front and turns the slashes round, so "/tmp/a/b" becomes "C:\tmp\a\b". A path
// the file class refuses aborts, since no input has any part in it.
bqCOMPtr<bqIFile> WindowsFile(const std::string& aHostPath) {
  bqCString path("C:");
  for (char c : aHostPath) {
    path.AppendChar(c == '/' ? '\\' : c);
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFileFromUTF8(path, getter_AddRefs(file)))) {
    abort();
  }
  return file;
}

bqresult FuzzUserDataDirectory(bool, bqIFile** aResult) {
  *aResult = WindowsFile(gDir).forget();
  return BQ_OK;
}

// Constant, so that both services of a run look for the same installation's section.
bqresult FuzzInstallHash(bqAString& aHash) {
  aHash.AssignChars(u"0123456789ABCDEF");
  return BQ_OK;
}

// The static's initializer runs once per process and its result is kept: after a failed mkdtemp
// every later input returns early too.
bool Start() {
  static const bool sStarted = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    char pattern[] = "/tmp/profile-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) {
      return false;
    }
    gDir = pattern;
    halvane::ProfileServiceHooks hooks = halvane::GetProfileServiceHooks();
    hooks.userDataDirectory = FuzzUserDataDirectory;
    hooks.installHash = FuzzInstallHash;
    halvane::ProfileServiceSeam().Install(hooks);
    return true;
  }();
  return sStarted;
}

void WriteFile(const std::string& aLeaf, const uint8_t* aData, size_t aSize) {
  const std::string path = gDir + "/" + aLeaf;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    abort();
  }
  // An empty part skips fwrite and still leaves an empty file, which differs from having no file.
  if (aSize && fwrite(aData, 1, aSize, file) != aSize) {
    abort();
  }
  fclose(file);
}

using Database = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Section names are gathered before any keys are read, so the two enumerations never nest. The
// pairs sit in a vector, which keeps repeated keys that a map would merge.
Database Snapshot(bqToolkitProfileService* aService) {
  Database database;
  std::vector<std::string> sections;
  (void)aService->Database().ForEachSection([&](const char* aSection) {
    sections.emplace_back(aSection);
    return true;
  });
  for (const std::string& section : sections) {
    auto& keys = database[section];
    (void)aService->Database().ForEachKey(section.c_str(), [&](const char* aKey,
                                                              const char* aValue) {
      keys.emplace_back(aKey, aValue);
      return true;
    });
  }
  return database;
}

// One "section|name|descriptor" string per profile, in the service's order.
std::vector<std::string> Records(bqToolkitProfileService* aService) {
  std::vector<std::string> records;
  for (const RefPtr<bqToolkitProfile>& profile : aService->Profiles()) {
    bqCString descriptor;
    bool relative = false;
    if (BQ_FAILED(aService->GetProfileDescriptor(profile->RootDir(), descriptor, &relative))) {
      abort();
    }
    records.push_back(std::string(profile->SectionName().get()) + "|" + profile->Name().get() +
                      "|" + descriptor.get());
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!Start() || aSize == 0 || aSize > 16384) {
    return 0;
  }
  const bool dedicated = aData[0] & 1;
  const uint8_t* rest = aData + 1;
  const size_t restSize = aSize - 1;
  // With the bytes 01 'A' 'B' 00 'C', restSize is 4 and the split is at offset 2: "AB" goes to
  // profiles.ini and 4 - 2 - 1 = 1 byte, "C", to installs.ini. Later NUL bytes stay in the second
  // part.
  const uint8_t* split = static_cast<const uint8_t*>(memchr(rest, 0, restSize));
  const size_t profilesSize = split ? size_t(split - rest) : restSize;
  WriteFile("profiles.ini", rest, profilesSize);
  if (split) {
    WriteFile("installs.ini", split + 1, restSize - profilesSize - 1);
  } else {
    // An installs.ini from an earlier input would otherwise be read with this one, and a crash
    // could not be repeated from its input alone.
    unlink((gDir + "/installs.ini").c_str());
  }
  unlink((gDir + "/" + bqToolkitProfileService::kMalformedCopyName).c_str());
  if (dedicated) {
    unsetenv("HLV_LEGACY_PROFILES");
  } else {
    setenv("HLV_LEGACY_PROFILES", "1", 1);
  }

  RefPtr<bqToolkitProfileService> first = new bqToolkitProfileService();
  // Refusing the fuzzed bytes is a valid outcome; refusing what the service itself has just
  // flushed, below, is not.
  if (BQ_FAILED(first->Init())) {
    return 0;
  }
  const Database before = Snapshot(first);
  const std::vector<std::string> records = Records(first);
  if (BQ_FAILED(first->Flush())) {
    return 0;
  }
  RefPtr<bqToolkitProfileService> second = new bqToolkitProfileService();
  if (BQ_FAILED(second->Init())) {
    abort();
  }
  if (Records(second) != records) {
    abort();
  }
  const Database after = Snapshot(second);
  // Checked in one direction only: the flush may add sections and keys or reorder pairs, but each
  // pair read before has to be there with the same value.
  for (const auto& [section, keys] : before) {
    auto found = after.find(section);
    if (found == after.end()) {
      abort();
    }
    for (const auto& pair : keys) {
      bool present = false;
      for (const auto& other : found->second) {
        present = present || other == pair;
      }
      if (!present) {
        abort();
      }
    }
  }
  return 0;
}
