// The key-value store interfaces: a service that opens named databases in a directory, the
// database with its asynchronous operations, one callback per kind of answer, an enumerator and
// a key/value pair. Every operation checks and copies its arguments, returns at once, and later
// answers exactly one of resolve or reject on the calling thread; a failure returned by the
// method itself means no answer follows. A void string stands for a missing (null) argument.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_BQIKEYVALUE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_BQIKEYVALUE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIVariant;
class bqIKeyValueDatabase;
class bqIKeyValueEnumerator;
class bqIKeyValuePair;
class bqIKeyValueImporter;

class bqIKeyValueDatabaseCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2becc1f8, 0x2d80, 0x4b63, {0x92, 0xa8, 0x24, 0xee, 0x8f, 0x79, 0xee, 0x45}})
  virtual bqresult Resolve(bqIKeyValueDatabase* aDatabase) = 0;
  virtual bqresult Reject(const bqACString& aMessage) = 0;

 protected:
  ~bqIKeyValueDatabaseCallback() = default;
};

class bqIKeyValueVoidCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0c17497a, 0xccf8, 0x451a, {0x83, 0x8d, 0x9d, 0xfa, 0x7f, 0x84, 0x63, 0x79}})
  virtual bqresult Resolve() = 0;
  virtual bqresult Reject(const bqACString& aMessage) = 0;

 protected:
  ~bqIKeyValueVoidCallback() = default;
};

class bqIKeyValueVariantCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x174ebfa1, 0x74ea, 0x42a7, {0xaa, 0x90, 0x85, 0xbb, 0xaf, 0x1d, 0xa4, 0xbf}})
  virtual bqresult Resolve(bqIVariant* aValue) = 0;
  virtual bqresult Reject(const bqACString& aMessage) = 0;

 protected:
  ~bqIKeyValueVariantCallback() = default;
};

class bqIKeyValueEnumeratorCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb7ea2183, 0x880b, 0x4424, {0xab, 0x24, 0x5a, 0xa1, 0x55, 0x5b, 0x77, 0x5d}})
  virtual bqresult Resolve(bqIKeyValueEnumerator* aEnumerator) = 0;
  virtual bqresult Reject(const bqACString& aMessage) = 0;

 protected:
  ~bqIKeyValueEnumeratorCallback() = default;
};

class bqIKeyValuePairCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x50f65485, 0xec1e, 0x4307, {0x81, 0x2b, 0xb8, 0xa1, 0x5e, 0x1f, 0x38, 0x2e}})
  virtual bqresult Resolve(bqIKeyValuePair* aPair) = 0;
  virtual bqresult Reject(const bqACString& aMessage) = 0;

 protected:
  ~bqIKeyValuePairCallback() = default;
};

class bqIKeyValuePair : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xbc37b06a, 0x23b5, 0x4b32, {0x82, 0x81, 0x4b, 0x84, 0x79, 0x60, 0x1c, 0x7e}})
  virtual bqresult GetKey(bqACString& aKey) = 0;
  virtual bqresult GetValue(bqIVariant** aValue) = 0;

 protected:
  ~bqIKeyValuePair() = default;
};

class bqIKeyValueEnumerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb9ba7116, 0xb7ff, 0x4717, {0x9a, 0x28, 0xa0, 0x8e, 0x68, 0x79, 0xb1, 0x99}})
  virtual bqresult HasMoreElements(bool* aResult) = 0;
  virtual bqresult GetNext(bqIKeyValuePair** aPair) = 0;

 protected:
  ~bqIKeyValueEnumerator() = default;
};

