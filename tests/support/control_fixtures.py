#!/usr/bin/env python3
"""Control-message fixtures written by an independent peer: Python's json module.

The message and record tables are written down again here, apart from the C++
declarations, and this script writes messages by them with json.dumps. For every
message it prints:

  - the canonical text ("type" first, fields in table order, presence marks
    applied, compact), which the C++ writer must reproduce byte for byte when no
    float beyond the common form is involved;
  - odd-order variants of it: members shuffled ("type" anywhere), white space,
    unknown members (repeated, nested), Fader objects instead of arrays, unknown
    names of the enumerations that have a fallback; the reader must take each as
    the canonical message;
  - broken variants: a required member missing, a defined member or "type"
    repeated, integers out of range or written with a fraction, null where it is
    not allowed, unknown names, tuples of the wrong length, no or a bad "type",
    trailing text; the reader must refuse each.

Every variant is read back here with json.loads and an object_pairs_hook that
keeps repeated names, and checked against what the variant is meant to be, so
the expectations come from Python's parser, not from ours.

It also prints short account ids (base64 from the base64 module, dashed forms
from the uuid module) and ids that must come back unchanged.

Output: one JSON object per line on standard output. Usage:
  control_fixtures.py [seed]
"""

import base64
import json
import random
import sys
import uuid

# --------------------------------------------------------------------------
# The tables. A field is (name, type, out, in); types are strings:
#   u8 u16 u32 u64 i16 f32 f64 bool str, "enum:E", "rec:R", "tup:T",
#   "list:<type>", "arr2:<type>" (exactly two), "<type>?" (null allowed, tuples only)
# out: always, if_set, null, if_true, if_any, if_not_0, unless:<name>
# in:  req, opt, def

INTS = {"u8": (0, 255), "u16": (0, 65535), "u32": (0, 2**32 - 1), "u64": (0, 2**64 - 1),
        "i16": (-32768, 32767)}

ENUMS = {
    "Facing": (["up", "down", "left", "right"], None),
    "Seat": (["player", "audience", "foh"], None),
    "PgmTrack": (["music", "click"], None),
    "PgmSource": (["file", "youtube"], None),
    "NetKind": (["wired", "wifi", "hotspot", "mobile", "unknown"], "unknown"),
    "CloseReason": (["time_up", "host", "listen_stopped", "foh_revoked", "replaced"], None),
    "RefuseReason": (["no_room", "full", "pgm_busy", "kicked", "audience_full", "foh_taken"], None),
    "SoloAction": (["join", "cancel", "start", "pass", "host_pass", "host_skip", "unknown"], "unknown"),
    "ClickSound": (["stick", "clap", "whistle", "unknown"], "unknown"),
}

A, S, N, T, Y, Z = "always", "if_set", "null", "if_true", "if_any", "if_not_0"

