#!/usr/bin/env python3
# Python's json module as an independent reader of the state snapshot's two JSON
# forms. Arguments: pairs of files, the value form then the text form of one
# snapshot. For each pair it checks, from its own copy of the page's key tables:
#   - both texts parse, with no key twice in any object;
#   - value form: keys ascend by UTF-8 bytes at every depth, and the text is
#     exactly what json.dumps writes of itself with sorted keys;
#   - text form: exactly the 73 top-level keys in table order, and every nested
#     record's keys in its table's order (omitted keys left out);
#   - both forms carry the same keys and values, single-precision fields
#     compared after rounding to f32 (the text form writes their own digits).
# Prints one line per fault and exits 1 on any.

import json
import re
import struct
import sys

TOP = """mode phase room name device input inputs stereo outputs input_levels stream_levels monitor_level
live_level room_state quality report volumes channels master_db master_mute space look character looks chat events
pgm kicked time_up room_closed listen_stopped foh_revoked replaced connection pgm_taken in_room joined refused host
room_id entry_error opening signed_in waiting_storage account login_error outdated banned clock_skew_ms audio_on
muted net echo_paused interface switching daw_offer audio_error audio no_input mic_pending callback_frames log_file
blocked account_error device_latency_ms metronome_beat_one_ago_ms returns recording live_mix ear_live ear_meter
ear_cdn audience_view""".split()

TABLES = {
    "room": "pgm you members metronome host capacity remaining_s hidden live mixer foh solo",
    "shared_pgm": "owner song_id music source playing position_s length_s",
    "member": "id name metronome metronome_of rtt_ms pgm at lost muted echo_paused account gm net geo seat",
    "track": "track of",
    "spot": "x y d",
    "geo": "country region city asn isp",
    "metronome": "on bpm subdivision beats accents restart of",
    "live": "stream paused audience",
    "solo": "v current queue",
    "quality": "id up down",
    "link_stats": "jitter_ms late_pct lost_pct",
    "report": "sent received lost late rejected rtt_ms streams",
    "stream": "source own paused target_ms queue_ms codec_ms rate_pct underruns skipped lost late",
    "channel": "db mute solo pan hicut",
    "space": "auto_pan reverb",
    "chat": "lines pending",
    "line": "seq from name text nonce account said_at mine seat",
    "pending": "nonce text failed",
    "pgm": "music source song_id playing position_s length_s loading error pending",
    "pending_pgm": "music source",
    "entry_error": "code message retry_after",
    "opening": "code seconds",
    "account": "account_id display_name skin character gm",
    "audio": "backend input output in_channels out_channels buffer driver_buffer in_rate out_rate",
    "recording": "phase seconds bytes folder tracks dropped own_glitches error",
    "live_mix": "master_db faders reverb",
    "fader": "id db pan mute",
}
TABLES = {k: v.split() for k, v in TABLES.items()}

# Which table an object at a path follows; [] stands for any list index. Maps
# (looks, events) have no table.
RECORD_AT = {
    "room_state": "room", "room_state.pgm": "shared_pgm", "room_state.members[]": "member",
    "room_state.members[].pgm": "track", "room_state.members[].at": "spot", "room_state.members[].geo": "geo",
    "room_state.metronome": "metronome", "room_state.live": "live", "room_state.solo": "solo",
    "quality[]": "quality", "quality[].up": "link_stats", "quality[].down": "link_stats",
    "report": "report", "report.streams[]": "stream", "channels[][]": "channel", "space": "space",
    "chat": "chat", "chat.lines[]": "line", "chat.pending[]": "pending", "pgm": "pgm",
    "pgm.pending": "pending_pgm", "entry_error": "entry_error", "opening": "opening", "account": "account",
    "audio": "audio", "recording": "recording", "live_mix": "live_mix", "live_mix.faders[]": "fader",
}

F32_AT = [re.compile(p) for p in (
    r"^input_levels\[\]$", r"^stream_levels\[\]\[\]$", r"^monitor_level$", r"^live_level$", r"^master_db$",
    r"^volumes\[\]\[\]$", r"^channels\[\]\[\]\.(db|pan)$", r"^live_mix\.master_db$",
    r"^live_mix\.faders\[\]\.(db|pan)$")]

