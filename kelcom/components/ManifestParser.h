// "chrome.manifest" files: one directive a line ("manifest", "category", and the chrome
// registry's "content", "locale", "skin", "override", "resource"), each followed by its
// arguments and by modifiers that restrict it to an application, version, OS, ABI, process or
// background-task mode. Bad lines are reported on the console and skipped; parsing never fails
// as a whole.
#ifndef KELCOM_COMPONENTS_MANIFESTPARSER_H_
#define KELCOM_COMPONENTS_MANIFESTPARSER_H_

#include <stdint.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/strings/bqString.h"

namespace halvane::components {

// Handed to every directive handler.
struct ManifestContext {
  ManifestLocationType mType;
  FileLocation mLocation;
  bool mChromeOnly;
};

// The content flag that "contentaccessible" sets.
constexpr int kContentAccessible = 4;

// Where the parser sends the "manifest" and "category" lines it accepts. The component
// manager's sink (EngineManifestSink, bqComponentManager.h) reads the nested manifest and stores
// the entry in the category manager; a test may collect them instead.
class ManifestSink {
 public:
  // A "manifest" line: the manifest at aLocation, already made relative to the one being read.
  virtual void RegisterManifest(ManifestLocationType aType, const FileLocation& aLocation,
                                bool aChromeOnly) = 0;
  // A "category" line: the entry replaces an earlier one of the same name.
  virtual void AddCategoryEntry(const char* aCategory, const char* aEntry, const char* aValue) = 0;

 protected:
  ~ManifestSink() = default;
};

// Parses the whole text, overwriting line ends with NUL in place; the accepted "manifest" and
// "category" lines go to aSink, the chrome registry's directives to its hooks.
void ParseManifest(ManifestSink& aSink, ManifestLocationType aType, const FileLocation& aLocation,
                   char* aBuffer, bool aChromeOnly);

// Reads a whole file into aText; a failure when it cannot be opened or read.
bqresult ReadManifestFile(const bqAString& aPath, bqCString& aText);

// A plain console message.
void LogMessage(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
// A chrome-registration warning for a line of a manifest.
void LogMessageWithContext(const FileLocation& aLocation, uint32_t aLineNumber, const char* aFormat,
                           ...) __attribute__((format(printf, 3, 4)));

}  // namespace halvane::components

#endif  // KELCOM_COMPONENTS_MANIFESTPARSER_H_
