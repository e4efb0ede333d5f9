// The pieces the Wi-Fi monitor builds on: the access point record with its hardware-address
// text, the order every scan result is sorted into before it is compared with the last scan,
// the listener table and the copy taken before listeners are called (so a listener that starts
// or stops watching during a call changes the table, not the loop), and the runnables that carry
// work from the scanning thread to the main thread. Access points are shared between threads.
#ifndef VAZAZAR_BASE_WIFIACCESSPOINT_H_
#define VAZAZAR_BASE_WIFIACCESSPOINT_H_

#include <stdint.h>

#include <utility>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RunnableBase.h"

class bqIWifiAccessPoint : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1ce1619a, 0x8534, 0x4f27, {0xa5, 0x50, 0x3c, 0x3a, 0x0f, 0xbc, 0x76, 0x74}})
  virtual bqresult GetMac(bqACString& aMac) = 0;
  virtual bqresult GetSsid(bqAString& aSsid) = 0;
  virtual bqresult GetRawSSID(bqACString& aSsid) = 0;
  virtual bqresult GetSignal(int32_t* aSignal) = 0;

 protected:
  ~bqIWifiAccessPoint() = default;
};

class bqIWifiListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb9536896, 0x36b1, 0x406d, {0x92, 0x39, 0xa8, 0x7d, 0x4d, 0x87, 0x0e, 0x4e}})
  virtual bqresult OnChange(bqIWifiAccessPoint** aAccessPoints, uint32_t aCount) = 0;
  virtual bqresult OnError(bqresult aError) = 0;

 protected:
  ~bqIWifiListener() = default;
};

class bqWifiAccessPoint final : public bqIWifiAccessPoint {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqWifiAccessPoint() = default;

  bqresult GetMac(bqACString& aMac) override;
  bqresult GetSsid(bqAString& aSsid) override;
  bqresult GetRawSSID(bqACString& aSsid) override;
  bqresult GetSignal(int32_t* aSignal) override;

  void SetMac(const uint8_t aBytes[6]);
  // The text form as given, cut at 17 characters (the field's room before its terminator).
  void SetMacText(const char* aText);
  // At most 32 bytes are kept.
  void SetSSID(const char* aBytes, uint32_t aLength);
  void SetSignal(int32_t aSignal) { mSignal = aSignal; }

  // The scan order: address text, then name length, then name bytes, then signal.
  static int Compare(const bqWifiAccessPoint& aA, const bqWifiAccessPoint& aB);

  char mMac[18] = {};
  char mSsid[33] = {};
  uint32_t mSsidLength = 0;
  int32_t mSignal = 0;

 private:
  ~bqWifiAccessPoint() = default;
};

// Sorts a scan result into the scan order (in place, not stable).
void SortAccessPoints(bqTArray<RefPtr<bqWifiAccessPoint>>& aPoints);

namespace halvane::wifi {

// A listener and the flags it watches with (the force-polling flag among them).
class ListenerEntry {
 public:
  using KeyType = bqIWifiListener*;
  using KeyTypePointer = bqIWifiListener*;
  explicit ListenerEntry(bqIWifiListener* aKey) : mListener(aKey) {}
  ListenerEntry(ListenerEntry&& aOther) = default;
  bqIWifiListener* GetKey() const { return mListener.get(); }
  bool KeyEquals(bqIWifiListener* aKey) const { return mListener.get() == aKey; }
  static bqIWifiListener* KeyToPointer(bqIWifiListener* aKey) { return aKey; }
  static uint32_t HashKey(bqIWifiListener* aKey) {
    return uint32_t(reinterpret_cast<uintptr_t>(aKey) >> 3) * 0x9E3779B9u;
  }

  RefPtr<bqIWifiListener> mListener;
  uint16_t mFlags = 0;
};

using ListenerTable = bqTHashtable<ListenerEntry>;

// Adds aListener with aFlags, or replaces the flags of one already there.
void StartWatching(ListenerTable& aTable, bqIWifiListener* aListener, uint16_t aFlags);
// A copy of the table holding its own references. More than 2^25 entries stop the process.
ListenerTable CopyListeners(ListenerTable& aTable);

// Calls a member of the monitor with one argument, while the monitor is still held.
template <class Monitor, class Arg>
class MonitorMethodRunnable final : public CancelableRunnableBase {
 public:
  using Method = void (Monitor::*)(Arg);
  MonitorMethodRunnable(Monitor* aMonitor, Method aMethod, Arg aArg)
      : mMonitor(aMonitor), mMethod(aMethod), mArg(std::move(aArg)) {}
  bqresult Run() override {
    if (mMonitor) {
      (mMonitor.get()->*mMethod)(std::move(mArg));
    }
    return BQ_OK;
  }
  // Drops the monitor: the runnable does nothing when it runs.
  bqresult Cancel() override {
    mMonitor = nullptr;
    return BQ_OK;
  }

 private:
  RefPtr<Monitor> mMonitor;
  Method mMethod;
  Arg mArg;
};

// Carries one scan result to the monitor on the main thread.
template <class Monitor>
class ScanResultRunnable final : public CancelableRunnableBase {
 public:
  using Method = void (Monitor::*)(bqTArray<RefPtr<bqWifiAccessPoint>>&& aPoints);
  ScanResultRunnable(Monitor* aMonitor, Method aMethod, bqTArray<RefPtr<bqWifiAccessPoint>>&& aPoints)
      : mMonitor(aMonitor), mMethod(aMethod), mPoints(std::move(aPoints)) {}
  bqresult Run() override {
    if (mMonitor) {
      (mMonitor.get()->*mMethod)(std::move(mPoints));
    }
    return BQ_OK;
  }
  bqresult Cancel() override {
    mMonitor = nullptr;
    return BQ_OK;
  }

 private:
  RefPtr<Monitor> mMonitor;
  Method mMethod;
  bqTArray<RefPtr<bqWifiAccessPoint>> mPoints;
};

}  // namespace halvane::wifi

#endif  // VAZAZAR_BASE_WIFIACCESSPOINT_H_
