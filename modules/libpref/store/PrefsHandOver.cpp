/*
 * Moves preferences from the parent process to its children in two forms: a read-only shared map
 * holding the bulk of them, and a launch text with the records still in the table. In the parent,
 * EnsureFrozenPrefMap freezes the table into the map once and leaves behind the withheld records,
 * which SerializeTable then writes out along with later changes. In a child, InstallFrozenPrefMap
 * opens the map and feeds the static mirrors, while DeserializeTable parses the text and parks the
 * records until ApplyPendingPrefRecords runs. Single updates go through FillPrefRecord on the
 * sending side and ApplyPrefRecord on the receiving side. Both sides share gSharedMap, and a table
 * record hides the map entry of the same name.
 */
#include "modules/libpref/store/PrefsHandOver.h"

#include <string.h>

#include <string_view>

#include "ipc/glue/SharedMemory.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/services/ServicesHooks.h"
#include "modules/libpref/sharedmap/SharedPrefMap.h"
#include "modules/libpref/store/PrefNameArena.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"
#include "modules/libpref/store/StaticPrefMirrors.h"

namespace {

// ---- Which preferences web content never sees ------------------------------------------------

constexpr const char* kDenyPrefixes[] = {
    "datareporting.policy.",
    "browser.download.lastDir",
    "browser.newtabpage.pinned",
    "browser.uiCustomization.state",
    "browser.urlbar",
    "devtools.debugger.pending-selected-location",
    "identity.zarvinaccounts.account.device.name",
    "identity.zarvinaccounts.account.telemetry.sanitized_uid",
    "identity.zarvinaccounts.lastSignedInUserHash",
    "print_printer",
    "services.",
    "termsofuse.",
    "app.vellmark.user_id",
    "browser.newtabpage.hearthfeed.impressionId",
    "browser.pageActions.persistedActions",
    "browser.startup.lastColdStartupCheck",
    "dom.push.userAgentID",
    "extensions.webextensions.uuids",
    "privacy.userContext.extension",
    "toolkit.telemetry.cachedClientID",
    "toolkit.telemetry.cachedProfileGroupID",
    "app.update.lastUpdateTime.",
    "browser.contentblocking.cfr-milestone.milestone-shown-time",
    "browser.contextual-services.contextId",
    "browser.laterrun.bookkeeping.profileCreationTime",
    "browser.newtabpage.hearthfeed.discoverystream.",
    "browser.sessionstore.upgradeBackup.latestBuildID",
    "browser.shell.mostRecentDateSetAsDefault",
    "idle.lastDailyNotification",
    "media.qmp-qmpopenh264.lastUpdate",
    "media.qmp-manager.lastCheck",
    "places.database.lastMaintenance",
    "privacy.purge_trackers.last_purge",
    "storage.vacuum.last.places.sqlite",
    "toolkit.startup.last_success",
    "browser.startup.homepage_override.buildID",
    "extensions.lastAppBuildId",
    "media.qmp-manager.buildID",
    "toolkit.telemetry.previousBuildID",
};
// Fails the build when the list and the number drift apart. A comma lost between two entries would
// make the compiler join both literals into one prefix that matches neither family, and the count
// catches that.
static_assert(std::size(kDenyPrefixes) == 39);

// Single settings under "services.", compared as whole names: every other name there (a
// family below one of them, or a similar name made at run time) stays withheld.
constexpr const char* kDenyExceptions[] = {
    "services.settings.clock_skew_seconds", "services.settings.last_update_seconds",
    "services.settings.loglevel",           "services.settings.preview_enabled",
    "services.settings.server",
};

// Consulted for string preferences without a default value. Such a string is shown to children if
// its name begins with one of these; booleans, integers and strings with a default don't need an
// entry.
constexpr const char* kAllowPrefixes[] = {
    "accessibility.tabfocus",
    "app.update.channel",
    "apz.subtest",
    "browser.contentblocking.category",
    "browser.dom.window.dump.file",
    "browser.search.region",
    "browser.tabs.remote.testOnly.failPBrowserCreation.browsingContext",
    "browser.uitour.testingOrigins",
    "browser.urlbar.loglevel",
    "browser.urlbar.opencompanionsearch.enabled",
    "capability.policy",
    "dom.securecontext.allowlist",
    "extensions.foobaz",
    "extensions.formautofill.creditCards.heuristics.testConfidence",
    "general.appversion.override",
    "general.buildID.override",
    "general.oscpu.override",
    "general.useragent.override",
    "general.platform.override",
    "gfx.blacklist.",
    "font.system.whitelist",
    "font.name.",
    "intl.date_time.pattern_override.",
    "intl.hyphenation-alias.",
    "logging.config.LOG_FILE",
    "media.audio_loopback_dev",
    "media.decoder-doctor.",
    "media.auralin.backend",
    "media.auralin.output_device",
    "media.getusermedia.fake-camera-name",
    "media.hls.server.url",
    "media.peerconnection.nat_simulator.filtering_type",
    "media.peerconnection.nat_simulator.mapping_type",
    "media.peerconnection.nat_simulator.redirect_address",
    "media.peerconnection.nat_simulator.redirect_targets",
    "media.peerconnection.nat_simulator.network_delay_ms",
    "media.video_loopback_dev",
    "media.webspeech.service.endpoint",
    "network.protocol-handler.external.",
    "network.security.ports.banned",
    "cirrel.syncdatastore.",
    "pagelume.",
    "plugins.force.wmode",
    "print.printer_",
    "print_printer",
    "places.interactions.customBlocklist",
    "remote.log.level",
    "spellchecker.dictionary",
    "test.char",
    "Test.IPC.",
    "exists.thenDoesNot",
    "type.String.",
    "toolkit.hlvprotocol.url",
    "toolkit.telemetry.log.level",
    "ui.",
};
static_assert(std::size(kAllowPrefixes) == 55);

// A plain character match that knows nothing of dots: "browser.urlbar" also matches
// "browser.urlbarExtra", so an entry meant for one family has to end in a dot. A name shorter than
// the prefix fails at its terminating zero.
bool BeginsWith(const char* aName, const char* aPrefix) {
  return strncmp(aName, aPrefix, strlen(aPrefix)) == 0;
}

bool IsParentProcess() { return halvane::GetServicesHooks().currentProcessType() == 0; }

}  // namespace

