/*
 * Checks the slot that holds a runtime error code together with an operating-system number. Values
 * go in through one entry point and come out through another: an errno is translated and stored,
 * then read back as code and raw number. The slot is also written from a second thread and through
 * the Windows layer, to show who shares it and who does not. The last test needs no slot; it maps
 * codes to their names.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/wardlock3/detail/KTErrors.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "platform/win/core/LastError.h"

namespace {

TEST(KTErrors, ErrnoTranslation) {
  // Several errno values may fold into one code: EACCES and EPERM both give -5966. Those without a
  // code of their own, such as EIO, and 0 as well, give KT_UNKNOWN_ERROR.
  const struct {
    int errnoValue;
    KTErrorCode expected;
  } kCases[] = {
      {ENOMEM, -6000},       {EAGAIN, -5998},         {EWOULDBLOCK, -5998},
      {EACCES, -5966},       {EPERM, -5966},          {EBUSY, -5958},
      {ETXTBSY, -5958},      {EDEADLK, -5958},        {EFBIG, -5957},
      {ENOSPC, -5956},       {EDQUOT, -5956},         {EISDIR, -5953},
      {ELOOP, -5952},        {ENAMETOOLONG, -5951},   {ENOENT, -5950},
      {ENOTDIR, -5949},      {EROFS, -5948},          {ENOTEMPTY, -5947},
      {EEXIST, -5943},       {EIO, KT_UNKNOWN_ERROR}, {EINVAL, KT_UNKNOWN_ERROR},
      {0, KT_UNKNOWN_ERROR},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wardlock::detail::ErrorFromErrno(c.errnoValue), c.expected) << c.errnoValue;
    wardlock::detail::SetErrorFromErrno(c.errnoValue);
    EXPECT_EQ(KT_GetError(), c.expected);
    // The untranslated errno stays beside the code, so EIO and EINVAL can still be told apart.
    EXPECT_EQ(KT_GetOSError(), c.errnoValue);
  }
}

TEST(KTErrors, TheSlotBelongsToTheThread) {
  KT_SetError(KT_FILE_NOT_FOUND_ERROR, ENOENT);
  pthread_t other;
  // These are static because a lambda passed as a plain function pointer cannot capture locals.
  static KTErrorCode sSeen;
  static int32_t sSeenOS;
  pthread_create(
      &other, nullptr,
      [](void*) -> void* {
        sSeen = KT_GetError();
        sSeenOS = KT_GetOSError();
        KT_SetError(KT_LOOP_ERROR, ELOOP);
        return nullptr;
      },
      nullptr);
  // The join must come before the reads: it makes the other thread's writes visible here.
  pthread_join(other, nullptr);
  EXPECT_EQ(sSeen, 0);
  EXPECT_EQ(sSeenOS, 0);
  EXPECT_EQ(KT_GetError(), KT_FILE_NOT_FOUND_ERROR);
  EXPECT_EQ(KT_GetOSError(), ENOENT);
}

// The runtime and the Windows layer keep one slot: what either writes, the other reads.
TEST(KTErrors, TheSlotIsTheWindowsLayers) {
  winpal::SetKerntimeError(winpal::kKtFileTooBigError, EFBIG);
  EXPECT_EQ(KT_GetError(), KT_FILE_TOO_BIG_ERROR);
  EXPECT_EQ(KT_GetOSError(), EFBIG);
  KT_SetError(WL_ERROR_BAD_STATE, 0);
  EXPECT_EQ(winpal::GetKerntimeError(), WL_ERROR_BAD_STATE);
  EXPECT_EQ(winpal::GetKerntimeOSError(), 0);
  // A bad descriptor has its own runtime number, named like the others.
  wardlock::detail::SetErrorFromErrno(EBADF);
  EXPECT_EQ(KT_GetError(), KT_BAD_DESCRIPTOR_ERROR);
  EXPECT_STREQ(KT_ErrorToName(KT_BAD_DESCRIPTOR_ERROR), "KT_BAD_DESCRIPTOR_ERROR");
}

TEST(KTErrors, Names) {
  EXPECT_STREQ(KT_ErrorToName(KT_FILE_NOT_FOUND_ERROR), "KT_FILE_NOT_FOUND_ERROR");
  EXPECT_STREQ(KT_ErrorToName(WL_ERROR_INVALID_ALGORITHM), "WL_ERROR_INVALID_ALGORITHM");
  EXPECT_EQ(KT_ErrorToName(0), nullptr);
  EXPECT_EQ(KT_ErrorToName(-1), nullptr);
  // Every security error survives the engine's 16-bit packing and is named.
  for (KTErrorCode code = WL_ERROR_BASE - 1; code >= WL_ERROR_LAST; --code) {
    EXPECT_NE(KT_ErrorToName(code), nullptr) << code;
    // The magnitude must fit in 16 bits, so that masking off the 0x805A prefix restores it:
    // 0x805A2001 gives 0x2001 again. The next check compares pointers, so both lookups must return
    // the same string.
    EXPECT_EQ(-code & 0xFFFF, -code);
    EXPECT_EQ(KT_ErrorToName(-(((-code) | 0x805A0000) & 0xFFFF)), KT_ErrorToName(code));
  }
}

}  // namespace
