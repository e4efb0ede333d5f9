/*
 * Turns a tab-separated text of default permissions into origin, type and capability entries, and
 * converts hosts into origins. LoadDefaultsStream locates the text through a preference and
 * returns it as an in-memory stream. ImportDefaultsFile reads a stream in chunks,
 * DefaultsLineSplitter joins the chunks back into lines, and ParseDefaultsLine appends what a
 * valid line yields. Lines of the "host" kind pass through UpgradeHostToOrigin, which reports
 * origins to a callback and can also consult the browsing history for callers that ask for it. The
 * splitter carries state between chunks, so Finish has to follow the last Feed.
 */
#include "extensions/permissions/PermissionDefaults.h"

#include "extensions/permissions/PermissionKeys.h"
#include "extensions/permissions/PermissionNeighbours.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/build/ResourceLocation.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::permissions {

namespace {

constexpr uint32_t kChunkSize = 4096;

// A decimal 32-bit integer: an optional "-", digits, nothing else, in range.
bool ParseCapability(std::string_view aText, uint32_t& aValue) {
  bool negative = false;
  if (!aText.empty() && aText[0] == '-') {
    negative = true;
    aText.remove_prefix(1);
  }
  if (aText.empty()) return false;
  int64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // The bound is 2147483648, one above INT32_MAX, so that "-2147483648" gets through; without
    // the sign the same digits fail the range check below. Stopping here also keeps a long run of
    // digits from overflowing value.
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  // Negative numbers keep their bit pattern: "-1" is stored as 4294967295.
  aValue = uint32_t(int32_t(value));
  return true;
}

// Uses default origin attributes. The type takes part in forming the key text, so an origin worked
// out for one type should not be reused for another.
bool OriginOfSpec(const std::string& aSpec, const std::string& aType, std::string& aOrigin) {
  bqCOMPtr<bqIPrincipal> principal;
  if (BQ_FAILED(
          CreateContentPrincipalFromSpec(aSpec, OriginAttributes(), getter_AddRefs(principal))) ||
      !principal) {
    return false;
  }
  return BQ_SUCCEEDED(KeyTextForPrincipal(principal, IsStrippedOriginType(aType), false, aOrigin));
}

// History step: true when it inserted at least one origin (or must end the conversion).
bool InsertFromHistory(const std::string& aHost, const std::string& aType, uint32_t aCapability,
                       uint32_t aExpireType, int64_t aExpireTime, int64_t aModificationTime,
                       const OriginInserter& aInsert) {
  // The host itself is the search key if no base domain can be found.
  std::string baseDomain = aHost;
  bqCOMPtr<bqIEffectiveTLDService> tld;
  if (BQ_SUCCEEDED(halvane::net::EffectiveTLDService::GetOrCreate(
          bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(tld))))) {
    bqAutoCString base;
    if (BQ_SUCCEEDED(tld->GetBaseDomainFromHost(bqCString(aHost.data(), aHost.size()), 0, base))) {
      baseDomain.assign(base.BeginReading(), base.Length());
    }
  }
  std::vector<std::string> uris;
  const bqresult rv = GetPermissionHooks().queryHistoryURIs(baseDomain, uris);
  if (rv == BQ_ERROR_NOT_AVAILABLE) return false;  // no history: the default origins follow
  // Counts as handled, so the caller stops without inserting the http and https origins.
  if (BQ_FAILED(rv)) return true;
  std::vector<std::string> seen;
  for (const std::string& spec : uris) {
    bqCOMPtr<bqIURI> uri, withHost;
    bqCOMPtr<bqIURIMutator> mutator;
    if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.data(), spec.size()))) ||
        BQ_FAILED(uri->Mutate(getter_AddRefs(mutator))) ||
        BQ_FAILED(mutator->SetHost(bqCString(aHost.data(), aHost.size()))) ||
        BQ_FAILED(mutator->Finalize(getter_AddRefs(withHost)))) {
      continue;
    }
    bqAutoCString newSpec;
    std::string origin;
    if (BQ_FAILED(withHost->GetSpec(newSpec)) ||
        !OriginOfSpec(std::string(newSpec.BeginReading(), newSpec.Length()), aType, origin)) {
      continue;
    }
    // Many visited pages share one origin, and each origin is inserted once.
    bool known = false;
    for (const std::string& s : seen) known = known || s == origin;
    if (known) continue;
    seen.push_back(origin);
    aInsert(origin, aType, aCapability, aExpireType, aExpireTime, aModificationTime);
  }
  return !seen.empty();
}

}  // namespace

