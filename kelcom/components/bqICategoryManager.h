// Categories: named sets of entries, each a name with an 8-bit value (usually a contract ID),
// through which components announce themselves to consumers that do not know them. Changes are
// announced on the main thread as "kelcom-category-entry-added", "kelcom-category-entry-removed"
// and "kelcom-category-cleared", with the entry name as subject and the category as data.
#ifndef KELCOM_COMPONENTS_BQICATEGORYMANAGER_H_
#define KELCOM_COMPONENTS_BQICATEGORYMANAGER_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/strings/bqString.h"

class bqISimpleEnumerator;

class bqICategoryManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa337d7e7, 0x44cc, 0x4940, {0x92, 0xf2, 0xd9, 0x23, 0x18, 0xcf, 0xf9, 0xe3}})
  // BQ_ERROR_NOT_AVAILABLE when the category or entry does not exist.
  virtual bqresult GetCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                                    bqACString& aValue) = 0;
  // Entries cannot be persisted (aPersist gives BQ_ERROR_ILLEGAL_VALUE). An existing entry is
  // only replaced with aReplace; its old value goes to aOldValue (void when there was none).
  virtual bqresult AddCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                                    const bqACString& aValue, bool aPersist, bool aReplace,
                                    bqACString& aOldValue) = 0;
  virtual bqresult DeleteCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                                       bool aPersist) = 0;
  // Removes every entry; the category itself stays known.
  virtual bqresult DeleteCategory(const bqACString& aCategory) = 0;
  // bqICategoryEntry elements sorted by entry name; empty for an unknown category.
  virtual bqresult EnumerateCategory(const bqACString& aCategory,
                                     bqISimpleEnumerator** aResult) = 0;
  // The names of the categories that have entries; also a string enumerator.
  virtual bqresult EnumerateCategories(bqISimpleEnumerator** aResult) = 0;
};

// One enumerated entry; as a supports C string its data is the entry name.
class bqICategoryEntry : public bqISupportsCString {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x71f9a8c9, 0xe8c4, 0x40b7, {0xac, 0x45, 0x8e, 0x0c, 0x50, 0x39, 0xd0, 0x4a}})
  virtual bqresult GetEntry(bqACString& aEntry) = 0;
  virtual bqresult GetValue(bqACString& aValue) = 0;
};

#define BQ_CATEGORYMANAGER_CONTRACTID "@halvane/categorymanager;1"

#endif  // KELCOM_COMPONENTS_BQICATEGORYMANAGER_H_
