// The substituting handler through the "resource" scheme: roots and their case, the rewriting
// of escaped paths, resolution against file and jar bases, the reserved archive roots, content
// access, the URL's file, and the broadcast of every change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"
#include "vazazar/protocol/resource/SubstitutingJARURI.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"
#include "kelcom/containers/bqIClassInfo.h"

namespace halvane::net {
namespace {

// Process-wide setup that runs once before the first test. The thread is marked as main only for
// these calls, since the fixture marks and unmarks it again around each test.
class ResourceEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    detail::UnmarkCurrentThreadAsMain();
  }
};
// The static initialiser registers the environment before the tests are run. GoogleTest takes
// ownership of the object, so nothing here deletes it, and the pointer itself is not used again.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ResourceEnvironment());

// What TestArchives answers for the application archive. An empty value stands for an installation
// where one archive holds everything.
std::string gAppArchive;
std::vector<SubstitutionMapping> gBroadcasts;

// Type 0 gives the engine archive and any other type gives gAppArchive. It succeeds even when that
// text is empty, so the handler has to treat empty as "no separate archive".
bqresult TestArchives(int aType, bqACString& aURI) {
  aURI.AssignChars(aType == 0 ? "jar:file:///C:/gre/omni.ja!/" : gAppArchive.c_str());
  return BQ_OK;
}
// Keeps a copy of each mapping in call order, so a test can refer to a change by its index.
void RecordBroadcast(const SubstitutionMapping& aMapping) { gBroadcasts.push_back(aMapping); }

class ResourceProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    // Restored before each test body. A test that needs another archive layout changes it before
    // it first asks for the handler.
    gAppArchive = "jar:file:///C:/app/omni.ja!/";
    gBroadcasts.clear();
  }
  // The singleton owns the substitution table, so without this shutdown the roots set by one test
  // would still resolve in the next.
  void TearDown() override {
    ResourceProtocolHandler::ShutdownForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // Each call gives the same singleton within a test, so Resolve sees the roots that a test has
  // set through its own reference.
  RefPtr<ResourceProtocolHandler> Handler() {
    RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
    EXPECT_TRUE(handler);
    return handler;
  }
  // For some roots the substitution table is consulted already while parsing, as the "android"
  // tests show, so set a root before building URIs on it.
  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  // Returns the text even when a failure is expected, which lets a caller check that it stayed
  // empty.
  std::string Resolve(const std::string& aSpec, bqresult aExpected = BQ_OK) {
    bqCString resolved;
    EXPECT_EQ(Handler()->ResolveURI(URI(aSpec), resolved), aExpected) << aSpec;
    return resolved.get();
  }
  static std::string Spec(bqIURI* aURI) {
    bqCString spec;
    EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
    return spec.get();
  }

  // Changes to the table end up in gBroadcasts, and both archives come from TestArchives. The
  // remaining hooks keep the values they had.
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{
      ArchiveProtocolSeam(), [] {
        ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
        hooks.archiveURIString = TestArchives;
        hooks.broadcastSubstitution = RecordBroadcast;
        return hooks;
      }()};
  // "resource" specs are parsed by the handler's own factory function, and jar: specs are needed
  // for the archive bases.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.resource = ResourceProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
};

