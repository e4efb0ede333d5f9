/*
 * Reads key and value lines from a UTF-8 byte stream into a hash table for lookup and enumeration.
 * Load puts a converter over the stream, and the segments it delivers go through FeedSegment to a
 * PropertiesParser, which carries its state between segments and hands finished pairs to
 * SetStringProperty. That method copies both texts into the arena, so table entries are only
 * pointers and a length. Finish has to follow the last segment, since a value without a closing
 * line break is stored there.
 */
#include "kelcom/ds/bqPersistentProperties.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/streams/bqConverterInputStream.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

using halvane::ds_detail::PropertiesArena;

namespace {

constexpr uint64_t kArenaCanary = 0x0F0B0F0B;
constexpr uint64_t kArenaPoison = 0xE5E5E5E5E5E5E5E5ull;
constexpr uint32_t kInitialTableLength = 32;
constexpr uint32_t kSegmentUnits = 4096;

// One pair: both texts are zero-terminated copies in the arena. The value's length is kept as
// well, since a unicode escape of zeros can put a zero unit inside it.
struct PropertyEntry {
  const char* mKey;
  const char16_t* mValue;
  uint32_t mValueLength;
};

// Rotates the hash left by 5 bits, mixes in one byte and multiplies, wrapping at 32 bits. It stops
// at the zero byte just as strcmp does in MatchPropertyEntry, so equal keys get equal hashes; an
// empty key hashes to 0.
bqEntryHashNumber HashPropertyKey(const void* aKey) {
  uint32_t hash = 0;
  for (const char* p = static_cast<const char*>(aKey); *p; ++p) {
    hash = (((hash << 5) | (hash >> 27)) ^ uint8_t(*p)) * bqEntryHashTable::kGoldenRatio;
  }
  return hash;
}

bool MatchPropertyEntry(const void* aEntry, const void* aKey) {
  return strcmp(static_cast<const PropertyEntry*>(aEntry)->mKey, static_cast<const char*>(aKey)) ==
         0;
}

void MovePropertyEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  memcpy(aTo, aFrom, sizeof(PropertyEntry));
}

// No clear hook is given: an entry has nothing of its own to free, as the arena owns the texts.
constexpr bqEntryHashTableOps kPropertyTableOps = {HashPropertyKey, MatchPropertyEntry,
                                                   MovePropertyEntry, nullptr, nullptr};

// The ".properties" line grammar, fed one segment of units at a time.
class PropertiesParser {
 public:
  explicit PropertiesParser(bqPersistentProperties* aProps) : mProps(aProps) {}

  void Feed(const char16_t* aSegment, uint32_t aCount);
  // A value still open at the end of the stream is stored as it stands.
  void Finish() {
    if (mState == State::Value) {
      FinishValue();
    }
  }

 private:
  // A pair moves through AwaitingKey, Key, AwaitingValue and Value, then back to AwaitingKey.
  // Escape matters only within Value; backslashes in a key are ordinary units.
  enum class State { AwaitingKey, Key, AwaitingValue, Value, Comment };
  enum class Escape { None, Backslash, Unicode };

  // Returns true when the unit must be looked at again in the new state.
  bool ParseValueUnit(const char16_t* aCur, const char16_t*& aTokenStart);
  void FinishValue();

  bqPersistentProperties* mProps;
  bqString mKey;
  bqString mValue;
  State mState = State::AwaitingKey;
  Escape mEscape = Escape::None;
  uint32_t mUnicodeDigits = 0;
  char16_t mUnicodeValue = 0;
  // Set after an escaped line break, while the next line's indentation is being skipped.
  bool mContinuation = false;
  // True when that break was a CR, whose LF may still come, perhaps in the next segment.
  bool mContinuationCR = false;
};

bool IsHexDigit(char16_t aUnit, uint32_t* aValue) {
  if (aUnit >= '0' && aUnit <= '9') {
    *aValue = aUnit - '0';
  } else if (aUnit >= 'a' && aUnit <= 'f') {
    *aValue = aUnit - 'a' + 10;
  } else if (aUnit >= 'A' && aUnit <= 'F') {
    *aValue = aUnit - 'A' + 10;
  } else {
    return false;
  }
  return true;
}