// Accepts chunks cut at any point: text after the last terminator waits in mPending, and
// mLastTerminator remembers a pair split between two chunks.
void DefaultsLineSplitter::Feed(std::string_view aChunk) {
  size_t start = 0;
  for (size_t i = 0; i < aChunk.size(); ++i) {
    const char c = aChunk[i];
    if (c != '\n' && c != '\r') {
      mLastTerminator = 0;
      continue;
    }
    // The second half of a CR LF or LF CR pair ends nothing.
    if (mLastTerminator && c != mLastTerminator && i == start && mPending.empty()) {
      // Cleared so that a pair swallows one character only: in CR LF CR LF the second CR ends a
      // line again, here an empty one.
      mLastTerminator = 0;
      start = i + 1;
      continue;
    }
    mPending.append(aChunk.substr(start, i - start));
    mOnLine(mPending);
    // The text is emptied right after the callback, which must therefore copy what it wants to
    // keep, as ParseDefaultsLine does.
    mPending.clear();
    mLastTerminator = c;
    start = i + 1;
  }
  mPending.append(aChunk.substr(start));
}

// Delivers a last line that has no terminator and leaves the splitter ready for new input.
void DefaultsLineSplitter::Finish() {
  if (!mPending.empty()) mOnLine(mPending);
  mPending.clear();
  mLastTerminator = 0;
}

void ParseDefaultsLine(std::string_view aLine, std::vector<DefaultPermission>& aDefaults) {
  if (aLine.empty() || aLine[0] == '#') return;
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= aLine.size()) {
    size_t tab = aLine.find('\t', start);
    if (tab == std::string_view::npos) tab = aLine.size();
    // Empty fields are dropped, so several tabs in a row act as one separator.
    if (tab > start) fields.push_back(aLine.substr(start, tab - start));
    if (fields.size() > 4) return;
    start = tab + 1;
  }
  uint32_t capability;
  if (fields.size() != 4 || !ParseCapability(fields[2], capability)) return;
  const std::string type(fields[1]);
  const std::string target(fields[3]);
  if (fields[0] == "host") {
    // Skips the history, so a host line gives the same entries whatever was visited. A bare host
    // can add two, one for http and one for https.
    UpgradeHostToOrigin(target, type, capability, 0, 0, 0, HistoryLookup::Skip,
                        [&](const std::string& aOrigin, const std::string& aType, uint32_t aCap,
                            uint32_t, int64_t, int64_t) {
                          aDefaults.push_back({aOrigin, aType, aCap});
                        });
  } else if (fields[0] == "origin") {
    // Taken as written, without parsing the origin.
    aDefaults.push_back({target, type, capability});
  }
}

// The list is emptied first, even for a null stream, so old entries never mix with new ones.
void ImportDefaultsFile(bqIInputStream* aStream, std::vector<DefaultPermission>& aDefaults) {
  aDefaults.clear();
  if (!aStream) return;
  DefaultsLineSplitter splitter(
      [&](std::string_view aLine) { ParseDefaultsLine(aLine, aDefaults); });
  char buffer[kChunkSize];
  while (true) {
    uint32_t read = 0;
    // A failed read ends the loop just as the end of the data does, and the entries gathered so
    // far stay.
    if (BQ_FAILED(aStream->Read(buffer, kChunkSize, &read)) || read == 0) break;
    splitter.Feed(std::string_view(buffer, read));
  }
  splitter.Finish();
}

