/*
 * Turns marker records into flat bytes and later turns those bytes into named properties, with a
 * registry mapping each marker type to a small tag. SerializeMarker appends a record's fields to a
 * MarkerPayload, and the matching Write...JSON function reads them back through PayloadReader in
 * the same order. Nothing in the bytes names the fields, so each such pair has to change together.
 * CompanionMarkerTag hands out tags and CompanionMarkerFunctions finds the functions again from a
 * tag; both share one locked registry.
 */
#include "vazazar/protocol/http/happy_eyeballs_glue/HappyEyeballsMarkers.h"

#include <string.h>

#include <map>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::net::happyeyeballs {

namespace {

// Shifting rather than copying memory makes the byte order the same on every host, and
// PayloadReader::U64 undoes it: 0x1A2B is stored as 2b 1a and six zero bytes.
void PutU64(MarkerPayload& aOut, uint64_t aValue) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(aValue >> (8 * i));
  aOut.Append(bytes, 8);
}
void PutU32(MarkerPayload& aOut, uint32_t aValue) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(aValue >> (8 * i));
  aOut.Append(bytes, 4);
}
// The length goes first so that the text may hold any byte, zero included. An empty string still
// takes eight bytes.
void PutString(MarkerPayload& aOut, const std::string& aText) {
  PutU64(aOut, aText.size());
  aOut.Append(aText.data(), aText.size());
}
void PutBool(MarkerPayload& aOut, bool aValue) {
  const uint8_t byte = aValue ? 1 : 0;
  aOut.Append(&byte, 1);
}

// Reads a payload back; every fault is an invariant violation (the payload was written here).
class PayloadReader {
 public:
  // Keeps only a view, so the payload must outlive the reader and the string views it returns.
  explicit PayloadReader(std::span<const uint8_t> aBytes) : mBytes(aBytes) {}
  uint64_t U64() {
    Need(8);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(mBytes[mPos + i]) << (8 * i);
    mPos += 8;
    return value;
  }
  uint32_t U32() {
    Need(4);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t(mBytes[mPos + i]) << (8 * i);
    mPos += 4;
    return value;
  }
  // Returns a view into the payload without copying. The length is compared as 64 bits before it
  // is narrowed to size_t, so an oversized value cannot be cut down to one that passes.
  std::string_view String() {
    const uint64_t length = U64();
    HLV_RELEASE_ASSERT(length <= mBytes.size() - mPos, "marker payload is too short");
    const std::string_view text(reinterpret_cast<const char*>(mBytes.data() + mPos),
                                size_t(length));
    mPos += size_t(length);
    return text;
  }
  bool Bool() {
    Need(1);
    const uint8_t byte = mBytes[mPos++];
    HLV_RELEASE_ASSERT(byte <= 1, "marker payload holds an invalid bool");
    return byte == 1;
  }
  // The range check has to come before the cast; it must grow with MarkerOutcome, or payloads with
  // a new value will stop the process.
  MarkerOutcome Outcome() {
    const uint32_t value = U32();
    HLV_RELEASE_ASSERT(value <= 2, "marker payload holds an invalid outcome");
    return MarkerOutcome(value);
  }
  MarkerIpVersion IpVersion() {
    const uint32_t value = U32();
    HLV_RELEASE_ASSERT(value <= 1, "marker payload holds an invalid IP version");
    return MarkerIpVersion(value);
  }

 private:
  // Compares with the bytes left instead of adding to mPos, which could overflow. The subtraction
  // cannot wrap because mPos moves only after a check has passed and so stays at or below the
  // size.
  void Need(size_t aCount) {
    HLV_RELEASE_ASSERT(aCount <= mBytes.size() - mPos, "marker payload is too short");
  }
  std::span<const uint8_t> mBytes;
  size_t mPos = 0;
};

std::string_view OutcomeText(MarkerOutcome aOutcome) {
  switch (aOutcome) {
    case MarkerOutcome::Success:
      return "success";
    case MarkerOutcome::Failure:
      return "failure";
    case MarkerOutcome::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumeration; PayloadReader::Outcome rejects those before
  // the writers get here.
  return "failure";
}

struct Registry {
  detail::RWLockImpl mLock;  // guards mFunctions and mTags
  // The functions for a tag sit at index tag - 1, so entries may only be appended, never removed
  // or reordered.
  std::vector<CompanionMarkerTypeFunctions> mFunctions;
  std::map<MarkerTypeId, uint8_t> mTags;
};
// The registry is created on first use and never freed, so it stays usable while static objects
// are being destroyed at exit. The language makes the first call safe to race.
Registry& TheRegistry() {
  static Registry* sRegistry = new Registry();
  return *sRegistry;
}

}  // namespace

