# Seeds of fuzz_js_tokenizer, fuzz_js_parser, fuzz_js_compile and fuzz_stencil_decode: a sample of the conformance suite's script files (when the shared
# test data is beside the checkout) and a few hand-made sources, each as UTF-8 and as UTF-16.
import hashlib
import io
import pathlib
import subprocess
import sys
import tarfile

FUZZERS = ("fuzz_js_tokenizer", "fuzz_js_parser", "fuzz_js_compile")
SAMPLE = 300
GROUP_SAMPLE = 40

sources = [
    b"var a = b / c; x = /re[/]/gi.test(`t${1}u`) ?? 0x1_F;",
    b"#!shebang\nclass C { #p = 1n; static { this.#p **= 2; } }",
    b"'\\u{1F600}\\x41\\101' <!-- html\n--> also\n/* \xe2\x80\xa8 */ a?.5:.5e-3",
    b"//# sourceURL=a.js\nlet \\u0061 = 017 + 08.5;",
    b"function f(a, b = 1, ...r) { let x = a; with (b) { y = () => x + this.z; } return f?.(r); }",
    b"outer: for (let i = 0; i < 3; i++) { switch (i) { case 1: continue outer; default: break; } }",
    b"function* g([a, , ...b] = [], {c: {d} = {}, ...e}) { try { for (const [k, v] of yield* a) "
    b"{ if (k) break; } } catch ({message}) { return; } finally { yield d; } }",
    b"async function f(o) { for await (let x of o) { x ??= await x; continue; } for (var k in o) ; }",
]

# The shared data lies beside the checkout (or beside the folder of worktrees).
checkout = pathlib.Path(__file__).resolve().parents[4]
tarballs = [p / "shared" / "testdata" / "test262-be13516.tar.zst" for p in checkout.parents]
tarball = next((t for t in tarballs if t.exists()), None)
if tarball:
    raw = subprocess.run(["zstd", "-dc", str(tarball)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as archive:
        names = sorted(m.name for m in archive.getmembers()
                       if m.isfile() and m.name.endswith(".js") and ("/" + m.name).count("/test/language/"))
        step = max(1, len(names) // SAMPLE)
        chosen = names[::step][:SAMPLE]
        # More of the constructs with the longest bytecode: classes, generators, destructuring.
        for part in ("/class/", "/generators/", "/async-generator/", "/dstr/", "/for-of/", "/try/"):
            group = [n for n in names if part in "/" + n]
            chosen += group[::max(1, len(group) // GROUP_SAMPLE)][:GROUP_SAMPLE]
        for name in sorted(set(chosen)):
            sources.append(archive.extractfile(name).read())

# Both targets read the first byte as flags: bit 0 UTF-16, bit 1 a mode of the target's own.
for fuzzer in FUZZERS:
    root = pathlib.Path(sys.argv[1]) / fuzzer
    root.mkdir(parents=True, exist_ok=True)
    for source in sources:
        for mode in (0, 2):
            name = hashlib.sha1(bytes([mode]) + source).hexdigest()
            (root / f"{name}-8").write_bytes(bytes([mode]) + source)
            wide = source.decode("utf-8", "replace").encode("utf-16-le", "surrogatepass")
            (root / f"{name}-16").write_bytes(bytes([mode | 1]) + wide)

# fuzz_stencil_decode: byte 0 bit 0 set edits the target's own real serialisation ({16-bit
# offset, xor byte} triples, none for the unchanged one); clear puts the rest behind a valid header.
root = pathlib.Path(sys.argv[1]) / "fuzz_stencil_decode"
root.mkdir(parents=True, exist_ok=True)
stencil_seeds = [b"\x01", b"\x01\x10\x00\x01", b"\x01\x40\x00\x80\x90\x01\xff",
                 b"\x00", b"\x00\x00\x00\x00\x00\x00", b"\x00\xd3\x98\xc0\xd9\x00\x00\x00\x00"]
for seed in stencil_seeds:
    (root / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
