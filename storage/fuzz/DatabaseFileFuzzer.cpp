// Random bytes as a database file, opened through the service: its schema and every table are
// read. Only result codes may come back, never a crash; tableExists of random names answers true
// or false and never runs the name.
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelcom/reflect/bqIVariant.h"
#include "storage/fuzz/StorageFuzzSupport.h"

using namespace halvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  fuzzing::FuzzEnvironment& env = fuzzing::Env();
  if (aSize && aData[0] == 'N') {
    // Names: only the table "t" exists, so every answer is false unless the name is "t".
    static RefPtr<hlvIStorageConnection> sConnection = [&] {
      RefPtr<hlvIStorageConnection> connection = env.OpenMemory();
      (void)connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)"));
      return connection;
    }();
    bqCString name;
    name.AssignChars(reinterpret_cast<const char*>(aData + 1), aSize - 1);
    if (memchr(name.get(), '\0', name.Length())) {
      return 0;
    }
    bool exists = false;
    const bqresult rv = sConnection->TableExists(name, &exists);
    const bool hasSchema = memchr(name.get(), '.', name.Length()) != nullptr;
    if (BQ_FAILED(rv) && !hasSchema) abort();  // no schema given: never an SQL error
    if (BQ_SUCCEEDED(rv) && exists && !name.EqualsString(bqCString("t")) &&
        !name.EqualsString(bqCString("main.t")) && !name.EqualsString(bqCString("temp.t"))) {
      abort();
    }
    return 0;
  }
  const std::string path = env.dir + "/fuzz.sqlite";
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return 0;
  fwrite(aData, 1, aSize, out);
  fclose(out);
  RefPtr<hlvIStorageConnection> connection;
  if (BQ_FAILED(env.service->OpenUnsharedDatabase(env.File("fuzz.sqlite"), 0,
                                                  getter_AddRefs(connection)))) {
    return 0;
  }
  std::vector<std::string> tables;
  RefPtr<hlvIStorageStatement> schema;
  if (BQ_SUCCEEDED(connection->CreateStatement(
          bqCString("SELECT name FROM sqlite_master WHERE type = 'table'"),
          getter_AddRefs(schema)))) {
    bool hasRow = false;
    while (BQ_SUCCEEDED(schema->ExecuteStep(&hasRow)) && hasRow && tables.size() < 64) {
      bqCString name;
      if (BQ_SUCCEEDED(schema->GetUTF8String(0, name)) && !name.IsVoid()) {
        tables.push_back(name.get());
      }
    }
    (void)schema->Finalize();
  }
  for (const std::string& table : tables) {
    char* sql = sqlite3_mprintf("SELECT * FROM \"%w\"", table.c_str());
    RefPtr<hlvIStorageStatement> statement;
    if (sql && BQ_SUCCEEDED(connection->CreateStatement(bqCString(sql),
                                                        getter_AddRefs(statement)))) {
      bool hasRow = false;
      for (int rows = 0; rows < 1000 && BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow;
           ++rows) {
        uint32_t columns = 0;
        (void)statement->GetNumEntries(&columns);
        for (uint32_t i = 0; i < columns; ++i) {
          RefPtr<bqIVariant> value;
          (void)statement->GetVariant(i, getter_AddRefs(value));
        }
      }
      (void)statement->Finalize();
    }
    sqlite3_free(sql);
  }
  (void)connection->Close();
  return 0;
}
