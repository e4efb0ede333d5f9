# Seeds of the domain-name fuzzer.
import sys

open(f"{sys.argv[1]}/fuzz_domain_names/mixed", "wb").write(
    b"\x00B\xc3\xbccher.xn--caf-dma.Example.COM")
