# Seeds of the shared-memory fuzzer: section kind (bit 7: a segment-created message, bit 6: read
# by the parent side), section size (3 bytes), valid flag, handle index, announced-size width
# flag and size, segment id (8 bytes), Shmem parameter size (4 bytes).
import os
import struct
import sys


def seed(kind, size, valid, index, announced, segment_id=0, shmem_size=0):
    wide = announced >= 1 << 24
    body = bytes([kind]) + size.to_bytes(3, "little") + bytes([valid, index, 1 if wide else 0])
    body += announced.to_bytes(8 if wide else 3, "little")
    return body + struct.pack("<qI", segment_id, shmem_size)


seeds = {
    "sealed.bin": seed(0, 4096, 1, 0, 4096),
    "sealed-short.bin": seed(0, 4096, 1, 0, 8192),
    "unsealed.bin": seed(1, 8192, 1, 0, 8192),
    "file.bin": seed(2, 4096, 1, 0, 4096),
    "image.bin": seed(3, 4096, 1, 0, 4096),
    "invalid.bin": seed(0, 4096, 0, 0, 4096),
    "huge.bin": seed(0, 4096, 1, 0, 1 << 40),
    "segment-child.bin": seed(0x80, 4096, 1, 0, 4096, -1, 100),
    "segment-parent.bin": seed(0xC0, 4096, 1, 0, 4096, -3, 4096),
}
os.makedirs(f"{sys.argv[1]}/fuzz_shared_memory_handle", exist_ok=True)
for name, body in seeds.items():
    open(f"{sys.argv[1]}/fuzz_shared_memory_handle/{name}", "wb").write(body)

# Seeds of the node event-message fuzzer: [options][claimed footer size][footer], the footer
# being an encoded port event, after a 16-byte relay target when relayed.
import os


def event_header(kind, dest=(0, 0), src=(0, 0), control=0xFFFFFFFFFFFFFFFF):
    return struct.pack("<II", kind, 0) + struct.pack("<QQ", *dest) + struct.pack("<QQ", *src) + \
        struct.pack("<Q", control)


def node_name(first, second=0):
    return struct.pack("<QQ", first, second)


def event_message(options, footer, claimed=None):
    return bytes([options]) + struct.pack("<I", len(footer) if claimed is None else claimed) + footer


descriptor = node_name(0xD) + node_name(0x77) + node_name(0xD) + node_name(0x88) + \
    struct.pack("<QQQ", 1, 1, 0) + bytes(8)
user = event_header(0, control=1) + struct.pack("<QII", 1, 1, 0) + descriptor + node_name(0x99)
event_seeds = {
    "adopted.bin": event_message(0, event_header(1)),
    "user.bin": event_message(0, user),
    "user-relayed.bin": event_message(3, node_name(0xE) + user),
    "user-relayed-broker.bin": event_message(7, node_name(0xE) + user),
    "user-relayed-at-broker.bin": event_message(11, node_name(0xE) + user),
    "merge.bin": event_message(4, event_header(5) + node_name(0x55) + descriptor),
    "short-footer.bin": event_message(3, node_name(0xE)[:12], 12),
    "claims-more.bin": event_message(0, event_header(1), 4096),
}
os.makedirs(f"{sys.argv[1]}/fuzz_node_event_message", exist_ok=True)
for name, body in event_seeds.items():
    open(f"{sys.argv[1]}/fuzz_node_event_message/{name}", "wb").write(body)

# Seeds of the message channel receive fuzzer: [state][side] then records of [flags, 4 bytes]
# [type selector][sequence number, 8 bytes][transaction id, 8 bytes].


def channel_record(flags, selector, seqno, txid):
    return struct.pack("<IBqq", flags, selector, seqno, txid)


