# Seeds of the update-file, compatibility-version, compatibility-file, option and application-data
# fuzzers.
import struct
import sys

seeds = {
    "fuzz_update_files": {
        "pending": b"pending\n",
        "applied_service": b"applied-service",
        "version": b"99.0\n",
        "null": b"null",
        "long": b"pending-elevate" + b"x" * 40,
    },
    "fuzz_compatibility_versions": {
        "older": b"9.0_20250101/20250101\x0010.0_20250201/20250201",
        "equal_major": b"10.0.1_1/1\x0010.2_2/2",
        "safe_mode": b"Safe Mode\x00153.7.0_1/1",
        "suffixes": b"1.0b2pre\x001.0+",
    },
    "fuzz_command_line_options": {
        "profile": b"-P\x00default\x00--headless",
        "value_forms": b"--profile=C:\\x\x00-safe-mode=1",
        "slash": b"/HEADLESS\x00--backgroundtask\x00message\x00--safe-mode",
    },
    "fuzz_engine_app_data": {
        "application": b"[App]\nVendor=Halvane\nName=Quillfin\nVersion=3.0.3\nBuildID=1\n"
        b"[Ostrel]\nMinVersion=153.0\nMaxVersion=153.*\n",
        "flags": b"[Mayday]\nEnabled=1\n[VRE]\nEnableProfileMigrator=1\n",
        "bom": b"\xef\xbb\xbf[App]\r\nName=\r\n",
    },
    "fuzz_compatibility_file": {
        "same": b"[Compatibility]\r\nLastVersion=3.0.3_20261126091336/20261126091336\r\n"
        b"LastOSABI=WINNT_x86_64-msvc\r\nLastPlatformDir=C:\\tmp\r\n\r\n",
        "newer": b"[Compatibility]\nLastVersion=9.0_1/1\nInvalidateCaches=1\n",
        "encrypted": b"[Compatibility]\nEncryptedDatabases=1\nLastVersion=Safe Mode\n",
        "garbage": b"\xff\xfe[\x00C\x00",
    },
    "fuzz_module_load_records": {
        "one_valid": struct.pack("<QII", 0xF14D6F644C6F6164, 2, 0) + bytes(16) +
        struct.pack("<II", 7, 0) + struct.pack("<H", 10) + bytes(78) + "a.dll".encode("utf-16-le"),
        "wrong_tag_first": bytes(120) + struct.pack("<QII", 0xF14D6F644C6F6164, 2, 0) + bytes(104),
    },
}
for fuzzer, bodies in seeds.items():
    for name, body in bodies.items():
        open(f"{sys.argv[1]}/{fuzzer}/{name}", "wb").write(body)
