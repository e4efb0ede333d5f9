// jar: URIs: the parts of a spec, where the entry begins, nesting, comparison, resolution,
// mutation and the two serialised forms.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/jar/tests/JarProtocolTestSupport.h"

namespace halvane::net {
namespace {

// The factories are a member, so each test has them installed before its body runs and removed
// after its last URI is gone.
class JarURITest : public ::testing::Test {
 protected:
  jartest::ScopedJarFactories mFactories;
};

TEST_F(JarURITest, GettersOfOneSpec) {
  // mSpec is the input and mWritten the spec the URI gives back. They differ where parsing tidies
  // the entry: "!////c" is written as "!/c", and "d/./e/../f.js" loses its dot segments to become
  // "d/f.js". The other columns are the expected parts of the tidied form.
  const struct {
    const char* mSpec;
    const char* mWritten;
    const char* mInner;
    const char* mEntry;
    const char* mFilePath;
    const char* mFileName;
    const char* mQuery;
    const char* mRef;
  } kCases[] = {
      {"jar:file:///C:/a.zip!/b/c.txt", "jar:file:///C:/a.zip!/b/c.txt", "file:///C:/a.zip",
       "b/c.txt", "/b/c.txt", "c.txt", "", ""},
      {"jar:file:///C:/a.zip!/b.txt?x#y", "jar:file:///C:/a.zip!/b.txt?x#y", "file:///C:/a.zip",
       "b.txt", "/b.txt", "b.txt", "x", "y"},
      // The last "!/" before the reference delimits; one inside the reference does not.
      {"jar:file:///C:/a.zip!/x!/y#z!/w", "jar:file:///C:/a.zip!/x!/y#z!/w", "file:///C:/a.zip!/x",
       "y", "/y", "y", "", "z!/w"},
      // A query before the first "!/" belongs to the inner URI.
      {"jar:http://h/a.zip?q=1!/e.js", "jar:http://h/a.zip?q=1!/e.js", "http://h/a.zip?q=1", "e.js",
       "/e.js", "e.js", "", ""},
      {"jar:file:///C:/a.zip!////c", "jar:file:///C:/a.zip!/c", "file:///C:/a.zip", "c", "/c", "c",
       "", ""},
      {"jar:file:///C:/a.zip!/", "jar:file:///C:/a.zip!/", "file:///C:/a.zip", "", "/", "", "", ""},
      {"jar:jar:file:///C:/a.zip!/b.zip!/c.html", "jar:jar:file:///C:/a.zip!/b.zip!/c.html",
       "jar:file:///C:/a.zip!/b.zip", "c.html", "/c.html", "c.html", "", ""},
      {"jar:file:///C:/a.zip!/d/./e/../f.js", "jar:file:///C:/a.zip!/d/f.js", "file:///C:/a.zip",
       "d/f.js", "/d/f.js", "f.js", "", ""},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri = jartest::NewURI(row.mSpec);
    ASSERT_TRUE(uri);
    bqCOMPtr<bqIJARURI> jar;
    ASSERT_EQ(CallQueryInterface(uri.get(), getter_AddRefs(jar)), BQ_OK);
    EXPECT_EQ(jartest::Spec(uri), row.mWritten);
    bqCOMPtr<bqIURI> inner;
    ASSERT_EQ(jar->GetJARFile(getter_AddRefs(inner)), BQ_OK);
    EXPECT_EQ(jartest::Spec(inner), row.mInner);
    bqCString value;
    ASSERT_EQ(jar->GetJAREntry(value), BQ_OK);
    EXPECT_STREQ(value.get(), row.mEntry);
    // The file path is the entry with a leading slash, so an empty entry still has the path "/".
    // Query and reference are not part of it.
    ASSERT_EQ(jar->GetFilePath(value), BQ_OK);
    EXPECT_STREQ(value.get(), row.mFilePath);
    ASSERT_EQ(jar->GetFileName(value), BQ_OK);
    EXPECT_STREQ(value.get(), row.mFileName);
    ASSERT_EQ(jar->GetQuery(value), BQ_OK);
    EXPECT_STREQ(value.get(), row.mQuery);
    ASSERT_EQ(jar->GetRef(value), BQ_OK);
    EXPECT_STREQ(value.get(), row.mRef);
    ASSERT_EQ(jar->GetPrePath(value), BQ_OK);
    EXPECT_STREQ(value.get(), "jar:");
    ASSERT_EQ(jar->GetScheme(value), BQ_OK);
    EXPECT_STREQ(value.get(), "jar");
    EXPECT_EQ(jar->GetHost(value), BQ_ERROR_FAILURE);
    int32_t port = 0;
    EXPECT_EQ(jar->GetPort(&port), BQ_ERROR_FAILURE);
  }
}

TEST_F(JarURITest, MalformedSpecsAreRefused) {
  const struct {
    const char* mSpec;
    bqresult mExpected;
  } kCases[] = {
      {"jar:file:///C:/a.zip", BQ_ERROR_MALFORMED_URI},
      {"jar:", BQ_ERROR_MALFORMED_URI},
      {"jar:!/", BQ_ERROR_MALFORMED_URI},
      {"http://h/a.zip!/b", BQ_ERROR_MALFORMED_URI},
      {"JAR:file:///C:/a.zip!/b", BQ_OK},  // the scheme text is lower-cased when extracted
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCOMPtr<bqIURI> uri;
    // The factory is called directly, because BQ_NewURI chooses a factory by scheme and the http
    // row would not reach this one.
    EXPECT_EQ(NewJARURI(bqDependentCString(row.mSpec), nullptr, nullptr, getter_AddRefs(uri)),
              row.mExpected);
  }
  bqCOMPtr<bqIURI> uri;
  // A spec without a scheme is relative and needs a base. With none it is malformed; with a base
  // that is not a jar: URI the failure is the interface query on that base, hence the different
  // code below.
  EXPECT_EQ(NewJARURI(bqDependentCString("b/c.js"), nullptr, nullptr, getter_AddRefs(uri)),
            BQ_ERROR_MALFORMED_URI);
  bqCOMPtr<bqIURI> http = jartest::NewURI("http://h/x");
  EXPECT_EQ(NewJARURI(bqDependentCString("b/c.js"), nullptr, http, getter_AddRefs(uri)),
            BQ_NOINTERFACE);
}

TEST_F(JarURITest, RelativeReferencesAndResolveStayInTheArchive) {
  bqCOMPtr<bqIURI> base = jartest::NewURI("jar:file:///C:/a.zip!/x/y.js");
  bqCOMPtr<bqIURI> relative;
  // The reference is applied to the entry path, not to the inner URI: from "x/y.js", "../b.js"
  // leaves the directory x and lands on "b.js" at the archive's root.
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(relative), bqDependentCString("../b.js"), nullptr, base),
            BQ_OK);
  EXPECT_EQ(jartest::Spec(relative), "jar:file:///C:/a.zip!/b.js");
  // A relative inner URI resolves against the base it is given.
  bqCOMPtr<bqIURI> fileBase = jartest::NewURI("file:///C:/dir/page.html");
  bqCOMPtr<bqIURI> innerRelative;
  // The spec names its own scheme, yet the part before "!/" is still relative. From the directory
  // C:/dir/, "../lib.jar" becomes C:/lib.jar, while the entry is left alone.
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(innerRelative), bqDependentCString("jar:../lib.jar!/a.html"),
                      nullptr, fileBase),
            BQ_OK);
  EXPECT_EQ(jartest::Spec(innerRelative), "jar:file:///C:/lib.jar!/a.html");

  bqCOMPtr<bqIURI> uri = jartest::NewURI("jar:file:///C:/a.zip!/d/e.js");
  // Surplus ".." segments stop at the archive's root, so four of them from "d/" give the same
  // result as one. A relative spec with a scheme of its own comes back unchanged.
  const struct {
    const char* mRelative;
    const char* mResolved;
  } kCases[] = {
      {"../x", "jar:file:///C:/a.zip!/x"},
      {"../../../../x", "jar:file:///C:/a.zip!/x"},
      {"f.css#r", "jar:file:///C:/a.zip!/d/f.css#r"},
      {"http://elsewhere/", "http://elsewhere/"},
  };
  for (const auto& row : kCases) {
    bqCString resolved;
    ASSERT_EQ(uri->Resolve(bqDependentCString(row.mRelative), resolved), BQ_OK);
    EXPECT_STREQ(resolved.get(), row.mResolved) << row.mRelative;
  }
}

