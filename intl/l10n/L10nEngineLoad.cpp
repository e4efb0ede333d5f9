/*
 * Opens a channel for a localization file and delivers its bytes either by a blocking read or
 * through a stream loader. The engine-side functions rewrite the path first and accept only UTF-8
 * text. In the asynchronous case LoadCompletion and LoadReceiver share one state object:
 * completion sends the result once, and dropping the receiver cancels delivery. The byte buffer
 * comes from malloc and changes hands on success, ending in TakeText, which frees it.
 */
#include "intl/l10n/L10nEngineLoad.h"

#include <stdlib.h>
#include <string.h>

#include "extensions/permissions/bqIPrincipal.h"
#include "intl/encoding/Encoding.h"
#include "intl/l10n/L10nFileSource.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqNetUtil.h"

namespace halvane::l10n {

namespace detail {

bool ResolveChromeAddress(const std::string& aAddress, std::string& aOut);

// Held by both ends of the channel. The flag receiving turns false when a result is sent or the
// receiver goes away, whichever comes first.
struct LoadChannelState {
  std::function<void(LoadResult)> onReceive;
  bool receiving = true;
};

}  // namespace detail

namespace {

// chrome: addresses have no channel of their own here: the chrome registry maps them to the
// resource:, jar: or file: address they stand for, whose channel is opened.
bqresult NewLoadChannel(const bqACString& aURI, bqIChannel** aChannel) {
  std::string address(aURI.BeginReading(), aURI.Length());
  // The same string is input and output here, which works because ResolveChromeAddress copies the
  // address before it writes the result.
  if (address.rfind("chrome:", 0) == 0 && !detail::ResolveChromeAddress(address, address)) {
    return BQ_ERROR_FILE_NOT_FOUND;  // no package or provider of that name is registered
  }
  bqCString spec;
  spec.AssignChars(address.data(), address.size());
  bqCOMPtr<bqIURI> uri;
  if (spec.IsEmpty() || BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec)) || !uri) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  return BQ_NewChannel(aChannel, uri, system,
                       bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL,
                       bqILoadInfo::TYPE_OTHER);
}

