# Seeds of the effective-TLD fuzzer.
import sys

open(f"{sys.argv[1]}/fuzz_etld/host", "wb").write(b"www.example.co.uk.")

# Seeds of the DNS codec fuzzer: an answer with A, AAAA, TXT, CNAME and HTTPS records and an
# additional OPT record with an extended error.
def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(owner, rtype, ttl, data):
    return (owner + rtype.to_bytes(2, "big") + b"\0\x01" + ttl.to_bytes(4, "big") +
            len(data).to_bytes(2, "big") + data)


svcb = b"\0\x01" + name("svc.fuzz.test") + b"\0\x01\0\x03\x02h2" + b"\0\x04\0\x04\xc6\x33\x64\x01"
answer = (b"\0\0\x81\x80\0\x01\0\x05\0\0\0\x01" + name("fuzz.test") + b"\0\x01\0\x01" +
          record(b"\xc0\x0c", 1, 60, b"\xc6\x33\x64\x02") +
          record(b"\xc0\x0c", 28, 30, b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x01") +
          record(b"\xc0\x0c", 16, 20, b"\x05hello") +
          record(b"\xc0\x0c", 5, 10, name("other.test")) +
          record(b"\xc0\x0c", 65, 40, svcb) +
          b"\0\0\x29\x10\0\0\0\0\0\0\x06\0\x0f\0\x02\0\x04")
open(f"{sys.argv[1]}/fuzz_dns_codec/answer", "wb").write(answer)
open(f"{sys.argv[1]}/fuzz_svcb_rdata/service", "wb").write(svcb)
open(f"{sys.argv[1]}/fuzz_svcb_rdata/alias", "wb").write(b"\0\0" + name("target.test"))
for label, text in {"v4": b"192.0.2.1", "v6": b"2001:db8::1", "scoped": b"fe80::1%3",
                    "mapped": b"::ffff:127.0.0.1"}.items():
    open(f"{sys.argv[1]}/fuzz_netaddr_text/{label}", "wb").write(text)

# Seeds of the DNS-over-HTTPS fuzzers: a hosts file and endpoint templates.
open(f"{sys.argv[1]}/fuzz_hosts_file/hosts", "wb").write(
    b"# comment\n127.0.0.1 localhost\n192.168.1.5\tprinter nas # office\n::1 ip6-localhost\n")
for label, text in {"plain": b"https://doh.test/dns-query",
                    "template": b"https://doh.test/dns-query{?dns}",
                    "middle": b"https://doh.test/{x}/more{y}",
                    "http": b"http://doh.test/q"}.items():
    open(f"{sys.argv[1]}/fuzz_trr_uri/{label}", "wb").write(text)
