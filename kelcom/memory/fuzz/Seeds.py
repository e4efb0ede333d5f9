# Seeds of the JSON writer fuzzer: byte programs for a flat object, nested single- and multi-line
# collections, and strings full of control bytes, quotes and non-ASCII bytes.
import sys

seeds = {
    "flat": bytes([0, 4, 0, 3, 0x22, 0x5C, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 42, 2, 1, 3]),
    "nested": bytes([1, 3, 6, 0, 3, 5, 1, 2, 1, 0, 2, 7, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 7]),
    "controls": bytes([0, 2, 1, 0, 0, 12, 1, 2, 3, 8, 10, 12, 13, 0x1F, 0x7F, 0x80, 0xFF, 0x22]),
}
root = sys.argv[1]
for name, body in seeds.items():
    open(f"{root}/fuzz_json_writer/{name}", "wb").write(body)
