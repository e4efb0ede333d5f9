// Child program of the pipe and inheritance tests; it runs on the Windows layer, so the handles
// its parent passed on are adopted before main. Its first argument picks what it does:
//   types V...     prints "V=<type name>" for each handle value V (or "V=none"), then the number
//                  of open descriptors
//   echo V         reads one line from pipe handle V and writes it back, then exits
//   signal V       sets event handle V
//   sleep MS       sleeps MS milliseconds
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"
#include "platform/win/winpal_handle_passing.h"

namespace {

HANDLE HandleArgument(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && !strcmp(argv[1], "types")) {
    for (int i = 2; i < argc; ++i) {
      alignas(8) char buffer[168];
      ULONG length = 0;
      NTSTATUS status =
          NtQueryObject(HandleArgument(argv[i]), ObjectTypeInformation, buffer, sizeof(buffer), &length);
      std::string name = "none";
      if (status == 0) {
        auto* info = reinterpret_cast<OBJECT_TYPE_INFORMATION*>(buffer);
        name.clear();
        for (USHORT c = 0; c < info->TypeName.Length / 2; ++c) {
          name.push_back(static_cast<char>(info->TypeName.Buffer[c]));
        }
      }
      printf("%s=%s\n", argv[i], name.c_str());
    }
    printf("fds=%zu\n", winpal::OpenDescriptorCount());
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "echo")) {
    HANDLE pipe = HandleArgument(argv[2]);
    char line[256];
    DWORD got = 0;
    if (!ReadFile(pipe, line, sizeof(line), &got, nullptr)) return 10;
    DWORD wrote = 0;
    if (!WriteFile(pipe, line, got, &wrote, nullptr) || wrote != got) return 11;
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "sleep")) {
    Sleep(static_cast<DWORD>(atoi(argv[2])));
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "signal")) {
    return SetEvent(HandleArgument(argv[2])) ? 0 : 12;
  }
  return 2;
}
