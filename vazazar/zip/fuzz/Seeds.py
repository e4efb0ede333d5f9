# Seeds of the zip fuzzers: small archives made fresh, so that no sample file is kept in the tree.
import io
import sys
import zipfile


def archive(entries):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        for name, body, method in entries:
            z.writestr(name, body, compress_type=method)
    return data.getvalue()


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
inner = archive([("in/x.txt", b"hello " * 50, D), ("in/y", b"y", S)])
seeds = {
    "plain.zip": archive([("a.txt", b"stored data", S), ("dir/b.txt", b"deflated " * 40, D),
                          ("dir/sub/", b"", S), ("inner.zip", inner, D)]),
    "empty-entry.zip": archive([("x", b"", D)]),
}
root = sys.argv[1]
for name, body in seeds.items():
    for fuzzer in ("fuzz_zip_archive", "fuzz_jar_stream"):
        open(f"{root}/{fuzzer}/{name}", "wb").write(body)
