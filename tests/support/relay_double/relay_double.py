#!/usr/bin/env python3
"""A stand-in for a room's relay, for tests.

It reads and writes relay datagrams with its own code (Python's struct and the
cryptography package), so that the program's packet code is checked against an
independent reading of the format rather than against itself.

Interface: one JSON object per line on standard input, one JSON object per line on
standard output, in order. Bytes travel as lower-case hex. Every reply has "ok";
a refused request has "ok": false and "error" with the reason.

Commands ("cmd"):
  open_join        key, datagram            -> cookie, ticket, json
  open_child_join  parent_key, datagram     -> cookie, parent_key_id, child_kind,
                                               child_id, child_key, json
  open             key, datagram            -> kind, key_id, seq, body; for audio also
                                               word, codec, stereo, length, frame_counter,
                                               sender_clock, payload; for control json
  cookie           cookie                   -> datagram (kind 4, 18 bytes)
  join_accepted    key, key_id              -> datagram (kind 3, sequence 0, sealed)
  key_ack          key_id                   -> datagram (kind 5, 6 bytes)
  notice           [kind]                   -> datagram (4 bytes, kind 7 when not given)
  seal             key, key_id, seq, kind, body
                                            -> datagram sealed as the relay seals
  relay_audio      key, key_id, seq, clock, frames, [cut]
                                            -> datagram: an audio body of member frames;
                                               each frame {word, counter, source, payload,
                                               [skip]}; cut drops bytes off the body's end
                                               before sealing (a frame running past it)
  derive_child_key parent_key, child_id, child_kind -> key
  forget_opened                             -> forgotten: the sequences and join bodies
                                               remembered so far (tests that share one
                                               double under one test key start afresh)
  udp_open         [host]                   -> port: binds the double's UDP socket (127.0.0.1
                                               unless host is given), so it can act as the
                                               relay address of a session under test
  send             datagram, port, [host]   -> sent: sends the bytes from that socket to
                                               host (127.0.0.1) and port
  udp_recv         [timeout_ms]             -> datagram, port: the next datagram that reached
                                               that socket (waits up to timeout_ms, 1000 when
                                               not given), or "ok": false on timeout
  quit                                      -> (ends the program)

Autonomous relay (on the socket of udp_open): it answers joins and reads the
controls of the members it accepted by itself, on a thread of its own.
  mint_ticket      expires_ms, [code], [length], [policy], [why], [ignore], [room, name, [account],
                   [host], [capacity], [closes_at_ms]]
                                            -> ticket, key (hex), ticket_b64, key_b64: a ticket
                                               (expiry at bytes 19-26, code at 27-32, random
                                               elsewhere, 40 bytes unless length is given) with a
                                               fresh key, answered by policy: "accept" (default),
                                               "challenge" (a cookie first; the next join must
                                               carry it and the same sealed body), "refuse" {why},
                                               "closed" {why, default listen_stopped}; the first
                                               `ignore` joins get no answer. With `room`, the member
                                               it admits plays in that running room (below) as
                                               `name`; `host` makes it the room's host, and
                                               capacity (default 8) and closes_at_ms (wall clock,
                                               none: no remaining time) are the room's, as the
                                               service wrote them into the ticket
  auto                                      -> starts answering
  joins                                     -> joins: [{ticket, size, cookie, json, answered}]
  child_joins                               -> child_joins: [{parent_key_id, child_kind, cookie,
                                               json, key_id}]: every child join read, and the
                                               key id it was given (null: its parent is unknown)
  members                                   -> members: [{key_id, port, seq, controls, leaves,
                                               parent_key_id, child_kind, room, id, name, echo,
                                               resent, pgm, frames_in, frames_out, at}]
                                               (frames_in: audio frames the member sent in its
                                               room; frames_out: other members' frames relayed
                                               to it; at: the member's last place, or null)
                                               (parent_key_id and child_kind null for a member that
                                               joined with a ticket; room and id null outside a room)
  set_seq          key_id, seq              -> the next sequence sealed for that member
  send_control     key_id, json             -> sent: a control sealed under the member's key
  send_state       key_id, you, [capacity], [members], [roster], [hidden], [live], [mixer],
                   [foh], [mix], [host]     -> sent: the room's "state" message to that member,
                                               written in the record's field order: capacity 8,
                                               an idle metronome, roster 0 and the members'
                                               presences ([{id, [at]}], the member alone when not
                                               given) unless given; live {stream, [paused],
                                               [audience]}, mixer, foh and mix {epoch, seq} as
                                               the broadcast's assignment
  forget_keys      [key_id]                 -> every member forgotten, or only that one: their
                                               datagrams then get a kind 5 notice with their key id
  shared_pgm       room                     -> pgm, v, owner_key_id, seeks: the room's shared
                                               backing track as last synchronised, its version,
                                               the owner's key id, and every seek request passed
                                               on to the owner (below)
  audio            key_id                   -> audio: [{frame_counter, codec, stereo, payload}], the
                                               member's latest audio datagrams (at most 4096), in
                                               arrival order; emptied by the reading

  impair           key_id, [drop], [delay_ms], [jitter_ms], [reorder], [seed]
                                            -> {}: from now on the audio datagrams sent to that
                                               member are dropped with share `drop`, held back
                                               delay_ms plus up to jitter_ms (uniform, but never
                                               ahead of the datagram before it), and with
                                               share `reorder` held back a further 4 ms so the next
                                               ones overtake them; seeded (default 1), so a run is
                                               repeatable. All zero: sent at once again
  impaired         key_id                   -> sent, dropped, reordered: the audio datagrams counted
                                               for that member since its impair
  rooms                                     -> rooms: {room: {people, host}}: the running rooms,
                                               their members (track links not counted) and
                                               their host's id (null when not there)
  remove           room, account            -> removed: the members of the running room with
                                               that account leave it (the service took their
                                               leave), as their own "leave" would
  kick             room, account            -> kicked: the members of the running room with
                                               that account get "kicked" and leave it (the
                                               service took their host's request)
  close_room       room, [why]              -> sent: every member of the running room gets
                                               "closed" {why, default "host"} and leaves it; a
                                               later join with a ticket of that room gets
                                               "closed" too
  broadcast        room, [live], [mixer], [foh], [mix]
                                            -> sent: the running room's broadcast assignment (as
                                               in send_state; a field not given is cleared) is
                                               set, and every member of the room gets its "state"
                                               at once; every later state of the room carries it

Running room (members admitted with a ticket that names a room): the relay gives
each member an id (1, 2, ... per room, in order of admission) and then
  - relays every audio frame a member sends to the room's other members, one
    relay audio body per frame (its clock, then the frame's length word, counter,
    the sender's id as source and four skipped bytes, then the payload), and back
    to the sender itself with the own-stream bit (bit 13 of the length word) set
    while the sender's presence (its join body, then its last ping) says "echo";
  - sends every member "roster" (all members' ids and names, a new version each
    time) and then its "state" (you, the host's id, the capacity and remaining
    seconds of its ticket, the roster version, the members' presences,
    the broadcast assignment of the command "broadcast") whenever a member is admitted or leaves (its first "leave");
  - passes a member's "move" {at} on to the room's other members as "moved"
    {id, at} and keeps the place, which every later state carries in that
    member's presence {id, at}; the `at` of its join body and of its pings is
    kept the same way, told to no one; a place that is not a spot (x and y 0
    to 255, d "up", "down", "left" or "right") is dropped;
  - passes a member's "emote" {kind} on to the room's other members as
    "emoted" {id, kind}, not back to the sender; a kind that is not a text is
    dropped (the engines read an unknown one as no emote);
  - answers "ping" with "pong" ({t, hold_us 0, members []}), and sends the roster
    and the state again to a member whose ping says it has not seen the current
    roster version (roster_seen), as the echo of the version is for (counted as
    "resent" in members);
  - keeps the room's shared backing track: "take_pgm" makes the sender its owner
    (a previous owner gets "pgm_taken" {by}); the owner's "pgm_update" becomes
    the room's track, sent to every member as "pgm_sync" {v, pgm, seek null, ack:
    the update's seek_ack}; a room without an owner (after a restart) takes the
    first update of a member whose track plays as its take; a member's
    "seek_pgm" for the current owner and song
    goes to the owner alone as "pgm_sync" with seek {song_id, request, [seconds],
    [playing]} (the requester's number kept, so the owner's seek_ack acknowledges
    it to the requester); the track ends when its owner leaves;
  - takes a backing-track child link (child kind 1) whose ping names its owner
    (pgm {track "music", of: the owner's id}) into the owner's room as a member
    of its own (roster entry {id, name: the track's title, pgm}); its audio frames
    go to the room's members other than the owner, with its id as source. Child
    links get no roster, state or audio themselves.
Members of no room are left to the commands above, as before.

With --log FILE the double writes one line per join it admits or refuses, per
leave and per room it closes to that file (a developer's reading of why a join
failed).

Child joins (kind 6) under the key id of a member are accepted by themselves: the
child key is derived from that member's key, the join body must open with it, and
the child becomes a member of its own with the next key id (a repeat of the same
join gets the same key id). A child join naming an unknown parent gets no answer.

The double remembers, per key, every sequence number it opened and every join body
it saw: a sequence opened again with other bytes, or a second, different join body
under one key, is refused as "nonce reused"; an audio or control datagram seen
before is refused as "replay" (a join may be repeated unchanged).
"""

