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
