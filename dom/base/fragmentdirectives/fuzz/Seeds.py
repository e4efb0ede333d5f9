# Seeds of the fragment-directive fuzzer: the Part's own shapes, and the fragments of the URLs in
# the shared URL lists (the text after the first "#"), a directive appended to some of them.
import io
import pathlib
import subprocess
import sys
import tarfile

out = f"{sys.argv[1]}/fuzz_fragment_directive"
fragments = [
    b"abc", b"abc:~:", b"sec:~:text=foo&text=a%20b,c-d,-e", b"x:~:a:~:text=foo",
    b":~:text=p-,a", b":~:text=a,%ZZ", b":~:text=%FF", b":~:text=%20a%20",
    b":~:text=in%20the-,quick%20brown,-fox%2E",
]

checkout = pathlib.Path(__file__).resolve().parents[4]
tarballs = [p / "shared" / "testdata" / "url-datasets-partial.tar.zst" for p in checkout.parents]
tarball = next((t for t in tarballs if t.exists()), None)
if tarball:
    raw = subprocess.run(["zstd", "-dc", str(tarball)], check=True, capture_output=True).stdout
    seen = set()
    with tarfile.open(fileobj=io.BytesIO(raw)) as archive:
        for member in sorted((m for m in archive.getmembers() if m.isfile() and m.name.endswith(".txt")),
                             key=lambda m: m.name):
            for line in archive.extractfile(member).read().splitlines():
                if b"#" in line:
                    fragment = line.split(b"#", 1)[1]
                    if fragment not in seen and len(seen) < 400:
                        seen.add(fragment)
                        fragments.append(fragment)
                        if len(seen) % 4 == 0:
                            fragments.append(fragment + b":~:text=" + fragment[:12])
for index, fragment in enumerate(fragments):
    open(f"{out}/seed-{index:04d}", "wb").write(fragment)
