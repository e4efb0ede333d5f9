/*
 * Takes the start-up summary from bytes to a checked JSON tree. The bytes are unpacked, parsed
 * strictly and then walked in place, location by location and add-on by add-on, comparing file
 * times on disk with the recorded ones. Members of the wrong kind do not fail the walk; scratch
 * objects or defaults stand in for them. An error from an add-on's path passes up through both
 * levels of the walk and ends it.
 */
#include "toolkit/addons/StartupData.h"

#include <limits>
#include <memory>

#include "kelcom/base/JsonNesting.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/encoding/Lz4Container.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane::addons {

namespace {

// Own enumerable members of a value that is an object or an array; other values have none.
// Object keys come in the tree's (sorted) order, array indices in ascending order.
template <typename F>
bqresult ForEachMember(Json::Value& aValue, F&& aCallback) {
  // The callback gets a reference into the tree and may change the value. Its first failure ends
  // the walk and is returned.
  if (aValue.isArray()) {
    for (Json::ArrayIndex i = 0; i < aValue.size(); ++i) {
      BQ_TRY(aCallback(std::to_string(i), aValue[i]));
    }
  } else if (aValue.isObject()) {
    for (const std::string& name : aValue.getMemberNames()) {
      BQ_TRY(aCallback(name, aValue[name]));
    }
  }
  return BQ_OK;
}

bool IsObjectLike(const Json::Value& aValue) { return aValue.isObject() || aValue.isArray(); }

// A member of a location or add-on that is not an object: the check works on a scratch object,
// and what it writes there is lost, as with a fresh object in script.
const Json::Value* Member(const Json::Value& aValue, const char* aName) {
  // jsoncpp's find does not accept arrays or scalars, so they are turned away here.
  if (!aValue.isObject()) {
    return nullptr;
  }
  return aValue.find(aName, aName + strlen(aName));
}

// The number 1 or the string "true" does not count.
bool IsExactlyTrue(const Json::Value& aValue, const char* aName) {
  const Json::Value* member = Member(aValue, aName);
  return member && member->isBool() && member->asBool();
}

std::string StringMember(const Json::Value& aValue, const char* aName, const char* aDefault) {
  const Json::Value* member = Member(aValue, aName);
  return member && member->isString() ? member->asString() : std::string(aDefault);
}

// Writes a member of an add-on object; the scratch object of a non-object add-on takes nothing.
void SetMember(Json::Value& aValue, const char* aName, Json::Value aNew) {
  // Arrays pass IsObjectLike but cannot take a named member.
  if (aValue.isObject()) {
    aValue[aName] = std::move(aNew);
  }
}

bqresult AddonFile(const Json::Value& aLocation, const Json::Value& aAddon, bqIFile** aFile) {
  const std::string path = StringMember(aAddon, "path", "");
  const bqCString utf8Path(path.c_str(), uint32_t(path.size()));
  // The path is tried by itself first; if that makes no file object, it is taken as relative to
  // the location's own path.
  if (BQ_SUCCEEDED(BQ_NewLocalFileFromUTF8(utf8Path, aFile))) {
    return BQ_OK;
  }
  const std::string base = StringMember(aLocation, "path", "");
  bqCOMPtr<bqIFile> file;
  BQ_TRY(BQ_NewLocalFileFromUTF8(bqCString(base.c_str(), uint32_t(base.size())),
                                 getter_AddRefs(file)));
  BQ_TRY(file->AppendRelativeNativePath(utf8Path));
  *aFile = file.forget();
  return BQ_OK;
}

// Examines one add-on; *aChanged tells whether its location needs a rescan.
bqresult UpdateAddonTime(const Json::Value& aLocation, Json::Value& aAddon, bool* aChanged) {
  *aChanged = false;
  bqCOMPtr<bqIFile> file;
  // The one failure handed to the caller; the file errors further down only mark the add-on as
  // changed.
  BQ_TRY(AddonFile(aLocation, aAddon, getter_AddRefs(file)));
  bool exists = false;
  if (BQ_FAILED(file->Exists(&exists)) || !exists) {
    // Null tells a missing file apart from one whose time could not be read, where the member is
    // left as it was.
    SetMember(aAddon, "currentModifiedTime", Json::Value(Json::nullValue));
    *aChanged = true;
    return BQ_OK;
  }
  bool isFile = false;
  // An add-on that is a single file is dated by that file, a directory by the manifest.json in it.
  // If neither gives a regular file, the add-on counts as changed.
  bqCOMPtr<bqIFile> manifest = file;
  if (BQ_FAILED(file->IsFile(&isFile)) || !isFile) {
    isFile = false;
    if (BQ_SUCCEEDED(file->Clone(getter_AddRefs(manifest))) &&
        BQ_SUCCEEDED(manifest->AppendNative(bqCString("manifest.json")))) {
      if (BQ_FAILED(manifest->IsFile(&isFile))) {
        isFile = false;
      }
    }
  }
  int64_t time = 0;
  if (!isFile || BQ_FAILED(manifest->GetLastModifiedTime(&time))) {
    *aChanged = true;
    return BQ_OK;
  }
  // Json::Int holds 32 bits: a time of 1700000000000 is above 2147483647 and becomes a double,
  // which is exact for whole numbers up to 2^53.
  if (time >= std::numeric_limits<int32_t>::min() && time <= std::numeric_limits<int32_t>::max()) {
    SetMember(aAddon, "currentModifiedTime", Json::Value(Json::Int(time)));
  } else {
    SetMember(aAddon, "currentModifiedTime", Json::Value(double(time)));
  }
  const Json::Value* recorded = Member(aAddon, "lastModifiedTime");
  // A missing or non-numeric record counts as 0. With a time of 5000, a record of 5000 means
  // unchanged, while no record compares 5000 with 0 and means changed.
  const double last = recorded && recorded->isNumeric() ? recorded->asDouble() : 0.0;
  *aChanged = double(time) != last;
  return BQ_OK;
}

}  // namespace

