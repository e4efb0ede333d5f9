// advapi32: registry change notification.
//
// A registration is one-shot, as on Windows: the event is signalled once, the first time the
// watched part of the key differs from what it was when the call was made, and the caller asks
// again to hear of the next change. Changes made by other processes are seen too: every change of
// the current user's hive rewrites its file, and a watcher thread compares the key afresh each
// time that file is replaced. The machine hive never changes, so its keys are never signalled.
#ifndef PLATFORM_WIN_ADVAPI32_NOTIFY_H_
#define PLATFORM_WIN_ADVAPI32_NOTIFY_H_

#include "platform/win/wintypes.h"

extern "C" {

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Signals aEvent once when a sub-key is added or removed (REG_NOTIFY_CHANGE_NAME) or a value is
// set or deleted (REG_NOTIFY_CHANGE_LAST_SET), in aKey itself or, with aWatchSubtree, anywhere
// below it; the key's own removal counts as a change. Keys here carry no attributes or security,
// so those filter bits alone never fire. The registration ends with the signal or when aKey is
// closed; it holds its own reference to the event. Only asynchronous calls are supported: a
// synchronous one fails with ERROR_NOT_SUPPORTED. Unlike Windows the access mask of aKey is not
// checked for KEY_NOTIFY.
LSTATUS RegNotifyChangeKeyValue(HKEY aKey, BOOL aWatchSubtree, DWORD aNotifyFilter, HANDLE aEvent,
                                BOOL aAsynchronous);

}  // extern "C"

#endif  // PLATFORM_WIN_ADVAPI32_NOTIFY_H_