// Reads aStream to its end into a malloc'd buffer (null when empty).
bqresult ReadToEnd(bqIInputStream* aStream, char** aData, uint32_t* aLength) {
  char* buffer = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  for (;;) {
    // Keeps at least 4096 bytes free for each read: the first buffer of 16384 doubles once more
    // than 12288 are filled. Doubling stops at 2^30, since the next step would exceed 0x7FFFFFFF,
    // so the casts to uint32_t lose nothing.
    if (capacity - length < 4096) {
      uint64_t grown = capacity ? capacity * 2 : 16384;
      if (grown > 0x7FFFFFFF) {
        free(buffer);
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      char* bigger = static_cast<char*>(realloc(buffer, static_cast<size_t>(grown)));
      // A failed realloc leaves the old block allocated, so its pointer is kept separately and
      // freed here.
      if (!bigger) {
        free(buffer);
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      buffer = bigger;
      capacity = grown;
    }
    uint32_t read = 0;
    bqresult rv = aStream->Read(buffer + length, static_cast<uint32_t>(capacity - length), &read);
    // A closed stream is treated as the end of the data, like a read of zero bytes, and not as an
    // error.
    if (rv == BQ_BASE_STREAM_CLOSED) {
      break;
    }
    if (BQ_FAILED(rv)) {
      free(buffer);
      return rv;
    }
    if (read == 0) {
      break;
    }
    length += read;
  }
  // A buffer was allocated before the first read even for an empty stream; it is freed so that the
  // caller gets null.
  if (length == 0) {
    free(buffer);
    buffer = nullptr;
  }
  *aData = buffer;
  *aLength = static_cast<uint32_t>(length);
  return BQ_OK;
}

// The search resumes 9 characters on, just behind the inserted "ja-JP-mac", so every occurrence is
// shortened once.
std::string RewritePath(std::string aPath) {
  for (size_t at = aPath.find("ja-JP-macos"); at != std::string::npos;
       at = aPath.find("ja-JP-macos", at + 9)) {
    aPath.replace(at, 11, "ja-JP-mac");
  }
  return aPath;
}

// The text of a loaded buffer, which is freed here; nothing when it is not UTF-8.
std::optional<std::string> TakeText(char* aData, uint32_t aLength) {
  std::optional<std::string> text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(aData);
  // An empty load may come with a null pointer, so the length is tested before the bytes are
  // looked at.
  if (aLength == 0 ||
      encoding::Utf8ValidUpTo(std::span<const uint8_t>(bytes, aLength)) == aLength) {
    text.emplace(aData ? aData : "", aLength);
  }
  free(aData);
  return text;
}

}  // namespace

LoadReceiver::LoadReceiver(std::shared_ptr<detail::LoadChannelState> aState)
    : mState(std::move(aState)) {}

LoadReceiver::~LoadReceiver() {
  // The state is null in a receiver that has been moved from. Clearing the callback also releases
  // whatever it captured.
  if (mState) {
    mState->receiving = false;
    mState->onReceive = nullptr;
  }
}

BQ_IMPL_ISUPPORTS(LoadCompletion, bqIStreamLoaderObserver)

LoadCompletion::LoadCompletion(std::shared_ptr<detail::LoadChannelState> aSender)
    : mSender(std::move(aSender)) {}

LoadCompletion::~LoadCompletion() {
  // mSender is null once OnStreamComplete has run, so this stops the program only if a result is
  // still awaited and none was sent.
  if (mSender && mSender->receiving) {
    HLV_CRASH("Failed to receive from observer.");
  }
}

RefPtr<LoadCompletion> LoadCompletion::Create(std::function<void(LoadResult)> aOnReceive,
                                              std::unique_ptr<LoadReceiver>& aReceiver) {
  auto state = std::make_shared<detail::LoadChannelState>();
  state->onReceive = std::move(aOnReceive);
  aReceiver = std::make_unique<LoadReceiver>(state);
  return RefPtr<LoadCompletion>(new LoadCompletion(std::move(state)));
}

bqresult LoadCompletion::OnStreamComplete(bqIStreamLoader*, bqISupports*, bqresult aStatus,
                                          uint32_t aLength, const uint8_t* aData) {
  // Taking the state out makes a second call return without effect.
  std::shared_ptr<detail::LoadChannelState> sender = std::move(mSender);
  if (!sender) {
    return BQ_OK;
  }
  if (!sender->receiving) {
    return BQ_OK;  // the load is no longer awaited: the stream loader keeps and frees the data
  }
  sender->receiving = false;
  // The callback is moved to a local before it runs, because it may drop the receiver, whose
  // destructor clears onReceive and would destroy the function during its own call.
  std::function<void(LoadResult)> receive = std::move(sender->onReceive);
  if (BQ_FAILED(aStatus)) {
    receive(aStatus);
    return BQ_OK;
  }
  if (!aData && aLength != 0) {
    HLV_CRASH("The stream loader gave no data for a non-empty body.");
  }
  receive(LoadedBytes{reinterpret_cast<char*>(const_cast<uint8_t*>(aData)), aLength});
  // Tells the stream loader that the buffer now belongs to the receiver; the BQ_OK returns above
  // leave it with the loader.
  return BQ_SUCCESS_ADOPTED_DATA;
}

// aText is assigned only on success and keeps its old value after a failed load or text that is
// not UTF-8.
bool LoadEngineFile(const std::string& aPath, std::string& aText) {
  std::string path = RewritePath(aPath);
  bqCString uri;
  uri.AssignChars(path.data(), path.size());
  char* data = nullptr;
  uint32_t length = 0;
  if (BQ_FAILED(load_localization_file_sync(uri, &data, &length))) {
    return false;
  }
  std::optional<std::string> text = TakeText(data, length);
  if (!text) {
    return false;
  }
  aText = std::move(*text);
  return true;
}

std::shared_ptr<void> LoadEngineFileAsync(const std::string& aPath,
                                          std::function<void(std::optional<std::string>)> aDone) {
  std::string path = RewritePath(aPath);
  bqCString uri;
  uri.AssignChars(path.data(), path.size());
  // Shared because both the completion callback and the path for a load that could not start need
  // to call it.
  auto done = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(aDone));
  std::unique_ptr<LoadReceiver> receiver;
  RefPtr<LoadCompletion> completion = LoadCompletion::Create(
      [done](LoadResult aResult) {
        if (const LoadedBytes* bytes = std::get_if<LoadedBytes>(&aResult)) {
          (*done)(TakeText(bytes->data, bytes->length));
        } else {
          (*done)(std::nullopt);
        }
      },
      receiver);
  if (BQ_FAILED(load_localization_file_async(uri, completion))) {
    receiver = nullptr;  // no longer awaited, so releasing the unsent completion is no fault
    completion = nullptr;
    (*done)(std::nullopt);
    return nullptr;
  }
  // The shared_ptr<void> keeps the deleter of LoadReceiver, so releasing the handle runs its
  // destructor and ends the wait.
  return std::shared_ptr<void>(std::move(receiver));
}

}  // namespace halvane::l10n

bqresult load_localization_file_sync(const bqACString& aURI, char** aData, uint32_t* aLength) {
  if (!aData || !aLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(halvane::l10n::NewLoadChannel(aURI, getter_AddRefs(channel)));
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(channel->Open(getter_AddRefs(stream)));
  // The result is kept until the stream is closed, so a failed read closes it too and a failure to
  // close does not change the outcome.
  bqresult rv = halvane::l10n::ReadToEnd(stream, aData, aLength);
  (void)stream->Close();
  return rv;
}

bqresult load_localization_file_async(const bqACString& aURI, bqIStreamLoaderObserver* aObserver) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(halvane::l10n::NewLoadChannel(aURI, getter_AddRefs(channel)));
  RefPtr<halvane::net::bqStreamLoader> loader = new halvane::net::bqStreamLoader();
  // The observer is attached before the channel is opened, so it is in place when the load ends.
  BQ_TRY(loader->Init(aObserver, nullptr));
  return channel->AsyncOpen(loader);
}