bool ParseJSONText(std::span<const char> aText, Json::Value& aValue, std::string& aError) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  // Lets a bare value such as 42 parse; ReadStartupDataFromBytes then refuses it with an error
  // instead of the kNotJSON state.
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["stackLimit"] = 1000;
  builder["failIfExtra"] = true;
  // With repeated keys the last one wins, as in script: {"a":1,"a":2} gives 2.
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  // A leading byte order mark is therefore a syntax error.
  builder["skipBom"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  aValue = Json::Value();
  // Measured before parsing, because jsoncpp throws when stackLimit is exceeded instead of
  // returning false.
  if (halvane::JsonNestingDepth(std::string_view(aText.data(), aText.size())) >
      halvane::kJsonMaxNesting) {
    aError = "nested too deeply";
    return false;
  }
  return reader->parse(aText.data(), aText.data() + aText.size(), &aValue, &aError);
}

bqresult CheckStartupModifications(Json::Value& aRoot) {
  return ForEachMember(aRoot, [](const std::string&, Json::Value& aLocation) -> bqresult {
    // Stands in for a location that is neither object nor array; being empty, it has no add-ons to
    // visit.
    Json::Value scratchLocation(Json::objectValue);
    Json::Value& location = IsObjectLike(aLocation) ? aLocation : scratchLocation;
    const bool check = IsExactlyTrue(location, "checkStartupModifications");
    Json::Value scratchAddons(Json::objectValue);
    Json::Value* addons = &scratchAddons;
    // isMember comes first because operator[] on a missing name would add a null "addons" to the
    // tree that is handed back.
    if (location.isObject() && location.isMember("addons") && IsObjectLike(location["addons"])) {
      addons = &location["addons"];
    }
    return ForEachMember(*addons, [&](const std::string&, Json::Value& aAddon) -> bqresult {
      Json::Value scratchAddon(Json::objectValue);
      Json::Value& addon = IsObjectLike(aAddon) ? aAddon : scratchAddon;
      if (!IsExactlyTrue(addon, "enabled")) {
        return BQ_OK;
      }
      // A missing type counts as "extension", so such an add-on is examined only when its location
      // asks for the check.
      if (!check && StringMember(addon, "type", "extension") != "locale") {
        return BQ_OK;
      }
      bool changed = false;
      BQ_TRY(UpdateAddonTime(location, addon, &changed));
      if (changed) {
        // Set but not reset here, so one changed add-on is enough and a mark already in the
        // summary stays.
        SetMember(location, "changed", Json::Value(true));
      }
      return BQ_OK;
    });
  });
}

bqresult ReadStartupDataFromBytes(std::span<const char> aBytes, StartupData& aResult) {
  aResult = StartupData();
  if (aBytes.empty()) {
    return BQ_OK;
  }
  bqTArray<uint8_t> payload;
  if (BQ_FAILED(DecodeLz4Container(aBytes, kLz4ContainerMagic, payload))) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (payload.IsEmpty()) {
    return BQ_OK;
  }
  Json::Value value;
  const std::span<const char> text(reinterpret_cast<const char*>(payload.Elements()),
                                   payload.Length());
  if (!ParseJSONText(text, value, aResult.mParseError)) {
    aResult.mState = StartupData::State::kNotJSON;
    return BQ_OK;
  }
  // Releases the text before the files are examined; the span above points into this buffer and
  // must not be used from here on.
  payload.ClearAndRelease();
  if (!IsObjectLike(value)) {
    return BQ_ERROR_UNEXPECTED;
  }
  aResult.mState = StartupData::State::kValue;
  aResult.mValue = std::move(value);
  return CheckStartupModifications(aResult.mValue);
}

}  // namespace halvane::addons
