/*
 * Finds, changes and announces preferences from two layers: the process's own table of records
 * and, for names it lacks, a shared map. Reads go through LookupPref to a FoundPref that hides
 * which layer answered, then choose the user or the default value. Writes copy a shared entry into
 * the table if needed, change its record and walk the callback list. InitStaticMembers creates the
 * store on first use, but not after Shutdown. The callback list and the notified preference are
 * process-wide variables outside the instance, so DropStore clears them together with the table.
 */
#include "modules/libpref/store/Preferences.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "modules/libpref/parser/PrefsParser.h"
#include "modules/libpref/sharedmap/SharedPrefMap.h"
#include "modules/libpref/store/PrefNameArena.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/PrefsHooks.h"
#include "modules/libpref/store/PrefsSaving.h"
#include "modules/libpref/store/PrefsStore.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/PrintfTarget.h"
#include "platform/wardlock3/kerntime.h"

using halvane::LogLevel;

namespace {

halvane::LazyLogModuleHandle sPreferencesLog("Preferences");

constexpr uint32_t kParentHashShift = 20;  // 4096 slots
constexpr uint32_t kChildHashShift = 25;   // 128 slots
constexpr uint32_t kContentProcessType = 2;

constexpr char kEnforceSwitchPref[] = "splinta.enforceBlocklistedPrefsInSubprocesses";
constexpr char kOmitSwitchPref[] = "splinta.omitBlocklistedPrefsInSubprocesses";

// Process type 0 is the parent; the setters, ClearUser and locking refuse to work in any other.
bool IsParentProcess() { return halvane::GetServicesHooks().currentProcessType() == 0; }

// ---- The change-callback list ---------------------------------------------------------------

// One registration. The match kind lives in bit 0 of the successor word (nodes are at least
// 2-aligned).
struct ChangeCallbackNode {
  // The successor word starts with the match kind alone, so a new node has a null successor until
  // InsertCallbackNode links it.
  ChangeCallbackNode(PrefChangeCallback aFunc, const bqACString& aDomain, void* aData,
                     CallbackMatch aMatch)
      : mDomain(aDomain), mFunc(aFunc), mData(aData), mNextAndMatchKind(uintptr_t(aMatch)) {}
  ChangeCallbackNode(PrefChangeCallback aFunc, const char* const* aList, void* aData,
                     CallbackMatch aMatch)
      : mList(aList), mFunc(aFunc), mData(aData), mNextAndMatchKind(uintptr_t(aMatch)) {}

  ChangeCallbackNode* Next() const {
    return reinterpret_cast<ChangeCallbackNode*>(mNextAndMatchKind & ~uintptr_t(1));
  }
  // Keeps bit 0, because relinking a node must not change how it matches.
  void SetNext(ChangeCallbackNode* aNext) {
    mNextAndMatchKind = reinterpret_cast<uintptr_t>(aNext) | (mNextAndMatchKind & 1);
  }
  CallbackMatch MatchKind() const { return CallbackMatch(mNextAndMatchKind & 1); }
  bool IsList() const { return mList != nullptr; }

  // Without Exact, only the first aDomainLength characters count, so the domain "a.b" accepts
  // "a.bc" as well as "a.b.c", and an empty domain accepts every name.
  static bool NameMatches(const char* aName, const char* aDomain, size_t aDomainLength,
                          CallbackMatch aMatch) {
    if (aMatch == CallbackMatch::Exact) {
      return strlen(aName) == aDomainLength && memcmp(aName, aDomain, aDomainLength) == 0;
    }
    return strncmp(aName, aDomain, aDomainLength) == 0;
  }

  // One hit ends the search of a list, so a callback runs once per change even when several of its
  // entries match.
  bool Matches(const char* aName) const {
    if (!IsList()) {
      return NameMatches(aName, mDomain.get(), mDomain.Length(), MatchKind());
    }
    for (const char* const* entry = mList; *entry; ++entry) {
      if (NameMatches(aName, *entry, strlen(*entry), MatchKind())) {
        return true;
      }
    }
    return false;
  }