channel_seeds = {
    "async.bin": bytes([0, 0]) + channel_record(1, 0, -1, 0) + channel_record(1, 0, -2, 0),
    "compressed.bin": bytes([0, 1]) + channel_record(1 | 1 << 9, 0, 1, 0) * 2,
    "compress-all.bin": bytes([0, 0]) + channel_record(1 | 2 << 9, 3, -1, 0) +
    channel_record(1, 0, -2, 0) + channel_record(1 | 2 << 9, 3, -3, 0),
    "reply.bin": bytes([1, 0]) + channel_record(1 | 0x60, 2, 1, 1),
    "nested-reply.bin": bytes([2, 0]) + channel_record(2 | 0x60, 2, 1, 1) +
    channel_record(2 | 0x60, 2, 2, 1),
    "timed-out-reply.bin": bytes([3, 0]) + channel_record(1 | 0x60, 2, 1, 1),
    "cancel.bin": bytes([2, 1]) + channel_record(1, 8, 0, 1),
    "sync.bin": bytes([0, 1]) + channel_record(1 | 0x20, 1, 3, 3),
    "goodbye.bin": bytes([4, 0]) + channel_record(1, 0, -1, 0),
    "impending.bin": bytes([0, 1]) + channel_record(1, 4, 0, 0),
    "build-ids.bin": bytes([0, 0]) + channel_record(1, 5, 0, 0),
}
os.makedirs(f"{sys.argv[1]}/fuzz_message_channel_receive", exist_ok=True)
for name, body in channel_seeds.items():
    open(f"{sys.argv[1]}/fuzz_message_channel_receive/{name}", "wb").write(body)

# Seeds of the pending-reply fuzzer: [entry count][entries: seqno, type, resolve result selectors]
# then replies of [seqno selector][type selector][payload length][payload].
reply_seeds = {
    "resolved.bin": bytes([2, 1, 0, 0, 2, 1, 0]) + bytes([1, 0, 8]) + struct.pack("<II", 1, 7),
    "rejected.bin": bytes([1, 1, 0, 0]) + bytes([1, 0, 8]) + struct.pack("<II", 0, 4),
    "illegal-reason.bin": bytes([1, 1, 0, 0]) + bytes([1, 0, 8]) + struct.pack("<II", 0, 7),
    "bad-iter.bin": bytes([1, 1, 0, 0]) + bytes([1, 0, 4]) + struct.pack("<I", 0),
    "twice.bin": bytes([1, 1, 0, 0]) + (bytes([1, 0, 8]) + struct.pack("<II", 1, 7)) * 2,
}
os.makedirs(f"{sys.argv[1]}/fuzz_pending_reply_delivery", exist_ok=True)
for name, body in reply_seeds.items():
    open(f"{sys.argv[1]}/fuzz_pending_reply_delivery/{name}", "wb").write(body)

# Seeds of the actor-parameter fuzzer: [bit 0 side, bits 1.. reader (0 actor reference, 1 managed
# endpoint, 2 untyped endpoint, 3 Shmem, 4 optional file handle)][handles][ports] then the payload.
param_seeds = {
    "actor-null.bin": bytes([0, 0, 0]) + struct.pack("<q", 0),
    "actor-first.bin": bytes([0, 0, 0]) + struct.pack("<q", 1),
    "actor-torn-down.bin": bytes([0, 0, 0]) + struct.pack("<q", 2),
    "managed.bin": bytes([2, 0, 0]) + struct.pack("<IqIqI", 1, -9, 221, 0, 220),
    "managed-illegal.bin": bytes([2, 0, 0]) + struct.pack("<IqIqI", 1, -9, 233, 0, 220),
    "managed-reserved.bin": bytes([2, 0, 0]) + struct.pack("<IqIqI", 1, -5, 221, 0, 220),
    "untyped.bin": bytes([4, 0, 1]) + struct.pack("<I", 1) + bytes(32) +
    struct.pack("<qiqi", 4242, 3, 4242, 3),
    "untyped-foreign.bin": bytes([4, 0, 1]) + struct.pack("<I", 1) + bytes(32) +
    struct.pack("<qiqi", 1, 1, 77, 9),
    "shmem.bin": bytes([6, 0, 0]) + struct.pack("<qQ", 4, 100),
    "shmem-large.bin": bytes([6, 0, 0]) + struct.pack("<qQ", 4, 1 << 20),
    "handle.bin": bytes([8, 1, 0]) + struct.pack("<QII", 1, 1, 0),
    "handle-alternative-2.bin": bytes([8, 1, 0]) + struct.pack("<Q", 2),
}
os.makedirs(f"{sys.argv[1]}/fuzz_actor_param_readers", exist_ok=True)
for name, body in param_seeds.items():
    open(f"{sys.argv[1]}/fuzz_actor_param_readers/{name}", "wb").write(body)

