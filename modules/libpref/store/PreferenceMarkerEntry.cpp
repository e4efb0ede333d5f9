/*
 * Encodes a preference marker into the profiler's chunked buffer and later turns the stored bytes
 * into JSON. AddPreferenceMarkerToBuffer wraps the borrowed marker in a Payload, whose Bytes and
 * Write give the entry's size and contents; StreamJSONMarkerData reads them back in the same
 * order. The type tag is obtained for that reader together with the display schema.
 */
#include "modules/libpref/store/PreferenceMarkerEntry.h"

#include <string.h>

using namespace halvane::baseprofiler;

namespace {

// The byte ahead of the optional kind: after 'M' a kind byte follows, after 'm' the type byte
// comes next.
constexpr uint8_t kKindPresent = 'M';
constexpr uint8_t kKindAbsent = 'm';

}  // namespace

MarkerSchema PreferenceMarkerType::MarkerTypeDisplay() {
  MarkerSchema schema({0, 1});
  // Each key must match a property name that StreamJSONMarkerData writes.
  schema.AddKeyLabelFormat("prefName", "Name", 3, 0);
  schema.AddKeyLabelFormat("prefKind", "Kind", 3, 0);
  schema.AddKeyLabelFormat("prefType", "Type", 3, 0);
  schema.AddKeyLabelFormat("prefValue", "Value", 3, 0);
  schema.SetTooltipLabel(
      "{marker.data.prefName}: {marker.data.prefValue} ({marker.data.prefType})");
  return schema;
}

void PreferenceMarkerType::StreamJSONMarkerData(ProfileBufferEntryReader& aReader,
                                                SpliceableJSONWriter& aWriter) {
  aWriter.StringProperty("type", "Preference");
  // The entry carries no field names, so these reads must keep the order of Payload::Write.
  const std::string name = aReader.ReadString();
  std::optional<PrefValueKind> kind;
  if (aReader.ReadByte() == kKindPresent) {
    kind = aReader.ReadByte() == 0 ? PrefValueKind::Default : PrefValueKind::User;
  }
  const uint8_t type = aReader.ReadByte();
  const std::string value = aReader.ReadString();
  aWriter.StringProperty("prefName", name);
  aWriter.StringProperty("prefKind", PreferenceMarkerKindText(kind));
  aWriter.StringProperty("prefType", PreferenceMarkerTypeText(type));
  aWriter.StringProperty("prefValue", value);
}

uint8_t PreferenceMarkerType::TypeTag() {
  // The function-local static obtains the tag once, on the first call.
  static const uint8_t sTag =
      TagForMarkerTypeFunctions(StreamJSONMarkerData, MarkerTypeName, MarkerTypeDisplay);
  return sTag;
}

// Must equal what Write emits: 2 bytes or 1 for the kind and 1 for the type, besides the two
// strings.
size_t PreferenceMarkerType::Payload::Bytes() const {
  return mPrefName.SerializedBytes() + (mPrefKind ? 2 : 1) + 1 + mPrefValue.SerializedBytes();
}

void PreferenceMarkerType::Payload::Write(ChunkedEntryWriter& aWriter) const {
  aWriter.WriteString(mPrefName);
  if (mPrefKind) {
    aWriter.WriteByte(kKindPresent);
    aWriter.WriteByte(uint8_t(*mPrefKind));
  } else {
    aWriter.WriteByte(kKindAbsent);
  }
  aWriter.WriteByte(mPrefType);
  aWriter.WriteString(mPrefValue);
}

ProfileBufferBlockIndex AddPreferenceMarkerToBuffer(ProfileChunkedBuffer& aBuffer,
                                                    const char* aMarkerName, uint32_t aCategoryPair,
                                                    const MarkerOptions& aOptions,
                                                    const PreferenceMarker& aMarker) {
  const PreferenceMarkerType::Payload payload{
      {std::string_view(aMarker.mPrefName, strlen(aMarker.mPrefName)), false},
      aMarker.mPrefKind,
      aMarker.mPrefType,
      StringViewOf(aMarker.mPrefValue)};
  return AddMarkerWithStackCapture(aBuffer, {std::string_view(aMarkerName), true}, aCategoryPair,
                                   aOptions, PreferenceMarkerType::TypeTag(), payload);
}
