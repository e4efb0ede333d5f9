/*
 * Checks the HTML page that a directory listing is converted into, from the head built at the
 * start of the request to the closing tags at its end. The fixture registers a fake string bundle
 * service, so the page texts are known and single ones can be taken away to provoke failures. A
 * stub channel supplies the location, and a recording listener collects the page and the calls.
 * Whole pages are compared with golden files, while other tests look at the pieces, the dates, the
 * errors and the lookup through the converter service. The last test needs no fixture and reads
 * the application's own properties file.
 */
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "intl/strres/bqIStringBundle.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/converters/bqDirListingToHTML.h"
#include "vazazar/converters/bqStreamConverterService.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"
#include "vazazar/protocol/jar/bqJARURI.h"

namespace convertertest {
namespace {

using halvane::net::bqDirListingToHTML;
using requesttest::RecordingListener;

// The page texts, one of them outside ASCII and one outside the basic plane.
const std::map<std::string, std::u16string> kTexts = {
    {"DirTitle", u"Index of %S"},           {"DirGoUp", u"Up \u2191"},
    {"ShowHidden", u"Show hidden objects"}, {"DirColName", u"Name"},
    {"DirColSize", u"Gr\u00f6\u00dfe"},     {"DirColMTime", u"Last modified"},
    {"DirFileLabel", u"File \U0001F4C4:"},
};

// Looks texts up in its own map. A key that is not there fails with BQ_ERROR_FAILURE, which the
// failure tests bring about by erasing one.
class FakeBundle final : public bqIStringBundle {
 public:
  BQ_DECL_ISUPPORTS
  explicit FakeBundle(std::map<std::string, std::u16string> aTexts) : mTexts(std::move(aTexts)) {}
  bqresult GetStringFromID(int32_t, bqAString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetStringFromUtf8Name(const bqACString& aName, bqAString& aResult) override {
    // The copy supplies the terminating null that the const char* overload needs, since a string
    // given by pointer and length need not have one.
    return GetStringFromName(std::string(aName.Data(), aName.Length()).c_str(), aResult);
  }
  bqresult GetStringFromName(const char* aName, bqAString& aResult) override {
    auto it = mTexts.find(aName);
    if (it == mTexts.end()) return BQ_ERROR_FAILURE;
    // The length counts UTF-16 units, so the character outside the basic plane counts as two.
    aResult.AssignChars(it->second.data(), it->second.size());
    return BQ_OK;
  }
  bqresult FormatStringFromUtf8Name(const bqACString&, const bqTArray<bqString>&,
                                    bqAString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // Only "%S" is filled in.
  bqresult FormatStringFromName(const char* aName, const bqTArray<bqString>& aParams,
                                bqAString& aResult) override {
    auto it = mTexts.find(aName);
    if (it == mTexts.end()) return BQ_ERROR_FAILURE;
    std::u16string text = it->second;
    // Only the first "%S" is replaced, by the first parameter; without parameters the text keeps
    // its placeholder.
    size_t at = text.find(u"%S");
    if (at != std::u16string::npos && aParams.Length() > 0) {
      text.replace(at, 2, std::u16string(aParams[0].Data(), aParams[0].Length()));
    }
    aResult.AssignChars(text.data(), text.size());
    return BQ_OK;
  }
  bqresult GetSimpleEnumeration(bqISimpleEnumerator**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult AsyncPreload() override { return BQ_OK; }
  size_t SizeOfIncludingThis(size_t (*)(const void*)) override { return 0; }
  size_t SizeOfIncludingThisIfUnshared(size_t (*)(const void*)) override { return 0; }

 private:
  ~FakeBundle() = default;
  std::map<std::string, std::u16string> mTexts;
};
BQ_IMPL_ISUPPORTS(FakeBundle, bqIStringBundle)

// Hands out the page texts for the networking bundle; records the URLs asked for.
class FakeBundleService final : public bqIStringBundleService, public bqIFactory {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult CreateBundle(const char* aURLSpec, bqIStringBundle** aResult) override {
    mURLs.push_back(aURLSpec);
    // The bundle copies the texts at this moment, so a test must erase a key before the converter
    // asks for its bundle.
    RefPtr<FakeBundle> bundle = new FakeBundle(mTexts);
    *aResult = bundle.forget();
    return BQ_OK;
  }
  bqresult FlushBundles() override { return BQ_OK; }
  // The service is its own factory and hands out itself. That is how a test can change mTexts and
  // read mURLs on the very object the converter uses.
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return QueryInterface(aIID, aResult);
  }
  // A copy for each service, so erasing a key in one test leaves kTexts whole for the others.
  std::map<std::string, std::u16string> mTexts = kTexts;
  std::vector<std::string> mURLs;

 private:
  ~FakeBundleService() = default;
};
BQ_IMPL_ISUPPORTS(FakeBundleService, bqIStringBundleService, bqIFactory)

// A listing's channel: its URI, its original URI and the type the converter sets.
class ListingChannel final : public halvane::net::bqBaseChannel {
 public:
  // Without aOriginal both URIs are the same; a test passes it to tell which of the two the page
  // uses.
  explicit ListingChannel(const std::string& aSpec, const std::string& aOriginal = {}) {
    SetURI(URI(aSpec));
    EXPECT_EQ(SetOriginalURI(URI(aOriginal.empty() ? aSpec : aOriginal)), BQ_OK);
  }
  static bqCOMPtr<bqIURI> URI(const std::string& aSpec) {
    bqCOMPtr<bqIURI> uri;
    bqCString spec;
    spec.AssignChars(aSpec.c_str());
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), spec), BQ_OK) << aSpec;
    return uri;
  }
  // Kept here so that a test can check the type the converter announces.
  bqresult SetContentType(const bqACString& aType) override {
    mType.assign(aType.Data(), aType.Length());
    return BQ_OK;
  }
  std::string mType;

