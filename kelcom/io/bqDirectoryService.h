// bqDirectoryService: the process-wide registry of named locations ("TmpD", "ZreD", "DefProfRt"
// ...). A key not yet known is offered to the registered providers, newest first, then to the
// application file-location provider and last to the service's own provider of system folders;
// the answer is cached under the key unless its provider marks it not persistent. One instance per
// process, made by Create at component-model start-up and kept in gService. Main thread only.
#ifndef KELCOM_IO_BQDIRECTORYSERVICE_H_
#define KELCOM_IO_BQDIRECTORYSERVICE_H_

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/bqIDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

// Class ID of the directory service ("@halvane/file/directory_service;1").
#define BQ_DIRECTORY_SERVICE_CID                                                   \
  {                                                                                \
    0xf5584b87, 0xe922, 0x412c, { 0xab, 0xb5, 0x8f, 0xe2, 0xc0, 0x10, 0x99, 0x39 } \
  }

namespace halvane::io::detail {
// An exact (case-sensitive) text key that owns a copy of its text.
class CStringKey {
 public:
  using KeyType = const char*;
  using KeyTypePointer = const char*;
  explicit CStringKey(const char* aKey) : mKey(aKey) {}
  CStringKey(CStringKey&& aOther) : mKey(std::move(aOther.mKey)) {}
  const char* GetKey() const { return mKey.get(); }
  bool KeyEquals(const char* aKey) const { return mKey.EqualsCharsZ(aKey); }
  static const char* KeyToPointer(const char* aKey) { return aKey; }
  static uint32_t HashKey(const char* aKey);

 private:
  bqCString mKey;
};
}  // namespace halvane::io::detail

class bqDirectoryService final : public bqIDirectoryService,
                                 public bqIProperties,
                                 public bqIDirectoryServiceProvider2 {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static bqDirectoryService* gService;

  // Makes the process's instance (replacing a previous one) with the application provider first.
  static void Create();
  // Releases the instance (component-model shutdown).
  static void Shutdown();
  // The component constructor behind the contract ID: gService itself, never a second instance.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);
  // Appends the providers registered under the category "kelcom-directory-providers";
  // aEnumerateCategory lists the category's provider contract IDs, aGetProvider gets a service.
  // The category manager passes both once it exists.
  void AddCategoryProviders(bqresult (*aEnumerateCategory)(bqTArray<bqCString>& aContractIDs),
                            bqresult (*aGetProvider)(const char* aContractID,
                                                     bqIDirectoryServiceProvider** aResult));
  // A clone of the directory holding the running program.
  static bqresult GetExecutableDirectory(bqIFile** aResult);
  // Start-up may set the program directory its caller passed in.
  void SetExecutableDirectory(bqIFile* aDirectory) { mXCurProcD = aDirectory; }

  // bqIDirectoryService
  bqresult Init() override { return BQ_OK; }
  bqresult RegisterProvider(bqIDirectoryServiceProvider* aProvider) override;
  bqresult UnregisterProvider(bqIDirectoryServiceProvider* aProvider) override;

  // bqIProperties
  bqresult Get(const char* aKey, const bqIID& aIID, void** aResult) override;
  bqresult Set(const char* aKey, bqISupports* aValue) override;
  bqresult Has(const char* aKey, bool* aResult) override;
  bqresult Undefine(const char* aKey) override;
  bqresult GetKeys(uint32_t*, char***) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // bqIDirectoryServiceProvider2: the service's own provider of system folders.
  bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) override;
  bqresult GetFiles(const char* aKey, bqISimpleEnumerator** aResult) override;

 private:
  bqDirectoryService() = default;
  ~bqDirectoryService() = default;
  bqresult ExecutableDirectoryClone(bqIFile** aResult);

  bqCOMPtr<bqIFile> mXCurProcD;
  bqBaseHashtable<halvane::io::detail::CStringKey, bqCOMPtr<bqIFile>> mHashtable{16};
  bqCOMArray<bqIDirectoryServiceProvider> mProviders;
};

#endif  // KELCOM_IO_BQDIRECTORYSERVICE_H_
