// The hash property bags: typed access, snapshots, copies, collection and thread use.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/containers/bqArray.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

bqString W(const char16_t* aText) { return bqString(aText); }

class LoggingEnvironment : public ::testing::Environment {
 public:
  // Runs once, before the first test of the program, so logging is ready for all of them.
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The initializer exists for its side effect: it registers the environment while static objects
// are set up, before the tests start. Googletest takes ownership of the object, so nothing here
// deletes it.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

// Another interface of the same bag, not a copy, so writes through either pointer show in the
// other.
RefPtr<bqIWritablePropertyBag2> Bag2(bqIWritablePropertyBag* aBag) {
  RefPtr<bqIWritablePropertyBag2> bag;
  EXPECT_EQ(aBag->QueryInterface(bqIWritablePropertyBag2::kIID,
                                 reinterpret_cast<void**>(getter_AddRefs(bag))),
            BQ_OK);
  return bag;
}

// One value written through a typed setter of the bag and, for comparison, of a variant.
struct SetterRow {
  // Printed when a comparison fails, to tell which row it was.
  const char* name;
  bqresult (*setBag)(bqIWritablePropertyBag2*, const bqAString&);
  // Must store the same value as setBag, because the variant is the yardstick for what the bag
  // answers.
  bqresult (*setVariant)(bqIWritableVariant*);
};

// The values are picked to make conversions differ: -7 has no unsigned form, 0xfffffff0 is too
// large for int32, INT64_MIN sits at the edge of its type, "42" reads as a number while "x1" does
// not, and the UTF-8 text is one character in two bytes. None of the lambdas captures anything, so
// they convert to plain function pointers.
const SetterRow kSetters[] = {
    {"int32", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsInt32(n, -7); },
     [](bqIWritableVariant* v) { return v->SetAsInt32(-7); }},
    {"uint32", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsUint32(n, 0xfffffff0u); },
     [](bqIWritableVariant* v) { return v->SetAsUint32(0xfffffff0u); }},
    {"int64", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsInt64(n, INT64_MIN); },
     [](bqIWritableVariant* v) { return v->SetAsInt64(INT64_MIN); }},
    {"uint64", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsUint64(n, 12); },
     [](bqIWritableVariant* v) { return v->SetAsUint64(12); }},
    {"double", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsDouble(n, 2.5); },
     [](bqIWritableVariant* v) { return v->SetAsDouble(2.5); }},
    {"astring", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsAString(n, bqString(u"42")); },
     [](bqIWritableVariant* v) { return v->SetAsAString(bqString(u"42")); }},
    {"acstring", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsACString(n, bqCString("x1")); },
     [](bqIWritableVariant* v) { return v->SetAsACString(bqCString("x1")); }},
    {"utf8", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsAUTF8String(n, bqCString("\xc3\xa9")); },
     [](bqIWritableVariant* v) { return v->SetAsAUTF8String(bqCString("\xc3\xa9")); }},
    {"bool", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsBool(n, true); },
     [](bqIWritableVariant* v) { return v->SetAsBool(true); }},
    {"interface", [](bqIWritablePropertyBag2* b, const bqAString& n) { return b->SetPropertyAsInterface(n, nullptr); },
     [](bqIWritableVariant* v) { return v->SetAsISupports(nullptr); }},
};

// Reads one typed value into text ("rv=...;value") so bag and variant answers compare as one.
struct GetterRow {
  const char* name;
  // Both functions must format their answer the same way, since the two strings are compared
  // directly.
  std::string (*fromBag)(bqIPropertyBag2*, const bqAString&);
  std::string (*fromVariant)(bqIVariant*);
};

// The value is added only on success, so whatever a failed getter leaves in its result does not
// count. A double of 2.5 shows as "2.500000" and a true bool as "1".
template <class T>
std::string Show(bqresult aRv, const T& aValue) {
  return std::to_string(uint32_t(aRv)) + ";" + (BQ_SUCCEEDED(aRv) ? std::to_string(aValue) : "");
}
// Copies by length, so bytes outside ASCII and zero bytes are compared as they are.
std::string ShowText(bqresult aRv, const bqACString& aText) {
  return std::to_string(uint32_t(aRv)) + ";" +
         (BQ_SUCCEEDED(aRv) ? std::string(aText.BeginReading(), aText.Length()) : "");
}
// Shows the number of units in place of the text, so wide strings are compared by result code and
// length.
std::string ShowWide(bqresult aRv, const bqAString& aText) {
  return std::to_string(uint32_t(aRv)) + ";" +
         (BQ_SUCCEEDED(aRv) ? std::to_string(aText.Length()) : "");
}

