// The motion-sensor back end: the acceleration sensor (type 1) through the Windows Sensor API.
#include <stdlib.h>
#include <string.h>

#include "hal/Hal.h"
#include "hal/HalImpl.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/ole32.h"
#include "platform/win/sensorsapi.h"

namespace hal_impl {
namespace {

// Delivers accelerometer readings to the HAL observers. EnableSensorNotifications finds the first
// 3D accelerometer, asks for a report interval and attaches a SensorEvent sink; from then on the
// sensor calls OnDataUpdated, which converts each report and passes it to NotifySensorChange.
// sAccelerometer holds the one owned sensor reference and doubles as the enabled flag, so repeated
// enables and disables do nothing. An enable that fails leaves it null, and a later one starts
// afresh.
constexpr float kMeanGravity = 9.80665f;

ISensor* sAccelerometer = nullptr;  // held from a successful enable to the disable

void ReleaseAtExit() {
  if (sAccelerometer) {
    sAccelerometer->Release();
    sAccelerometer = nullptr;
  }
}

// Registered once at start-up; releases a sensor still held when the process ends.
[[maybe_unused]] const int sReleaseRegistered = atexit(ReleaseAtExit);

bool SameGuid(REFIID aLeft, const GUID& aRight) { return memcmp(&aLeft, &aRight, sizeof(GUID)) == 0; }

const IID kIIDIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class SensorEvent final : public ISensorEvents {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameGuid(aIid, kIIDIUnknown) || SameGuid(aIid, IID_ISensorEvents)) {
      *aObject = static_cast<ISensorEvents*>(this);
      // COM hands the caller a reference of its own with every interface pointer, which the caller
      // must release.
      AddRef();
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mCount; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    ULONG count = --mCount;
    if (!count) delete this;
    return count;
  }
  HRESULT OnStateChanged(ISensor*, DWORD) override { return S_OK; }
  HRESULT OnEvent(ISensor*, REFGUID, IPortableDeviceValues*) override { return S_OK; }
  HRESULT OnLeave(REFGUID) override { return S_OK; }
  HRESULT OnDataUpdated(ISensor*, ISensorDataReport* aReport) override {
    const PROPERTYKEY* keys[] = {&SENSOR_DATA_TYPE_ACCELERATION_X_G,
                                 &SENSOR_DATA_TYPE_ACCELERATION_Y_G,
                                 &SENSOR_DATA_TYPE_ACCELERATION_Z_G};
    std::vector<float> values;
    for (const PROPERTYKEY* key : keys) {
      PROPVARIANT value = {};
      HRESULT rv = aReport->GetSensorValue(*key, &value);
      // One missing axis drops the whole report, so observers do not see fewer than three values.
      if (rv < 0) return rv;
      // Turns multiples of g into metres per second squared with the sign reversed: a reading of
      // -1.0 becomes 9.80665. The values go out in the order x, y, z.
      values.push_back(static_cast<float>(value.dblVal * -kMeanGravity));
    }
    hal::SensorData data;
    data.sensor() = hal::SensorType::SENSOR_ACCELERATION;
    data.timestamp() = KT_Now();
    data.values() = std::move(values);
    hal::NotifySensorChange(data);
    return S_OK;
  }

 private:
  // Private, so the sink cannot live on the stack or be deleted from outside; it ends through
  // Release.
  ~SensorEvent() = default;
  ULONG mCount = 0;
};

}  // namespace

void EnableSensorNotifications(hal::SensorType aSensor) {
  if (aSensor != hal::SensorType::SENSOR_ACCELERATION || sAccelerometer) return;

  ISensorManager* manager = nullptr;
  // COM must already be initialised on the calling thread, otherwise this fails and the enable
  // quietly does nothing.
  if (CoCreateInstance(CLSID_SensorManager, nullptr, CLSCTX_INPROC_SERVER, IID_ISensorManager,
                       reinterpret_cast<void**>(&manager)) < 0 ||
      !manager) {
    return;
  }
  ISensorCollection* collection = nullptr;
  HRESULT rv = manager->GetSensorsByType(SENSOR_TYPE_ACCELEROMETER_3D, &collection);
  // The collection holds its own reference, so the manager can go before the result is even
  // checked.
  manager->Release();
  if (rv < 0 || !collection) return;
  ULONG count = 0;
  ISensor* sensor = nullptr;
  if (collection->GetCount(&count) >= 0 && count > 0) (void)collection->GetAt(0, &sensor);
  collection->Release();
  if (!sensor) return;

  // The report interval is a wish; the sensor keeps its own when it refuses it.
  IPortableDeviceValues* values = nullptr;
  if (CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IPortableDeviceValues, reinterpret_cast<void**>(&values)) >= 0 &&
      values) {
    // The interval is in milliseconds, so this asks for about ten reports a second.
    if (values->SetUnsignedIntegerValue(SENSOR_PROPERTY_CURRENT_REPORT_INTERVAL, 100) >= 0) {
      IPortableDeviceValues* results = nullptr;
      (void)sensor->SetProperties(values, &results);
      if (results) results->Release();
    }
    values->Release();
  }

  SensorEvent* sink = new SensorEvent();
  // The count starts at 0, so this reference keeps the sink alive during SetEventSink. After the
  // release below the sink lives on through the sensor's reference, or deletes itself if the
  // sensor took none.
  sink->AddRef();
  rv = sensor->SetEventSink(sink);
  sink->Release();
  if (rv < 0) {
    sensor->Release();
    return;
  }
  // The reference from GetAt moves into the global; no further AddRef is needed.
  sAccelerometer = sensor;
}

void DisableSensorNotifications(hal::SensorType aSensor) {
  if (aSensor != hal::SensorType::SENSOR_ACCELERATION || !sAccelerometer) return;
  (void)sAccelerometer->SetEventSink(nullptr);  // the sensor goes either way
  sAccelerometer->Release();
  sAccelerometer = nullptr;
}

namespace detail {
bool HoldsAccelerometerForTesting() { return sAccelerometer != nullptr; }
}  // namespace detail

}  // namespace hal_impl
