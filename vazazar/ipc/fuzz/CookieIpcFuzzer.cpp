// The readers of the cookie protocol's message payloads. Input: [message selector][payload]; the
// selector picks one of the protocol's messages, whose fields are read in order as its receiver
// reads them. A read gives a record or a payload error, never a stop of the process; a record
// that reads writes bytes that read back to the same record.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/PCookieService.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using halvane::net::wire::CookieStruct;
using halvane::net::wire::CookieStructTable;
using Attrs = halvane::permissions::OriginAttributes;
using URI = std::optional<halvane::ipc::URIParams>;

template <class... T>
void ReadFields(IPC::MessageReader& aReader) {
  (void)(IPC::ReadParam<T>(&aReader).mOk && ...);  // stops at the first field that fails
}

template <class T>
void RoundTrip(const std::vector<uint8_t>& aPayload, IPC::testing::ReportCollector& aReports) {
  std::unique_ptr<IPC::Message> message(IPC::testing::MessageWithPayload(aPayload));
  IPC::MessageReader reader(*message, aReports.Actor());
  IPC::ReadResult<T> read = IPC::ReadParam<T>(&reader);
  if (!read.mOk) return;
  IPC::Message again(0, 1);
  IPC::MessageWriter writer(again);
  IPC::WriteParam(&writer, read.mValue);
  std::unique_ptr<IPC::Message> copy(
      IPC::testing::MessageWithPayload(IPC::testing::Payload(again)));
  IPC::MessageReader rereader(*copy, aReports.Actor());
  IPC::ReadResult<T> reread = IPC::ReadParam<T>(&rereader);
  HLV_RELEASE_ASSERT(reread.mOk && reread.mValue == read.mValue,
                     "a cookie record does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sLogging = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sLogging;
  if (aSize < 1 || aSize > 65536) return 0;
  const std::vector<uint8_t> payload(aData + 1, aData + aSize);
  IPC::testing::ReportCollector reports;
  std::unique_ptr<IPC::Message> message(IPC::testing::MessageWithPayload(payload));
  IPC::MessageReader reader(*message, reports.Actor());
  switch (aData[0] % 8) {
    case 0:
      ReadFields<bqCString, Attrs, URI, bool, std::vector<CookieStruct>>(reader);
      break;
    case 1:
      ReadFields<URI, bool, bool, bool, bool, uint32_t, bool, bool, bool, std::vector<Attrs>>(
          reader);
      break;
    case 2:
      ReadFields<bool, std::vector<CookieStructTable>>(reader);
      break;
    case 3:
      ReadFields<std::vector<CookieStructTable>>(reader);
      break;
    case 4:
    case 5:
      ReadFields<CookieStruct, Attrs, std::optional<bqID>>(reader);
      break;
    case 6:
      ReadFields<std::vector<CookieStruct>, std::vector<Attrs>>(reader);
      break;
    default:
      RoundTrip<CookieStruct>(payload, reports);
      break;
  }
  return 0;
}
