# Seeds of the MIME header fuzzers.
import os
import sys

seeds = {
    "fuzz_mime_params": {
        "disposition": b"\x00attachment; filename*=UTF-8''%E2%82%AC.txt; filename=\"a\\\"b\"",
        "continued": b"\x00a; filename*0*=UTF-8'en'%C3; filename*1=\"x\"; filename*2=y",
        "words": b"\x82=?ISO-8859-1?Q?a_=E9?= =?UTF-8?B?w6Ti?= =?UTF-8?B?gqw=?=",
        "charset": b"\x01text/html; charset=\"utf-8\"",
    },
    "fuzz_link_header": {
        "preload": b'<https://a.example/s.css>; rel=preload; as=style, </f,x>; rel="next"',
        "title": b"<a>; title=\"q\\\"t\"; title*=UTF-8'de'%C3%A4; crossorigin; media=PRINT",
    },
    "fuzz_content_disposition": {
        "attachment": b"attachment; filename=\"my%20file.txt\"",
        "only-name": b"filename=x.bin",
        "empty-first": b"; filename=a",
    },
}
for fuzzer, cases in seeds.items():
    os.makedirs(f"{sys.argv[1]}/{fuzzer}", exist_ok=True)
    for name, data in cases.items():
        with open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb") as f:
            f.write(data)
