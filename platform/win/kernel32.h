// kernel32 as the system sees it: the group headers, each implemented over POSIX.
#ifndef PLATFORM_WIN_KERNEL32_H_
#define PLATFORM_WIN_KERNEL32_H_

#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_memory.h"
#if __has_include("platform/win/kernel32_process.h")
#include "platform/win/kernel32_process.h"
#endif
#include "platform/win/kernel32_console.h"
#include "platform/win/kernel32_exceptions.h"
#include "platform/win/kernel32_pipes.h"
#include "platform/win/kernel32_threads.h"
#if __has_include("platform/win/kernel32_sync.h")
#include "platform/win/kernel32_sync.h"
#endif
#if __has_include("platform/win/winnls.h")
#include "platform/win/winnls.h"
#endif

#endif  // PLATFORM_WIN_KERNEL32_H_
