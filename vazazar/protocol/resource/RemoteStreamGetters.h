// The content-process side of loads whose bytes come from the parent: a getter stands for the
// load (as its cancelable) from the moment its callback channel opens until the parent's reply,
// then pumps the received stream to the listener or ends the load with start and stop. The
// extension getter asks for an unpacked extension's file stream or for a packed extension's
// archive descriptor; the remote getter asks for a thumbnail or wallpaper image. Main thread
// only: replies arrive there.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_REMOTESTREAMGETTERS_H_
#define VAZAZAR_PROTOCOL_RESOURCE_REMOTESTREAMGETTERS_H_

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "vazazar/base/CallbackChannel.h"
#include "vazazar/base/bqICancelable.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARChannel.h"

namespace halvane::net {

class ExtensionStreamGetter final : public bqICancelable {
  BQ_DECL_ISUPPORTS
 public:
  // Stream mode: the parent sends the file's stream.
  ExtensionStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo);
  // Archive mode: the parent sends a descriptor of aJarFile, which aJarChannel then reads.
  ExtensionStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIJARChannel* aJarChannel,
                        bqIFile* aJarFile);

  // Sends the request; the getter, kept alive by the pending reply, is the load's cancelable.
  bqresult GetAsync(bqIStreamListener* aListener, bqIChannel* aChannel, bqICancelable** aResult);
  bqresult Cancel(bqresult aStatus) override;

  // Ends a load that never started: aListener sees start and stop with aStatus, then aChannel
  // is cancelled as aborted.
  static void CancelRequest(bqIStreamListener* aListener, bqIChannel* aChannel, bqresult aStatus);

  void OnStreamReceived(bqIInputStream* aStream);
  void OnDescriptorReceived(KTFileDesc* aDescriptor);

 private:
  ~ExtensionStreamGetter();

  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIJARChannel> mJarChannel;
  bqCOMPtr<bqIInputStreamPump> mPump;
  bqCOMPtr<bqIFile> mJarFile;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIChannel> mChannel;
  const bool mIsJarChannel;
  bool mCanceled = false;
  bqresult mStatus = BQ_OK;
};

class RemoteStreamGetter final : public bqICancelable {
  BQ_DECL_ISUPPORTS
 public:
  RemoteStreamGetter(bqIURI* aURI, bqILoadInfo* aLoadInfo);

  // Sends the request for aKind's image with the load info; the getter is the load's cancelable.
  bqresult GetAsync(bqIStreamListener* aListener, bqIChannel* aChannel, RemoteStreamKind aKind,
                    bqICancelable** aResult);
  bqresult Cancel(bqresult aStatus) override;

  static void CancelRequest(bqIStreamListener* aListener, bqIChannel* aChannel, bqresult aStatus);

  void OnStreamReceived(std::optional<RemoteStreamInfo> aInfo);

 private:
  ~RemoteStreamGetter() = default;

  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIChannel> mChannel;
  bqCOMPtr<bqIInputStreamPump> mPump;
  bool mCanceled = false;
  bqresult mStatus = BQ_OK;
};

// The callbacks of a channel whose load an extension getter carries.
std::unique_ptr<CallbackChannelCallbacks> NewExtensionGetterCallbacks(
    ExtensionStreamGetter* aGetter);
// The callbacks of a channel over an archive the jar channel has cached: opened directly, the
// parent is not asked.
std::unique_ptr<CallbackChannelCallbacks> NewCachedArchiveCallbacks(bqIJARChannel* aJarChannel);
// The callbacks of a thumbnail or wallpaper channel in a content process.
std::unique_ptr<CallbackChannelCallbacks> NewRemoteGetterCallbacks(RemoteStreamGetter* aGetter,
                                                                   RemoteStreamKind aKind);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_REMOTESTREAMGETTERS_H_
