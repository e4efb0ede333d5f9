// Values of random kinds bound to a statement come back unchanged through a result row; carray
// bindings of random lengths count right.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "storage/StorageResults.h"
#include "storage/Variant.h"
#include "storage/fuzz/StorageFuzzSupport.h"
#include "storage/hlvStorageStatement.h"

using namespace halvane::storage;

namespace {

// A bounded reader over the input.
struct Reader {
  // Points at the next unread byte. Byte() moves it and mSize together, so mSize is always what is
  // left from here.
  const uint8_t* mData;
  size_t mSize;
  // Yields 0 once the input is used up, so a short input still gives a complete test case instead
  // of a read past the end.
  uint8_t Byte() {
    if (!mSize) return 0;
    --mSize;
    return *mData++;
  }
  // The first byte read becomes the highest. Missing bytes count as 0, so the single remaining
  // byte 0x01 gives 1 << 56.
  int64_t Int64() {
    int64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | Byte();
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Opened on the first call and kept for the whole run, so each input pays only for its own
  // statement.
  static RefPtr<hlvIStorageConnection> sConnection = fuzzing::Env().OpenMemory();
  Reader reader{aData, aSize};
  // An empty input reads as 0 and so takes the integer case. A first byte of 11 gives kind 5, the
  // array case.
  const uint8_t kind = reader.Byte() % 6;
  RefPtr<hlvIStorageStatement> statement;
  // The array case needs SQL of its own, since carray turns the one bound parameter into a table
  // of rows.
  const char* sql = kind == 5 ? "SELECT count(*), sum(value) FROM carray(?1)" : "SELECT ?1";
  if (BQ_FAILED(sConnection->CreateStatement(bqCString(sql), getter_AddRefs(statement)))) {
    abort();
  }
  int64_t integer = 0;
  double number = 0;
  // Expected value for both the string and the blob case. The blob's own array goes out of scope
  // before the comparison.
  bqCString text;
  bqTArray<int64_t> array;
  bqresult rv = BQ_OK;
  switch (kind) {
    case 0:
      integer = reader.Int64();
      rv = statement->BindInt64ByIndex(0, integer);
      break;
    case 1: {
      int64_t bits = reader.Int64();
      memcpy(&number, &bits, sizeof(number));
      if (number != number) number = 0;  // SQLite stores NaN as NULL
      rv = statement->BindDoubleByIndex(0, number);
      break;
    }
    case 2:
      while (reader.mSize) text.AppendChar(char('a' + reader.Byte() % 26));
      rv = statement->BindUTF8StringByIndex(0, text);
      break;
    case 3:
      rv = statement->BindNullByIndex(0);
      break;
    case 4: {
      bqTArray<uint8_t> bytes;
      while (reader.mSize) bytes.AppendElement(reader.Byte());
      rv = statement->BindBlobByIndex(0, bytes);
      text.AssignChars(reinterpret_cast<const char*>(bytes.Elements()), bytes.Length());
      break;
    }
    case 5: {
      // At most 255 * 8 + 255 = 2295 elements, and 0 is possible: count(*) still returns a row
      // then.
      const uint32_t length = reader.Byte() * 8u + reader.Byte();
      for (uint32_t i = 0; i < length; ++i) array.AppendElement(int64_t(i % 7));
      rv = statement->BindArrayOfIntegersByIndex(0, array);
      break;
    }
  }
  bool hasRow = false;
  if (BQ_FAILED(rv) || BQ_FAILED(statement->ExecuteStep(&hasRow)) || !hasRow) {
    abort();
  }
  RefPtr<ResultRow> row = new ResultRow();
  // The row is filled from the native statement's current row, so this has to come after
  // ExecuteStep and before Finalize.
  if (BQ_FAILED(row->initialize(static_cast<Statement*>(statement.get())->nativeStatement()))) {
    abort();
  }
  RefPtr<bqIVariant> value;
  if (BQ_FAILED(row->GetResultByIndex(0, getter_AddRefs(value)))) {
    abort();
  }
  switch (kind) {
    case 0: {
      int64_t back = 0;
      if (BQ_FAILED(value->GetAsInt64(&back)) || back != integer) abort();
      break;
    }
    case 1: {
      double back = 0;
      if (BQ_FAILED(value->GetAsDouble(&back)) || back != number) abort();
      break;
    }
    case 2: {
      bqCString back;
      if (BQ_FAILED(value->GetAsAUTF8String(back)) || !back.EqualsString(text)) abort();
      break;
    }
    case 3:
      if (value->GetDataType() != bqIDataType::DATA_EMPTY) abort();
      break;
    case 4: {
      // An empty blob is stored as NULL.
      if (text.IsEmpty()) break;
      uint32_t length = 0;
      uint8_t* data = nullptr;
      if (BQ_FAILED(row->GetBlob(0, &length, &data)) || length != text.Length() ||
          memcmp(data, text.get(), length) != 0) {
        abort();
      }
      free(data);
      break;
    }
    case 5: {
      int64_t count = -1;
      // Column 0 is count(*). The sum in column 1 is computed by SQLite but not compared.
      if (BQ_FAILED(value->GetAsInt64(&count)) || count != int64_t(array.Length())) abort();
      break;
    }
  }
  (void)statement->Finalize();
  return 0;
}