  bqCString mDomain;                   // a name or prefix (string nodes)
  const char* const* mList = nullptr;  // caller-owned, null-terminated (list nodes)
  PrefChangeCallback mFunc;            // null: dead, freed when the outermost walk ends
  void* mData;
  uintptr_t mNextAndMatchKind;
};

// Priority nodes form the front of the list, and gLastPriorityCallback is the last of them, or
// null when there are none. Insertion and unlinking both rely on this.
ChangeCallbackNode* gCallbackListHead = nullptr;
ChangeCallbackNode* gLastPriorityCallback = nullptr;
// While this is true, nodes must stay allocated, since a walk may be standing on one; removal then
// only clears mFunc.
bool gCallbacksRunning = false;
bool gDeadCallbacksPending = false;
// The preference whose callbacks are running, so that they read it without a table probe.
std::optional<FoundPref> gNotifiedPref;

bool gContentProcessPrefsAreInited = false;
// Only the first parse error of the process reaches telemetry, whichever thread parses.
std::atomic<bool> sReportedFirstParseError{false};
uint32_t gEnforceBlocklistedPrefs = 0;
uint32_t gOmitBlocklistedPrefValues = 0;

// Each node goes to the front of its group, so later registrations run first. With priority nodes
// A, B and normal node C, a new normal node D gives A, B, D, C.
void InsertCallbackNode(ChangeCallbackNode* aNode, CallbackPriority aPriority) {
  if (aPriority == CallbackPriority::Priority) {
    aNode->SetNext(gCallbackListHead);
    gCallbackListHead = aNode;
    if (!gLastPriorityCallback) {
      gLastPriorityCallback = aNode;
    }
  } else if (gLastPriorityCallback) {
    aNode->SetNext(gLastPriorityCallback->Next());
    gLastPriorityCallback->SetNext(aNode);
  } else {
    aNode->SetNext(gCallbackListHead);
    gCallbackListHead = aNode;
  }
}

// aPrev must be the node directly before aNode, or null when aNode is the head.
void UnlinkCallbackNode(ChangeCallbackNode* aPrev, ChangeCallbackNode* aNode) {
  if (aPrev) {
    aPrev->SetNext(aNode->Next());
  } else {
    gCallbackListHead = aNode->Next();
  }
  if (aNode == gLastPriorityCallback) {
    // Everything ahead of the last priority node is a priority node too, so the predecessor takes
    // over its role; a null aPrev means that no priority node is left.
    gLastPriorityCallback = aPrev;
  }
  delete aNode;
}

// Must run only when no walk is in progress. prev moves on over kept nodes only, so it stays the
// direct predecessor of the next node examined.
void FreeDeadCallbackNodes() {
  ChangeCallbackNode* prev = nullptr;
  ChangeCallbackNode* node = gCallbackListHead;
  while (node) {
    ChangeCallbackNode* next = node->Next();
    if (!node->mFunc) {
      UnlinkCallbackNode(prev, node);
    } else {
      prev = node;
    }
    node = next;
  }
  gDeadCallbacksPending = false;
}

// Frees live and dead nodes alike without calling them; the data pointers remain the registrants'
// own.
void FreeAllCallbackNodes() {
  ChangeCallbackNode* node = gCallbackListHead;
  while (node) {
    ChangeCallbackNode* next = node->Next();
    delete node;
    node = next;
  }
  gCallbackListHead = nullptr;
  gLastPriorityCallback = nullptr;
  gDeadCallbacksPending = false;
}

// Removes (or, during a walk, marks dead) every node that aMatches accepts.
template <class Match>
bqresult RemoveMatchingNodes(Match aMatches) {
  bool found = false;
  ChangeCallbackNode* prev = nullptr;
  ChangeCallbackNode* node = gCallbackListHead;
  while (node) {
    ChangeCallbackNode* next = node->Next();
    // Nodes already marked dead are passed over, so removing the same registration twice during
    // one walk gives BQ_ERROR_FAILURE the second time.
    if (node->mFunc && aMatches(*node)) {
      found = true;
      // A walk may stand on this node and still needs its successor, so the node stays linked and
      // becomes the predecessor of the next one.
      if (gCallbacksRunning) {
        node->mFunc = nullptr;
        gDeadCallbacksPending = true;
        prev = node;
      } else {
        UnlinkCallbackNode(prev, node);
      }
    } else {
      prev = node;
    }
    node = next;
  }
  return found ? BQ_OK : BQ_ERROR_FAILURE;
}

// ---- Markers --------------------------------------------------------------------------------

void AppendReadText(bool aValue, bqACString& aText) {
  aText.AppendChars(aValue ? "true" : "false");
}
void AppendReadText(int32_t aValue, bqACString& aText) { AppendPrintfText(aText, "%d", aValue); }
// The text has six decimals: 1.5 becomes "1.500000".
void AppendReadText(float aValue, bqACString& aText) {
  AppendPrintfText(aText, "%f", double(aValue));
}

// The payload borrows the name and the text, so both must live until the hook returns. A null name
// is recorded as empty text.
void AddPreferenceMarker(const char* aMarkerName, const char* aPrefName,
                         std::optional<PrefValueKind> aKind, PrefType aType,
                         const bqACString& aValueText) {
  PreferenceMarker payload{aPrefName ? aPrefName : "", aKind, uint8_t(aType), aValueText};
  GetPrefsProfilerHooks().addPreferenceMarker(aMarkerName, kPreferenceMarkerCategoryPair, payload);
}

// ---- Content-process checks -----------------------------------------------------------------

void ReportWithheldPrefRead(const char* aPrefName) {
  // The event is recorded first, because the crash below does not return.
  GetPrefsTelemetryHooks().recordEvent(kPrefUsageContentProcessMetricId,
                                       kPrefUsageContentProcessMetric, aPrefName);
  if (gEnforceBlocklistedPrefs) {
    halvane::CrashWithReason(HLV_CrashPrintf(
        "Should not access the preference '%s' in the Content Processes", aPrefName));
  }
}

// Whether reading aPrefName, which has no type, is a read of a withheld preference: only in a
// child that took in its preferences, never for the "$$$" names of read-once values.
bool IsWithheldPrefRead(const char* aPrefName) {
  if (!gContentProcessPrefsAreInited || strncmp(aPrefName, "$$$", 3) == 0) {
    return false;
  }
  // An absent name, a record of no type and a sanitized record all count as withheld; a typed
  // record that is not sanitized does not.
  std::optional<FoundPref> found = LookupPref(aPrefName, IncludeTypeNone::No);
  return !found || found->IsSanitized();
}

}  // namespace

// ---- The store ------------------------------------------------------------------------------

Preferences* Preferences::sInstance = nullptr;
bool Preferences::sShutDown = false;

// The parent starts with the larger table; any other process starts small and grows on demand.
Preferences::Preferences()
    : mTable(new PrefTable(IsParentProcess() ? kParentHashShift : kChildHashShift)),
      mNameArena(new PrefNameArena()) {
  // The branches register for "kelcom-shutdown" weakly; they never need the store to exist.
  mRootBranch = new bqPrefBranch("", PrefValueKind::User);
  mDefaultRootBranch = new bqPrefBranch("", PrefValueKind::Default);
}

// After ReleaseInstance the store is already gone and mTable is null. A last reference dropped
// late therefore does not clear process-wide state that a newer store may be using by then.
Preferences::~Preferences() {
  if (mTable) {
    DropStore();
  }
  mDefaultRootBranch = nullptr;
  mRootBranch = nullptr;
  mWriterQueue = nullptr;
  mCurrentFile = nullptr;
}

// The AddRef is the reference that ReleaseInstance gives back. After Shutdown the answer is false,
// and reads, writes and registrations give up on it.
bool Preferences::InitStaticMembers() {
  if (!sInstance && !sShutDown) {
    sInstance = new Preferences();
    sInstance->AddRef();
  }
  return sInstance != nullptr;
}

void Preferences::DropStore() {
  DropSharedPrefMap();
  FreeAllCallbackNodes();
  gNotifiedPref.reset();
  // The table goes before the arena, because its records were built on names that the arena holds.
  // Both pointers become null, which tells the destructor that the store is already dropped.
  delete mTable;
  mTable = nullptr;
  delete mNameArena;
  mNameArena = nullptr;
}

// The store goes with the instance, even while others still hold the object: the callbacks and
// the table are process-wide state that a later store must not inherit.
void Preferences::ReleaseInstance() {
  // sInstance is cleared first, so that Table() answers null while the store is being taken down.
  Preferences* instance = sInstance;
  sInstance = nullptr;
  if (instance) {
    instance->DropStore();
    instance->Release();
  }
}

void Preferences::Shutdown() {
  if (sShutDown) {
    return;
  }
  // Set before the release, so that nothing running during it can create the store again through
  // InitStaticMembers.
  sShutDown = true;
  ReleaseInstance();
}