// Adds bytes inline while the total fits in 64 and otherwise in the heap vector. The length only
// grows, so a payload that has moved to the heap stays there.
void MarkerPayload::Append(const void* aBytes, size_t aLength) {
  const auto* bytes = static_cast<const uint8_t*>(aBytes);
  const size_t newLength = mLength + aLength;
  if (newLength <= kInline) {
    // An empty append may come with a null pointer, which memcpy must not be given.
    if (aLength) memcpy(mInline.data() + mLength, bytes, aLength);
  } else {
    // The first append past the limit carries the inline bytes over, so the heap copy is complete
    // by itself: 60 bytes held and 8 added give a 68-byte vector. Later appends find the vector
    // filled and skip this.
    if (mHeap.empty()) mHeap.assign(mInline.begin(), mInline.begin() + mLength);
    mHeap.insert(mHeap.end(), bytes, bytes + aLength);
  }
  mLength = newLength;
}

// The view is invalidated by a later Append, which may reallocate the vector or move the bytes to
// the heap.
std::span<const uint8_t> MarkerPayload::Bytes() const {
  return OnHeap() ? std::span<const uint8_t>(mHeap.data(), mLength)
                  : std::span<const uint8_t>(mInline.data(), mLength);
}

void SerializeMarker(const LifetimeMarker& aMarker, MarkerPayload& aPayload) {
  PutU64(aPayload, aMarker.flow);
  PutString(aPayload, aMarker.origin);
  PutString(aPayload, aMarker.ip_preference);
  PutString(aPayload, aMarker.alt_svc);
  PutString(aPayload, aMarker.http_versions);
  PutBool(aPayload, aMarker.ech_enabled);
}

void SerializeMarker(const ConnectionMarker& aMarker, MarkerPayload& aPayload) {
  PutU64(aPayload, aMarker.flow);
  PutString(aPayload, aMarker.origin);
  PutU32(aPayload, uint32_t(aMarker.outcome));
  PutString(aPayload, aMarker.http_version);
  PutU32(aPayload, uint32_t(aMarker.ip_version));
  PutBool(aPayload, aMarker.has_ech);
  PutString(aPayload, aMarker.address);
}

void SerializeMarker(const DnsMarker& aMarker, MarkerPayload& aPayload) {
  PutU64(aPayload, aMarker.flow);
  PutString(aPayload, aMarker.origin);
  PutString(aPayload, aMarker.record_type);
  PutU32(aPayload, uint32_t(aMarker.outcome));
  PutString(aPayload, aMarker.response);
}

// Fills the digits from the last to the first, four bits at a time, so small values keep their
// leading zeros: 0x1A2B gives 0000000000001a2b.
std::string FlowText(uint64_t aFlow) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, aFlow >>= 4) text[size_t(i)] = kDigits[aFlow & 0xF];
  return text;
}

// The reads follow the payload's order and all finish before the first property is written, so a
// malformed payload stops the process with no partial output. The flow is read first but written
// last.
void WriteLifetimeMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter) {
  PayloadReader reader(aPayload);
  const uint64_t flow = reader.U64();
  const std::string_view origin = reader.String();
  const std::string_view preference = reader.String();
  const std::string_view altSvc = reader.String();
  const std::string_view versions = reader.String();
  const bool ech = reader.Bool();
  aWriter.StringProperty("origin", origin);
  aWriter.UniqueStringProperty("ip_preference", preference);
  aWriter.UniqueStringProperty("alt_svc", altSvc);
  aWriter.UniqueStringProperty("http_versions", versions);
  aWriter.BoolProperty("ech_enabled", ech);
  aWriter.UniqueStringProperty("flow", FlowText(flow));
}

