// Hang annotations: name and value pairs that a hang monitor asks its annotators for when it
// records a hang of the main thread. Filled on the thread that hangs' monitor.
#ifndef TOOLKIT_COMPONENTS_STARTUP_HANGANNOTATIONS_H_
#define TOOLKIT_COMPONENTS_STARTUP_HANGANNOTATIONS_H_

#include <utility>
#include <vector>

#include "kelcom/strings/bqString.h"

namespace halvane {

class HangAnnotations {
 public:
  void AddAnnotation(const char* aName, const char* aValue) {
    mEntries.emplace_back(bqCString(aName), bqCString(aValue));
  }
  const std::vector<std::pair<bqCString, bqCString>>& Entries() const { return mEntries; }

 private:
  std::vector<std::pair<bqCString, bqCString>> mEntries;
};

// One operation: add this component's annotations of the moment.
class HangAnnotator {
 public:
  virtual void AnnotateHang(HangAnnotations& aAnnotations) = 0;

 protected:
  ~HangAnnotator() = default;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_STARTUP_HANGANNOTATIONS_H_
