/*
 * Runs the main thread's event loop and turns SIGINT and SIGTERM into a forced quit. The signal
 * handler writes a byte to a pipe, a watcher thread blocked on the read end posts the quit to the
 * main thread, and the start-up service's Quit then queues the call to Exit that ends the loop.
 * The pipe and its reader must be in place before the handlers are installed.
 */
#include "toolkit/components/startup/AppShell.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "kelcom/components/bqComponentUtils.h"

namespace halvane {

namespace {

// The write end of the pipe that carries signals to the shell's watcher thread.
std::atomic<int> sSignalPipe{-1};

void OnQuitSignal(int) {
  // Only an async-signal-safe write here; the quit runs on the main thread.
  const int fd = sSignalPipe.load();
  if (fd >= 0) {
    const char byte = 'q';
    ssize_t written = write(fd, &byte, 1);
    (void)written;  // a full pipe already carries a quit
  }
}

void QuitOnMainThread() {
  bqCOMPtr<bqIAppStartup> startup;
  if (BQ_SUCCEEDED(CallGetServiceByContractID("@halvane/toolkit/app-startup;1",
                                              bqIAppStartup::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(startup))))) {
    bool allowed = false;
    (void)startup->Quit(bqIAppStartup::eForceQuit, 0, &allowed);  // a forced quit cannot be refused
  }
}

class AppShell final : public bqIAppShell {
 public:
  BQ_DECL_ISUPPORTS

  bqresult Run() override {
    int fds[2];
    if (pipe(fds) != 0) return BQ_ERROR_FAILURE;
    sSignalPipe.store(fds[1]);
    std::thread watcher([readEnd = fds[0]] {
      char byte = 0;
      bool quitSent = false;
      while (read(readEnd, &byte, 1) == 1 && byte != 'x') {
        // Repeated signals post a single quit, but the loop keeps reading so that the pipe drains
        // and the stop byte 'x' is reached.
        if (!quitSent) {
          quitSent = true;
          (void)DispatchToMainThread(NewRunnableFunction("AppShell::Quit", QuitOnMainThread));
        }
      }
    });
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction oldInt, oldTerm;
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    mExiting = false;
    SpinEventLoopUntil("AppShell::Run", [this] { return mExiting; });

    // The old handlers come back before the descriptor is withdrawn and the watcher stopped. The
    // join must come before the closes, because the watcher reads from fds[0] until it sees 'x'.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sSignalPipe.store(-1);
    const char stop = 'x';
    ssize_t written = write(fds[1], &stop, 1);
    (void)written;  // an empty pipe takes one byte
    watcher.join();
    close(fds[0]);
    close(fds[1]);
    return BQ_OK;
  }

  bqresult Exit() override {
    mExiting = true;
    return BQ_OK;
  }

 private:
  ~AppShell() = default;
  bool mExiting = false;
};

BQ_IMPL_ISUPPORTS(AppShell, bqIAppShell)

}  // namespace

bqresult CreateAppShell(const bqIID& aIID, void** aResult) {
  RefPtr<AppShell> shell = new AppShell();
  return shell->QueryInterface(aIID, aResult);
}

}  // namespace halvane