import base64
import collections
import hashlib
import heapq
import hmac
import os
import random
import socket
import json
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"TV"
VERSION = 6
HEADER = struct.Struct("<2sBBHI")  # magic, version, kind, key id, sequence
TAG = 16
CHILD_LABEL = b"tovalune child"  # shared with the program; 14 bytes
assert len(CHILD_LABEL) == 14

AUDIO, CONTROL, JOIN, JOIN_ACCEPTED, COOKIE, KEY_ACK, CHILD_JOIN = range(7)
CHILD_MUSIC = 1  # the child kind of a backing-track link
FROM_APP, FROM_RELAY = 0, 1


class Refused(Exception):
    pass


def nonce(direction, seq):
    return bytes([direction]) + bytes(7) + struct.pack("<I", seq)


def header(kind, key_id, seq):
    return HEADER.pack(MAGIC, VERSION, kind, key_id, seq)


def read_header(d):
    if len(d) < HEADER.size:
        raise Refused("short")
    magic, version, kind, key_id, seq = HEADER.unpack_from(d)
    if magic != MAGIC or version != VERSION or kind > 6:
        raise Refused("bad header")
    return kind, key_id, seq


def child_key(parent_key, child_id, child_kind):
    # HKDF-SHA256 written out: extract with the child id as salt, one expand block.
    prk = hmac.new(child_id, parent_key, hashlib.sha256).digest()
    return hmac.new(prk, CHILD_LABEL + bytes([child_kind]) + b"\x01", hashlib.sha256).digest()