// Puts the process-wide state back to its starting values, so that the next use creates a fresh
// store. The callbacks and the notified preference are cleared here once more because DropStore
// does not run when there is no instance.
void Preferences::ResetForTesting() {
  ReleaseInstance();
  PreferencesWriter::ResetForTesting();
  sShutDown = false;
  FreeAllCallbackNodes();
  gCallbacksRunning = false;
  gNotifiedPref.reset();
  gContentProcessPrefsAreInited = false;
  gEnforceBlocklistedPrefs = 0;
  gOmitBlocklistedPrefValues = 0;
  sReportedFirstParseError = false;
}

// After this, callbacks that are still running find the preference through the table again.
void ForgetNotifiedPref() { gNotifiedPref.reset(); }

// The result counts the nodes and *aDomains their domain texts. A list node adds no text, since
// its names belong to the caller.
size_t SizeOfCallbacks(size_t (*aMallocSizeOf)(const void*), size_t* aDomains) {
  size_t nodes = 0;
  *aDomains = 0;
  for (const ChangeCallbackNode* node = gCallbackListHead; node; node = node->Next()) {
    nodes += aMallocSizeOf(node);
    if (!node->IsList()) {
      *aDomains += node->mDomain.SizeOfBufferIfUnshared(aMallocSizeOf);
    }
  }
  return nodes;
}

// Unlike InitStaticMembers, these two never create the store: they answer null before its first
// use and after its release.
PrefTable* Preferences::Table() { return sInstance ? sInstance->mTable : nullptr; }
PrefNameArena* Preferences::NameArena() { return sInstance ? sInstance->mNameArena : nullptr; }


// ---- Finding preferences --------------------------------------------------------------------

std::optional<FoundPref> LookupPref(const char* aPrefName, IncludeTypeNone aIncludeTypeNone) {
  // Names are compared by content, so a callback may pass its own copy of the name. A hit is
  // returned whatever aIncludeTypeNone says.
  if (gNotifiedPref && strcmp(gNotifiedPref->Name(), aPrefName) == 0) {
    return gNotifiedPref;
  }
  PrefTable* table = Preferences::Table();
  if (!table) {
    return std::nullopt;
  }
  PrefRecord* record = table->Lookup(aPrefName);
  if (!record) {
    // Only a name the table does not hold is searched in the shared map.
    if (const FrozenPrefMapView* map = SharedPrefMapForLookups()) {
      if (std::optional<uint32_t> index = map->Find(aPrefName)) {
        return FoundPref(map, *index);
      }
    }
    return std::nullopt;
  }
  // A record of no type ends the search without a look at the shared map. A preference reduced to
  // a placeholder thus reads as absent, even though the map still holds an entry of that name.
  if (aIncludeTypeNone == IncludeTypeNone::Yes || record->Type() != PrefType::None ||
      record->IsSanitized()) {
    return FoundPref(record);
  }
  return std::nullopt;
}

namespace {
// Declared ahead for LookupPrefForModify, which copies shared entries through it.
PrefRecord* LookupOrAddRecord(PrefTable& aTable, const char* aPrefName, PrefType aType);
}  // namespace

// There are three outcomes: an error when the name is unknown or memory runs out; BQ_OK with a
// null record when aWouldChange finds nothing to do; BQ_OK with a table record that the caller may
// alter. Records of no type count as known here, so aWouldChange has to deal with them.
PrefForModify LookupPrefForModify(const char* aPrefName,
                                  bool (*aWouldChange)(const FoundPref&, const void*),
                                  const void* aContext) {
  std::optional<FoundPref> found = LookupPref(aPrefName, IncludeTypeNone::Yes);
  if (!found) {
    return {BQ_ERROR_INVALID_ARG, nullptr};
  }
  if (!aWouldChange(*found, aContext)) {
    return {BQ_OK, nullptr};
  }
  if (found->Record()) {
    return {BQ_OK, found->Record()};
  }
  // The first change of a preference of the shared map copies it into the table, whose record
  // hides the entry from then on.
  PrefTable* table = Preferences::Table();
  PrefRecord* record = LookupOrAddRecord(*table, found->Name(), found->Type());
  if (!record) {
    return {BQ_ERROR_OUT_OF_MEMORY, nullptr};
  }
  // The setters need this flag, but it is ignored: copying an entry is no change of the
  // preference, so nobody is notified.
  bool changed = false;
  if (found->HasDefaultValue()) {
    // Copying a value of the entry's own type into a new record cannot be refused.
    (void)record->SetDefaultValue(found->Type(), found->ValueOf(PrefValueKind::Default),
                                  found->IsSticky(), false, &changed);
  }
  if (found->HasUserValue()) {
    (void)record->SetUserValue(found->Type(), found->ValueOf(PrefValueKind::User),
                               /* aFromInit = */ true, &changed);
  }
  // The default value was stored as unlocked above; the entry's lock is carried over here, which
  // also covers an entry without a default value.
  record->SetIsLocked(found->IsLocked());
  return {BQ_OK, record};
}

namespace {

// The record for a write of aPrefName, created with aType when new. Null when memory runs out.
PrefRecord* LookupOrAddRecord(PrefTable& aTable, const char* aPrefName, PrefType aType) {
  size_t aLength = strlen(aPrefName);
  constexpr size_t kMax = 0x7FFFFFFE;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // The insertion point stays good until Add, because nothing in between touches the table.
  PrefTable::AddPtr ptr = aTable.LookupForAdd(aPrefName);
  // An existing record is returned as it is, even when its type differs from aType.
  if (ptr.mFound) {
    return aTable.RecordAt(ptr);
  }
  // The record is built on the arena's copy of the name, so aPrefName may be a temporary buffer.
  const char* name = Preferences::NameArena()->CopyString(aPrefName, aLength);
  if (!name) {
    return nullptr;
  }
  auto* record = new PrefRecord(name, uint32_t(aLength), aType);
  if (!aTable.Add(ptr, record)) {
    delete record;
    return nullptr;
  }
  return record;
}

}  // namespace

// A new record has no type, so LookupPref passes over it unless asked for such records or unless
// it is sanitized. Without a store the answer is null.
PrefRecord* pref_LookupOrCreateRecord(const char* aPrefName) {
  PrefTable* table = Preferences::Table();
  return table ? LookupOrAddRecord(*table, aPrefName, PrefType::None) : nullptr;
}

