// The ZIP archive writer behind "@halvane/zipwriter;1". It creates an archive or changes an
// existing one: entries are added (stored or deflated) after the last entry's data, removed by
// moving the following data down, or padded so that stored data starts on an alignment; close
// writes the central directory. All of this happens on a working copy beside the archive, which
// close flushes to the disk and puts in the archive's place, so that a failure or a crash before
// close returned leaves the archive as it was.
//
// Used on one thread: queued work, the pumps it starts and their completions all run on the
// thread that called processQueue; the observer hears the run's start and its end there.
#ifndef ZIPWRITER_ZIPWRITER_H_
#define ZIPWRITER_ZIPWRITER_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"
#include "zipwriter/ZipEntryHeader.h"
#include "zipwriter/bqIZipWriter.h"

class ZipWriter final : public bqIZipWriter, public bqIRequestObserver {
  BQ_DECL_ISUPPORTS
 public:
  ZipWriter() = default;

  bqresult GetComment(bqACString& aComment) override;
  bqresult SetComment(const bqACString& aComment) override;
  bqresult GetInQueue(bool* aInQueue) override;
  bqresult GetFile(bqIFile** aFile) override;
  bqresult Open(bqIFile* aFile, int32_t aIOFlags) override;
  bqresult GetEntry(const bqACString& aName, bqIZipEntry** aEntry) override;
  bqresult HasEntry(const bqACString& aName, bool* aHasEntry) override;
  bqresult AddEntryDirectory(const bqACString& aName, int64_t aModTime, bool aQueue) override;
  bqresult AddEntryFile(const bqACString& aName, int32_t aCompression, bqIFile* aFile,
                        bool aQueue) override;
  bqresult AddEntryChannel(const bqACString& aName, int64_t aModTime, int32_t aCompression,
                           bqIChannel* aChannel, bool aQueue) override;
  bqresult AddEntryStream(const bqACString& aName, int64_t aModTime, int32_t aCompression,
                          bqIInputStream* aStream, bool aQueue) override;
  bqresult RemoveEntry(const bqACString& aName, bool aQueue) override;
  bqresult ProcessQueue(bqIRequestObserver* aObserver, bqISupports* aContext) override;
  bqresult Close() override;
  bqresult AlignStoredFiles(uint16_t aAlignSize) override;

  // The start does nothing; the stop ends an asynchronous removal's copy.
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;

  // Called by the entry data stream when an entry's data is in: on success the entry joins the
  // archive, else the output goes back to the end of the entry data. Resumes a running queue;
  // returns aStatus.
  bqresult EntryCompleteCallback(ZipEntryHeader* aHeader, bqresult aStatus);

 private:
  enum class Operation : uint8_t { Add, Remove };
  struct QueueItem {
    Operation mOperation = Operation::Add;
    bqCString mZipEntry;
    bqCOMPtr<bqIFile> mFile;
    bqCOMPtr<bqIChannel> mChannel;
    bqCOMPtr<bqIInputStream> mStream;
    int64_t mModTime = 0;
    int32_t mCompression = 0;
    uint32_t mPermissions = 0;
  };

  ~ZipWriter();

  // Copies the archive into the working copy and reads its directory.
  bqresult CopyArchiveIn();
  // The archive's directory into the headers and the map (the working copy is already made).
  bqresult ReadFile();
  bqresult ReadAt(uint64_t aOffset, uint8_t* aBuffer, uint32_t aLength);
  bqresult OpenReader();
  // Copies [aFrom, aFrom + aLength) of the working copy to the output's position.
  bqresult CopyDown(uint64_t aFrom, uint64_t aLength);
  bqresult SeekCDS();
  bqresult SeekOutput(uint64_t aOffset);
  enum class FileReference : uint8_t { Keep, Drop };
  // Drops everything of the open archive: the working copy goes, the archive stays as it was.
  // Only a close that went well keeps the archive's file.
  void Cleanup(FileReference aFile = FileReference::Drop);
  bool IsOpen() const { return mStream != nullptr; }
  // The refusals of an add that come before any byte is written.
  bqresult CheckNewEntry(const bqACString& aName) const;

  bqresult InternalAddEntryDirectory(const bqACString& aName, int64_t aModTime,
                                     uint32_t aPermissions);
  bqresult AddEntryStreamInternal(const bqACString& aName, int64_t aModTime,
                                  int32_t aCompression, bqIInputStream* aStream,
                                  uint32_t aPermissions);
  bqresult FileEntryFacts(bqIFile* aFile, bool* aIsDirectory, int64_t* aModTime,
                          uint32_t* aPermissions);
  bqresult RemoveAt(uint32_t aIndex);
  // Takes the entry at aIndex out of the list and the map, moving the later offsets down.
  void DropEntry(uint32_t aIndex, uint32_t aShift);

  void BeginProcessingNextItem();
  // Starts one queued add; true when it completes later (the pump or channel calls back).
  bool BeginProcessingAddition(QueueItem& aItem, bqresult* aResult);
  bool BeginProcessingRemoval(QueueItem& aItem, bqresult* aResult);
  void FinishQueue(bqresult aStatus);

  uint32_t mCDSOffset = 0;
  bool mCDSDirty = false;
  bool mInQueue = false;
  bqCOMPtr<bqIFile> mFile;
  bqCOMPtr<bqIRequestObserver> mProcessObserver;
  bqCOMPtr<bqISupports> mProcessContext;
  // The buffered output over mWorkingCopy.
  bqCOMPtr<bqIOutputStream> mStream;
  std::vector<RefPtr<ZipEntryHeader>> mHeaders;
  std::deque<QueueItem> mQueue;
  std::unordered_map<std::string, uint32_t> mEntryHash;
  bqCString mComment;

  // The working copy that close puts in the archive's place, and a reader over it for moves.
  RefPtr<bqSafeFileOutputStream> mWorkingCopy;
  bqCOMPtr<bqIInputStream> mReader;
};

namespace halvane::zip {

// The component constructor of "@halvane/zipwriter;1".
bqresult CreateZipWriter(const bqIID& aIID, void** aResult);

}  // namespace halvane::zip

#endif  // ZIPWRITER_ZIPWRITER_H_
