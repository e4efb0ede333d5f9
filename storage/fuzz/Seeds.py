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

# The encrypting layer: an empty file, a plain database, an encrypted header with random pages;
# the first byte chooses whether the open carries a key.
encrypted_dir = os.path.join(root, "fuzz_storage_encrypted_file")
os.makedirs(encrypted_dir, exist_ok=True)
plain = open(database, "rb").read()
header = (b"SQLite format 3\0" + b"\x20\x00\x02\x02\x20\x40\x20\x20" + b"\0\0\0\1" * 2
          + bytes(8160 - 32) + bytes(range(32)))
for name, data in (("empty-keyed", b"\x01"), ("plain", b"\x00" + plain),
                   ("plain-keyed", b"\x01" + plain), ("encrypted-header", b"\x00" + header),
                   ("encrypted-keyed", b"\x01" + header + header[32:] + header[:32])):
    open(os.path.join(encrypted_dir, name), "wb").write(data)
hex_dir = os.path.join(root, "fuzz_storage_hex_key")
os.makedirs(hex_dir, exist_ok=True)
open(os.path.join(hex_dir, "key"), "wb").write(b"0123456789abcdefABCDEF" * 3)
open(os.path.join(hex_dir, "short"), "wb").write(b"ab" * 31 + b"a")
uri_dir = os.path.join(root, "fuzz_storage_uri_path")
os.makedirs(uri_dir, exist_ok=True)
open(os.path.join(uri_dir, "mixed"), "wb").write(bytes([1, 0, 2, 3, 4, 5, 6, 200, 9, 10, 1]))
