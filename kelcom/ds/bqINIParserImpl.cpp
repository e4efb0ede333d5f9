/*
 * Puts the scriptable INI interfaces on top of mParser, which does the parsing, lookup and
 * writing. Section names, keys and values arrive as counted strings and go on as C strings, so
 * those holding a zero are refused first. Listings are gathered by a callback into a heap array,
 * which an enumerator then takes over. The factory makes parsers, either empty or loaded from a
 * file.
 */
#include "kelcom/ds/bqINIParserImpl.h"

#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/io/bqIFile.h"

namespace {

// Texts handed to the parser are C strings: a zero inside one would cut it short.
bool HasZero(const bqACString& aText) {
  return memchr(aText.BeginReading(), 0, aText.Length()) != nullptr;
}

// Takes charge of aNames whatever happens: the enumerator owns it on success, and it is deleted
// here on failure. Callers must not use the array afterwards.
bqresult AdoptNames(bqTArray<bqCString>* aNames, bqIUTF8StringEnumerator** aResult) {
  bqresult rv = NewAdoptingUTF8StringEnumerator(aResult, aNames);
  if (BQ_FAILED(rv)) {
    delete aNames;
  }
  return rv;
}

}  // namespace

// ---- bqINIParserImpl ---------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqINIParserImpl, bqIINIParser, bqIINIParserWriter)

bqresult bqINIParserImpl::Init(bqIFile* aFile, bool* aHadErrors) {
  bqString path;
  // aFile must not be null; the factory checks that before calling. Only its path is used.
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return mParser.ParseFile(path.get(), aHadErrors);
}

bqresult bqINIParserImpl::InitFromString(const bqACString& aText, bool* aHadErrors) {
  const bqCString copy(aText);
  return mParser.ParseText(copy, aHadErrors);
}

bqresult bqINIParserImpl::GetSections(bqIUTF8StringEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  auto* names = new bqTArray<bqCString>();
  bqresult rv = mParser.ForEachSection([names](const char* aSection) {
    names->AppendElement(bqCString(aSection));
    return true;
  });
  if (BQ_FAILED(rv)) {
    // The array still belongs to this method until AdoptNames is called, so this early return has
    // to free it.
    delete names;
    return rv;
  }
  return AdoptNames(names, aResult);
}

bqresult bqINIParserImpl::GetKeys(const bqACString& aSection, bqIUTF8StringEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  if (HasZero(aSection)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  const bqCString section(aSection);
  auto* keys = new bqTArray<bqCString>();
  // An unknown section gives the empty enumerator that the interface promises only as long as
  // ForEachKey succeeds for it.
  bqresult rv = mParser.ForEachKey(section.get(), [keys](const char* aKey, const char*) {
    keys->AppendElement(bqCString(aKey));
    return true;
  });
  if (BQ_FAILED(rv)) {
    delete keys;
    return rv;
  }
  return AdoptNames(keys, aResult);
}

bqresult bqINIParserImpl::GetString(const bqACString& aSection, const bqACString& aKey,
                                    bqACString& aResult) {
  if (HasZero(aSection) || HasZero(aKey)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // The temporary strings live until the whole call has finished, so the pointers from get() stay
  // valid throughout it.
  return mParser.GetValue(bqCString(aSection).get(), bqCString(aKey).get(), aResult);
}

bqresult bqINIParserImpl::SetString(const bqACString& aSection, const bqACString& aKey,
                                    const bqACString& aValue) {
  // The value is checked as well: one made of "a", a zero and "b" would otherwise be stored as
  // "a".
  if (HasZero(aSection) || HasZero(aKey) || HasZero(aValue)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  return mParser.SetValue(bqCString(aSection).get(), bqCString(aKey).get(),
                          bqCString(aValue).get());
}

bqresult bqINIParserImpl::DeleteString(const bqACString& aSection, const bqACString& aKey) {
  if (HasZero(aSection) || HasZero(aKey)) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  return mParser.RemoveValue(bqCString(aSection).get(), bqCString(aKey).get());
}

bqresult bqINIParserImpl::WriteFile(bqIFile* aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return mParser.WriteFile(path.get());
}

bqresult bqINIParserImpl::WriteToString(bqACString& aResult) {
  // Emptied first so that the caller's earlier text does not remain in the result.
  aResult.Truncate();
  return mParser.WriteText(aResult);
}

// ---- bqINIParserFactory ------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqINIParserFactory, bqIINIParserFactory)

bqresult bqINIParserFactory::CreateINIParser(bqIFile* aFile, bool* aHadErrors,
                                             bqIINIParser** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  // Held by a RefPtr so that a failed Init releases the parser on return, leaving *aResult null.
  // On success forget() hands the reference to the caller without releasing it.
  RefPtr<bqINIParserImpl> parser = new bqINIParserImpl();
  if (aFile) {
    bqresult rv = parser->Init(aFile, aHadErrors);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aResult = static_cast<bqIINIParser*>(parser.forget());
  return BQ_OK;
}

bqresult halvane::ds::CreateINIParserFactory(const bqIID& aIID, void** aResult) {
  RefPtr<bqINIParserFactory> factory = new bqINIParserFactory();
  // A successful QueryInterface adds the caller's own reference, so the factory outlives this
  // RefPtr. For an unsupported aIID the factory is destroyed on return.
  return factory->QueryInterface(aIID, aResult);
}