// Builds one row for a number type: the name as text, then a bag reader and a variant reader with
// the same body. The value starts at zero, so it is defined even when the getter writes nothing.
#define GETTER(Name, Type, BagMethod, VariantMethod)                                 \
  {#Name,                                                                            \
   [](bqIPropertyBag2* b, const bqAString& n) {                                      \
     Type value{};                                                                   \
     const bqresult rv = b->BagMethod(n, &value);                                    \
     return Show(rv, value);                                                         \
   },                                                                                \
   [](bqIVariant* v) {                                                               \
     Type value{};                                                                   \
     const bqresult rv = v->VariantMethod(&value);                                   \
     return Show(rv, value);                                                         \
   }}

const GetterRow kGetters[] = {
    GETTER(int32, int32_t, GetPropertyAsInt32, GetAsInt32),
    GETTER(uint32, uint32_t, GetPropertyAsUint32, GetAsUint32),
    GETTER(int64, int64_t, GetPropertyAsInt64, GetAsInt64),
    GETTER(uint64, uint64_t, GetPropertyAsUint64, GetAsUint64),
    GETTER(double, double, GetPropertyAsDouble, GetAsDouble),
    GETTER(bool, bool, GetPropertyAsBool, GetAsBool),
    {"astring",
     [](bqIPropertyBag2* b, const bqAString& n) {
       // The string is passed on by reference, and the getter call is an argument too, so it has
       // filled the string before ShowWide looks at it. The other text rows rely on the same
       // order.
       bqString s;
       return ShowWide(b->GetPropertyAsAString(n, s), s);
     },
     [](bqIVariant* v) {
       bqString s;
       return ShowWide(v->GetAsAString(s), s);
     }},
    {"acstring",
     [](bqIPropertyBag2* b, const bqAString& n) {
       bqCString s;
       return ShowText(b->GetPropertyAsACString(n, s), s);
     },
     [](bqIVariant* v) {
       bqCString s;
       return ShowText(v->GetAsACString(s), s);
     }},
    {"utf8",
     [](bqIPropertyBag2* b, const bqAString& n) {
       bqCString s;
       return ShowText(b->GetPropertyAsAUTF8String(n, s), s);
     },
     [](bqIVariant* v) {
       bqCString s;
       return ShowText(v->GetAsAUTF8String(s), s);
     }},
};
#undef GETTER

class PropertyBagTest : public ::testing::Test {
 protected:
  // A new bag for every test, so no property carries over.
  void SetUp() override { mBag = NewHashPropertyBag(); }
  RefPtr<bqIWritablePropertyBag> mBag;
};

// Every typed getter over every typed setter gives the stored variant's own conversion.
TEST_F(PropertyBagTest, TypedAccessConvertsEachTypeToEachType) {
  RefPtr<bqIWritablePropertyBag2> bag = Bag2(mBag);
  for (const SetterRow& setter : kSetters) {
    // The same name for every setter, so each round also replaces a value of another type.
    const bqString name = W(u"v");
    ASSERT_EQ(setter.setBag(bag, name), BQ_OK) << setter.name;
    // Filled with the same value but never put in the bag. It says what each conversion should
    // give, failures included, so the test needs no table of expected results for its 90 pairs.
    RefPtr<bqVariant> reference = new bqVariant();
    ASSERT_EQ(setter.setVariant(reference), BQ_OK);
    for (const GetterRow& getter : kGetters) {
      EXPECT_EQ(getter.fromBag(bag, name), getter.fromVariant(reference))
          << setter.name << " read as " << getter.name;
      // An absent name gives its own error, with nothing after the semicolon, whatever type is
      // asked for.
      EXPECT_EQ(getter.fromBag(bag, W(u"absent")),
                std::to_string(uint32_t(BQ_ERROR_NOT_AVAILABLE)) + ";");
    }
  }
}