// Converts the key to UTF-8 and stores the pair, a later duplicate replacing an earlier one. For
// the line "a = b " the key arrives as "a " and is cut to "a", while the value stays "b " with its
// trailing blank.
void PropertiesParser::FinishValue() {
  // Trailing blanks of the key go; blanks after the separator never entered the value.
  uint32_t keyLength = mKey.Length();
  while (keyLength > 0 && (mKey[keyLength - 1] == ' ' || mKey[keyLength - 1] == '\t')) {
    --keyLength;
  }
  mKey.Truncate(keyLength);
  bqCString key;
  AppendUtf16AsUtf8(key, mKey.get(), mKey.Length(), 0);
  bqString oldValue;
  // Only memory can run out here; the property is then missing from the table.
  (void)mProps->SetStringProperty(key, mValue, oldValue);
  mState = State::AwaitingKey;
  mEscape = Escape::None;
}

// aTokenStart marks the start of the plain run not yet copied into mValue. A backslash or line
// break appends that run, and Feed appends what is left at the end of a segment. Escapes move
// aTokenStart past themselves so that their raw units stay out of the value.
bool PropertiesParser::ParseValueUnit(const char16_t* aCur, const char16_t*& aTokenStart) {
  const char16_t c = *aCur;
  switch (mEscape) {
    case Escape::None:
      if (c == '\n' && mContinuation && mContinuationCR) {
        // The LF of a CR LF line continuation.
        mContinuationCR = false;
        aTokenStart = aCur + 1;
        return false;
      }
      // An unescaped break ends the value. For CR LF the CR does this, and the LF is then skipped
      // in AwaitingKey.
      if (c == '\n' || c == '\r') {
        mValue.AppendChars(aTokenStart, size_t(aCur - aTokenStart));
        FinishValue();
        mContinuation = false;
        return false;
      }
      if (c == '\\') {
        if (mContinuation) {
          mContinuation = false;
        } else {
          mValue.AppendChars(aTokenStart, size_t(aCur - aTokenStart));
        }
        mEscape = Escape::Backslash;
        return false;
      }
      if (mContinuation) {
        if (c == ' ' || c == '\t') {
          // Leading blanks of a continued line are dropped.
          mContinuationCR = false;
          aTokenStart = aCur + 1;
        } else {
          // First text of the continued line: the run restarts here, after the skipped blanks. So
          // "ab\" followed by a line "  cd" gives "abcd".
          mContinuation = false;
          aTokenStart = aCur;
        }
      }
      return false;
    case Escape::Backslash:
      aTokenStart = aCur + 1;
      mEscape = Escape::None;
      switch (c) {
        case '\r':
        case '\n':
          mContinuation = true;
          mContinuationCR = c == '\r';
          break;
        case 'u':
        case 'U':
          mEscape = Escape::Unicode;
          mUnicodeDigits = 0;
          mUnicodeValue = 0;
          break;
        case 'n':
          mValue.AppendChar('\n');
          break;
        case 'r':
          mValue.AppendChar('\r');
          break;
        case 't':
          mValue.AppendChar('\t');
          break;
        // Another escaped unit stands for itself, so an escaped backslash or leading blank is kept
        // literally.
        default:
          mValue.AppendChar(c);
          break;
      }
      return false;
    case Escape::Unicode: {
      uint32_t digit = 0;
      if (IsHexDigit(c, &digit)) {
        // Digits come most significant first and may span segments: for 0041 the value goes 0, 0,
        // 4, then 4 * 16 + 1 = 65, the letter A.
        mUnicodeValue = char16_t(mUnicodeValue * 16 + digit);
        if (++mUnicodeDigits == 4) {
          mValue.AppendChar(mUnicodeValue);
          mEscape = Escape::None;
          aTokenStart = aCur + 1;
        }
        return false;
      }
      // An escape cut short: what was gathered, then this unit as a plain one.
      mValue.AppendChar(mUnicodeValue);
      mEscape = Escape::None;
      // This unit is not part of the escape, so it is looked at again in the plain state; a line
      // break here must still end the value.
      aTokenStart = aCur;
      return true;
    }
  }
  return false;
}

