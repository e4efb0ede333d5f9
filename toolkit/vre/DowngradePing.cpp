/*
 * Builds a telemetry document about a profile downgrade and hands it to a separate sender program.
 * BuildDowngradePing gathers preferences, application data and system facts, writes the JSON and
 * forms the submission address, filling the caller's record only once everything has succeeded.
 * SendDowngradePing then takes that record, saves the document under its id and starts the sender
 * with the address and the file's path. Both give up quietly at the first step they cannot do
 * without.
 */
#include "toolkit/vre/DowngradePing.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "kelcom/components/SmallComponents.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/io/bqIProcess.h"
#include "kelcom/memory/JSONWriter.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/VornixVersion.h"

namespace halvane {

namespace {

constexpr char kKelcomAbi[] = "x86_64-msvc";

// Both overloads only view the text, so the string must outlive the result; a null pointer reads
// as empty.
std::string_view View(const bqACString& aText) { return {aText.get(), aText.Length()}; }
std::string_view View(const char* aText) { return aText ? std::string_view(aText) : ""; }

bool NewPingId(bqCString& aId) {
  bqCOMPtr<bqIUUIDGenerator> generator;
  bqID id;
  if (BQ_FAILED(CallGetService("@halvane/uuid-generator;1", getter_AddRefs(generator))) ||
      BQ_FAILED(generator->GenerateUUIDInPlace(&id))) {
    return false;
  }
  bqID::BracedBuffer braced;
  id.FormatBracedTo(braced);
  // Starts after the opening brace and leaves out both braces, 38 characters becoming 36, because
  // the id also serves as a file name and a part of the address.
  aId.AssignChars(braced + 1, bqID::kBracedLength - 2);
  return true;
}

// "arch" and "hasWinPackageId" of the system information, when it is there.
void SystemFacts(bqCString& aArch, bool* aPackaged) {
  // This is the text "null", written to the document as a quoted string, and it stands whenever
  // the architecture cannot be read.
  aArch.AssignLiteral("null");
  *aPackaged = false;
  bqCOMPtr<bqIPropertyBag2> info;
  if (BQ_FAILED(CallGetService("@halvane/system-info;1", getter_AddRefs(info)))) return;
  bqCString arch;
  if (BQ_SUCCEEDED(info->GetPropertyAsACString(bqString(u"arch"), arch))) aArch = arch;
  (void)info->GetPropertyAsBool(bqString(u"hasWinPackageId"), aPackaged);  // stays false
}

}  // namespace

bool BuildDowngradePing(const bqACString& aLastCompatVersion, bool aHasSync, int32_t aButton,
                        uint8_t aStartupFlags, DowngradePing* aPing) {
  bqCString server, clientId, profileGroupId, channel;
  // An unset upload preference counts as off, so nothing is built without an explicit true.
  if (!Preferences::GetBoolOr("datareporting.healthreport.uploadEnabled", false) ||
      BQ_FAILED(Preferences::GetCStringInto("toolkit.telemetry.server", server)) ||
      BQ_FAILED(Preferences::GetCStringInto("toolkit.telemetry.cachedClientID", clientId)) ||
      BQ_FAILED(
          Preferences::GetCStringInto("toolkit.telemetry.cachedProfileGroupID", profileGroupId))) {
    return false;
  }
  // Asks for the preference's default value, not a user-set one. A failed read does not stop the
  // ping; the channel is then called "default".
  if (BQ_FAILED(
          Preferences::GetCStringInto("app.update.channel", channel, PrefValueKind::Default))) {
    channel.AssignLiteral("default");
  }
  bqCString id;
  if (!NewPingId(id)) return false;

  bqCString arch;
  bool packaged = false;
  SystemFacts(arch, &packaged);
  char created[32];
  // Microseconds become whole seconds, which is why the milliseconds in the format below are a
  // fixed ".000".
  const time_t now = time_t(KT_Now() / 1000000);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(created, sizeof(created), "%FT%T.000Z", &utc);

  // "<version>_<14-digit build id>/<platform build id>".
  const char* text = aLastCompatVersion.get();
  // Splits at the first underscore: "9.1_12345678901234/5" gives version "9.1" and build id
  // "12345678901234". The strnlen keeps a shorter text from being read past its end.
  const char* underscore = strchr(text, '_');
  if (!underscore) return false;
  const bqCString lastVersion(text, size_t(underscore - text));
  const bqCString lastBuildId(underscore + 1, strnlen(underscore + 1, 14));

  const EngineAppData* app = gEngineAppData;
  // Without application data these stay null; the document and the address then carry empty texts
  // in their place.
  const char* buildId = app ? app->buildID : nullptr;
  const char* name = app ? app->name : nullptr;
  const char* version = app ? app->version : nullptr;
  const char* vendor = app ? app->vendor : nullptr;

  bqCString document;
  {
    // The inner block destroys the writer, and the sink that points at document, before document
    // is used further down.
    JSONWriter writer(std::make_unique<JSONStringWriteSink>(&document));
    writer.Start();
    writer.StringProperty("type", "downgrade");
    writer.StringProperty("id", View(id));
    writer.StringProperty("creationDate", created);
    // The address repeats this 4 as its "v" parameter, so the two must change together.
    writer.IntProperty("version", 4);
    writer.StringProperty("clientId", View(clientId));
    writer.StringProperty("profileGroupId", View(profileGroupId));
    writer.StartObjectProperty("application");
    writer.StringProperty("architecture", View(arch));
    writer.StringProperty("buildId", View(buildId));
    writer.StringProperty("name", View(name));
    writer.StringProperty("version", View(version));
    writer.StringProperty("displayVersion", VORNIX_APP_VERSION);
    writer.StringProperty("vendor", View(vendor));
    writer.StringProperty("platformVersion", VORNIX_ENGINE_VERSION);
    writer.StringProperty("kelcomAbi", kKelcomAbi);
    writer.StringProperty("channel", View(channel));
    writer.EndObject();
    writer.StartObjectProperty("payload");
    writer.StringProperty("lastVersion", View(lastVersion));
    writer.StringProperty("lastBuildId", View(lastBuildId));
    writer.BoolProperty("hasSync", aHasSync);
    writer.IntProperty("button", aButton);
    writer.BoolProperty("isMSIX", packaged);
    static constexpr const char* kFlagNames[] = {
        "isBackgroundTaskModeRequested", "isBackgroundTaskMode",    "hasRestartPidParameter",
        "isRestartPidNotInteger",        "isRestartPidWaitTimeout", "isRestartPidFailure"};
    // The position in kFlagNames is the bit number, so the order of the names matters. Flags of 5
    // (binary 101) make the first and third names true; bits 6 and 7 are not reported.
    for (uint32_t bit = 0; bit < 6; ++bit) {
      writer.BoolProperty(kFlagNames[bit], (aStartupFlags >> bit) & 1);
    }
    writer.EndObject();
    writer.End();
  }

  char address[2048];
  const int length =
      snprintf(address, sizeof(address), "%s/submit/telemetry/%s/%s/%s/%s/%s/%s?v=%d", server.get(),
               id.get(), "downgrade", name ? name : "", version ? version : "", channel.get(),
               buildId ? buildId : "", 4);
  // snprintf returns the length the full text needs, so 2048 or more means it was cut short; no
  // ping is better than one with a truncated address.
  if (length < 0 || size_t(length) >= sizeof(address)) return false;

  aPing->mId = id;
  aPing->mAddress.AssignChars(address, size_t(length));
  aPing->mDocument = document;
  return true;
}

void SendDowngradePing(const DowngradePing& aPing, bqIFile* aUserAppData, bqIFile* aProgramDir,
                       bqIProcess** aSender) {
  // Cleared first, so that every early return below leaves the caller with null.
  if (aSender) *aSender = nullptr;
  bqCOMPtr<bqIFile> pending;
  if (!aUserAppData || BQ_FAILED(aUserAppData->Clone(getter_AddRefs(pending))) ||
      BQ_FAILED(pending->Append(bqDependentString(u"Pending Pings")))) {
    return;
  }
  // A directory left from an earlier ping is as good as a new one; any other failure ends the
  // attempt.
  const bqresult created = pending->Create(bqIFile::DIRECTORY_TYPE, 0755, false);
  if (BQ_FAILED(created) && created != BQ_ERROR_FILE_ALREADY_EXISTS) return;

  // Checked before the document is written, so that no file is left behind when there is no sender
  // to pick it up.
  bqCOMPtr<bqIFile> sender;
  bool senderExists = false;
  if (!aProgramDir || BQ_FAILED(aProgramDir->Clone(getter_AddRefs(sender))) ||
      BQ_FAILED(sender->Append(bqDependentString(u"beaconer.exe"))) ||
      BQ_FAILED(sender->Exists(&senderExists)) || !senderExists) {
    return;
  }
  bqCOMPtr<bqIFile> file;
  bqString path;
  if (BQ_FAILED(pending->Clone(getter_AddRefs(file))) || BQ_FAILED(file->AppendNative(aPing.mId)) ||
      BQ_FAILED(file->GetPath(path))) {
    return;
  }
  FILE* out = nullptr;
  if (BQ_FAILED(file->OpenStdioFile("w", &out)) || !out) return;
  const bool written =
      fwrite(aPing.mDocument.get(), 1, aPing.mDocument.Length(), out) == aPing.mDocument.Length();
  // fclose comes first in the condition so that the stream is closed even after a short write. Its
  // own result counts too, since buffered text may reach the disk only here.
  if (fclose(out) != 0 || !written) return;

  bqCOMPtr<bqIProcess> process;
  if (BQ_FAILED(CallCreateInstance("@halvane/process/util;1", getter_AddRefs(process))) ||
      BQ_FAILED(process->Init(sender))) {
    return;
  }
  (void)process->SetStartHidden(true);  // only a window's look
  (void)process->SetNoShell(true);      // likewise
  const bqString address16 = [&] {
    bqString wide;
    for (uint32_t i = 0; i < aPing.mAddress.Length(); ++i) {
      // Each byte becomes one UTF-16 unit. The step through uint8_t prevents sign extension: 0xE9
      // becomes 0x00E9, not 0xFFE9.
      wide.AppendChar(char16_t(uint8_t(aPing.mAddress.get()[i])));
    }
    return wide;
  }();
  // These pointers borrow from address16 and path, which both live until after Runw returns.
  const char16_t* args[] = {address16.get(), path.get()};
  if (BQ_FAILED(process->Runw(false, args, 2))) return;  // the ping stays pending
  // Hands this function's reference to the caller, who must release it; without aSender it is
  // dropped on return.
  if (aSender) *aSender = process.forget();
}

}  // namespace halvane
