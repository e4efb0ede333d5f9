// The preference store's memory reporter ("explicit/preferences/...", and the referents of the
// root branch's observers with the preferences that have suspiciously many), and the telemetry
// default of an update channel. Main thread.
#ifndef MODULES_LIBPREF_STORE_PREFSMEMORYREPORTER_H_
#define MODULES_LIBPREF_STORE_PREFSMEMORYREPORTER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/memory/bqIMemoryReporter.h"

class PreferencesMemoryReporter final : public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS
 public:
  PreferencesMemoryReporter() = default;
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

 private:
  ~PreferencesMemoryReporter() = default;
};

// Registers a reporter, strongly held, from a task on the main thread (never during creation).
void RegisterPreferencesReporterLater();
// Whether telemetry is on by default for aChannel ("release" asks "app.update.channel").
bool TelemetryDefaultForChannel(const char* aChannel);
// Sets and locks the default of "toolkit.telemetry.enabled" for aChannel.
void SetTelemetryDefaultForChannel(const char* aChannel);

#endif  // MODULES_LIBPREF_STORE_PREFSMEMORYREPORTER_H_
