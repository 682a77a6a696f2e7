#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets beside this file, and the JSON
dictionary, from the same peers the unit tests use: the relay double seals the
datagrams (tests/support/relay_double/relay_double.py) and the control-message
fixture generator writes the JSON texts (tests/support/control_fixtures.py).

  core/fuzz/make_seeds.py        rewrites seeds/<target>/ and control.dict here,
                                 and engine/fuzz/seeds/<target>/

The output is deterministic (fixed fixture seed, fixed keys), small (a few dozen
files per target) and committed; run it again after a format changes. Keys and
key ids match core/fuzz/fuzz_support.h.
"""

import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, os.path.join(SUPPORT, "relay_double"))
sys.path.insert(0, SUPPORT)

import control_fixtures  # noqa: E402
import relay_double as rd  # noqa: E402

LINK_KEY = bytes(range(1, 33))            # fuzz::link_key()
LINK_KEY_ID = 7                           # fuzz::LINK_KEY_ID
CONNECTION_KEY = bytes(range(0x40, 0x60))  # fuzz::connection_key()
MAX_CONTROL_BODY = 1226


def fixtures():
    out = subprocess.run([sys.executable, os.path.join(SUPPORT, "control_fixtures.py"), "2024"],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.split("\n") if line]


CASES = fixtures()
READS = [c for c in CASES if c["case"] == "read"]
REJECTS = [c for c in CASES if c["case"] == "reject"]
TAGS = [m[0] for m in control_fixtures.MESSAGES]


def canonical(tag, n=0):
    """The n-th canonical text of a tag that fits a control body."""
    texts = [c["canonical"] for c in READS if c["tag"] == tag and c["input"] == c["canonical"]
             and len(c["canonical"].encode()) <= MAX_CONTROL_BODY]
    return texts[n % len(texts)]


def variant(tag):
    """A reordered, spaced or padded text of a tag that reads as its canonical text."""
    for c in READS:
        if c["tag"] == tag and c["input"] != c["canonical"] and len(c["input"].encode()) <= MAX_CONTROL_BODY:
            return c["input"]
    return canonical(tag)


def nested(levels, inner="[]", head='{"type":"ping","x":', tail="}"):
    """A text whose deepest value sits `levels` deep (the top value is level 1)."""
    depth = levels - head.count("{") - head.count("[") - 1
    return head + "[" * depth + inner + "]" * depth + tail


class Corpus:
    def __init__(self, target, fuzz_dir=HERE):
        self.dir = os.path.join(fuzz_dir, "seeds", target)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def add(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)


def relay_audio(clock, frames, cut=0):
    return rd.relay_audio_body(clock, frames, cut)


def word(length, codec=0, stereo=False, own=False):
    return length | (codec << 10) | (0x1000 if stereo else 0) | (0x2000 if own else 0)


AUDIO_BODIES = {
    "one_pcm_mono": relay_audio(1000, [{"word": word(128), "source": 1, "payload": "00" * 128}]),
    "pcm_stereo_and_opus": relay_audio(2000, [
        {"word": word(256, 0, True), "counter": 9, "source": 2, "payload": "7f" * 256},
        {"word": word(61, 1, True), "counter": 10, "source": 3, "payload": "a5" * 61}]),
    "own_stream_bit": relay_audio(3000, [{"word": word(40, 1, False, True), "source": 4, "payload": "11" * 40}]),
    "invalid_then_valid": relay_audio(4000, [
        {"word": word(0), "source": 1},
        {"word": word(3, 0), "source": 2, "payload": "010203"},
        {"word": word(8, 2), "source": 3, "payload": "00" * 8},
        {"word": word(6, 0, True), "source": 4, "payload": "00" * 6},
        {"word": word(16, 1), "source": 5, "payload": "22" * 16}]),
    "runs_past_end": relay_audio(5000, [
        {"word": word(20, 1), "source": 1, "payload": "33" * 20},
        {"word": word(100, 1), "source": 2, "payload": "44" * 100}], cut=30),
    "head_cut": relay_audio(6000, [{"word": word(10, 1), "source": 1, "payload": "55" * 10}])[:20],
    "clock_only": struct.pack("<I", 7000),
    "short": b"\x01\x02",
    "ten_frames": relay_audio(8000, [{"word": word(64, 1), "counter": i, "source": i, "payload": "66" * 64}
                                     for i in range(10)]),
    "largest_length": relay_audio(9000, [{"word": word(1023, 1), "source": 1, "payload": "77" * 1023}]),
}


def link_open():
    c = Corpus("link_open_fuzz")
    seal = lambda kind, body, seq=1, key_id=LINK_KEY_ID: rd.seal(LINK_KEY, kind, key_id, seq, body)
    for i, tag in enumerate(["pong", "state", "roster", "solo_sync", "kicked", "live_mix"]):
        c.add("control_" + tag, seal(rd.CONTROL, canonical(tag).encode(), seq=10 + i))
    for name, body in list(AUDIO_BODIES.items())[:6]:
        c.add("audio_" + name, seal(rd.AUDIO, body, seq=100))
    c.add("empty_body", seal(rd.CONTROL, b""))
    for kind in (2, 3, 4, 5, 6):
        c.add("kind_%d" % kind, seal(kind, b"\x00\x01", seq=kind))
    c.add("other_key_id", seal(rd.AUDIO, AUDIO_BODIES["one_pcm_mono"], key_id=8))
    c.add("sequence_0", seal(rd.CONTROL, b"{}", seq=0))
    c.add("sequence_max", seal(rd.CONTROL, b"{}", seq=0xFFFFFFFF))
    c.add("header_only", rd.header(rd.CONTROL, LINK_KEY_ID, 5))
    c.add("cookie", rd.header(rd.COOKIE, 0, 0) + struct.pack("<Q", 0x1122334455667788))
    c.add("key_ack", rd.header(rd.KEY_ACK, LINK_KEY_ID, 0)[:6])
    c.add("notice", rd.MAGIC + bytes([0xFF, 7]))
    c.add("kind_7", rd.header(7, LINK_KEY_ID, 3) + bytes(20))


def link_open_sealed():
    # Datagrams as the target reads them: u8 flags, u32 sequence (or i8 step when
    # flags bit 7), u16 body length, body.
    def dg(kind, body, seq=None, step=None, extra=0):
        if step is not None:
            head = bytes([kind | extra | 0x80]) + struct.pack("<b", step)
        else:
            head = bytes([kind | extra]) + struct.pack("<I", seq)
        return head + struct.pack("<H", len(body)) + body

    c = Corpus("link_open_sealed_fuzz")
    for i, tag in enumerate(["pong", "state", "roster", "moved", "pgm_sync", "audience_spots"]):
        c.add("control_" + tag, dg(1, canonical(tag).encode(), seq=i + 1))
    for name in ("pcm_stereo_and_opus", "invalid_then_valid", "runs_past_end", "ten_frames"):
        c.add("audio_" + name, dg(0, AUDIO_BODIES[name], seq=3))
    c.add("in_order", b"".join(dg(0, AUDIO_BODIES["one_pcm_mono"], step=1) for _ in range(6)))
    c.add("replay", dg(1, b'{"type":"kicked"}', seq=50) + dg(1, b'{"type":"kicked"}', step=0))
    c.add("reordered", dg(0, b"", seq=2000) + dg(0, b"", step=-100) + dg(0, b"", step=-127) +
          dg(0, b"", step=127) + dg(0, b"", step=-1))
    c.add("window_edge", dg(1, b"{}", seq=1025) + dg(1, b"{}", seq=1) + dg(1, b"{}", seq=2000) +
          dg(1, b"{}", seq=975) + dg(1, b"{}", seq=976))
    c.add("spoiled_then_good", dg(1, b"{}", seq=9, extra=0x10) + dg(1, b"{}", seq=9))
    c.add("reflected", dg(0, AUDIO_BODIES["one_pcm_mono"], seq=4, extra=0x40))
    c.add("other_key_and_version", dg(1, b"{}", seq=4, extra=0x08) + dg(1, b"{}", seq=4, extra=0x20))
    c.add("kinds", b"".join(dg(k, b"\x01\x02\x03", step=1) for k in range(8)))
    c.add("sequence_0_and_max", dg(1, b"{}", seq=0) + dg(1, b"{}", seq=0xFFFFFFFF) + dg(1, b"{}", seq=0xFFFFFFFE))


def relay_audio_corpus():
    c = Corpus("relay_audio_fuzz")
    for name, body in AUDIO_BODIES.items():
        c.add(name, body)


def relay_replies():
    c = Corpus("relay_replies_fuzz")
    c.add("cookie", rd.header(rd.COOKIE, 0, 0) + struct.pack("<Q", 0x0123456789ABCDEF))
    c.add("cookie_with_key_and_seq", rd.header(rd.COOKIE, 9, 77) + struct.pack("<Q", 1))
    c.add("key_ack", rd.header(rd.KEY_ACK, 513, 0)[:6])
    c.add("notice", rd.MAGIC + bytes([0xFF, 7]))
    c.add("notice_ff", rd.MAGIC + bytes([0xFF, 0xFF]))
    c.add("join_accepted", rd.seal(CONNECTION_KEY, rd.JOIN_ACCEPTED, 513, 0, struct.pack("<H", 513)))
    c.add("join_accepted_other_body", rd.seal(CONNECTION_KEY, rd.JOIN_ACCEPTED, 513, 0, struct.pack("<H", 514)))
    c.add("join_accepted_key_id_0", rd.seal(CONNECTION_KEY, rd.JOIN_ACCEPTED, 0, 0, struct.pack("<H", 0)))
    c.add("join_accepted_sequence_1", rd.seal(CONNECTION_KEY, rd.JOIN_ACCEPTED, 5, 1, struct.pack("<H", 5)))
    for i, tag in enumerate(["refused", "closed", "state", "roster", "kicked"]):
        c.add("control_key_id_0_" + tag, rd.seal(CONNECTION_KEY, rd.CONTROL, 0, i + 1, canonical(tag).encode()))
    c.add("link_key_audio", rd.seal(LINK_KEY, rd.AUDIO, LINK_KEY_ID, 3, AUDIO_BODIES["one_pcm_mono"]))
    c.add("header_only", rd.header(rd.CONTROL, 0, 0))


def relay_replies_sealed():
    c = Corpus("relay_replies_sealed_fuzz")

    def join(key_id, body, kind=3, seq=None, extra=0):
        flags = kind | extra | (0x40 if seq is not None else 0)
        out = bytes([0, flags])
        if seq is not None:
            out += struct.pack("<I", seq)
        return out + struct.pack("<HB", key_id, len(body)) + body

    c.add("join_accepted", join(513, struct.pack("<H", 513)))
    c.add("join_accepted_max_id", join(0xFFFF, struct.pack("<H", 0xFFFF)))
    c.add("join_key_id_0", join(0, struct.pack("<H", 0)))
    c.add("join_body_differs", join(7, struct.pack("<H", 8)))
    c.add("join_long_body", join(7, struct.pack("<HH", 7, 7)))
    c.add("join_sequence_1", join(7, struct.pack("<H", 7), seq=1))
    c.add("join_kind_1", join(7, struct.pack("<H", 7), kind=1))
    c.add("join_spoiled", join(7, struct.pack("<H", 7), extra=0x10))
    for i, tag in enumerate(["refused", "closed", "state", "roster", "kicked", "pong", "pgm_sync", "live_mix"]):
        c.add("control_" + tag, bytes([1]) + struct.pack("<I", i + 1) + canonical(tag).encode())


def control_parse():
    c = Corpus("control_parse_fuzz")
    for tag in TAGS:
        c.add("read_" + tag, canonical(tag))
    for tag in ("state", "roster", "pong", "live_mix", "set_live_mix"):
        c.add("variant_" + tag, variant(tag))
    seen = set()
    for r in REJECTS:
        why = r["why"].split()[0]
        if why not in seen and len(r["input"].encode()) <= MAX_CONTROL_BODY:
            seen.add(why)
            c.add("reject_" + why.replace("/", "_"), r["input"])
    c.add("nesting_128", nested(128))
    c.add("nesting_129", nested(129))


def json_reader():
    c = Corpus("json_reader_fuzz")
    for tag in ("state", "roster", "pong", "ping", "audience_spots", "solo_sync"):
        c.add("control_" + tag, canonical(tag))
    c.add("numbers", '[0,-0,1,-1,65535,4294967295,18446744073709551615,18446744073709551616,'
                     '-9223372036854775808,-9223372036854775809,0.5,-6.5e-7,1E+2,1e400,-1e-400,3.0]')
    c.add("strings", r'{"a":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","b":"' + "\u5c0f\u7f8e" + '","":null}')
    c.add("literals", " [true, false, null, {}, []] \t\r\n")
    c.add("duplicate_key", '{"a":1,"a":2}')
    c.add("trailing_text", '{"a":1} x')
    c.add("second_value", '{"a":1}{"b":2}')
    c.add("byte_order_mark", b"\xef\xbb\xbf{}")
    c.add("nul_after", b'{"a":1}\x00')
    c.add("nul_inside", b'{"a":"\x00"}')
    c.add("bad_utf8", b'{"a":"\xc3\x28"}')
    c.add("lone_surrogate", r'["\ud800"]')
    c.add("arrays_128", nested(128, "1", head="", tail=""))
    c.add("arrays_129", nested(129, "1", head="", tail=""))
    c.add("objects_129", '{"a":' * 128 + '{}' + '}' * 128)
    c.add("unclosed", '{"a":[1,2,{"b":')


def ping_records():
    c = Corpus("ping_records_fuzz")
    pings = [json.loads(c_["canonical"]) for c_ in READS if c_["tag"] == "ping"]
    pongs = [json.loads(c_["canonical"]) for c_ in READS if c_["tag"] == "pong"]
    dump = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    for i in range(3):
        c.add("ping_%d" % i, b"\x00" + canonical("ping", i).encode())
    c.add("ping_empty", b"\x00{}")

    def first(key, in_list=pings):
        for v in in_list:
            if key in v:
                return v[key]

    link = first("link")
    if link is not None:
        c.add("link_totals", b"\x01" + dump(link).encode())
    jb = first("jb")
    if jb:
        c.add("jb_entry", b"\x02" + dump(jb[0]).encode())
    members = next((p["members"] for p in pongs if p.get("members")), None)
    if members:
        c.add("member_totals", b"\x03" + dump(members).encode())
    c.add("member_totals_empty", b"\x03[]")
    nets = [p["net"] for p in pings if "net" in p]
    for i, net in enumerate(nets[:3]):
        c.add("net_%d" % i, b"\x04" + dump(net).encode())
    wifi = next((n["wifi"] for n in nets if "wifi" in n), None)
    if wifi is not None:
        c.add("wifi", b"\x05" + dump(wifi).encode())
    geo = first("geo")
    if geo is not None:
        c.add("geo", b"\x06" + dump(geo).encode())
    c.add("ping_nesting_129", b"\x00" + nested(129, head='{"x":').encode())


def receive():
    # The engine's receive step: u8 flags (bit 0 stranger, bit 1 sealed here, bit 2
    # sealed as control), [u32 sequence], u16 length, bytes.
    c = Corpus("receive_fuzz", os.path.join(ROOT, "engine", "fuzz"))

    def raw(d, stranger=False):
        return bytes([1 if stranger else 0]) + struct.pack("<H", len(d)) + d

    def sealed(body, seq, control=False, stranger=False):
        return bytes([0x02 | (0x04 if control else 0) | (1 if stranger else 0)]) + struct.pack("<IH", seq, len(body)) + body

    audio = AUDIO_BODIES["pcm_stereo_and_opus"]
    c.add("audio_and_control", sealed(audio, 1) + sealed(canonical("pong").encode(), 2, control=True))
    c.add("frames_in_order", b"".join(sealed(AUDIO_BODIES["one_pcm_mono"], s) for s in range(1, 8)))
    c.add("invalid_frames", sealed(AUDIO_BODIES["invalid_then_valid"], 5) + sealed(AUDIO_BODIES["runs_past_end"], 6))
    c.add("relay_replies", raw(rd.header(rd.COOKIE, 0, 0) + struct.pack("<Q", 99)) +
          raw(rd.header(rd.KEY_ACK, LINK_KEY_ID, 0)[:6]) + raw(rd.MAGIC + bytes([0xFF, 7])) +
          raw(rd.seal(CONNECTION_KEY, rd.JOIN_ACCEPTED, 9, 0, struct.pack("<H", 9))))
    c.add("control_key_id_0", raw(rd.seal(CONNECTION_KEY, rd.CONTROL, 0, 1, canonical("state").encode())))
    c.add("stranger", raw(rd.seal(LINK_KEY, rd.AUDIO, LINK_KEY_ID, 3, audio), stranger=True) +
          sealed(audio, 4, stranger=True) + raw(b"TV", stranger=True))
    c.add("short_and_long", raw(b"") + raw(b"TV\x06") + raw(bytes(1226)) + raw(bytes(1227)) + raw(bytes(2100)))
    c.add("replay_and_bad_tag", sealed(audio, 10) + sealed(audio, 10) +
          raw(rd.seal(LINK_KEY, rd.AUDIO, LINK_KEY_ID, 11, audio)[:-1] + b"\x00"))
    c.add("long_control", sealed(b"{" + b" " * 1300 + b"}", 3, control=True))
    c.add("tiny_audio", sealed(b"\x01\x02", 3))


def dictionary():
    words = set()
    for fields in control_fixtures.RECORDS.values():
        words.update(f[0] for f in fields)
    for _, body in control_fixtures.MESSAGES:
        if not isinstance(body, str):
            words.update(f[0] for f in body)
    words.update(control_fixtures.FADER_NAMES)
    words.add("type")
    names = set(TAGS)
    for values, _ in control_fixtures.ENUMS.values():
        names.update(values)
    lines = ["# JSON tokens, the control messages' field names, tags and enumeration names.",
             "# Written by make_seeds.py."]
    for tok in ["{", "}", "[", "]", ":", ",", '"', "true", "false", "null", "-", ".", "e", "E+", "e-",
                "\\u", "\\ud83d\\ude00", "\\\"", "\\\\", "0", "-0", "65535", "65536", "-32768",
                "4294967295", "4294967296", "18446744073709551615", "18446744073709551616", "1e400", "0.5"]:
        lines.append('"%s"' % tok.replace("\\", "\\\\").replace('"', '\\"'))
    lines.append('"\\xEF\\xBB\\xBF"')  # a byte-order mark
    for w in sorted(words):
        lines.append('"\\"%s\\":"' % w)
    for n in sorted(names):
        lines.append('"\\"%s\\""' % n)
    with open(os.path.join(HERE, "control.dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


def wav_corpus():
    # The WAV reader: files from Python's own wave module where it can write them,
    # by hand where it cannot (the extensible format, odd chunks, open-ended data).
    import io
    import wave

    c = Corpus("wav_fuzz", os.path.join(ROOT, "engine", "fuzz"))

    def written(channels, samples):
        out = io.BytesIO()
        with wave.open(out, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(b"".join(struct.pack("<h", x) for x in samples))
        return out.getvalue()

    def by_hand(fmt_body, pcm, extra=b"", data_len=None):
        body = extra + b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body
        body += b"data" + struct.pack("<I", len(pcm) if data_len is None else data_len) + pcm
        return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body

    def fmt(tag, channels, bits):
        return struct.pack("<HHIIHH", tag, channels, 48000, 48000 * channels * bits // 8, channels * bits // 8, bits)

    pcm = b"".join(struct.pack("<h", x) for x in (1, 2, 3, 4, 5))
    c.add("mono", written(1, [0, 1000, -1000, 32767, -32768, 5]))
    c.add("stereo", written(2, list(range(-8, 8))))
    c.add("stereo_with_list_chunk", by_hand(fmt(1, 2, 16), pcm[:8], extra=b"LIST" + struct.pack("<I", 3) + b"abc\0"))
    c.add("extensible", by_hand(fmt(0xFFFE, 1, 16) + struct.pack("<HHIH", 22, 16, 0, 1) + bytes(14), pcm[:8]))
    c.add("open_ended_data", by_hand(fmt(1, 2, 16), pcm, data_len=0xFFFFFFFF))
    c.add("float_refused", by_hand(fmt(3, 1, 32), b""))
    c.add("data_before_fmt", b"RIFF" + struct.pack("<I", 14) + b"WAVEdata" + struct.pack("<I", 2) + b"\x01\x02")


def settings_corpus():
    # settings.json: files written by Python's json module the way the engine
    # writes them, plus the reading rules' odd cases.
    c = Corpus("settings_fuzz", os.path.join(ROOT, "engine", "fuzz"))
    full = {
        "name": "Mei \"小梅\"\n",
        "device": "USB Audio CODEC",
        "output_device": None,
        "audio_system": "asio",
        "look": "hair=3,skin=2",
        "input": {"device": "USB Audio CODEC", "channels": [1, 2], "stereo": True},
        "output": {"device": "Built-in Output", "channels": [3]},
        "pending_looks": {"a": "hair=1", "b": "hair=2"},
        "character": "fox",
        "pending_characters": {"a": "cat"},
        "space": {"auto_pan": False, "reverb": 42},
        "record_folder": "/home/mei/錄音",
        "record_tracks": {"me": False, "members": True, "pgm": True, "metronome": True, "mix": False},
        "mic_opened": True,
    }
    c.add("full", json.dumps(full, indent=2, ensure_ascii=False))
    c.add("name_only", '{"name":"mei"}')
    c.add("defaults", json.dumps({"name": "", "device": None, "output_device": None, "look": None,
                                  "mic_opened": False}, indent=2))
    c.add("lenient_space", '{"name":"m","space":{"auto_pan":"no","reverb":300},"future":[1,{"x":null}]}')
    c.add("duplicate_name", '{"name":"a","name":"b"}')
    c.add("cut_off", json.dumps(full, indent=2, ensure_ascii=False)[:200])


def loopback_corpus():
    # The browser's redirect to the loopback sign-in and what else may knock.
    c = Corpus("loopback_fuzz", os.path.join(ROOT, "engine", "fuzz"))
    c.add("redirect", "GET /auth/google?state=AbC-_12&code=4%2F0Ab+x&scope=email HTTP/1.1\r\n"
                      "Host: 127.0.0.1:53682\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n\r\n")
    c.add("localhost_no_blank", "GET /auth/google?error=access_denied&state=s HTTP/1.1\r\nhost:localhost:53682\r\n\r\n")
    c.add("favicon", "GET /favicon.ico HTTP/1.1\r\nHost: localhost:53682\r\n\r\n")
    c.add("post", "POST /auth/google HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nContent-Length: 3\r\n\r\nabc")
    c.add("bare_line_feeds", "GET /auth/google?state=%41%zz HTTP/1.1\nHost: 127.0.0.1:53682\n\n")
    c.add("ill_formed", b"GET /auth/\xff\xfe?state=\xc3%ff HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n")
    c.add("long_no_marker", "GET /auth/google?" + "a" * 9000)


def text_corpus():
    # The text helper: names and messages as members and services send them, with
    # every kind of white space and ill-formed sequence.
    c = Corpus("text_fuzz")
    c.add("ascii_name", "  Mei  ")
    c.add("chinese_name", "\u3000練團室\u00a0")
    c.add("white_space", "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000")
    c.add("controls", "line\nfeed\r\x1b[31m\x7f\u0080\u009f\x00end")
    c.add("emoji", "\U0001f3b8 guitar \U0001f941")
    c.add("ill_formed", b"\xff\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe7\xb7\x80\xf0\x9f\x8e")
    c.add("room_code", " abc234 ")


def main():
    text_corpus()
    loopback_corpus()
    link_open()
    link_open_sealed()
    relay_audio_corpus()
    relay_replies()
    relay_replies_sealed()
    control_parse()
    json_reader()
    ping_records()
    receive()
    wav_corpus()
    settings_corpus()
    dictionary()


if __name__ == "__main__":
    main()
