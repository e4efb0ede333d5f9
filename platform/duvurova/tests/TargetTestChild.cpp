// The child of the library's own target tests, spawned by SpawnTarget:
//
//   TargetTestChild FORBIDDEN_FILE
//
// A second thread is running when the token is lowered, as the engine's threads are; after
// LowerToken that thread must be as restricted as the one that called it. Exit code 0 when it
// is, 2 without a policy, 3 when the initial stage failed, 4 when the other thread could still
// open the file, 5 when the calling thread could.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/duvurova/sandbox.h"

namespace {

bool OpensFile(const char* aPath) {
  int fd = open(aPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd >= 0 || errno != EACCES;
}

int Run(int argc, char** argv) {
  if (argc != 2) return 1;
  sandbox::ResultCode result = sandbox::SBOX_ALL_OK;
  sandbox::TargetServices* services = sandbox::SandboxFactory::GetTargetServices(&result);
  if (!services) return result == sandbox::SBOX_ALL_OK ? 2 : 3;

  std::mutex lock;
  std::condition_variable changed;
  bool lowered = false;
  bool otherOpened = true;
  std::thread other([&] {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return lowered; });
    otherOpened = OpensFile(argv[1]);
  });
  if (services->LowerToken() != sandbox::SBOX_ALL_OK) return 6;
  {
    std::lock_guard<std::mutex> guard(lock);
    lowered = true;
  }
  changed.notify_all();
  other.join();
  if (otherOpened) return 4;
  if (OpensFile(argv[1])) return 5;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { _exit(Run(argc, argv)); }
