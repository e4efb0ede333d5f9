// Once the networking neighbours are wired, the streams family's buffering service makes real
// buffered input streams.
#include <gtest/gtest.h>

#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "vazazar/base/bqIStreamBufferAccess.h"

namespace {

TEST(BufferedStreamsWiring, StreamServicesBufferThroughTheBufferedInputStream) {
  halvane::WireNetworkNeighbours();
  bqCOMPtr<bqIInputStream> text;
  ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(text), bqCString("wired")));
  // The call gets a raw pointer, so the test adds a reference for it to use up; text keeps its own
  // and releases it at the end of the test.
  bqIInputStream* handed = text.get();
  handed->AddRef();
  bqCOMPtr<bqIInputStream> buffered;
  bqresult rv = halvane::GetStreamServices().newBufferedInputStream(getter_AddRefs(buffered),
                                                                     handed, 64);
  // Unwiring comes before the asserts, so a failed one cannot leave the wiring in place for later
  // tests, and the stream made meanwhile must go on reading without it.
  halvane::UnwireNetworkNeighbours();
  ASSERT_EQ(BQ_OK, rv);
  bqCOMPtr<bqIStreamBufferAccess> access;
  EXPECT_EQ(BQ_OK, CallQueryInterface(buffered.get(), getter_AddRefs(access)));
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(BQ_OK, buffered->Read(buf, sizeof(buf), &n));
  EXPECT_EQ("wired", std::string(buf, n));
  // With the wiring gone the same service must answer not implemented, which shows that the
  // success above came from the wiring.
  EXPECT_EQ(BQ_ERROR_NOT_IMPLEMENTED,
            halvane::GetStreamServices().newBufferedInputStream(getter_AddRefs(buffered),
                                                                 (text.get()->AddRef(), text.get()),
                                                                 64));
}

}  // namespace