RECORDS = {
    "Spot": [("x", "u8", A, "req"), ("y", "u8", A, "req"), ("d", "enum:Facing", A, "req")],
    "Presence": [("id", "u16", A, "req"), ("at", "rec:Spot", S, "opt"), ("lost", "bool", T, "def")],
    "Pgm": [("track", "enum:PgmTrack", A, "req"), ("of", "u16", A, "req")],
    "SharedPgm": [("owner", "u16", A, "req"), ("song_id", "u32", A, "req"), ("music", "str", A, "req"),
                  ("source", "enum:PgmSource", A, "req"), ("playing", "bool", A, "req"),
                  ("position_s", "f64", A, "req"), ("length_s", "f64", A, "req")],
    "PgmSeek": [("song_id", "u32", A, "req"), ("request", "u32", A, "req"), ("seconds", "f64", S, "opt"),
                ("playing", "bool", S, "opt")],
    "MetronomeState": [("on", "bool", A, "req"), ("bpm", "f64", A, "req"), ("subdivision", "u8", A, "req"),
                       ("beats", "u8", A, "req"), ("accents", "u16", A, "req"), ("restart", "u8", A, "def"),
                       ("of", "u16", S, "opt")],
    "MetronomeChange": [("on", "bool", S, "opt"), ("bpm", "f64", S, "opt"), ("subdivision", "u8", S, "opt"),
                        ("beats", "u8", S, "opt"), ("accents", "u16", S, "opt"),
                        ("beat_one_ago_ms", "u32", S, "opt"), ("own", "bool", T, "def")],
    "Live": [("stream", "str", A, "req"), ("paused", "bool", T, "def"), ("audience", "u16", A, "req")],
    "Segment": [("epoch", "u32", A, "req"), ("seq", "u32", A, "req")],
    "SoloState": [("v", "u32", A, "req"), ("current", "u16", S, "opt"), ("queue", "list:u16", Y, "def")],
    "FaderChange": [("id", "u16", A, "req"), ("db", "f32", S, "opt"), ("pan", "f32", S, "opt"),
                    ("mute", "bool", S, "opt")],
    "LiveMixChange": [("master_db", "f32", S, "opt"), ("faders", "list:rec:FaderChange", Y, "def"),
                      ("reverb", "u8", S, "opt")],
    "RosterMember": [("id", "u16", A, "req"), ("name", "str", A, "req"), ("account", "str", S, "opt"),
                     ("look", "str", S, "opt"), ("metronome", "bool", T, "def"), ("metronome_of", "u16", S, "opt"),
                     ("gm", "bool", T, "def"), ("pgm", "rec:Pgm", S, "opt"), ("muted", "bool", T, "def"),
                     ("echo_paused", "bool", T, "def"), ("net", "enum:NetKind", S, "opt"),
                     ("geo", "rec:Geo", S, "opt"), ("seat", "enum:Seat", "unless:player", "def")],
    "RoomSnapshot": [("pgm", "rec:SharedPgm", S, "opt"), ("pgm_seek", "rec:PgmSeek", S, "opt"),
                     ("pgm_seek_ack", "u32", S, "opt"), ("you", "u16", A, "req"), ("host", "u16", S, "opt"),
                     ("capacity", "u8", A, "req"), ("remaining_s", "u32", S, "opt"),
                     ("metronome", "rec:MetronomeState", A, "req"), ("beat_one_ago_ms", "u32", S, "opt"),
                     ("roster", "u32", A, "req"), ("members", "list:rec:Presence", A, "req"),
                     ("hidden", "bool", T, "def"), ("live", "rec:Live", S, "opt"), ("mixer", "u16", S, "opt"),
                     ("foh", "u16", S, "opt"), ("mix", "rec:Segment", S, "opt")],
    "LinkTotals": [("pkts", "u32", A, "req"), ("late", "u32", A, "req"), ("lost", "u32", A, "req"),
                   ("jitter_sum_us", "u64", A, "req"), ("jitter_count", "u32", A, "req")],
    "Wifi": [("rssi_dbm", "i16", A, "req"), ("noise_dbm", "i16", S, "opt"), ("band", "str", S, "opt"),
             ("channel", "u16", S, "opt"), ("tx_mbps", "f32", S, "opt")],
    "Net": [("kind", "enum:NetKind", A, "req"), ("wifi", "rec:Wifi", S, "opt")],
    "Geo": [("country", "str", S, "opt"), ("region", "str", S, "opt"), ("city", "str", S, "opt"),
            ("asn", "u32", S, "opt"), ("isp", "str", S, "opt")],
    "Ping": [("rtt_ms", "f64", S, "opt"), ("instrument", "str", S, "opt"), ("pgm", "rec:Pgm", S, "opt"),
             ("metronome", "bool", T, "def"), ("at", "rec:Spot", S, "opt"), ("echo", "bool", T, "def"),
             ("link", "rec:LinkTotals", S, "opt"), ("roster_seen", "u32", S, "opt"), ("t", "u32", S, "opt"),
             ("muted", "bool", T, "def"), ("echo_paused", "bool", T, "def"), ("net", "rec:Net", S, "opt"),
             ("geo", "rec:Geo", S, "opt"), ("cb", "arr2:u32", S, "opt"), ("jb", "list:tup:JbEntry", Y, "def")],
}

