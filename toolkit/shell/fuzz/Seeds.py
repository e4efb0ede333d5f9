# Seeds of the shortcut log reader: logs with both sections, a gap in the numbering and a
# section without entries.
import sys

logs = {
    "both": b"[STARTMENU]\r\nShortcut0=Vornix.lnk\r\nShortcut1=Sub\\Private.lnk\r\n"
            b"[DESKTOP]\r\nShortcut0=Vornix.lnk\r\n",
    "gap": b"[STARTMENU]\nShortcut0=a.lnk\nShortcut2=c.lnk\n",
    "empty-section": b"[DESKTOP]\n; nothing logged\n",
}
for name, body in logs.items():
    open(f"{sys.argv[1]}/fuzz_shortcut_log/{name}", "wb").write(body)
