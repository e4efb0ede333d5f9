# Seeds of the SQLite key-value store's fuzzers: JSON texts.
import os
import sys

root = sys.argv[1]
for fuzzer in ("fuzz_skv_jsonb", "fuzz_skv_json_value"):
    os.makedirs(os.path.join(root, fuzzer), exist_ok=True)
    for name, text in (("object", '{"a":1,"b":[1.0,-2,"x"]}'), ("escapes", '"a\\n\\u00e9"')):
        with open(os.path.join(root, fuzzer, name), "w") as out:
            out.write(text)
