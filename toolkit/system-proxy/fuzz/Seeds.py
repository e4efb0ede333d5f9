# Seeds of the proxy rule fuzzers: environment values split at NUL bytes (proxy variable,
# "no_proxy", scheme, host; the first byte doubles as the port) and "ProxyServer"/"ProxyBypass"
# lists after a first line naming the host.
import sys

environments = {
    "plain": b"Phttp://proxy.example:3128\0localhost,.internal\0http\0www.example.com",
    "star": b"\x51socks://10.0.0.1:1080\0*\0https\0host",
    "suffix": b"\x01proxy:8080\0example.com:443, ,10.\0https\0a.example.com",
    "refused": b"\x51ftp://proxy\0\0ws\0host",
}
for name, body in environments.items():
    open(f"{sys.argv[1]}/fuzz_proxy_environment/{name}", "wb").write(body)

lists = {
    "per-scheme": b"www.example.com\nhttp=proxy:80;https=secure:443;socks=s:1080",
    "single": b"intranet\nproxy.example:8080",
    "bypass": b"intranet\n<local>;*.example.com;10.*;[::1]",
}
for name, body in lists.items():
    open(f"{sys.argv[1]}/fuzz_proxy_server_lists/{name}", "wb").write(body)
