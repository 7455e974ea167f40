#!/usr/bin/env python3
"""Soaks a real ffsrvice as outside clients would, and checks its tables afterwards.

Usage: server_soak.py [--bin FOLDER] [--workers N] [--waves N] [--wave-seconds S]
                      [--server-kills WAVES] [--big BYTES] [--keep FOLDER]

The clients speak the protocol as docs/protocol.md describes it, and nothing else: they share no
code with client/ or protocol/. The script starts ffsrvice (from --bin, build/bin by default) on a
free port with a state folder and data root of its own, makes three tables from a dictionary
stream it writes itself (docs/ff2-format.md), and runs --workers client processes against them:
probes, record counts, row windows, inserts with and without BLOBs, deletes, record reads checked
against what was written, copies, packs, table deletes and alias changes. Each wave it kills a few
clients with SIGKILL, whatever they are doing, and starts new ones in their place; beside them run
clients that send garbage, that connect and say nothing or half a Hello, and that ask for large
replies and stop reading. A prober asks for the server's time over a standing and over a fresh
connection all along. At the waves named by --server-kills the server itself is killed (SIGKILL;
SIGTERM at the last of them) and started again.

Every client logs each insert and delete before it sends it and again once the server has
answered, so afterwards the tables can be held against what the clients know they wrote: every
answered insert is there at its reference number unless its delete was answered, no answered
delete is there, nothing is there that no client sent, and no key is there twice. Then the
server is stopped and every table file is checked with ff2_check.py.

It prints the server's threads, file descriptors and resident memory after each wave, and again
once every client has gone. Exit code 0 when the tables agree with the logs and check clean, the
prober was always answered while the server ran, no client met an answer it did not expect, and
the server, once its clients have gone, holds no session, database or cursor; 1 otherwise.
Standard library only.
"""

import argparse
import hashlib
import hmac
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------------------------------------
# The protocol, from docs/protocol.md

MAGIC = b"HLF2"
K_HELLO, K_OK, K_ERROR, K_PROGRESS, K_CHALLENGE = 1, 100, 101, 102, 103
VERSION = 2


class ServerError(Exception):
    """An Error frame: the server's message."""


