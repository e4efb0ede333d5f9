# Seeds of the inter-process preference value text fuzzer.
import sys

values = {"string": b"5/ab/cd:rest", "empty": b"0/", "int": b"-2147483648", "bool": b"T"}
for name, body in values.items():
    open(f"{sys.argv[1]}/fuzz_pref_value_text/{name}", "wb").write(body)