TEST_F(ResourceProtocolTest, RootsAreLowerCasedByTheCaseFoldingOperationsOnly) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  // "Foo" is stored as "foo", which is why the lower-case lookup below finds it.
  ASSERT_EQ(handler->SetSubstitutionWithFlags(bqDependentCString("Foo"), URI("file:///C:/foo/"),
                                              bqISubstitutingProtocolHandler::ALLOW_CONTENT_ACCESS),
            BQ_OK);
  bqCOMPtr<bqIURI> base;
  ASSERT_EQ(handler->GetSubstitution(bqDependentCString("foo"), getter_AddRefs(base)), BQ_OK);
  EXPECT_EQ(Spec(base), "file:///C:/foo/");
  bool has = false;
  ASSERT_EQ(handler->HasSubstitution(bqDependentCString("FOO"), &has), BQ_OK);
  EXPECT_TRUE(has);
  uint32_t flags = 0;
  EXPECT_EQ(handler->LookupSubstitutionFlags(bqDependentCString("foo"), &flags), BQ_OK);
  EXPECT_EQ(flags, bqISubstitutingProtocolHandler::ALLOW_CONTENT_ACCESS);
  // This lookup does not fold case, so the caller must pass the stored lower-case name. "Foo"
  // fails, and the flags are reset to 0 instead of keeping the value read just before.
  EXPECT_EQ(handler->LookupSubstitutionFlags(bqDependentCString("Foo"), &flags),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(flags, 0u);
  // The URL parser lower-cases the host, so the root matches in any case.
  EXPECT_EQ(Resolve("resource://FOO/a.js"), "file:///C:/foo/a.js");
  // A null out pointer is reported as an argument error, not as a missing root.
  EXPECT_EQ(handler->GetSubstitution(bqDependentCString("x"), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(ResourceProtocolTest, ResolutionAgainstTheBase) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("dir"), URI("file:///C:/dir")), BQ_OK);
  ASSERT_EQ(
      handler->SetSubstitution(bqDependentCString("jar"), URI("jar:file:///C:/a.zip!/content/")),
      BQ_OK);
  // Escapes are undone in the path only. In "a%2Fb%2e%2e/c" the slash and dots are decoded to
  // "a/b../c", where "b.." is an ordinary name and not a parent step, while "?a%2Fb" stays
  // escaped. An escaped backslash is refused as malformed.
  const struct {
    const char* mSpec;
    const char* mResolved;
    bqresult mResult;
  } kCases[] = {
      {"resource://dir/", "file:///C:/dir", BQ_OK},
      {"resource://dir/x", "file:///C:/dir/x", BQ_OK},
      {"resource://jar/", "jar:file:///C:/a.zip!/content/", BQ_OK},
      {"resource://jar/b/c.js?q#r", "jar:file:///C:/a.zip!/content/b/c.js?q#r", BQ_OK},
      {"resource://jar/a%2Fb%2e%2e/c", "jar:file:///C:/a.zip!/content/a/b../c", BQ_OK},
      // Dot segments collapse inside the resource URL: the root cannot be left.
      {"resource://jar/%2e%2e/%2e%2e/x", "jar:file:///C:/a.zip!/content/x", BQ_OK},
      {"resource://jar/x?a%2Fb", "jar:file:///C:/a.zip!/content/x?a%2Fb", BQ_OK},
      {"resource://jar/a%5Cb", "", BQ_ERROR_MALFORMED_URI},
      {"resource://unknown/x", "", BQ_ERROR_NOT_AVAILABLE},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    bqCString resolved;
    EXPECT_EQ(handler->ResolveURI(URI(row.mSpec), resolved), row.mResult);
    // The text is compared only for rows that succeed; what a failed resolution leaves in it is
    // not part of this check.
    if (BQ_SUCCEEDED(row.mResult)) {
      EXPECT_STREQ(resolved.get(), row.mResolved);
    }
  }
}