class Body:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("reply body too short")
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def u8(self): return self.take(1)[0]
    def u16(self): return struct.unpack("<H", self.take(2))[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def i32(self): return struct.unpack("<i", self.take(4))[0]
    def i64(self): return struct.unpack("<q", self.take(8))[0]
    def f64(self): return struct.unpack("<d", self.take(8))[0]
    def blob(self): return bytes(self.take(self.u32()))
    # Field texts are the table's bytes as stored: read leniently.
    def str(self): return self.blob().decode("utf-8", "replace")
    def strlist(self): return [self.str() for _ in range(self.u32())]

    def boolean(self):
        v = self.u8()
        if v > 1:
            raise ValueError("bad boolean")
        return bool(v)

    def value(self):
        tag = self.u8()
        if tag == 0: return None
        if tag == 1: return self.i64()
        if tag == 2: return self.f64()
        if tag == 3: return self.str()
        if tag == 4: return self.blob()
        if tag == 5: return ("datetime", self.i64())
        if tag == 6: return ("blob not loaded", self.u32())
        raise ValueError("bad value tag %d" % tag)

    def end(self):
        if self.at != len(self.data):
            raise ValueError("bytes left over in a reply")


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def i64(v): return struct.pack("<q", v)
def boolean(v): return bytes([1 if v else 0])
def blob(b): return u32(len(b)) + bytes(b)
def text(t): return blob(t.encode("utf-8"))


def value(v):
    if v is None: return b"\0"
    if isinstance(v, (bool, int)): return b"\1" + i64(int(v))
    if isinstance(v, float): return b"\2" + struct.pack("<d", v)
    if isinstance(v, str): return b"\3" + text(v)
    if isinstance(v, (bytes, bytearray)): return b"\4" + blob(v)
    if isinstance(v, tuple) and v[0] == "datetime": return b"\5" + i64(v[1])
    raise TypeError(v)


def frame(kind, request_id, body=b""):
    return MAGIC + u32(6 + len(body)) + u16(kind) + u32(request_id) + body


class Connection:
    """One connection past the handshake; each call sends a request and waits for its reply."""

    def __init__(self, port, key, client_name="soak", timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.request_id = 0
        kind, _, body = self.read_frame()
        if kind == K_ERROR:
            raise ServerError(Body(body).str())
        if kind != K_CHALLENGE:
            raise ValueError("the server began with kind %d" % kind)
        challenge = Body(body)
        challenge.u16()
        server_nonce = challenge.blob()
        challenge.end()
        client_nonce = os.urandom(32)
        proof = hmac.new(key, b"HLF2 client proof" + server_nonce + client_nonce, hashlib.sha256).digest()
        reply = self.call(K_HELLO, u16(VERSION) + text(client_name) + text("") + blob(client_nonce) + blob(proof))
        self.server_name, server_proof = reply.str(), reply.blob()
        reply.end()
        want = hmac.new(key, b"HLF2 server proof" + server_nonce + client_nonce, hashlib.sha256).digest()
        if not hmac.compare_digest(want, server_proof):
            raise ServerError("the server did not prove that it knows the server key.")

    def recv_exact(self, n):
        out = bytearray()
        while len(out) < n:
            part = self.sock.recv(n - len(out))
            if not part:
                raise ConnectionError("the server closed the connection")
            out += part
        return bytes(out)

    def read_frame(self):
        head = self.recv_exact(14)
        if head[:4] != MAGIC:
            raise ValueError("a frame without the magic")
        n, kind, request_id = struct.unpack("<IHI", head[4:])
        return kind, request_id, self.recv_exact(n - 6)

    def send(self, kind, body=b""):
        self.request_id = (self.request_id + 1) & 0xFFFFFFFF
        self.sock.sendall(frame(kind, self.request_id, body))
        return self.request_id

    def call(self, kind, body=b""):
        sent = self.send(kind, body)
        while True:
            reply_kind, request_id, reply = self.read_frame()
            if request_id != sent:
                raise ValueError("a frame for request %d while %d waits" % (request_id, sent))
            if reply_kind == K_PROGRESS:
                continue
            if reply_kind == K_ERROR:
                raise ServerError(Body(reply).str())
            if reply_kind != K_OK:
                raise ValueError("a reply of kind %d" % reply_kind)
            return Body(reply)

    def close(self):
        self.sock.close()

    def _done(self, body, read=None):
        result = read(body) if read else None
        body.end()
        return result

    def server_datetime(self): return self._done(self.call(2), Body.i64)

    def server_statistics(self):
        b = self.call(3)
        names = ["clients", "sessions", "databases", "openTables", "openCursors"]
        stats = {"state": b.str(), **{n: b.u32() for n in names}}
        stats.update(memoryUsed=b.u64(), memoryLimit=b.u64(), upTime=b.u64())
        b.end()
        return stats

    def open_session(self, name): return self._done(self.call(10, text(name)), Body.u32)
    def is_alias(self, alias): return self._done(self.call(12, text(alias)), Body.boolean)
    def add_alias(self, alias, path): self._done(self.call(14, text(alias) + text(path)))
    def modify_alias(self, alias, new, path): self._done(self.call(15, text(alias) + text(new) + text(path)))
    def delete_alias(self, alias): self._done(self.call(16, text(alias)))
    def alias_table_names(self, alias): return self._done(self.call(18, text(alias)), Body.strlist)
    def rebuild_status(self, rebuild):
        b = self.call(20, u32(rebuild))
        status = (b.boolean(), b.i32(), b.i32(), b.str())
        b.end()
        return status
    def open_database(self, session, alias): return self._done(self.call(30, u32(session) + text(alias)), Body.u32)
    def table_names(self, database): return self._done(self.call(32, u32(database)), Body.strlist)
    def create_table(self, database, name, overwrite, dictionary):
        self._done(self.call(33, u32(database) + text(name) + boolean(overwrite) + blob(dictionary)))
    def pack_table(self, database, name): return self._done(self.call(34, u32(database) + text(name)), Body.u32)
    def delete_table(self, database, name): self._done(self.call(35, u32(database) + text(name)))
    def open_table(self, database, name, read_only):
        b = self.call(40, u32(database) + text(name) + boolean(read_only))
        cursor = b.u32()
        b.blob()
        b.end()
        return cursor
    def close_table(self, cursor): self._done(self.call(41, u32(cursor)))
    def record_count(self, cursor): return self._done(self.call(42, u32(cursor)), Body.i64)
    def copy_records(self, destination, source, blobs):
        return self._done(self.call(43, u32(destination) + u32(source) + boolean(blobs)), Body.i64)
    def read_rows(self, cursor, start, count):
        b = self.call(44, u32(cursor) + i64(start) + u32(count))
        rows = [(b.u64(), b.strlist()) for _ in range(b.u32())]
        b.end()
        return rows
    def insert_record(self, cursor, values):
        body = u32(cursor) + u32(len(values)) + b"".join(value(v) for v in values)
        return self._done(self.call(45, body), Body.u64)
    def delete_record(self, cursor, ref): self._done(self.call(46, u32(cursor) + u64(ref)))
    def read_record(self, cursor, ref):
        b = self.call(47, u32(cursor) + u64(ref))
        values = [b.value() for _ in range(b.u32())]
        b.end()
        return values


# ---------------------------------------------------------------------------------------------
# The soak's tables

ALIAS = "Soak"
TABLES = ["soakA", "soakB", "soakC"]
COPY_NAMES = 20   # copies, packs and table deletes share these names between clients
ALIAS_NAMES = 30  # the aliases that clients add, change and delete


def dictionary_stream(block_size=4096):
    """A dictionary stream as docs/ff2-format.md lays it out: tag Text(40) required, worker
    Int32, seq Int64, at DateTime, note Blob, n AutoInc; a unique index on tag, one with
    duplicates on worker."""
    fields = [("tag", 8, 40, 1, 40), ("worker", 2, 0, 0, 4), ("seq", 3, 0, 0, 8), ("at", 7, 0, 0, 8),
              ("note", 18, 0, 0, 8), ("n", 4, 0, 0, 4)]
    offset = (len(fields) + 7) // 8
    out = b""
    for name, kind, size, required, width in fields:
        out += u16(len(name)) + name.encode() + struct.pack("<HIBI", kind, size, required, offset)
        offset += width

    def index(name, duplicates, numbers):
        key_length = sum(1 + fields[i][4] for i in numbers) if numbers else 8
        return (u16(len(name)) + name.encode() + struct.pack("<BHH", duplicates, key_length, len(numbers)) +
                b"".join(u16(i) for i in numbers))

    indexes = index("Sequential Access Index", 0, []) + index("ByTag", 0, [0]) + index("ByWorker", 1, [1])
    return b"DCT1" + struct.pack("<IIIH", block_size, 1, offset, len(fields)) + out + u16(3) + indexes


# Messages a sound server gives for what clients of the soak do to each other's tables.
EXPECTED_REFUSALS = ("is in use.", "is being packed.", "does not exist.", "No such file", "already exists.")


def expected(error):
    return any(part in str(error) for part in EXPECTED_REFUSALS)


# ---------------------------------------------------------------------------------------------
# A client process

def worker(args):
    """One client: a loop of random requests until it is killed. Inserts and deletes are logged
    before they are sent ("I", "d") and once answered ("C", "D")."""
    log_fd = os.open(os.path.join(args.logs, "w%d.log" % args.id), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def log(*parts):
        os.write(log_fd, (" ".join(str(p) for p in parts) + "\n").encode())

    key = open(args.key, "rb").read()
    rnd = random.Random(args.id * 7919 + os.getpid())
    seq = 0
    mine = {}  # ref -> (table, tag, note), inserted by this client and not deleted
    ops = ["probe", "count", "rows", "insert", "delete", "read", "copy", "names", "stats", "pack", "drop", "alias"]
    weights = [20, 10, 10, 30, 8, 8, 2, 4, 3, 1, 1, 2]
    while True:
        try:
            c = Connection(args.port, key, "soak%d" % args.id)
            db = c.open_database(c.open_session("s%d" % args.id), ALIAS)
            cursors = {t: c.open_table(db, t, False) for t in TABLES}
            read_only = c.open_table(db, TABLES[0], True)
            while True:
                op = rnd.choices(ops, weights)[0]
                table = rnd.choice(TABLES)
                if op == "probe":
                    c.server_datetime()
                elif op == "count":
                    assert c.record_count(rnd.choice([cursors[table], read_only])) >= 0
                elif op == "rows":
                    n = c.record_count(cursors[table])
                    for _, texts in c.read_rows(cursors[table], rnd.randint(0, n), rnd.choice([1, 50, 1000])):
                        assert len(texts) == 6, texts
                elif op == "insert":
                    seq += 1
                    tag = "w%d-%d" % (args.id, seq)
                    note = os.urandom(rnd.choice([0, 10, 3000, args.big])) if rnd.random() < 0.5 else None
                    log("I", table, tag)
                    ref = c.insert_record(cursors[table], [tag, args.id, seq, ("datetime", int(time.time() * 1000)), note, None])
                    log("C", table, tag, ref)
                    mine[ref] = (table, tag, note)
                elif op == "delete" and mine:
                    ref = rnd.choice(list(mine))
                    table, tag, _ = mine.pop(ref)
                    log("d", table, tag, ref)
                    c.delete_record(cursors[table], ref)
                    log("D", table, tag, ref)
                elif op == "read" and mine:
                    ref = rnd.choice(list(mine))
                    table, tag, note = mine[ref]
                    got = c.read_record(cursors[table], ref)
                    assert got[0] == tag and got[1] == args.id and got[4] == note, ("read back", tag, got[:3])
                elif op == "copy":
                    name = "copy_%d" % (args.id % COPY_NAMES)
                    try:
                        c.create_table(db, name, True, dictionary_stream())
                        destination = c.open_table(db, name, False)
                    except ServerError as e:
                        if not expected(e): raise
                        continue
                    # Another client may copy into the same table meanwhile (both created it before
                    # either opened it): its records may be there too, and its keys refuse ours.
                    try:
                        n = c.copy_records(destination, cursors[table], rnd.random() < 0.8)
                        assert c.record_count(destination) >= n
                    except ServerError as e:
                        if "Key violation" not in str(e): raise
                    c.close_table(destination)
                elif op == "names":
                    c.alias_table_names(ALIAS)
                elif op == "stats":
                    c.server_statistics()
                elif op in ("pack", "drop"):
                    name = "copy_%d" % (args.id % COPY_NAMES)
                    try:
                        if op == "drop":
                            c.delete_table(db, name)
                        else:
                            rebuild = c.pack_table(db, name)
                            while True:
                                finished, _, code, message = c.rebuild_status(rebuild)
                                if finished: break
                                time.sleep(0.05)
                            assert code == 0, (code, message)
                    except ServerError as e:
                        if not expected(e): raise
                elif op == "alias":
                    alias = "soak%d" % (args.id % ALIAS_NAMES)
                    folder = os.path.join(args.data, alias)
                    try:
                        r = rnd.random()
                        if r < 0.4: c.add_alias(alias, folder)
                        elif r < 0.7: c.modify_alias(alias, alias, folder + "x")
                        else: c.delete_alias(alias)
                    except ServerError as e:
                        if not expected(e): raise
        except (OSError, ConnectionError):
            # The server went away (killed by the soak): its next start is waited for.
            log("X")
            time.sleep(0.3)


# ---------------------------------------------------------------------------------------------
# Clients that misbehave, in threads of the driver

def garbage(port, key):
    kind = random.choice(["noise", "magic", "length", "first", "hello", "trickle", "after", "second"])
    try:
        if kind in ("after", "second"):
            c = Connection(port, key, "garbage")
            s = c.sock
            s.sendall(frame(45, 9, os.urandom(random.randint(0, 300))) if kind == "after" else frame(K_HELLO, 9, os.urandom(40)))
        else:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            if kind == "noise": s.sendall(os.urandom(random.randint(1, 5000)))
            elif kind == "magic": s.sendall(b"XXXX" + os.urandom(20))
            elif kind == "length": s.sendall(MAGIC + u32(0xFFFFFFF0) + os.urandom(10))
            elif kind == "first": s.sendall(frame(2, 5))
            elif kind == "hello": s.sendall(frame(K_HELLO, 1, os.urandom(60)))
            elif kind == "trickle":
                for byte in frame(K_HELLO, 1, u16(VERSION) + os.urandom(30)):
                    s.sendall(bytes([byte]))
                    time.sleep(0.05)
        s.settimeout(30)
        while s.recv(4096):
            pass
        s.close()
    except (OSError, ServerError, ValueError):
        pass


def half_open(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if random.random() < 0.5:
            s.sendall(frame(K_HELLO, 1)[:random.randint(1, 13)])
        time.sleep(random.uniform(1, 20))
        s.close()
    except OSError:
        pass


def stop_reading(port, key, stalled):
    """Asks for many large replies and reads none of them; closed by the driver later."""
    try:
        c = Connection(port, key, "stalled")
        cursor = c.open_table(c.open_database(c.open_session("stalled"), ALIAS), random.choice(TABLES), True)
        for i in range(20):
            c.sock.sendall(frame(44, 1000 + i, u32(cursor) + i64(0) + u32(1000)))
        stalled.append(c)
    except (OSError, ServerError, ValueError):
        pass


# ---------------------------------------------------------------------------------------------
# The driver

def free_port():
    while True:
        port = random.randint(20000, 32000)
        try:
            with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("0.0.0.0", port))
                u.bind(("0.0.0.0", port))
                return port
        except OSError:
            continue


def figures(pid):
    """Threads, file descriptors and resident KB of a process."""
    rss = next(int(line.split()[1]) for line in open("/proc/%d/status" % pid) if line.startswith("VmRSS:"))
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)), rss


def verify(port, key, logs):
    """The tables against the clients' logs; answers the faults found."""
    answered, uncertain, deleted = {}, set(), set()
    for name in os.listdir(logs):
        if not name.endswith(".log"):
            continue
        for line in open(os.path.join(logs, name)):
            p = line.split()
            if p[0] == "I": uncertain.add(p[2])
            elif p[0] == "C": uncertain.discard(p[2]); answered[p[2]] = (p[1], int(p[3]))
            elif p[0] == "d": answered.pop(p[2], None); uncertain.add(p[2])
            elif p[0] == "D": uncertain.discard(p[2]); deleted.add(p[2])
    c = Connection(port, key, "verify")
    db = c.open_database(c.open_session("verify"), ALIAS)
    faults, present = [], {}
    for table in TABLES:
        cursor = c.open_table(db, table, True)
        count, rows = c.record_count(cursor), []
        while True:
            part = c.read_rows(cursor, len(rows), 1000)
            if not part: break
            rows += part
        if count != len(rows):
            faults.append("%s: RecordCount %d, but %d rows" % (table, count, len(rows)))
        for ref, texts in rows:
            if texts[0] in present: faults.append("%s: %s twice" % (table, texts[0]))
            present[texts[0]] = (table, ref)
        print("%s: %d records" % (table, count))
    c.close()
    for tag, where in answered.items():
        if present.get(tag) != where:
            faults.append("answered insert %s at %s: found %s" % (tag, where, present.get(tag)))
    for tag in present:
        if tag in deleted: faults.append("answered delete of %s, but it is there" % tag)
        elif tag not in answered and tag not in uncertain: faults.append("%s: no client sent it" % tag)
    print("inserts answered and kept %d, cut short by a kill %d, deletes answered %d, records %d" %
          (len(answered), len(uncertain), len(deleted), len(present)))
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"), help="folder of ffsrvice")
    ap.add_argument("--workers", type=int, default=50, help="clients at any time (50)")
    ap.add_argument("--waves", type=int, default=20, help="waves of kills (20)")
    ap.add_argument("--wave-seconds", type=float, default=5, help="length of a wave (5)")
    ap.add_argument("--server-kills", default="6,12,18", help="waves after which the server is killed (6,12,18)")
    ap.add_argument("--big", type=int, default=200000, help="bytes of the largest BLOB inserted (200000)")
    ap.add_argument("--keep", help="work in this folder and keep it (default: a temporary one, removed)")
    # A client process: started by the driver.
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--id", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--key", help=argparse.SUPPRESS)
    ap.add_argument("--logs", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return 0

    root = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="soak-")
    state, data, logs = (os.path.join(root, p) for p in ("state", "Hourloom/Data", "logs"))
    tables = os.path.join(data, "soak")
    for folder in (state, tables, logs):
        os.makedirs(folder, exist_ok=True)
    port = free_port()
    env = dict(os.environ, HOURLOOM_APPDATA=root, HOURLOOM_SERVER_STATE=state, HOURLOOM_PORT=str(port),
               HOURLOOM_SCM="local")
    with open(os.path.join(state, "ffsrvice.ini"), "w") as f:
        f.write("[Server]\nHeartbeatMs=200\n")
    key_file = os.path.join(state, "ffsrvice.key")
    server = None
    server_out = open(os.path.join(root, "server.out"), "a")

    def start_server():
        nonlocal server
        server = subprocess.Popen([os.path.join(args.bin, "ffsrvice"), "--state", state, "--port", str(port)],
                                  env=env, stdout=server_out, stderr=subprocess.STDOUT)
        while True:
            try:
                c = Connection(port, open(key_file, "rb").read(), "start")
                c.close()
                return
            except (OSError, ServerError, ValueError):
                if server.poll() is not None:
                    raise RuntimeError("ffsrvice ended at its start; see " + server_out.name)
                time.sleep(0.1)

    start_server()
    key = open(key_file, "rb").read()
    c = Connection(port, key, "setup")
    session = c.open_session("setup")
    if not c.is_alias(ALIAS):
        c.add_alias(ALIAS, tables)
    db = c.open_database(session, ALIAS)
    for table in TABLES:
        if table.lower() not in (t.lower() for t in c.table_names(db)):
            c.create_table(db, table, False, dictionary_stream())
    c.close()
    base = figures(server.pid)

    probe = {"answered": 0, "failed": [], "paused": False}

    def prober():
        standing = None
        while True:
            if probe["paused"]:
                standing = None
                time.sleep(0.1)
                continue
            try:
                standing = standing or Connection(port, key, "prober")
                standing.server_datetime()
                fresh = Connection(port, key, "prober")
                fresh.server_datetime()
                fresh.close()
                probe["answered"] += 1
            except (OSError, ServerError, ValueError) as e:
                if not probe["paused"]:
                    probe["failed"].append("%s %r" % (time.strftime("%H:%M:%S"), e))
                standing = None
            time.sleep(0.1)

    threading.Thread(target=prober, daemon=True).start()
    clients, next_id, kills, stalled = {}, 1, 0, []
    # The threads that open a stalled connection: one still on its way adds its connection after
    # the driver closed the others, so each is waited for before the stalled ones are closed.
    stallers = []

    def close_stalled():
        while stallers:
            stallers.pop().join()
        for c in stalled:
            c.close()
        stalled.clear()

    def start_client():
        nonlocal next_id
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--id", str(next_id), "--port", str(port),
                   "--key", key_file, "--logs", logs, "--data", data, "--big", str(args.big)]
        clients[next_id] = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                            stderr=open(os.path.join(logs, "w%d.err" % next_id), "w"))
        next_id += 1

    for _ in range(args.workers):
        start_client()
    server_kills = sorted(int(w) for w in args.server_kills.split(",") if w)
    print("base: threads %d, descriptors %d, resident %d KB" % base)
    print("wave  threads  descriptors  resident-KB  probes  clients-killed")
    for wave in range(1, args.waves + 1):
        end = time.time() + args.wave_seconds
        while time.time() < end:
            time.sleep(random.uniform(0.05, 0.4))
            for victim in random.sample(list(clients), k=random.randint(1, 4)):
                clients.pop(victim).kill()
                kills += 1
                start_client()
            for _ in range(random.randint(0, 3)):
                threading.Thread(target=garbage, args=(port, key), daemon=True).start()
            if random.random() < 0.3:
                threading.Thread(target=half_open, args=(port,), daemon=True).start()
            if random.random() < 0.2:
                stallers.append(threading.Thread(target=stop_reading, args=(port, key, stalled), daemon=True))
                stallers[-1].start()
        while len(stalled) > 2:
            stalled.pop(0).close()
        stallers[:] = [t for t in stallers if t.is_alive()]
        if wave in server_kills:
            probe["paused"] = True
            how = signal.SIGTERM if wave == server_kills[-1] else signal.SIGKILL
            server.send_signal(how)
            server.wait()
            print("server stopped by %s (exit %s), started again" % (how.name, server.returncode))
            close_stalled()
            start_server()
            probe["paused"] = False
        print("%4d  %7d  %11d  %11d  %6d  %14d" % ((wave,) + figures(server.pid) + (probe["answered"], kills)), flush=True)

    for client in clients.values():
        client.kill()
        client.wait()
    close_stalled()
    probe["paused"] = True
    faults = []
    # Once the clients have gone, their connections go too (a silent one within the Hello's wait).
    time.sleep(12)
    c = Connection(port, key, "stats")
    stats = c.server_statistics()
    c.close()
    after = figures(server.pid)
    print("after the clients: threads %d, descriptors %d, resident %d KB" % after)
    print("server statistics: clients %(clients)d, sessions %(sessions)d, databases %(databases)d, "
          "open tables %(openTables)d, cursors %(openCursors)d" % stats)
    if stats["sessions"] or stats["databases"] or stats["openCursors"]:
        faults.append("the server holds sessions, databases or cursors of clients that have gone")
    faults += ["probe not answered: " + f for f in probe["failed"]]
    for name in sorted(os.listdir(logs)):
        if name.endswith(".err") and os.path.getsize(os.path.join(logs, name)):
            faults.append("client %s met an answer it did not expect:\n%s" % (name[:-4], open(os.path.join(logs, name)).read()))
    faults += verify(port, key, logs)
    server.send_signal(signal.SIGTERM)
    server.wait()
    if server.returncode != 0:
        faults.append("ffsrvice ended with %s on SIGTERM" % server.returncode)
    files = sorted(os.path.join(tables, f) for f in os.listdir(tables) if f.lower().endswith(".ff2"))
    check = subprocess.run([sys.executable, os.path.join(here, "ff2_check.py")] + files, capture_output=True, text=True)
    if check.returncode != 0:
        faults.append("ff2_check.py:\n" + check.stdout + check.stderr)
    print("%d tables checked by ff2_check.py: %s" % (len(files), "clean" if check.returncode == 0 else "findings"))
    for f in faults:
        print("FAULT", f)
    print("faults: %d" % len(faults))
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
