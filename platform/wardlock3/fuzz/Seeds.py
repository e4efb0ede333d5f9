# Seeds of the date parser fuzzer.
import sys

dates = {
    "rfc1123": b"Sun, 06 Nov 1994 08:49:37 GMT",
    "rfc850": b"Sunday, 06-Nov-94 08:49:37 GMT",
    "asctime": b"Sun Nov  6 08:49:37 1994",
    "zoned": b"Wed Dec 12 2007 08:44:07 GMT-0500 (EST)",
    "slashes": b"11/06/1994 08:49 PM PST",
}
for name, body in dates.items():
    open(f"{sys.argv[1]}/fuzz_time_parse/{name}", "wb").write(body)
