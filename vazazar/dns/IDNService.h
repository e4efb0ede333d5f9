// IDNService: converts host names between Unicode and ASCII through the domain-name conversion
// of intl/idna, and decides label by label whether a Unicode label may be shown as
// Unicode (CheckLabelSafety; look-alikes, mixed scripts and blocked characters stay in ASCII).
// The look-alike sets are constant tables and the blocklist is filled at creation and only read
// afterwards, so every method may run on any thread.
#ifndef VAZAZAR_DNS_IDNSERVICE_H_
#define VAZAZAR_DNS_IDNSERVICE_H_

#include <stddef.h>

#include <atomic>
#include <span>

#include "vazazar/dns/IDNBlocklist.h"
#include "vazazar/dns/bqIIDNService.h"

#define BQ_IDNSERVICE_CONTRACTID "@halvane/network/idn-service;1"

namespace halvane::net {

namespace idnprefs {
// "network.IDN_show_punycode" (default false) and "network.idn.punycode_cyrillic_confusables"
// (default true); setters until the preference service lands.
bool ShowPunycode();
void SetShowPunycode(bool aValue);
bool PunycodeCyrillicConfusables();
void SetPunycodeCyrillicConfusables(bool aValue);
}  // namespace idnprefs

class IDNService final : public bqIIDNService {
 public:
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult DomainToASCII(const bqACString& aInput, bqACString& aResult) override;
  bqresult ConvertUTF8toACE(const bqACString& aInput, bqACString& aResult) override;
  bqresult DomainToDisplay(const bqACString& aInput, bqACString& aResult) override;
  bqresult ConvertToDisplayIDN(const bqACString& aInput, bqACString& aResult) override;
  bqresult ConvertACEtoUTF8(const bqACString& aInput, bqACString& aResult) override;

  // False when aLabel must be shown in its ASCII form; aTLD is the host's last label.
  bool CheckLabelSafety(std::span<const char32_t> aLabel, std::span<const char32_t> aTLD) const;

  const IDNBlocklist& Blocklist() const { return mBlocklist; }

 private:
  IDNService();
  ~IDNService() = default;

  std::atomic<uint64_t> mRefCnt{0};
  IDNBlocklist mBlocklist;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_IDNSERVICE_H_
