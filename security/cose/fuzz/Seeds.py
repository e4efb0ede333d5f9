# Seeds of the COSE fuzzer: a COSE_Sign with one signature and two certificates, and variants.
import sys


def head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    for size, info in ((1, 24), (2, 25), (4, 26), (8, 27)):
        if value < 1 << (8 * size):
            return bytes([major << 5 | info]) + value.to_bytes(size, "big")


def bstr(b):
    return head(2, len(b)) + b


def array(items):
    return head(4, len(items)) + b"".join(items)


def cmap(pairs):
    return head(5, len(pairs)) + b"".join(k + v for k, v in pairs)


body = cmap([(head(0, 4), array([bstr(b"int-1"), bstr(b"int-2")]))])
signature = array([bstr(cmap([(head(0, 1), head(1, 6)), (head(0, 4), bstr(b"ee"))])), cmap([]),
                   bstr(b"sig")])
good = head(6, 98) + array([bstr(body), cmap([]), b"\xf6", array([signature])])
seeds = {
    "one": good,
    "two": head(6, 98) + array([bstr(body), cmap([]), b"\xf6", array([signature, signature])]),
    "empty": head(6, 98) + array([bstr(body), cmap([]), b"\xf6", array([])]),
    "payload": head(6, 98) + array([bstr(body), cmap([]), bstr(b"p"), array([signature])]),
}
for name, data in seeds.items():
    open(f"{sys.argv[1]}/fuzz_cose_signature/{name}", "wb").write(data)
