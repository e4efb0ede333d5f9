# Seeds of fuzz_regexp: the regular-expression literals of the conformance suite's RegExp tests
# (when the shared test data is beside the checkout) and a few hand-made ones. Each seed is a
# flags byte, the pattern, a zero byte and a subject.
import hashlib
import io
import pathlib
import re
import subprocess
import sys
import tarfile

FLAGS = {"i": 0x01, "g": 0x02, "m": 0x04, "y": 0x08, "u": 0x10, "s": 0x20, "d": 0x40, "v": 0x80}
LITERAL = re.compile(rb"/((?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n\[])+)/([dgimsuvy]*)")
SAMPLE = 400

seeds = [
    (b"(a+)+$", b"", b"aaaaaaaaaaaaaaaaaaaaaaaa!"),
    (b"(?<y>\\d{4})-(?<m>\\d\\d)", b"", b"on 2024-05-17"),
    (b"(?<=\\$)\\d+(?!\\.)", b"", b"$42 and $7.5"),
    (b"\\bk\\B", b"iu", b"Kk k"),
    (b"[\\q{abc|d}--[d]]", b"v", b"xabcd"),
    (b"(a)|b\\1", b"i", b"\xe9\xc9b"),
    (b"^.$", b"su", b"\n"),
]

checkout = pathlib.Path(__file__).resolve().parents[4]
tarballs = [p / "shared" / "testdata" / "test262-be13516.tar.zst" for p in checkout.parents]
tarball = next((t for t in tarballs if t.exists()), None)
if tarball:
    raw = subprocess.run(["zstd", "-dc", str(tarball)], check=True, capture_output=True).stdout
    found = []
    with tarfile.open(fileobj=io.BytesIO(raw)) as archive:
        for member in sorted(archive.getmembers(), key=lambda m: m.name):
            if not member.isfile() or "/built-ins/RegExp/" not in "/" + member.name:
                continue
            if not member.name.endswith(".js"):
                continue
            text = archive.extractfile(member).read()
            for match in LITERAL.finditer(text):
                pattern, flags = match.group(1), match.group(2)
                if len(set(flags)) == len(flags):
                    found.append((pattern, flags))
    step = max(1, len(found) // SAMPLE)
    for pattern, flags in found[::step][:SAMPLE]:
        seeds.append((pattern, flags, b"abc ABC 123 aaa xyz\n\xe9"))

root = pathlib.Path(sys.argv[1]) / "fuzz_regexp"
root.mkdir(parents=True, exist_ok=True)
for pattern, flags, subject in seeds:
    bits = 0
    for letter in flags.decode():
        bits |= FLAGS[letter]
    data = bytes([bits]) + pattern.replace(b"\0", b"") + b"\0" + subject
    (root / hashlib.sha1(data).hexdigest()).write_bytes(data)
