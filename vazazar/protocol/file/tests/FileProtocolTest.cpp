// The file: scheme on a scratch directory: files with their extension's type, directories as
// listings, the drive list, refused hosts, symbolic links and missing files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/wintypes.h"
#include "vazazar/base/bqFileStreams.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"
#include "vazazar/protocol/file/tests/FileChannelTestSupport.h"

namespace halvane::net {
namespace {


// Checks file channels from creation to the last byte, then the upload path that writes into
// files. The reading tests create files in the scratch directory, open channels on them through
// the fixture and compare body, type, length and URIs. Two tests cover the process boundary: a
// child channel that connects to its parent, and a parent that rebuilds a channel from a reported
// description. The upload tests read a blocking bqFileUploadContentStream, either built directly
// or obtained from a channel; that one read performs the whole copy, so the file and the stream
// status can be checked right after it.
TEST_F(FileProtocolTest, FilesOpenWithTheirExtensionsType) {
  Write("page.HTML", "<p>hi</p>");
  Write("notes.txt", "plain");
  Write("data.unknownext", "??");
  Write("empty.css", "");
  const struct {
    const char* mLeaf;
    const char* mType;
    const char* mBody;
  } kCases[] = {
      {"page.HTML", "text/html", "<p>hi</p>"},
      {"notes.txt", "text/plain", "plain"},
      {"data.unknownext", "application/x-unknown-content-type", "??"},
      {"empty.css", "text/css", ""},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mLeaf);
    bqCOMPtr<bqIChannel> channel = Channel(FileURL(row.mLeaf));
    ASSERT_TRUE(channel);
    // The channel is opened and read first; type and length are then asked of the opened channel.
    EXPECT_EQ(Read(channel), row.mBody);
    bqCString type;
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    EXPECT_STREQ(type.get(), row.mType);
    // Starts at -1 so that the expected 0 for empty.css proves the getter wrote a value.
    int64_t length = -1;
    ASSERT_EQ(channel->GetContentLength(&length), BQ_OK);
    EXPECT_EQ(length, int64_t(strlen(row.mBody)));
  }
  bqCOMPtr<bqIIdentChannel> ident;
  bqCOMPtr<bqIChannel> channel = Channel(FileURL("notes.txt"));
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(ident)), BQ_OK);
  uint64_t id = 0;
  ASSERT_EQ(ident->GetChannelId(&id), BQ_OK);
  // The ID is the 77 that the fixture's channel ID seam hands out.
  EXPECT_EQ(id, FixedChannelId());
}

TEST_F(FileProtocolTest, DirectoriesAndTheDriveListOpenAsListings) {
  // The directory has to exist before the write below, because std::ofstream does not create
  // missing directories.
  ASSERT_EQ(mkdir((Root() + "/dir").c_str(), 0700), 0);
  Write("dir/inside.txt", "12345");
  bqCOMPtr<bqIChannel> channel = Channel(FileURL("dir"));
  const std::string listing = Read(channel);
  EXPECT_NE(listing.find("200: filename content-length last-modified file-type\n"),
            std::string::npos)
      << listing;
  // The row follows the field order of the 200 line: the name, then the length, 5 for "12345". The
  // match stops there because the modification time differs from run to run.
  EXPECT_NE(listing.find("201: inside.txt 5 "), std::string::npos) << listing;
  bqCString type;
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/http-index-format");

  bqCOMPtr<bqIChannel> drives = Channel("file:///");
  const std::string list = Read(drives);
  // rfind with position 0 can match only at the start, so the result is 0 exactly when the listing
  // begins with the header line.
  EXPECT_EQ(list.rfind("200: filename content-length last-modified file-type\n", 0), 0u) << list;
  // A drive is listed with length 0 and the epoch as its date. Spaces inside the date are written
  // as %20, which leaves plain spaces as the separators between fields.
  EXPECT_NE(list.find("201: C:/ 0 Thu,%2001%20Jan%201970%2000:00:00%20GMT DIRECTORY\n"),
            std::string::npos)
      << list;
  ASSERT_EQ(drives->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "application/http-index-format");
}

