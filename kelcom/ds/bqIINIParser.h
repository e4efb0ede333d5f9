// The scriptable INI parser: bqIINIParser reads sections, keys and values; bqIINIParserWriter
// edits and writes them; bqIINIParserFactory ("@halvane/kelcom/ini-parser-factory;1") makes
// parsers, empty or from a file.
#ifndef KELCOM_DS_BQIINIPARSER_H_
#define KELCOM_DS_BQIINIPARSER_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIFile;
class bqIUTF8StringEnumerator;

class bqIINIParser : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf492da25, 0x8e24, 0x4aeb, {0xb6, 0xe3, 0xd9, 0xd2, 0x77, 0x94, 0xfa, 0x0b}})

  // Parses aText into the parser; malformed lines set *aHadErrors when it is given.
  virtual bqresult InitFromString(const bqACString& aText, bool* aHadErrors) = 0;
  virtual bqresult GetSections(bqIUTF8StringEnumerator** aResult) = 0;
  // A section that does not exist gives an empty enumerator.
  virtual bqresult GetKeys(const bqACString& aSection, bqIUTF8StringEnumerator** aResult) = 0;
  virtual bqresult GetString(const bqACString& aSection, const bqACString& aKey,
                             bqACString& aResult) = 0;

 protected:
  ~bqIINIParser() = default;
};

class bqIINIParserWriter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd27ec747, 0xcce2, 0x4b55, {0xa1, 0xf4, 0x73, 0x8f, 0x24, 0xe6, 0xb5, 0x85}})

  virtual bqresult SetString(const bqACString& aSection, const bqACString& aKey,
                             const bqACString& aValue) = 0;
  virtual bqresult DeleteString(const bqACString& aSection, const bqACString& aKey) = 0;
  virtual bqresult WriteFile(bqIFile* aFile) = 0;
  virtual bqresult WriteToString(bqACString& aResult) = 0;

 protected:
  ~bqIINIParserWriter() = default;
};

class bqIINIParserFactory : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4a3ca665, 0x356d, 0x4980, {0xbb, 0xde, 0x79, 0x12, 0x3d, 0xd0, 0x6e, 0x64}})

  // A new parser, parsed from aFile when one is given (a read failure is returned and no parser
  // made); *aHadErrors is written only when a file was parsed.
  virtual bqresult CreateINIParser(bqIFile* aFile, bool* aHadErrors, bqIINIParser** aResult) = 0;

 protected:
  ~bqIINIParserFactory() = default;
};

#define BQ_INIPARSERFACTORY_CONTRACTID "@halvane/kelcom/ini-parser-factory;1"

#endif  // KELCOM_DS_BQIINIPARSER_H_
