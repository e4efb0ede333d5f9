# Seeds of the Windows file utility fuzzer: a minimal PE header and an NT path.
import os
import sys

os.makedirs(f"{sys.argv[1]}/fuzz_win_file_utils", exist_ok=True)
pe = bytearray(256)
pe[0:2] = b"MZ"
pe[60] = 0x80
pe[0x80:0x86] = b"PE\x00\x00\x64\x86"
seeds = {"pe64": bytes(pe), "ntpath": "\\??\\C:\\x\\y".encode("utf-16-le"),
         "mup": "\\Device\\Mup\\srv\\share".encode("utf-16-le")}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_win_file_utils/{name}", "wb").write(body)

# The version-resource reader starts from the same PE header.
os.makedirs(f"{sys.argv[1]}/fuzz_version_resource", exist_ok=True)
open(f"{sys.argv[1]}/fuzz_version_resource/pe64", "wb").write(bytes(pe))
