# Seeds of the preference-file parser fuzzer.
import sys

prefs = {
    "defaults.js": b"// defaults\npref('a.b', 1);\nsticky_pref(\"c\", true, locked);\n"
                   b"pref('d', 'x\\u00e9\\ud83d\\ude00\\x41\\n', sticky);\n/* c */ pref('e', -5);\n",
    "user.js": b"\xef\xbb\xbf# user\r\nuser_pref(\"k\", \"v\");\r\nuser_pref('n', +2147483647);\r\n",
    "errors.js": b"pref('a', 1) pref('b', 2);\npref('c', 12x);\npref('d', '\\q');\n/x;\n",
}
for name, body in prefs.items():
    open(f"{sys.argv[1]}/fuzz_pref_parser/{name}", "wb").write(body)
