# Seeds of the registry hive fuzzer.
import sys

hives = {
    "root.hive": b"VornixRegistry 1\nK 0 :\n",
    "keys.hive": b"VornixRegistry 1\nK 1 :\nV :x 4 :01000000\nK 2 :Software\n"
                 b"K 3 :Software\\%00E9t%00E9\nV :%0020name 1 :6100000000\n",
}
for name, body in hives.items():
    open(f"{sys.argv[1]}/fuzz_registry_hive/{name}", "wb").write(body)

# Seeds of the DNS client's answer reader: an A answer, a CNAME with compression, a type-65 RDATA.
answer = (b"\0\0\x81\x80\0\x01\0\x03\0\0\0\0\x04fuzz\x04test\0\0\x01\0\x01"
          b"\xc0\x0c\0\x05\0\x01\0\0\0\x3c\0\x08\x05other\xc0\x11"
          b"\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\xc6\x33\x64\x01"
          b"\xc0\x0c\0\x41\0\x01\0\0\0\x3c\0\x03\0\x01\0")
open(f"{sys.argv[1]}/fuzz_dnsquery_answer/answer", "wb").write(answer)
