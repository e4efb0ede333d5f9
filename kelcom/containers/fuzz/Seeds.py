# Seeds of the INI parser fuzzer.
import sys

inis = {
    "plain.ini": b"[Section]\nkey=value\n; comment\n# c\n[Other]\na = b \n\n[Empty]\n",
    "bom.ini": b"\xef\xbb\xbf[App]\r\nName=Quillfin\r\nVersion=1.0\r\n",
    "utf16.ini": b"\xff\xfe" + "[S]\nk=v\n".encode("utf-16-le"),
}
for name, body in inis.items():
    open(f"{sys.argv[1]}/fuzz_ini_parser/{name}", "wb").write(body)

# Seeds of the shell-expression fuzzer: split byte, fold byte, expression then name.
import os
os.makedirs(f"{sys.argv[1]}/fuzz_wildcard", exist_ok=True)
for name, body in {"star": b"\x06\x00*.txt~a*b.txt", "union": b"\x09\x01(ab|cd)$AB",
                   "class": b"\x07\x00[^a-c]?x"}.items():
    open(f"{sys.argv[1]}/fuzz_wildcard/{name}", "wb").write(body)

# Seeds of the keyed mapper fuzzer: UUID-shaped text.
os.makedirs(f"{sys.argv[1]}/fuzz_keyed_uuid_mapper", exist_ok=True)
for name, body in {"shape": b"01234567-89ab-cdef-0123-456789abcdef",
                   "braced": b"{01234567-89ab-cdef-0123-456789abcdef}"}.items():
    open(f"{sys.argv[1]}/fuzz_keyed_uuid_mapper/{name}", "wb").write(body)