TEST_F(JarURITest, EqualityAndSchemeIs) {
  // The first two differ only in the reference and the third only in the archive, so each
  // comparison below turns on a single part.
  bqCOMPtr<bqIURI> a = jartest::NewURI("jar:file:///C:/a.zip!/b.txt#one");
  bqCOMPtr<bqIURI> b = jartest::NewURI("jar:file:///C:/a.zip!/b.txt#two");
  bqCOMPtr<bqIURI> other = jartest::NewURI("jar:file:///C:/other.zip!/b.txt#one");
  bqCOMPtr<bqIURI> plain = jartest::NewURI("file:///C:/a.zip");
  // Starting from true shows that the first comparison really writes its answer. After that the
  // expected values change between calls where the parts allow it.
  bool equal = true;
  ASSERT_EQ(a->Equals(b, &equal), BQ_OK);
  EXPECT_FALSE(equal);
  ASSERT_EQ(a->EqualsExceptRef(b, &equal), BQ_OK);
  EXPECT_TRUE(equal);
  ASSERT_EQ(a->EqualsExceptRef(other, &equal), BQ_OK);
  EXPECT_FALSE(equal);
  ASSERT_EQ(a->Equals(plain, &equal), BQ_OK);
  EXPECT_FALSE(equal);
  // Comparing with null is not an error: the call succeeds and answers false. SchemeIs treats a
  // null scheme the same way, and otherwise ignores letter case.
  ASSERT_EQ(a->Equals(nullptr, &equal), BQ_OK);
  EXPECT_FALSE(equal);
  bool is = false;
  ASSERT_EQ(a->SchemeIs("JAR", &is), BQ_OK);
  EXPECT_TRUE(is);
  ASSERT_EQ(a->SchemeIs("file", &is), BQ_OK);
  EXPECT_FALSE(is);
  ASSERT_EQ(a->SchemeIs(nullptr, &is), BQ_OK);
  EXPECT_FALSE(is);
}

