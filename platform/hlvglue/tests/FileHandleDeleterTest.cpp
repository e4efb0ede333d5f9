// Owned file handles are closed exactly once, when their owner goes.
#include <gtest/gtest.h>

#include "platform/hlvglue/FileHandleDeleter.h"
#include "platform/win/kernel32.h"

namespace {

TEST(HlvFileHandleDeleter, ClosesTheOwnedHandle) {
  // A manual-reset event, initially not signalled, serves as a cheap handle to own.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    halvane::UniqueFileHandle owner(event);
    EXPECT_EQ(owner.get(), event);
  }
  // Already closed: a second close is refused.
  EXPECT_FALSE(CloseHandle(event));
  // This relies on the closed handle value not being given out again; the test creates no other
  // handle in between.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(HlvFileHandleDeleter, ReleasedAndEmptyHandlesAreNotClosed) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    halvane::UniqueFileHandle owner(event);
    EXPECT_EQ(owner.release(), event);
  }
  // Succeeds only if the owner left the handle open after release().
  EXPECT_TRUE(CloseHandle(event));
  { halvane::UniqueFileHandle invalid(INVALID_HANDLE_VALUE); }
  { halvane::UniqueFileHandle empty; }
}

TEST(HlvFileHandleDeleter, DuplicatesNameTheSameObject) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  halvane::UniqueFileHandle duplicate = halvane::DuplicateFileHandle(event);
  ASSERT_TRUE(duplicate);
  EXPECT_NE(duplicate.get(), event);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_TRUE(CloseHandle(event));
  // The event is manual-reset and was set through the original handle, so a zero-timeout wait on
  // the duplicate sees the signal even though the original is closed.
  EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_OBJECT_0);  // the object lives on
  EXPECT_FALSE(halvane::DuplicateFileHandle(nullptr));
  EXPECT_FALSE(halvane::DuplicateFileHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(halvane::DuplicateFileHandle(event));  // closed
}

}  // namespace
