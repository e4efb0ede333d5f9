/*
 * Loads a hosts file into memory and hands the host names found in it to a callback, in batches.
 * ReadHostsFileInBackground tests the pref on the calling thread, then dispatches a task that
 * builds the path from the system folder and calls ParseHostsFile. That reads the file to its end,
 * closes it and passes the text to ParseHostsText. The callback therefore runs on the background
 * pool, possibly several times, with no file handle open.
 */
#include "vazazar/dns/HostsFileParser.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/shell32.h"
#include "platform/win/winnls.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sHostsLog("bqHostResolver");
#define LOG(...) HLV_LOG(sHostsLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr size_t kBatchSize = 100;

// A host name: labels of letters, digits, '-' and '_' separated by dots, none empty.
bool IsValidHostName(const std::string& aName) {
  if (aName.empty() || aName.size() > 253) return false;
  size_t label = 0;
  for (char c : aName) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A label must be open at the end, so "a.b" passes while "a.b." and "a..b" fail.
  return label != 0;
}

}  // namespace

void ParseHostsText(const std::string& aText, const HostsNamesCallback& aCallback) {
  std::vector<std::string> batch;
  size_t position = 0;
  while (position < aText.size()) {
    size_t end = aText.find('\n', position);
    if (end == std::string::npos) end = aText.size();
    std::string line = aText.substr(position, end - position);
    // Steps over the newline; after a last line without one, position passes the size and ends the
    // loop.
    position = end + 1;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    bool first = true;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (start == i) break;
      if (first) {
        first = false;
        continue;
      }
      std::string field = line.substr(start, i - start);
      if (!IsValidHostName(field)) continue;
      batch.push_back(std::move(field));
      // The test follows the push, so 250 names arrive as batches of 101, 101 and 48.
      if (batch.size() > kBatchSize) {
        if (!aCallback(batch)) return;
        batch.clear();
      }
    }
  }
  if (!batch.empty()) (void)aCallback(batch);  // the end of the file ends the reading anyway
}

bool ParseHostsFile(const std::string& aWindowsPath, const HostsNamesCallback& aCallback) {
  // Length -1 makes the count include the terminating null, so path carries its own terminator for
  // CreateFileW.
  const int wide = MultiByteToWideChar(CP_ACP, 0, aWindowsPath.c_str(), -1, nullptr, 0);
  if (wide <= 0) return false;
  std::u16string path(size_t(wide), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, aWindowsPath.c_str(), -1, path.data(), wide) != wide) {
    return false;
  }
  // Sharing for reading only makes the open fail while another process holds the file open for
  // writing.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr) || read == 0) break;
    text.append(buffer, read);
  }
  (void)CloseHandle(file);  // a read-only handle loses nothing when closing fails
  ParseHostsText(text, aCallback);
  return true;
}

// The callback moves into the task and may run after the caller has returned, so whatever it
// refers to must live that long.
void ReadHostsFileInBackground(HostsNamesCallback aCallback) {
  if (!StaticPrefMirrors::network_trr_exclude_etc_hosts()) return;
  (void)BQ_DispatchBackgroundTask(
      NewRunnableFunction("ReadHostsFile",
                          [callback = std::move(aCallback)] {
                            char folder[MAX_PATH + 1];
                            if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_SYSTEM, FALSE)) {
                              LOG("Calling SHGetSpecialFolderPathA failed");
                              return;
                            }
                            std::string path = std::string(folder) + "\\drivers\\etc\\hosts";
                            LOG("Reading hosts file at %s", path.c_str());
                            (void)ParseHostsFile(path, callback);  // unreadable: adds nothing
                          }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);  // without the pool no names are read
}

}  // namespace halvane::net