// Decides by name, type and presence of a default, never by value. The deny list is checked first
// and its answer is final, so an allow entry can't bring back a denied name. EnsureFrozenPrefMap
// uses the answer to keep a record out of the map; SerializeTable and FillPrefRecord use it to
// mark a record as sanitized.
bool IsPrefWithheldFromChildren(const char* aName, PrefType aType, bool aHasDefault) {
  // Names beginning with "$$$" skip both lists, so even a string without a default is shown under
  // such a name.
  if (BeginsWith(aName, "$$$")) {
    return false;
  }
  for (const char* prefix : kDenyPrefixes) {
    if (BeginsWith(aName, prefix)) {
      for (const char* exception : kDenyExceptions) {
        // "services.settings.server" matches "services." and is then let through here, without a
        // look at the allow list. "services.settings.server.x" matches the same prefix but equals
        // no exception, so it is withheld.
        if (strcmp(aName, exception) == 0) {
          return false;
        }
      }
      return true;
    }
  }
  // A string without a default exists just because something set it at run time, so its name must
  // be listed before children see it.
  if (aType == PrefType::String && !aHasDefault) {
    for (const char* prefix : kAllowPrefixes) {
      if (BeginsWith(aName, prefix)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// False for a null aRemoteType whatever the process type. The remote type is matched by its
// beginning, so a longer one such as "webIsolated" counts as "web".
bool IsWebContentChild(uint32_t aProcessType, const char* aRemoteType) {
  return aProcessType == 2 && aRemoteType &&
         (BeginsWith(aRemoteType, "web") || BeginsWith(aRemoteType, "prealloc") ||
          BeginsWith(aRemoteType, "privilegedhalvane"));
}

// ---- The map object --------------------------------------------------------------------------

namespace {

// The process's map: the section (kept for further children) and its view. The view is never
// unmapped, so names and texts handed out from it stay valid for the rest of the process.
struct SharedPrefMap {
  halvane::ipc::ReadOnlySharedMemoryHandle mHandle;
  const uint8_t* mBytes = nullptr;
  uint64_t mSize = 0;
  // Points into mBytes and is set on every map that MapSharedMap returns.
  std::optional<FrozenPrefMapView> mView;
};

// Null until EnsureFrozenPrefMap or InstallFrozenPrefMap succeeds, and again after
// DropSharedPrefMap. SetSharedMap is the one place that assigns it.
SharedPrefMap* gSharedMap = nullptr;

// Takes ownership of aMap, which must not be the current map, since that one is deleted first.
// Deleting the object leaves its bytes mapped, but a FrozenPrefMapView pointer from
// SharedPrefMapForLookups dies with it and must not be kept across this call.
void SetSharedMap(SharedPrefMap* aMap) {
  delete gSharedMap;
  gSharedMap = aMap;
}

// Maps aHandle read-only and checks the image; null when either fails.
SharedPrefMap* MapSharedMap(halvane::ipc::ReadOnlySharedMemoryHandle&& aHandle, uint64_t aSize) {
  // aSize is the length of the image and may be smaller than the section. A larger one would let
  // the view read past the end of the mapping.
  if (!aHandle || aSize > aHandle.Size()) {
    return nullptr;
  }
  halvane::ipc::SharedMemoryMapping mapping = aHandle.Map();
  if (!mapping) {
    return nullptr;
  }
  auto* map = new SharedPrefMap();
  map->mHandle = std::move(aHandle);
  map->mSize = aSize;
  uint64_t mappedSize = 0;
  // Release takes the address away from the local mapping object, which would otherwise unmap the
  // bytes when this function returns. The view below is opened over aSize bytes, not over
  // mappedSize.
  map->mBytes = static_cast<const uint8_t*>(mapping.Release(&mappedSize));
  map->mView = FrozenPrefMapView::Open(map->mBytes, size_t(aSize));
  if (!map->mView) {
    delete map;
    return nullptr;
  }
  return map;
}

}  // namespace

// Null while no map is installed. The pointer refers to the optional inside gSharedMap, so it is
// good until the map is replaced or dropped.
const FrozenPrefMapView* SharedPrefMapForLookups() {
  return gSharedMap && gSharedMap->mView ? &*gSharedMap->mView : nullptr;
}

// Asks the map alone. A name that a placeholder record in the table hides from readers still gives
// true here, which ApplyPrefRecord relies on.
bool SharedPrefMapHas(const char* aPrefName) {
  const FrozenPrefMapView* map = SharedPrefMapForLookups();
  return map && map->Find(aPrefName).has_value();
}

void DropSharedPrefMap() { SetSharedMap(nullptr); }

// Counts the heap object only; the mapped bytes are reported by SharedPrefMapMappedSize, so the
// two can be added without counting anything twice.
size_t SharedPrefMapObjectSize(size_t (*aMallocSizeOf)(const void*)) {
  return gSharedMap ? aMallocSizeOf(gSharedMap) : 0;
}

size_t SharedPrefMapMappedSize() { return gSharedMap ? size_t(gSharedMap->mSize) : 0; }

bool Preferences::HasFrozenPrefMap() { return gSharedMap != nullptr; }

// ---- Building the map in the parent ----------------------------------------------------------

namespace {

// A withheld record's full state, to put back after the table is emptied.
struct SetAside {
  std::string mName;
  PrefType mType;
  bool mSticky;
  bool mLocked;
  // Owned copies of string values, since the pointers in mValues belong to the table's record and
  // can't be used once the table is emptied. Index 0 is the default and 1 the user value, in all
  // three arrays.
  std::optional<std::string> mStrings[2];
  PrefValue mValues[2];
  bool mHas[2];
};

// Both values are fetched up front but used only where the matching flag is set. An integer with
// just a user value of 5 is added as default 0 and user 5, and the flags tell a reader that the 0
// is filler. Records of type None are not added.
void AddRecordToBuilder(const PrefRecord& aRecord, FrozenPrefMapBuilder& aBuilder) {
  SharedPrefFlags flags;
  flags.mHasDefaultValue = aRecord.HasDefaultValue();
  flags.mHasUserValue = aRecord.HasUserValue();
  flags.mIsSticky = aRecord.IsSticky();
  flags.mIsLocked = aRecord.IsLocked();
  flags.mIsSkippedByIteration = aRecord.IsSkippedByIteration();
  const std::string_view name(aRecord.Name(), aRecord.NameLength());
  const PrefValue fallback = aRecord.ValueOf(PrefValueKind::Default);
  const PrefValue user = aRecord.ValueOf(PrefValueKind::User);
  switch (aRecord.Type()) {
    case PrefType::Bool:
      aBuilder.AddBool(name, flags, flags.mHasDefaultValue && fallback.mBoolVal,
                       flags.mHasUserValue && user.mBoolVal);
      break;
    case PrefType::Int:
      aBuilder.AddInt(name, flags, flags.mHasDefaultValue ? fallback.mIntVal : 0,
                      flags.mHasUserValue ? user.mIntVal : 0);
      break;
    case PrefType::String:
      aBuilder.AddString(
          name, flags,
          flags.mHasDefaultValue && fallback.mStringVal ? fallback.mStringVal : "",
          flags.mHasUserValue && user.mStringVal ? user.mStringVal : "");
      break;
    case PrefType::None:
      break;
  }
}

// Rebuilds one withheld record in the emptied table. Failing to create it would silently lose a
// setting, so running out of memory aborts instead.
void PutBack(const SetAside& aRecord) {
  PrefRecord* record = pref_LookupOrCreateRecord(aRecord.mName.c_str());
  if (!record) {
    halvane::AbortOnOutOfMemory(aRecord.mName.size());
  }
  record->ResetToType(aRecord.mType);
  bool changed = false;
  for (int kind = 0; kind < 2; ++kind) {
    if (!aRecord.mHas[kind]) {
      continue;
    }
    PrefValue value = aRecord.mValues[kind];
    // mValues still holds the old record's pointer for strings, so the text is taken from the
    // owned copy. mStrings[kind] is filled whenever mHas[kind] is set on a string record.
    if (aRecord.mType == PrefType::String) {
      value = PrefValue::FromString(aRecord.mStrings[kind]->c_str());
    }
    // The record's own values, of its own type, go back into an empty record.
    (void)(kind == 0 ? record->SetDefaultValue(aRecord.mType, value, aRecord.mSticky, false,
                                               &changed)
                     : record->SetUserValue(aRecord.mType, value, true, &changed));
  }
  // The lock goes on last, once both values are in place.
  record->SetIsLocked(aRecord.mLocked);
}

}  // namespace

// Works in the parent only. The first call builds the map and empties the table into it; later
// calls just clone the handle, so every child gets the same image and changes made since then stay
// in the table. aHandle and aSize are left untouched when the call returns early as not available.
bqresult Preferences::EnsureFrozenPrefMap(halvane::ipc::ReadOnlySharedMemoryHandle* aHandle,
                                          uint64_t* aSize) {
  if (!IsParentProcess() || !InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!gSharedMap) {
    FrozenPrefMapBuilder builder;
    std::vector<SetAside> withheld;
    PrefTable& table = *sInstance->mTable;
    for (uint32_t i = 0; i < table.SlotCount(); ++i) {
      if (!PrefTable::IsLiveHash(table.SlotHash(i)) || !table.SlotRecord(i)) {
        continue;
      }
      const PrefRecord& record = *table.SlotRecord(i);
      // One map serves all children whatever their type, so a withheld record must stay out of it
      // altogether. It is copied here and returns to the table further down.
      if (IsPrefWithheldFromChildren(record.Name(), record.Type(), record.HasDefaultValue())) {
        SetAside aside{std::string(record.Name(), record.NameLength()),
                       record.Type(),
                       record.IsSticky(),
                       record.IsLocked(),
                       {},
                       {record.ValueOf(PrefValueKind::Default), record.ValueOf(PrefValueKind::User)},
                       {record.HasDefaultValue(), record.HasUserValue()}};
        for (int kind = 0; kind < 2; ++kind) {
          if (aside.mHas[kind] && record.Type() == PrefType::String) {
            const char* text = aside.mValues[kind].mStringVal;
            aside.mStrings[kind] = std::string(text ? text : "");
          }
        }
        withheld.push_back(std::move(aside));
      } else {
        AddRecordToBuilder(record, builder);
      }
    }
    // Has to come before Build, which turns the builder's contents into the finished image.
    StaticPrefMirrors::SaveOnceValues(builder);

    halvane::ipc::ReadOnlySharedMemoryHandle handle;
    uint64_t size = 0;
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(builder.Build(&handle, &size)), "result.isOk()");
    SharedPrefMap* map = MapSharedMap(std::move(handle), size);
    HLV_RELEASE_ASSERT(map, "map.IsValid()");
    // Installed before the table is cleared, so that the frozen preferences have somewhere to be
    // looked up when their records go.
    SetSharedMap(map);

    // From now on the map answers for everything that is not withheld or changed later.
    ForgetNotifiedPref();
    // Clearing the table and the name arena ends the life of every record and name pointer taken
    // from them. That is why the withheld records were copied in full, name included, and why the
    // image is built before this point.
    table.ClearAndReserve(128);
    sInstance->mNameArena->Clear();
    for (const SetAside& record : withheld) {
      PutBack(record);
    }
  }
  *aHandle = gSharedMap->mHandle.Clone();
  *aSize = gSharedMap->mSize;
  return *aHandle ? BQ_OK : BQ_ERROR_FAILURE;
}

// ---- The child's side ------------------------------------------------------------------------

namespace {

// Records parsed by DeserializeTable and not yet applied; null when there are none. Owned here
// until ApplyPendingPrefRecords takes them.
std::vector<halvane::dom::Pref>* gPendingPrefRecords = nullptr;

template <class Read>
bqresult ReadFromMap(const char* aName, PrefType aType, Read aRead) {
  const FrozenPrefMapView* map = SharedPrefMapForLookups();
  std::optional<uint32_t> index = map ? map->Find(aName) : std::nullopt;
  PrefValueKind kind;
  if (!index || BQ_FAILED(map->ChooseValueKind(*index, aType, PrefValueKind::User, &kind))) {
    return BQ_ERROR_UNEXPECTED;
  }
  aRead(*map, *index, kind);
  return BQ_OK;
}

const StaticPrefMirrors::SharedPrefReader kMapReader = {
    .getBool =
        [](const char* aName, bool* aValue) {
          return ReadFromMap(aName, PrefType::Bool,
                             [&](const FrozenPrefMapView& aMap, uint32_t aIndex,
                                 PrefValueKind aKind) { *aValue = aMap.BoolAt(aIndex, aKind); });
        },
    .getInt =
        [](const char* aName, int32_t* aValue) {
          return ReadFromMap(aName, PrefType::Int,
                             [&](const FrozenPrefMapView& aMap, uint32_t aIndex,
                                 PrefValueKind aKind) { *aValue = aMap.IntAt(aIndex, aKind); });
        },
    .getFloat =
        [](const char* aName, float* aValue) {
          // Floats are kept as strings, so "12.5" is looked up as a string and converted here.
          // strtof reads up to a terminating zero, which the text in the map must therefore have;
          // text that doesn't start with a number gives 0.
          return ReadFromMap(aName, PrefType::String,
                             [&](const FrozenPrefMapView& aMap, uint32_t aIndex,
                                 PrefValueKind aKind) {
                               *aValue = strtof(aMap.StringAt(aIndex, aKind).data(), nullptr);
                             });
        },
    .getString =
        [](const char* aName, bqACString& aValue) {
          return ReadFromMap(aName, PrefType::String,
                             [&](const FrozenPrefMapView& aMap, uint32_t aIndex,
                                 PrefValueKind aKind) {
                               const std::string_view text = aMap.StringAt(aIndex, aKind);
                               aValue.AssignChars(text.data(), text.size());
                             });
        },
};

}  // namespace

// A child can't run without its preferences, so a map that doesn't open ends the process. The map
// is installed before the mirrors are filled because kMapReader finds it through gSharedMap.
void Preferences::InstallFrozenPrefMap(halvane::ipc::ReadOnlySharedMemoryHandle&& aHandle,
                                       uint64_t aSize) {
  SharedPrefMap* map = MapSharedMap(std::move(aHandle), aSize);
  HLV_RELEASE_ASSERT(map, "the shared preference map does not map or does not check");
  SetSharedMap(map);
  StaticPrefMirrors::InitFromSharedMap(kMapReader);
}

// ---- The launch snapshot ---------------------------------------------------------------------

namespace {

std::optional<PrefIpcValue> ValueOfRecord(const PrefRecord& aRecord, PrefValueKind aKind) {
  const bool has =
      aKind == PrefValueKind::Default ? aRecord.HasDefaultValue() : aRecord.HasUserValue();
  if (!has || aRecord.Type() == PrefType::None) {
    return std::nullopt;
  }
  PrefIpcValue value;
  PrefValueToIpcValue(aRecord.ValueOf(aKind), aRecord.Type(), value);
  return value;
}

// A bounded cursor over the snapshot text.
class SnapshotCursor {
 public:
  SnapshotCursor(const char* aText, size_t aSize) : mText(aText), mSize(aSize) {}
  bool AtEnd() const { return mPosition >= mSize; }
  // Looks at the next character without consuming it; false at the end of the text, with aOut
  // unset.
  bool Peek(char* aOut) const {
    if (AtEnd()) {
      return false;
    }
    *aOut = mText[mPosition];
    return true;
  }
  bool Take(char* aOut) {
    if (!Peek(aOut)) {
      return false;
    }
    ++mPosition;
    return true;
  }
  bool Expect(char aWanted) {
    char c;
    return Take(&c) && c == aWanted;
  }
  // One value of aType in the shared value text form, inside the text.
  bool Value(PrefType aType, std::optional<PrefIpcValue>* aOut) {
    std::optional<size_t> end =
        PrefValueTryParseIpcText(aType, std::span<const char>(mText, mSize), mPosition, *aOut);
    // The cursor moves only on success, to the position just past the parsed value.
    if (!end) {
      return false;
    }
    mPosition = *end;
    return true;
  }
 private:
  const char* mText;
  size_t mSize;
  size_t mPosition = 0;
};

// Names and string values are zero-terminated in the store, so a zero byte cannot be in them.
bool HasZeroByte(const bqCString& aText) {
  return memchr(aText.Data(), 0, aText.Length()) != nullptr;
}

bool ParseValue(SnapshotCursor& aCursor, PrefType aType, std::optional<PrefIpcValue>* aOut) {
  // A value on a record of no type is malformed.
  if (aType == PrefType::None || !aCursor.Value(aType, aOut)) {
    return false;
  }
  return aType != PrefType::String || !HasZeroByte((*aOut)->mString);
}

// Reads one line in the form written by AppendSnapshotRecord: three flag characters, a colon, the
// name, a colon, an optional default, a colon, an optional user value and a newline. On failure
// aOut may be partly filled and should be dropped, as ParseLaunchSnapshot does.
bool ParseRecord(SnapshotCursor& aCursor, halvane::dom::Pref* aOut) {
  char type, lock, sanitize;
  if (!aCursor.Take(&type) || !aCursor.Take(&lock) || !aCursor.Take(&sanitize) ||
      !aCursor.Expect(':')) {
    return false;
  }
  // An unknown letter becomes None instead of failing at once. The line is then refused if it
  // carries a value, because ParseValue accepts none for that type.
  const PrefType prefType = type == 'B'   ? PrefType::Bool
                            : type == 'S' ? PrefType::String
                            : type == 'I' ? PrefType::Int
                                          : PrefType::None;
  aOut->isLocked = lock == 'L';
  aOut->isSanitized = sanitize == 'S';
  std::optional<PrefIpcValue> name;
  if (!aCursor.Value(PrefType::String, &name) || HasZeroByte(name->mString) ||
      !aCursor.Expect(':')) {
    return false;
  }
  aOut->name = std::move(name->mString);
  char c;
  if (!aCursor.Peek(&c)) {
    return false;
  }
  // A missing value is recognised by its separator: a colon right here means no default, and a
  // newline in the last field means no user value.
  if (c != ':' && !ParseValue(aCursor, prefType, &aOut->defaultValue)) {
    return false;
  }
  if (!aCursor.Expect(':') || !aCursor.Peek(&c)) {
    return false;
  }
  if (c != '\n' && !ParseValue(aCursor, prefType, &aOut->userValue)) {
    return false;
  }
  return aCursor.Expect('\n');
}

}  // namespace

namespace {

void AppendIpcValue(const PrefIpcValue& aValue, bqACString& aOut) {
  const PrefValue raw = aValue.mType == PrefType::String ? PrefValue::FromString(aValue.mString.get())
                        : aValue.mType == PrefType::Int  ? PrefValue::FromInt(aValue.mInt)
                                                         : PrefValue::FromBool(aValue.mBool);
  PrefValueAppendIpcText(raw, aValue.mType, aOut);
}

}  // namespace

// aType must not be None, as anything other than Bool and Int is written as 'S'. A sanitized,
// unlocked string without values comes out as "S-S:", the name, then "::" and a newline. The zero
// that ends the whole snapshot is not written here.
void AppendSnapshotRecord(const halvane::dom::Pref& aRecord, PrefType aType, bqACString& aOut) {
  aOut.AppendChar(aType == PrefType::Bool ? 'B' : aType == PrefType::Int ? 'I' : 'S');
  aOut.AppendChar(aRecord.isLocked ? 'L' : '-');
  aOut.AppendChar(aRecord.isSanitized ? 'S' : '-');
  aOut.AppendChar(':');
  PrefValueAppendIpcText(PrefValue::FromString(aRecord.name.get()), PrefType::String, aOut);
  aOut.AppendChar(':');
  if (aRecord.defaultValue) {
    AppendIpcValue(*aRecord.defaultValue, aOut);
  }
  aOut.AppendChar(':');
  if (aRecord.userValue) {
    AppendIpcValue(*aRecord.userValue, aOut);
  }
  aOut.AppendChar('\n');
}

// Reads records until a zero byte, which has to lie within aSize; bytes after it are ignored. Text
// that starts with the zero is valid and gives no records. On failure aRecords keeps the records
// parsed before the bad one, so callers must check the result.
bool ParseLaunchSnapshot(const char* aText, size_t aSize,
                         std::vector<halvane::dom::Pref>* aRecords) {
  SnapshotCursor cursor(aText, aSize);
  for (;;) {
    char c;
    if (!cursor.Peek(&c)) {
      return false;  // no terminating zero within the mapped bytes
    }
    if (c == '\0') {
      return true;
    }
    halvane::dom::Pref record;
    if (!ParseRecord(cursor, &record)) {
      return false;
    }
    aRecords->push_back(std::move(record));
  }
}

// Writes the table's own records and leaves out those that live in the map alone, since the child
// gets these through the shared handle. aWebContent decides whether withheld records are marked as
// sanitized.
void Preferences::SerializeTable(bqACString& aOut, bool aWebContent) {
  HLV_RELEASE_ASSERT(InitStaticMembers());
  aOut.Truncate();
  PrefTable& table = *sInstance->mTable;
  for (uint32_t i = 0; i < table.SlotCount(); ++i) {
    if (!PrefTable::IsLiveHash(table.SlotHash(i)) || !table.SlotRecord(i)) {
      continue;
    }
    const PrefRecord& record = *table.SlotRecord(i);
    if (record.Type() == PrefType::None) {
      continue;
    }
    // If either string is longer than the limit, the whole record is left out, not just the long
    // value. A string of exactly kMaxSnapshotStringLength characters still goes.
    if (record.Type() == PrefType::String &&
        ((record.HasDefaultValue() && record.ValueOf(PrefValueKind::Default).mStringVal &&
          strlen(record.ValueOf(PrefValueKind::Default).mStringVal) > kMaxSnapshotStringLength) ||
         (record.HasUserValue() && record.ValueOf(PrefValueKind::User).mStringVal &&
          strlen(record.ValueOf(PrefValueKind::User).mStringVal) > kMaxSnapshotStringLength))) {
      continue;
    }
    halvane::dom::Pref out;
    out.name.AssignChars(record.Name(), record.NameLength());
    out.isLocked = record.IsLocked();
    out.isSanitized = aWebContent && IsPrefWithheldFromChildren(record.Name(), record.Type(),
                                                                record.HasDefaultValue());
    out.defaultValue = ValueOfRecord(record, PrefValueKind::Default);
    // The default of a sanitized record is sent regardless; only the user value is held back, and
    // only if OmitBlocklistedPrefValues says so. The sanitized mark still tells the child that the
    // preference exists.
    if (!(out.isSanitized && OmitBlocklistedPrefValues())) {
      out.userValue = ValueOfRecord(record, PrefValueKind::User);
    }
    AppendSnapshotRecord(out, record.Type(), aOut);
  }
}

// aRecord.name is the input and the other fields are filled in. They are reset first, so a name
// without a usable record goes out with no values and no marks, which ApplyPrefRecord treats as a
// removal.
void Preferences::FillPrefRecord(halvane::dom::Pref& aRecord, uint32_t aDestinationProcessType,
                                 const char* aRemoteType) {
  aRecord.isLocked = false;
  aRecord.isSanitized = false;
  aRecord.defaultValue.reset();
  aRecord.userValue.reset();
  if (!sInstance || !sInstance->mTable) return;
  const PrefRecord* record = sInstance->mTable->Lookup(aRecord.name.get());
  if (!record || record->Type() == PrefType::None) return;
  const bool webContent = IsWebContentChild(aDestinationProcessType, aRemoteType);
  aRecord.isLocked = record->IsLocked();
  aRecord.isSanitized = webContent && IsPrefWithheldFromChildren(record->Name(), record->Type(),
                                                                 record->HasDefaultValue());
  aRecord.defaultValue = ValueOfRecord(*record, PrefValueKind::Default);
  if (!(aRecord.isSanitized && OmitBlocklistedPrefValues())) {
    aRecord.userValue = ValueOfRecord(*record, PrefValueKind::User);
  }
}

// Parses the whole text before keeping any of it, so a malformed snapshot crashes the process
// instead of leaving it with half its preferences. Nothing reaches the table until
// ApplyPendingPrefRecords is called.
void Preferences::DeserializeTable(const char* aText, size_t aSize) {
  auto* records = new std::vector<halvane::dom::Pref>();
  if (!ParseLaunchSnapshot(aText, aSize, records)) {
    HLV_CRASH("The preferences handed over at launch are malformed");
  }
  delete gPendingPrefRecords;
  gPendingPrefRecords = records;
  SetContentProcessPrefsAreInited(true);
}

void ApplyPendingPrefRecords() {
  std::vector<halvane::dom::Pref>* records = gPendingPrefRecords;
  // Cleared before the loop, because ApplyPrefRecord runs callbacks: a nested call finds nothing
  // pending and can't apply or delete the records twice.
  gPendingPrefRecords = nullptr;
  if (!records) {
    return;
  }
  for (const halvane::dom::Pref& record : *records) {
    Preferences::ApplyPrefRecord(record);
  }
  delete records;
}

namespace {

// For strings the result is built from aValue's own buffer, so aValue has to outlive its use.
PrefValue RawValue(const PrefIpcValue& aValue) {
  switch (aValue.mType) {
    case PrefType::Bool:
      return PrefValue::FromBool(aValue.mBool);
    case PrefType::Int:
      return PrefValue::FromInt(aValue.mInt);
    default:
      return PrefValue::FromString(aValue.mString.get());
  }
}

// What readers of a record see: its type, what a user read answers (the user value unless
// locked, else the default) and what a default read answers.
bqCString VisibleState(const FoundPref& aRecord) {
  bqCString state;
  if (aRecord.Type() == PrefType::None) {
    return state;
  }
  state.AppendChar(char('0' + int(aRecord.Type())));
  const bool userRead = aRecord.HasUserValue() && !aRecord.IsLocked();
  state.AppendChar(userRead ? 'u' : aRecord.HasDefaultValue() ? 'd' : '-');
  if (userRead) {
    PrefValueAppendAsText(aRecord.ValueOf(PrefValueKind::User), aRecord.Type(), state);
  }
  // Keeps the two values apart: user "ab" with default "c" would otherwise read the same as user
  // "a" with default "bc". String values hold no zero byte, so the separator can't be mistaken for
  // text.
  state.AppendChar('\0');
  if (aRecord.HasDefaultValue()) {
    PrefValueAppendAsText(aRecord.ValueOf(PrefValueKind::Default), aRecord.Type(), state);
  }
  return state;
}

}  // namespace

void Preferences::ApplyPrefRecord(const halvane::dom::Pref& aRecord) {
  if (!InitStaticMembers()) {
    return;
  }
  // The old state is turned into text now, since the record found may be the very one that is
  // reset below. Placeholders are included in the lookup and count as having no value.
  std::optional<FoundPref> previous = LookupPref(aRecord.name.get(), IncludeTypeNone::Yes);
  const bqCString before = previous ? VisibleState(*previous) : bqCString();
  PrefRecord* record = pref_LookupOrCreateRecord(aRecord.name.get());
  if (!record) {
    return;
  }
  // The message carries no type of its own, so it comes from the default or else the user value. A
  // user value of a different type than the default is ignored below.
  const PrefType type = aRecord.defaultValue ? aRecord.defaultValue->mType
                        : aRecord.userValue  ? aRecord.userValue->mType
                                             : PrefType::None;
  // The parent's record replaces whatever the child held, values and lock alike.
  record->SetIsLocked(false);
  record->ResetToType(type);
  bool ignored = false;
  if (aRecord.defaultValue) {
    // A value of the record's own type into an empty record cannot be refused.
    (void)record->SetDefaultValue(type, RawValue(*aRecord.defaultValue), false, false, &ignored);
  }
  if (aRecord.userValue && aRecord.userValue->mType == type) {
    (void)record->SetUserValue(type, RawValue(*aRecord.userValue), true, &ignored);
  }
  record->SetIsLocked(aRecord.isLocked);
  record->SetIsSanitized(aRecord.isSanitized);
  const char* name = record->Name();
  // A sanitized record without values is not empty. It stays in the table as type None, so the
  // child still knows that the preference was withheld.
  const bool empty =
      !record->HasDefaultValue() && !record->HasUserValue() && !record->IsSanitized();
  // Compared as readers see it, so that locking, unlocking and a new default under a lock are
  // changes too, not only new values.
  const bool changed =
      !(empty ? bqCString() : VisibleState(FoundPref(record))).EqualsString(before);
  if (empty) {
    // Removing the record would let the map's older value show through again, so a name found in
    // the map keeps a placeholder. Other names can leave the table entirely.
    if (SharedPrefMapHas(name)) {
      record->ClearToPlaceholder();  // hides the map's entry
    } else {
      ForgetNotifiedPref();
      // The name lives in the arena, past the record's removal.
      sInstance->mTable->Remove(name);
    }
    if (changed) {
      // A null record tells callbacks that the preference is gone. Clearing a name the child never
      // had gives an empty state before and after, so nobody is notified.
      NotifyCallbacks(name, nullptr);
    }
    return;
  }
  if (changed) {
    FoundPref found(record);
    NotifyCallbacks(name, &found);
  }
}