# Seeds of the child-arguments fuzzer: a byte choosing the sealed section's size, then
# NUL-separated arguments in which "@0".."@3" name the sealed section, a small section, an
# unsealed section and an event.
child_seeds = {
    "identity.bin": b"\x00" + b"\x00".join([
        b"-contentproc", b"-ipcHandle", b"12", b"-initialChannelId",
        b"{6d4a0f3c-1111-4222-8333-944455556666}", b"-parentPid", b"100", b"-", b"3",
        b"roruriunittest"]),
    "prefs-sealed.bin": b"\x01" + b"\x00".join([b"-prefsHandle", b"@0:4096", b"-prefMapHandle",
                                                 b"@0:4096", b"x"]),
    "prefs-mixed.bin": b"\x00" + b"\x00".join([b"-prefsHandle", b"@1:4096", b"-prefMapHandle",
                                                b"@0:100", b"x"]),
    "prefs-unsealed.bin": b"\x00" + b"\x00".join([b"--prefshandle", b"@2:10", b"/prefmaphandle",
                                                   b"@3:1", b"x"]),
    "prefs-missing-map.bin": b"\x00" + b"\x00".join([b"-prefsHandle", b"@0:16", b"x"]),
}
os.makedirs(f"{sys.argv[1]}/fuzz_child_arguments", exist_ok=True)
for name, body in child_seeds.items():
    open(f"{sys.argv[1]}/fuzz_child_arguments/{name}", "wb").write(body)

# Seeds of the stream-params readers: [reader: 0 params, 1 IPCStream, 2 random-access params]
# then 32-bit words.
def words(reader, *values):
    return bytes([reader]) + b"".join(struct.pack("<I", v) for v in values)


stream_seeds = {
    "string.bin": words(0, 1, 0, 3) + b"abc\0",
    "multiplex-empty.bin": words(1, 5, 0, 0, 0, 0),
    "sliced.bin": words(0, 6, 1, 0, 1, 0, 0) + struct.pack("<QQQ", 1, 2, 1),
    "mime.bin": words(0, 4, 0, 1, 0, 1, 0, 0, 0),
    "encrypted.bin": words(0, 9, 1, 0, 0, 4, 1, 2, 3, 4, 4096),
    "nested.bin": words(0, *([8] * 70)),
    "random-access-file.bin": words(2, 1, 0, 0x2b),
    "random-access-limiting.bin": words(2, 2, 0, 1, 0, 0, 0, 0),
}
os.makedirs(f"{sys.argv[1]}/fuzz_input_stream_params", exist_ok=True)
for name, body in stream_seeds.items():
    open(f"{sys.argv[1]}/fuzz_input_stream_params/{name}", "wb").write(body)


# Seeds of the data-pipe end fuzzer: flags, status, capacity, peer status, offset, usable,
# section pages, then [kind][word] control messages and reads or writes.
def pipe_end(flags, capacity, offset, usable, pages, *steps, status=0, peer=0):
    head = bytes([flags]) + struct.pack("<IIIII", status, capacity, peer, offset, usable)
    return head + struct.pack("<H", pages) + b"".join(bytes([k]) + struct.pack("<I", w)
                                                      for k, w in steps)


pipe_seeds = {
    "receiver.bin": pipe_end(1, 4096, 0, 10, 1, (0x80, 8), (1, 20), (0x80, 100), (2, 0)),
    "sender-overflow.bin": pipe_end(0, 16, 3, 10, 1, (1, 6), (1, 1), (0x80, 4)),
    "inconsistent.bin": pipe_end(1, 5, 5, 0, 1),
    "short-section.bin": pipe_end(0, 8192, 0, 8192, 1),
    "no-port.bin": pipe_end(3, 4096, 0, 4, 1, (0x80, 4), peer=0x80470002),
    "failed.bin": pipe_end(1, 0, 0, 0, 0, status=0x80004005),
}
os.makedirs(f"{sys.argv[1]}/fuzz_data_pipe_end", exist_ok=True)
for name, body in pipe_seeds.items():
    open(f"{sys.argv[1]}/fuzz_data_pipe_end/{name}", "wb").write(body)
