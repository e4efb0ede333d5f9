// The directory service's interfaces: bqIProperties (named values, here key -> bqIFile),
// bqIDirectoryServiceProvider(2) (answers keys, and lists of files for the second form) and
// bqIDirectoryService (the provider chain).
#ifndef KELCOM_IO_BQIDIRECTORYSERVICE_H_
#define KELCOM_IO_BQIDIRECTORYSERVICE_H_

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIProperties.h"

class bqIFile;

class bqIDirectoryServiceProvider : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0d9ab0b4, 0x4352, 0x4ce5, {0xaa, 0x95, 0xcc, 0xe4, 0x09, 0x7f, 0x30, 0x8e}})
  // *aPersistent false keeps the answer out of the service's cache.
  virtual bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) = 0;
};

class bqIDirectoryServiceProvider2 : public bqIDirectoryServiceProvider {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x74987a8d, 0x8f74, 0x4b46, {0x8c, 0x2f, 0x08, 0x11, 0x83, 0xbb, 0x22, 0x3d}})
  // BQ_SUCCESS_AGGREGATE_RESULT lets the next provider add its own files.
  virtual bqresult GetFiles(const char* aKey, bqISimpleEnumerator** aResult) = 0;
};

class bqIDirectoryService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfb61eae9, 0xbbf1, 0x45ce, {0xa7, 0xd7, 0x06, 0xea, 0x9b, 0x8d, 0xb2, 0xec}})
  virtual bqresult Init() = 0;
  virtual bqresult RegisterProvider(bqIDirectoryServiceProvider* aProvider) = 0;
  virtual bqresult UnregisterProvider(bqIDirectoryServiceProvider* aProvider) = 0;
};

#define BQ_DIRECTORY_SERVICE_CONTRACTID "@halvane/file/directory_service;1"

#endif  // KELCOM_IO_BQIDIRECTORYSERVICE_H_
