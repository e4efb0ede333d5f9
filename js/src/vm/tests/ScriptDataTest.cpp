// Bytecode blocks: their layout and validation, shared wrappers and the tables that deduplicate
// them, and the GC-thing lists of scripts.
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/SharedImmutableStrings.h"

namespace js {
namespace {

// Builds small bytecode blocks from filler bytes and checks their layout, their validation and the
// reference-counted wrappers that let equal blocks share one copy. A BlockPtr owns a plain block,
// while release() hands it to a wrapper that owns it from then on. A table holds a reference of
// its own to what it shares, so the tests drop theirs before they expect a sweep to empty it. The
// last test covers the separate GC-thing arrays of scripts.
struct BlockDeleter {
  void operator()(ScriptBytecodeData* aData) const { js_free(aData); }
};
using BlockPtr = std::unique_ptr<ScriptBytecodeData, BlockDeleter>;

// Equal arguments give identical blocks, and aLastByte alone makes two blocks of one shape differ.
// The block must hold copies, since the vectors die on return.
BlockPtr Block(size_t aCode, size_t aNotes, size_t aResume, size_t aScopes, size_t aTries,
               uint8_t aLastByte = 0) {
  std::vector<uint8_t> code(aCode, 0x11), notes(aNotes, 0x21);
  if (!code.empty()) code.back() = aLastByte;
  std::vector<uint32_t> resume(aResume, 7);
  std::vector<ScopeNote> scopes(aScopes, ScopeNote{1, 2, 3, 4});
  std::vector<uint8_t> tries(16 * aTries, 0x55);
  BytecodeDataInit init;
  init.mainOffset = 1;
  init.nfixed = 2;
  init.nslots = 5;
  init.isFunction = true;
  init.functionLength = 3;
  init.code = code.data();
  init.codeLength = aCode;
  init.notes = notes.data();
  init.notesLength = aNotes;
  init.resumeOffsets = resume.data();
  init.resumeOffsetCount = aResume;
  init.scopeNotes = scopes.data();
  init.scopeNoteCount = aScopes;
  init.tryNotes = tries.data();
  init.tryNoteCount = aTries;
  return BlockPtr(ScriptBytecodeData::create(init));
}

TEST(ScriptBytecodeData, LayoutPadsNotesAndIndexesTheArrays) {
  struct Case {
    size_t code, notes, resume, scopes, tries;
    uint32_t padding;
    uint32_t resumeIndex, scopeIndex, tryIndex;
  };
  const Case cases[] = {
      {5, 2, 0, 0, 0, 0, 0, 0, 0},  // 7 = 3 mod 4: no padding
      {6, 2, 0, 0, 0, 3, 0, 0, 0},  // 8 = 0 mod 4: three 0x80 bytes
      {4, 3, 0, 0, 2, 0, 0, 0, 1},  // try notes alone take index 1
      {4, 3, 2, 1, 1, 0, 1, 2, 3}, {4, 3, 0, 3, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code * 100 + c.notes);
    BlockPtr block = Block(c.code, c.notes, c.resume, c.scopes, c.tries);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->noteLength(), c.notes + c.padding);
    for (uint32_t i = 0; i < c.padding; ++i) {
      EXPECT_EQ(block->notes()[c.notes + i], 0x80);
    }
    // Code starts at offset 33, so the notes are padded until what follows lies on a multiple of
    // 4: 6 code bytes and 2 notes end at 41 and need 3 more bytes.
    EXPECT_EQ((33 + c.code + block->noteLength()) % 4, 0u);
    // An index counts the arrays present up to and including its own. An absent array repeats the
    // count before it: with scope notes alone the three indexes are 0, 1, 1.
    EXPECT_EQ(block->resumeOffsetsIndex(), c.resumeIndex);
    EXPECT_EQ(block->scopeNotesIndex(), c.scopeIndex);
    EXPECT_EQ(block->tryNotesIndex(), c.tryIndex);
    EXPECT_EQ(block->resumeOffsetCount(), c.resume);
    EXPECT_EQ(block->scopeNoteCount(), c.scopes);
    EXPECT_EQ(block->tryNoteCount(), c.tries);
    uint32_t words = (c.resume > 0) + (c.scopes > 0) + (c.tries > 0);
    // Each array present has a 4-byte end word ahead of the arrays. The fourth case puts them at
    // 40 + 12 = 52, and its entries bring the total to 52 + 8 + 32 = 92.
    EXPECT_EQ(block->arraysOffset(), 33 + c.code + block->noteLength() + 4 * words);
    EXPECT_EQ(block->totalSize(), block->arraysOffset() + 4 * c.resume + 16 * (c.scopes + c.tries));
    EXPECT_TRUE(block->validateLayout(block->totalSize()));
    EXPECT_EQ(block->mainOffset(), 1u);
    EXPECT_EQ(block->nslots(), 5u);
    EXPECT_EQ(block->functionLength(), 3u);
    if (c.scopes) {
      ScopeNote note = block->scopeNote(c.scopes - 1);
      EXPECT_EQ(note.index, 1u);
      EXPECT_EQ(note.parent, 4u);
    }
    if (c.resume) {
      EXPECT_EQ(block->resumeOffset(c.resume - 1), 7u);
    }
  }
}

TEST(ScriptBytecodeData, ValidateLayoutRefusesInconsistentBlocks) {
  BlockPtr block = Block(6, 3, 2, 1, 1);
  uint32_t size = block->totalSize();
  EXPECT_TRUE(block->validateLayout(size));
  EXPECT_FALSE(block->validateLayout(size - 4));
  EXPECT_FALSE(block->validateLayout(size + 16));
  struct Case {
    const char* name;
    uint32_t offset;
    uint8_t value;
  };
  // Offset 7 is the top byte of the length word at 4, so 0x10 there claims over 268 million code
  // bytes. 0x3D packs the indexes two bits each, lowest first.
  const Case cases[] = {
      {"arraysOffset below 32", 0, 20},
      {"code longer than the block", 7, 0x10},
      {"an index skipped", 32, 0x3D},  // 1, 3, 3
      {"an end word past the block", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(block->bytes(), block->bytes() + size);
    if (c.offset == 0 && c.value == 0) {
      // The try notes' end word (index 3) lies at arraysOffset - 12.
      uint32_t at = block->arraysOffset() - 12;
      bytes[at + 1] = 0x40;
    } else {
      bytes[c.offset] = c.value;
      if (c.offset == 0) bytes[1] = bytes[2] = bytes[3] = 0;
    }
    EXPECT_FALSE(reinterpret_cast<ScriptBytecodeData*>(bytes.data())->validateLayout(size));
  }
  uint32_t out;
  // Sizes must fit 32 bits. 33 + 0xFFFFFFDF is exactly 2^32; 0xFFFFFFD0 overflows only once a
  // 16-byte try note is added; 0x40000000 resume offsets of 4 bytes reach 2^32 alone.
  EXPECT_FALSE(ScriptBytecodeData::ComputeSize(0xFFFFFFDF, 0, 0, 0, 0, &out));
  EXPECT_FALSE(ScriptBytecodeData::ComputeSize(0xFFFFFFD0, 0, 0, 0, 1, &out));
  EXPECT_FALSE(ScriptBytecodeData::ComputeSize(1, 1, 0x40000000, 0, 0, &out));
  EXPECT_TRUE(ScriptBytecodeData::ComputeSize(1, 2, 0, 0, 0, &out));
  EXPECT_EQ(out, 36u);
}

TEST(SharedBytecodeData, EqualBlocksShareOneEntryAndSweepsDropUnusedOnes) {
  BytecodeDataTableHolder table(BytecodeDataTableHolder::NeedsLock::No);
  SharedBytecodeData* a = SharedBytecodeData::create(Block(9, 4, 1, 0, 0).release());
  SharedBytecodeData* b = SharedBytecodeData::create(Block(9, 4, 1, 0, 0).release());
  SharedBytecodeData* c = SharedBytecodeData::create(Block(9, 4, 1, 0, 0, 0x99).release());
  // share() takes the pointer by reference. It adds the table's own reference, and when an equal
  // block is already there it redirects the caller to that one. With a, b and the table, the count
  // becomes 3.
  ASSERT_TRUE(table.share(a));
  EXPECT_EQ(a->refCount(), 2u);
  SharedBytecodeData* before = b;
  ASSERT_TRUE(table.share(b));
  EXPECT_NE(b, before);  // the second block was freed (the sanitiser would see a leak)
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->refCount(), 3u);
  ASSERT_TRUE(table.share(c));  // differs only in its last bytecode byte
  EXPECT_NE(c, a);
  EXPECT_EQ(table.count(), 2u);

  // A sweep drops entries that only the table still references, so both a and b must be released
  // first.
  a->Release();
  table.sweep();
  EXPECT_EQ(table.count(), 2u);  // b still holds it
  b->Release();
  c->Release();
  table.sweep();
  EXPECT_EQ(table.count(), 0u);
}

TEST(SharedBytecodeData, ReleaseKeepsABlockThatIsNotOwned) {
  BlockPtr block = Block(4, 3, 0, 0, 0);
  SharedBytecodeData* wrapper = SharedBytecodeData::createNotOwned(block.get());
  wrapper->AddRef();
  wrapper->Release();
  EXPECT_EQ(wrapper->refCount(), 1u);
  wrapper->Release();  // frees the wrapper only
  EXPECT_EQ(block->codeLength(), 4u);
}

TEST(SharedBytecodeData, TheProcessWideTableWaitsForTheScriptDataLock) {
  BytecodeDataTableHolder& table = BytecodeDataTableHolder::processWide();
  uint32_t before = table.count();
  SharedBytecodeData* shared = SharedBytecodeData::create(Block(13, 2, 0, 0, 0, 0x42).release());
  struct Args {
    BytecodeDataTableHolder* table;
    SharedBytecodeData** data;
  } args{&table, &shared};
  LockScriptDataMutex();
  EngineThread thread;
  ASSERT_TRUE(thread.Create(
      [](void* aArgs) -> unsigned {
        auto* a = static_cast<Args*>(aArgs);
        EXPECT_TRUE(a->table->share(*a->data));
        return 0;
      },
      &args));
  // Holding the lock, nothing can have been inserted; the sharer is held at the lock.
  UnlockScriptDataMutex();
  // The join has to follow the unlock: the sharer needs the lock to finish, so joining first would
  // never return.
  thread.Join();
  EXPECT_EQ(table.count(), before + 1);
  shared->Release();
  BytecodeDataTableHolder runtimeTable(BytecodeDataTableHolder::NeedsLock::No);
  // The sweep is given an empty runtime table and still has to clear the process-wide one, where
  // the table's reference is now the last.
  SweepSharedBytecodeData(runtimeTable);
  EXPECT_EQ(table.count(), before);
}

TEST(PrivateScriptData, ThingsStartNullAndIndexesAreChecked) {
  PrivateScriptData* empty = PrivateScriptData::New(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(PrivateScriptData::SizeFor(0), 16u);
  js_free(empty);
  PrivateScriptData* data = PrivateScriptData::New(3);
  ASSERT_NE(data, nullptr);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(data->thing(i).unsafeAsInteger(), 6u);
  // At 8 bytes each, 0x20000000 things need 2^32 bytes, so New returns null rather than allocate a
  // wrapped size.
  EXPECT_EQ(PrivateScriptData::New(0x20000000), nullptr);
  EXPECT_DEATH((void)data->thing(3), "HLV_RELEASE_ASSERT\\(idx < storage_.size\\(\\)\\)");
  js_free(data);
}

}  // namespace
}  // namespace js
