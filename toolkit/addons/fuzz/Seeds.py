# Seeds of the add-on service's fuzzers: start-up summaries and jar URIs.
import sys

summaries = {
    "empty-object": b"{}",
    "empty-array": b"[]",
    "number": b"42",
    "location": b'{"app-profile":{"path":"C:\\\\nowhere","checkStartupModifications":true,'
                b'"addons":{"a@b":{"enabled":true,"path":"a.xpi","lastModifiedTime":5}}}}',
    "locale": b'{"l":{"addons":{"x":{"enabled":true,"type":"locale","path":"/no/such"}}}}',
    "not-json": b"{,}",
}
for name, body in summaries.items():
    open(f"{sys.argv[1]}/fuzz_addon_startup_data/{name}", "wb").write(body)

uris = {
    "file": b"jar:file:///C:/a/b.xpi!/content/",
    "root": b"jar:file:///C:/a/b.xpi!/",
    "nested": b"jar:jar:file:///C:/a/b.xpi!/inner.zip!/dir",
    "special": b"jar:file:///C:/a.xpi!/d($)[x]/*?q#r",
    "no-bang": b"jar:file:///C:/a.xpi",
}
for name, body in uris.items():
    open(f"{sys.argv[1]}/fuzz_addon_jar_uri/{name}", "wb").write(body)
