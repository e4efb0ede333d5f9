# Seeds of the Negotiate fuzzer: what follows "Negotiate" in a challenge.
import sys

seeds = {
    "fuzz_negotiate_challenge": {"alone": b"", "token": b" YWJjZGVm", "padded": b" YWJjZA==",
                                 "spaces": b"    ", "bad": b" !!!"},
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