# Longest text the member's writer keeps per field, in escaped bytes.
CLIPS = {("Geo", "country"): 8, ("Geo", "region"): 60, ("Geo", "city"): 60, ("Geo", "isp"): 48,
         ("Wifi", "band"): 8, ("Ping", "instrument"): 80, ("SharedPgm", "music"): 1000}

TUPLES = {
    "AudienceSpot": ["u16", "u8", "u8", "enum:Facing"],
    "Fader": ["u16", "f32", "f32", "bool"],
    "JbEntry": ["u16", "u16", "u32", "u32"],
    "MemberTotals": ["u16", "f64?", "u32", "u32", "u32", "u64", "u32", "u32", "u32", "u32", "u64", "u32"],
}
FADER_NAMES = ["id", "db", "pan", "mute"]

# Messages in tag order: a record name, or a field list of their own.
MESSAGES = [
    ("ping", "Ping"),
    ("metronome", "MetronomeChange"),
    ("state", "RoomSnapshot"),
    ("roster", [("v", "u32", A, "req"), ("part", "u8", A, "req"), ("of", "u8", A, "req"),
                ("members", "list:rec:RosterMember", A, "req")]),
    ("kicked", []),
    ("closed", [("why", "enum:CloseReason", A, "req")]),
    ("take_pgm", []),
    ("pgm_update", [("pgm", "rec:SharedPgm", N, "opt"), ("seq", "u32", A, "req"), ("seek_ack", "u32", A, "req")]),
    ("pgm_sync", [("v", "u32", A, "req"), ("pgm", "rec:SharedPgm", N, "opt"), ("seek", "rec:PgmSeek", N, "opt"),
                  ("ack", "u32", N, "opt")]),
    ("seek_pgm", [("owner", "u16", A, "req"), ("song_id", "u32", A, "req"), ("request", "u32", A, "req"),
                  ("seconds", "f64", S, "opt"), ("playing", "bool", S, "opt")]),
    ("pgm_taken", [("by", "u16", A, "req")]),
    ("pong", [("t", "u32", A, "req"), ("hold_us", "u32", A, "req"), ("members", "list:tup:MemberTotals", A, "req")]),
    ("move", [("at", "rec:Spot", A, "req")]),
    ("moved", [("id", "u16", A, "req"), ("at", "rec:Spot", A, "req")]),
    ("refused", [("why", "enum:RefuseReason", A, "req")]),
    ("leave", []),
    ("reveal", []),
    ("audience_spots", [("part", "u8", A, "req"), ("of", "u8", A, "req"),
                        ("spots", "list:tup:AudienceSpot", A, "req")]),
    ("segment_done", "Segment"),
    ("set_live_mix", "LiveMixChange"),
    ("live_mix", [("v", "u32", A, "req"), ("master_db", "f32", A, "req"), ("faders", "list:tup:Fader", A, "req"),
                  ("reverb", "u8", Z, "def")]),
    ("solo", [("action", "enum:SoloAction", A, "req"), ("request", "u32", A, "req"), ("of", "u16", S, "opt")]),
    ("solo_sync", [("solo", "rec:SoloState", A, "req"), ("ack", "u32", S, "opt")]),
    ("emote", [("kind", "enum:ClickSound", A, "req")]),
    ("emoted", [("id", "u16", A, "req"), ("kind", "enum:ClickSound", A, "req")]),
]


def message_fields(entry):
    tag, body = entry
    return (RECORDS[body], body) if isinstance(body, str) else (body, "msg:" + tag)


# --------------------------------------------------------------------------
# Values.

class Obj:
    """A JSON object as written: a list of (name, value) pairs, repeats allowed."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def names(self):
        return [k for k, _ in self.pairs]


class Odd(float):
    """A float whose text in Python's form differs from ours (1e-07, 1e+16, ...)."""


B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

STRINGS = ["", "Ann", "小美", "guitar", "a\"b", "back\\slash", "tab\there", "line\nbreak", "\x01\x1f",
           "🎸 bass", "é", "\u2028", "/slash/", "x" * 40, "mixed 中文 and \"quotes\""]
