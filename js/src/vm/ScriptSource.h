// The source text of one compilation unit with its metadata. The text is held uncompressed,
// compressed in independently inflatable 64 KiB chunks, retrievable from the embedder, or
// missing. Sources are counted (scripts, compilation results and compression tasks hold
// references) and read from helper threads, so the text form, the pin count and a deferred
// compression result live under the source's own mutex.
//
// Readers get raw unit pointers that stay valid while they hold a UnitsPin or a ChunkHolder.
// Decompressed chunks are shared through a runtime's DecompressedChunkCache.
#ifndef JS_SRC_VM_SCRIPTSOURCE_H_
#define JS_SRC_VM_SCRIPTSOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "platform/hlvglue/Locks.h"

class JSString;
struct JSContext;

namespace js {

class ScriptSource;
class DecompressedChunkCache;

constexpr size_t kCompressionChunkSize = 65536;

// The bytes of one compressed source: a 32-bit end word, one raw deflate stream fully flushed at
// every chunk end, zero padding to 4 bytes and a table of the chunks' end offsets.
struct CompressedSourceLayout {
  uint32_t deflateEnd;
  size_t chunkCount;
};

// Checks that aBytes hold a well-formed chunked layout for aUncompressedBytes bytes of text: an
// end word within the buffer, a table of exactly the right number of increasing offsets, the
// last equal to the end word. Bytes from outside (start-up and script caches) go through this
// before they are trusted.
[[nodiscard]] bool ValidateCompressedLayout(const uint8_t* aBytes, size_t aByteLength,
                                            size_t aUncompressedBytes,
                                            CompressedSourceLayout* aLayout);

// Inflates chunk aChunk of a validated compressed buffer into aOut, which holds exactly the
// chunk's uncompressed size. False on a corrupt stream or out of memory; never reads or writes
// outside the two buffers.
[[nodiscard]] bool DecompressChunk(const uint8_t* aBytes, size_t aByteLength,
                                   size_t aUncompressedBytes, uint32_t aChunk, uint8_t* aOut,
                                   size_t aOutLength);

// A chunk by its source's identity: a number given once per source, so that a source made
// later at the same address never finds the chunks of a dead one.
struct ChunkKey {
  uint64_t sourceId;
  uint32_t chunk;
  bool operator==(const ChunkKey& aOther) const {
    return sourceId == aOther.sourceId && chunk == aOther.chunk;
  }
};

// A reader's hold on decompressed bytes: bound to a cache entry (kept valid across a purge) or
// owning a buffer of its own. Only one holder is bound at a time; destroy one before fetching
// the next chunk.
class ChunkHolder {
 public:
  ChunkHolder() = default;
  ~ChunkHolder();
  ChunkHolder(const ChunkHolder&) = delete;
  ChunkHolder& operator=(const ChunkHolder&) = delete;

  const uint8_t* bytes() const { return mBytes; }
  bool isBound() const { return mCache != nullptr; }
  bool ownsBuffer() const { return mOwned != nullptr; }

 private:
  friend class DecompressedChunkCache;
  friend class ScriptSource;
  void takeOwnership(uint8_t* aBuffer);

  DecompressedChunkCache* mCache = nullptr;
  ChunkKey mKey{0, 0};
  uint8_t* mOwned = nullptr;
  const uint8_t* mBytes = nullptr;
};

// One per runtime: decompressed chunks by {source, chunk index}, used on the runtime's thread.
class DecompressedChunkCache {
 public:
  DecompressedChunkCache() = default;
  ~DecompressedChunkCache();
  DecompressedChunkCache(const DecompressedChunkCache&) = delete;
  DecompressedChunkCache& operator=(const DecompressedChunkCache&) = delete;

