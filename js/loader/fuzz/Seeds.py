# Seeds of the import-map fuzzer: a base URL line, then a map with every member and each kind of
# entry the parser warns about.
import sys

texts = {
    "full": b'https://a.test/app/index.html\n{"imports": {"x": "/x.js", "./r.js": "../r.js", "p/": "/p/"},'
            b' "scopes": {"/s/": {"y": "https://b.test/y.js"}}, "integrity": {"/x.js": "sha384-q"}}',
    "warnings": b'https://a.test/\n{"imports": {"": "/e", "n": 1, "bad": "no url", "k/": "/nok"}, "zz": 0}',
    "errors": b'file:///C:/dir/\n{"imports": [], "scopes": {"/s/": 3}}',
    "no-base": b'{"imports": {"a": "/a"}}',
    "bad-json": b'about:blank\n{"imports": {',
}
for name, body in texts.items():
    open(f"{sys.argv[1]}/fuzz_import_map/{name}", "wb").write(body)
