// The default permissions file and the conversion of bare hosts to origins. The file is UTF-8
// text, one tab-separated line per permission ("host" or "origin", type, capability, host or
// origin); lines end with LF, CR, CR LF or LF CR and may be longer than the read chunks.
// DefaultsLineSplitter and ParseDefaultsLine are pure; UpgradeHostToOrigin consults the history
// only when asked to and only on the main thread.
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONDEFAULTS_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONDEFAULTS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

class bqIInputStream;

namespace halvane::permissions {

struct DefaultPermission {
  std::string mOrigin;
  std::string mType;
  uint32_t mCapability = 0;
  bool operator==(const DefaultPermission&) const = default;
};

// Cuts a byte stream fed in chunks into lines; a CR LF or LF CR pair ends one line, also when a
// chunk boundary falls between the two.
class DefaultsLineSplitter {
 public:
  explicit DefaultsLineSplitter(std::function<void(std::string_view)> aOnLine)
      : mOnLine(std::move(aOnLine)) {}
  void Feed(std::string_view aChunk);
  // Hands out the last line when it has no terminator.
  void Finish();

 private:
  std::function<void(std::string_view)> mOnLine;
  std::string mPending;
  char mLastTerminator = 0;
};

// Called once per origin a host stands for: (origin, type, capability, expireType, expireTime,
// modificationTime).
using OriginInserter = std::function<void(const std::string&, const std::string&, uint32_t,
                                          uint32_t, int64_t, int64_t)>;

enum class HistoryLookup { Skip, OnMainThread };

void UpgradeHostToOrigin(const std::string& aHost, const std::string& aType, uint32_t aCapability,
                         uint32_t aExpireType, int64_t aExpireTime, int64_t aModificationTime,
                         HistoryLookup aHistory, const OriginInserter& aInsert);

// Appends what one line holds to aDefaults (nothing for ignored lines).
void ParseDefaultsLine(std::string_view aLine, std::vector<DefaultPermission>& aDefaults);

// Reads the whole stream in 4096-byte chunks into aDefaults (emptied first); a read error ends
// the import and keeps what was read before it. A null stream gives no defaults.
void ImportDefaultsFile(bqIInputStream* aStream, std::vector<DefaultPermission>& aDefaults);

// Opens the file "permissions.manager.defaultsUrl" names; null when the preference is empty or
// the URL is not a local one (file: or resource:) or cannot be read. Main thread.
bqCOMPtr<bqIInputStream> LoadDefaultsStream();

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONDEFAULTS_H_
