// The Windows Sensor API and the portable-device value sets it takes, as far as the system calls
// them. No sensor class is registered on this host (CoCreateInstance answers
// REGDB_E_CLASSNOTREG), so no object of these interfaces ever exists here; only the slots the
// system calls are declared, after the three IUnknown slots.
#ifndef PLATFORM_WIN_SENSORSAPI_H_
#define PLATFORM_WIN_SENSORSAPI_H_

#include "platform/win/ole32.h"
#include "platform/win/propidl.h"
#include "platform/win/wintypes.h"

extern "C" {

typedef GUID SENSOR_TYPE_ID;
typedef REFGUID REFSENSOR_TYPE_ID;

extern const CLSID CLSID_SensorManager;
extern const CLSID CLSID_PortableDeviceValues;
extern const IID IID_ISensorManager;
extern const IID IID_IPortableDeviceValues;
extern const IID IID_ISensorEvents;
extern const GUID SENSOR_TYPE_ACCELEROMETER_3D;
extern const PROPERTYKEY SENSOR_PROPERTY_CURRENT_REPORT_INTERVAL;
extern const PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_X_G;
extern const PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_Y_G;
extern const PROPERTYKEY SENSOR_DATA_TYPE_ACCELERATION_Z_G;

struct IPortableDeviceValues : public IUnknown {
  virtual HRESULT SetUnsignedIntegerValue(REFPROPERTYKEY aKey, ULONG aValue) = 0;

 protected:
  ~IPortableDeviceValues() = default;
};

struct ISensorDataReport : public IUnknown {
  virtual HRESULT GetSensorValue(REFPROPERTYKEY aKey, PROPVARIANT* aValue) = 0;

 protected:
  ~ISensorDataReport() = default;
};

struct ISensor;

// The sink a sensor reports to.
struct ISensorEvents : public IUnknown {
  virtual HRESULT OnStateChanged(ISensor* aSensor, DWORD aState) = 0;
  virtual HRESULT OnDataUpdated(ISensor* aSensor, ISensorDataReport* aNewData) = 0;
  virtual HRESULT OnEvent(ISensor* aSensor, REFGUID aEventId, IPortableDeviceValues* aData) = 0;
  virtual HRESULT OnLeave(REFGUID aId) = 0;

 protected:
  ~ISensorEvents() = default;
};

struct ISensor : public IUnknown {
  virtual HRESULT SetProperties(IPortableDeviceValues* aValues,
                                IPortableDeviceValues** aResults) = 0;
  virtual HRESULT SetEventSink(ISensorEvents* aEvents) = 0;

 protected:
  ~ISensor() = default;
};

struct ISensorCollection : public IUnknown {
  virtual HRESULT GetAt(ULONG aIndex, ISensor** aSensor) = 0;
  virtual HRESULT GetCount(ULONG* aCount) = 0;

 protected:
  ~ISensorCollection() = default;
};

struct ISensorManager : public IUnknown {
  virtual HRESULT GetSensorsByType(REFSENSOR_TYPE_ID aType, ISensorCollection** aFound) = 0;

 protected:
  ~ISensorManager() = default;
};

}  // extern "C"

#endif  // PLATFORM_WIN_SENSORSAPI_H_