class Relay:
    def __init__(self):
        self.opened = {}  # (key, seq) -> datagram bytes
        self.joins = {}   # key -> sealed join body
        self.udp = None   # the socket of udp_open
        self.auto = None  # the autonomous relay on it
        self.log_file = None  # --log

    def _remember(self, table, where, sealed, repeats_allowed=False):
        seen = table.get(where)
        if seen is None:
            table[where] = sealed
        elif seen != sealed:
            raise Refused("nonce reused")
        elif not repeats_allowed:
            raise Refused("replay")

    def _open(self, key, nonce_bytes, ad, sealed):
        try:
            return ChaCha20Poly1305(key).decrypt(nonce_bytes, sealed, ad)
        except InvalidTag:
            raise Refused("bad tag")

    def open_join(self, key, d):
        kind, key_id, seq = read_header(d)
        if kind != JOIN or key_id != 0 or seq != 0 or len(d) < 20 + TAG:
            raise Refused("not a join")
        (cookie,) = struct.unpack_from("<Q", d, 10)
        (n,) = struct.unpack_from("<H", d, 18)
        if 20 + n + TAG > len(d):
            raise Refused("ticket runs past the end")
        ticket = d[20:20 + n]
        sealed = d[20 + n:]
        text = self._open(key, bytes(12), d[:10] + d[18:20 + n], sealed)
        self._remember(self.joins, key, sealed, repeats_allowed=True)
        return {"cookie": cookie, "ticket": ticket.hex(), "json": text.decode()}

    def open_child_join(self, parent_key, d):
        kind, key_id, seq = read_header(d)
        if kind != CHILD_JOIN or key_id != 0 or seq != 0 or len(d) < 37 + TAG:
            raise Refused("not a child join")
        cookie, parent_key_id, child_kind = struct.unpack_from("<QHB", d, 10)
        child_id = d[21:37]
        key = child_key(parent_key, child_id, child_kind)
        text = self._open(key, bytes(12), d[:10] + d[18:37], d[37:])
        self._remember(self.joins, key, d[37:], repeats_allowed=True)
        return {"cookie": cookie, "parent_key_id": parent_key_id, "child_kind": child_kind,
                "child_id": child_id.hex(), "child_key": key.hex(), "json": text.decode()}

    def open(self, key, d):
        kind, key_id, seq = read_header(d)
        if kind not in (AUDIO, CONTROL) or len(d) < HEADER.size + TAG:
            raise Refused("not audio or control")
        body = self._open(key, nonce(FROM_APP, seq), d[:10], d[10:])
        self._remember(self.opened, (key, seq), d)
        out = {"kind": kind, "key_id": key_id, "seq": seq, "body": body.hex()}
        if kind == CONTROL:
            out["json"] = body.decode()
        else:
            if len(body) < 10:
                raise Refused("audio body too short")
            word, counter, clock = struct.unpack_from("<HII", body)
            payload = body[10:]
            out.update(word=word, length=word & 0x3FF, codec=(word >> 10) & 3, stereo=bool(word & 0x1000),
                       frame_counter=counter, sender_clock=clock, payload=payload.hex())
            if out["length"] != len(payload):
                raise Refused("length word disagrees with the payload")
        return out


