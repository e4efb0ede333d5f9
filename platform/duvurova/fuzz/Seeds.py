# Seeds of the recorded-policy reader: an empty policy and one with file, pipe and registry rules.
import struct
import sys


def u32(value):
    return struct.pack("<I", value)


def text(value):
    data = value.encode()
    return u32(len(data)) + data


def policy(file_rules=(), pipes=(), keys=(), registry_file=""):
    body = b"DVPL" + u32(1)
    body += u32(0) + u32(0) + u32(6) + u32(3) + u32(4) + u32(6) + u32(2)
    body += struct.pack("<QQ", 0x48C1067, 0x300)
    body += u32(1) + u32(0) + u32(1) + u32(1) + u32(0) + u32(0)
    body += u32(1) + u32(2)
    body += u32(len(file_rules))
    for semantics, pattern, host, beneath in file_rules:
        body += u32(semantics) + text(pattern) + text(host) + u32(beneath)
    for items in (pipes, keys, ()):
        body += u32(len(items)) + b"".join(text(item) for item in items)
    body += text("") + text(registry_file)
    body += u32(2) + u32(1) + u32(1) + u32(1)
    return body


seeds = {
    "empty": policy(),
    "rules": policy(
        file_rules=[(1, "C:\\usr\\lib\\*", "/usr/lib", 1), (0, "C:\\tmp\\x.log", "/tmp/x.log", 0),
                    (2, "\\Device\\SrpDevice", "", 0)],
        pipes=["\\??\\pipe\\ostrel-crash-server-pipe.*"],
        keys=["HKEY_CURRENT_USER"], registry_file="/tmp/registry"),
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_duvurova_policy/{name}", "wb").write(body)
