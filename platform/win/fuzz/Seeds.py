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

# Seeds of the ".lnk" reader: a link with every field the shell link object writes, and a bare one.
import struct


def counted(text):
    return struct.pack("<H", len(text)) + text.encode("utf-16-le")


def link_info(target):
    ansi = target.encode("ascii", "replace")
    volume = struct.pack("<IIII", 0x11, 3, 0, 0x10) + b"\0"
    base = 0x24 + len(volume)
    suffix = base + len(ansi) + 1
    base_unicode = suffix + 1
    suffix_unicode = base_unicode + (len(target) + 1) * 2
    total = suffix_unicode + 2
    return (struct.pack("<IIIIIIIII", total, 0x24, 1, 0x24, base, 0, suffix, base_unicode,
                        suffix_unicode)
            + volume + ansi + b"\0\0" + target.encode("utf-16-le") + b"\0\0\0\0")


def property_store(model_id):
    value = struct.pack("<IBHHI", 5, 0, 0x1F, 0, len(model_id) + 1) + \
        (model_id + "\0").encode("utf-16-le")
    value += b"\0" * (-(len(value) + 4) % 4)
    value = struct.pack("<I", len(value) + 4) + value
    fmtid = bytes([0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                   0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3])
    storage = struct.pack("<I", 0x53505331) + fmtid + value + b"\0\0\0\0"
    storage = struct.pack("<I", len(storage) + 4) + storage
    block = struct.pack("<I", 0xA0000009) + storage + b"\0\0\0\0"
    return struct.pack("<I", len(block) + 4) + block


def shell_link(flags, body):
    clsid = bytes([0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46])
    header = struct.pack("<I", 0x4C) + clsid + struct.pack("<II", flags, 0) + b"\0" * 24 + \
        struct.pack("<IiIHHII", 0, 2, 1, 0, 0, 0, 0)
    return header + body + b"\0\0\0\0"


full = shell_link(0x80 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40,
                  link_info("C:\\Program Files\\Vornix\\orlest.exe") + counted("Browse the web")
                  + counted("C:\\Program Files\\Vornix") + counted("-new-window")
                  + counted("C:\\Program Files\\Vornix\\orlest.exe") + property_store("Vornix.Main"))
links = {"full.lnk": full, "bare.lnk": shell_link(0x80, b"")}
for name, body in links.items():
    open(f"{sys.argv[1]}/fuzz_shell_link/{name}", "wb").write(body)