// The output order differs from the payload order: the address is stored after the ECH bool but
// written before it. Reordering the reads to match the output would misread the bytes.
void WriteConnectionMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter) {
  PayloadReader reader(aPayload);
  const uint64_t flow = reader.U64();
  const std::string_view origin = reader.String();
  const MarkerOutcome outcome = reader.Outcome();
  const std::string_view version = reader.String();
  const MarkerIpVersion ip = reader.IpVersion();
  const bool ech = reader.Bool();
  const std::string_view address = reader.String();
  aWriter.StringProperty("origin", origin);
  aWriter.UniqueStringProperty("outcome", OutcomeText(outcome));
  aWriter.UniqueStringProperty("http_version", version);
  aWriter.UniqueStringProperty("ip_version", ip == MarkerIpVersion::V6 ? "v6" : "v4");
  aWriter.StringProperty("address", address);
  aWriter.BoolProperty("has_ech", ech);
  aWriter.UniqueStringProperty("flow", FlowText(flow));
}

void WriteDnsMarkerJSON(std::span<const uint8_t> aPayload, MarkerJSONWriter& aWriter) {
  PayloadReader reader(aPayload);
  const uint64_t flow = reader.U64();
  const std::string_view origin = reader.String();
  const std::string_view recordType = reader.String();
  const MarkerOutcome outcome = reader.Outcome();
  const std::string_view response = reader.String();
  aWriter.StringProperty("origin", origin);
  aWriter.UniqueStringProperty("record_type", recordType);
  aWriter.UniqueStringProperty("outcome", OutcomeText(outcome));
  aWriter.StringProperty("response", response);
  aWriter.UniqueStringProperty("flow", FlowText(flow));
}

bool MarkerGateOpen(uint32_t aFeatureWord, bool aThreadHasMarkerFeature) {
  // As a signed number this holds for 0x80000000 to 0xBFFFFFFF, that is, top bit set and the next
  // one clear. 0xC0000000 is -0x40000000, just above the limit, and fails.
  if (int32_t(aFeatureWord) <= -0x40000001 && aThreadHasMarkerFeature) {
    return true;
  }
  return (aFeatureWord & 0x10000000u) || (aFeatureWord & 0x08000000u);
}

// Lookup and insertion happen under one write lock, so two threads registering the same type get
// the same tag. For a type already known, aFunctions is ignored and the first registration stands.
uint8_t CompanionMarkerTag(const MarkerTypeId& aType,
                           const CompanionMarkerTypeFunctions& aFunctions) {
  Registry& registry = TheRegistry();
  registry.mLock.writeLock();
  auto it = registry.mTags.find(aType);
  if (it != registry.mTags.end()) {
    const uint8_t tag = it->second;
    registry.mLock.writeUnlock();
    return tag;
  }
  const size_t count = registry.mFunctions.size();
  // Tags start at 1 and must fit in a byte: with 254 types held the next gets 255, and with 255
  // held there is none left. Tag 0 stays free to mean no type.
  if (count >= 255) {
    registry.mLock.writeUnlock();
    HLV_CRASH("Too many companion marker types");
  }
  const uint8_t tag = uint8_t(count + 1);
  registry.mTags.emplace(aType, tag);
  registry.mFunctions.push_back(aFunctions);
  registry.mLock.writeUnlock();
  return tag;
}

// Returns a copy made under the lock, because a registration on another thread may reallocate the
// vector and leave a reference dangling.
CompanionMarkerTypeFunctions CompanionMarkerFunctions(uint8_t aTag) {
  Registry& registry = TheRegistry();
  registry.mLock.readLock();
  CompanionMarkerTypeFunctions functions{nullptr, nullptr};
  if (aTag >= 1 && aTag <= registry.mFunctions.size()) {
    functions = registry.mFunctions[aTag - 1];
  }
  registry.mLock.readUnlock();
  return functions;
}

// These constants are visible to other files only because the header declares them extern first; a
// const object at namespace scope is otherwise local to its file.
const CompanionMarkerTypeFunctions kLifetimeMarkerFunctions = {
    [] { return std::string_view("HappyEyeballsLifetimeMarker"); }, WriteLifetimeMarkerJSON};
const CompanionMarkerTypeFunctions kConnectionMarkerFunctions = {
    [] { return std::string_view("HappyEyeballsConnectionMarker"); }, WriteConnectionMarkerJSON};
const CompanionMarkerTypeFunctions kDnsMarkerFunctions = {
    [] { return std::string_view("HappyEyeballsDnsMarker"); }, WriteDnsMarkerJSON};

}  // namespace halvane::net::happyeyeballs
