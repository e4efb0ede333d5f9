/*
 * Stores a Wi-Fi access point in fixed-size buffers, orders scan results and maintains the
 * listener table. The setters cut their text to fit and terminate it, which the getters and
 * Compare rely on. Sorting reads the same fields, so they should be set beforehand.
 */
#include "vazazar/base/WifiAccessPoint.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

BQ_IMPL_ISUPPORTS(bqWifiAccessPoint, bqIWifiAccessPoint)

bqresult bqWifiAccessPoint::GetMac(bqACString& aMac) {
  aMac.AssignChars(mMac);
  return BQ_OK;
}

bqresult bqWifiAccessPoint::GetSsid(bqAString& aSsid) {
  // The network name is shown as UTF-8 text; the raw bytes are also offered as they are.
  aSsid.Truncate();
  if (!AppendUtf8AsUtf16(aSsid, mSsid, mSsidLength, 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

bqresult bqWifiAccessPoint::GetRawSSID(bqACString& aSsid) {
  aSsid.AssignChars(mSsid, mSsidLength);
  return BQ_OK;
}

bqresult bqWifiAccessPoint::GetSignal(int32_t* aSignal) {
  if (!aSignal) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  *aSignal = mSignal;
  return BQ_OK;
}

// Bytes 0a 1b 2c 3d 4e 5f become "0a-1b-2c-3d-4e-5f": 17 characters, which with the terminator
// exactly fill mMac.
void bqWifiAccessPoint::SetMac(const uint8_t aBytes[6]) {
  snprintf(mMac, sizeof(mMac), "%02x-%02x-%02x-%02x-%02x-%02x", aBytes[0], aBytes[1], aBytes[2],
           aBytes[3], aBytes[4], aBytes[5]);
}

void bqWifiAccessPoint::SetMacText(const char* aText) {
  snprintf(mMac, sizeof(mMac), "%s", aText);
}

void bqWifiAccessPoint::SetSSID(const char* aBytes, uint32_t aLength) {
  // A 40-byte name keeps its first 32 bytes; the buffer's 33rd is for the terminator.
  mSsidLength = aLength < 32 ? aLength : 32;
  memcpy(mSsid, aBytes, mSsidLength);
  mSsid[mSsidLength] = '\0';
}

int bqWifiAccessPoint::Compare(const bqWifiAccessPoint& aA, const bqWifiAccessPoint& aB) {
  const int mac = strcmp(aA.mMac, aB.mMac);
  if (mac != 0) {
    return mac;
  }
  // Length goes before content, so at equal addresses "zz" sorts before "aaa".
  if (aA.mSsidLength != aB.mSsidLength) {
    return aA.mSsidLength < aB.mSsidLength ? -1 : 1;
  }
  const int ssid = strncmp(aA.mSsid, aB.mSsid, aA.mSsidLength);
  if (ssid != 0) {
    return ssid;
  }
  // Compared rather than subtracted, since a difference of two int32_t values can overflow.
  return aA.mSignal < aB.mSignal ? -1 : aA.mSignal > aB.mSignal ? 1 : 0;
}

void SortAccessPoints(bqTArray<RefPtr<bqWifiAccessPoint>>& aPoints) {
  aPoints.Sort([](const RefPtr<bqWifiAccessPoint>& aA, const RefPtr<bqWifiAccessPoint>& aB) {
    return bqWifiAccessPoint::Compare(*aA, *aB) < 0;
  });
}

namespace halvane::wifi {

void StartWatching(ListenerTable& aTable, bqIWifiListener* aListener, uint16_t aFlags) {
  aTable.WithEntryHandle(aListener, [&](auto& aHandle) { aHandle.OrInsert()->mFlags = aFlags; });
}

ListenerTable CopyListeners(ListenerTable& aTable) {
  // The table constructor stops the process ("Initial length is too large") past 2^25.
  ListenerTable copy(aTable.Count());
  for (auto it = aTable.Iter(); !it.Done(); it.Next()) {
    // Keys in the source table are unique, so finding one already in the copy means a broken table
    // and stops the process.
    copy.WithEntryHandle(it.Get()->GetKey(), [&](auto& aHandle) {
      HLV_RELEASE_ASSERT(!aHandle.HasEntry());
      aHandle.Insert()->mFlags = it.Get()->mFlags;
    });
  }
  return copy;
}

}  // namespace halvane::wifi
