# Seeds of the Lexwell parser, formatting and pseudo-localisation fuzzers.
import sys

resource = (b"# comment\nhello = Hello { $name }!\n-brand = Brand\n    .gender = f\n"
            b"items = { $n ->\n    [one] one item\n   *[other] { $n } items\n}\n"
            b"num = { NUMBER($n, minimumFractionDigits: 2) } { DATETIME($n, dateStyle: \"short\") }\n"
            b"ref = { hello } { -brand } { \"\\u00e9\" }\n    .title = { ref }\n")
seeds = {
    "fuzz_lexwell_parse": {
        "resource": resource,
        "junk": b"key v\n  .a =\nk = { $n -> [a] A }\n-t =\nk = }\n",
        "nested": b"k = " + b"{ " * 120 + b"1" + b" }" * 120 + b"\n",
    },
    "fuzz_lexwell_format": {
        "resource": b"\x03\x05\x0a\x09" + resource,
        "cycle": b"\x01\x02\x03\x04a = { b }\nb = { a }\nc = { c.x }\n    .x = { c }\n",
    },
    "fuzz_pseudo": {
        "markup": b"Hello <b>world</b> &amp; more",
        "open": b"a < b\nc> &#x41; &;",
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
