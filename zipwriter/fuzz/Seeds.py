# Seeds of the writer's fuzzer: small archives made fresh, with stored and deflated entries, a
# directory, local extra fields that differ from the central ones and an archive comment.
import io
import sys
import zipfile


def archive(entries, comment=b""):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        for name, body, method, zip64 in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = method
            with z.open(info, "w", force_zip64=zip64) as out:
                out.write(body)
        z.comment = comment
    return data.getvalue()


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
seeds = {
    "plain.zip": archive([("a.txt", b"stored data", S, False),
                          ("dir/b.txt", b"deflated " * 40, D, False),
                          ("dir/sub/", b"", S, False)]),
    "local-extra.zip": archive([("x", b"stored with a zip64 block", S, True),
                                ("y", b"after it", S, False)], b"a comment"),
    "empty.zip": archive([]),
}
root = sys.argv[1]
for name, body in seeds.items():
    open(f"{root}/fuzz_zipwriter_edit/{name}", "wb").write(body)
