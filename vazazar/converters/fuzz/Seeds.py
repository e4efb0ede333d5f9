# Seeds of the content-decoding fuzzer: the first byte picks the coding (low three bits) and the
# chunk length, the rest is the body, made by the libraries of the standard library.
import gzip
import os
import sys
import zlib

text = b"alpha beta gamma delta " * 40
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
raw_body = raw.compress(text) + raw.flush()
seeds = {
    "gzip-whole": bytes([0x00 | (30 << 3)]) + gzip.compress(text) + b"trailing",
    "gzip-bytes": bytes([0x00]) + gzip.compress(text, mtime=0),
    "deflate": bytes([0x01 | (3 << 3)]) + zlib.compress(text),
    "deflate-raw": bytes([0x01 | (5 << 3)]) + raw_body,
    "identity": bytes([0x06]) + text[:100],
    # A zstd frame header asking for a 16 MiB window.
    "zstd-window": bytes([0x03]) + b"\x28\xb5\x2f\xfd\x00\x70\x09\x00\x00a",
    # An empty brotli stream (a window byte with the last-block flags).
    "brotli-empty": bytes([0x02]) + b"\x06",
}
os.makedirs(f"{sys.argv[1]}/fuzz_content_decoders", exist_ok=True)
for name, data in seeds.items():
    with open(f"{sys.argv[1]}/fuzz_content_decoders/{name}", "wb") as f:
        f.write(data)

others = {
    "fuzz_sniffer": {
        "html": bytes([4]) + b"  <HTML><body>text</body></html>",
        "pdf": bytes([0]) + b"%PDF-1.7 " + b"x" * 600,
        "binary": bytes([2]) + b"ab\x00cd",
    },
    "fuzz_dir_listing": {
        "writer": bytes([9]) + b"200: filename content-length last-modified file-type\n"
                  b"201: a%20b 10 Sun,%2020%20Dec%202026%2003:04:05%20GMT FILE \n"
                  b"201: \"q d\" 0 x DIRECTORY \r\n201: tail",
    },
    "fuzz_txt_to_html": {
        "all": bytes([14]) + "*b* /i/ :-) x^2 www.example.com me@example.org <http://a.example/> "
               "<a href=x>y</a> > quote &amp;".encode("utf-16-le"),
        "html": bytes([2]) + "<p>see http://example.com/(a)</p><!-- c -->".encode("utf-16-le"),
    },
    "fuzz_multipart": {
        "parts": bytes([7]) + b"pre\r\n--b\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"
                 b"abcdef\r\n--b\r\nContent-Range: bytes 1-2/9\r\n\r\nxy\r\n--b--post",
        "plain-form": bytes([0]) + b"b\nContent-Type: a/b\n\nbody\nb--",
    },
}
for fuzzer, cases in others.items():
    os.makedirs(f"{sys.argv[1]}/{fuzzer}", exist_ok=True)
    for name, data in cases.items():
        with open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
