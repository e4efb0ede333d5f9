# Seeds of the storage fuzzers: a small database file and a table name to look up.
import os
import sqlite3
import sys

root = sys.argv[1]
database = os.path.join(root, "fuzz_storage_database", "small.sqlite")
if os.path.exists(database):
    os.unlink(database)
connection = sqlite3.connect(database)
connection.executescript("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x'), (2, x'00ff');"
                         "CREATE INDEX i ON t (b);")
connection.close()
open(os.path.join(root, "fuzz_storage_database", "names"), "wb").write(b"Nmain.t")
for fuzzer in ("fuzz_storage_like", "fuzz_storage_levenshtein", "fuzz_storage_bind"):
    os.makedirs(os.path.join(root, fuzzer), exist_ok=True)
