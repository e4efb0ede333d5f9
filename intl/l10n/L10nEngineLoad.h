// Reading the engine's own localization files through its channels: the whole file at once
// (load_localization_file_sync) or through a stream loader whose observer is called once when the
// load ends (load_localization_file_async), and the engine loader's asynchronous side built on
// the latter: LoadCompletion hands the bytes from the observer call to the waiting load.
//
//   char* data = nullptr;
//   uint32_t length = 0;
//   if (BQ_SUCCEEDED(load_localization_file_sync(uri, &data, &length))) { ...; free(data); }
#ifndef INTL_L10N_L10NENGINELOAD_H_
#define INTL_L10N_L10NENGINELOAD_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqStreamListenerUtils.h"

// The whole resource at aURI, read on this thread. On success *aData is a buffer from malloc that
// the caller frees (null for an empty resource) and *aLength its length.
bqresult load_localization_file_sync(const bqACString& aURI, char** aData, uint32_t* aLength);
// Starts loading aURI; aObserver's OnStreamComplete runs once on this thread when it ends. A
// failure to start is returned here and the observer is never called.
bqresult load_localization_file_async(const bqACString& aURI, bqIStreamLoaderObserver* aObserver);

namespace halvane::l10n {

// What an engine load delivers: its failure code or the bytes (a malloc'd buffer, now the
// receiver's; null with length 0 for an empty file).
struct LoadedBytes {
  char* data = nullptr;
  uint32_t length = 0;
};
using LoadResult = std::variant<bqresult, LoadedBytes>;

namespace detail {
struct LoadChannelState;
}

// The receiving end of a one-shot channel: aOnReceive runs once, on the sender's thread, when a
// value is sent. Dropping the receiver makes later sends discard their value.
class LoadReceiver {
 public:
  explicit LoadReceiver(std::shared_ptr<detail::LoadChannelState> aState);
  LoadReceiver(LoadReceiver&&) = default;
  ~LoadReceiver();

 private:
  std::shared_ptr<detail::LoadChannelState> mState;
};

// The observer through which an asynchronous engine load completes: it sends what the stream
// loader gives it to the waiting load, once.
class LoadCompletion final : public bqIStreamLoaderObserver {
 public:
  BQ_DECL_ISUPPORTS

  // A completion and the receiving end of its channel; aOnReceive gets the value. Releasing the
  // completion unsent while the receiver waits stops the program.
  static RefPtr<LoadCompletion> Create(std::function<void(LoadResult)> aOnReceive,
                                       std::unique_ptr<LoadReceiver>& aReceiver);

  bqresult OnStreamComplete(bqIStreamLoader* aLoader, bqISupports* aContext, bqresult aStatus,
                            uint32_t aLength, const uint8_t* aData) override;

 private:
  explicit LoadCompletion(std::shared_ptr<detail::LoadChannelState> aSender);
  ~LoadCompletion();

  std::shared_ptr<detail::LoadChannelState> mSender;  // null once taken
};

// The engine loader's asynchronous load of a path ("ja-JP-macos" read as "ja-JP-mac"): aDone gets
// the UTF-8 text or nothing on failure, once, on this thread (at once when the load cannot start).
// The load is awaited while the returned handle lives.
std::shared_ptr<void> LoadEngineFileAsync(const std::string& aPath,
                                          std::function<void(std::optional<std::string>)> aDone);

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NENGINELOAD_H_