ODD_FLOATS = [1e-07, 2.5e-05, 0.1, 1e16, 3.0e20, 0.3]


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def int_value(self, typ):
        lo, hi = INTS[typ]
        return self.rng.choice([lo, hi, lo + 1, hi - 1, self.rng.randint(lo, hi), self.rng.randint(lo, min(hi, 1000))])

    def float_value(self, typ):
        r = self.rng.random()
        if r < 0.15:
            return Odd(self.rng.choice(ODD_FLOATS))
        # Quarters below 10000 read and write alike in both forms and fit an f32.
        return self.rng.randint(-39999, 39999) / 4.0

    def string(self, cap=None):
        s = self.rng.choice(STRINGS)
        while cap is not None and escaped_size(s) > cap:
            s = s[:-1]
        return s

    def value(self, typ, depth, record=None, field=None):
        if typ in INTS:
            return self.int_value(typ)
        if typ in ("f32", "f64"):
            return self.float_value(typ)
        if typ == "f64?":
            return None if self.rng.random() < 0.3 else self.float_value("f64")
        if typ == "bool":
            return self.rng.random() < 0.5
        if typ == "str":
            return self.string(CLIPS.get((record, field)))
        if typ.startswith("enum:"):
            return self.rng.choice(ENUMS[typ[5:]][0])
        if typ.startswith("rec:"):
            return self.record(typ[4:], depth + 1)
        if typ.startswith("tup:"):
            return [self.value(t, depth + 1) for t in TUPLES[typ[4:]]]
        if typ.startswith("arr2:"):
            return [self.value(typ[5:], depth + 1) for _ in range(2)]
        if typ.startswith("list:"):
            n = self.rng.randint(0, 3 if depth < 2 else 1)
            return [self.value(typ[5:], depth + 1) for _ in range(n)]
        raise ValueError(typ)

    def record(self, name, depth):
        return self.fields(RECORDS[name], name, depth)

    def fields(self, fields, name, depth):
        out = {}
        for fname, typ, o, inn in fields:
            absent = self.rng.random() < 0.4
            if inn == "opt":
                out[fname] = None if absent else self.value(typ, depth, name, fname)
            elif o == T:
                out[fname] = not absent and self.rng.random() < 0.7
            elif o == Y:
                out[fname] = [] if absent else self.value(typ, depth, name, fname)
            elif o == Z:
                out[fname] = 0 if absent else self.value(typ, depth, name, fname)
            elif o.startswith("unless:"):
                out[fname] = o[7:] if absent else self.value(typ, depth, name, fname)
            else:
                out[fname] = self.value(typ, depth, name, fname)
        return out


def escaped_size(s):
    return len(json.dumps(s, ensure_ascii=False).encode("utf-8")) - 2


# --------------------------------------------------------------------------
# The writer: values to pairs, by the out marks.

def encode(typ, v):
    if typ.startswith("rec:"):
        return write_fields(RECORDS[typ[4:]], v)
    if typ.startswith("tup:"):
        return [encode(t, x) for t, x in zip(TUPLES[typ[4:]], v)]
    if typ.startswith("arr2:"):
        return [encode(typ[5:], x) for x in v]
    if typ.startswith("list:"):
        return [encode(typ[5:], x) for x in v]
    return v


def write_fields(fields, values):
    pairs = []
    for fname, typ, o, _ in fields:
        v = values[fname]
        if o == S and v is None:
            continue
        if o == T and not v:
            continue
        if o == Y and not v:
            continue
        if o == Z and v == 0:
            continue
        if o.startswith("unless:") and v == o[7:]:
            continue
        pairs.append((fname, None if v is None else encode(typ, v)))
    return Obj(pairs)


def plain(v):
    """Obj trees to dicts (for json.dumps)."""
    if isinstance(v, Obj):
        return {k: plain(x) for k, x in v.pairs}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, Odd):
        return float(v)
    return v


def has_odd(v):
    if isinstance(v, Obj):
        return any(has_odd(x) for _, x in v.pairs)
    if isinstance(v, list):
        return any(has_odd(x) for x in v)
    return isinstance(v, Odd)


def canonical_text(tag, body):
    return json.dumps(plain(Obj([("type", tag)] + body.pairs)), separators=(",", ":"), ensure_ascii=False)


