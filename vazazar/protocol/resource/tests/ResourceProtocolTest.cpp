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

namespace halvane::net {
namespace {

class ResourceEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    detail::UnmarkCurrentThreadAsMain();
  }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ResourceEnvironment());

std::string gAppArchive;
std::vector<SubstitutionMapping> gBroadcasts;

bqresult TestArchives(int aType, bqACString& aURI) {
  aURI.AssignChars(aType == 0 ? "jar:file:///C:/gre/omni.ja!/" : gAppArchive.c_str());
  return BQ_OK;
}
void RecordBroadcast(const SubstitutionMapping& aMapping) { gBroadcasts.push_back(aMapping); }

class ResourceProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    gAppArchive = "jar:file:///C:/app/omni.ja!/";
    gBroadcasts.clear();
  }
  void TearDown() override {
    ResourceProtocolHandler::ShutdownForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  RefPtr<ResourceProtocolHandler> Handler() {
    RefPtr<ResourceProtocolHandler> handler = ResourceProtocolHandler::GetSingleton();
    EXPECT_TRUE(handler);
    return handler;
  }
  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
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

  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{
      ArchiveProtocolSeam(), [] {
        ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
        hooks.archiveURIString = TestArchives;
        hooks.broadcastSubstitution = RecordBroadcast;
        return hooks;
      }()};
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.resource = ResourceProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
};

TEST_F(ResourceProtocolTest, RootsAreLowerCasedWhereThePartsSaySo) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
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
  EXPECT_EQ(handler->LookupSubstitutionFlags(bqDependentCString("Foo"), &flags),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(flags, 0u);
  // The URL parser lower-cases the host, so the root matches in any case.
  EXPECT_EQ(Resolve("resource://FOO/a.js"), "file:///C:/foo/a.js");
  EXPECT_EQ(handler->GetSubstitution(bqDependentCString("x"), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(ResourceProtocolTest, ResolutionAgainstTheBase) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("dir"), URI("file:///C:/dir")), BQ_OK);
  ASSERT_EQ(
      handler->SetSubstitution(bqDependentCString("jar"), URI("jar:file:///C:/a.zip!/content/")),
      BQ_OK);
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
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("two"), nullptr), BQ_OK);
  EXPECT_EQ(Resolve("resource://two/a.css", BQ_ERROR_NOT_AVAILABLE), "");
  ASSERT_EQ(gBroadcasts.size(), 4u);
  EXPECT_STREQ(gBroadcasts[1].mResolvedURI.get(), "file:///C:/one/sub/");
  EXPECT_STREQ(gBroadcasts[3].mScheme.get(), "resource");
  EXPECT_STREQ(gBroadcasts[3].mPath.get(), "two");
  EXPECT_TRUE(gBroadcasts[3].mResolvedURI.IsEmpty());
  bqTArray<SubstitutionMapping> mappings;
  ASSERT_EQ(handler->CollectSubstitutionMappings(mappings), BQ_OK);
  ASSERT_EQ(mappings.Length(), 1u);
  EXPECT_STREQ(mappings[0].mResolvedURI.get(), "file:///C:/elsewhere/");
}

TEST_F(ResourceProtocolTest, ReservedRootsOverTheArchives) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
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
  ASSERT_EQ(handler->HasSubstitution(bqDependentCString("APP"), &has), BQ_OK);
  EXPECT_FALSE(has);
  // A table entry for a reserved root is ignored by resolution.
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("zre"), URI("file:///C:/other/")), BQ_OK);
  EXPECT_EQ(Resolve("resource://zre/x"), "jar:file:///C:/gre/omni.ja!/x");

  bool allowed = true;
  ASSERT_EQ(handler->AllowContentToAccess(URI("resource://zre/x"), &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(handler->AllowContentToAccess(URI("resource://nowhere/x"), &allowed),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(allowed);
  ASSERT_EQ(handler->SetSubstitutionWithFlags(bqDependentCString("web"), URI("file:///C:/w/"),
                                              bqISubstitutingProtocolHandler::ALLOW_CONTENT_ACCESS),
            BQ_OK);
  ASSERT_EQ(handler->AllowContentToAccess(URI("resource://web/x"), &allowed), BQ_OK);
  EXPECT_TRUE(allowed);
}

TEST_F(ResourceProtocolTest, OneArchiveServesEveryReservedRoot) {
  gAppArchive.clear();
  RefPtr<ResourceProtocolHandler> handler = Handler();
  const std::string target = "jar:file:///C:/gre/omni.ja!/a/b.js";
  EXPECT_EQ(Resolve("resource://zre/a/b.js"), target);
  EXPECT_EQ(Resolve("resource://app/a/b.js"), target);
  EXPECT_EQ(Resolve("resource:///a/b.js"), target);
}

TEST_F(ResourceProtocolTest, WithoutArchivesThereIsNoHandler) {
  ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
  hooks.archiveURIString = [](int, bqACString&) { return BQ_ERROR_NOT_AVAILABLE; };
  AutoSeamOverride<ArchiveProtocolHooks> none(ArchiveProtocolSeam(), hooks);
  EXPECT_FALSE(ResourceProtocolHandler::GetSingleton());
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString("resource://zre/x")),
            BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(ResourceProtocolTest, URLsOfDirectoryRootsHaveFiles) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  ASSERT_EQ(handler->SetSubstitution(bqDependentCString("dir"), URI("file:///C:/dir/")), BQ_OK);
  bqCOMPtr<bqIFileURL> fileURL;
  ASSERT_EQ(CallQueryInterface(URI("resource://dir/sub/a.txt").get(), getter_AddRefs(fileURL)),
            BQ_OK);
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(fileURL->GetFile(getter_AddRefs(file)), BQ_OK);
  bqString path;
  ASSERT_EQ(file->GetPath(path), BQ_OK);
  EXPECT_EQ(std::u16string(path.get()), u"C:\\dir\\sub\\a.txt");

  ASSERT_EQ(CallQueryInterface(URI("resource://zre/a.txt").get(), getter_AddRefs(fileURL)), BQ_OK);
  EXPECT_EQ(fileURL->GetFile(getter_AddRefs(file)), BQ_NOINTERFACE);
}

TEST_F(ResourceProtocolTest, ChromeRegistryEntryPointWorksInSpecText) {
  ASSERT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("Pkg"),
                                            bqDependentCString("file:///C:/pkg/res/"), 1),
            BQ_OK);
  bqCString spec;
  ASSERT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkg"), spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "file:///C:/pkg/res/");
  EXPECT_TRUE(ResourceRootAllowsContentAccess(bqDependentCString("pkg")));
  EXPECT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("bad"), bqDependentCString("::"), 0),
            BQ_ERROR_MALFORMED_URI);
  ASSERT_EQ(SetResourceSubstitutionFromSpec(bqDependentCString("pkg"), bqCString(), 0), BQ_OK);
  EXPECT_EQ(GetResourceSubstitutionSpec(bqDependentCString("pkg"), spec), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(ResourceProtocolTest, ChannelArgumentsAreChecked) {
  RefPtr<ResourceProtocolHandler> handler = Handler();
  bqCOMPtr<bqIChannel> channel;
  EXPECT_EQ(handler->NewChannel(nullptr, nullptr, getter_AddRefs(channel)), BQ_ERROR_INVALID_ARG);
  bool allowed = true;
  ASSERT_EQ(handler->AllowPort(80, "resource", &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
}

}  // namespace
}  // namespace halvane::net