TEST_F(FileProtocolTest, HostsAndMissingFilesFail) {
  bqCOMPtr<bqIChannel> channel;
  // File URLs lose their host when parsed, so a URI that keeps one shows the check.
  EXPECT_EQ(mHandler->NewChannel(URI("http://server/share/x"), mLoadInfo, getter_AddRefs(channel)),
            BQ_ERROR_FAILURE);
  // The refused call left the out parameter null.
  EXPECT_FALSE(channel);
  // Creating a channel for a missing file succeeds; the error appears only when the channel is
  // opened.
  bqCOMPtr<bqIChannel> missing = Channel(FileURL("nothing-here.txt"));
  bqresult rv = BQ_OK;
  EXPECT_EQ(Read(missing, &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FILE_NOT_FOUND);
  // A channel needs its load info.
  EXPECT_EQ(mHandler->NewChannel(URI(FileURL("x")), nullptr, getter_AddRefs(channel)),
            BQ_ERROR_UNEXPECTED);
}

TEST_F(FileProtocolTest, APlainFileKeepsItsOwnURIAsBoth) {
  Write("target.txt", "the target");
  bqCOMPtr<bqIChannel> plain = Channel(FileURL("target.txt") + "?q=1");
  bqCOMPtr<bqIURI> uri, original, principal;
  ASSERT_EQ(plain->GetURI(getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(plain->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
  // Compares pointers, not specs: both getters must return the same URI object.
  EXPECT_EQ(uri.get(), original.get());
  EXPECT_EQ(Spec(uri), FileURL("target.txt") + "?q=1");
  ASSERT_EQ(mLoadInfo->GetResultPrincipalURI(getter_AddRefs(principal)), BQ_OK);
  // The load info is the one the channel was created with, so this shows that a plain file sets no
  // result principal URI on it.
  EXPECT_FALSE(principal);
  // The query stays in the URI, yet the file is found by its path alone.
  EXPECT_EQ(Read(plain), "the target");
}

// Has static storage so that the send hook below, a lambda without captures, can record the ID it
// receives.
uint32_t sConnectedId = 0;

TEST_F(FileProtocolTest, TheChildChannelConnectsFromAContentProcessEvenWhileItShutsDown) {
  Write("child.txt", "child");
  bqCOMPtr<bqIChannel> channel = Channel(FileURL("child.txt"));
  bqCOMPtr<bqIChildChannel> child;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(child)), BQ_OK);
  // Before the process type is switched to content, connecting is refused.
  EXPECT_EQ(child->ConnectParent(5), BQ_ERROR_NOT_IMPLEMENTED);
  AutoSeamOverride<ChildChannelHooks> hooks{ChildChannelSeam(),
                                            {.contentProcessShuttingDown = [] { return true; },
                                             .sendConnectBaseChannel = [](uint32_t aId) {
                                               sConnectedId = aId;
                                               return BQ_OK;
                                             }}};
  // The process type is global state, so it is changed for this one call and restored before any
  // result is checked.
  const int32_t saved = startup::sChildProcessType;
  startup::sChildProcessType = PROCESS_TYPE_CONTENT;
  const bqresult rv = child->ConnectParent(5);
  startup::sChildProcessType = saved;
  EXPECT_EQ(rv, BQ_OK);
  // The ID reached the send hook although the other hook reported that the process was shutting
  // down.
  EXPECT_EQ(sConnectedId, 5u);
}

TEST_F(FileProtocolTest, FilesAndURLsConvertBothWays) {
  Write("a b.txt", "x");
  bqCOMPtr<bqIFile> file = halvane::testing::FileFor(Root() + "/a b.txt");
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(mHandler->NewFileURI(file, getter_AddRefs(uri)), BQ_OK);
  // The space is escaped on the way to a URL, and the conversion back has to undo that to reach
  // the same file.
  EXPECT_EQ(Spec(uri), FileURL("a%20b.txt"));
  bqCOMPtr<bqIFile> back;
  ASSERT_EQ(mHandler->GetFileFromURLSpec(bqCString(Spec(uri).c_str()), getter_AddRefs(back)),
            BQ_OK);
  bool same = false;
  ASSERT_EQ(back->Equals(file, &same), BQ_OK);
  EXPECT_TRUE(same);
  EXPECT_EQ(mHandler->NewFileURI(nullptr, getter_AddRefs(uri)), BQ_ERROR_INVALID_ARG);
}

// Keeps the subjects of "file-channel-opened".
class OpenedObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char*, const char16_t*) override {
    mSubjects.push_back(aSubject);
    return BQ_OK;
  }
  // Holds strong references, so a subject can still be examined after the notification has
  // returned.
  std::vector<bqCOMPtr<bqISupports>> mSubjects;

 private:
  ~OpenedObserver() = default;
};
BQ_IMPL_ISUPPORTS(OpenedObserver, bqIObserver)

