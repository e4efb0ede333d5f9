// Environment, system figures and the KL_ byte-string helpers.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/wardlock3/kerntime.h"

namespace {

// getenv and putenv are not safe against each other; every runtime access goes through this.
pthread_mutex_t sEnvLock = PTHREAD_MUTEX_INITIALIZER;

// The Windows release the engine is told it runs on: Windows 10 22H2, the same version every
// Windows query of the platform layer reports.
constexpr const char kSystemName[] = "Windows_NT";
constexpr const char kSystemRelease[] = "10.0";
constexpr const char kSystemBuild[] = "19045";
#if defined(__x86_64__)
constexpr const char kArchitecture[] = "x86-64";
#elif defined(__aarch64__)
constexpr const char kArchitecture[] = "aarch64";
#else
#error "unsupported architecture"
#endif

unsigned char FoldAscii(unsigned char aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? static_cast<unsigned char>(aChar + ('a' - 'A')) : aChar;
}

}  // namespace

extern "C" {

const char* KT_GetEnv(const char* aName) {
  if (!aName) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  pthread_mutex_lock(&sEnvLock);
  const char* value = getenv(aName);
  pthread_mutex_unlock(&sEnvLock);
  return value;
}

KTStatus KT_SetEnv(const char* aNameEqualsValue) {
  // "=x" and texts without '=' would make putenv remove or corrupt entries.
  const char* equals = aNameEqualsValue ? strchr(aNameEqualsValue, '=') : nullptr;
  if (!equals || equals == aNameEqualsValue) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_mutex_lock(&sEnvLock);
  // putenv keeps the caller's text as the entry itself, as the contract asks.
  int rv = putenv(const_cast<char*>(aNameEqualsValue));
  pthread_mutex_unlock(&sEnvLock);
  if (rv != 0) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

KTStatus KT_GetSystemInfo(KTSysInfo aSelector, char* aBuffer, uint32_t aBufferSize) {
  const char* text = nullptr;
  char hostName[256];
  switch (aSelector) {
    case KT_SI_HOSTNAME:
      if (gethostname(hostName, sizeof(hostName)) == 0) {
        hostName[sizeof(hostName) - 1] = '\0';
        text = hostName;
      }
      break;
    case KT_SI_SYSNAME:
      text = kSystemName;
      break;
    case KT_SI_RELEASE:
      text = kSystemRelease;
      break;
    case KT_SI_ARCHITECTURE:
      text = kArchitecture;
      break;
    case KT_SI_RELEASE_BUILD:
      text = kSystemBuild;
      break;
  }
  if (!text || !aBuffer) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  size_t length = strlen(text);
  if (length >= aBufferSize) {
    KT_SetError(KT_BUFFER_OVERFLOW_ERROR, 0);
    return KT_FAILURE;
  }
  memcpy(aBuffer, text, length + 1);
  return KT_SUCCESS;
}

int32_t KT_GetPageSize(void) {
  long size = sysconf(_SC_PAGESIZE);
  return (size > 0 && size <= INT32_MAX) ? static_cast<int32_t>(size) : -1;
}

int32_t KT_GetPageShift(void) {
  int32_t size = KT_GetPageSize();
  if (size <= 0 || (size & (size - 1)) != 0) {
    return -1;
  }
  return __builtin_ctz(static_cast<uint32_t>(size));
}

int32_t KT_GetMemMapAlignment(void) { return KT_GetPageSize(); }

uint64_t KT_GetPhysicalMemorySize(void) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int32_t KT_GetNumberOfProcessors(void) {
  // The affinity mask is what a container or taskset leaves us, which is what a worker count
  // should follow.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return (online > 0 && online <= INT32_MAX) ? static_cast<int32_t>(online) : -1;
}

int32_t KL_strcmp(const char* aA, const char* aB) {
  if (!aA || !aB) {
    return (aA ? 1 : 0) - (aB ? 1 : 0);
  }
  const unsigned char* a = reinterpret_cast<const unsigned char*>(aA);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(aB);
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int32_t>(*a) - static_cast<int32_t>(*b);
}

int32_t KL_strncasecmp(const char* aA, const char* aB, uint32_t aMax) {
  if (!aA || !aB) {
    return (aA ? 1 : 0) - (aB ? 1 : 0);
  }
  const unsigned char* a = reinterpret_cast<const unsigned char*>(aA);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(aB);
  for (uint32_t i = 0; i < aMax; ++i) {
    int32_t diff = static_cast<int32_t>(FoldAscii(a[i])) - static_cast<int32_t>(FoldAscii(b[i]));
    if (diff != 0 || a[i] == 0) {
      return diff;
    }
  }
  return 0;
}

}  // extern "C"