 protected:
  // The channel is never opened: the tests call the converter themselves and pass the channel as
  // the request.
  bqresult OpenContentStream(bool, bqIInputStream**, bqIChannel**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
};

// The spaces are percent-encoded because a plain space would end the column value.
constexpr char kDate[] = "Sun,%2020%20Dec%202026%2003:04:05%20GMT";

// Every kind of row: hidden, escaped, ";" in a link, sizes 0, 1, 1024, 1025 and unknown, a
// directory, a symbolic link, a name that is percent-encoded in the listing.
const char kListing[] =
    "200: filename content-length file-type\n"
    "201: sub 0 DIRECTORY \n"
    "201: link 10 SYMBOLIC-LINK \n"
    "201: .hidden 0 FILE \n"
    "201: a&b%3Cc.txt 1 FILE \n"
    "201: semi;colon.tar.gz 1024 FILE \n"
    "201: noext 1025 FILE \n"
    "201: sp%20ace%25.htm 9 FILE \n";

std::string Golden(const char* aName) {
  // Binary mode keeps the line ends as they are in the file, since the page is compared byte for
  // byte.
  std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) + "/" + aName, std::ios::binary);
  EXPECT_TRUE(in.good()) << aName;
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

class DirListingToHTMLTest : public ConverterTest {
 protected:
  void SetUp() override {
    ConverterTest::SetUp();
    ASSERT_EQ(BQ_GetComponentRegistrar(getter_AddRefs(mRegistrar)), BQ_OK);
    mBundles = new FakeBundleService();
    // Registered under the contract ID of the string bundle service, so that a lookup by that ID
    // reaches the fake. TearDown has to unregister the same class ID and factory pair.
    ASSERT_EQ(mRegistrar->RegisterFactory(kFakeBundlesCID, nullptr, "@halvane/intl/stringbundle;1",
                                          mBundles),
              BQ_OK);
    // Taken after the base class has installed its own hooks, so this second override is nested
    // inside the first and must be dropped before it.
    halvane::net::ConverterHooks hooks = halvane::net::GetConverterHooks();
    // Reads the flag at each call, which lets a test change it after the hook is in place.
    hooks.resistFingerprintingDateTimeUTC = [] { return sResistFingerprinting; };
    mDates.emplace(halvane::net::ConverterSeam(), hooks);
    // Static, so the false that an earlier test left behind would otherwise carry over.
    sResistFingerprinting = true;
  }
  void TearDown() override {
    // Undone in reverse order of SetUp: the inner hook override goes before the base class drops
    // the outer one.
    mDates.reset();
    EXPECT_EQ(mRegistrar->UnregisterFactory(kFakeBundlesCID, mBundles), BQ_OK);
    mBundles = nullptr;
    mRegistrar = nullptr;
    ConverterTest::TearDown();
  }

