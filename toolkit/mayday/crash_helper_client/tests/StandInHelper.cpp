// Stands in for the crash helper program: records its command line into the file named by
// MAYDAY_HELPER_RECORD, then answers the engine's messages on the inherited pipe end until the
// engine goes away. A dump request for process id N is answered with "<directory>\N.dmp" (the
// directory of the command line, or of the last SetCrashReportPath) and,
// for N = 13, the error text "late"; N = 0 gets an empty path. A child that was registered and
// met (its pipe end received, then its process id) answers for itself: the reply it sent over its
// pipe end after its crash is passed on as it came.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "platform/win/kernel32.h"
#include "platform/win/winpal_pipe_wait.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

using namespace crash_helper;

int main(int argc, char** argv) {
  const char* recordPath = getenv("MAYDAY_HELPER_RECORD");
  if (!recordPath || argc != 7) return 2;
  FILE* record = fopen(recordPath, "w");
  if (!record) return 3;
  for (int i = 0; i < argc; ++i) fprintf(record, "arg %s\n", argv[i]);
  fflush(record);
  IPCConnector engine(reinterpret_cast<HANDLE>(uintptr_t(strtoull(argv[4], nullptr, 10))));
  std::string directory = argv[3];
  std::map<uint32_t, HANDLE> childPipes;  // by child id
  std::map<uint32_t, uint32_t> childIds;  // by process id
  auto readU32 = [](const std::vector<uint8_t>& aBody, size_t aAt) {
    return aBody[aAt] | (aBody[aAt + 1] << 8) | (aBody[aAt + 2] << 16) |
           (uint32_t(aBody[aAt + 3]) << 24);
  };
  for (;;) {
    std::vector<uint8_t> header;
    if (auto error = engine.Receive(kHeaderSize, header)) {
      if (error->mKind == PlatformError::Kind::IOError && error->mCode == 258) continue;
      fprintf(record, "ended %s\n", error->Text().c_str());
      break;
    }
    HeaderResult decoded = DecodeHeader(header);
    uint32_t bodyLength = 0;
    if (!decoded.mHeader || !decoded.mHeader->BodyLength(&bodyLength)) break;
    std::vector<uint8_t> body;
    std::vector<HANDLE> handles;
    if (engine.Receive(bodyLength, body, &handles)) break;
    fprintf(record, "message %d handles %zu\n", int(decoded.mHeader->mKind), handles.size());
    // The child's end arrives beside the message (the slot holds the engine's own value for it,
    // which means nothing here); it is kept for the child's own reply.
    if (decoded.mHeader->mKind == MessageKind::RegisterChildProcess && handles.size() == 1 &&
        body.size() >= 20) {
      childPipes[readU32(body, 16)] = handles[0];
      handles.clear();
    }
    if (decoded.mHeader->mKind == MessageKind::ProcessRendezVous && body.size() >= 25) {
      childIds[readU32(body, 17)] = readU32(body, 21);
    }
    fflush(record);
    for (HANDLE handle : handles) CloseHandle(handle);
    if (decoded.mHeader->mKind == MessageKind::SetCrashReportPath && body.size() >= 24) {
      directory.clear();
      for (size_t i = 24; i + 1 < body.size(); i += 2) directory.push_back(char(body[i]));
      continue;
    }
    if (decoded.mHeader->mKind != MessageKind::TransferMinidump || body.size() < 20) continue;
    uint32_t pid = readU32(body, 16);
    std::vector<uint8_t> payload;
    auto id = childIds.find(pid);
    auto pipe = id == childIds.end() ? childPipes.end() : childPipes.find(id->second);
    if (pipe != childPipes.end()) {
      IPCConnector child(pipe->second);
      childPipes.erase(pipe);
      std::optional<IPCError> error;
      bool readable = winpal::WaitForPipeReadable(child.Handle(), 60000);
      if (readable) error = child.ReceiveMessage(MessageKind::TransferMinidumpReply, payload);
      fprintf(record, "child %u %s\n", pid,
              !readable ? "silent"
              : error   ? error->Text().c_str()
                        : "replied");
      fflush(record);
      if (!readable || error) payload = EncodeTransferMinidumpReplyPayload(u"", "");
    } else {
      std::string path = pid ? directory + "\\" + std::to_string(pid) + ".dmp" : "";
      payload = EncodeTransferMinidumpReplyPayload(std::u16string(path.begin(), path.end()),
                                                   pid == 13 ? "late" : "");
    }
    EncodedMessage reply;
    reply.mHeader[0] = uint8_t(MessageKind::TransferMinidumpReply);
    for (int i = 0; i < 8; ++i) reply.mHeader[1 + i] = uint8_t(uint64_t(payload.size()) >> (8 * i));
    reply.mBody.assign(kBodyPrefixSize, 0);
    reply.mBody.insert(reply.mBody.end(), payload.begin(), payload.end());
    if (engine.SendMessage(reply)) break;
  }
  for (auto& [id, handle] : childPipes) CloseHandle(handle);
  fclose(record);
  return 0;
}
