# Seeds of the file-service fuzzers: paths of every shape the path utilities know, and a valid
# and a damaged compressed container.
import os
import struct
import sys

paths = {
    "drive": "C:\\a\\b.txt",
    "root": "C:\\",
    "dots": "C:\\a\\.\\b\\..\\c",
    "unc": "\\\\server\\share\\x",
    "extended": "\\\\?\\C:\\a",
    "relative": "a\\..\\b\\",
    "slash": "C:/a/b",
}
os.makedirs(f"{sys.argv[1]}/fuzz_path_utils", exist_ok=True)
for name, text in paths.items():
    open(f"{sys.argv[1]}/fuzz_path_utils/{name}", "wb").write(text.encode("utf-16-le"))

# One LZ4 block of literals only: a token of 0xF0 with the length extension, then the bytes.
text = b"hello, container"
block = bytes([0xF0, len(text) - 15]) + text
container = b"hlvLz40\0" + struct.pack("<I", len(text)) + block
os.makedirs(f"{sys.argv[1]}/fuzz_ioutils_read", exist_ok=True)
open(f"{sys.argv[1]}/fuzz_ioutils_read/container", "wb").write(container)
open(f"{sys.argv[1]}/fuzz_ioutils_read/short", "wb").write(container[:10])
open(f"{sys.argv[1]}/fuzz_ioutils_read/plain", "wb").write(b"0123456789AB plain text")