class AutoRelay:
    """The relay's own answers, on the udp_open socket. Every field is guarded by
    `lock`; the answering thread and the commands share them."""

    def __init__(self, udp):
        self.udp = udp
        self.lock = threading.Lock()
        self.tickets = {}   # ticket bytes -> policy record
        self.members = {}   # key id -> member record
        self.joins = []
        self.child_joins = []
        self.next_key_id = 0x0101
        self.thread = None
        self.rooms = {}     # room name -> {"next_id", "roster_v", "members": [key ids in admission order]}
        self.outbox = []    # (datagram, address, key id, is audio) to send after the answer, in order
        self.impairs = {}   # key id -> impairment record
        self.later = []     # heap of (due, order, datagram, address): held-back datagrams
        self.later_order = 0
        self.later_ready = threading.Condition(self.lock)
        self.later_thread = None
        self.closed_rooms = {}  # room name -> why: closed by close_room
        self.log_file = None

    def log(self, text):
        """One line of the double's log (under the lock, or before the thread runs)."""
        if self.log_file is not None:
            self.log_file.write(time.strftime("%H:%M:%S ") + text + "\n")
            self.log_file.flush()

    def mint(self, req):
        key = os.urandom(32)
        length = req.get("length", 40)
        if length < 33:
            raise Refused("a ticket holds at least 33 bytes")
        code = req.get("code", "ABC123").encode()
        ticket = os.urandom(19) + struct.pack("<Q", req["expires_ms"]) + code[:6].ljust(6, b"A")
        ticket += os.urandom(length - len(ticket))
        with self.lock:
            self.tickets[ticket] = {"key": key, "policy": req.get("policy", "accept"), "why": req.get("why"),
                                    "ignore": req.get("ignore", 0), "cookie": None, "body": None,
                                    "accepted": None, "seq": 1, "room": req.get("room"),
                                    "name": req.get("name", ""), "account": req.get("account"),
                                    "host": req.get("host") is True, "capacity": req.get("capacity", 8),
                                    "closes_at_ms": req.get("closes_at_ms")}
        return {"ticket": ticket.hex(), "key": key.hex(), "ticket_b64": base64.b64encode(ticket).decode(),
                "key_b64": base64.b64encode(key).decode()}

    def start(self):
        if self.thread is None:
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()
        return {}

    def run(self):
        while True:
            try:
                data, sender = self.udp.recvfrom(65536)
            except OSError:
                return
            # The answer goes out under the lock, as a relay answers before it
            # sends the new member anything: once "members" lists a member, its
            # acceptance is ahead of whatever a command sends it.
            with self.lock:
                self.outbox = []
                try:
                    reply = self.answer(data, sender)
                except (Refused, InvalidTag, ValueError, struct.error, UnicodeDecodeError):
                    reply = None  # what a relay cannot read it drops
                if reply is not None:
                    try:
                        self.udp.sendto(reply, sender)
                    except OSError:
                        pass
                for datagram, address, key_id, audio in self.outbox:
                    self.send_out(datagram, address, key_id, audio)
                self.outbox = []

    def send_out(self, datagram, address, key_id, audio):
        """Sends now, or through the member's impairment (audio only). Under the lock."""
        impair = self.impairs.get(key_id) if audio else None
        if impair is not None:
            impair["sent"] += 1
            rng = impair["rng"]
            if rng.random() < impair["drop"]:
                impair["dropped"] += 1
                return
            hold = impair["delay_ms"] + rng.uniform(0.0, impair["jitter_ms"])
            # Jitter as a queue on the way makes it: a datagram waits at least as
            # long as the one ahead of it, so only the reordered ones overtake.
            due = max(time.monotonic() + hold / 1000.0, impair["last_due"])
            impair["last_due"] = due
            if rng.random() < impair["reorder"]:
                impair["reordered"] += 1
                due += 0.004  # three frames of 64 samples overtake it
            if due > time.monotonic():
                self.later_order += 1
                heapq.heappush(self.later, (due, self.later_order, datagram, address))
                self.later_ready.notify()
                return
        try:
            self.udp.sendto(datagram, address)
        except OSError:
            pass

    def send_later(self):
        with self.lock:
            while True:
                now = time.monotonic()
                while self.later and self.later[0][0] <= now:
                    _, _, datagram, address = heapq.heappop(self.later)
                    try:
                        self.udp.sendto(datagram, address)
                    except OSError:
                        pass
                self.later_ready.wait(timeout=(self.later[0][0] - now) if self.later else None)

    def queue(self, member, key_id, kind, body, audio=False):
        """Seals `body` for `member` with its next sequence and queues it behind the answer."""
        seq = member["seq"]
        member["seq"] += 1
        self.outbox.append((seal(member["key"], kind, key_id, seq, body), member["sender"], key_id, audio))

    # The running room.

    def room_of(self, member):
        return self.rooms.get(member.get("room"))

    def admit_to_room(self, key_id, ticket):
        room = self.rooms.setdefault(ticket["room"], {"next_id": 1, "roster_v": 0, "members": []})
        room["capacity"] = ticket["capacity"]
        room["closes_at_ms"] = ticket["closes_at_ms"]
        member = self.members[key_id]
        member.update(room=ticket["room"], id=room["next_id"], name=ticket["name"], account=ticket["account"])
        if ticket["host"]:
            room["host_key"] = key_id
        room["next_id"] += 1
        room["members"].append(key_id)
        self.announce(room)
        if room.get("pgm") is not None:
            self.sync_pgm(room, only=key_id)

    def leave_room(self, key_id):
        member = self.members[key_id]
        room = self.room_of(member)
        if room is None or key_id not in room["members"]:
            return
        room["members"].remove(key_id)
        self.log("%s left room %s" % (member.get("name") or "?", member.get("room")))
        # The member's source links go with it, and so does the track it owned.
        for k in [k for k in room["members"] if self.members[k].get("parent_key_id") == key_id]:
            room["members"].remove(k)
        if room.get("pgm_owner") == key_id:
            room["pgm_owner"], room["pgm"], room["pgm_seek"] = None, None, None
            self.sync_pgm(room)
        self.announce(room)

    def announce(self, room):
        """The room changed: every member gets the new roster, then its state."""
        room["roster_v"] += 1
        present = [self.members[k] for k in room["members"]]
        roster = [roster_entry(m) for m in present]
        roster_text = json.dumps({"type": "roster", "v": room["roster_v"], "part": 0, "of": 1, "members": roster},
                                 separators=(",", ":"))
        for k in room["members"]:
            if not is_child(self.members[k]):
                self.tell(room, k, roster_text)

    def tell(self, room, key_id, roster_text=None):
        """Sends one member the room's current roster, then its state."""
        present = [self.members[k] for k in room["members"]]
        if roster_text is None:
            roster = [roster_entry(m) for m in present]
            roster_text = json.dumps({"type": "roster", "v": room["roster_v"], "part": 0, "of": 1,
                                      "members": roster}, separators=(",", ":"))
        m = self.members[key_id]
        self.queue(m, key_id, CONTROL, roster_text.encode())
        self.queue(m, key_id, CONTROL, self.room_state_text(room, key_id).encode())

    def room_state_text(self, room, key_id):
        """One member's "state" of the running room, with the room's broadcast assignment."""
        req = {"you": self.members[key_id]["id"], "roster": room["roster_v"],
               "members": [presence_of(self.members[k]) for k in room["members"]]}
        if "capacity" in room:
            req["capacity"] = room["capacity"]
        host = room.get("host_key")
        if host is not None and host in room["members"]:
            req["host"] = self.members[host]["id"]
        if room.get("closes_at_ms") is not None:
            req["remaining_s"] = max(0, (room["closes_at_ms"] - int(time.time() * 1000)) // 1000)
        req.update(room.get("broadcast", {}))
        return self.state_text(req)

    def relay_frame(self, key_id, member, body):
        room = self.room_of(member)
        if room is None or key_id not in room["members"]:
            return
        word, counter, _ = struct.unpack_from("<HII", body)
        payload = body[10:]
        clock = int(time.monotonic() * 1e6) & 0xFFFFFFFF
        plain = word & 0x1FFF  # what the relay says of the frame is its own to set
        child = is_child(member)
        member["frames_in"] = member.get("frames_in", 0) + 1
        for k in room["members"]:
            other = self.members[k]
            if is_child(other) or (child and k == member["parent_key_id"]):
                continue  # a link carrying a source hears nothing; an owner plays its own track
            if k == key_id and not member.get("echo"):
                continue
            frame_word = plain | 0x2000 if k == key_id else plain
            if k != key_id:
                other["frames_out"] = other.get("frames_out", 0) + 1
            frame = struct.pack("<IHIHI", clock, frame_word, counter, member["id"], 0) + payload
            self.queue(other, k, AUDIO, frame, audio=True)

    def move(self, key_id, member, at):
        """A member's new place: kept for the room's states and told to the others."""
        room = self.room_of(member)
        if room is None or key_id not in room["members"] or not is_spot(at):
            return
        member["at"] = spot_of(at)
        text = json.dumps({"type": "moved", "id": member["id"], "at": member["at"]}, separators=(",", ":")).encode()
        for k in room["members"]:
            if k != key_id and not is_child(self.members[k]):
                self.queue(self.members[k], k, CONTROL, text)

    def emote(self, key_id, member, kind):
        """A member's emote: told to the others in the room, never back to the sender."""
        room = self.room_of(member)
        if room is None or key_id not in room["members"] or not isinstance(kind, str):
            return
        text = json.dumps({"type": "emoted", "id": member["id"], "kind": kind}, separators=(",", ":")).encode()
        for k in room["members"]:
            if k != key_id and not is_child(self.members[k]):
                self.queue(self.members[k], k, CONTROL, text)

    # The shared backing track.

    def child_control(self, key_id, member, message):
        """A control on a child link: its ping places a backing track, and is answered."""
        if message.get("type") != "ping":
            return
        if member.get("child_kind") == CHILD_MUSIC:
            self.place_track(key_id, message.get("pgm"))
        if self.room_of(member) is not None:
            pong = {"type": "pong", "t": message.get("t", 0), "hold_us": 0, "members": []}
            self.queue(member, key_id, CONTROL, json.dumps(pong, separators=(",", ":")).encode())

    def place_track(self, key_id, pgm):
        """Takes a backing-track child link into its owner's room once its ping names the owner."""
        member = self.members[key_id]
        parent = self.members.get(member["parent_key_id"])
        if parent is None or not isinstance(pgm, dict) or pgm.get("track") != "music":
            return
        room = self.room_of(parent)
        if room is None or key_id in room["members"] or parent["id"] != pgm.get("of"):
            return  # "of" is 0 until the owner has its room state
        title = (room.get("pgm") or {}).get("music") or "music"
        member.update(room=parent["room"], id=room["next_id"], name=title, account=None,
                      pgm={"track": "music", "of": parent["id"]})
        room["next_id"] += 1
        room["members"].append(key_id)
        self.announce(room)

    def shared_pgm_control(self, key_id, member, message):
        room = self.room_of(member)
        if room is None or key_id not in room["members"]:
            return
        kind = message["type"]
        if kind == "take_pgm":
            before = room.get("pgm_owner")
            if before is not None and before != key_id and before in self.members:
                taken = {"type": "pgm_taken", "by": member["id"]}
                self.queue(self.members[before], before, CONTROL, json.dumps(taken, separators=(",", ":")).encode())
            room["pgm_owner"] = key_id
        elif kind == "pgm_update":
            pgm = message.get("pgm")
            if room.get("pgm_owner") is None and isinstance(pgm, dict) and pgm.get("playing") is True:
                # A room without a track (a restarted relay) gets it back from
                # the member still playing one into it.
                room["pgm_owner"] = key_id
            if room.get("pgm_owner") != key_id:
                return  # only the owner speaks for the track
            if isinstance(pgm, dict):
                pgm = dict(pgm, owner=member["id"])
            room["pgm"] = pgm if isinstance(pgm, dict) else None
            room["pgm_ack"] = message.get("seek_ack")
            seek = room.get("pgm_seek")
            if seek is not None and seek["request"] == room["pgm_ack"]:
                room["pgm_seek"] = None
            self.sync_pgm(room)
        elif kind == "seek_pgm":
            pgm, owner = room.get("pgm"), room.get("pgm_owner")
            if pgm is None or owner not in self.members or message.get("owner") != pgm["owner"] \
                    or message.get("song_id") != pgm["song_id"] or not isinstance(message.get("request"), int):
                return  # for a track the room no longer has
            seek = {"song_id": message["song_id"], "request": message["request"]}
            for field in ("seconds", "playing"):
                if message.get(field) is not None:
                    seek[field] = message[field]
            room["pgm_seek"] = seek
            room.setdefault("seeks", []).append(seek)
            self.sync_pgm(room, only=owner, seek=seek)

    def sync_pgm(self, room, only=None, seek=None):
        """Sends "pgm_sync" (a new version) to every member of the room, or to `only`."""
        room["pgm_v"] = room.get("pgm_v", 0) + 1
        text = json.dumps({"type": "pgm_sync", "v": room["pgm_v"], "pgm": room.get("pgm"), "seek": seek,
                           "ack": room.get("pgm_ack")}, separators=(",", ":")).encode()
        for k in room["members"]:
            m = self.members[k]
            if not is_child(m) and (only is None or k == only):
                self.queue(m, k, CONTROL, text)

    def answer(self, d, sender):
        kind, key_id, seq = read_header(d)
        if kind == JOIN:
            return self.answer_join(d, sender)
        if kind == CHILD_JOIN:
            return self.answer_child_join(d, sender)
        if kind in (AUDIO, CONTROL):
            member = self.members.get(key_id)
            if member is None:
                # Restarted, or never seen: the member must check in again.
                return header(KEY_ACK, key_id, 0)[:6]
            body = ChaCha20Poly1305(member["key"]).decrypt(nonce(FROM_APP, seq), d[10:], d[:10])
            if kind == AUDIO and len(body) >= 10:
                word, counter, _ = struct.unpack_from("<HII", body)
                member.setdefault("audio", collections.deque(maxlen=4096)).append(
                    {"frame_counter": counter, "codec": (word >> 10) & 3, "stereo": bool(word & 0x1000),
                     "payload": body[10:10 + (word & 0x3FF)].hex()})
                self.relay_frame(key_id, member, body)
            if kind == CONTROL:
                text = body.decode()
                member["controls"].append(text)
                message = json.loads(text)
                if not isinstance(message, dict):
                    return None
                if is_child(member):
                    self.child_control(key_id, member, message)
                    return None
                if message.get("type") in ("take_pgm", "pgm_update", "seek_pgm"):
                    self.shared_pgm_control(key_id, member, message)
                if message.get("type") == "move":
                    self.move(key_id, member, message.get("at"))
                if message.get("type") == "emote":
                    self.emote(key_id, member, message.get("kind"))
                if message.get("type") == "leave":
                    member["leaves"] += 1
                    self.leave_room(key_id)
                room = self.room_of(member)
                if message.get("type") == "ping" and room is not None:
                    member["echo"] = message.get("echo") is True
                    if is_spot(message.get("at")):
                        member["at"] = spot_of(message["at"])
                    pong = {"type": "pong", "t": message.get("t", 0), "hold_us": 0, "members": []}
                    self.queue(member, key_id, CONTROL, json.dumps(pong, separators=(",", ":")).encode())
                    if key_id in room["members"] and message.get("roster_seen") != room["roster_v"]:
                        # The member missed the last roster (lost on the way): again, with the state.
                        member["resent"] = member.get("resent", 0) + 1
                        self.tell(room, key_id)
        return None

    def answer_join(self, d, sender):
        (cookie,) = struct.unpack_from("<Q", d, 10)
        (n,) = struct.unpack_from("<H", d, 18)
        ticket, body = d[20:20 + n], d[20 + n:]
        t = self.tickets.get(ticket)
        record = {"ticket": ticket.hex(), "size": len(d), "cookie": cookie, "json": None, "answered": False}
        self.joins.append(record)
        if t is None:
            self.log("join from %s:%d with a ticket this relay never issued: no answer" % sender[:2])
            return None
        record["json"] = ChaCha20Poly1305(t["key"]).decrypt(bytes(12), body, d[:10] + d[18:20 + n]).decode()
        if t["ignore"] > 0:
            t["ignore"] -= 1
            return None
        record["answered"] = True
        if t["policy"] == "challenge" and (t["cookie"] is None or cookie != t["cookie"] or body != t["body"]):
            if t["cookie"] is None:
                t["cookie"], t["body"] = struct.unpack("<Q", os.urandom(8))[0], body
            return header(COOKIE, 0, 0) + struct.pack("<Q", t["cookie"])
        closed_why = self.closed_rooms.get(t["room"]) if t["room"] is not None else None
        if t["policy"] in ("refuse", "closed") or closed_why is not None:
            if closed_why is not None:
                text = {"type": "closed", "why": closed_why}
            else:
                text = {"type": "refused" if t["policy"] == "refuse" else "closed",
                        "why": t["why"] or ("full" if t["policy"] == "refuse" else "listen_stopped")}
            self.log("join of %s to room %s answered %s (%s)" % (t["name"] or "?", t["room"], text["type"],
                                                                 text["why"]))
            t["seq"] += 1
            return seal(t["key"], CONTROL, 0, t["seq"] - 1, json.dumps(text).encode())
        if t["accepted"] is None:
            t["accepted"] = self.next_key_id
            self.next_key_id += 1
            try:
                presence = json.loads(record["json"])
            except ValueError:
                presence = {}
            self.members[t["accepted"]] = {"key": t["key"], "sender": sender, "seq": 1, "controls": [],
                                           "leaves": 0,
                                           "echo": isinstance(presence, dict) and presence.get("echo") is True}
            if isinstance(presence, dict) and is_spot(presence.get("at")):
                self.members[t["accepted"]]["at"] = spot_of(presence["at"])
            if t["room"] is not None:
                # Behind the acceptance, which the answer sends first.
                self.admit_to_room(t["accepted"], t)
                self.log("%s joined room %s as member %d (key id %d)%s" % (
                    t["name"] or "?", t["room"], self.members[t["accepted"]]["id"], t["accepted"],
                    ", its host" if t["host"] else ""))
        return seal(t["key"], JOIN_ACCEPTED, t["accepted"], 0, struct.pack("<H", t["accepted"]))

    def answer_child_join(self, d, sender):
        if len(d) < 37 + TAG:
            return None
        cookie, parent_key_id, child_kind = struct.unpack_from("<QHB", d, 10)
        child_id, body = d[21:37], d[37:]
        record = {"parent_key_id": parent_key_id, "child_kind": child_kind, "cookie": cookie, "json": None,
                  "key_id": None}
        self.child_joins.append(record)
        parent = self.members.get(parent_key_id)
        if parent is None:
            return None
        key = child_key(parent["key"], child_id, child_kind)
        record["json"] = ChaCha20Poly1305(key).decrypt(bytes(12), body, d[:10] + d[18:37]).decode()
        key_id = next((k for k, m in self.members.items() if m["key"] == key), None)
        if key_id is None:
            key_id = self.next_key_id
            self.next_key_id += 1
            self.members[key_id] = {"key": key, "sender": sender, "seq": 1, "controls": [], "leaves": 0,
                                    "parent_key_id": parent_key_id, "child_kind": child_kind}
        record["key_id"] = key_id
        if child_kind == CHILD_MUSIC:
            try:
                presence = json.loads(record["json"])
            except ValueError:
                presence = None
            if isinstance(presence, dict):
                # Behind the acceptance, which the answer sends first.
                self.place_track(key_id, presence.get("pgm"))
        return seal(key, JOIN_ACCEPTED, key_id, 0, struct.pack("<H", key_id))

    def state_text(self, req):
        """The "state" message, its fields in the record's order."""
        you = req["you"]
        state = {"type": "state", "you": you}
        if "host" in req:
            state["host"] = req["host"]
        state["capacity"] = req.get("capacity", 8)
        if req.get("remaining_s") is not None:
            state["remaining_s"] = req["remaining_s"]
        state["metronome"] = {"on": False, "bpm": 120.0, "subdivision": 1, "beats": 4, "accents": 0, "restart": 0}
        state["roster"] = req.get("roster", 0)
        state["members"] = req.get("members", [{"id": you}])
        if req.get("hidden"):
            state["hidden"] = True
        if "live" in req:
            live = req["live"]
            state["live"] = {"stream": live["stream"]}
            if live.get("paused"):
                state["live"]["paused"] = True
            state["live"]["audience"] = live.get("audience", 0)
        for name in ("mixer", "foh"):
            if name in req:
                state[name] = req[name]
        if "mix" in req:
            state["mix"] = {"epoch": req["mix"]["epoch"], "seq": req["mix"]["seq"]}
        return json.dumps(state, separators=(",", ":"))

    def command(self, cmd, req):
        with self.lock:
            if cmd == "joins":
                return {"joins": list(self.joins)}
            if cmd == "child_joins":
                return {"child_joins": list(self.child_joins)}
            if cmd == "members":
                return {"members": [{"key_id": k, "port": m["sender"][1], "seq": m["seq"],
                                     "controls": list(m["controls"]), "leaves": m["leaves"],
                                     "parent_key_id": m.get("parent_key_id"), "child_kind": m.get("child_kind"),
                                     "room": m.get("room"), "id": m.get("id"), "name": m.get("name"),
                                     "echo": m.get("echo", False), "resent": m.get("resent", 0),
                                     "pgm": m.get("pgm"), "frames_in": m.get("frames_in", 0),
                                     "frames_out": m.get("frames_out", 0), "at": m.get("at")}
                                    for k, m in sorted(self.members.items())]}
            if cmd == "forget_keys":
                if "key_id" in req:
                    if self.members.pop(req["key_id"], None) is None:
                        raise Refused("no such member")
                    for room in self.rooms.values():
                        if req["key_id"] in room["members"]:
                            room["members"].remove(req["key_id"])
                else:
                    # A restart: the rooms start over with the members' next joins.
                    self.members.clear()
                    self.rooms.clear()
                    self.impairs.clear()
                return {}
            if cmd == "impair":
                if req["key_id"] not in self.members:
                    raise Refused("no such member")
                record = {k: float(req.get(k, 0)) for k in ("drop", "delay_ms", "jitter_ms", "reorder")}
                if not any(record.values()):
                    self.impairs.pop(req["key_id"], None)
                    return {}
                record.update(rng=random.Random(req.get("seed", 1)), sent=0, dropped=0, reordered=0, last_due=0.0)
                self.impairs[req["key_id"]] = record
                if self.later_thread is None:
                    self.later_thread = threading.Thread(target=self.send_later, daemon=True)
                    self.later_thread.start()
                return {}
            if cmd == "shared_pgm":
                room = self.rooms.get(req["room"])
                if room is None:
                    raise Refused("no such room")
                return {"pgm": room.get("pgm"), "v": room.get("pgm_v", 0), "owner_key_id": room.get("pgm_owner"),
                        "seeks": list(room.get("seeks", []))}
            if cmd == "rooms":
                out = {}
                for name, room in self.rooms.items():
                    people = [k for k in room["members"] if not is_child(self.members[k])]
                    host = room.get("host_key")
                    out[name] = {"people": len(people),
                                 "host": self.members[host]["id"] if host in room["members"] else None}
                return {"rooms": out}
            if cmd == "remove":
                room = self.rooms.get(req["room"])
                gone = [k for k in (room["members"] if room else [])
                        if self.members[k].get("account") == req["account"] and not is_child(self.members[k])]
                for k in gone:
                    self.leave_room(k)
                for datagram, address, key_id, audio in self.outbox:
                    self.send_out(datagram, address, key_id, audio)
                self.outbox = []
                return {"removed": len(gone)}
            if cmd == "kick":
                room = self.rooms.get(req["room"])
                gone = [k for k in (room["members"] if room else [])
                        if self.members[k].get("account") == req["account"] and not is_child(self.members[k])]
                text = json.dumps({"type": "kicked"}, separators=(",", ":")).encode()
                for k in gone:
                    m = self.members[k]
                    seq = m["seq"]
                    m["seq"] += 1
                    try:
                        self.udp.sendto(seal(m["key"], CONTROL, k, seq, text), m["sender"])
                    except OSError:
                        pass
                    self.leave_room(k)
                for datagram, address, key_id, audio in self.outbox:
                    self.send_out(datagram, address, key_id, audio)
                self.outbox = []
                self.log("room %s: %d members kicked" % (req["room"], len(gone)))
                return {"kicked": len(gone)}
            if cmd == "close_room":
                why = req.get("why", "host")
                self.closed_rooms[req["room"]] = why
                room = self.rooms.pop(req["room"], None)
                sent = 0
                if room is not None:
                    text = json.dumps({"type": "closed", "why": why}, separators=(",", ":")).encode()
                    for k in room["members"]:
                        m = self.members[k]
                        if is_child(m):
                            continue
                        seq = m["seq"]
                        m["seq"] += 1
                        try:
                            self.udp.sendto(seal(m["key"], CONTROL, k, seq, text), m["sender"])
                            sent += 1
                        except OSError:
                            pass
                self.log("room %s closed (%s): %d members told" % (req["room"], why, sent))
                return {"sent": sent}
            if cmd == "broadcast":
                room = self.rooms.get(req["room"])
                if room is None:
                    raise Refused("no such room")
                room["broadcast"] = {k: req[k] for k in ("live", "mixer", "foh", "mix") if k in req}
                sent = 0
                for k in room["members"]:
                    m = self.members[k]
                    if is_child(m):
                        continue  # a track's link gets no state
                    seq = m["seq"]
                    m["seq"] += 1
                    datagram = seal(m["key"], CONTROL, k, seq, self.room_state_text(room, k).encode())
                    try:
                        self.udp.sendto(datagram, m["sender"])
                        sent += 1
                    except OSError:
                        pass
                return {"sent": sent}
            if cmd == "impaired":
                record = self.impairs.get(req["key_id"])
                if record is None:
                    raise Refused("not impaired")
                return {k: record[k] for k in ("sent", "dropped", "reordered")}
            member = self.members.get(req.get("key_id"))
            if member is None:
                raise Refused("no such member")
            if cmd == "audio":
                audio = member.pop("audio", [])
                return {"audio": list(audio)}
            if cmd == "set_seq":
                member["seq"] = req["seq"]
                return {}
            if cmd in ("send_control", "send_state"):
                text = req["json"] if cmd == "send_control" else self.state_text(req)
                seq = member["seq"]
                member["seq"] += 1
                datagram = seal(member["key"], CONTROL, req["key_id"], seq, text.encode())
                return {"sent": self.udp.sendto(datagram, member["sender"])}
        raise Refused("unknown command")


def is_child(member):
    return member.get("parent_key_id") is not None


def is_spot(at):
    """Whether `at` is a place in a room: whole x and y of one byte each and a facing."""
    if not isinstance(at, dict):
        return False
    whole = [at.get(k) for k in ("x", "y")]
    if not all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in whole):
        return False
    return at.get("d") in ("up", "down", "left", "right")