// For a record, a request for the user value falls back to the default value when there is no user
// value or the preference is locked; a request for the default never yields the user value. With
// user value 5 and default 3, a locked record answers 3. When neither applies, *aChosen is not set
// and the result is BQ_ERROR_UNEXPECTED.
bqresult FoundPref::ChooseValueKind(PrefType aType, PrefValueKind aKind,
                                    PrefValueKind* aChosen) const {
  // This precedes the type test, so a read of a sanitized preference is reported even when it asks
  // for the wrong type.
  if (IsSanitized()) {
    ContentProcessPrefAccessCheck(*mRecord);
  }
  if (mMap) {
    return mMap->ChooseValueKind(mIndex, aType, aKind, aChosen);
  }
  if (Type() != aType) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (aKind == PrefValueKind::User && HasUserValue() && !IsLocked()) {
    *aChosen = PrefValueKind::User;
    return BQ_OK;
  }
  if (HasDefaultValue()) {
    *aChosen = PrefValueKind::Default;
    return BQ_OK;
  }
  return BQ_ERROR_UNEXPECTED;
}

// On failure aValue keeps what it held before, which is why the string getters void it first.
bqresult FoundPref::ReadCString(PrefValueKind aKind, bqACString& aValue) const {
  PrefValueKind chosen;
  bqresult rv = ChooseValueKind(PrefType::String, aKind, &chosen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const char* text = ValueOf(chosen).mStringVal;
  size_t aLength = strlen(text);
  constexpr size_t kMax = 0x7FFFFFFE;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  aValue.AssignChars(text, aLength);
  return BQ_OK;
}

// A float is kept as the text of a string preference. A missing value or another type leaves
// *aValue alone, while text that is not wholly a number still writes it: "1.5" gives 1.5 and
// BQ_OK, "1.5x" gives 1.5 and BQ_ERROR_INVALID_ARG.
bqresult FoundPref::ReadFloat(PrefValueKind aKind, float* aValue) const {
  bqAutoCString text;
  bqresult rv = ReadCString(aKind, text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Parsing empty text would stop at its start, which is also its end, and the last test would
  // take that for a complete number.
  if (text.IsEmpty()) {
    *aValue = 0.0f;
    return BQ_ERROR_INVALID_ARG;
  }
  char* end = nullptr;
  double parsed = KT_strtod(text.get(), &end);
  if (isnan(parsed)) {
    *aValue = 0.0f;
    return BQ_ERROR_INVALID_ARG;
  }
  *aValue = float(parsed);
  return end == text.get() + text.Length() ? BQ_OK : BQ_ERROR_INVALID_ARG;
}

// A withheld preference of no type is reported here, and unless enforcement crashes the process
// the caller goes on with an empty value.
PrefValue FoundPref::ValueOfKind(PrefValueKind aKind) const {
  if (Type() == PrefType::None) {
    if (IsWithheldPrefRead(Name())) {
      ReportWithheldPrefRead(Name());
    }
    return PrefValue();
  }
  return ValueOf(aKind);
}

// Only the kind asked for is compared, and a value that is not set never matches. Writing a user
// value for the first time therefore counts as a change even when it equals the default.
bool FoundPref::ValueMatches(PrefValueKind aKind, PrefType aType, PrefValue aValue) const {
  if (Type() != aType) {
    return false;
  }
  bool hasValue = aKind == PrefValueKind::Default ? HasDefaultValue() : HasUserValue();
  return hasValue && PrefValueEquals(aType, ValueOf(aKind), aValue);
}

// The accessors from here to ValueOf ask the record if there is one and otherwise entry mIndex of
// the shared map, so mMap must be set whenever mRecord is null.
const char* FoundPref::Name() const {
  return mRecord ? mRecord->Name() : mMap->NameAt(mIndex).data();
}
PrefType FoundPref::Type() const { return mRecord ? mRecord->Type() : mMap->TypeAt(mIndex); }
bool FoundPref::HasDefaultValue() const {
  return mRecord ? mRecord->HasDefaultValue() : mMap->HasDefaultAt(mIndex);
}
bool FoundPref::HasUserValue() const {
  return mRecord ? mRecord->HasUserValue() : mMap->HasUserAt(mIndex);
}
bool FoundPref::IsSticky() const { return mRecord ? mRecord->IsSticky() : mMap->IsStickyAt(mIndex); }
bool FoundPref::IsLocked() const { return mRecord ? mRecord->IsLocked() : mMap->IsLockedAt(mIndex); }

// Text from the shared map is returned as a pointer, not as a copy, so it must not be used after
// the map is gone.
PrefValue FoundPref::ValueOf(PrefValueKind aKind) const {
  if (mRecord) {
    return mRecord->ValueOf(aKind);
  }
  switch (mMap->TypeAt(mIndex)) {
    case PrefType::Bool:
      return PrefValue::FromBool(mMap->BoolAt(mIndex, aKind));
    case PrefType::Int:
      return PrefValue::FromInt(mMap->IntAt(mIndex, aKind));
    case PrefType::String:
      // The image keeps a zero byte after every text.
      return PrefValue::FromString(mMap->StringAt(mIndex, aKind).data());
    case PrefType::None:
      break;
  }
  return PrefValue();
}

// Stickiness and lock count as well as the value, so writing an equal value with a different flag
// still copies a shared entry into the table.
bool PrefWriteWouldChange(const FoundPref& aPref, PrefValueKind aKind, PrefType aType,
                          PrefValue aValue, bool aIsSticky, bool aIsLocked) {
  return !aPref.ValueMatches(aKind, aType, aValue) || aPref.IsSticky() != aIsSticky ||
         aPref.IsLocked() != aIsLocked;
}

// ---- Notification ---------------------------------------------------------------------------

void NotifyCallbacks(const char* aPrefName, const FoundPref* aPref) {
  // A callback may change preferences and so enter this function again. The old flag is saved and
  // put back, so that only the outermost walk, which found it false, frees the dead nodes.
  bool reentered = gCallbacksRunning;
  if (aPref) {
    gNotifiedPref = *aPref;
  } else {
    gNotifiedPref.reset();
  }
  gCallbacksRunning = true;
  // The successor is read after each call: a callback may mark nodes dead or add nodes, and
  // dead nodes stay linked until the outermost walk ends.
  for (ChangeCallbackNode* node = gCallbackListHead; node; node = node->Next()) {
    // An earlier callback of the same walk may have cleared mFunc, hence the test at each node. A
    // priority node added meanwhile goes to the head and misses this walk; a normal one is reached
    // only if the walk is still among the priority nodes.
    if (node->mFunc && node->Matches(aPrefName)) {
      HLV_LOG(sPreferencesLog, LogLevel::Debug, "NotifyCallbacks: pref='%s' -> domain='%s'",
              aPrefName, node->IsList() ? "(multi)" : node->mDomain.get());
      node->mFunc(aPrefName, node->mData);
    }
  }
  gCallbacksRunning = reentered;
  if (!reentered && gDeadCallbacksPending) {
    FreeDeadCallbackNodes();
  }
  // An outer walk does not get its cached preference back, since the nested change may have
  // destroyed that record; its remaining callbacks probe the table instead.
  gNotifiedPref.reset();
}

// ---- Setting values -------------------------------------------------------------------------

bqresult pref_SetPref(const char* aPrefName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
                      bool aIsSticky, bool aIsLocked, bool aFromInit) {
  // From this phase on every write fails, including those from parsed files, before the table is
  // touched.
  if (halvane::AppShutdown::HasReachedPhase(halvane::ShutdownPhase::KelcomShutdownThreads)) {
    // The script stack joins this message once a script engine exists.
    printf("pref_SetPref: Attempt to write pref %s after KelcomShutdownThreads started.\n",
           aPrefName);
    fflush(stdout);
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  PrefTable* table = Preferences::Table();
  if (!table) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  PrefRecord* record = nullptr;
  // The copying path is for names that only the shared map holds. A record in the table, even a
  // placeholder, is changed directly.
  if (SharedPrefMapForLookups() && !table->Lookup(aPrefName) && SharedPrefMapHas(aPrefName)) {
    // A preference of the shared map is copied into the table first, unless the write changes
    // nothing.
    struct Write {
      PrefValueKind mKind;
      PrefType mType;
      PrefValue mValue;
      bool mIsSticky;
      bool mIsLocked;
    } write{aKind, aType, aValue, aIsSticky, aIsLocked};
    // The test is a plain function pointer and cannot capture, so the details of the write travel
    // to it through the context pointer.
    PrefForModify target = LookupPrefForModify(
        aPrefName,
        [](const FoundPref& aPref, const void* aWrite) {
          const Write& w = *static_cast<const Write*>(aWrite);
          return PrefWriteWouldChange(aPref, w.mKind, w.mType, w.mValue, w.mIsSticky, w.mIsLocked);
        },
        &write);
    if (BQ_FAILED(target.mResult)) {
      return target.mResult;
    }
    // The shared entry already has this value and these flags, so the write succeeds without a
    // record, a marker or a notification.
    if (!target.mRecord) {
      return BQ_OK;
    }
    record = target.mRecord;
  } else {
    record = LookupOrAddRecord(*table, aPrefName, aType);
  }
  if (!record) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }

  bool valueChanged = false;
  bqresult rv = aKind == PrefValueKind::Default
                    ? record->SetDefaultValue(aType, aValue, aIsSticky, aIsLocked, &valueChanged)
                    : record->SetUserValue(aType, aValue, aFromInit, &valueChanged);
  // A write that leaves the value as it was ends here: no marker, no MarkDirty and no callbacks.
  if (BQ_FAILED(rv) || !valueChanged) {
    return rv;
  }

  // Values stored with aFromInit, such as those from parsed files, leave no write markers.
  if (!aFromInit && GetPrefsProfilerHooks().threadRecordsMarkers()) {
    bqAutoCString text;
    PrefValueAppendAsText(aValue, aType, text);
    AddPreferenceMarker("Preference Write", aPrefName, aKind, aType, text);
  }
  if (aKind == PrefValueKind::User) {
    Preferences::MarkDirty();
  }
  // The callbacks come last, when the record and the dirty state are settled, so they read the new
  // value and may write preferences themselves.
  FoundPref found(record);
  NotifyCallbacks(aPrefName, &found);
  return BQ_OK;
}

// This setter and the next two create the store on demand. They pass false for stickiness, lock
// and aFromInit, so a change made through them can leave a write marker.
bqresult Preferences::SetBoolValue(const char* aPrefName, bool aValue, PrefValueKind aKind) {
  if (!IsParentProcess() || !InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return pref_SetPref(aPrefName, PrefType::Bool, aKind, PrefValue::FromBool(aValue), false, false,
                      false);
}

bqresult Preferences::SetIntValue(const char* aPrefName, int32_t aValue, PrefValueKind aKind) {
  if (!IsParentProcess() || !InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return pref_SetPref(aPrefName, PrefType::Int, aKind, PrefValue::FromInt(aValue), false, false,
                      false);
}

bqresult Preferences::SetCStringValue(const char* aPrefName, const bqACString& aValue,
                                      PrefValueKind aKind) {
  if (!IsParentProcess() || !InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Checked ahead of the copy below, so an oversized value is refused without being duplicated.
  if (aValue.Length() > kMaxStringValueLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The value travels on as a zero-terminated pointer. This copy supplies one and lives until the
  // callbacks have returned.
  bqCString value(aValue);
  return pref_SetPref(aPrefName, PrefType::String, aKind, PrefValue::FromString(value.get()), false,
                      false, false);
}

// Clearing an unknown preference, or one without a user value, gives BQ_OK and notifies nobody. A
// shared entry with a user value is first copied into the table, because only a record can lose
// its value.
bqresult Preferences::ClearUser(const char* aPrefName) {
  if (!IsParentProcess() || !InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  PrefForModify target = LookupPrefForModify(
      aPrefName, [](const FoundPref& aPref, const void*) { return aPref.HasUserValue(); }, nullptr);
  if (BQ_FAILED(target.mResult) || !target.mRecord) {
    return BQ_OK;
  }
  PrefRecord* record = target.mRecord;
  record->ClearUserValue();
  if (record->HasDefaultValue()) {
    // The default value shows through again, so the callbacks are handed the preference rather
    // than null.
    FoundPref found(record);
    NotifyCallbacks(aPrefName, &found);
  } else {
    // Without values the record goes, unless it must stay as a withheld placeholder or hide an
    // entry of the shared map.
    if (record->IsSanitized() || SharedPrefMapHas(aPrefName)) {
      record->ClearToPlaceholder();
    } else {
      // Remove destroys the record, so the cached preference must let go of it first. This arises
      // when a callback clears the very preference it is being told about.
      if (gNotifiedPref && gNotifiedPref->Record() == record) {
        gNotifiedPref.reset();
      }
      sInstance->mTable->Remove(aPrefName);
    }
    NotifyCallbacks(aPrefName, nullptr);
  }
  MarkDirty();
  return BQ_OK;
}

// aDrop sees only data registered with aCallback, so it may cast the pointer to that callback's
// own type. List registrations are left alone. During a walk the nodes are only marked dead, but
// they are counted all the same.
uint32_t RemoveCallbacksWhere(PrefChangeCallback aCallback, bool (*aDrop)(void* aData)) {
  uint32_t removed = 0;
  // BQ_ERROR_FAILURE only says that nothing matched.
  (void)RemoveMatchingNodes([&](const ChangeCallbackNode& aNode) {
    if (aNode.IsList() || aNode.mFunc != aCallback || !aDrop(aNode.mData)) {
      return false;
    }
    ++removed;
    return true;
  });
  return removed;
}

// Drops the whole preference, default value included. As in ClearUser, a placeholder stays when
// the record is sanitized or the shared map has the name, since the entry would otherwise show
// through again. A preference of no type is left alone and nobody is notified.
void pref_RemovePref(const char* aPrefName) {
  PrefForModify target = LookupPrefForModify(
      aPrefName,
      [](const FoundPref& aPref, const void*) { return aPref.Type() != PrefType::None; }, nullptr);
  if (BQ_FAILED(target.mResult) || !target.mRecord) {
    return;
  }
  PrefRecord* record = target.mRecord;
  if (record->IsSanitized() || SharedPrefMapHas(aPrefName)) {
    record->ClearToPlaceholder();
  } else {
    if (gNotifiedPref && gNotifiedPref->Record() == record) {
      gNotifiedPref.reset();
    }
    Preferences::Table()->Remove(aPrefName);
  }
  NotifyCallbacks(aPrefName, nullptr);
}

namespace {

// Asking for the state that the preference already has gives BQ_OK without a notification, and an
// unknown name gives BQ_ERROR_INVALID_ARG. The callbacks run although no value was written,
// because the lock decides whether a read answers with the user or the default value.
bqresult SetLocked(const char* aPrefName, bool aLocked) {
  if (!IsParentProcess() || !Preferences::InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  PrefForModify target = LookupPrefForModify(
      aPrefName,
      [](const FoundPref& aPref, const void* aWanted) {
        return aPref.IsLocked() != *static_cast<const bool*>(aWanted);
      },
      &aLocked);
  if (BQ_FAILED(target.mResult) || !target.mRecord) {
    return target.mResult;
  }
  target.mRecord->SetIsLocked(aLocked);
  FoundPref found(target.mRecord);
  NotifyCallbacks(aPrefName, &found);
  return BQ_OK;
}

}  // namespace

bqresult Preferences::Lock(const char* aPrefName) { return SetLocked(aPrefName, true); }
bqresult Preferences::Unlock(const char* aPrefName) { return SetLocked(aPrefName, false); }

// ---- Reading values -------------------------------------------------------------------------

namespace {

// Any type but bool maps to Int. A float does not get this far, because GetPrefValue sends it to
// ReadFloat.
template <class T>
constexpr PrefType kTypeOf = std::is_same_v<T, bool> ? PrefType::Bool : PrefType::Int;

// Reads answered by the shared map show the kind "Shared".
std::optional<PrefValueKind> MarkerKind(const FoundPref& aPref, PrefValueKind aKind) {
  return aPref.IsInSharedMap() ? std::nullopt : std::optional<PrefValueKind>(aKind);
}

// One typed read of aPrefName into *aValue: lookup, kind choice, value, then (while the
// profiler records markers) a "Preference Read" marker showing *aValue as it ends up.
template <class T>
bqresult GetPrefValue(const char* aPrefName, T* aValue, PrefValueKind aKind) {
  if (!Preferences::InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  if (!found) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv;
  if constexpr (std::is_same_v<T, float>) {
    rv = found->ReadFloat(aKind, aValue);
  } else {
    PrefValueKind chosen;
    rv = found->ChooseValueKind(kTypeOf<T>, aKind, &chosen);
    if (BQ_SUCCEEDED(rv)) {
      if constexpr (std::is_same_v<T, bool>) {
        *aValue = found->ValueOf(chosen).mBoolVal;
      } else {
        *aValue = found->ValueOf(chosen).mIntVal;
      }
    }
  }
  // Failed reads are recorded too, and the marker shows *aValue, so callers must pass in an
  // initialized value. A preference that was not found has already returned and leaves no marker.
  if (GetPrefsProfilerHooks().threadRecordsMarkers()) {
    bqAutoCString text;
    AppendReadText(*aValue, text);
    AddPreferenceMarker("Preference Read", aPrefName, MarkerKind(*found, aKind), found->Type(),
                        text);
  }
  return rv;
}

// The marker gets aValue as the read left it, which after a failure is the void string that the
// getters prepared.
bqresult GetPrefValue(const char* aPrefName, bqACString& aValue, PrefValueKind aKind) {
  if (!Preferences::InitStaticMembers()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  if (!found) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv = found->ReadCString(aKind, aValue);
  if (GetPrefsProfilerHooks().threadRecordsMarkers()) {
    AddPreferenceMarker("Preference Read", aPrefName, MarkerKind(*found, aKind), found->Type(),
                        aValue);
  }
  return rv;
}

}  // namespace

bqresult Preferences::GetBoolInto(const char* aPrefName, bool* aValue, PrefValueKind aKind) {
  return GetPrefValue(aPrefName, aValue, aKind);
}

bqresult Preferences::GetIntInto(const char* aPrefName, int32_t* aValue, PrefValueKind aKind) {
  return GetPrefValue(aPrefName, aValue, aKind);
}

bqresult Preferences::GetFloatInto(const char* aPrefName, float* aValue, PrefValueKind aKind) {
  return GetPrefValue(aPrefName, aValue, aKind);
}

bqresult Preferences::GetCStringInto(const char* aPrefName, bqACString& aValue,
                                     PrefValueKind aKind) {
  // Voided first, so that a failed read cannot leave text from an earlier use in aValue.
  aValue.SetVoid(true);
  return GetPrefValue(aPrefName, aValue, aKind);
}

// Reads into a local string and converts from UTF-8 only on success, so unlike GetCStringInto a
// failed read leaves aValue as it was.
bqresult Preferences::GetStringInto(const char* aPrefName, bqAString& aValue, PrefValueKind aKind) {
  bqAutoCString text;
  text.SetVoid(true);
  bqresult rv = GetPrefValue(aPrefName, text, aKind);
  if (BQ_SUCCEEDED(rv)) {
    AssignUtf8AsUtf16(aValue, text.AsSpan());
  }
  return rv;
}

// The fallback applies when the preference is missing, has another type or has no usable value. A
// user read that finds no user value takes the default value before it comes to that.
bool Preferences::GetBoolOr(const char* aPrefName, bool aFallback, PrefValueKind aKind) {
  bool value = aFallback;
  // A failed read leaves the fallback in place.
  (void)GetBoolInto(aPrefName, &value, aKind);
  return value;
}

int32_t Preferences::GetIntOr(const char* aPrefName, int32_t aFallback, PrefValueKind aKind) {
  int32_t value = aFallback;
  // A failed read leaves the fallback in place.
  (void)GetIntInto(aPrefName, &value, aKind);
  return value;
}

float Preferences::GetFloatOr(const char* aPrefName, float aFallback, PrefValueKind aKind) {
  float value = aFallback;
  // Unreadable text writes 0.0 or its leading number; a missing preference leaves the fallback.
  (void)GetFloatInto(aPrefName, &value, aKind);
  return value;
}

// PREF_INVALID stands both for a preference that is not found and for a withheld one; the second
// is reported as well.
uint32_t Preferences::GetType(const char* aPrefName) {
  if (!InitStaticMembers()) {
    return PREF_INVALID;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  if (!found) {
    return PREF_INVALID;
  }
  switch (found->Type()) {
    case PrefType::String:
      return PREF_STRING;
    case PrefType::Int:
      return PREF_INT;
    case PrefType::Bool:
      return PREF_BOOL;
    case PrefType::None:
      break;
  }
  // Only a sanitized record of no type gets here.
  if (!IsWithheldPrefRead(aPrefName)) {
    HLV_CRASH();
  }
  ReportWithheldPrefRead(aPrefName);
  return PREF_INVALID;
}

// This query and the next two answer false alike for an unavailable store and a missing
// preference, and they do not report withheld ones.
bool Preferences::HasUserValue(const char* aPrefName) {
  if (!InitStaticMembers()) {
    return false;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  return found && found->HasUserValue();
}

bool Preferences::HasDefaultValue(const char* aPrefName) {
  if (!InitStaticMembers()) {
    return false;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  return found && found->HasDefaultValue();
}

bool Preferences::IsLocked(const char* aPrefName) {
  if (!InitStaticMembers()) {
    return false;
  }
  std::optional<FoundPref> found = LookupPref(aPrefName);
  return found && found->IsLocked();
}

// ---- Registering callbacks ------------------------------------------------------------------

namespace {

// Creates the store if need be, so that there is one whose DropStore later frees the new node.
bqresult EnsureStoreForRegistration() {
  return Preferences::InitStaticMembers() ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

// ShutDown becomes BQ_OK for the caller, as the nodes were freed with the store; NoStore becomes
// BQ_ERROR_NOT_AVAILABLE.
enum class RemovalState : uint8_t { Ready, ShutDown, NoStore };

// Removal does not create the store: after Shutdown it succeeds without effect.
RemovalState StoreStateForRemoval() {
  if (Preferences::IsShutDown()) {
    return RemovalState::ShutDown;
  }
  return Preferences::IsServiceAvailable() ? RemovalState::Ready : RemovalState::NoStore;
}

}  // namespace

// Equal registrations are not merged: registered twice, a callback runs twice per change. The node
// copies aDomain but only keeps the pointer aData, which must stay valid for the callback until it
// is unregistered.
bqresult Preferences::RegisterCallback(PrefChangeCallback aCallback, const bqACString& aDomain,
                                       void* aData, CallbackMatch aMatch,
                                       CallbackPriority aPriority) {
  if (!aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = EnsureStoreForRegistration();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  InsertCallbackNode(new ChangeCallbackNode(aCallback, aDomain, aData, aMatch), aPriority);
  return BQ_OK;
}

// The list is not copied. It must end in a null pointer and, with its strings, outlive the
// registration, because each notification may walk it again.
bqresult Preferences::RegisterCallbacks(PrefChangeCallback aCallback, const char* const* aNames,
                                        void* aData, CallbackMatch aMatch) {
  if (!aCallback || !aNames) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = EnsureStoreForRegistration();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  InsertCallbackNode(new ChangeCallbackNode(aCallback, aNames, aData, aMatch),
                     CallbackPriority::Normal);
  return BQ_OK;
}

// Registers before it calls, so a matching change made by the initial call is delivered too. That
// call passes aDomain as the name, which for a prefix need not be an existing preference.
bqresult Preferences::AddChangeCallbackForName(PrefChangeCallback aCallback,
                                               const bqACString& aDomain, void* aData,
                                               CallbackMatch aMatch) {
  bqresult rv = RegisterCallback(aCallback, aDomain, aData, aMatch, CallbackPriority::Normal);
  if (BQ_SUCCEEDED(rv)) {
    bqCString name(aDomain);
    aCallback(name.get(), aData);
  }
  return rv;
}

// The initial calls come once for each name, as if each had just changed. Removal takes
// UnregisterCallbacks with the same aNames pointer and an exact match.
bqresult Preferences::AddChangeCallbacksForNames(PrefChangeCallback aCallback,
                                                 const char* const* aNames, void* aData) {
  bqresult rv = RegisterCallbacks(aCallback, aNames, aData, CallbackMatch::Exact);
  if (BQ_SUCCEEDED(rv)) {
    for (const char* const* name = aNames; *name; ++name) {
      aCallback(*name, aData);
    }
  }
  return rv;
}

// Every argument must equal its counterpart at registration, with the domain compared by text.
// Duplicates go together: after two equal registrations, one call removes both.
bqresult Preferences::UnregisterCallback(PrefChangeCallback aCallback, const bqACString& aDomain,
                                         void* aData, CallbackMatch aMatch) {
  RemovalState state = StoreStateForRemoval();
  if (state != RemovalState::Ready) {
    return state == RemovalState::ShutDown ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
  }
  return RemoveMatchingNodes([&](const ChangeCallbackNode& aNode) {
    return !aNode.IsList() && aNode.mFunc == aCallback && aNode.mData == aData &&
           aNode.MatchKind() == aMatch && aNode.mDomain.EqualsString(aDomain);
  });
}

// The list is compared by address, so another array with the same names does not match.
bqresult Preferences::UnregisterCallbacks(PrefChangeCallback aCallback, const char* const* aNames,
                                          void* aData, CallbackMatch aMatch) {
  RemovalState state = StoreStateForRemoval();
  if (state != RemovalState::Ready) {
    return state == RemovalState::ShutDown ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
  }
  return RemoveMatchingNodes([&](const ChangeCallbackNode& aNode) {
    return aNode.IsList() && aNode.mFunc == aCallback && aNode.mData == aData &&
           aNode.MatchKind() == aMatch && aNode.mList == aNames;
  });
}

// ---- Content-process access -----------------------------------------------------------------

void ContentProcessPrefAccessCheck(const PrefRecord& aRecord) {
  if (aRecord.IsSanitized()) {
    ReportWithheldPrefRead(aRecord.Name());
  }
}

// Until this is set, reads of missing or typeless names are not treated as withheld.
void SetContentProcessPrefsAreInited(bool aInited) { gContentProcessPrefsAreInited = aInited; }

bool EnforceBlocklistedPrefs() { return gEnforceBlocklistedPrefs != 0; }
bool OmitBlocklistedPrefValues() { return gOmitBlocklistedPrefValues != 0; }

// Reads the preference afresh, so the initial call at registration and later notifications work
// alike, and a removed preference brings back the built-in default. Registration with exact
// matching keeps other names out.
void OnBlocklistSwitchChanged(const char* aPrefName, void*) {
  // The switches follow their preferences' values as the store answers them (the built-in
  // defaults are false for enforcing and true for omitting).
  if (strcmp(aPrefName, kEnforceSwitchPref) == 0) {
    gEnforceBlocklistedPrefs = Preferences::GetBoolOr(kEnforceSwitchPref, false) ? 1 : 0;
  } else if (strcmp(aPrefName, kOmitSwitchPref) == 0) {
    gOmitBlocklistedPrefValues = Preferences::GetBoolOr(kOmitSwitchPref, true) ? 1 : 0;
  } else {
    HLV_CRASH("Unknown pref passed to callback");
  }
}

// AddChangeCallbackForName also calls back at once, so both switches follow their preferences by
// the time this succeeds.
bqresult RegisterBlocklistSwitchCallbacks() {
  bqresult rv = Preferences::AddChangeCallbackForName(OnBlocklistSwitchChanged,
                                                      bqDependentCString(kEnforceSwitchPref),
                                                      nullptr, CallbackMatch::Exact);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return Preferences::AddChangeCallbackForName(
      OnBlocklistSwitchChanged, bqDependentCString(kOmitSwitchPref), nullptr, CallbackMatch::Exact);
}

// ---- Enumeration ----------------------------------------------------------------------------

PrefEnumerator::PrefEnumerator(const PrefTable& aTable)
    : mTable(aTable),
      mMap(SharedPrefMapForLookups()),
      mEnd(aTable.SlotCount()),
      mMapCount(mMap ? mMap->Count() : 0) {
  // Positions below mEnd are table slots, and the mMapCount positions after them are map entries:
  // with 4096 slots, position 4100 is map entry 4. The table must not change during the walk,
  // since insertions and removals move slots.
  SkipHidden();
}

// To be called only before the walk has ended; past the last map entry the position refers to
// nothing.
FoundPref PrefEnumerator::Current() const {
  return mIndex < mEnd ? FoundPref(mTable.SlotRecord(mIndex)) : FoundPref(mMap, mIndex - mEnd);
}

void PrefEnumerator::Next() {
  ++mIndex;
  SkipHidden();
}

// The first loop stops at a typed record, and the second runs only once the slots are used up. As
// it drops entries whose name the table holds, each visible name comes up once.
void PrefEnumerator::SkipHidden() {
  // The hash is tested first, because only a live slot has a record whose type can be read.
  while (mIndex < mEnd &&
         (!PrefTable::IsLiveHash(mTable.SlotHash(mIndex)) || !mTable.SlotRecord(mIndex) ||
          mTable.SlotRecord(mIndex)->Type() == PrefType::None)) {
    ++mIndex;
  }
  // Map entries that a record hides (placeholders included) or that iteration skips.
  while (mIndex >= mEnd && mIndex < mEnd + mMapCount) {
    const uint32_t entry = mIndex - mEnd;
    if (!mMap->IsSkippedByIterationAt(entry) && mMap->TypeAt(entry) != PrefType::None &&
        !mTable.Lookup(mMap->NameAt(entry).data())) {
      break;
    }
    ++mIndex;
  }
}

// ---- Preference files -----------------------------------------------------------------------

void OnParsedPref(const char* aPrefName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
                  bool aIsSticky, bool aIsLocked) {
  size_t aLength = strlen(aPrefName);
  constexpr size_t kMax = 0x7FFFFFFE;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // A definition the store refuses (another type, a late write) leaves the rest of the file
  // loading.
  (void)pref_SetPref(aPrefName, aType, aKind, aValue, aIsSticky, aIsLocked, true);
}

// Every error is printed, the console gets it only once the component manager exists, and
// telemetry gets only the message from aStaticMsgOffset on. With an offset of 10 the first ten
// characters stay out of telemetry.
void OnParseError(const char* aFullMsg, uint32_t aStaticMsgOffset) {
  if (bqComponentManager::gComponentManager) {
    bqCOMPtr<bqIConsoleService> console;
    if (BQ_SUCCEEDED(CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console)))) {
      bqString text;
      if (!AppendUtf8AsUtf16(text, aFullMsg, strlen(aFullMsg), 0)) {
        // One UTF-8 byte yields at most one 2-byte UTF-16 unit, so twice the length bounds the
        // size that could not be allocated.
        halvane::AbortOnOutOfMemory(strlen(aFullMsg) * 2);
      }
      // The console keeps what it can; a message it drops is still printed below.
      (void)console->LogStringMessage(text.get());
    }
  }
  bool expected = false;
  // The exchange succeeds for a single caller, even when two threads meet an error at the same
  // moment.
  if (sReportedFirstParseError.compare_exchange_strong(expected, true)) {
    HLV_RELEASE_ASSERT(aStaticMsgOffset < strlen(aFullMsg));
    GetPrefsTelemetryHooks().setFirstParseError(aFullMsg + aStaticMsgOffset);
  }
  printf_stderr("%s\n", aFullMsg);
}

// Puts the greater name first by comparing right against left: "b.js" comes before "a.js". When
// one name begins with the other, the longer one comes first.
int32_t CompareLeafNamesDescending(bqIFile* aLeft, bqIFile* aRight) {
  bqCString left;
  bqCString right;
  // A name that cannot be read sorts as empty.
  (void)aLeft->GetNativeLeafName(left);
  (void)aRight->GetNativeLeafName(right);
  uint32_t common = std::min(left.Length(), right.Length());
  int result = memcmp(right.get(), left.get(), common);
  if (result != 0) {
    return result < 0 ? -1 : 1;
  }
  return right.Length() == left.Length() ? 0 : (right.Length() < left.Length() ? -1 : 1);
}

// An error result does not mean that nothing was stored: definitions already handed to
// OnParsedPref are not taken back.
bqresult ParsePrefsFromText(const char* aPath, PrefValueKind aKind, const char* aText,
                            size_t aLength) {
  return pref_file_parse(aPath, aKind, aText, aLength, OnParsedPref, OnParseError)
             ? BQ_OK
             : BQ_ERROR_FILE_CORRUPTED;
}