TEST_F(PropertyBagTest, AbsentNamesAndNullValues) {
  RefPtr<bqIWritablePropertyBag2> bag = Bag2(mBag);
  RefPtr<bqIVariant> value;
  // A missing name is answered in three ways: GetProperty fails, Get succeeds with a null value,
  // and the typed getters report BQ_ERROR_NOT_AVAILABLE. Callers have to check for the one they
  // use.
  EXPECT_EQ(mBag->GetProperty(W(u"x"), getter_AddRefs(value)), BQ_ERROR_FAILURE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(bag->Get(W(u"x"), getter_AddRefs(value)), BQ_OK);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(mBag->DeleteProperty(W(u"x")), BQ_ERROR_FAILURE);
  void* object = nullptr;
  EXPECT_EQ(bag->GetPropertyAsInterface(W(u"x"), bqISupports::kIID, &object),
            BQ_ERROR_NOT_AVAILABLE);

  ASSERT_EQ(bag->SetPropertyAsInt32(W(u"x"), 5), BQ_OK);
  // A null variant does not delete the property: the call is refused, and the 5 stored before is
  // still there.
  EXPECT_EQ(mBag->SetProperty(W(u"x"), nullptr), BQ_ERROR_ILLEGAL_VALUE);
  int32_t number = 0;
  EXPECT_EQ(bag->GetPropertyAsInt32(W(u"x"), &number), BQ_OK);
  EXPECT_EQ(number, 5);
  bool has = false;
  EXPECT_EQ(bag->HasKey(W(u"x"), &has), BQ_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(mBag->DeleteProperty(W(u"x")), BQ_OK);
  EXPECT_EQ(bag->HasKey(W(u"x"), &has), BQ_OK);
  EXPECT_FALSE(has);

  // A null interface reads back as null and success; a held one answers its interfaces.
  ASSERT_EQ(bag->SetPropertyAsInterface(W(u"null"), nullptr), BQ_OK);
  // Starts as a non-null pointer so that the null expected below proves it was written.
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(bag->GetPropertyAsInterface(W(u"null"), bqIArray::kIID, &object), BQ_OK);
  EXPECT_EQ(object, nullptr);
  RefPtr<bqIMutableArray> array = NewMutableArray(false);
  ASSERT_EQ(bag->SetPropertyAsInterface(W(u"array"), array), BQ_OK);
  RefPtr<bqIArray> asArray;
  EXPECT_EQ(PropertyBagQuery(bag, W(u"array"), bqIArray::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(asArray))),
            BQ_OK);
  // Both sides are compared as bqIArray, because pointers to different bases of one object may
  // differ.
  EXPECT_EQ(static_cast<bqIArray*>(array.get()), asArray.get());
  bqresult stored = BQ_OK;
  // Without a bag, the error is both returned and written to the optional last argument, which the
  // call above leaves out.
  EXPECT_EQ(PropertyBagQuery(nullptr, W(u"array"), bqIArray::kIID, &object, &stored),
            BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(stored, BQ_ERROR_ILLEGAL_VALUE);
}

TEST_F(PropertyBagTest, ReplacingKeepsOneEntryAndReleasesTheOldValue) {
  RefPtr<bqVariant> first = new bqVariant();
  RefPtr<bqVariant> second = new bqVariant();
  ASSERT_EQ(mBag->SetProperty(W(u"k"), first), BQ_OK);
  // One reference is the local pointer and the other belongs to the bag, so the bag keeps this
  // very variant and not a copy.
  EXPECT_EQ(first->RefCountForTesting(), 2u);
  ASSERT_EQ(mBag->SetProperty(W(u"k"), second), BQ_OK);
  // Back to the local pointer alone: replacing has released the bag's reference.
  EXPECT_EQ(first->RefCountForTesting(), 1u);
  EXPECT_EQ(static_cast<bqHashPropertyBag*>(mBag.get())->CountForTesting(), 1u);
  RefPtr<bqIVariant> value;
  ASSERT_EQ(mBag->GetProperty(W(u"k"), getter_AddRefs(value)), BQ_OK);
  // The lookup hands out the stored object itself.
  EXPECT_EQ(value.get(), static_cast<bqIVariant*>(second.get()));
}

// Walks the enumerator to its end, returning the names and adding the numbers to aValues. Each
// value must convert to int32, or the check fails.
std::set<std::u16string> Names(bqISimpleEnumerator* aEnumerator, std::vector<int32_t>* aValues) {
  std::set<std::u16string> names;
  bool more = false;
  while (BQ_SUCCEEDED(aEnumerator->HasMoreElements(&more)) && more) {
    RefPtr<bqISupports> element;
    EXPECT_EQ(aEnumerator->GetNext(getter_AddRefs(element)), BQ_OK);
    RefPtr<bqIProperty> property;
    EXPECT_EQ(element->QueryInterface(bqIProperty::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(property))),
              BQ_OK);
    bqString name;
    RefPtr<bqIVariant> value;
    EXPECT_EQ(property->GetName(name), BQ_OK);
    EXPECT_EQ(property->GetValue(getter_AddRefs(value)), BQ_OK);
    int32_t number = 0;
    EXPECT_EQ(value->GetAsInt32(&number), BQ_OK);
    aValues->push_back(number);
    // The second member is false when the name was already in the set, so a property listed twice
    // fails here.
    EXPECT_TRUE(names.insert(std::u16string(name.get(), name.Length())).second);
  }
  return names;
}

TEST_F(PropertyBagTest, EnumerationIsASnapshotAndCopiesCopyEverything) {
  RefPtr<bqIWritablePropertyBag2> bag = Bag2(mBag);
  for (int i = 0; i < 20; ++i) {
    // Gives the names "pa" for 0 up to "pt" for 19.
    const std::u16string name = u"p" + std::u16string(1, char16_t(u'a' + i));
    ASSERT_EQ(bag->SetPropertyAsInt32(bqString(name.c_str()), i), BQ_OK);
  }
  RefPtr<bqISimpleEnumerator> enumerator;
  ASSERT_EQ(mBag->GetEnumerator(getter_AddRefs(enumerator)), BQ_OK);
  // This change and the deletion after it come between making the enumerator and walking it. The
  // walk must still list 20 names, among them "pb", and never the value 100.
  ASSERT_EQ(bag->SetPropertyAsInt32(W(u"pa"), 100), BQ_OK);
  ASSERT_EQ(mBag->DeleteProperty(W(u"pb")), BQ_OK);
  std::vector<int32_t> values;
  const std::set<std::u16string> names = Names(enumerator, &values);
  EXPECT_EQ(names.size(), 20u);
  EXPECT_TRUE(names.count(u"pb"));
  EXPECT_EQ(std::set<int32_t>(values.begin(), values.end()).count(100), 0u);

  RefPtr<bqIWritablePropertyBag> copy = NewHashPropertyBag();
  CopyPropertyBag(copy, mBag);
  // A null on either side makes the copy do nothing, so the count below comes from the first call
  // alone.
  CopyPropertyBag(copy, nullptr);
  CopyPropertyBag(nullptr, mBag);
  // Twenty were set and "pb" was deleted.
  EXPECT_EQ(static_cast<bqHashPropertyBag*>(copy.get())->CountForTesting(), 19u);
  int32_t number = 0;
  EXPECT_EQ(Bag2(copy)->GetPropertyAsInt32(W(u"pa"), &number), BQ_OK);
  // The copy takes the values of the bag as they are now, not those in the older snapshot.
  EXPECT_EQ(number, 100);
}

// A cycle-collected bag and a variant that hold each other are freed by the collector.
TEST(PropertyBagCCTest, BagInACycleWithAVariantIsCollected) {
  // Declared first, so it is destroyed last and outlives the nodes that hold its address.
  Journal journal;
  ScopedCollector collector;
  RefPtr<TestNode> witness = new TestNode(&journal, "witness");
  {
    RefPtr<bqHashPropertyBagCC> bag = new bqHashPropertyBagCC();
    RefPtr<bqVariantCC> variant = new bqVariantCC();
    // The variant holds the bag and the next statement makes the bag hold the variant, which
    // closes the cycle. When the block ends, these two references are all that keeps the pair
    // alive, and counting alone would never free it.
    ASSERT_EQ(variant->SetAsISupports(static_cast<bqIWritablePropertyBag*>(bag.get())), BQ_OK);
    ASSERT_EQ(bag->SetProperty(W(u"self"), variant), BQ_OK);
    // The witness hangs on the bag but does not point back. It can only be deleted once the bag
    // lets go of its values.
    ASSERT_EQ(static_cast<bqIWritablePropertyBag2*>(bag.get())
                  ->SetPropertyAsInterface(W(u"witness"), witness),
              BQ_OK);
    void* participant = nullptr;
    ASSERT_EQ(bag->QueryInterface(bqCycleCollectionParticipantQuery::kIID, &participant), BQ_OK);
    // Checks that the collector finds the participant of the bag class itself under its own name.
    EXPECT_STREQ(static_cast<bqCycleCollectionParticipant*>(participant)->ClassName(),
                 "bqHashPropertyBagCC");
  }
  // Drops the last reference from outside, so the bag is now the sole owner.
  witness = nullptr;
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  // Exactly one deletion shows that the collector broke the cycle and that the values were
  // released once.
  EXPECT_EQ(journal.Count("delete:witness"), 1u);
}

class ThreadedPropertyBagTest : public ::testing::Test {
 protected:
  // The thread is marked as main before the manager starts, so it already counts as main during
  // Init.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  }
  // Undoes SetUp in reverse: the manager is shut down and reset first, and the main thread mark
  // goes last, so the thread still counts as main while the manager stops.
  void TearDown() override {
    bqThreadManager& manager = bqThreadManager::get();
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
};

// Four threads write, read, enumerate and delete on one thread-safe bag.
TEST_F(ThreadedPropertyBagTest, ThreadSafeBagIsSharedByFourThreads) {
  RefPtr<bqIWritablePropertyBag> bag = NewHashPropertyBag();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The pointer is captured by copy, so each thread holds its own reference to the bag.
    threads.emplace_back([bag, t] {
      RefPtr<bqIWritablePropertyBag2> bag2 = Bag2(bag);
      for (int i = 0; i < 200; ++i) {
        // "t0" to "t3", one name for each thread. Nobody else writes it, so the value read back
        // must be the one just set.
        const bqString own(std::u16string(u"t" + std::u16string(1, char16_t(u'0' + t))).c_str());
        EXPECT_EQ(bag2->SetPropertyAsInt32(own, i), BQ_OK);
        // All four threads write this name, so its value is not predictable and is not checked. It
        // is never deleted, which is why it must exist at the end.
        EXPECT_EQ(bag2->SetPropertyAsInt32(W(u"shared"), i), BQ_OK);
        int32_t value = -1;
        EXPECT_EQ(bag2->GetPropertyAsInt32(own, &value), BQ_OK);
        EXPECT_EQ(value, i);
        // Takes a snapshot while other threads change the bag, and drops it without walking it.
        RefPtr<bqISimpleEnumerator> enumerator;
        EXPECT_EQ(bag->GetEnumerator(getter_AddRefs(enumerator)), BQ_OK);
        // True at 49, 99, 149 and 199. The next round sets the name again, so entries keep being
        // added and removed while the others work.
        if (i % 50 == 49) {
          EXPECT_EQ(bag->DeleteProperty(own), BQ_OK);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    // All threads must be done before the check below, and a std::thread destroyed without being
    // joined ends the program.
    thread.join();
  }
  bool has = false;
  EXPECT_EQ(Bag2(bag)->HasKey(W(u"shared"), &has), BQ_OK);
  EXPECT_TRUE(has);
}

// Records whether it died and whether that was on the main thread.
class DeathWitness final : public bqISupports {
  BQ_DECL_ISUPPORTS
 public:
  // Only borrows the two atomics, so they must outlive the object.
  DeathWitness(std::atomic<int>* aDeaths, std::atomic<bool>* aOnMain)
      : mDeaths(aDeaths), mOnMain(aOnMain) {}

 private:
  ~DeathWitness() {
    // Stored before the count is raised, so whoever sees the new count also sees the matching
    // flag.
    mOnMain->store(BQ_IsMainThread());
    ++*mDeaths;
  }
  std::atomic<int>* mDeaths;
  std::atomic<bool>* mOnMain;
};
BQ_IMPL_ISUPPORTS(DeathWitness, bqISupports)

// The last release on a worker thread leaves the values to the main thread.
TEST_F(ThreadedPropertyBagTest, ValuesOfABagReleasedElsewhereDieOnTheMainThread) {
  // Declared before the bag, so both are still there whenever the witness dies.
  std::atomic<int> deaths{0};
  std::atomic<bool> onMain{false};
  RefPtr<bqIWritablePropertyBag> bag = NewHashPropertyBag();
  {
    RefPtr<bqVariant> variant = new bqVariant();
    // The variant takes the only reference to the witness. Once the block closes, the bag alone
    // holds the variant, so the witness lives exactly as long as the bag's values.
    ASSERT_EQ(variant->SetAsISupports(new DeathWitness(&deaths, &onMain)), BQ_OK);
    ASSERT_EQ(bag->SetProperty(W(u"v"), variant), BQ_OK);
  }
  // Moving the pointer in leaves bag empty here, so clearing it in the worker is the last release.
  // The lambda must be mutable to change what it captured.
  std::thread worker([held = std::move(bag)]() mutable { held = nullptr; });
  worker.join();
  // The bag's last reference is gone, yet the value is still alive: the worker has not destroyed
  // it.
  EXPECT_EQ(deaths.load(), 0);
  // Runs what is waiting for the current thread, which is the main one. The values are released
  // here, so the count becomes 1 and the flag is true.
  ASSERT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_TRUE(onMain.load());
}

}  // namespace
}  // namespace halvane::testing
