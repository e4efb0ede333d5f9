// bqINIParser_internal reads, edits and writes INI text: "[section]" headers, each followed by
// key=value lines. Sections, keys and values are held as copies, so the parsed text can be dropped
// at once. Keys keep their insertion order inside a section; sections come out in the order of the
// section table, the same for enumeration and writing. One thread at a time; no lock.
//
//   bqINIParser_internal parser;
//   bool hadErrors;
//   parser.ParseText(text, &hadErrors);
//   parser.SetValue("General", "StartWithLastProfile", "1");
//   bqCString out;
//   parser.WriteText(out);
#ifndef KELCOM_CONTAINERS_BQINIPARSER_H_
#define KELCOM_CONTAINERS_BQINIPARSER_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/strings/bqString.h"

namespace detail {

// Key class of the section table: an owned copy of the section name, compared by content
// (case-sensitively). Lookups take any 8-bit string, so the parser needs no terminated copy to
// find a section.
class INISectionKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;

  explicit INISectionKey(KeyTypePointer aKey) : mName(*aKey) {}
  INISectionKey(INISectionKey&& aOther) : mName(std::move(aOther.mName)) {}

  KeyType GetKey() const { return mName; }
  bool KeyEquals(KeyTypePointer aKey) const { return mName.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

 private:
  bqCString mName;
};

// Key class of a section's key index: borrows the key text of the list node it indexes, which
// lives as long as the index entry.
class INIKeyRef {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;

  explicit INIKeyRef(KeyTypePointer aKey) : mKey(aKey) {}
  INIKeyRef(INIKeyRef&& aOther) = default;

  KeyType GetKey() const { return *mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return mKey->EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey) { return INISectionKey::HashKey(aKey); }

 private:
  const bqACString* mKey;
};

}  // namespace detail

class bqINIParser_internal {
 public:
  // One key of a section and the rest of the section's list. Destroying a node frees the rest of
  // the list too, without recursing (a section may hold any number of keys).
  struct ValueNode {
    ValueNode(const bqACString& aKey, const bqACString& aValue) : mKey(aKey), mValue(aValue) {}
    ~ValueNode();
    ValueNode(const ValueNode&) = delete;
    ValueNode& operator=(const ValueNode&) = delete;

    bqCString mKey;
    bqCString mValue;
    std::unique_ptr<ValueNode> mNext;
  };

  // A section: its keys in insertion order, and an index over them so that setting or reading a
  // key does not walk the list.
  struct Section {
    std::unique_ptr<ValueNode> mHead;
    ValueNode* mTail = nullptr;
    bqBaseHashtable<detail::INIKeyRef, ValueNode*> mIndex;
  };

  // Called with each section name; returns true to go on.
  using INISectionCallback = std::function<bool(const char* aSection)>;
  // Called with each key and its value; returns true to go on.
  using INIStringCallback = std::function<bool(const char* aKey, const char* aValue)>;

  bqINIParser_internal();
  ~bqINIParser_internal();
  bqINIParser_internal(const bqINIParser_internal&) = delete;
  bqINIParser_internal& operator=(const bqINIParser_internal&) = delete;

  // Reads the whole file at aPath (a Windows path) and parses it as ParseText does. A read
  // failure is returned as it is and leaves the parser unchanged.
  bqresult ParseFile(const char16_t* aPath, bool* aHadErrors = nullptr);

  // Parses INI text into the parser, keeping what it already holds (a key set again gets the new
  // value). Text may start with a UTF-8 byte order mark, or with FF FE for UTF-16LE. Malformed
  // lines are skipped and set *aHadErrors. Always BQ_OK.
  bqresult ParseText(const bqACString& aText, bool* aHadErrors = nullptr);

  // Names, keys and values are checked by every operation: a section name is non-empty without
  // CR, LF, '[' or ']'; a key is non-empty without CR, LF or '='; a value has no CR or LF. A bad
  // one gives BQ_ERROR_ILLEGAL_VALUE; a section or key that does not exist gives
  // BQ_ERROR_FAILURE.
  bqresult SetValue(const char* aSection, const char* aKey, const char* aValue);
  bqresult GetValue(const char* aSection, const char* aKey, bqACString& aResult);
  // Copies at most aResultLen - 1 characters and a terminator into aResult; when the value did
  // not fit, the buffer holds the truncated value and the result is
  // BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA. aResultLen 0 is BQ_ERROR_INVALID_ARG.
  bqresult GetValueInto(const char* aSection, const char* aKey, char* aResult, uint32_t aResultLen);

  // Enumerations stop when the callback returns false. The callback must not change the parser.
  // An unset callback stops the process.
  bqresult ForEachSection(const INISectionCallback& aCallback);
  // A section that does not exist is enumerated as empty.
  bqresult ForEachKey(const char* aSection, const INIStringCallback& aCallback);

  // Removing a section's last key removes the section.
  bqresult RemoveValue(const char* aSection, const char* aKey);
  bqresult RemoveSection(const char* aSection);
  // Renaming onto an existing section is BQ_ERROR_ILLEGAL_VALUE and changes nothing.
  bqresult MoveSection(const char* aSection, const char* aNewName);

  // Appends "[section]\n", "key=value\n" for each key, then "\n", for every section.
  bqresult WriteText(bqACString& aOutput);
  // Writes the text form to aPath, replacing the file. An open failure is returned as it is; a
  // write that does not take every byte gives BQ_ERROR_UNEXPECTED.
  bqresult WriteFile(const char16_t* aPath);

 private:
  using SectionTable = bqBaseHashtable<detail::INISectionKey, std::unique_ptr<Section>>;

  bqresult SetValueChars(const bqACString& aSection, const bqACString& aKey,
                         const bqACString& aValue);
  void ParseUTF8(const char* aStart, const char* aEnd, bool* aHadErrors);

  SectionTable mSections;
};

#endif  // KELCOM_CONTAINERS_BQINIPARSER_H_