// Runs the state machine over one segment. No pointer into the segment is kept after the call: an
// open run restarts at the next segment's first unit, and its tail is copied out before returning.
void PropertiesParser::Feed(const char16_t* aSegment, uint32_t aCount) {
  const char16_t* tokenStart =
      (mState == State::Key || mState == State::Value) ? aSegment : nullptr;
  const char16_t* const end = aSegment + aCount;
  const char16_t* cur = aSegment;
  while (cur < end) {
    const char16_t c = *cur;
    bool stay = false;
    switch (mState) {
      case State::AwaitingKey:
        if (c == '#' || c == '!') {
          mState = State::Comment;
        } else if (c != '\t' && c != '\n' && c != '\r' && c != ' ') {
          // "#" and "!" open a comment only where a key could start; later in a line they are
          // plain text.
          mKey.Truncate();
          mState = State::Key;
          tokenStart = cur;
        }
        break;
      case State::Key:
        if (c == '=' || c == ':') {
          // Only the first separator splits the pair, so "a=b=c" gives the key "a" and the value
          // "b=c".
          mKey.AppendChars(tokenStart, size_t(cur - tokenStart));
          mState = State::AwaitingValue;
        }
        break;
      case State::AwaitingValue:
        if (c == '\t' || c == ' ') {
          break;
        }
        mValue.Truncate();
        if (c == '\n' || c == '\r') {
          FinishValue();
          break;
        }
        mState = State::Value;
        mEscape = Escape::None;
        tokenStart = cur;
        stay = ParseValueUnit(cur, tokenStart);
        break;
      case State::Value:
        stay = ParseValueUnit(cur, tokenStart);
        break;
      case State::Comment:
        if (c == '\n' || c == '\r') {
          mState = State::AwaitingKey;
        }
        break;
    }
    if (!stay) {
      ++cur;
    }
  }
  // Runs that go on into the next segment.
  if (tokenStart) {
    // Within an unfinished escape nothing is pending: the text before the backslash was appended
    // when it was met, and mEscape and the digits carry over.
    if (mState == State::Value && mEscape == Escape::None && tokenStart < end) {
      mValue.AppendChars(tokenStart, size_t(end - tokenStart));
    } else if (mState == State::Key && tokenStart < end) {
      mKey.AppendChars(tokenStart, size_t(end - tokenStart));
    }
  }
}

bqresult FeedSegment(bqIUnicharInputStream*, void* aClosure, const char16_t* aSegment, uint32_t,
                     uint32_t aCount, uint32_t* aWriteCount) {
  static_cast<PropertiesParser*>(aClosure)->Feed(aSegment, aCount);
  *aWriteCount = aCount;
  return BQ_OK;
}

}  // namespace

// ---- The arena ---------------------------------------------------------------------------------

PropertiesArena::PropertiesArena() : mCanary(kArenaCanary) {}

// Ordinary and oversized chunks are both linked from mHead, so one walk frees them all.
PropertiesArena::~PropertiesArena() {
  for (Chunk* chunk = mHead; chunk;) {
    Chunk* next = chunk->mNext;
    free(chunk);
    chunk = next;
  }
  mHead = mCurrent = nullptr;
  if (mCanary != kArenaCanary) {
    HLV_CRASH("Canary check failed, check lifetime");
  }
  mCanary = kArenaPoison;
}