class bqIKeyValueDatabase : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc449398e, 0x174c, 0x425b, {0x81, 0x95, 0xda, 0x6a, 0xa0, 0xcc, 0xd9, 0xa5}})
  virtual bqresult IsEmpty(bqIKeyValueVariantCallback* aCallback) = 0;
  virtual bqresult Count(bqIKeyValueVariantCallback* aCallback) = 0;
  virtual bqresult Size(bqIKeyValueVariantCallback* aCallback) = 0;
  virtual bqresult Put(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey,
                       bqIVariant* aValue) = 0;
  virtual bqresult WriteMany(bqIKeyValueVoidCallback* aCallback,
                             const bqTArray<RefPtr<bqIKeyValuePair>>& aPairs) = 0;
  // aDefault may be null (no default).
  virtual bqresult Get(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey,
                       bqIVariant* aDefault) = 0;
  virtual bqresult Has(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey) = 0;
  virtual bqresult Delete(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey) = 0;
  virtual bqresult DeleteRange(bqIKeyValueVoidCallback* aCallback, const bqACString& aFromKey,
                               const bqACString& aToKey) = 0;
  virtual bqresult Clear(bqIKeyValueVoidCallback* aCallback) = 0;
  // Empty bounds are open.
  virtual bqresult Enumerate(bqIKeyValueEnumeratorCallback* aCallback, const bqACString& aFromKey,
                             const bqACString& aToKey) = 0;
  virtual bqresult Close(bqIKeyValueVoidCallback* aCallback) = 0;

 protected:
  ~bqIKeyValueDatabase() = default;
};

// How one database of an import source is imported.
class bqIKeyValueDatabaseImportOptions : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8e983362, 0xfb16, 0x4811, {0xb1, 0xfe, 0x8f, 0x99, 0x21, 0x93, 0x2f, 0xd5}})
  // Both return the same object, so that calls can be chained.
  virtual bqresult SetConflictPolicy(uint8_t aPolicy,
                                     bqIKeyValueDatabaseImportOptions** aResult) = 0;
  virtual bqresult SetCleanupPolicy(uint8_t aPolicy,
                                    bqIKeyValueDatabaseImportOptions** aResult) = 0;

 protected:
  ~bqIKeyValueDatabaseImportOptions() = default;
};

// One source directory of an import and the databases selected from it.
class bqIKeyValueImportSourceSpec : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xed0980f5, 0x64e8, 0x4ca6, {0xaf, 0x97, 0xb4, 0x9a, 0x76, 0x6f, 0xe0, 0x16}})
  virtual bqresult GetPath(bqAString& aPath) = 0;
  virtual bqresult AddDatabase(const bqACString& aName,
                               bqIKeyValueDatabaseImportOptions** aResult) = 0;
  virtual bqresult AddAllDatabases(bqIKeyValueDatabaseImportOptions** aResult) = 0;

 protected:
  ~bqIKeyValueImportSourceSpec() = default;
};

// Moves data of older stores into the store of its first source's directory.
class bqIKeyValueImporter : public bqIKeyValueImportSourceSpec {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x470d71c0, 0xd601, 0x4867, {0x8c, 0x09, 0x81, 0x0a, 0xf7, 0xff, 0xa6, 0x7e}})
  static constexpr uint8_t ERROR_ON_CONFLICT = 0;
  static constexpr uint8_t IGNORE_ON_CONFLICT = 1;
  static constexpr uint8_t REPLACE_ON_CONFLICT = 2;
  static constexpr uint8_t KEEP_AFTER_IMPORT = 0;
  static constexpr uint8_t DELETE_AFTER_IMPORT = 1;

  virtual bqresult GetType(bqACString& aType) = 0;
  virtual bqresult AddPath(const bqAString& aPath, bqIKeyValueImportSourceSpec** aResult) = 0;
  virtual bqresult Import(bqIKeyValueVoidCallback* aCallback) = 0;

 protected:
  ~bqIKeyValueImporter() = default;
};

class bqIKeyValueService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x46c893dd, 0x4c14, 0x4de0, {0xb3, 0x3d, 0xa1, 0xbe, 0x18, 0xc6, 0xd0, 0x62}})
  // Recovery strategies for a damaged data file.
  static constexpr uint8_t ERROR = 0;
  static constexpr uint8_t DISCARD = 1;
  static constexpr uint8_t RENAME = 2;

  virtual bqresult GetOrCreate(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                               const bqACString& aName) = 0;
  virtual bqresult GetOrCreateWithOptions(bqIKeyValueDatabaseCallback* aCallback,
                                          const bqAString& aDir, const bqACString& aName,
                                          uint8_t aStrategy) = 0;
  virtual bqresult CreateImporter(const bqACString& aType, const bqAString& aPath,
                                  bqIKeyValueImporter** aImporter) = 0;

 protected:
  ~bqIKeyValueService() = default;
};

#endif  // TOOLKIT_COMPONENTS_KVSTORE_BQIKEYVALUE_H_
