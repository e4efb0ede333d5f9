# Seeds of the registry hive fuzzer.
import sys

hives = {
    "root.hive": b"VornixRegistry 1\nK 0 :\n",
    "keys.hive": b"VornixRegistry 1\nK 1 :\nV :x 4 :01000000\nK 2 :Software\n"
                 b"K 3 :Software\\%00E9t%00E9\nV :%0020name 1 :6100000000\n",
}
for name, body in hives.items():
    open(f"{sys.argv[1]}/fuzz_registry_hive/{name}", "wb").write(body)