TEST_F(FileProtocolTest, TheParentRebuildsAReportedChannelForItsObservers) {
  bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
  ASSERT_TRUE(observers);
  RefPtr<OpenedObserver> observer = new OpenedObserver();
  ASSERT_EQ(observers->AddObserver(observer, "file-channel-opened", false), BQ_OK);
  FileChannelInfo info;
  // This test writes neither target.txt nor link.txt; the notification works from the description
  // alone. Each field gets a recognisable value so that it can be found again on the rebuilt
  // channel.
  info.mURI = URI(FileURL("target.txt"));
  info.mOriginalURI = URI(FileURL("link.txt"));
  info.mContentType.AssignLiteral("text/plain");
  info.mChannelId = 99;
  info.mLoadFlags = 0x400;
  info.mLoadInfo.mInnerWindowID = 12;
  ASSERT_EQ(NotifyFileChannelOpenedInParent(info), BQ_OK);
  // A description without URIs is rejected, and the count of one subject below shows that it did
  // not reach the observers either.
  EXPECT_EQ(NotifyFileChannelOpenedInParent(FileChannelInfo()), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(observers->RemoveObserver(observer, "file-channel-opened"), BQ_OK);
  ASSERT_EQ(observer->mSubjects.size(), 1u);
  bqCOMPtr<bqIChannel> channel;
  ASSERT_EQ(CallQueryInterface(observer->mSubjects[0].get(), getter_AddRefs(channel)), BQ_OK);
  bqCOMPtr<bqIURI> uri, original;
  ASSERT_EQ(channel->GetURI(getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(channel->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
  EXPECT_EQ(Spec(uri), FileURL("target.txt"));
  EXPECT_EQ(Spec(original), FileURL("link.txt"));
  bqCString type;
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "text/plain");
  uint32_t flags = 0;
  ASSERT_EQ(channel->GetLoadFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, 0x400u);
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(channel->GetLoadInfo(getter_AddRefs(loadInfo)), BQ_OK);
  EXPECT_EQ(loadInfo->InnerWindowID(), 12u);
  bqCOMPtr<bqIIdentChannel> ident;
  ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(ident)), BQ_OK);
  uint64_t id = 0;
  ASSERT_EQ(ident->GetChannelId(&id), BQ_OK);
  // 99 comes from the description; a newly generated ID would have been the 77 of the fixture's
  // seam.
  EXPECT_EQ(id, 99u);
}

// Records every progress report.
class RecordingSink final : public FileUploadProgressSink {
 public:
  void OnUploadProgress(bqresult aStatus, int64_t aProgress, int64_t aMax) override {
    EXPECT_EQ(aStatus, STATUS_WRITING);
    mReports.push_back({aProgress, aMax});
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override { return --mRefCnt; }  // lives on the test's stack
  std::vector<std::pair<int64_t, int64_t>> mReports;

 private:
  // Starts at 1 to stand for the test's own hold on the stack object, so balanced calls from a
  // stream do not bring it to zero. A plain integer is enough because the blocking copy runs on
  // the test's thread.
  uint32_t mRefCnt = 1;
};

class UploadTest : public FileProtocolTest {
 protected:
  void TearDown() override {
    // Clears the fault here rather than in the test body, so that it cannot leak into a later test
    // even when an assertion ends the body early.
    winpal::ClearInjectedFaults();
    FileProtocolTest::TearDown();
  }
  std::string Contents(const std::string& aLeaf) {
    std::ifstream in(Root() + "/" + aLeaf, std::ios::binary);
    // Stream buffer iterators copy every byte, whitespace included. A file that cannot be opened
    // gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A blocking upload stream over aData into aLeaf.
  RefPtr<bqFileUploadContentStream> Upload(const std::string& aLeaf, const std::string& aData,
                                           FileUploadProgressSink* aSink) {
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_OpenFileOutputStream(getter_AddRefs(out),
                                      halvane::testing::FileFor(Root() + "/" + aLeaf), 0x2A, 0600,
                                      0),
              BQ_OK);
    bqCOMPtr<bqIInputStream> source;
    EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source),
                                       bqCString(aData.data(), uint32_t(aData.size()))),
              BQ_OK);
    // False selects the blocking mode, in which the first read makes the copy. The data size
    // becomes the maximum in each progress report.
    return new bqFileUploadContentStream(false, out, source, int64_t(aData.size()), aSink);
  }
};