# --------------------------------------------------------------------------
# Odd-order and broken variants of a written message.

class Dumper:
    def __init__(self, rng, spaced):
        self.rng = rng
        self.spaced = spaced

    def ws(self):
        if not self.spaced:
            return ""
        return self.rng.choice(["", "", " ", "\n", "\t", "\r\n  "])

    def dump(self, v):
        if isinstance(v, Obj):
            inner = ("," + self.ws()).join(
                self.ws() + json.dumps(k, ensure_ascii=False) + self.ws() + ":" + self.ws() + self.dump(x)
                for k, x in v.pairs)
            return "{" + inner + self.ws() + "}"
        if isinstance(v, list):
            return "[" + ("," + self.ws()).join(self.ws() + self.dump(x) for x in v) + self.ws() + "]"
        return json.dumps(float(v) if isinstance(v, Odd) else v, ensure_ascii=False)


UNKNOWN_NAMES = ["zz", "Type", "types", "extra", "ID", "x_1", "name2", "\u00e9", ""]


def random_json(rng, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.2:
        return Obj([(rng.choice(UNKNOWN_NAMES), random_json(rng, depth + 1)) for _ in range(rng.randint(0, 3))])
    if depth < 3 and r < 0.4:
        return [random_json(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return rng.choice([None, True, False, 0, -1, 3.5, 1e300, 2**64, "s", "", "\"x\""])


def walk(value, fields, visit, path=()):
    """Calls visit(obj, fields, path) for every object that a record schema
    describes, with nested records and tuples reached through their types."""
    if isinstance(value, Obj):
        visit(value, fields, path)
        by_name = {f[0]: f for f in fields}
        for k, x in value.pairs:
            if k in by_name:
                walk_typed(x, by_name[k][1], visit, path + (k,))


def walk_typed(x, typ, visit, path):
    if x is None:
        return
    if typ.startswith("rec:"):
        walk(x, RECORDS[typ[4:]], visit, path)
    elif typ.startswith("list:"):
        for i, e in enumerate(x):
            walk_typed(e, typ[5:], visit, path + (i,))
    elif typ.startswith("tup:") and isinstance(x, list):
        for i, (t, e) in enumerate(zip(TUPLES[typ[4:]], x)):
            walk_typed(e, t, visit, path + (i,))


def scramble(rng, obj, fields):
    """In place: shuffle members, add unknown ones, turn Fader arrays into
    objects, replace fallback enum names by unknown names."""

    def visit(o, flds, path):
        by_name = {f[0]: f for f in flds}
        for i, (k, x) in enumerate(o.pairs):
            f = by_name.get(k)
            if f is None:
                continue
            typ = f[1]
            if typ.startswith("enum:") and ENUMS[typ[5:]][1] == x and rng.random() < 0.5:
                o.pairs[i] = (k, rng.choice(["mystery", "Unknown", "WIRED", ""]))
            if typ == "list:tup:Fader":
                o.pairs[i] = (k, [Obj(rng.sample(list(zip(FADER_NAMES, e)), 4)) if rng.random() < 0.5 else e
                                  for e in x])
        for _ in range(rng.randint(0, 2)):
            name = rng.choice(UNKNOWN_NAMES)
            if name in by_name or (path == () and name == "type"):
                continue
            for _ in range(rng.randint(1, 2)):  # ignored names may repeat
                o.pairs.insert(rng.randint(0, len(o.pairs)), (name, random_json(rng)))
        rng.shuffle(o.pairs)

    walk(obj, fields, visit)


def normalize(v, fields):
    """What a conforming reader makes of a parsed text: unknown members dropped,
    defined ones once each (else None), in table order, absent ones by their in
    mark, fallback enums mapped. Works on the Obj trees of object_pairs_hook."""
    if not isinstance(v, Obj):
        return None
    names = v.names()
    out = {}
    for fname, typ, o, inn in fields:
        if names.count(fname) > 1:
            return None
        if fname not in names:
            out[fname] = {"req": "MISSING", "opt": None, "def": default_of(o)}[inn]
            if out[fname] == "MISSING":
                return None
            continue
        x = dict(v.pairs)[fname]
        out[fname] = norm_value(x, typ)
        if out[fname] == "BAD":
            return None
    return out


def default_of(o):
    if o == T:
        return False
    if o == Y:
        return []
    if o.startswith("unless:"):
        return o[7:]
    return 0


def norm_value(x, typ):
    if x is None:
        return None
    if typ.startswith("rec:"):
        r = normalize(x, RECORDS[typ[4:]])
        return "BAD" if r is None else r
    if typ == "tup:Fader" and isinstance(x, Obj):
        r = normalize(x, [(n, t, A, "req") for n, t in zip(FADER_NAMES, TUPLES["Fader"])])
        return "BAD" if r is None else [r[n] for n in FADER_NAMES]
    if typ.startswith("tup:") or typ.startswith("arr2:") or typ.startswith("list:"):
        if not isinstance(x, list):
            return "BAD"
        if typ.startswith("tup:"):
            items = TUPLES[typ[4:]]
            if len(x) != len(items):
                return "BAD"
            r = [norm_value(e, t) for e, t in zip(x, items)]
        else:
            inner = typ[5:]
            if typ.startswith("arr2:") and len(x) != 2:
                return "BAD"
            r = [norm_value(e, inner) for e in x]
        return "BAD" if "BAD" in r else r
    if typ.startswith("enum:"):
        names, fallback = ENUMS[typ[5:]]
        return x if x in names else fallback
    return x


def parse_pairs(text):
    return json.loads(text, object_pairs_hook=Obj)


# --------------------------------------------------------------------------
# Broken variants: each returns (description, text) or None.

def broken_variants(rng, tag, fields, body):
    out = []
    top = Obj([("type", tag)] + [(k, v) for k, v in body.pairs])

    def copy_tree(v):
        if isinstance(v, Obj):
            return Obj([(k, copy_tree(x)) for k, x in v.pairs])
        if isinstance(v, list):
            return [copy_tree(x) for x in v]
        return v

    def mutate(kind):
        tree = copy_tree(top)
        targets = []
        walk(tree, [("type", "str", A, "req")] + fields, lambda o, f, p: targets.append((o, f, p)))
        rng.shuffle(targets)
        for o, flds, path in targets:
            by_name = {f[0]: f for f in flds}
            present = [(i, k) for i, (k, _) in enumerate(o.pairs) if k in by_name]
            if kind == "missing":
                req = [(i, k) for i, k in present if by_name[k][3] == "req"]
                if req:
                    i, k = rng.choice(req)
                    del o.pairs[i]
                    return f"missing {path + (k,)}", tree
            elif kind == "duplicate" and present:
                i, k = rng.choice(present)
                o.pairs.insert(rng.randint(0, len(o.pairs)), (k, o.pairs[i][1]))
                return f"duplicate {path + (k,)}", tree
            elif kind in ("range", "fraction", "null"):
                cands = [(i, k) for i, k in present if by_name[k][1] in INTS and o.pairs[i][1] is not None]
                if kind == "null":
                    cands = [(i, k) for i, k in present if by_name[k][3] != "opt"]
                if cands:
                    i, k = rng.choice(cands)
                    typ = by_name[k][1]
                    if kind == "null":
                        bad = None
                    elif kind == "range":
                        lo, hi = INTS[typ]
                        bad = rng.choice([hi + 1, lo - 1, hi * 2 + 7])
                    else:
                        bad = rng.choice([float(o.pairs[i][1]), "1", True])
                    o.pairs[i] = (k, bad)
                    return f"{kind} {path + (k,)}", tree
            elif kind == "enum":
                cands = [(i, k) for i, k in present
                         if by_name[k][1].startswith("enum:") and ENUMS[by_name[k][1][5:]][1] is None]
                if cands:
                    i, k = rng.choice(cands)
                    o.pairs[i] = (k, rng.choice(["Up", "nowhere", "", "player "]))
                    return f"enum {path + (k,)}", tree
            elif kind == "tuple":
                cands = [(i, k) for i, k in present
                         if (by_name[k][1].startswith("list:tup:") and o.pairs[i][1])
                         or (by_name[k][1].startswith("arr2:") and o.pairs[i][1] is not None)]
                if cands:
                    i, k = rng.choice(cands)
                    arr = o.pairs[i][1]
                    if by_name[k][1].startswith("list:"):
                        arr = rng.choice(arr)
                    if rng.random() < 0.5:
                        arr.pop()
                    else:
                        arr.append(0)
                    return f"tuple {path + (k,)}", tree
        return None

    for kind in ["missing", "duplicate", "range", "fraction", "null", "enum", "tuple"]:
        r = mutate(kind)
        if r:
            out.append((r[0], Dumper(rng, rng.random() < 0.5).dump(r[1])))

    plain_body = Dumper(rng, False).dump(body)[1:-1]
    sep = "," if plain_body else ""
    out.append(("no type", "{" + plain_body + "}"))
    out.append(("type twice", '{"type":"%s"%s%s,"type":"%s"}' % (tag, sep, plain_body, tag)))
    index = [m[0] for m in MESSAGES].index(tag)
    out.append(("type not a string", '{"type":%d%s%s}' % (index, sep, plain_body)))
    out.append(("unknown type", '{"type":"%s"%s%s}' % (tag.upper(), sep, plain_body)))
    out.append(("trailing text", canonical_text(tag, body) + rng.choice([" x", "{}", ",", "\n]", " null"])))
    return out


# --------------------------------------------------------------------------

def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 2024
    rng = random.Random(seed)
    gen = Gen(rng)
    emit = lambda obj: print(json.dumps(obj, ensure_ascii=False))

    for entry in MESSAGES:
        tag = entry[0]
        fields, _ = message_fields(entry)
        for _ in range(14):
            values = gen.fields(fields, None, 0)
            body = write_fields(fields, values)
            canonical = canonical_text(tag, body)
            exact = not has_odd(body)
            expect = normalize(Obj([("type", tag)] + body.pairs), [("type", "str", A, "req")] + fields)
            assert expect is not None, canonical
            emit({"case": "read", "tag": tag, "input": canonical, "canonical": canonical, "exact": exact})

            for _ in range(2):
                tree = parse_pairs(canonical)
                scramble(rng, tree, [("type", "str", A, "req")] + fields)
                text = Dumper(rng, rng.random() < 0.6).dump(tree)
                # The variant, as Python's own parser sees it, is the same message.
                again = normalize(parse_pairs(text), [("type", "str", A, "req")] + fields)
                assert again == expect, (text, again, expect)
                emit({"case": "read", "tag": tag, "input": text, "canonical": canonical, "exact": exact})

            for what, text in broken_variants(rng, tag, fields, body):
                # Python's parser agrees that the variant breaks a rule: a defined
                # name repeated, a required member missing, a tuple of the wrong
                # length (normalize gives None for each).
                if what.split()[0] in ("missing", "duplicate", "tuple"):
                    assert normalize(parse_pairs(text), [("type", "str", A, "req")] + fields) is None, (what, text)
                elif what == "type twice":
                    assert parse_pairs(text).names().count("type") == 2, text
                emit({"case": "reject", "tag": tag, "why": what, "input": text})

    for _ in range(200):
        raw = bytes(rng.getrandbits(8) for _ in range(16))
        short = base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
        emit({"case": "short_id", "input": short, "output": str(uuid.UUID(bytes=raw))})
        # Stray bits in the last character: base64 decoders take them, ours must not.
        last = B64URL.index(short[21])
        stray = short[:21] + B64URL[(last & ~15) | rng.randint(1, 15)]
        assert base64.urlsafe_b64decode(stray + "==")  # Python decodes it all the same
        emit({"case": "short_id", "input": stray, "output": stray})
        for bad in (short[:10] + "+" + short[11:], short[:5] + "/" + short[6:], short[:21], short + "A",
                    short[:20] + "=="):
            emit({"case": "short_id", "input": bad, "output": bad})


def collect_objects(v):
    found = []

    def rec(x):
        if isinstance(x, Obj):
            found.append(x)
            for _, e in x.pairs:
                rec(e)
        elif isinstance(x, list):
            for e in x:
                rec(e)

    rec(v)
    return found


if __name__ == "__main__":
    main()
