# Seeds of the chrome manifest fuzzer: the first byte picks the manifest kind and chrome-only.
import sys

seeds = {
    "app": b"\x00manifest other.manifest\ncategory cat entry value\n"
           b"content pkg chrome/pkg/ contentaccessible=yes\nlocale pkg en-US locale/\n"
           b"override chrome://a/b chrome://c/d\nresource r res/ os=Linux appversion>=1.0\n",
    "chrome-only": b"\x03# comment\r\nskin pkg classic/1.0 skin/\r\ncategory x y\r\nbogus line\r\n",
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_chrome_manifest/{name}", "wb").write(body)

# Seeds of the version-ordering fuzzer: three NUL-separated versions.
import os
os.makedirs(f"{sys.argv[1]}/fuzz_version_comparator", exist_ok=True)
for name, body in {"plain": b"1.0\x001.0.0\x001.1", "pre": b"1.0pre1\x001.0\x001.5+",
                   "star": b"3.*\x003.99\x002.0b1"}.items():
    open(f"{sys.argv[1]}/fuzz_version_comparator/{name}", "wb").write(body)
