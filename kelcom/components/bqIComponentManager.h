// The component manager's interfaces: factories (bqIFactory), creation by class or contract ID
// (bqIComponentManager), services created once per process (bqIServiceManager) and run-time
// registration (bqIComponentRegistrar). Code reaches them through bqComponentUtils.h.
#ifndef KELCOM_COMPONENTS_BQICOMPONENTMANAGER_H_
#define KELCOM_COMPONENTS_BQICOMPONENTMANAGER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIArray;
class bqIFile;
class bqIUTF8StringEnumerator;

class bqIFactory : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1bb40a56, 0x9223, 0x41e6, {0x97, 0xd4, 0xda, 0x97, 0xbd, 0xeb, 0x6a, 0x4d}})
  // A new object asked for aIID.
  virtual bqresult CreateInstance(const bqIID& aIID, void** aResult) = 0;
};

class bqIComponentManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd604ffc3, 0x1ba3, 0x4f6c, {0xb6, 0x5f, 0x1e, 0xd4, 0x19, 0x93, 0x64, 0xc3}})
  virtual bqresult GetClassObject(const bqCID& aClass, const bqIID& aIID, void** aResult) = 0;
  virtual bqresult GetClassObjectByContractID(const char* aContractID, const bqIID& aIID,
                                              void** aResult) = 0;
  virtual bqresult CreateInstance(const bqCID& aClass, const bqIID& aIID, void** aResult) = 0;
  virtual bqresult CreateInstanceByContractID(const char* aContractID, const bqIID& aIID,
                                              void** aResult) = 0;
  // The manifests read so far, as an array of URIs.
  virtual bqresult GetManifestLocations(bqIArray** aLocations) = 0;
  // The module URLs of the script-implemented components.
  virtual bqresult GetComponentESModules(bqIUTF8StringEnumerator** aResult) = 0;
};

class bqIServiceManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8bb35ed9, 0xe332, 0x462d, {0x91, 0x55, 0x4a, 0x00, 0x2a, 0xb5, 0xc9, 0x58}})
  virtual bqresult GetService(const bqCID& aClass, const bqIID& aIID, void** aResult) = 0;
  virtual bqresult GetServiceByContractID(const char* aContractID, const bqIID& aIID,
                                          void** aResult) = 0;
  virtual bqresult IsServiceInstantiated(const bqCID& aClass, const bqIID& aIID, bool* aResult) = 0;
  virtual bqresult IsServiceInstantiatedByContractID(const char* aContractID, const bqIID& aIID,
                                                     bool* aResult) = 0;
};

class bqIComponentRegistrar : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2417cbfe, 0x65ad, 0x48a6, {0xb4, 0xb6, 0xeb, 0x84, 0xdb, 0x17, 0x43, 0x92}})
  // Reads the manifest at aLocation (a file) now and whenever manifests are read again.
  virtual bqresult AutoRegister(bqIFile* aLocation) = 0;
  // With a factory: registers it for aClass (and aContractID when given). Without one: points
  // aContractID at the class registered as aClass.
  virtual bqresult RegisterFactory(const bqCID& aClass, const char* aClassName,
                                   const char* aContractID, bqIFactory* aFactory) = 0;
  virtual bqresult UnregisterFactory(const bqCID& aClass, bqIFactory* aFactory) = 0;
  virtual bqresult IsCIDRegistered(const bqCID& aClass, bool* aResult) = 0;
  virtual bqresult IsContractIDRegistered(const char* aContractID, bool* aResult) = 0;
  virtual bqresult GetContractIDs(bqTArray<bqCString>& aResult) = 0;
  // A heap copy of the class ID (freed with free()).
  virtual bqresult ContractIDToCID(const char* aContractID, bqCID** aResult) = 0;
};

#endif  // KELCOM_COMPONENTS_BQICOMPONENTMANAGER_H_