  RefPtr<bqIStreamConverter> NewConverter(bqIStreamListener* aListener) {
    void* raw = nullptr;
    EXPECT_EQ(bqDirListingToHTML::Create(bqIStreamConverter::kIID, &raw), BQ_OK);
    // Create hands over a reference in the raw pointer; dont_AddRef adopts it, where a plain
    // assignment would add a second one and leak the converter.
    RefPtr<bqIStreamConverter> converter =
        RefPtr<bqIStreamConverter>::dont_AddRef(static_cast<bqIStreamConverter*>(raw));
    EXPECT_EQ(converter->AsyncConvertData("application/http-index-format", "text/html", aListener,
                                          nullptr),
              BQ_OK);
    return converter;
  }

  // The page made of aListing for aChannel, fed in aChunking.
  std::string Page(ListingChannel* aChannel, const std::string& aListing,
                   Chunking aChunking = Chunking::kWhole) {
    // Listener and converter are new for every page, so a test may use one channel for several
    // pages.
    RefPtr<RecordingListener> listener = new RecordingListener();
    RefPtr<bqIStreamConverter> converter = NewConverter(listener);
    EXPECT_EQ(Feed(converter, aChannel, aListing, ChunkLengths(aListing.size(), aChunking)), BQ_OK);
    EXPECT_TRUE(listener->Faults().empty());
    return listener->Data();
  }

  static constexpr bqCID kFakeBundlesCID = {
      0x2f81c0d3, 0x5e6a, 0x4b27, {0x9c, 0x14, 0x6d, 0x3e, 0x80, 0xa5, 0x71, 0xb9}};
  static inline bool sResistFingerprinting = true;
  bqCOMPtr<bqIComponentRegistrar> mRegistrar;
  RefPtr<FakeBundleService> mBundles;
  std::optional<halvane::AutoSeamOverride<halvane::net::ConverterHooks>> mDates;
  // A member initializer, so the jar factory is in place before SetUp runs and stays for the life
  // of the fixture. The cases with "jar:" locations need it to create their URIs.
  halvane::net::ScopedURIFactoryHooks mFactories{[] {
    halvane::net::URIFactoryHooks hooks = halvane::net::GetURIFactoryHooks();
    hooks.jar = halvane::net::NewJARURI;
    return hooks;
  }()};
};

TEST_F(DirListingToHTMLTest, PagesMatchTheirGoldenFiles) {
  // A real directory, so that its URL ends in "/"; the goldens name it "@DATA@" and its parent
  // "@TESTS@". One golden is the whole page; the others hold what differs by location: the page
  // up to the table body without the fixed style sheet and script.
  const std::string data = VORNIX_TEST_DATA_DIR;
  // Cuts at the last slash, so the directory must be given without a closing one: "/src/data"
  // gives "/src".
  const std::string tests = data.substr(0, data.rfind('/'));
  struct Case {
    std::string mSpec;
    const char* mGolden;
    bool mWhole;
  } const kCases[] = {
      // Without the closing "/", which the base and the parent get added.
      {"http://example.com/pub/dir", "dirindex-http.html", true},
      {"http://example.com/", "dirindex-http-root.html", false},
      {"file:///C:" + data + "/", "dirindex-file.html", false},
      {"file:///C:/", "dirindex-file-drive-root.html", false},
      {"jar:file:///C:/a.zip!/", "dirindex-jar-root.html", false},
      {"jar:file:///C:/a.zip!/inner/", "dirindex-jar-dir.html", false},
  };
  std::string rows;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mSpec);
    for (Chunking chunking : {Chunking::kWhole, Chunking::kOneByte, Chunking::kRandom}) {
      RefPtr<ListingChannel> channel = new ListingChannel(c.mSpec);
      std::string page = Page(channel, kListing, chunking);
      EXPECT_EQ(channel->mType, "text/html");
      // The longer path goes first. The parent is a prefix of it, so the other order would turn
      // "/src/data" into "@TESTS@/data" and "@DATA@" would never appear.
      for (const auto& [path, name] : {std::pair{data, "@DATA@"}, std::pair{tests, "@TESTS@"}}) {
        // Searching from the start again after each replacement ends because the inserted name
        // does not contain the path.
        for (size_t at; (at = page.find(path)) != std::string::npos;) {
          page.replace(at, path.size(), name);
        }
      }
      const size_t style = page.find("<style type=\"text/css\">");
      const size_t script = page.find("</script>\n");
      const size_t body = page.find(" <tbody>\n");
      ASSERT_TRUE(style != std::string::npos && script != std::string::npos &&
                  body != std::string::npos);
      // The rows do not depend on the location.
      if (rows.empty()) rows = page.substr(body);
      // The first page supplies the rows, and every later location and chunking must repeat them
      // exactly.
      EXPECT_EQ(page.substr(body), rows);
      if (c.mWhole) {
        EXPECT_EQ(page, Golden(c.mGolden));
      } else {
        // Leaves out everything from the style tag to the end of the script. The 10 is the length
        // of "</script>" with its newline and the 9 that of " <tbody>" with its newline, so the
        // second part starts after the script and ends with the table body's opening line.
        EXPECT_EQ(page.substr(0, style) + page.substr(script + 10, body + 9 - script - 10),
                  Golden(c.mGolden));
      }
    }
  }
  ASSERT_FALSE(mBundles->mURLs.empty());
  EXPECT_EQ(mBundles->mURLs[0], halvane::net::kDirListingBundle);
}