TEST_F(JarURITest, MutatorsChangeTheEntryOnly) {
  bqCOMPtr<bqIURI> uri = jartest::NewURI("jar:file:///C:/a.zip!/d/e.js?q#r");
  bqCOMPtr<bqIURIMutator> mutator;
  ASSERT_EQ(uri->Mutate(getter_AddRefs(mutator)), BQ_OK);
  EXPECT_EQ(mutator->SetRef(bqDependentCString("other")), BQ_OK);
  // An empty query removes the "?" as well, which is why the final spec goes straight from the
  // entry to "#other".
  EXPECT_EQ(mutator->SetQuery(bqDependentCString("")), BQ_OK);
  // Host and scheme cannot be set on a jar: URI. The refusals do not spoil the mutator: the
  // reference set before them and the extension set after them both reach the finished URI.
  EXPECT_EQ(mutator->SetHost(bqDependentCString("h")), BQ_ERROR_FAILURE);
  EXPECT_EQ(mutator->SetScheme(bqDependentCString("file")), BQ_ERROR_FAILURE);
  // The file extension is set through another interface of the same mutator, so this change joins
  // those already made and one Finalize yields them all.
  bqCOMPtr<bqIURLMutator> urlMutator;
  ASSERT_EQ(CallQueryInterface(mutator.get(), getter_AddRefs(urlMutator)), BQ_OK);
  EXPECT_EQ(urlMutator->SetFileExtension(bqDependentCString("mjs")), BQ_OK);
  bqCOMPtr<bqIURI> changed;
  ASSERT_EQ(mutator->Finalize(getter_AddRefs(changed)), BQ_OK);
  EXPECT_EQ(jartest::Spec(changed), "jar:file:///C:/a.zip!/d/e.mjs#other");
  EXPECT_EQ(jartest::Spec(uri), "jar:file:///C:/a.zip!/d/e.js?q#r");  // the original stays

  // This mutator was created without a URI, so there is nothing to change. Every setter tried
  // reports an invalid argument, including SetHost, which gives a plain failure on a mutator that
  // holds a URI.
  bqCOMPtr<bqIURIMutator> empty;
  ASSERT_EQ(
      CreateJARURIMutator(bqIURIMutator::kIID, reinterpret_cast<void**>(getter_AddRefs(empty))),
      BQ_OK);
  EXPECT_EQ(empty->SetRef(bqDependentCString("x")), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(empty->SetHost(bqDependentCString("x")), BQ_ERROR_INVALID_ARG);
  bqCOMPtr<bqIURI> none;
  // Finalize succeeds with a null result here, so a success code alone does not mean that there is
  // a URI.
  ASSERT_EQ(empty->Finalize(getter_AddRefs(none)), BQ_OK);
  EXPECT_FALSE(none);
}

TEST_F(JarURITest, CommonBaseAndRelativeSpecs) {
  bqCOMPtr<bqIURI> a = jartest::NewURI("jar:file:///C:/a.zip!/d/x/e.js");
  bqCOMPtr<bqIURI> b = jartest::NewURI("jar:file:///C:/a.zip!/d/y/f.js");
  bqCOMPtr<bqIURI> other = jartest::NewURI("jar:file:///C:/b.zip!/d/y/f.js");
  bqCOMPtr<bqIURL> url;
  ASSERT_EQ(CallQueryInterface(a.get(), getter_AddRefs(url)), BQ_OK);
  bqCString spec;
  // The shared part is cut back to a whole directory: "d/x/e.js" and "d/y/f.js" have "d/" in
  // common, and the result is a full jar: spec ending there.
  ASSERT_EQ(url->GetCommonBaseSpec(b, spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "jar:file:///C:/a.zip!/d/");
  // One ".." leaves "x/" for the shared "d/", and "y/f.js" leads down again to the target.
  ASSERT_EQ(url->GetRelativeSpec(b, spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "../y/f.js");
  ASSERT_EQ(url->GetRelativeSpec(other, spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "jar:file:///C:/a.zip!/d/x/e.js");
  EXPECT_EQ(url->GetCommonBaseSpec(nullptr, spec), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarURITest, InnermostURIIsTheArchiveFileAtAnyDepth) {
  for (const char* spec :
       {"jar:file:///C:/a.zip!/c.html", "jar:jar:file:///C:/a.zip!/b.zip!/c.html"}) {
    SCOPED_TRACE(spec);
    bqCOMPtr<bqIURI> uri = jartest::NewURI(spec);
    // Unwrapping goes on until a URI has no inner one, so one level and two levels of jar: both
    // end at the same file URL.
    bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(uri);
    ASSERT_TRUE(innermost);
    EXPECT_EQ(jartest::Spec(innermost), "file:///C:/a.zip");
  }
}

TEST_F(JarURITest, IPCRecordRefusesAnEntryThatOpensAnotherArchive) {
  bqCOMPtr<bqIURI> uri = jartest::NewURI("jar:jar:file:///C:/a.zip!/b.zip!/c.html?q#r");
  bqJARURI* jar = nullptr;
  // The identity query gives the concrete class instead of an interface, and with it a reference
  // in a raw pointer. The Release after Serialize balances it; the record in params does not
  // depend on the pointer afterwards.
  ASSERT_EQ(uri->QueryInterface(kJARURIIdentity, reinterpret_cast<void**>(&jar)), BQ_OK);
  JARURIParams params;
  jar->Serialize(params);
  jar->Release();
  bqCOMPtr<bqIURI> restored = DeserializeJARURI(params);
  // A refused record comes back as a null URI, not as an error code, so the pointer has to be
  // tested before use.
  ASSERT_TRUE(restored);
  bool equal = false;
  ASSERT_EQ(restored->Equals(uri, &equal), BQ_OK);
  EXPECT_TRUE(equal);

  // A peer that hands over an entry "a!/b" would open one level more than the URI says.
  bqCOMPtr<bqIURI> sneaky = jartest::NewURI("jar:file:///C:/a.zip!/x?a!/b");
  ASSERT_EQ(sneaky->QueryInterface(kJARURIIdentity, reinterpret_cast<void**>(&jar)), BQ_OK);
  JARURIParams bad;
  jar->Serialize(bad);
  jar->Release();
  EXPECT_FALSE(DeserializeJARURI(bad));
  // A copy of the record that was just restored, with only the archive's spec emptied, so the null
  // result can come from nothing else.
  JARURIParams noFile = params;
  noFile.mJarFileSpec.Truncate();
  EXPECT_FALSE(DeserializeJARURI(noFile));
}

TEST_F(JarURITest, StreamsAreReadThroughTheMutatorOnly) {
  bqCOMPtr<bqIURI> uri = jartest::NewURI("jar:file:///C:/a.zip!/d/e.js#r");
  bqCOMPtr<bqISerializable> serializable;
  ASSERT_EQ(CallQueryInterface(uri.get(), getter_AddRefs(serializable)), BQ_OK);
  // The answer is the same whatever the stream holds: even a null stream gives "not implemented",
  // because a finished URI does not change itself by reading.
  EXPECT_EQ(serializable->Read(nullptr), BQ_ERROR_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace halvane::net