  // The cached bytes bound to aHolder, or null.
  const uint8_t* lookup(const ChunkKey& aKey, ChunkHolder& aHolder);
  // Takes aBuffer; false (buffer freed) on out of memory.
  [[nodiscard]] bool put(const ChunkKey& aKey, uint8_t* aBuffer, ChunkHolder& aHolder);
  // Frees every chunk; the bound holder's chunk passes to that holder.
  void purge();
  size_t count() const;
  size_t sizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  friend class ChunkHolder;
  struct KeyHasher {
    using Lookup = ChunkKey;
    static HashNumber Hash(const ChunkKey& aKey) {
      return AddToHash(AddToHash(uint32_t(aKey.sourceId), uint32_t(aKey.sourceId >> 32)),
                       aKey.chunk);
    }
    static bool Match(const ChunkKey& aKey, const ChunkKey& aLookup) { return aKey == aLookup; }
  };
  using Map = EngineHashMap<ChunkKey, uint8_t*, KeyHasher>;
  void bind(const ChunkKey& aKey, uint8_t* aBuffer, ChunkHolder& aHolder);

  Map* mMap = nullptr;
  ChunkHolder* mHolder = nullptr;
};

// The embedder's loader of sources that were compiled without keeping their text. Load fills
// exactly one of the two out pointers (js_malloc'd, owned by the caller) for the source's unit
// type, or neither when the text is gone; false on error.
class RetrievableSourceHook {
 public:
  virtual ~RetrievableSourceHook() = default;
  virtual bool load(const char* aFileName, char16_t** aTwoByte, char** aUtf8, size_t* aLength) = 0;
};

// Copied from the compile options when the front end creates a source.
struct SourceCompileOptions {
  const char* fileName = nullptr;
  const char* introducerFileName = nullptr;
  const char* introductionType = nullptr;
  bool hasIntroductionInfo = false;
  uint32_t introductionLineno = 0;
  std::optional<uint32_t> introductionOffset;
  uint32_t lineno = 1;
  uint32_t column = 1;
  bool mutedErrors = false;
  uint8_t eagerDelazificationStrategy = 0;
  bool discardSource = false;
  bool sourceIsLazy = false;
};

// Newly allocated units (js_free them).
struct CopiedUnits {
  void* units = nullptr;
  bool twoByte = false;
};

class ScriptSource {
 public:
  // The tagged forms of the text; tag order is the one serialised sources use.
  enum Tag : uint8_t {
    CompressedUtf8Retrievable = 0,
    UncompressedUtf8Retrievable = 1,
    CompressedUtf8 = 2,
    UncompressedUtf8 = 3,
    CompressedUtf16Retrievable = 4,
    UncompressedUtf16Retrievable = 5,
    CompressedUtf16 = 6,
    UncompressedUtf16 = 7,
    RetrievableUtf8 = 8,
    RetrievableUtf16 = 9,
    Missing = 10,
  };

  // A new Missing source holding one reference for its creator; null on out of memory.
  static ScriptSource* New();
  void AddRef() { mRefCount.fetch_add(1); }
  void Release();
  uint32_t refCount() const { return mRefCount.load(std::memory_order_relaxed); }
  uint64_t id() const { return mId; }
  static void Destroy(ScriptSource* aSource);

  // Queries. length() stops the process on retrievable and missing forms.
  Tag tag() const;
  size_t length() const;
  void textProperties(bool* aHasText, bool* aRetrievable, bool* aTwoByte) const;
  bool hasSourceText() const;
  bool isCompressed() const;

  // Pointer to aLen units from aBegin, valid while aHolder lives (and the caller holds a pin or
  // owns the source's thread). aCache may be null (helper threads): then chunks are owned by the
  // holder. Null on failure. Stops the process when Unit does not match the form.
  template <typename Unit>
  const Unit* units(DecompressedChunkCache* aCache, ChunkHolder& aHolder, size_t aBegin,
                    size_t aLen);