void* PropertiesArena::Allocate(size_t aSize) {
  HLV_RELEASE_ASSERT(aSize, "Allocation size must be non-zero");
  if (aSize > kChunkSize) {
    // Far above any request a chunk could serve; also keeps the rounding below from wrapping.
    if (aSize > (size_t(1) << 31)) {
      return nullptr;
    }
  }
  // Rounds up to a multiple of 4, so 5 becomes 8. Results are thus 4-byte aligned, which suits
  // char and char16_t but not types that need 8.
  const size_t size = (aSize + 3) & ~size_t(3);
  if (size > kChunkSize - kHeaderSize) {
    // A chunk of its own, kept out of the way of the current one.
    auto* chunk = static_cast<Chunk*>(malloc(kHeaderSize + size));
    if (!chunk) {
      return nullptr;
    }
    uint8_t* space = reinterpret_cast<uint8_t*>(chunk) + kHeaderSize;
    chunk->mCanary = kArenaCanary;
    // Marked full at once. mCurrent is left as it was, so its remaining space goes on serving
    // small requests.
    chunk->mNextFree = space + size;
    chunk->mEnd = space + size;
    chunk->mNext = mHead;
    mHead = chunk;
    return space;
  }
  if (mCurrent) {
    if (mCurrent->mCanary != kArenaCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
    if (size_t(mCurrent->mEnd - mCurrent->mNextFree) >= size) {
      void* result = mCurrent->mNextFree;
      mCurrent->mNextFree += size;
      return result;
    }
  }
  auto* chunk = static_cast<Chunk*>(malloc(kChunkSize));
  if (!chunk) {
    return nullptr;
  }
  uint8_t* space = reinterpret_cast<uint8_t*>(chunk) + kHeaderSize;
  chunk->mCanary = kArenaCanary;
  chunk->mNextFree = space + size;
  chunk->mEnd = reinterpret_cast<uint8_t*>(chunk) + kChunkSize;
  chunk->mNext = mHead;
  mHead = mCurrent = chunk;
  return space;
}

size_t PropertiesArena::SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t total = 0;
  for (const Chunk* chunk = mHead; chunk; chunk = chunk->mNext) {
    total += aMallocSizeOf(chunk);
  }
  return total;
}

// ---- bqPersistentProperties --------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqPersistentProperties, bqIPersistentProperties, bqIProperties)

bqPersistentProperties::bqPersistentProperties()
    : mTable(&kPropertyTableOps, sizeof(PropertyEntry), kInitialTableLength) {}

// mTable is declared after mArena and so is destroyed first, while the texts its entries point to
// still exist.
bqPersistentProperties::~bqPersistentProperties() = default;

