# Seeds of the profile database fuzzer: the first byte picks the mode (odd: dedicated), a NUL
# byte splits "installs.ini" off.
import sys

seeds = {
    "fuzz_profile_database": {
        "dedicated": b"\x01[General]\nStartWithLastProfile=1\nVersion=2\n\n[Profile0]\n"
                     b"Name=default\nIsRelative=1\nPath=Profiles/a.default\nDefault=1\n\n"
                     b"[Install0123456789ABCDEF]\nDefault=Profiles/a.default\nLocked=1\n",
        "version1": b"\x00[Profile0]\nName=x\nIsRelative=0\nPath=C:\\p\n[Extra]\nK=v\n"
                    b"\x00[0123456789ABCDEF]\nDefault=C:\\p\n",
        "malformed": b"\x00[General]\nno key here\n[Profile1]\nName=y\nIsRelative=1\n",
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