  // Units [aStart, aStop) as a new string (the runtime's empty string when the range is empty,
  // without reading the text): UTF-8 text decoded, UTF-16 text stored as Latin-1 when every unit
  // fits (textSubstringNoDeflate keeps it two-byte). Null after reporting.
  JSString* textSubstring(JSContext* aCx, DecompressedChunkCache* aCache, size_t aStart,
                          size_t aStop);
  JSString* textSubstringNoDeflate(JSContext* aCx, DecompressedChunkCache* aCache, size_t aStart,
                                   size_t aStop);
  // The body of a Function-constructor source as a string.
  JSString* functionBodyText(JSContext* aCx, DecompressedChunkCache* aCache);

  // Units [aStart, aStop) in a new buffer, without a cache; null units on failure.
  CopiedUnits copyUnitsRange(size_t aStart, size_t aStop);
  // Appends units [aStart, aStop) as UTF-16 (UTF-8 text is decoded); false on failure.
  template <typename Sink>
  bool appendTextSubstring(DecompressedChunkCache* aCache, Sink& aSink, size_t aStart,
                           size_t aStop);
  // The body of a Function-constructor source: four units after the parameter list up to two
  // before the end. An empty range gives no buffer and length 0.
  void functionBodyUnits(CopiedUnits* aOut, size_t* aLength);

  // Setting the text. The previous form's handle is released.
  template <typename Unit>
  [[nodiscard]] bool assignSourceText(const SourceCompileOptions& aOptions, const Unit* aUnits,
                                      size_t aLength, Unit* aOwned);
  template <typename Unit>
  [[nodiscard]] bool setOwnedText(Unit* aOwned, size_t aLength, bool aRetrievable = false);
  // Restores a serialised compressed source; the bytes are validated and copied.
  template <typename Unit>
  [[nodiscard]] bool setDecodedCompressedText(const uint8_t* aBytes, size_t aByteLength,
                                              size_t aUncompressedLength);
  // Installs compressed bytes made from the current uncompressed text (now, or at the last
  // unpin when the text is pinned).
  void installCompressionResult(SharedImmutableString&& aBytes);

  // Loads retrievable text through aHook; aLoaded says whether text is there now. The pin held
  // by the returned state keeps it.
  class UnitsPin;
  [[nodiscard]] bool loadRetrievableText(RetrievableSourceHook* aHook,
                                         std::optional<UnitsPin>* aPin, bool* aLoaded);

  // Metadata.
  [[nodiscard]] bool initFromCompileOptions(const SourceCompileOptions& aOptions);
  [[nodiscard]] bool setFileName(char* aOwned);
  [[nodiscard]] bool setIntroducingFileName(const char* aChars);
  // aOwned is a NUL-terminated UTF-16 buffer; an empty one leaves the field as it was.
  [[nodiscard]] bool setDisplayURL(char16_t* aOwned);
  [[nodiscard]] bool setSourceMapURL(char16_t* aOwned);
  const char* filename() const { return mFilename ? mFilename->chars() : nullptr; }
  uint32_t fileNameHash() const { return mFileNameHash; }
  const char* introducingFileName() const {
    return mIntroducingFileName ? mIntroducingFileName->chars() : nullptr;
  }
  const char16_t* displayURL() const {
    return mDisplayURL ? reinterpret_cast<const char16_t*>(mDisplayURL->chars()) : nullptr;
  }
  const char16_t* sourceMapURL() const {
    return mSourceMapURL ? reinterpret_cast<const char16_t*>(mSourceMapURL->chars()) : nullptr;
  }
  const char* introductionType() const { return mIntroductionType; }
  std::optional<uint32_t> introductionOffset() const { return mIntroductionOffset; }
  uint32_t startLine() const { return mStartLine; }
  uint32_t startColumn() const { return mStartColumn; }
  bool mutedErrors() const { return mMutedErrors; }
  uint8_t delazificationMode() const { return mDelazificationMode; }
  uint32_t paramListEnd() const { return mParamListEnd; }
  void setParamListEnd(uint32_t aOffset) { mParamListEnd = aOffset; }
  bool compressionScheduled() const { return mCompressionScheduled; }
  void setCompressionScheduled() { mCompressionScheduled = true; }
  // The compressed bytes (a compressed form only), e.g. for serialising.
  const uint8_t* compressedBytes() const;
  size_t compressedByteLength() const;