TEST_F(ResourceProtocolTest, ChangesAreBroadcastAndSameSchemeTargetsResolvedWhenSet) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("one"), URI("file:///C:/one/")), BQ_OK);
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("two"), URI("resource://one/sub/")), BQ_OK);
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("one"), URI("file:///C:/elsewhere/")),
            BQ_OK);
  EXPECT_EQ(Resolve("resource://two/a.css"), "file:///C:/one/sub/a.css");
  // A null target removes the root.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("two"), nullptr), BQ_OK);
  EXPECT_EQ(Resolve("resource://two/a.css", BQ_ERROR_NOT_AVAILABLE), "");
  // One entry for each of the four calls: "one" set, "two" set, "one" moved, "two" removed. The
  // indexes below rely on this order.
  ASSERT_EQ(gBroadcasts.size(), 4u);
  EXPECT_STREQ(gBroadcasts[1].mResolvedURI.get(), "file:///C:/one/sub/");
  EXPECT_STREQ(gBroadcasts[3].mScheme.get(), "resource");
  EXPECT_STREQ(gBroadcasts[3].mPath.get(), "two");
  // A removal is broadcast as the root's name with an empty target.
  EXPECT_TRUE(gBroadcasts[3].mResolvedURI.IsEmpty());
  bqTArray<SubstitutionMapping> mappings;
  ASSERT_EQ(handler->CollectSubstitutionMappings(mappings), BQ_OK);
  // Only "one" is left, with its latest target. The reserved roots are not part of the collected
  // mappings.
  ASSERT_EQ(mappings.Length(), 1u);
  EXPECT_STREQ(mappings[0].mResolvedURI.get(), "file:///C:/elsewhere/");
}

TEST_F(ResourceProtocolTest, ReservedRootsOverTheArchives) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  // "zre" maps to the engine archive, while "app" and the empty host both map to the application
  // archive. No SetSubstitution call is needed for any of them.
  EXPECT_EQ(Resolve("resource://zre/modules/A.sys.mjs"),
            "jar:file:///C:/gre/omni.ja!/modules/A.sys.mjs");
  EXPECT_EQ(Resolve("resource://app/x.js"), "jar:file:///C:/app/omni.ja!/x.js");
  EXPECT_EQ(Resolve("resource:///x.js"), "jar:file:///C:/app/omni.ja!/x.js");
  bqCOMPtr<bqIURI> base;
  ASSERT_EQ(handler->GetSubstitution(bqDependentCString("zre"), getter_AddRefs(base)), BQ_OK);
  EXPECT_EQ(Spec(base), "jar:file:///C:/gre/omni.ja!/");
  bool has = false;
  ASSERT_EQ(handler->HasSubstitution(bqDependentCString("zre"), &has), BQ_OK);
  EXPECT_TRUE(has);
  // The upper-case spelling of a reserved root is not found, although ordinary roots are found in
  // any case.
  ASSERT_EQ(handler->HasSubstitution(bqDependentCString("APP"), &has), BQ_OK);
  EXPECT_FALSE(has);
  // A table entry for a reserved root is ignored by resolution.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("zre"), URI("file:///C:/other/")), BQ_OK);
  EXPECT_EQ(Resolve("resource://zre/x"), "jar:file:///C:/gre/omni.ja!/x");

  // Starts true, so the refusals below have to be written by the handler.
  bool allowed = true;
  ASSERT_EQ(handler->AllowContentToAccess(URI("resource://zre/x"), &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
  // An unknown root fails and also clears the answer, so a caller that looks only at the flag
  // still sees a refusal.
  EXPECT_EQ(handler->AllowContentToAccess(URI("resource://nowhere/x"), &allowed),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(allowed);
  // Content access depends on the flag given with the root. "zre", set above without flags, is
  // refused, while "web" is allowed.
  ASSERT_EQ(handler->SetSubstitutionWithFlags(bqDependentCString("web"), URI("file:///C:/w/"),
                                              bqISubstitutingProtocolHandler::ALLOW_CONTENT_ACCESS),
            BQ_OK);
  ASSERT_EQ(handler->AllowContentToAccess(URI("resource://web/x"), &allowed), BQ_OK);
  EXPECT_TRUE(allowed);
}

TEST_F(ResourceProtocolTest, OneArchiveServesEveryReservedRoot) {
  // Cleared before the handler is first requested. With no application archive, "app" and the
  // empty host fall back to the engine archive and share its paths.
  gAppArchive.clear();
  RefPtr<ResourceProtocolHandler> handler = Handler();
  const std::string target = "jar:file:///C:/gre/omni.ja!/a/b.js";
  EXPECT_EQ(Resolve("resource://zre/a/b.js"), target);
  EXPECT_EQ(Resolve("resource://app/a/b.js"), target);
  EXPECT_EQ(Resolve("resource:///a/b.js"), target);
}

TEST_F(ResourceProtocolTest, WithoutArchivesThereIsNoHandler) {
  ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
  // Fails for both archive types, unlike the empty but successful answer in the previous test,
  // which still gives a working handler.
  hooks.archiveURIString = [](int, bqACString&) { return BQ_ERROR_NOT_AVAILABLE; };
  AutoSeamOverride<ArchiveProtocolHooks> none(ArchiveProtocolSeam(), hooks);
  EXPECT_FALSE(ResourceProtocolHandler::GetSingleton());
  bqCOMPtr<bqIURI> uri;
  // Parsing needs the handler, so without one even a well-formed resource spec fails, with the
  // same error the archive lookup gave.
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString("resource://zre/x")),
            BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(ResourceProtocolTest, URLsOfDirectoryRootsHaveFiles) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("dir"), URI("file:///C:/dir/")), BQ_OK);
  bqCOMPtr<bqIFileURL> fileURL;
  // The temporary URI lives until the end of this statement; after that fileURL holds its own
  // reference.
  ASSERT_EQ(CallQueryInterface(URI("resource://dir/sub/a.txt").get(), getter_AddRefs(fileURL)),
            BQ_OK);
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(fileURL->GetFile(getter_AddRefs(file)), BQ_OK);
  bqString path;
  ASSERT_EQ(file->GetPath(path), BQ_OK);
  EXPECT_EQ(std::u16string(path.get()), u"C:\\dir\\sub\\a.txt");

  // A URL under an archive root offers the file interface as well. Only GetFile reveals that a
  // jar: target has no file, so callers must check its result.
  ASSERT_EQ(CallQueryInterface(URI("resource://zre/a.txt").get(), getter_AddRefs(fileURL)), BQ_OK);
  EXPECT_EQ(fileURL->GetFile(getter_AddRefs(file)), BQ_NOINTERFACE);
}

