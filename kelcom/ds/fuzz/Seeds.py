# Seeds of the ".properties" fuzzer.
import sys

seeds = {
    "plain.properties": b"# comment\n! also\nbrandShortName=Quillfin\nkey : value with spaces\n",
    "escapes.properties": b"a=line\\\n   continued\nb=\\u00e9t\\u00E9\\t\\n\nc\\=d=e\n",
    "odd.properties": b"\xef\xbb\xbfnovalue\n=empty key\nx=\\uZZZZ\r\ny=\xc3\xa9\r\n",
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_properties/{name}", "wb").write(body)
