# Seeds of the effective-TLD fuzzer.
import sys

open(f"{sys.argv[1]}/fuzz_etld/host", "wb").write(b"www.example.co.uk.")
