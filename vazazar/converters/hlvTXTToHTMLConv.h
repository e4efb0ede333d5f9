// The plain-text to HTML converter ("@halvane/txttohtmlconv;1"): escapes markup characters,
// links URLs and e-mail addresses, marks up *bold*, /italic/, _underlined_ and |code| phrases,
// replaces smileys and a few sequences by glyphs, and counts mail quote levels. It converts no
// streams: the stream and listener operations answer BQ_ERROR_NOT_IMPLEMENTED. One object
// serves one thread.
#ifndef VAZAZAR_CONVERTERS_HLVTXTTOHTMLCONV_H_
#define VAZAZAR_CONVERTERS_HLVTXTTOHTMLCONV_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/converters/bqIStreamConverter.h"

#define HLV_TXTTOHTMLCONV_CONTRACTID "@halvane/txttohtmlconv;1"

class hlvITXTToHTMLConv : public bqIStreamConverter {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x77c0e42a, 0x1dd2, 0x11b2, {0x8e, 0xbf, 0xed, 0xc6, 0x60, 0x6f, 0x2f, 0x4b}})

  static constexpr uint32_t kEntities = 0;
  static constexpr uint32_t kURLs = 2;
  static constexpr uint32_t kGlyphSubstitution = 4;
  static constexpr uint32_t kStructPhrase = 8;

  virtual bqresult ScanTXT(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) = 0;
  virtual bqresult ScanHTML(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) = 0;
  virtual bqresult CiteLevelTXT(const char16_t* aLine, uint32_t* aLogLineStart,
                                uint32_t* aResult) = 0;
  virtual bqresult FindURLInPlaintext(const char16_t* aText, int32_t aLength, int32_t aPos,
                                      int32_t* aStartPos, int32_t* aEndPos) = 0;

 protected:
  ~hlvITXTToHTMLConv() = default;
};

namespace halvane::net {

class hlvTXTToHTMLConv final : public hlvITXTToHTMLConv {
 public:
  BQ_DECL_ISUPPORTS

  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult OnStartRequest(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream*, uint64_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult CheckListenerChain() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult OnDataFinished(bqresult) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char*, const char*, bqIStreamListener*, bqISupports*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

  bqresult ScanTXT(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) override;
  bqresult ScanHTML(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) override;
  bqresult CiteLevelTXT(const char16_t* aLine, uint32_t* aLogLineStart, uint32_t* aResult) override;
  bqresult FindURLInPlaintext(const char16_t* aText, int32_t aLength, int32_t aPos,
                              int32_t* aStartPos, int32_t* aEndPos) override;

  // Tests hand in their own I/O service; otherwise the process's is fetched on first use.
  void SetIOServiceForTesting(bqIIOService* aService) { mIOService = aService; }

  // Internal steps, public for the implementation file's helpers.
  bool DetectURLAt(const char16_t* aText, uint32_t aLength, uint32_t aPos, uint32_t aWhatToDo,
                   bqString& aOutLink, int32_t& aReplaceBefore, int32_t& aReplaceAfter);
  bool ScanTXTInto(const char16_t* aText, uint32_t aLength, uint32_t aWhatToDo, bqString& aOut);

 private:
  ~hlvTXTToHTMLConv() = default;
  bool SchemeMayBeLinked(const bqACString& aURL);
  bool BuildLinkHTML(const bqString& aURL, const bqString& aDesc, int aMode, bqString& aOut);

  bqCOMPtr<bqIIOService> mIOService;
};

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_HLVTXTTOHTMLCONV_H_
