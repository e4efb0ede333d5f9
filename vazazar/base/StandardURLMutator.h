// The mutator of standard URLs: builds a bqStandardURL (Init, SetSpec, or a file) or changes a
// private copy of one (bqIURI::Mutate), then hands it out with Finalize or by being asked for a
// URI interface. One thread only; its count is not atomic.
#ifndef VAZAZAR_BASE_STANDARDURLMUTATOR_H_
#define VAZAZAR_BASE_STANDARDURLMUTATOR_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqStandardURL.h"

namespace halvane::net {

class StandardURLMutator final : public bqIURIMutator,
                                 public bqIStandardURLMutator,
                                 public bqIURLMutator,
                                 public bqIFileURLMutator {
 public:
  static constexpr bqCID kClassID = {
      0xce7d7da0, 0xfb28, 0x44a3, {0x8c, 0x7b, 0x00, 0x0c, 0x16, 0x59, 0x18, 0xf4}};

  StandardURLMutator() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetScheme(const bqACString& aScheme, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetUserPass(const bqACString& aUserPass, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetUsername(const bqACString& aUsername, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetPassword(const bqACString& aPassword, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetHostPort(const bqACString& aHostPort, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetHost(const bqACString& aHost, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetPort(int32_t aPort, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetPathQueryRef(const bqACString& aPathQueryRef,
                           bqIURIMutator** aMutator = nullptr) override;
  bqresult SetRef(const bqACString& aRef, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetFilePath(const bqACString& aFilePath, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetQuery(const bqACString& aQuery, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetQueryWithEncoding(const bqACString& aQuery, const char* aEncoding,
                                bqIURIMutator** aMutator = nullptr) override;
  bqresult Finalize(bqIURI** aURI) override;

  bqresult Init(uint32_t aURLType, int32_t aDefaultPort, const bqACString& aSpec,
                const char* aCharset, bqIURI* aBase, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetDefaultPort(int32_t aPort, bqIURIMutator** aMutator = nullptr) override;

  bqresult SetFileName(const bqACString& aFileName, bqIURIMutator** aMutator = nullptr) override;
  bqresult SetFileBaseName(const bqACString& aBaseName,
                           bqIURIMutator** aMutator = nullptr) override;
  bqresult SetFileExtension(const bqACString& aExtension,
                            bqIURIMutator** aMutator = nullptr) override;

  bqresult MarkFileURL(bqIURIMutator** aMutator = nullptr) override;
  bqresult SetFile(bqIFile* aFile, bqIURIMutator** aMutator = nullptr) override;

  // Builds from the IPC record; BQ_ERROR_FAILURE when it is refused.
  bqresult InitFromParams(const StandardURLParams& aParams);
  // Reads the object-stream record into a fresh URL.
  bqresult ReadFromStream(bqIBinaryInputStream* aStream);

  // Takes over an existing URL (Mutate's private copy).
  void Adopt(bqStandardURL* aURL);

 private:
  ~StandardURLMutator() = default;
  bqStandardURL* CreateURL() const { return new bqStandardURL(mMarkedFileURL); }
  void Chain(bqIURIMutator** aMutator);

  RefPtr<bqStandardURL> mURI;
  uint64_t mRefCnt = 0;
  bool mMarkedFileURL = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_STANDARDURLMUTATOR_H_