// The URL travels as a marked standard-URL record; the receiver's copy is a substituting URL
// again, so it still finds its file through the handler, while an unmarked record gives a plain
// standard URL that has none.
TEST_F(ResourceProtocolTest, URLsDescribeTheirClassAndTravelAsSubstitutingURLs) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("dir"), URI("file:///C:/dir/")), BQ_OK);
  bqCOMPtr<bqIURI> uri = URI("resource://dir/a.txt");

  bqCOMPtr<bqIClassInfo> info;
  ASSERT_EQ(CallQueryInterface(uri.get(), getter_AddRefs(info)), BQ_OK);
  bqCID cid;
  ASSERT_EQ(info->GetClassIDNoAlloc(&cid), BQ_OK);
  EXPECT_TRUE(cid.Equals(kSubstitutingURLCID));
  uint32_t flags = 0;
  ASSERT_EQ(info->GetFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, bqIClassInfo::THREADSAFE | bqIClassInfo::SINGLETON_CLASSINFO);
  bqTArray<bqIID> interfaces;
  ASSERT_EQ(info->GetInterfaces(interfaces), BQ_OK);
  // The call succeeds with an empty list, so a caller cannot find the URL's interfaces this way
  // and has to query for them.
  EXPECT_EQ(interfaces.Length(), 0u);

  // Serialising is a method of the concrete class, so the URI is queried for bqStandardURL itself.
  RefPtr<bqStandardURL> url;
  ASSERT_EQ(uri->QueryInterface(bqStandardURL::kIID, reinterpret_cast<void**>(getter_AddRefs(url))),
            BQ_OK);
  StandardURLParams params;
  url->SerializeToParams(params);
  EXPECT_TRUE(params.mIsSubstituting);

  // Both rounds use the same record and differ only in the mark. The spec survives either way, and
  // the unmarked copy still answers to bqIFileURL but fails when asked for its file.
  for (const bool marked : {true, false}) {
    params.mIsSubstituting = marked;
    bqCOMPtr<bqIURI> copy;
    ASSERT_EQ(SubstitutingURL::FromParams(params, getter_AddRefs(copy)), BQ_OK);
    EXPECT_EQ(Spec(copy), "resource://dir/a.txt");
    bqCOMPtr<bqIFileURL> fileURL;
    ASSERT_EQ(CallQueryInterface(copy.get(), getter_AddRefs(fileURL)), BQ_OK);
    bqCOMPtr<bqIFile> file;
    EXPECT_EQ(fileURL->GetFile(getter_AddRefs(file)), marked ? BQ_OK : BQ_ERROR_FAILURE) << marked;
  }
  params.mScheme.mLength = 99;
  bqCOMPtr<bqIURI> refused;
  EXPECT_EQ(SubstitutingURL::FromParams(params, getter_AddRefs(refused)), BQ_ERROR_FAILURE);
}