faults = []


def fault(name, text):
    faults.append(f"{name}: {text}")


class Obj(list):
    """An object as its (key, value) pairs in the order written."""


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError(f"duplicate key in {keys}")
    return Obj(pairs)


def parse(name, text):
    try:
        return json.loads(text, object_pairs_hook=no_duplicates)
    except ValueError as e:
        fault(name, f"does not parse: {e}")
        return None


def to_dict(v):
    if isinstance(v, Obj):
        return {k: to_dict(e) for k, e in v}
    if isinstance(v, list):
        return [to_dict(e) for e in v]
    return v


def walk(v, path, visit):
    if isinstance(v, Obj):
        visit(path, [k for k, _ in v])
        for k, e in v:
            walk(e, f"{path}.{k}" if path else k, visit)
    elif isinstance(v, list):
        for e in v:
            walk(e, f"{path}[]", visit)


def is_map(path):
    return path in ("looks", "events") or path.startswith("events.")


def check_value_form(name, text, parsed):
    def sorted_keys(path, keys):
        b = [k.encode("utf-8") for k in keys]
        if b != sorted(b):
            fault(name, f"keys at '{path}' not ascending: {keys}")
    walk(parsed, "", sorted_keys)
    again = json.dumps(to_dict(parsed), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if again != text:
        at = next((i for i, (a, b) in enumerate(zip(again, text)) if a != b), min(len(again), len(text)))
        fault(name, f"differs from json.dumps at byte {at}: ours {text[at:at + 60]!r}, Python {again[at:at + 60]!r}")


def check_text_form(name, parsed):
    top = [k for k, _ in parsed]
    if top != TOP:
        fault(name, f"top-level keys are not the 73 in table order: {len(top)} keys {top[:3]}...")

    def in_table_order(path, keys):
        if path == "" or is_map(path):
            return
        table = RECORD_AT.get(path)
        if table is None:
            fault(name, f"an object at '{path}' that no table describes")
            return
        order = TABLES[table]
        if any(k not in order for k in keys) or [order.index(k) for k in keys] != sorted(order.index(k) for k in keys):
            fault(name, f"keys at '{path}' not in {table} order: {keys}")
    walk(parsed, "", in_table_order)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def same(a, b, path, name):
    if isinstance(a, dict) and isinstance(b, dict):
        if set(a) != set(b):
            fault(name, f"keys differ at '{path}': {sorted(set(a) ^ set(b))}")
        for k in set(a) & set(b):
            same(a[k], b[k], f"{path}.{k}" if path else k, name)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            fault(name, f"lengths differ at '{path}'")
        for x, y in zip(a, b):
            same(x, y, f"{path}[]", name)
    elif isinstance(a, float) and isinstance(b, float) and any(p.match(path) for p in F32_AT):
        if f32(a) != f32(b):
            fault(name, f"f32 values differ at '{path}': {a} {b}")
    elif type(a) is not type(b) or a != b:
        fault(name, f"values differ at '{path}': {a!r} {b!r}")


def main(args):
    if len(args) % 2 != 0 or not args:
        print("usage: snapshot_check.py VALUE TEXT [VALUE TEXT ...]")
        return 2
    for value_path, text_path in zip(args[0::2], args[1::2]):
        value_text = open(value_path, encoding="utf-8").read().rstrip("\n")
        text_text = open(text_path, encoding="utf-8").read().rstrip("\n")
        value = parse(value_path, value_text)
        text = parse(text_path, text_text)
        if value is None or text is None:
            continue
        check_value_form(value_path, value_text, value)
        check_text_form(text_path, text)
        same(to_dict(value), to_dict(text), "", f"{value_path} / {text_path}")
        if len(value) != 73:
            fault(value_path, f"{len(value)} top-level keys")
    for f in faults:
        print(f)
    if not faults:
        print(f"ok: {len(args) // 2} snapshots")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
