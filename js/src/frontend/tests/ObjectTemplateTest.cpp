// Object-literal template bytes: the instruction encoding, where reading stops, and the
// writer's duplicate-key filter and check.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ObjectTemplate.h"

namespace js::frontend {
namespace {

std::vector<TemplateInstruction> ReadAll(std::span<const uint8_t> aCode) {
  ObjectTemplateReader reader(aCode);
  std::vector<TemplateInstruction> out;
  TemplateInstruction insn;
  while (reader.Next(&insn)) out.push_back(insn);
  return out;
}

TEST(ObjectTemplateTest, InstructionsAreOpcodeKeyAndValueLittleEndian) {
  CompilationContext cx;
  ObjectTemplateWriter writer(ObjectTemplateKind::Object);
  writer.SetNameKey(0x10000005, true);
  ASSERT_TRUE(writer.AppendNumber(&cx, 0x1122334455667788ull));
  writer.SetIndexKey(7);
  ASSERT_TRUE(writer.AppendString(&cx, 0x10000009));
  writer.SetNameKey(0x1000000A, true);
  ASSERT_TRUE(writer.AppendOp(&cx, TemplateOp::True));
  const std::vector<uint8_t> expected = {
      1, 0x05, 0, 0, 0x10, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // 13 bytes
      2, 7,    0, 0, 0x80, 0x09, 0,    0,    0x10,                          // 9 bytes
      5, 0x0A, 0, 0, 0x10};                                                 // 5 bytes
  EXPECT_EQ(std::vector<uint8_t>(writer.code().begin(), writer.code().end()), expected);
  EXPECT_EQ(writer.propertyCount(), 3u);
  // An index key marks the template for the general paths.
  EXPECT_EQ(writer.flags(), kTemplateHasIndexOrDuplicateKey);

  std::vector<TemplateInstruction> read = ReadAll(writer.code());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].value, 0x1122334455667788ull);
  EXPECT_EQ(read[1].key, 7u | kTemplateIndexKey);
  EXPECT_EQ(read[1].value, 0x10000009u);
  EXPECT_EQ(read[2].op, TemplateOp::True);
}

TEST(ObjectTemplateTest, ReadingEndsQuietlyAtAnUnknownOpcodeOrATruncatedInstruction) {
  struct Row {
    const char* name;
    std::vector<uint8_t> code;
    size_t instructions;
  };
  const Row rows[] = {
      {"empty", {}, 0},
      {"two whole instructions", {4, 1, 0, 0, 0, 3, 2, 0, 0, 0}, 2},
      {"opcode 7 ends the template", {4, 1, 0, 0, 0, 7, 2, 0, 0, 0}, 1},
      {"a string cut short", {4, 1, 0, 0, 0, 2, 2, 0, 0, 0, 9, 0}, 1},
      {"a key cut short", {6, 1, 0}, 0},
      {"a number cut short", {1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, 0},
      // Opcode 0 is handed out; the instantiation stops on it.
      {"opcode 0", {0, 1, 0, 0, 0}, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ReadAll(row.code).size(), row.instructions) << row.name;
  }
}

TEST(ObjectTemplateTest, TheFilterFlagsPossibleDuplicatesAndTheCheckSettlesThem) {
  struct Row {
    const char* name;
    std::vector<uint32_t> names;
    bool possible;
    bool duplicate;
  };
  // Names sharing bits (index mod 4096 and (index >> 16) mod 4096) with earlier names look
  // repeated to the filter; only the check finds out.
  const Row rows[] = {
      {"distinct names", {0x10000001, 0x10000002, 0x10000003}, false, false},
      {"a name twice", {0x10000001, 0x10000002, 0x10000001}, true, true},
      {"a false alarm", {0x10000001, 0x10001002, 0x10001001}, true, false},
  };
  for (const Row& row : rows) {
    CompilationContext cx;
    ObjectTemplateWriter writer(ObjectTemplateKind::Shape);
    for (uint32_t name : row.names) {
      writer.SetNameKey(name, true);
      ASSERT_TRUE(writer.AppendOp(&cx, TemplateOp::Undefined));
    }
    EXPECT_EQ(writer.possibleDuplicate(), row.possible) << row.name;
    ASSERT_TRUE(writer.CheckForDuplicateKeys(&cx)) << row.name;
    EXPECT_EQ(writer.flags() == kTemplateHasIndexOrDuplicateKey, row.duplicate) << row.name;
  }

  // Without the filter (the engine's own library) a repeat goes unnoticed.
  CompilationContext cx;
  ObjectTemplateWriter unfiltered(ObjectTemplateKind::Shape);
  for (int i = 0; i < 2; ++i) {
    unfiltered.SetNameKey(0x10000001, false);
    ASSERT_TRUE(unfiltered.AppendOp(&cx, TemplateOp::Undefined));
  }
  EXPECT_FALSE(unfiltered.possibleDuplicate());
}

}  // namespace
}  // namespace js::frontend
