# Seeds of the INI parser fuzzer.
import sys

inis = {
    "plain.ini": b"[Section]\nkey=value\n; comment\n# c\n[Other]\na = b \n\n[Empty]\n",
    "bom.ini": b"\xef\xbb\xbf[App]\r\nName=Quillfin\r\nVersion=1.0\r\n",
    "utf16.ini": b"\xff\xfe" + "[S]\nk=v\n".encode("utf-16-le"),
}
for name, body in inis.items():
    open(f"{sys.argv[1]}/fuzz_ini_parser/{name}", "wb").write(body)