# Seeds of the utility parent's fuzzer: the ordinal byte, then the payload.
utility_parent_seeds = {
    "init-mayday.bin": bytes([1]) + struct.pack("<Q", 77),
    "murkel-empty.bin": bytes([3]) + struct.pack("<I", 0),
    "murkel-short.bin": bytes([3]) + struct.pack("<I", 1000),
    "discarded.bin": bytes([12]) + struct.pack("<5I", 5, 4, 3, 2, 1),
    "histograms.bin": bytes([7]) + struct.pack("<III", 1, 513, 42),
    "histograms-bad-id.bin": bytes([7]) + struct.pack("<III", 1, 514, 42),
    "init-completed.bin": bytes([13]),
    "start-oracle.bin": bytes([25]),
    "other-protocol.bin": b"\xff" + struct.pack("<I", 0xCD0001),
}
os.makedirs(f"{sys.argv[1]}/fuzz_utility_parent_messages", exist_ok=True)
for name, body in utility_parent_seeds.items():
    open(f"{sys.argv[1]}/fuzz_utility_parent_messages/{name}", "wb").write(body)

# Seeds of the utility media service's browser end: the ordinal byte (its high nibble picks the
# kind), then the payload.
utility_media_seeds = {
    "codecs.bin": bytes([7]) + struct.pack("<IQ", 3, 0),
    "codecs-wmf.bin": bytes([0x17]) + struct.pack("<IQ", 5, 0x15),
    "codecs-illegal-location.bin": bytes([7]) + struct.pack("<IQ", 7, 0),
    "codecs-too-many-bits.bin": bytes([7]) + struct.pack("<IQ", 6, 1 << 56),
    "bridge-complete.bin": bytes([0x28]),
    "disable-drm.bin": bytes([9]),
    "reply-empty.bin": bytes([5]) + struct.pack("<II", 1, 0),
    "parent-message.bin": bytes([1]),
}
os.makedirs(f"{sys.argv[1]}/fuzz_utility_media_service", exist_ok=True)
for name, body in utility_media_seeds.items():
    open(f"{sys.argv[1]}/fuzz_utility_media_service/{name}", "wb").write(body)

# Seeds of the utility start-up argument fuzzer: NUL-separated arguments.
utility_argument_seeds = {
    "kind.bin": b"\x00".join([b"-sandboxingKind", b"0", b"-parentBuildID", b"20261126091336"]),
    "equals.bin": b"\x00".join([b"--SANDBOXINGKIND=4", b"/parentbuildid", b"x"]),
    "overflow.bin": b"\x00".join([b"-sandboxingKind", b"18446744073709551616"]),
    "missing.bin": b"\x00".join([b"-sandboxingKind", b"-pluginPath"]),
    "last.bin": b"-parentBuildID",
}
os.makedirs(f"{sys.argv[1]}/fuzz_utility_arguments", exist_ok=True)
for name, body in utility_argument_seeds.items():
    open(f"{sys.argv[1]}/fuzz_utility_arguments/{name}", "wb").write(body)
# The background parent: [message number, 2 bytes little-endian] then the payload.
background_seeds = {
    "shutdown-quota.bin": struct.pack("<H", 0x32),
    "udp-socket.bin": struct.pack("<HqI", 0x22, -2, 0) + struct.pack("<I", 4) + b"stun",
    "storage-activity.bin": struct.pack("<HI", 0x4F, 2),
    "sdb-illegal.bin": struct.pack("<HqI", 0x08, -2, 4),
    "midi-device.bin": struct.pack("<H", 0x4C),
    "test-constructor.bin": struct.pack("<HqI", 0x01, -2, 3) + b"abc\x00",
}
os.makedirs(f"{sys.argv[1]}/fuzz_background_parent", exist_ok=True)
for name, body in background_seeds.items():
    open(f"{sys.argv[1]}/fuzz_background_parent/{name}", "wb").write(body)
