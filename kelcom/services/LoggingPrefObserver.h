// Keeps the log modules in step with the "logging." preferences. The preference service is not
// part of this library: it installs itself as ObservablePreferences, the little it has to offer
// for this, and the component manager's start-up calls RegisterLoggingPrefObserver once.
#ifndef KELCOM_SERVICES_LOGGINGPREFOBSERVER_H_
#define KELCOM_SERVICES_LOGGINGPREFOBSERVER_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

// What the logging preference observer asks of the preference service. Values themselves are
// read through the diagnostics preference hooks.
class ObservablePreferences {
 public:
  // From now on calls aObserver->Observe(null, "bqPref:changed", name) whenever a preference
  // whose name begins with aPrefix changes; the observer is held strongly.
  virtual bqresult AddPrefixObserver(const char* aPrefix, bqIObserver* aObserver) = 0;
  // The names of every existing preference that begins with aPrefix.
  virtual void GetNamesWithPrefix(const char* aPrefix, bqTArray<bqCString>* aNames) = 0;
  virtual bool GetBoolPref(const char* aName, bool aDefault) = 0;
  // Removes the user value; a change is announced as for any other.
  virtual void ClearUserPref(const char* aName) = 0;

 protected:
  ~ObservablePreferences() = default;
};

// The preference service installs itself (and null when it goes away). Main thread.
void SetObservablePreferences(ObservablePreferences* aPreferences);
ObservablePreferences* GetObservablePreferences();

// Installs the logging preference observer and applies the existing "logging." preferences.
// Without a preference service there is nothing to observe and BQ_ERROR_NOT_AVAILABLE comes back.
bqresult RegisterLoggingPrefObserver();

}  // namespace halvane

#endif  // KELCOM_SERVICES_LOGGINGPREFOBSERVER_H_
