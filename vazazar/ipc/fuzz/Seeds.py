# Seeds of the DNS record readers: an IPv4 address, and a by-type record of one TXT string.
import sys

P = b"\xbf"
open(f"{sys.argv[1]}/fuzz_dns_ipc_records/v4", "wb").write(b"\x02\0" + P * 2 + b"\0P" + P * 2 +
                                                          b"\xc0\0\x02\x01")
open(f"{sys.argv[1]}/fuzz_dns_ipc_records/txt", "wb").write(
    b"\x01" + P * 3 + b"\x01\0\0\0" + b"\0\0\0\0" + b"\x03\0\0\0v=1" + P + b"M\0\0\0\x01\0\0\0")
