# Seeds of the command-line fuzzer: argument vectors as UTF-16LE units, a zero unit between
# arguments.
import sys

argvs = {
    "switches.argv": ["--Foo=Bar", "-x", "/Y", "baz", "--", "--notaswitch"],
    "quotes.argv": ["a b", "c:\\dir\\", 'say "hi"', "\t"],
}
for name, args in argvs.items():
    open(f"{sys.argv[1]}/fuzz_command_line/{name}", "wb").write("\0".join(args).encode("utf-16-le"))