TEST_F(DirListingToHTMLTest, ThePageComesInPiecesAsTheListingArrives) {
  RefPtr<ListingChannel> channel = new ListingChannel("http://example.com/d/");
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqIStreamConverter> converter = NewConverter(listener);
  const std::string listing = "200: filename\n201: a\n201: b\n";
  // The whole listing arrives in one call, so the separate pieces come from the converter and not
  // from the chunking.
  EXPECT_EQ(Feed(converter, channel, listing, {uint32_t(listing.size())}), BQ_OK);
  const std::vector<std::string> calls = listener->Calls();
  // Start, the head, one piece per row, the closing tags, stop; the listener checks that each
  // piece starts where the page has got to.
  EXPECT_TRUE(listener->Faults().empty());
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "start");
  // Searching backwards from position 0 can only match there, which makes this a prefix test: the
  // head starts at offset 0.
  EXPECT_EQ(calls[1].rfind("data 0 ", 0), 0u);
  // A data call is logged as offset and length. The closing tags are 31 bytes, so on a page of
  // 1000 bytes this would read "data 969 31".
  EXPECT_EQ(calls[4], "data " + std::to_string(listener->Data().size() - 31) + " 31");
  EXPECT_EQ(calls[5], "stop 00000000");
}

TEST_F(DirListingToHTMLTest, ModificationTimes) {
  RefPtr<ListingChannel> channel = new ListingChannel("http://example.com/d/");
  const std::string listing = std::string("200: filename last-modified\n201: t ") + kDate + "\n";
  for (bool resist : {true, false}) {
    SCOPED_TRACE(resist);
    // Set before the page is made, because the hook is read during the conversion.
    sResistFingerprinting = resist;
    const std::string page = Page(channel, listing);
    // The sort key is the raw time in microseconds and is the same with either setting; only the
    // displayed text may differ.
    const size_t cell = page.find("<td sortable-data=\"1797735845000000\">");
    ASSERT_NE(cell, std::string::npos) << page;
    const size_t dateStart = page.find('>', cell) + 1;
    const size_t dateEnd = page.find("</td>\n <td>", dateStart);
    ASSERT_NE(dateEnd, std::string::npos);
    const size_t timeEnd = page.find("</td>\n</tr>", dateEnd);
    ASSERT_NE(timeEnd, std::string::npos);
    EXPECT_GT(dateEnd, dateStart);
    // The marker between the date and the time cell is 11 characters long, so this holds only if
    // the time cell has some text.
    EXPECT_GT(timeEnd, dateEnd + 11);
    if (resist) {
      // Broken down in GMT: the year is 2026 wherever the test runs.
      EXPECT_NE(page.substr(dateStart, dateEnd - dateStart).find("26"), std::string::npos);
    }
    // Whatever the locale writes, the page stays ASCII.
    for (char c : page) EXPECT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << page;
  }
}

TEST_F(DirListingToHTMLTest, OtherSchemesNameTheChannelsURI) {
  // The two URIs differ, so the heading and the base can match only if they come from the current
  // URI, not the original one.
  RefPtr<ListingChannel> channel =
      new ListingChannel("http://example.com/now/", "http://example.com/before/");
  const std::string page = Page(channel, "200: filename\n");
  EXPECT_NE(page.find("<h1>Index of http://example.com/now/</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<base href=\"http://example.com/now/\" />"), std::string::npos);
}

TEST_F(DirListingToHTMLTest, AFailedHeadCancelsTheRequest) {
  // Erased before the converter starts, as the head needs this column title.
  mBundles->mTexts.erase("DirColMTime");
  RefPtr<ListingChannel> channel = new ListingChannel("http://example.com/d/");
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqIStreamConverter> converter = NewConverter(listener);
  EXPECT_EQ(converter->OnStartRequest(channel), BQ_ERROR_FAILURE);
  EXPECT_TRUE(channel->Canceled());
  // The stop itself succeeds. The listener has seen the start, gets no data, and still receives
  // its stop with the failure status.
  EXPECT_EQ(converter->OnStopRequest(channel, BQ_ERROR_FAILURE), BQ_OK);
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 80004005"}));
}