  // Scoped pin of the text: while any pin lives the text is never replaced.
  class UnitsPin {
   public:
    explicit UnitsPin(ScriptSource* aSource);
    UnitsPin(UnitsPin&& aOther) noexcept;
    UnitsPin(const UnitsPin&) = delete;
    UnitsPin& operator=(const UnitsPin&) = delete;
    ~UnitsPin();
    bool hasText() const { return mHasText; }
    bool retrievable() const { return mRetrievable; }
    bool twoByte() const { return mTwoByte; }
    bool pinned() const { return mPinned; }

   private:
    friend class ScriptSource;
    ScriptSource* mSource;
    bool mHasText = false;
    bool mRetrievable = false;
    bool mTwoByte = false;
    bool mPinned = false;
  };

  // Under the mutex.
  void pinUnits() { ++mUnitsPinCount; }
  void unpinUnits();
  size_t pinCountForTesting();
  halvane::detail::MutexImpl& mutex() { return mMutex; }

 private:
  ScriptSource();
  ~ScriptSource() = default;

  const uint8_t* fetchChunk(DecompressedChunkCache* aCache, ChunkHolder& aHolder, uint32_t aChunk,
                            size_t aUnitSize);
  void setText(Tag aTag, SharedImmutableString&& aString, uint64_t aUncompressedLength);
  void installCompressedLocked(SharedImmutableString&& aBytes, uint64_t aLength, bool aTwoByte);
  size_t unitSize() const { return isTwoByteTag(mTag) ? 2 : 1; }
  static bool isTwoByteTag(Tag aTag) { return (aTag >= 4 && aTag <= 7) || aTag == 9; }
  void checkTag() const;

  std::atomic<uint32_t> mRefCount{1};
  uint64_t mId;
  Tag mTag = Missing;
  std::optional<SharedImmutableString> mText;
  uint64_t mUncompressedLength = 0;
  halvane::detail::MutexImpl mMutex;
  size_t mUnitsPinCount = 0;
  std::optional<SharedImmutableString> mDeferredCompressed;
  uint64_t mDeferredLength = 0;
  uint32_t mDeferredState = 0;
  std::optional<SharedImmutableString> mFilename;
  uint32_t mFileNameHash = 0;
  std::optional<SharedImmutableString> mIntroducingFileName;
  std::optional<SharedImmutableString> mDisplayURL;
  std::optional<SharedImmutableString> mSourceMapURL;
  const char* mIntroductionType = nullptr;
  std::optional<uint32_t> mIntroductionOffset;
  uint32_t mParamListEnd = 0;
  uint32_t mStartLine = 0;
  uint32_t mStartColumn = 0;
  bool mMutedErrors = false;
  uint8_t mDelazificationMode = 0;
  bool mCompressionScheduled = false;
};

// "%s line %s > %s" with the file name, the line number and the introduction type (js_malloc'd).
char* FormatIntroducedFileName(const char* aFileName, uint32_t aLineNumber,
                               const char* aIntroductionType);

// The file-name hash of a source: over every byte including the terminating NUL, each byte
// sign-extended.
uint32_t HashSourceFileName(const char* aBytes, size_t aLength);

template <typename Sink>
bool ScriptSource::appendTextSubstring(DecompressedChunkCache* aCache, Sink& aSink, size_t aStart,
                                       size_t aStop) {
  UnitsPin pin(this);
  size_t len = aStop - aStart;
  if (len == 0) {
    return true;
  }
  ChunkHolder holder;
  if (isTwoByteTag(tag())) {
    const char16_t* text = units<char16_t>(aCache, holder, aStart, len);
    return text && aSink.AppendTwoByte(text, len);
  }
  const char* text = units<char>(aCache, holder, aStart, len);
  return text && aSink.AppendUtf8(text, len);
}

}  // namespace js

#endif  // JS_SRC_VM_SCRIPTSOURCE_H_
