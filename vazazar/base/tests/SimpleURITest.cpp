/*
 * Checks URIs that have a scheme and a path but no host, and the nested kind that wraps an inner
 * URI. The helpers drive the usual path: a mutator takes a spec, Finalize hands out a URI, and
 * Mutate on that URI gives a new mutator whose edits leave the source URI as it was. Most tests
 * compare the text the getters return. The nested tests also follow a ref change and a stream
 * round trip through to the inner URI, where the outer path and the inner spec have to agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/tests/URLTestSupport.h"

namespace halvane::net {
namespace {

using testing::ErrorText;
using testing::Get;
using testing::Str;

bqDependentCString S(const char* aText) { return bqDependentCString(aText); }

// Goes through the factory function with an interface ID. A failure is recorded but does not stop
// the test, so a caller can still receive a null mutator.
bqCOMPtr<bqIURIMutator> NewSimpleMutator() {
  bqCOMPtr<bqIURIMutator> mutator;
  EXPECT_EQ(BQ_OK, CreateSimpleURIMutator(bqIURIMutator::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(mutator))));
  return mutator;
}

// Builds a URI in the required order, SetSpec and then Finalize. The checks are non-fatal, so the
// result may be null; callers that go on to dereference it can assert first.
bqCOMPtr<bqIURI> NewSimple(const char* aSpec) {
  bqCOMPtr<bqIURIMutator> mutator = NewSimpleMutator();
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_OK, mutator->SetSpec(S(aSpec)));
  EXPECT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(uri)));
  return uri;
}

std::string SpecOf(bqIURI* aURI) { return Get(aURI, &bqIURI::GetSpec); }

TEST(SimpleURI, SpecsAndTheirParts) {
  // The expected query and ref leave out their delimiters. The first question mark ends the path
  // and later ones belong to the query: "foo:a?b?c#d" gives path "a", query "b?c" and ref "d".
  // Tabs and newlines vanish even inside the spec, while an inner space stays as it is and
  // non-ASCII bytes are percent-encoded.
  struct Row {
    const char* input;
    const char* spec;
    const char* path;
    const char* query;
    const char* ref;
  } rows[] = {
      {"  JavaScript:x \x01", "javascript:x", "x", "", ""},
      {"foo:a#b", "foo:a#b", "a", "", "b"},
      {"foo:a?b?c#d", "foo:a?b?c#d", "a", "b?c", "d"},
      {"foo:a\tb\nc", "foo:abc", "abc", "", ""},
      {"foo:\xc3\xa9 x#<y>", "foo:%C3%A9 x#%3Cy%3E", "%C3%A9 x", "", "%3Cy%3E"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    bqCOMPtr<bqIURI> uri = NewSimple(row.input);
    ASSERT_TRUE(uri);
    EXPECT_EQ(row.spec, SpecOf(uri));
    EXPECT_EQ(row.path, Get(uri.get(), &bqIURI::GetFilePath));
    // A part that does not occur reads as an empty string, not as an error.
    EXPECT_EQ(row.query, Get(uri.get(), &bqIURI::GetQuery));
    EXPECT_EQ(row.ref, Get(uri.get(), &bqIURI::GetRef));
  }
}

// Get turns a getter's failure into text, so comparing with ErrorText checks the error code
// itself. GetAsciiHost differs from GetHost here: it succeeds with an empty string.
TEST(SimpleURI, HostsAndUsersAreNotThere) {
  bqCOMPtr<bqIURI> uri = NewSimple("foo:bar");
  EXPECT_EQ(ErrorText(BQ_ERROR_FAILURE), Get(uri.get(), &bqIURI::GetHost));
  EXPECT_EQ(ErrorText(BQ_ERROR_FAILURE), Get(uri.get(), &bqIURI::GetUserPass));
  EXPECT_EQ("", Get(uri.get(), &bqIURI::GetAsciiHost));
  bqCOMPtr<bqIURIMutator> mutator;
  ASSERT_EQ(BQ_OK, uri->Mutate(getter_AddRefs(mutator)));
  EXPECT_EQ(BQ_ERROR_FAILURE, mutator->SetHost(S("h")));
  EXPECT_EQ(BQ_ERROR_FAILURE, mutator->SetPort(1));
}

TEST(SimpleURI, Setters) {
  using Op = bqresult (*)(bqIURIMutator*);
  // The expected column is the spec that Finalize yields after the operation, also for rows whose
  // operation fails. Trailing spaces depend on the scheme and on what follows: "foo:" drops them
  // at the end of the spec, but in "bar  ?q" they stand before a query and are kept.
  struct Row {
    const char* name;
    const char* start;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    Op op;
    bqresult result;
    const char* expected;
  } rows[] = {
      {"js keeps spaces", "javascript:x",
       [](bqIURIMutator* m) { return m->SetPathQueryRef(S("alert(1)  ")); }, BQ_OK,
       "javascript:alert(1)  "},
      {"others drop them", "foo:x",
       [](bqIURIMutator* m) { return m->SetPathQueryRef(S("alert(1)  ")); }, BQ_OK, "foo:alert(1)"},
      {"spaces before query", "foo:x",
       [](bqIURIMutator* m) { return m->SetPathQueryRef(S("bar  ?q")); }, BQ_OK, "foo:bar  ?q"},
      {"clear query", "foo:a?b#c", [](bqIURIMutator* m) { return m->SetQuery(S("")); }, BQ_OK,
       "foo:a#c"},
      {"query with ?", "foo:a", [](bqIURIMutator* m) { return m->SetQuery(S("?x")); }, BQ_OK,
       "foo:a?x"},
      {"ref", "foo:a", [](bqIURIMutator* m) { return m->SetRef(S("x")); }, BQ_OK, "foo:a#x"},
      {"clear ref", "foo:a#x", [](bqIURIMutator* m) { return m->SetRef(S("")); }, BQ_OK, "foo:a"},
      {"filepath needs /", "foo:bar", [](bqIURIMutator* m) { return m->SetFilePath(S("/b")); },
       BQ_ERROR_MALFORMED_URI, "foo:bar"},
      {"filepath drops query", "foo:/a?q#r",
       [](bqIURIMutator* m) { return m->SetFilePath(S("/b?z")); }, BQ_OK, "foo:/b"},
      {"scheme", "foo:a?q", [](bqIURIMutator* m) { return m->SetScheme(S("BARS")); }, BQ_OK,
       "bars:a?q"},
      {"bad scheme", "foo:a", [](bqIURIMutator* m) { return m->SetScheme(S("1x")); },
       BQ_ERROR_MALFORMED_URI, "foo:a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bqCOMPtr<bqIURI> uri = NewSimple(row.start);
    bqCOMPtr<bqIURIMutator> mutator;
    ASSERT_EQ(BQ_OK, uri->Mutate(getter_AddRefs(mutator)));
    EXPECT_EQ(ErrorText(row.result), ErrorText(row.op(mutator)));
    bqCOMPtr<bqIURI> result;
    // Finalize has to succeed even after a refused setter, which must leave the mutator's URI
    // whole. Setting the file path "/b" on "foo:bar" fails, and the result is still "foo:bar".
    ASSERT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(result)));
    EXPECT_EQ(row.expected, SpecOf(result));
    EXPECT_EQ(row.start[0] == 'j' ? "javascript:x" : row.start, SpecOf(uri));  // unchanged
  }
}

TEST(SimpleURI, Comparison) {
  bqCOMPtr<bqIURI> x = NewSimple("foo:a#x");
  bqCOMPtr<bqIURI> y = NewSimple("foo:a#y");
  // Starts as true so that the first EXPECT_FALSE proves Equals wrote its answer. The false left
  // behind does the same for EqualsExceptRef.
  bool result = true;
  EXPECT_EQ(BQ_OK, x->Equals(y, &result));
  EXPECT_FALSE(result);
  EXPECT_EQ(BQ_OK, x->EqualsExceptRef(y, &result));
  EXPECT_TRUE(result);
  // Upper case in the argument shows that the scheme comparison ignores case.
  EXPECT_EQ(BQ_OK, x->SchemeIs("FOO", &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, x->Equals(nullptr, &result));
}

TEST(SimpleURI, TooLongSpecsAreRefused) {
  testing::ScopedURLPrefs prefs;
  // The limit is inclusive: "foo:123456" has 10 characters and is refused, "foo:1234" has exactly
  // 8 and passes. The same mutator accepts the second spec after refusing the first.
  prefs::SetUrlMaxLength(8);
  bqCOMPtr<bqIURIMutator> mutator = NewSimpleMutator();
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, mutator->SetSpec(S("foo:123456")));
  EXPECT_EQ(BQ_OK, mutator->SetSpec(S("foo:1234")));
}

TEST(URIMutators, ChainingFailureAndFinalizingByQuery) {
  bqCOMPtr<bqIURIMutator> mutator = NewSimpleMutator();
  bqCOMPtr<bqIURIMutator> chained;
  // The optional second argument receives the mutator itself even when the call fails, so a chain
  // of calls never continues on a null pointer.
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, mutator->SetSpec(S("no scheme"), getter_AddRefs(chained)));
  EXPECT_EQ(mutator.get(), chained.get());
  // A failed SetSpec leaves the mutator empty.
  EXPECT_EQ(BQ_ERROR_NULL_POINTER, mutator->SetRef(S("x")));
  ASSERT_EQ(BQ_OK, mutator->SetSpec(S("foo:bar")));
  bqCOMPtr<bqIURI> uri;
  // Asking the mutator for bqIURI works as another way to finalize: it hands out the finished URI
  // rather than the mutator.
  ASSERT_EQ(BQ_OK,
            mutator->QueryInterface(bqIURI::kIID, reinterpret_cast<void**>(getter_AddRefs(uri))));
  EXPECT_EQ("foo:bar", SpecOf(uri));
  // The query above already took the URI out of the mutator, so a further Finalize still reports
  // success but yields null.
  bqCOMPtr<bqIURI> none;
  EXPECT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(none)));
  EXPECT_EQ(nullptr, none.get());
}

// Builds a view-source URI around aInner. Its spec is the literal prefix followed by the inner
// spec, so the outer path equals the inner spec, which reading from a stream later checks.
bqCOMPtr<bqIURI> NewNested(bqIURI* aInner) {
  bqCOMPtr<bqIURIMutator> mutator;
  EXPECT_EQ(BQ_OK, CreateSimpleNestedURIMutator(bqIURIMutator::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(mutator))));
  // A second interface on the same mutator object. What Init stores through it is used when the
  // URI is finalized through the first pointer.
  bqCOMPtr<bqINestedURIMutator> nested;
  EXPECT_EQ(BQ_OK, mutator->QueryInterface(bqINestedURIMutator::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(nested))));
  bqCString innerSpec;
  EXPECT_EQ(BQ_OK, aInner->GetSpec(innerSpec));
  bqCString spec;
  spec.AssignLiteral("view-source:");
  spec.AppendString(innerSpec);
  EXPECT_EQ(BQ_OK, nested->Init(aInner));
  EXPECT_EQ(BQ_OK, mutator->SetSpec(spec));
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(uri)));
  return uri;
}

TEST(SimpleNestedURI, RefReachesTheInnerURI) {
  bqCOMPtr<bqIURI> inner = NewSimple("foo:a/b");
  bqCOMPtr<bqIURI> outer = NewNested(inner);
  ASSERT_TRUE(outer);
  bqCOMPtr<bqIURIMutator> mutator;
  ASSERT_EQ(BQ_OK, outer->Mutate(getter_AddRefs(mutator)));
  // The ref is set only on the outer mutator. The checks below find it on both levels:
  // "view-source:foo:a/b#x" outside and "foo:a/b#x" inside.
  ASSERT_EQ(BQ_OK, mutator->SetRef(S("x")));
  bqCOMPtr<bqIURI> changed;
  ASSERT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(changed)));
  EXPECT_EQ("view-source:foo:a/b#x", SpecOf(changed));
  bqCOMPtr<bqINestedURI> nested;
  ASSERT_EQ(BQ_OK, changed->QueryInterface(bqINestedURI::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(nested))));
  bqCOMPtr<bqIURI> newInner;
  ASSERT_EQ(BQ_OK, nested->GetInnerURI(getter_AddRefs(newInner)));
  EXPECT_EQ("foo:a/b#x", SpecOf(newInner));
  EXPECT_EQ("foo:a/b", SpecOf(inner));  // the original is untouched
}

TEST(SimpleNestedURI, EqualInnerURIsMakeEqualOuterURIs) {
  // Each NewSimple call makes a separate inner object, so the equality of the first two cannot
  // come from sharing one inner pointer.
  bqCOMPtr<bqIURI> a = NewNested(NewSimple("foo:a/b"));
  bqCOMPtr<bqIURI> b = NewNested(NewSimple("foo:a/b"));
  bqCOMPtr<bqIURI> c = NewNested(NewSimple("foo:a/c"));
  bool result = false;
  EXPECT_EQ(BQ_OK, a->Equals(b, &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(BQ_OK, a->Equals(c, &result));
  EXPECT_FALSE(result);
}

TEST(SimpleNestedURI, ReadingChecksTheInnerURIAgainstTheOuterPath) {
  // Writes one URI into memory and reads it into another. The steps in between are checked here,
  // but the result of the read is returned, because one caller expects success and the other a
  // refusal.
  auto roundTrip = [](bqSimpleURI* aWriter, bqSimpleURI* aReader) {
    RefPtr<bqIStorageStream> storage;
    EXPECT_EQ(BQ_OK, bqStorageStream::Create(1024, UINT32_MAX, getter_AddRefs(storage)));
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_OK, storage->GetOutputStream(0, getter_AddRefs(out)));
    RefPtr<bqBinaryOutputStream> writer = new bqBinaryOutputStream(out);
    EXPECT_EQ(BQ_OK, aWriter->Write(writer));
    EXPECT_EQ(BQ_OK, out->Close());
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_OK, storage->NewInputStream(0, getter_AddRefs(in)));
    RefPtr<bqBinaryInputStream> reader = new bqBinaryInputStream(in);
    return aReader->ReadFromStream(reader);
  };
  // view-source: of an http URL; the inner spec must equal the outer path.
  bqCOMPtr<bqIURI> outer = NewNested(testing::MustNewURI("http://h/a"));
  // Write and ReadFromStream are called on the concrete class, so the object is fetched by the
  // class's own interface ID.
  RefPtr<bqSimpleURI> outerObject;
  ASSERT_EQ(BQ_OK, outer->QueryInterface(bqSimpleURI::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(outerObject))));
  // Starts without an inner URI, so whatever makes it equal to the original must have come from
  // the stream.
  RefPtr<bqSimpleURI> copy = new bqSimpleNestedURI(nullptr);
  EXPECT_EQ(BQ_OK, roundTrip(outerObject, copy));
  bool equal = false;
  EXPECT_EQ(BQ_OK, outer->Equals(copy, &equal));
  EXPECT_TRUE(equal);

  // A record whose path names another inner URI is refused.
  RefPtr<bqSimpleURI> forged = new bqSimpleNestedURI(testing::MustNewURI("http://h/a"));
  ASSERT_EQ(BQ_OK, forged->ApplySpec(S("view-source:http://h/b"), bqSimpleURI::Whitespace::kKeep));
  RefPtr<bqSimpleURI> refused = new bqSimpleNestedURI(nullptr);
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, roundTrip(forged, refused));
}

}  // namespace
}  // namespace halvane::net
