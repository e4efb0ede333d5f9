// Child program for the process tests. Its first argument picks what it does:
//   echo FILE ARGS...  writes ARGS to FILE, each followed by a NUL byte, and exits 0
//   exit N             exits with status N
//   sleep MS           sleeps MS milliseconds, then exits 0
//   raise SIG          raises signal SIG
//   where FILE NAME    writes the working directory and then the variable NAME to FILE
//   idle MS            waits on its message queue for MS milliseconds, then exits 0
//   session FILE       writes its session id and its parent's to FILE
//   window CLASS       makes a top-level window of CLASS, writes "ready" to standard output and
//                      pumps its messages: WM_COPYDATA answers dwData * 1000 + the data's byte
//                      sum, and dwData 99 ends the program
//   hung CLASS         makes the window, writes "ready" and never looks at its messages
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/win/user32.h"

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "echo")) {
    FILE* out = fopen(argv[2], "wb");
    if (!out) return 100;
    for (int i = 3; i < argc; ++i) {
      fwrite(argv[i], 1, strlen(argv[i]) + 1, out);
    }
    return fclose(out) == 0 ? 0 : 101;
  }
  if (argc >= 3 && !strcmp(argv[1], "exit")) {
    return atoi(argv[2]);
  }
  if (argc >= 3 && !strcmp(argv[1], "sleep")) {
    usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "raise")) {
    raise(atoi(argv[2]));
    return 103;
  }
  if (argc >= 4 && !strcmp(argv[1], "where")) {
    FILE* out = fopen(argv[2], "wb");
    char cwd[4096];
    const char* value = getenv(argv[3]);
    if (!out || !getcwd(cwd, sizeof(cwd))) return 100;
    fprintf(out, "%s\n%s", cwd, value ? value : "(unset)");
    return fclose(out) == 0 ? 0 : 101;
  }
  if (argc >= 3 && !strcmp(argv[1], "idle")) {
    MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(atoi(argv[2])), 0, 0);
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "session")) {
    FILE* out = fopen(argv[2], "wb");
    if (!out) return 100;
    fprintf(out, "%d %d", int(getsid(0)), int(getsid(getppid())));
    return fclose(out) == 0 ? 0 : 101;
  }
  if (argc >= 3 && (!strcmp(argv[1], "window") || !strcmp(argv[1], "hung"))) {
    static bool sDone = false;
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = [](HWND, UINT aMessage, WPARAM, LPARAM aLParam) -> LRESULT {
      if (aMessage != WM_COPYDATA) return 0;
      auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(aLParam);
      if (copy->dwData == 99) sDone = true;
      LRESULT sum = 0;
      for (DWORD i = 0; i < copy->cbData; ++i) sum += static_cast<unsigned char*>(copy->lpData)[i];
      return LRESULT(copy->dwData) * 1000 + sum;
    };
    std::u16string name(argv[2], argv[2] + strlen(argv[2]));
    windowClass.lpszClassName = name.c_str();
    if (!RegisterClassExW(&windowClass)) return 104;
    HWND window = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    if (!window) return 105;
    printf("ready\n");
    fflush(stdout);
    if (!strcmp(argv[1], "hung")) {
      char c;
      while (read(0, &c, 1) > 0) {
      }
      return 0;
    }
    while (!sDone) {
      MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, 0, 0);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    DestroyWindow(window);
    return 0;
  }
  return 102;
}
