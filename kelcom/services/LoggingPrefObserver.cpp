/*
 * Applies preferences whose names start with "logging." to the logging setup, at registration and
 * whenever one changes. Registration attaches one observer to that prefix and, in the parent
 * process, to the delayed-startup notification, then applies the preferences that already exist.
 * The store must be set through SetObservablePreferences first, since registration fails without
 * it.
 */
#include "kelcom/services/LoggingPrefObserver.h"

#include <string.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane {

namespace {

constexpr char kLoggingPrefix[] = "logging.";
constexpr char kPrefChanged[] = "bqPref:changed";
constexpr char kDelayedStartupFinished[] = "browser-delayed-startup-finished";

// A plain pointer that is not owned: the store must stay alive, or be reset to null, for as long
// as the observer may run.
ObservablePreferences* sPreferences = nullptr;

class LoggingPrefObserverImpl final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    if (strcmp(aTopic, kPrefChanged) == 0) {
      // The data carries the name of the changed preference, so null leaves nothing to apply.
      if (!aData) {
        return BQ_ERROR_INVALID_ARG;
      }
      bqCString name;
      AppendUtf16AsUtf8(name, aData, std::char_traits<char16_t>::length(aData), 0);
      LoggingPrefObserver::ApplyLoggingPref(name.get());
      return BQ_OK;
    }
    if (strcmp(aTopic, kDelayedStartupFinished) == 0) {
      if (sPreferences && sPreferences->GetBoolPref("logging.config.clear_on_startup", true)) {
        // The names are gathered before anything is cleared, so the loop does not walk a list that
        // it is changing.
        bqTArray<bqCString> names;
        sPreferences->GetNamesWithPrefix(kLoggingPrefix, &names);
        for (const bqCString& name : names) {
          sPreferences->ClearUserPref(name.get());
        }
      }
      if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
        // The observer may be gone already; there is nothing to undo.
        (void)obs->RemoveObserver(this, kDelayedStartupFinished);
      }
    }
    return BQ_OK;
  }

 private:
  ~LoggingPrefObserverImpl() = default;
};

BQ_IMPL_ISUPPORTS(LoggingPrefObserverImpl, bqIObserver)

}  // namespace

void SetObservablePreferences(ObservablePreferences* aPreferences) { sPreferences = aPreferences; }
ObservablePreferences* GetObservablePreferences() { return sPreferences; }

bqresult RegisterLoggingPrefObserver() {
  if (!sPreferences) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  RefPtr<LoggingPrefObserverImpl> observer = new LoggingPrefObserverImpl();
  bqresult rv = sPreferences->AddPrefixObserver(kLoggingPrefix, observer);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (GetDiagnosticsRuntime().isParentProcess()) {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
      // Best effort: without the registration only that notification is missed.
      (void)obs->AddObserver(observer, kDelayedStartupFinished, false);
    }
  }
  // Existing values trigger no change notification. Reading them after the observer is attached
  // leaves no gap in between.
  bqTArray<bqCString> names;
  sPreferences->GetNamesWithPrefix(kLoggingPrefix, &names);
  for (const bqCString& name : names) {
    LoggingPrefObserver::ApplyLoggingPref(name.get());
  }
  return BQ_OK;
}

bqresult LoggingPrefObserver::Register() { return RegisterLoggingPrefObserver(); }

}  // namespace halvane
