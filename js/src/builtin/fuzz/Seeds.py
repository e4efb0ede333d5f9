# Seeds of the Date string parser and JSON.parse fuzzers: the standard's format and the permissive forms, in
# both widths (a leading even byte for 8-bit text, an odd one for 16-bit little-endian text).
# Seeds of the Reflect.parse fuzzer: a leading even byte for the script goal, an odd one for a module.
# Seeds of the string kernels fuzzer: every operation on short texts in each width and as a rope.
import os
import sys

TEXTS = [
    "2020-01-01", "2020-01-01T00:00", "2020-01-01T01:00+01:00", "+275760-09-13T00:00:00.000Z",
    "-271821-04-20T00:00:00.000Z", "2020-01-01T24:00", "2020-01-01T10:00:00.1234Z",
    "Tue, 01 Jan 2020 10:00:00 GMT", "Jan 1 2020 10:00 GMT+0100", "1 January 2020 10:00 UTC",
    "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)", "1/2/2020", "2020/1/2",
    "1/1/49", "12", "Jan 1 2020 10:30 pm", "Jan 1 2020 10:00 PST", "-000000-01-01",
    "2020-01-01 10:00", "1-Jan-2020", "2020-Jan-01",
]


JSON_TEXTS = [
    "0", "-0.5e-3", "\"a\\u00e9\\n\"", "[1, [2, [3]], {}]", "{\"a\": null, \"a\": true}",
    "{\"__proto__\": []}", "\"\\ud800\"", "[1e1000, -1E+2]", " \t\r\n[]",
]


def write_json_seeds(root):
    folder = os.path.join(root, "fuzz_json_parse")
    os.makedirs(folder, exist_ok=True)
    for i, text in enumerate(JSON_TEXTS):
        with open(os.path.join(folder, "narrow%02d" % i), "wb") as f:
            f.write(b"\x00" + text.encode("latin-1"))
        with open(os.path.join(folder, "wide%02d" % i), "wb") as f:
            f.write(b"\x01" + text.encode("utf-16-le"))


REFLECT_SCRIPTS = [
    "x = a ? b : c ** d ** e;", "for (let [a, , ...b] of c) { if (a) break; else continue; }",
    "class C extends B { static #x = 1; get y() { return super.y; } static {} }",
    "async function* g(a = 1, {b}, ...c) { yield* await x; }", "tag`a${b}\\u`; /re/gu; 10n;",
    "({__proto__: p, a, [b]: c, ...e} = f); ({__proto__: null, d() {}})", "l: try {} catch ({e}) {} finally {}",
]
REFLECT_MODULES = [
    "import x, * as ns from 'm' with {type: 'json'}; export {x as 'y'}; export * from 'n';",
    "export default class {} await import.meta.url; export let v = 1;",
]


def write_reflect_parse_seeds(root):
    folder = os.path.join(root, "fuzz_reflect_parse")
    os.makedirs(folder, exist_ok=True)
    for goal, texts in ((0, REFLECT_SCRIPTS), (1, REFLECT_MODULES)):
        for i, text in enumerate(texts):
            with open(os.path.join(folder, "goal%d_%02d" % (goal, i)), "wb") as f:
                f.write(bytes([goal]) + text.encode("latin-1"))


def main():
    write_json_seeds(sys.argv[1])
    write_reflect_parse_seeds(sys.argv[1])
    folder = os.path.join(sys.argv[1], "fuzz_date_parse")
    os.makedirs(folder, exist_ok=True)
    for i, text in enumerate(TEXTS):
        with open(os.path.join(folder, "narrow%02d" % i), "wb") as f:
            f.write(b"\x00" + text.encode("latin-1"))
        with open(os.path.join(folder, "wide%02d" % i), "wb") as f:
            f.write(b"\x01" + text.encode("utf-16-le"))

    kernels = os.path.join(sys.argv[1], "fuzz_string_kernels")
    os.makedirs(kernels, exist_ok=True)
    subject = "abcab,caab,\u00e9\u00df a%2Fb " * 3
    pattern = "ab,"
    for op in range(7):
        for widths in (0, 1, 2, 3, 4, 5):
            body = b""
            for text, wide in ((subject, widths & 1), (pattern, widths & 2)):
                body += text.encode("utf-16-le") if wide else text.encode("latin-1")
            share = (len(body) - len(pattern) * (2 if widths & 2 else 1)) * 255 // max(len(body), 1)
            with open(os.path.join(kernels, "op%d_w%d" % (op, widths)), "wb") as f:
                f.write(bytes([op, widths | (op % 4) << 6, share]) + body)


if __name__ == "__main__":
    main()
