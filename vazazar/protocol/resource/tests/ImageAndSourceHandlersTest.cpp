// The thumbnail, wallpaper and engine-source schemes: where their URLs resolve in the parent and
// in a content process, the thumbnail query, and the image-only channels.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"

namespace halvane::net {
namespace {

// The hook functions below reach the tests through these globals: some set what a hook answers,
// others record what it was asked. SetUp resets all five, or a test would see values left by the
// one before it.
bool gContentProcess = false;
std::string gThumbnailHost;
std::string gThumbnailURL;
std::u16string gThumbnailPath = u"C:/prof/thumbnails/a1b2.png";
std::u16string gProfile = u"C:\\prof";

// Type 0 is the engine archive. Any other type succeeds with an empty string, which differs from
// the failing hook in WithoutAnEngineArchiveThereIsNoSourceHandler.
bqresult EngineArchive(int aType, bqACString& aURI) {
  aURI.AssignChars(aType == 0 ? "jar:file:///C:/gre/omni.ja!/" : "");
  return BQ_OK;
}
bool ContentProcess() { return gContentProcess; }
// Records its arguments and answers with the same path whatever they are, so tests check the
// lookup through the recorded host and URL. A gThumbnailURL that is still empty shows that the
// storage was not asked.
bqresult ThumbnailStorage(const bqACString& aHost, const bqACString& aPageURL, bqAString& aPath) {
  gThumbnailHost = aHost.get();
  gThumbnailURL = aPageURL.get();
  aPath.AssignString(bqString(gThumbnailPath.data(), gThumbnailPath.size()));
  return BQ_OK;
}
// Builds the file from gProfile on each call, so RemoteStreamTest can move the profile by
// assigning the global, without installing another hook.
bqresult Profile(bqIFile** aResult) {
  return BQ_NewLocalFile(bqString(gProfile.data(), gProfile.size()), aResult);
}

class ImageAndSourceHandlersTest : public ::testing::Test {
 protected:
  // RemoteStreamTest runs this first and then replaces gProfile and gThumbnailPath; in the other
  // order these defaults would overwrite its values.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    gContentProcess = false;
    gThumbnailHost.clear();
    gThumbnailURL.clear();
    gThumbnailPath = u"C:/prof/thumbnails/a1b2.png";
    gProfile = u"C:\\prof";
  }
  // The handlers are singletons and would outlive the test, so they are shut down here while the
  // thread is still marked as main. The hook members are destroyed only after TearDown, so they
  // are still installed at this point.
  void TearDown() override {
    PageThumbnailProtocolHandler::ShutdownForTesting();
    NewTabWallpaperProtocolHandler::ShutdownForTesting();
    HlvSrcProtocolHandler::ShutdownForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // Parses through the hooks in mFactories. A parse failure is reported with the spec but does not
  // stop the test.
  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  // Checks the result code and returns whatever text was written, so a caller that expects a
  // failure can ignore the return value.
  static std::string Resolve(SubstitutingProtocolHandler& aHandler, const std::string& aSpec,
                             bqresult aExpected = BQ_OK) {
    bqCString resolved;
    EXPECT_EQ(aHandler.ResolveURI(URI(aSpec), resolved), aExpected) << aSpec;
    return resolved.get();
  }

  // Starts from the hooks in force and replaces four of them, leaving the others as they were. As
  // a member it is installed before SetUp and outlasts TearDown.
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{
      ArchiveProtocolSeam(), [] {
        ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
        hooks.archiveURIString = EngineArchive;
        hooks.isContentProcess = ContentProcess;
        hooks.thumbnailFilePathForURL = ThumbnailStorage;
        hooks.profileDirectory = Profile;
        return hooks;
      }()};
  // Gives BQ_NewURI a parser for each scheme under test. The jar parser is needed too, because the
  // source handler's base is itself a jar: URI.
  ScopedURIFactoryHooks mFactories{[] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.jar = NewJARURI;
    hooks.source = HlvSrcProtocolHandler::NewURIForFactory;
    hooks.pageThumb = PageThumbnailProtocolHandler::NewURIForFactory;
    hooks.newTabWallpaper = NewTabWallpaperProtocolHandler::NewURIForFactory;
    return hooks;
  }()};
};

TEST_F(ImageAndSourceHandlersTest, SourcesResolveUnderTheEngineArchiveWhateverTheHost) {
  RefPtr<HlvSrcProtocolHandler> handler = HlvSrcProtocolHandler::GetSingleton();
  ASSERT_TRUE(handler);
  const std::string expected = "jar:file:///C:/gre/omni.ja!/hlv-src/a/b.sys.mjs";
  for (const char* spec : {"hlv-src:///a/b.sys.mjs", "hlv-src://anyhost/a/b.sys.mjs?q=1#ref"}) {
    EXPECT_EQ(Resolve(*handler, spec), expected) << spec;
  }
  bqCOMPtr<bqIURI> base;
  // Any root name is answered with the same base, which is why the host in a spec makes no
  // difference.
  ASSERT_EQ(handler->GetSubstitution(bqCString("whatever"), getter_AddRefs(base)), BQ_OK);
  bqCString spec;
  ASSERT_EQ(base->GetSpec(spec), BQ_OK);
  EXPECT_STREQ(spec.get(), "jar:file:///C:/gre/omni.ja!/hlv-src/");
}

TEST_F(ImageAndSourceHandlersTest, WithoutAnEngineArchiveThereIsNoSourceHandler) {
  // Layered over the fixture's hooks: the copy taken here already holds them, and only the archive
  // lookup changes. It ends with the test body, before TearDown runs.
  AutoSeamOverride<ArchiveProtocolHooks> none{ArchiveProtocolSeam(), [] {
                                                ArchiveProtocolHooks hooks =
                                                    GetArchiveProtocolHooks();
                                                hooks.archiveURIString = [](int, bqACString& aURI) {
                                                  aURI.Truncate();
                                                  return BQ_ERROR_NOT_AVAILABLE;
                                                };
                                                return hooks;
                                              }()};
  // A failed archive lookup yields a null singleton rather than a handler without a base, so
  // callers have to check the pointer.
  EXPECT_FALSE(HlvSrcProtocolHandler::GetSingleton());
}

TEST_F(ImageAndSourceHandlersTest, ThumbnailsResolveThroughTheirServiceInTheParent) {
  RefPtr<PageThumbnailProtocolHandler> handler = PageThumbnailProtocolHandler::GetSingleton();
  EXPECT_EQ(Resolve(*handler, "hlv-page-thumb://thumbnails/?url=http%3A%2F%2Fa.example%2F&x=1"),
            "file://C:/prof/thumbnails/a1b2.png");
  EXPECT_EQ(gThumbnailHost, "thumbnails");
  EXPECT_EQ(gThumbnailURL, "http://a.example/");
  EXPECT_EQ(Resolve(*handler, "hlv-page-thumb://places-previews/?url=b"),
            "file://C:/prof/thumbnails/a1b2.png");
  EXPECT_EQ(gThumbnailHost, "places-previews");
  // No query, no "url" parameter, another host: nothing answers.
  for (const char* spec : {"hlv-page-thumb://thumbnails/", "hlv-page-thumb://thumbnails/?u=1",
                           "hlv-page-thumb://other/?url=b"}) {
    // The lookup tells these cases apart, as ThumbnailQueryLookup shows, but ResolveURI reports
    // each of them as BQ_ERROR_NOT_AVAILABLE.
    Resolve(*handler, spec, BQ_ERROR_NOT_AVAILABLE);
  }
}

TEST_F(ImageAndSourceHandlersTest, ThumbnailQueryLookup) {
  // A path without "?" and a path that begins with "?" are both malformed, while a query that
  // lacks "url" is merely not available. The host is compared with its case, so "Thumbnails" is
  // refused.
  struct Case {
    const char* mPath;
    const char* mHost;
    bqresult mResult;
  } const kCases[] = {
      {"/?url=a", "thumbnails", BQ_OK},
      {"?url=a", "thumbnails", BQ_ERROR_MALFORMED_URI},
      {"/", "thumbnails", BQ_ERROR_MALFORMED_URI},
      {"/?x=1", "thumbnails", BQ_ERROR_NOT_AVAILABLE},
      {"/?url=a", "Thumbnails", BQ_ERROR_UNEXPECTED},
  };
  for (const Case& c : kCases) {
    bqString path;
    EXPECT_EQ(LookupThumbnailFilePath(bqCString(c.mPath), bqCString(c.mHost), path), c.mResult)
        << c.mPath << " " << c.mHost;
  }
  bqString path;
  // The first "url" wins over the later "url=z". In its value "+" becomes a space and "%41"
  // becomes "A", so "x+y%41" reaches the storage as "x yA".
  ASSERT_EQ(
      LookupThumbnailFilePath(bqCString("/?a=1&url=x+y%41&url=z"), bqCString("thumbnails"), path),
      BQ_OK);
  EXPECT_EQ(gThumbnailURL, "x yA");
}

TEST_F(ImageAndSourceHandlersTest, ContentProcessesGetPlaceholders) {
  // Set before the handlers are first requested, so they are both obtained and used as in a
  // content process.
  gContentProcess = true;
  RefPtr<PageThumbnailProtocolHandler> thumbs = PageThumbnailProtocolHandler::GetSingleton();
  // The thumbnail placeholder keeps host, path and query and changes only the scheme.
  EXPECT_EQ(Resolve(*thumbs, "hlv-page-thumb://thumbnails/?url=b"), "file://thumbnails/?url=b");
  // The placeholder is made without calling the thumbnail storage.
  EXPECT_TRUE(gThumbnailURL.empty());
  RefPtr<NewTabWallpaperProtocolHandler> walls = NewTabWallpaperProtocolHandler::GetSingleton();
  // The wallpaper placeholder keeps the host alone: "/p" is gone, unlike the thumbnail's path and
  // query above.
  EXPECT_EQ(Resolve(*walls, "hlv-newtab-wallpaper://sky.jpg/p"), "file://sky.jpg");
}

TEST_F(ImageAndSourceHandlersTest, WallpapersAreProfileFilesWhateverThePath) {
  RefPtr<NewTabWallpaperProtocolHandler> handler = NewTabWallpaperProtocolHandler::GetSingleton();
  for (const char* spec :
       {"hlv-newtab-wallpaper://sky.jpg", "hlv-newtab-wallpaper://sky.jpg/a/b"}) {
    // The host is the file name: "sky.jpg" is looked up in "wallpaper" under "C:\prof", and "/a/b"
    // adds nothing.
    EXPECT_EQ(Resolve(*handler, spec), "file:///C:/prof/wallpaper/sky.jpg") << spec;
  }
  // The same handler has just resolved twice, yet it fails once this hook is in place. The profile
  // directory is therefore asked for on each resolution, and its failure becomes the result.
  AutoSeamOverride<ArchiveProtocolHooks> noProfile{ArchiveProtocolSeam(), [] {
                                                     ArchiveProtocolHooks hooks =
                                                         GetArchiveProtocolHooks();
                                                     hooks.profileDirectory = [](bqIFile** aFile) {
                                                       *aFile = nullptr;
                                                       return BQ_ERROR_NOT_AVAILABLE;
                                                     };
                                                     return hooks;
                                                   }()};
  Resolve(*handler, "hlv-newtab-wallpaper://sky.jpg", BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(ImageAndSourceHandlersTest, OnlyImageLoadsGetChannels) {
  RefPtr<PageThumbnailProtocolHandler> thumbs = PageThumbnailProtocolHandler::GetSingleton();
  RefPtr<NewTabWallpaperProtocolHandler> walls = NewTabWallpaperProtocolHandler::GetSingleton();
  struct Case {
    bqISubstitutingProtocolHandler* mHandler;
    const char* mSpec;
    uint8_t mType;
    bqresult mResult;
  } const kCases[] = {
      {thumbs, "hlv-page-thumb://thumbnails/?url=b", 2 /* script */, BQ_ERROR_CONTENT_BLOCKED},
      {walls, "hlv-newtab-wallpaper://sky.jpg", 7 /* subdocument */, BQ_ERROR_CONTENT_BLOCKED},
      {thumbs, "hlv-page-thumb://thumbnails/?url=b", 3 /* image */, BQ_OK},
      {walls, "hlv-newtab-wallpaper://sky.jpg", 21 /* image set */, BQ_OK},
  };
  for (const Case& c : kCases) {
    LoadInfoArgs args;
    // The policy type is the one field that varies between rows, so it alone decides between a
    // channel and BQ_ERROR_CONTENT_BLOCKED.
    args.mContentPolicyType = c.mType;
    bqCOMPtr<bqILoadInfo> loadInfo;
    ASSERT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    // This fixture writes no image files, so BQ_OK means that a channel was created, not that its
    // data can be read.
    EXPECT_EQ(c.mHandler->NewChannel(URI(c.mSpec), loadInfo, getter_AddRefs(channel)), c.mResult)
        << c.mSpec << " " << int(c.mType);
    // A refused load must also leave the out pointer null.
    EXPECT_EQ(!!channel, c.mResult == BQ_OK);
  }
}

// A profile in a fresh host directory, with two wallpaper files.
class RemoteStreamTest : public ImageAndSourceHandlersTest {
 protected:
  void SetUp() override {
    ImageAndSourceHandlersTest::SetUp();
    // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer
    // to a literal.
    char dir[] = "/tmp/imgsrc-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    mRoot = dir;
    std::filesystem::create_directories(mRoot + "/wallpaper");
    std::ofstream(mRoot + "/wallpaper/sky.png", std::ios::binary) << "PNGDATA";
    // Has no extension on purpose, so that its content type cannot come from its name.
    std::ofstream(mRoot + "/wallpaper/sea", std::ios::binary) << "SEA";
    // Spells the host directory as a drive path: "/tmp/imgsrc-abc123" becomes
    // "C:\tmp\imgsrc-abc123". The handlers must reach the files written above through this form.
    gProfile = u"C:";
    for (char c : mRoot) {
      gProfile.push_back(c == '/' ? u'\\' : char16_t(c));
    }
    // Thumbnails are answered with the wallpaper PNG, so one file serves both handlers.
    gThumbnailPath = gProfile + u"\\wallpaper\\sky.png";
  }
  void TearDown() override {
    std::filesystem::remove_all(mRoot);
    ImageAndSourceHandlersTest::TearDown();
  }
  static bqCOMPtr<bqILoadInfo> Load(uint8_t aType) {
    LoadInfoArgs args;
    args.mContentPolicyType = aType;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    return loadInfo;
  }
  // Stops at the first failure or zero-byte read, so a stream that breaks midway shows up as
  // shortened text in the comparison, not as an error.
  static std::string ReadAll(bqIInputStream* aStream) {
    std::string out;
    char buf[64];
    uint32_t read = 0;
    while (BQ_SUCCEEDED(aStream->Read(buf, sizeof buf, &read)) && read > 0) {
      out.append(buf, read);
    }
    return out;
  }

  std::string mRoot;
};

TEST_F(RemoteStreamTest, RequestsAreCheckedInTheirOrder) {
  RefPtr<PageThumbnailProtocolHandler> thumbs = PageThumbnailProtocolHandler::GetSingleton();
  RefPtr<NewTabWallpaperProtocolHandler> walls = NewTabWallpaperProtocolHandler::GetSingleton();
  // Several rows break two rules at once to show which check comes first. Both handlers test the
  // scheme first. A thumbnail request for "other" as a script is blocked for its type before its
  // host is looked at, while a wallpaper without a host fails for the host even though it is a
  // script.
  struct Case {
    bool mThumbnail;
    const char* mSpec;
    uint8_t mType;
    bqresult mResult;
    // True when the scheme, host or load type is refused. A properly addressed thumbnail request
    // that names no page fails with this left false.
    bool mTerminate;
  } const kCases[] = {
      {true, "hlv-newtab-wallpaper://sky.png", 3, BQ_ERROR_UNKNOWN_PROTOCOL, true},
      {true, "hlv-page-thumb://other/?url=a", 2, BQ_ERROR_CONTENT_BLOCKED, true},
      {true, "hlv-page-thumb://other/?url=a", 3, BQ_ERROR_UNEXPECTED, true},
      {true, "hlv-page-thumb://thumbnails/", 3, BQ_ERROR_NOT_AVAILABLE, false},
      {false, "hlv-page-thumb://thumbnails/?url=a", 3, BQ_ERROR_UNKNOWN_PROTOCOL, true},
      {false, "hlv-newtab-wallpaper:///a", 2, BQ_ERROR_UNEXPECTED, true},
      {false, "hlv-newtab-wallpaper://sky.png", 2, BQ_ERROR_CONTENT_BLOCKED, true},
  };
  for (const Case& c : kCases) {
    // Starts at the opposite of the expected value, so a handler that never writes the flag fails
    // the check.
    bool terminate = !c.mTerminate;
    RemoteStreamInfo info;
    const bqresult rv = c.mThumbnail
                            ? thumbs->NewStream(URI(c.mSpec), Load(c.mType), &terminate, info)
                            : walls->NewStream(URI(c.mSpec), Load(c.mType), &terminate, info);
    EXPECT_EQ(rv, c.mResult) << c.mSpec << " " << int(c.mType);
    EXPECT_EQ(terminate, c.mTerminate) << c.mSpec;
    EXPECT_FALSE(info.mInputStream);
  }
  RemoteStreamInfo info;
  // With a null URI and a null flag pointer the call must return an error before using either.
  EXPECT_EQ(thumbs->NewStream(nullptr, Load(3), nullptr, info), BQ_ERROR_INVALID_ARG);
}

TEST_F(RemoteStreamTest, ImagesArriveWithTheirTypeAndNoLength) {
  RefPtr<PageThumbnailProtocolHandler> thumbs = PageThumbnailProtocolHandler::GetSingleton();
  RefPtr<NewTabWallpaperProtocolHandler> walls = NewTabWallpaperProtocolHandler::GetSingleton();
  struct Case {
    bool mThumbnail;
    const char* mSpec;
    const char* mType;
    const char* mData;
  } const kCases[] = {
      {true, "hlv-page-thumb://thumbnails/?url=http%3A%2F%2Fa.example%2F", "image/png", "PNGDATA"},
      {false, "hlv-newtab-wallpaper://sky.png/ignored", "image/png", "PNGDATA"},
      // No extension: the wallpaper's default type.
      {false, "hlv-newtab-wallpaper://sea", "image/jpeg", "SEA"},
  };
  for (const Case& c : kCases) {
    // Starts true, so success has to clear it.
    bool terminate = true;
    RemoteStreamInfo info;
    // The two handlers get different image types, 3 and 21, so both are seen to pass the type
    // check.
    const bqresult rv = c.mThumbnail ? thumbs->NewStream(URI(c.mSpec), Load(3), &terminate, info)
                                     : walls->NewStream(URI(c.mSpec), Load(21), &terminate, info);
    ASSERT_EQ(rv, BQ_OK) << c.mSpec;
    EXPECT_FALSE(terminate);
    ASSERT_TRUE(info.mInputStream);
    EXPECT_EQ(ReadAll(info.mInputStream), c.mData) << c.mSpec;
    EXPECT_STREQ(info.mContentType.get(), c.mType) << c.mSpec;
    // The length stays -1 although the files hold 7 and 3 bytes, so a consumer has to read to the
    // end of the stream.
    EXPECT_EQ(info.mContentLength, -1);
  }
  // A missing wallpaper file ends the request with the file's failure, not an empty stream.
  bool terminate = true;
  RemoteStreamInfo info;
  // Compared with BQ_OK only, because the exact code comes from opening the file.
  EXPECT_NE(walls->NewStream(URI("hlv-newtab-wallpaper://gone.png"), Load(3), &terminate, info),
            BQ_OK);
  EXPECT_FALSE(info.mInputStream);
}

}  // namespace
}  // namespace halvane::net