void UpgradeHostToOrigin(const std::string& aHost, const std::string& aType, uint32_t aCapability,
                         uint32_t aExpireType, int64_t aExpireTime, int64_t aModificationTime,
                         HistoryLookup aHistory, const OriginInserter& aInsert) {
  if (aHost == "<file>") return;
  bqCOMPtr<bqIURI> uri;
  // A host that already parses as a URI is converted by itself, and neither the history nor the
  // http and https pair is tried.
  if (BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), bqCString(aHost.data(), aHost.size())))) {
    bool isNull = false;
    // A null principal's URI yields no entry.
    if (BQ_FAILED(uri->SchemeIs("hlv-nullprincipal", &isNull)) || isNull) return;
    std::string origin;
    if (OriginOfSpec(aHost, aType, origin)) {
      aInsert(origin, aType, aCapability, aExpireType, aExpireTime, aModificationTime);
    }
    return;
  }
  if (aHistory == HistoryLookup::OnMainThread && BQ_IsMainThread() &&
      InsertFromHistory(aHost, aType, aCapability, aExpireType, aExpireTime, aModificationTime,
                        aInsert)) {
    return;
  }
  const std::string hostPart = aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
  std::string origin;
  if (!OriginOfSpec("http://" + hostPart, aType, origin)) return;
  aInsert(origin, aType, aCapability, aExpireType, aExpireTime, aModificationTime);
  // The http origin has been inserted by now and stays even if this one fails.
  if (!OriginOfSpec("https://" + hostPart, aType, origin)) return;
  aInsert(origin, aType, aCapability, aExpireType, aExpireTime, aModificationTime);
}

// Returns null if the preference is unset or any step fails; ImportDefaultsFile takes that as an
// empty list.
bqCOMPtr<bqIInputStream> LoadDefaultsStream() {
  bqCString url;
  if (BQ_FAILED(Preferences::GetCStringInto("permissions.manager.defaultsUrl", url)) ||
      url.IsEmpty()) {
    return nullptr;
  }
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), url))) return nullptr;
  bqAutoCString scheme;
  if (BQ_FAILED(uri->GetScheme(scheme))) return nullptr;
  // Only local files: the file is read synchronously on the main thread, and a remote one
  // would block it and let another host grant permissions.
  ResourceLocation location;
  if (scheme.EqualsLiteral("file")) {
    bqCOMPtr<bqIFile> file;
    if (BQ_FAILED(halvane::net::FileFromURLSpec(url, getter_AddRefs(file)))) return nullptr;
    location.Init(file);
  } else if (scheme.EqualsLiteral("resource")) {
    bqAutoCString path;
    if (BQ_FAILED(uri->GetFilePath(path)) || path.IsEmpty()) return nullptr;
    // Drops the leading slash, since archive entries and the directory walk below use relative
    // names. The empty check above keeps Length() - 1 from wrapping.
    std::string relative(path.BeginReading() + 1, path.Length() - 1);
    if (RefPtr<bqZipArchive> zip = Omnijar::GetReader(Omnijar::ZRE)) {
      location.Init(zip, relative.c_str());
    } else {
      bqCOMPtr<bqIFile> dir;
      if (!bqDirectoryService::gService ||
          BQ_FAILED(bqDirectoryService::gService->Get(
              "XCurProcD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(dir))))) {
        return nullptr;
      }
      // Without an archive the same path is looked up below the "XCurProcD" directory, one
      // component at a time: "defaults/permissions" appends "defaults", then "permissions".
      size_t begin = 0;
      while (begin < relative.size()) {
        size_t slash = relative.find('/', begin);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(begin, slash - begin);
        // Refusing ".." keeps the path from climbing out of that directory.
        if (part.empty() || part == "." || part == "..") return nullptr;
        if (BQ_FAILED(dir->AppendNative(bqCString(part.data(), part.size())))) return nullptr;
        begin = slash + 1;
      }
      location.Init(dir);
    }
  } else {
    return nullptr;
  }
  ResourceData data;
  uint32_t size = 0;
  if (BQ_FAILED(location.OpenData(data)) || BQ_FAILED(data.GetSize(&size))) return nullptr;
  bqTArray<uint8_t> bytes;
  bytes.SetLength(size);
  if (size && BQ_FAILED(data.CopyTo(reinterpret_cast<char*>(bytes.Elements()), size))) {
    return nullptr;
  }
  // The stream takes over the bytes, so it does not depend on location or data, which end with
  // this function.
  bqCOMPtr<bqIInputStream> stream;
  if (BQ_FAILED(BQ_NewByteInputStreamFromArray(getter_AddRefs(stream), std::move(bytes)))) {
    return nullptr;
  }
  return stream;
}

}  // namespace halvane::permissions
