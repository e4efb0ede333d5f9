// The application-data record and the reader of "application.ini" / "override.ini".
#include "toolkit/vre/EngineAppData.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqINIParser.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/win/winnls.h"

namespace halvane {

// Null until it is set, so readers must check it, as the downgrade ping does.
EngineAppData* gEngineAppData = nullptr;

namespace {

// Ties an INI section and key to the field that receives the value, so one loop can read them all.
struct StringKey {
  const char* mSection;
  const char* mKey;
  char* EngineAppData::*mField;
};

// In the order they are read.
const StringKey kStringKeys[] = {
    {"App", "Vendor", &EngineAppData::vendor},
    {"App", "Name", &EngineAppData::name},
    {"App", "RemotingName", &EngineAppData::remotingName},
    {"App", "Version", &EngineAppData::version},
    {"App", "BuildID", &EngineAppData::buildID},
    {"App", "ID", &EngineAppData::ID},
    {"App", "Copyright", &EngineAppData::copyright},
    {"App", "Profile", &EngineAppData::profile},
    {"App", "UAName", &EngineAppData::UAName},
    {"Ostrel", "MinVersion", &EngineAppData::minVersion},
    {"Ostrel", "MaxVersion", &EngineAppData::maxVersion},
    {"Mayday", "ServerURL", &EngineAppData::crashServerURL},
    {"AppUpdate", "URL", &EngineAppData::updateURL},
};

// Ties an INI key to a single bit of the record's flags.
struct FlagKey {
  const char* mSection;
  const char* mKey;
  uint32_t mBit;
};

const FlagKey kFlagKeys[] = {
    {"VRE", "EnableProfileMigrator", EngineAppData::kEnableProfileMigrator},
    {"Mayday", "Enabled", EngineAppData::kEnableCrashReporter},
};

// Every string field the record owns, with its compiled-in counterpart.
struct CopiedString {
  char* EngineAppData::*mField;
  const char* StaticEngineAppData::*mSource;
};

// Both the destructor and CopyFrom walk this table, so an owned string missing here would be
// neither freed nor copied. sourceURL is listed here but not in kStringKeys, so an INI file cannot
// change it.
const CopiedString kCopiedStrings[] = {
    {&EngineAppData::vendor, &StaticEngineAppData::vendor},
    {&EngineAppData::name, &StaticEngineAppData::name},
    {&EngineAppData::remotingName, &StaticEngineAppData::remotingName},
    {&EngineAppData::version, &StaticEngineAppData::version},
    {&EngineAppData::buildID, &StaticEngineAppData::buildID},
    {&EngineAppData::ID, &StaticEngineAppData::ID},
    {&EngineAppData::copyright, &StaticEngineAppData::copyright},
    {&EngineAppData::minVersion, &StaticEngineAppData::minVersion},
    {&EngineAppData::maxVersion, &StaticEngineAppData::maxVersion},
    {&EngineAppData::crashServerURL, &StaticEngineAppData::crashServerURL},
    {&EngineAppData::profile, &StaticEngineAppData::profile},
    {&EngineAppData::UAName, &StaticEngineAppData::UAName},
    {&EngineAppData::sourceURL, &StaticEngineAppData::sourceURL},
    {&EngineAppData::updateURL, &StaticEngineAppData::updateURL},
};

void ReadFlag(bqINIParser_internal& aParser, const FlagKey& aKey, uint32_t& aFlags) {
  // Just large enough for "false" and its terminator.
  char buffer[6];
  bqresult rv = aParser.GetValueInto(aKey.mSection, aKey.mKey, buffer, sizeof(buffer));
  // A value too long for the buffer still counts by its first character.
  if (BQ_FAILED(rv) && rv != BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA) return;
  // Only the first character decides: "1", "true" and "T" set the bit, "0" and "false" clear it.
  // Anything else, such as "yes" or an empty value, leaves the bit as it was.
  switch (buffer[0]) {
    case '1':
    case 't':
    case 'T':
      aFlags |= aKey.mBit;
      break;
    case '0':
    case 'f':
    case 'F':
      aFlags &= ~aKey.mBit;
      break;
    default:
      break;
  }
}

}  // namespace

EngineAppData::~EngineAppData() {
  for (const CopiedString& string : kCopiedStrings) {
    // The fields must be null or heap strings such as SetAppDataString stores; free accepts null.
    free(this->*string.mField);
  }
}

void EngineAppData::CopyFrom(const StaticEngineAppData& aData) {
  for (const CopiedString& string : kCopiedStrings) {
    // Frees whatever the field held before, so the record can be filled again; a null source makes
    // the field null.
    SetAppDataString(&(this->*string.mField), aData.*string.mSource);
  }
  // Replaces all the flags at once, whereas ReadFlag changes one bit at a time.
  flags = aData.flags;
}

void SetAppDataString(char** aField, const char* aValue) {
  // Copied before the old text is freed, so aValue may point into the field's current string.
  char* copy = aValue ? hlv_xstrdup(aValue) : nullptr;
  free(*aField);
  *aField = copy;
}

bqresult ReadEngineAppData(bqIFile* aFile, EngineAppData& aAppData) {
  if (!aFile) return BQ_ERROR_INVALID_ARG;
  bqString path;
  BQ_TRY(aFile->GetPath(path));
  bqINIParser_internal parser;
  bqresult rv = parser.ParseFile(path.get());
  // Nothing has been stored yet, so a file that cannot be parsed leaves the record unchanged.
  if (BQ_FAILED(rv)) return rv;
  for (const StringKey& key : kStringKeys) {
    bqCString value;
    // A key the file lacks keeps its present value, so a second file read into the same record
    // overrides only what it names.
    if (BQ_SUCCEEDED(parser.GetValue(key.mSection, key.mKey, value))) {
      SetAppDataString(&(aAppData.*key.mField), value.get());
    }
  }
  for (const FlagKey& key : kFlagKeys) ReadFlag(parser, key, aAppData.flags);
  return BQ_OK;
}

bqCOMPtr<bqIFile> FileFromEnvironment(const char* aVariable) {
  const char* value = getenv(aVariable);
  // A variable set to nothing is treated like one that is not set.
  if (!value || !*value) return nullptr;
  WCHAR path[MAX_PATH];
  // With a length of -1 the terminator is converted and counted too: "C:\x" gives 5 units, of
  // which 4 are kept below. The longest path that fits is MAX_PATH - 1 units.
  int units = MultiByteToWideChar(CP_ACP, 0, value, -1, path, MAX_PATH);
  // Zero when the path (with its terminator) does not fit.
  if (units <= 1) return nullptr;
  bqString text;
  text.AssignChars(path, size_t(units - 1));
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFile(text, getter_AddRefs(file)))) return nullptr;
  return file;
}

}  // namespace halvane
