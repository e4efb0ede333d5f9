/*
 * Looks up a MIME type for a file by its extension and holds the hooks through which file channels
 * ask for it and report that they were opened. The defaults in the seam are the built-in table and
 * a function that only notes the absent actor. LeastTypeFromFile cuts the extension out of the
 * leaf name and leaves the matching to LeastTypeFromExtension.
 */
#include "vazazar/protocol/file/FileNeighbours.h"

#include <string>
#include <string_view>

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {
namespace {

bqresult LeastTypeFromFile(bqIFile* aFile, bqACString& aType) {
  bqAutoString name;
  BQ_TRY(aFile->GetLeafName(name));
  // The last dot decides: "a.tar.gz" is looked up as "gz", and a name ending in a dot gives an
  // empty extension, which matches no row.
  const uint32_t dot = name.LastIndexOfChar(u'.');
  if (dot == bqString::kNotFound) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  std::string extension;
  for (uint32_t i = dot + 1; i < name.Length(); ++i) {
    const char16_t c = name.Data()[i];
    // Must come before the narrowing cast, which keeps only the low byte: U+0170 would become 'p',
    // and a name could falsely match "png".
    if (c > 0x7F) return BQ_ERROR_NOT_AVAILABLE;
    extension.push_back(char(c));
  }
  return LeastTypeFromExtension(extension, aType);
}

void NoParentActor(const FileChannelInfo&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content process's networking actor");
}

constinit halvane::Seam<FileHooks> sFileSeam({
    .typeFromFile = LeastTypeFromFile,
    .notifyFileChannelOpened = NoParentActor,
});

}  // namespace

bqresult LeastTypeFromExtension(std::string_view aExtension, bqACString& aType) {
  static constexpr struct {
    std::string_view mExtension;
    const char* mType;
  } kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"txt", "text/plain"},        {"text", "text/plain"},
      {"css", "text/css"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},
      {"xml", "text/xml"},          {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"wasm", "application/wasm"},
  };
  std::string lower(aExtension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  for (const auto& row : kTypes) {
    if (row.mExtension == lower) {
      aType.AssignChars(row.mType);
      return BQ_OK;
    }
  }
  return BQ_ERROR_NOT_AVAILABLE;
}

halvane::Seam<FileHooks>& FileSeam() { return sFileSeam; }

}  // namespace halvane::net