bqresult bqPersistentProperties::Get(const char*, const bqIID&, void** aResult) {
  if (aResult) {
    *aResult = nullptr;
  }
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqPersistentProperties::Set(const char*, bqISupports*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqPersistentProperties::Has(const char* aKey, bool* aResult) {
  if (!aKey || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = mTable.Lookup(aKey) != nullptr;
  return BQ_OK;
}

bqresult bqPersistentProperties::Undefine(const char*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqPersistentProperties::GetKeys(uint32_t* aCount, char*** aKeys) {
  if (aCount) {
    *aCount = 0;
  }
  if (aKeys) {
    *aKeys = nullptr;
  }
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqPersistentProperties::Load(bqIInputStream* aInput) {
  if (!aInput) {
    return BQ_ERROR_FAILURE;  // nothing to wrap
  }
  bqCOMPtr<bqIUnicharInputStream> chars;
  if (BQ_FAILED(halvane::NewUTF8ConverterInputStream(aInput, getter_AddRefs(chars)))) {
    return BQ_ERROR_FAILURE;
  }
  PropertiesParser parser(this);
  bqresult rv;
  uint32_t read = 0;
  do {
    rv = chars->ReadSegments(FeedSegment, &parser, kSegmentUnits, &read);
  } while (BQ_SUCCEEDED(rv) && read > 0);
  chars = nullptr;
  // Pairs completed before the read error stay in the table, while a value still open is dropped
  // because Finish is not reached.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  parser.Finish();
  return BQ_OK;
}

bqresult bqPersistentProperties::Save(bqIOutputStream*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Copies each pair into its own element, so callers may change elements without touching the
// table. The value is copied by its stored length, which preserves a zero unit inside it.
bqresult bqPersistentProperties::Enumerate(bqISimpleEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bqCOMArray<bqISupports> elements;
  for (bqEntryHashTable::Iterator iter(&mTable); !iter.Done(); iter.Next()) {
    const auto* entry = static_cast<const PropertyEntry*>(iter.Get());
    bqString value;
    if (entry->mValue) {
      value.AssignChars(entry->mValue, entry->mValueLength);
    }
    RefPtr<bqPropertyElement> element = new bqPropertyElement(bqCString(entry->mKey), value);
    if (!elements.AppendObject(static_cast<bqIPropertyElement*>(element.get()))) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  RefPtr<bqISimpleEnumerator> enumerator =
      MakeArrayEnumerator(elements, BQ_GET_IID(bqIPropertyElement));
  if (!enumerator) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aResult = enumerator.forget();
  return BQ_OK;
}

bqresult bqPersistentProperties::GetStringProperty(const bqACString& aKey, bqAString& aValue) {
  const bqCString key(aKey);
  const auto* entry = static_cast<const PropertyEntry*>(mTable.Lookup(key.get()));
  if (!entry) {
    return BQ_ERROR_FAILURE;
  }
  aValue.AssignChars(entry->mValue ? entry->mValue : u"", entry->mValue ? entry->mValueLength : 0);
  return BQ_OK;
}

// Touches the table only when both copies exist, so failing to get arena space leaves the old pair
// and aOldValue unchanged. Since aValue is copied before aOldValue is written, one string object
// may serve as both. A replaced value keeps its arena space until the object dies.
bqresult bqPersistentProperties::SetStringProperty(const bqACString& aKey, const bqAString& aValue,
                                                   bqAString& aOldValue) {
  const uint32_t keyLength = aKey.Length();
  const uint32_t valueLength = aValue.Length();
  // The extra byte for the terminator also keeps the size of an empty text above zero, which
  // Allocate insists on. A value of 3 units asks for (3 + 1) * 2 = 8 bytes.
  auto* key = static_cast<char*>(mArena.Allocate(size_t(keyLength) + 1));
  auto* value =
      static_cast<char16_t*>(mArena.Allocate((size_t(valueLength) + 1) * sizeof(char16_t)));
  if (!key || !value) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  memcpy(key, aKey.BeginReading(), keyLength);
  key[keyLength] = '\0';
  memcpy(value, aValue.BeginReading(), size_t(valueLength) * sizeof(char16_t));
  value[valueLength] = 0;

  std::optional<bqEntryHashTable::SlotHandle> slot = mTable.AddFallible(key);
  if (!slot) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  auto* entry = static_cast<PropertyEntry*>(slot->Entry());
  // The old value has to be read out here, before mValue and mValueLength are overwritten below.
  if (slot->HasEntry()) {
    aOldValue.AssignChars(entry->mValue ? entry->mValue : u"",
                          entry->mValue ? entry->mValueLength : 0);
  } else {
    slot->FillSlot();
    entry->mKey = key;
    aOldValue.Truncate();
  }
  entry->mValue = value;
  entry->mValueLength = valueLength;
  return BQ_OK;
}

size_t bqPersistentProperties::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) {
  return aMallocSizeOf(this) + mArena.SizeOfExcludingThis(aMallocSizeOf) +
         mTable.ShallowSizeOfExcludingThis(aMallocSizeOf);
}

// ---- bqPropertyElement -------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqPropertyElement, bqIPropertyElement)

bqresult bqPropertyElement::GetKey(bqACString& aKey) {
  aKey.AssignString(mKey);
  return BQ_OK;
}

bqresult bqPropertyElement::SetKey(const bqACString& aKey) {
  mKey.AssignString(aKey);
  return BQ_OK;
}

bqresult bqPropertyElement::GetValue(bqAString& aValue) {
  aValue.AssignString(mValue);
  return BQ_OK;
}

// Changes this element's copy only; the table it came from keeps its value.
bqresult bqPropertyElement::SetValue(const bqAString& aValue) {
  mValue.AssignString(aValue);
  return BQ_OK;
}
