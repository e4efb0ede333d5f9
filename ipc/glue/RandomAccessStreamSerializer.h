// Random-access file streams as message parameters. The parameter union names the kind: a plain
// file stream (its part of the networking base) or a quota-limited one, which is that file
// stream with the quota manager's remote quota object on top. Both kinds fill and read the
// union themselves; this layer picks the kind, makes the stream and releases a stream whose
// read failed. The neighbours behind RandomAccessStreamHooks refuse until they exist.
#ifndef IPC_GLUE_RANDOMACCESSSTREAMSERIALIZER_H_
#define IPC_GLUE_RANDOMACCESSSTREAMSERIALIZER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/RandomAccessStreamParams.h"
#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ipc {

// A stream that can travel: counted, and reading and writing its own parameters.
class RandomAccessStream {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual bool Deserialize(const RandomAccessStreamParams& aParams) = 0;
  virtual void Serialize(RandomAccessStreamParams* aParams) = 0;
  // The stream object, for its stream faces (random access, input, output); null for none.
  virtual bqISupports* Stream() = 0;

 protected:
  virtual ~RandomAccessStream() = default;
};

// The file random-access stream inside a quota-limited one.
class FileStreamPart {
 public:
  virtual ~FileStreamPart() = default;  // clears reopen-on-rewind, closes, drops its file
  // Success at once when closed already; an operating-system failure is returned.
  virtual bqresult Close() = 0;
  virtual bool Deserialize(const RandomAccessStreamParams& aParams) = 0;
  virtual void Serialize(RandomAccessStreamParams* aParams) = 0;
  // The file stream object whose faces the quota-limited stream offers; null for none.
  virtual bqISupports* Stream() = 0;
};

// The quota manager's object for one file, bound to a remote actor in a child process.
class RemoteQuotaObject {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // The PRemoteQuotaObjectChild actor while it is set.
  virtual ToplevelProtocolBase* RemoteQuotaObjectChild() = 0;

 protected:
  virtual ~RemoteQuotaObject() = default;
};

class QuotaFileRandomAccessStream;

struct RandomAccessStreamHooks {
  // A new file random-access stream (count 1); null without the networking base.
  RandomAccessStream* (*newFileRandomAccessStream)();
  // The file stream of a new quota-limited stream; null without the networking base.
  std::unique_ptr<FileStreamPart> (*newFileStreamPart)();
  // A remote quota object bound to the parameters' endpoint; null without the quota manager.
  RemoteQuotaObject* (*bindRemoteQuotaObject)(const RandomAccessStreamParams& aParams);
  // The quota error reporter.
  void (*reportQuotaError)(bqresult aError);
  // The child's end of a new remote quota object for the file of aStream (whose parent end the
  // quota manager keeps); false without the quota manager's remote quota protocol.
  bool (*newRemoteQuotaObjectEndpoint)(QuotaFileRandomAccessStream* aStream,
                                       UntypedEndpoint* aChildEndpoint);
};
halvane::Seam<RandomAccessStreamHooks>& RandomAccessStreamSeam();
inline const RandomAccessStreamHooks& GetRandomAccessStreamHooks() {
  return RandomAccessStreamSeam().Get();
}

// The quota-limited file stream: one count over all its faces; the last release closes twice
// (the second close finishes a quota object that a failed first close kept) and frees it.
class QuotaFileRandomAccessStream final : public RandomAccessStream {
 public:
  // Made for deserialising: no file open, no quota object, the deserialised mark set.
  explicit QuotaFileRandomAccessStream(std::unique_ptr<FileStreamPart> aFile)
      : mFile(std::move(aFile)) {}
  uint32_t AddRef() override { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() override;
  bool Deserialize(const RandomAccessStreamParams& aParams) override;
  void Serialize(RandomAccessStreamParams* aParams) override;
  bqISupports* Stream() override { return mFile ? mFile->Stream() : nullptr; }
  bqresult Close();

 private:
  ~QuotaFileRandomAccessStream() override = default;
  std::atomic<uint64_t> mRefCnt{1};
  uint32_t mPersistenceType = 4;
  uint32_t mClientType = 5;
  bqCString mSuffix, mGroup, mOrigin, mStorageOrigin;
  bool mIsPrivate = false;
  uint32_t mRepositoryId = 0;
  RefPtr<RemoteQuotaObject> mQuotaObject;
  bool mDeserialized = true;
  std::unique_ptr<FileStreamPart> mFile;
};

// Takes the stream, lets it write its parameters, releases it.
void SerializeRandomAccessStream(RefPtr<RandomAccessStream>&& aStream,
                                 RandomAccessStreamParams* aParams);
// The stream of the union's kind after it read its parameters; null for another kind, without
// the neighbour, or when its read failed (the stream is released then).
RefPtr<RandomAccessStream> DeserializeRandomAccessStream(const RandomAccessStreamParams& aParams);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_RANDOMACCESSSTREAMSERIALIZER_H_