TEST_F(ResourceProtocolTest, ChromeRegistryEntryPointTakesURIText) {
  // The name is folded as in the handler, so "Pkg" is found below as "pkg". The last argument
  // holds the flags, and 1 here makes the root open to content.
  ASSERT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("Pkg"),
                                            bqDependentCString("file:///C:/pkg/res/"), 1),
            BQ_OK);
  bqCString spec;
  ASSERT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkg"), spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "file:///C:/pkg/res/");
  EXPECT_TRUE(ResourceRootAllowsContentAccess(bqDependentCString("pkg")));
  // Text that does not parse as a URI is refused with the parser's kind of error.
  EXPECT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("bad"), bqDependentCString("::"), 0),
            BQ_ERROR_MALFORMED_URI);
  // Empty text removes the root, as a null URI does in SetSubstitution.
  ASSERT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("pkg"), bqCString(), 0), BQ_OK);
  EXPECT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkg"), spec), BQ_ERROR_NOT_AVAILABLE);
}

// Gives the archive's spec, a space and the entry name, or a fixed phrase when the URI is not a
// jar URI, so one string comparison covers both outcomes.
std::string JarFileSpec(bqIURI* aURI) {
  bqCOMPtr<bqIJARURI> jar;
  if (BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(jar)))) {
    return "not a jar URI";
  }
  bqCOMPtr<bqIURI> file;
  EXPECT_EQ(jar->GetJARFile(getter_AddRefs(file)), BQ_OK);
  bqCString spec;
  EXPECT_EQ(file->GetSpec(spec), BQ_OK);
  bqCString entry;
  EXPECT_EQ(jar->GetJAREntry(entry), BQ_OK);
  return std::string(spec.get()) + " " + entry.get();
}