TEST_F(DirListingToHTMLTest, EntryFailuresAndAFailedStop) {
  // The head does not use this label, so the start below succeeds and the failure comes with the
  // first file row.
  mBundles->mTexts.erase("DirFileLabel");
  RefPtr<ListingChannel> channel = new ListingChannel("http://example.com/d/");
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<bqIStreamConverter> converter = NewConverter(listener);
  ASSERT_EQ(converter->OnStartRequest(channel), BQ_OK);
  bqCOMPtr<bqIDirIndexListener> rows;
  // The converter is also the listener for parsed entries. Calling it directly allows entries that
  // no listing could produce, such as a null one.
  ASSERT_EQ(CallQueryInterface(converter.get(), getter_AddRefs(rows)), BQ_OK);
  EXPECT_EQ(rows->OnIndexAvailable(channel, nullptr), BQ_ERROR_INVALID_ARG);
  RefPtr<halvane::net::bqDirIndex> entry = new halvane::net::bqDirIndex();
  // An entry with no location set is refused as well, before its type matters.
  EXPECT_EQ(rows->OnIndexAvailable(channel, entry), BQ_ERROR_INVALID_ARG);
  // A file row needs the file label; a directory row does not.
  bqCString name;
  name.AssignChars("f.txt");
  ASSERT_EQ(entry->SetLocation(name), BQ_OK);
  ASSERT_EQ(entry->SetType(bqIDirIndex::TYPE_FILE), BQ_OK);
  EXPECT_EQ(rows->OnIndexAvailable(channel, entry), BQ_ERROR_FAILURE);
  ASSERT_EQ(entry->SetType(bqIDirIndex::TYPE_DIRECTORY), BQ_OK);
  EXPECT_EQ(rows->OnIndexAvailable(channel, entry), BQ_OK);
  const size_t before = listener->Data().size();
  // The failure status is passed on to the listener while the call returns success; the page is
  // left unfinished, so its size must not change.
  EXPECT_EQ(converter->OnStopRequest(channel, BQ_ERROR_ABORT), BQ_OK);
  EXPECT_EQ(listener->Data().size(), before);  // no closing tags
  EXPECT_EQ(listener->Calls().back(), "stop 80004004");
}

TEST_F(DirListingToHTMLTest, TheConverterServiceFindsTheConverter) {
  bqCOMPtr<bqIStreamConverterService> service;
  // Nothing here creates the converter by hand: the service has to find it from the pair of
  // content types and connect it to the listener.
  ASSERT_EQ(CallGetService(BQ_STREAMCONVERTERSERVICE_CONTRACTID, getter_AddRefs(service)), BQ_OK);
  bool can = false;
  ASSERT_EQ(service->CanConvert("application/http-index-format", "text/html", &can), BQ_OK);
  EXPECT_TRUE(can);
  RefPtr<RecordingListener> listener = new RecordingListener();
  bqCOMPtr<bqIStreamListener> converter;
  ASSERT_EQ(service->AsyncConvertData("application/http-index-format", "text/html", listener,
                                      nullptr, getter_AddRefs(converter)),
            BQ_OK);
  RefPtr<ListingChannel> channel = new ListingChannel("http://example.com/d/");
  const std::string listing = "200: filename\n201: x\n";
  EXPECT_EQ(Feed(converter, channel, listing, {uint32_t(listing.size())}), BQ_OK);
  EXPECT_NE(listener->Data().find("<a class=\"file\" href=\"x\">"), std::string::npos);
}

TEST(DirListingPageTexts, TheBundleOfTheApplicationHoldsEveryKey) {
  // The path climbs from the test data directory into the source tree, so it depends on where both
  // lie.
  std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) +
                   "/../../../../launcher/omni/wirrel/locale/wirrel.properties");
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // Blank lines, "#" comments and lines without "=" are skipped. The rest is split at the first
    // "=", so a value may contain more of them.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Indexing the map adds an empty text for an absent key, so an absent key and an empty value
  // both fail.
  for (const auto& [key, text] : kTexts) EXPECT_FALSE(keys[key].empty()) << key;
  // The title is formatted with the location, which would not show without the placeholder.
  EXPECT_NE(keys["DirTitle"].find("%S"), std::string::npos);
}

}  // namespace
}  // namespace convertertest
