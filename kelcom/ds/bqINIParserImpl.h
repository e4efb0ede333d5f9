// The scriptable INI parser over bqINIParser_internal, and the factory that makes one per
// request ("@halvane/kelcom/ini-parser-factory;1"). Both belong to one thread.
#ifndef KELCOM_DS_BQINIPARSERIMPL_H_
#define KELCOM_DS_BQINIPARSERIMPL_H_

#include "kelcom/containers/bqINIParser.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/ds/bqIINIParser.h"

class bqINIParserImpl final : public bqIINIParser, public bqIINIParserWriter {
  BQ_DECL_ISUPPORTS

 public:
  bqINIParserImpl() = default;

  // Parses aFile into this (empty) parser; a read failure is returned as it is.
  bqresult Init(bqIFile* aFile, bool* aHadErrors);

  bqresult InitFromString(const bqACString& aText, bool* aHadErrors) override;
  bqresult GetSections(bqIUTF8StringEnumerator** aResult) override;
  bqresult GetKeys(const bqACString& aSection, bqIUTF8StringEnumerator** aResult) override;
  bqresult GetString(const bqACString& aSection, const bqACString& aKey,
                     bqACString& aResult) override;

  bqresult SetString(const bqACString& aSection, const bqACString& aKey,
                     const bqACString& aValue) override;
  bqresult DeleteString(const bqACString& aSection, const bqACString& aKey) override;
  bqresult WriteFile(bqIFile* aFile) override;
  bqresult WriteToString(bqACString& aResult) override;

 private:
  ~bqINIParserImpl() = default;

  bqINIParser_internal mParser;
};

class bqINIParserFactory final : public bqIINIParserFactory {
  BQ_DECL_ISUPPORTS

 public:
  bqINIParserFactory() = default;

  bqresult CreateINIParser(bqIFile* aFile, bool* aHadErrors, bqIINIParser** aResult) override;

 private:
  ~bqINIParserFactory() = default;
};

namespace halvane::ds {
// {c823f901-eed6-47dd-8451-9aa7fc9acbc6}
inline constexpr bqCID kINIParserFactoryCID = {
    0xc823f901, 0xeed6, 0x47dd, {0x84, 0x51, 0x9a, 0xa7, 0xfc, 0x9a, 0xcb, 0xc6}};
// The component constructor for the registry.
bqresult CreateINIParserFactory(const bqIID& aIID, void** aResult);
}  // namespace halvane::ds

#endif  // KELCOM_DS_BQINIPARSERIMPL_H_
