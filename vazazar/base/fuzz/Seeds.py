# Seeds of the URL fuzzers: a few specs (a NUL byte splits the second input off).
import sys

seeds = {
    "fuzz_standard_url": {"http": b"http://u:p@[::1]:8080/a/b.c?q#r\0../x?y",
                          "file": b"file:///C|/dir/a.b\0D|/e"},
    "fuzz_url_parsers": {"spec": b"  s://u:p@h:80/a/b.c?q#r "},
    "fuzz_simple_uri": {"js": b"javascript:alert(1)  ?q#r\0x y"},
    "fuzz_default_uri": {"foo": b"foo://u@h:1/a/../b?c#d\0/e f"},
    "fuzz_content_type": {"header": b'text/html; charset="a\\"b", */*'},
    "fuzz_uri_params": {"http": b"http://u:p@[::1]:8080/a/b.c?q#r"},
    "fuzz_port_prefs": {"lists": b"8080-8081, 1 0,70000\x0022,25-26\x00*.a.test,b.test\x00"
                                 b"10.0.0.1:80\x00x.a.test"},
    "fuzz_force_port": {"rules": b"80-90=8080;85=9090", "list": b" 1-2 , 5 = 7 ",
                        "bad": b"80=8080;"},
    "fuzz_tls_chain_codec": {"absent": b"\x00", "empty": b"\x01\x00",
                             "three": b"\x01\x03\x01\x00\x00\x00a\x02\x00\x00\x00bc"
                                      b"\x03\x00\x00\x00def",
                             "truncated": b"\x01\x01\x05\x00\x00\x00ab"},
    "fuzz_pac_result": {"chain": b"PROXY a:3128; DIRECT", "mixed": b"HTTPS [::1]:8443;SOCKS5 s; "
                                                                  b"socks4\tt:1;;FOO x",
                        "url": b"PROXY http://u@a:8080/p; proxy b"},
    "fuzz_no_proxies": {"list": b"*.corp.lan, 10.0.0.0/8, [fe80::]/10, <local>, h:8080"
                                b"\x00a.corp.lan",
                        "v6": b"[::1]/128:80,::ffff:1.2.3.4/120\x00[::ffff:1.2.3.5]"},
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
