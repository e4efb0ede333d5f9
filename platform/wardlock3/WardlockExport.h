// Visibility of what the security-services library exports; everything else in it stays private.
#ifndef WARDLOCK3_WARDLOCKEXPORT_H_
#define WARDLOCK3_WARDLOCKEXPORT_H_

#define WARDLOCK_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define WARDLOCK_BEGIN_EXTERN_C extern "C" {
#define WARDLOCK_END_EXTERN_C }
#else
#define WARDLOCK_BEGIN_EXTERN_C
#define WARDLOCK_END_EXTERN_C
#endif

#endif  // WARDLOCK3_WARDLOCKEXPORT_H_
