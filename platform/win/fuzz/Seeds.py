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

# Seeds of the transfer service's response reader: a ranged answer and a redirect.
heads = {
    "range": b"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n"
             b"Content-Range: bytes 10-19/20\r\n\r\n0123456789",
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
}
for name, body in heads.items():
    open(f"{sys.argv[1]}/fuzz_bits_http_response/{name}", "wb").write(body)

# Seeds of the job-ID parser: a braced ID in UTF-16 (little-endian).
open(f"{sys.argv[1]}/fuzz_bits_job_id/braced", "wb").write(
    "{8A4CB4F6-1B2E-4C8A-9D57-0C3E2F6A7B11}".encode("utf-16-le"))