TEST_F(UploadTest, AnUploadOfSeveralChunksReportsItsRunningTotal) {
  const std::string data(250000, 'u');
  // Declared before the stream, so it is destroyed after it: the stream's reference is dropped
  // while the sink still exists.
  RecordingSink sink;
  RefPtr<bqFileUploadContentStream> stream = Upload("up.bin", data, &sink);
  char buffer[16];
  uint32_t read = 7;
  // Success looks like an ordinary end of stream: BQ_OK with zero bytes read. The closed status is
  // seen only through StreamStatus.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  // Compares inside EXPECT_TRUE so that a mismatch does not print both 250000-byte strings.
  EXPECT_TRUE(Contents("up.bin") == data);
  // Reports are running totals, one after each chunk: 98304, then 2 * 98304 = 196608, then the
  // remaining 53392 bytes bring it to 250000.
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {98304, 250000}, {196608, 250000}, {250000, 250000}};
  EXPECT_EQ(sink.mReports, expected);
}

TEST_F(UploadTest, AFullDiskEndsTheUploadWithATruncatedClosedFile) {
  const std::string data(250000, 'd');
  RecordingSink sink;
  RefPtr<bqFileUploadContentStream> stream = Upload("full.bin", data, &sink);
  // Injected after Upload has opened the file, so the failure strikes the copy and not the open.
  winpal::InjectFault("WriteFile", ERROR_DISK_FULL);
  char buffer[16];
  uint32_t read = 7;
  // Unlike a successful copy, a failed one returns its error from the read itself, and the stream
  // keeps the same status.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(stream->StreamStatus(), BQ_ERROR_FILE_NO_DEVICE_SPACE);
  const std::string written = Contents("full.bin");
  EXPECT_LT(written.size(), data.size());
  // Progress is reported only for data that was written, so a failure in the first chunk leaves no
  // report.
  EXPECT_TRUE(sink.mReports.empty());
  // The file was closed: it can be replaced at once.
  EXPECT_EQ(unlink((Root() + "/full.bin").c_str()), 0);
}

TEST_F(UploadTest, AChannelWritesItsUploadStreamIntoTheFile) {
  const struct {
    const char* mLeaf;
    std::string mData;
  } kCases[] = {
      {"empty.bin", ""},
      {"small.bin", "hello upload"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mLeaf);
    bqCOMPtr<bqIChannel> channel = Channel(FileURL(row.mLeaf));
    bqCOMPtr<bqIUploadChannel> upload;
    ASSERT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(upload)), BQ_OK);
    bqCOMPtr<bqIInputStream> source;
    ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source),
                                       bqCString(row.mData.data(), uint32_t(row.mData.size()))),
              BQ_OK);
    // With a length of -1 the channel works the size out from the stream: 0 for the empty case, 12
    // for "hello upload".
    ASSERT_EQ(upload->SetUploadStream(source, bqCString(), -1), BQ_OK);
    // The unchecked downcast relies on the file handler creating bqFileChannel objects;
    // UploadLength is called on that class.
    EXPECT_EQ(static_cast<bqFileChannel*>(upload.get())->UploadLength(),
              int64_t(row.mData.size()));
    bqCOMPtr<bqIInputStream> stream;
    // Open hands back the upload stream; the read below is what moves the data into the file.
    ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
    char buffer[16];
    uint32_t read = 7;
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
    EXPECT_EQ(Contents(row.mLeaf), row.mData);
    bqCString type;
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    EXPECT_STREQ(type.get(), "application/octet-stream");
    int64_t length = -1;
    ASSERT_EQ(channel->GetContentLength(&length), BQ_OK);
    // The length describes what a reader receives from the channel, which is nothing, and not the
    // number of bytes uploaded.
    EXPECT_EQ(length, 0);
  }
}

}  // namespace
}  // namespace halvane::net
