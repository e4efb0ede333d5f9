// The happy-eyeballs racer's profiler markers, the parts that do not need the profiler: the three
// marker records and their payload bytes (fields in declared order, little-endian, strings as a
// 64-bit length and their bytes, enumerations as 32 bits, bools as one byte), the properties each
// payload is written as, the marker gate over the profiler's feature word, and the process-wide
// registry that gives each marker type its one-byte tag. Adding markers to a profile waits for
// the profiler. Any thread.
#ifndef VAZAZAR_PROTOCOL_HTTP_HAPPY_EYEBALLS_GLUE_HAPPYEYEBALLSMARKERS_H_
#define VAZAZAR_PROTOCOL_HTTP_HAPPY_EYEBALLS_GLUE_HAPPYEYEBALLSMARKERS_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::net::happyeyeballs {

enum class MarkerOutcome : uint32_t { Success = 0, Failure = 1, Cancelled = 2 };
enum class MarkerIpVersion : uint32_t { V4 = 0, V6 = 1 };

struct LifetimeMarker {
  uint64_t flow = 0;
  std::string origin;
  std::string ip_preference;
  std::string alt_svc;
  std::string http_versions;
  bool ech_enabled = false;
};

struct ConnectionMarker {
  uint64_t flow = 0;
  std::string origin;
  MarkerOutcome outcome = MarkerOutcome::Success;
  std::string http_version;
  MarkerIpVersion ip_version = MarkerIpVersion::V4;
  bool has_ech = false;
  std::string address;
};

struct DnsMarker {
  uint64_t flow = 0;
  std::string origin;
  std::string record_type;
  MarkerOutcome outcome = MarkerOutcome::Success;
  std::string response;
};

// A payload: up to 64 bytes inline, longer ones on the heap.
class MarkerPayload {
 public:
  void Append(const void* aBytes, size_t aLength);
  std::span<const uint8_t> Bytes() const;
  bool OnHeap() const { return mLength > kInline; }

 private:
  static constexpr size_t kInline = 64;
  std::array<uint8_t, kInline> mInline{};
  std::vector<uint8_t> mHeap;
  size_t mLength = 0;
};

void SerializeMarker(const LifetimeMarker& aMarker, MarkerPayload& aPayload);
void SerializeMarker(const ConnectionMarker& aMarker, MarkerPayload& aPayload);
void SerializeMarker(const DnsMarker& aMarker, MarkerPayload& aPayload);

// The properties a stored payload is written as, through the profiler's JSON writer.
class MarkerJSONWriter {
 public:
  virtual void StringProperty(std::string_view aName, std::string_view aValue) = 0;
  virtual void UniqueStringProperty(std::string_view aName, std::string_view aValue) = 0;
  virtual void BoolProperty(std::string_view aName, bool aValue) = 0;

 protected:
  ~MarkerJSONWriter() = default;
};

// Each reads the payload back (a short payload, an enumeration out of range or a bool byte other
// than 0 or 1 stops the process) and writes its properties in the profile's order.
void WriteLifetimeMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter);
void WriteConnectionMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter);
void WriteDnsMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter);

// The flow identifier as 16 lower-case hexadecimal digits.
std::string FlowText(uint64_t aFlow);

// Whether a marker is recorded: the feature word (as a signed number) at most -0x40000001 with
// the thread registered with feature mask 4, or bit 0x10000000 or 0x08000000 set.
bool MarkerGateOpen(uint32_t aFeatureWord, bool aThreadHasMarkerFeature);

// The functions of a companion marker type (its schema builder joins them with the profiler's
// schema interface).
struct CompanionMarkerTypeFunctions {
  std::string_view (*mName)();
  void (*mWriteJSON)(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter);
};
// A marker type's identity: 128 bits unique to the type.
struct MarkerTypeId {
  uint64_t mHigh;
  uint64_t mLow;
  bool operator<(const MarkerTypeId& aOther) const {
    return mHigh != aOther.mHigh ? mHigh < aOther.mHigh : mLow < aOther.mLow;
  }
};

// The type's tag (1 to 255, in order of first use), registering it on first use. More than 255
// types stop the process.
uint8_t CompanionMarkerTag(const MarkerTypeId& aType,
                           const CompanionMarkerTypeFunctions& aFunctions);
// The functions registered under aTag; null members for a tag never given out.
CompanionMarkerTypeFunctions CompanionMarkerFunctions(uint8_t aTag);

inline constexpr MarkerTypeId kLifetimeMarkerType = {0x6c69666574696d65, 0x4865796573000001};
inline constexpr MarkerTypeId kConnectionMarkerType = {0x636f6e6e65637469, 0x4865796573000002};
inline constexpr MarkerTypeId kDnsMarkerType = {0x646e736d61726b65, 0x4865796573000003};
extern const CompanionMarkerTypeFunctions kLifetimeMarkerFunctions;
extern const CompanionMarkerTypeFunctions kConnectionMarkerFunctions;
extern const CompanionMarkerTypeFunctions kDnsMarkerFunctions;

}  // namespace halvane::net::happyeyeballs

#endif  // VAZAZAR_PROTOCOL_HTTP_HAPPY_EYEBALLS_GLUE_HAPPYEYEBALLSMARKERS_H_