TEST_F(ResourceProtocolTest, JarWrappedRootsAnswerAsJarURIsAndCompareBySource) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("android"),
                                     URI("jar:file:///C:/apk/base.apk!/assets/")),
            BQ_OK);
  bqCOMPtr<bqIURI> wrapped = URI("resource://android/a/b.js?q#r");
  EXPECT_EQ(Spec(wrapped), "resource://android/a/b.js?q#r");
  // The wrapped URI shows its source as its spec but answers the jar interface with the target:
  // "assets/" from the base plus "a/b.js", without the query and ref.
  EXPECT_EQ(JarFileSpec(wrapped), "file:///C:/apk/base.apk assets/a/b.js");
  bqCOMPtr<bqIURL> url;
  ASSERT_EQ(CallQueryInterface(wrapped.get(), getter_AddRefs(url)), BQ_OK);
  bqCString text;
  ASSERT_EQ(url->GetFileName(text), BQ_OK);
  EXPECT_STREQ(text.get(), "b.js");
  bool is = false;
  // The scheme is that of the source. Code that looks for archives by scheme would miss this URI
  // and has to query for bqIJARURI.
  ASSERT_EQ(wrapped->SchemeIs("resource", &is), BQ_OK);
  EXPECT_TRUE(is);

  // Equality looks at the substituting URL only: a later target change does not matter.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("android"),
                                     URI("jar:file:///C:/apk/other.apk!/")),
            BQ_OK);
  // The table is read when a URI is created, so this one points into other.apk although its spec
  // is identical to the first.
  bqCOMPtr<bqIURI> later = URI("resource://android/a/b.js?q#r");
  EXPECT_EQ(JarFileSpec(later), "file:///C:/apk/other.apk a/b.js");
  bool equal = false;
  // The two URIs count as equal even though one was made for base.apk and the other for other.apk,
  // so equality does not promise the same content.
  ASSERT_EQ(wrapped->Equals(later, &equal), BQ_OK);
  EXPECT_TRUE(equal);
  // Only the ref differs, "r" against "s". That is enough for Equals to say no, while
  // EqualsExceptRef still says yes.
  ASSERT_EQ(wrapped->Equals(URI("resource://android/a/b.js?q#s"), &equal), BQ_OK);
  EXPECT_FALSE(equal);
  ASSERT_EQ(wrapped->EqualsExceptRef(URI("resource://android/a/b.js?q#s"), &equal), BQ_OK);
  EXPECT_TRUE(equal);
  // A plain resource URL is another kind of URI, whatever its path.
  ASSERT_EQ(wrapped->Equals(URI("resource://other/a/b.js?q#r"), &equal), BQ_OK);
  EXPECT_FALSE(equal);

  // Only local archives are wrapped; a directory target gives a plain resource URL.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("android"), URI("http://h/apk/")), BQ_OK);
  bqCOMPtr<bqIURI> refused;
  // Setting the http target succeeded; the refusal comes only when a URI is created on the root.
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(refused), bqCString("resource://android/x")),
            BQ_ERROR_UNEXPECTED);
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("android"), URI("file:///C:/dir/")), BQ_OK);
  EXPECT_EQ(JarFileSpec(URI("resource://android/x")), "not a jar URI");
}

TEST_F(ResourceProtocolTest, JarWrappedURIsTravelAsTheirSourceAndResolveAgain) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(
      handler->SetSubstitution(bqDependentCString("android"), URI("jar:file:///C:/one.apk!/")),
      BQ_OK);
  bqCOMPtr<bqIURI> wrapped = URI("resource://android/x.js");
  RefPtr<SubstitutingJARURI> original;
  {
    // QueryInterface hands back a reference that is already counted. dont_AddRef adopts it, where
    // an ordinary assignment would count it twice and leak the object.
    void* raw = nullptr;
    ASSERT_EQ(wrapped->QueryInterface(kSubstitutingJARURIIdentity, &raw), BQ_OK);
    original = RefPtr<SubstitutingJARURI>::dont_AddRef(static_cast<SubstitutingJARURI*>(raw));
  }
  SubstitutingJARURIParams params;
  original->Serialize(params);
  EXPECT_STREQ(params.mSourceSpec.get(), "resource://android/x.js");
  // The record carries the resolved archive next to the source spec, but the receiving side below
  // does not go by it.
  EXPECT_STREQ(params.mResolved.mJarFileSpec.get(), "file:///C:/one.apk");

  // The receiver's substitutions decide the target, in both forms.
  ASSERT_EQ(
      handler->SetSubstitution(bqDependentCString("android"), URI("jar:file:///C:/two.apk!/")),
      BQ_OK);
  // The record still names one.apk, but the source spec is resolved again through the current
  // table, so the result points into two.apk.
  bqCOMPtr<bqIURI> fromIPC = DeserializeSubstitutingJARURI(params);
  ASSERT_TRUE(fromIPC);
  EXPECT_EQ(JarFileSpec(fromIPC), "file:///C:/two.apk x.js");
  bool equal = false;
  // Equality follows the source spec, so the copy equals the original in spite of its different
  // archive.
  ASSERT_EQ(fromIPC->Equals(wrapped, &equal), BQ_OK);
  EXPECT_TRUE(equal);
  bqCOMPtr<bqISerializable> serializable;
  ASSERT_EQ(CallQueryInterface(wrapped.get(), getter_AddRefs(serializable)), BQ_OK);
  // A null stream is rejected as an argument error.
  EXPECT_EQ(serializable->Read(nullptr), BQ_ERROR_INVALID_ARG);

  // A source that no longer resolves into an archive is refused.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("android"), URI("file:///C:/d/")), BQ_OK);
  // The root now leads to a directory, so there is nothing to wrap. The function returns null and
  // has no error code, so its caller has to check the pointer.
  EXPECT_FALSE(DeserializeSubstitutingJARURI(params));
  params.mSourceSpec.Truncate();
  EXPECT_FALSE(DeserializeSubstitutingJARURI(params));
}

