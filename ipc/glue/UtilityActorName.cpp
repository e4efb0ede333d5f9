/*
 * Translates utility actor names between their enum value and text, and picks the name for the
 * media service of the running utility process. Both text tables are indexed by the enum's number,
 * so a new value needs an entry at the same position in each and a larger kUtilityActorNameCount.
 */
#include "ipc/glue/UtilityActorName.h"

#include "ipc/glue/UtilityProcessChild.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

constexpr std::string_view kNames[kUtilityActorNameCount] = {
    "unknown",          "audioDecoder_Generic", "audioDecoder_AppleMedia",
    "audioDecoder_WMF", "mfMediaEngineCDM",     "jSOracle",
    "windowsUtils",     "windowsFileDialog",    "pkcs11Module",
};

}  // namespace

std::string_view UtilityActorNameText(UtilityActorName aName) {
  // A value past the table falls back to entry 0, "unknown".
  return kNames[size_t(aName) < kUtilityActorNameCount ? size_t(aName) : 0];
}

std::optional<UtilityActorName> UtilityActorNameFromString(std::string_view aText) {
  for (size_t i = 0; i < kUtilityActorNameCount; ++i) {
    // The text "unknown" matches entry 0 and gives Unknown, not an empty result.
    if (aText == kNames[i]) return UtilityActorName(i);
  }
  return std::nullopt;
}

const char* UtilityActorProcessInfoName(uint32_t aValue) {
  static const char* const kInfoNames[] = {
      "unknown",           "audio-decoder-generic", "audio-decoder-applemedia",
      "audio-decoder-wmf", "mf-media-engine",       "js-oracle",
      "windows-utils",     "windows-file-dialog",   "pkcs11-module",
  };
  return aValue < kUtilityActorNameCount ? kInfoNames[aValue] : "unknown";
}

bqCString GetActorName() {
  RefPtr<UtilityProcessChild> child = UtilityProcessChild::Get();
  HLV_RELEASE_ASSERT(child);
  UtilityActorName name = UtilityActorName::Unknown;
  // Sandboxing kinds are numbered differently from actor names: kind 1 gives AudioDecoder_WMF,
  // whose value is 3.
  switch (child->SandboxingKind()) {
    case 0:
      name = UtilityActorName::AudioDecoder_Generic;
      break;
    case 1:
      name = UtilityActorName::AudioDecoder_WMF;
      break;
    case 2:
      name = UtilityActorName::MfMediaEngineCDM;
      break;
    default:
      HLV_CRASH("Unexpected mSandbox for GetActorName()");
  }
  std::string_view text = UtilityActorNameText(name);
  bqCString result;
  result.AssignChars(text.data(), text.size());
  return result;
}

}  // namespace halvane::ipc
