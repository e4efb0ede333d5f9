// The plain property table: keys to interface pointers, null values, replacement and removal
// with their references, and the key list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "kelcom/ds/bqProperties.h"
#include "kelcom/io/bqIFile.h"

TEST(Properties, GetSetHasAndUndefine) {
  RefPtr<bqProperties> table = new bqProperties();
  RefPtr<bqProperties> first = new bqProperties();
  RefPtr<bqProperties> second = new bqProperties();

  ASSERT_EQ(table->Set("obj", first), BQ_OK);
  EXPECT_EQ(first->RefCountForTesting(), 2u);
  RefPtr<bqIProperties> found;
  ASSERT_EQ(
      table->Get("obj", BQ_GET_IID(bqIProperties), reinterpret_cast<void**>(getter_AddRefs(found))),
      BQ_OK);
  EXPECT_EQ(found.get(), static_cast<bqIProperties*>(first.get()));
  found = nullptr;

  // Replacing releases the old value; the key is kept.
  ASSERT_EQ(table->Set("obj", second), BQ_OK);
  EXPECT_EQ(first->RefCountForTesting(), 1u);
  EXPECT_EQ(second->RefCountForTesting(), 2u);

  // A key may hold null: it exists, but there is no interface to hand out.
  ASSERT_EQ(table->Set("none", nullptr), BQ_OK);
  bool has = false;
  EXPECT_EQ(table->Has("none", &has), BQ_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(table->Get("none", BQ_GET_IID(bqIProperties),
                       reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_NOINTERFACE);
  EXPECT_EQ(table->Get("absent", BQ_GET_IID(bqIProperties),
                       reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_ERROR_FAILURE);
  // An interface the object does not have.
  EXPECT_EQ(table->Get("obj", BQ_GET_IID(bqIFile), reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_NOINTERFACE);

  EXPECT_EQ(table->Undefine("absent"), BQ_ERROR_FAILURE);
  ASSERT_EQ(table->Undefine("obj"), BQ_OK);
  EXPECT_EQ(second->RefCountForTesting(), 1u);
  EXPECT_EQ(table->Has("obj", &has), BQ_OK);
  EXPECT_FALSE(has);

  // Null keys are refused everywhere.
  EXPECT_EQ(table->Get(nullptr, BQ_GET_IID(bqIProperties),
                       reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(table->Set(nullptr, first), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(table->Has(nullptr, &has), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(table->Undefine(nullptr), BQ_ERROR_INVALID_ARG);

  // The table's references go with it.
  ASSERT_EQ(table->Set("again", first), BQ_OK);
  table = nullptr;
  EXPECT_EQ(first->RefCountForTesting(), 1u);
}

TEST(Properties, GetKeysCopiesEveryKey) {
  RefPtr<bqProperties> table = new bqProperties();
  uint32_t count = 7;
  char** keys = reinterpret_cast<char**>(1);
  ASSERT_EQ(table->GetKeys(&count, &keys), BQ_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(keys, nullptr);

  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "key" + std::to_string(i);
    expected.insert(key);
    ASSERT_EQ(table->Set(key.c_str(), nullptr), BQ_OK);
  }
  ASSERT_EQ(table->Undefine("key7"), BQ_OK);
  expected.erase("key7");
  ASSERT_EQ(table->GetKeys(&count, &keys), BQ_OK);
  std::set<std::string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    seen.insert(keys[i]);
    free(keys[i]);
  }
  free(keys);
  EXPECT_EQ(count, expected.size());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(table->GetKeys(nullptr, &keys), BQ_ERROR_INVALID_ARG);
}