TEST_F(ResourceProtocolTest, JarWrappedURIMutatorsAcceptOnlyWhatTheURLHas) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(
      handler->SetSubstitution(bqDependentCString("android"), URI("jar:file:///C:/one.apk!/")),
      BQ_OK);
  bqCOMPtr<bqIURIMutator> mutator;
  ASSERT_EQ(URI("resource://android/x.js")->Mutate(getter_AddRefs(mutator)), BQ_OK);
  // The URL has no port, and -1 says exactly that, so the call changes nothing and is accepted. A
  // real port such as 8080 would need a change and fails.
  EXPECT_EQ(mutator->SetPort(-1), BQ_OK);
  EXPECT_EQ(mutator->SetPort(8080), BQ_ERROR_FAILURE);
  // The same rule applies here: empty credentials match the URL, while "u:p" does not.
  EXPECT_EQ(mutator->SetUserPass(bqCString()), BQ_OK);
  EXPECT_EQ(mutator->SetUserPass(bqCString("u:p")), BQ_ERROR_FAILURE);
  // Host and ref have no such check and are simply not implemented.
  EXPECT_EQ(mutator->SetHost(bqCString("h")), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(mutator->SetRef(bqCString("r")), BQ_ERROR_NOT_IMPLEMENTED);
  bqCOMPtr<bqIURI> same;
  // The refused setters left the URI in place, so finalising returns it unchanged.
  ASSERT_EQ(mutator->Finalize(getter_AddRefs(same)), BQ_OK);
  ASSERT_TRUE(same);
  EXPECT_EQ(Spec(same), "resource://android/x.js");

  // SetSpec drops the URI: the empty mutator then refuses every setter.
  ASSERT_EQ(same->Mutate(getter_AddRefs(mutator)), BQ_OK);
  // The call fails and still has an effect: the mutator loses its URI. A caller cannot carry on
  // with the old URI after this error.
  EXPECT_EQ(mutator->SetSpec(bqCString("resource://android/y.js")), BQ_ERROR_NOT_IMPLEMENTED);
  // The same -1 was accepted above. With no URI left to compare against, it is now an argument
  // error.
  EXPECT_EQ(mutator->SetPort(-1), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mutator->SetRef(bqCString("r")), BQ_ERROR_INVALID_ARG);
  // Finalising an empty mutator succeeds and gives null, so the result code alone does not prove
  // that there is a URI.
  ASSERT_EQ(mutator->Finalize(getter_AddRefs(same)), BQ_OK);
  EXPECT_FALSE(same);
}

TEST_F(ResourceProtocolTest, ChannelArgumentsAreChecked) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  bqCOMPtr<bqIChannel> channel;
  // Both the URI and the load info are null; the call must report this instead of using them.
  EXPECT_EQ(handler->NewChannel(nullptr, nullptr, getter_AddRefs(channel)), BQ_ERROR_INVALID_ARG);
  bool allowed = true;
  // The call itself succeeds and the refusal is in the flag, which starts true so that it has to
  // be written.
  ASSERT_EQ(handler->AllowPort(80, "resource", &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
}

}  // namespace
}  // namespace halvane::net