def spot_of(at):
    return {"x": at["x"], "y": at["y"], "d": at["d"]}


def presence_of(m):
    """A member's presence in the room's state: its id, and its place once known."""
    presence = {"id": m["id"]}
    if m.get("at") is not None:
        presence["at"] = m["at"]
    return presence


def roster_entry(m):
    entry = {"id": m["id"], "name": m["name"]}
    if m.get("account"):
        entry["account"] = m["account"]
    if m.get("pgm"):
        entry["pgm"] = m["pgm"]
    return entry


def seal(key, kind, key_id, seq, body):
    h = header(kind, key_id, seq)
    return h + ChaCha20Poly1305(key).encrypt(nonce(FROM_RELAY, seq), body, h)


def relay_audio_body(clock, frames, cut=0):
    body = struct.pack("<I", clock)
    for f in frames:
        payload = bytes.fromhex(f.get("payload", ""))
        body += struct.pack("<HIHI", f["word"], f.get("counter", 0), f["source"], f.get("skip", 0xA5A5A5A5))
        body += payload
    return body[:len(body) - cut] if cut else body


def handle(relay, req):
    cmd = req.get("cmd")
    h = lambda name: bytes.fromhex(req[name])
    if cmd == "open_join":
        return relay.open_join(h("key"), h("datagram"))
    if cmd == "open_child_join":
        return relay.open_child_join(h("parent_key"), h("datagram"))
    if cmd == "open":
        return relay.open(h("key"), h("datagram"))
    if cmd == "forget_opened":
        relay.opened.clear()
        relay.joins.clear()
        return {"forgotten": True}
    if cmd == "cookie":
        return {"datagram": (header(COOKIE, 0, 0) + struct.pack("<Q", req["cookie"])).hex()}
    if cmd == "join_accepted":
        return {"datagram": seal(h("key"), JOIN_ACCEPTED, req["key_id"], 0, struct.pack("<H", req["key_id"])).hex()}
    if cmd == "key_ack":
        return {"datagram": header(KEY_ACK, req["key_id"], 0)[:6].hex()}
    if cmd == "notice":
        return {"datagram": (MAGIC + bytes([0xFF, req.get("kind", 7)])).hex()}
    if cmd == "seal":
        return {"datagram": seal(h("key"), req["kind"], req["key_id"], req["seq"], h("body")).hex()}
    if cmd == "relay_audio":
        body = relay_audio_body(req["clock"], req["frames"], req.get("cut", 0))
        return {"datagram": seal(h("key"), AUDIO, req["key_id"], req["seq"], body).hex()}
    if cmd == "udp_open":
        host = req.get("host", "127.0.0.1")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        relay.udp = socket.socket(family, socket.SOCK_DGRAM)
        relay.udp.bind((host, 0))
        return {"port": relay.udp.getsockname()[1]}
    if cmd == "send":
        if relay.udp is None:
            raise Refused("udp_open first")
        return {"sent": relay.udp.sendto(h("datagram"), (req.get("host", "127.0.0.1"), req["port"]))}
    if cmd == "udp_recv":
        if relay.udp is None:
            raise Refused("udp_open first")
        relay.udp.settimeout(req.get("timeout_ms", 1000) / 1000.0)
        try:
            data, sender = relay.udp.recvfrom(65536)
        except socket.timeout:
            raise Refused("nothing received")
        return {"datagram": data.hex(), "port": sender[1]}
    if cmd in ("mint_ticket", "auto", "joins", "child_joins", "members", "set_seq", "send_control", "send_state",
               "forget_keys", "audio", "impair", "impaired", "shared_pgm", "broadcast", "rooms", "close_room", "remove",
               "kick"):
        if relay.udp is None:
            raise Refused("udp_open first")
        if relay.auto is None:
            relay.auto = AutoRelay(relay.udp)
            relay.auto.log_file = relay.log_file
        if cmd == "mint_ticket":
            return relay.auto.mint(req)
        if cmd == "auto":
            return relay.auto.start()
        return relay.auto.command(cmd, req)
    if cmd == "derive_child_key":
        return {"key": child_key(h("parent_key"), h("child_id"), req["child_kind"]).hex()}
    raise Refused("unknown command")


def main():
    relay = Relay()
    if len(sys.argv) == 3 and sys.argv[1] == "--log":
        relay.log_file = open(sys.argv[2], "a", encoding="utf-8")
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
            if req.get("cmd") == "quit":
                break
            reply = {"ok": True, **handle(relay, req)}
        except Refused as e:
            reply = {"ok": False, "error": str(e)}
        except (KeyError, ValueError, TypeError, struct.error) as e:
            reply = {"ok": False, "error": "bad request: %s" % e}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
