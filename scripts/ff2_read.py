#!/usr/bin/env python3
"""Reads an FF2 table file rule by rule, with the standard library only, and either reports what
breaks the rules or prints the table's records so that two tables can be compared record for record.

Usage:
    ff2_read.py check TABLE...          every rule; exit 1 when one is broken
    ff2_read.py records TABLE           the records, one JSON object a line, in chain order
    ff2_read.py compare TABLE_A TABLE_B the same records (as a multiset) in both tables?
    ff2_read.py dump TABLE              header, dictionary, indexes and block map as JSON

This reader takes nothing from the engine: it is written from the written rules of the format
alone. Where it goes beyond them (the dictionary stream, BLOB content bytes) it says so beside the
code. Records are printed with their fields by name; BLOBs as their length and a SHA-256 of their
bytes, so that copies compare equal wherever the BLOB lies in the file.
"""

import hashlib
import json
import os
import struct
import sys

NO_BLOCK = 0xFFFFFFFF
SIZES = {4096: 12, 8192: 13, 16384: 14, 32768: 15, 65536: 16}

SIG_FILE_HEADER = 0x48024646
SIG_INDEX = 0x48494646
SIG_DATA = 0x48444646
SIG_BLOB = 0x48424646
SIG_STREAM = 0x48534646
SIG_FREE = 0x44414544

UNKNOWN, FILE_HEADER, INDEX_HEADER, DATA, INDEX, BLOB, STREAM, FREE = range(8)
KIND_NAMES = ["unknown", "file header", "index header", "data", "index", "BLOB", "stream", "free"]

HEADER_FIELDS = [  # offset, struct code, name
    (16, "<I", "BlockSize"), (20, "<I", "Encrypted"), (24, "<I", "Log2BlockSize"),
    (28, "<I", "UsedBlocks"), (32, "<I", "AvailBlocks"), (36, "<I", "FirstFreeBlock"),
    (40, "<i", "RecordCount"), (44, "<i", "DeletedRecordCount"), (48, "<Q", "FirstDeletedRecord"),
    (56, "<i", "RecordLength"), (60, "<i", "RecLenPlusTrailer"), (64, "<i", "RecordsPerBlock"),
    (68, "<I", "FirstDataBlock"), (72, "<I", "LastDataBlock"), (76, "<i", "BLOBCount"),
    (80, "<Q", "DeletedBLOBHead"), (88, "<Q", "DeletedBLOBTail"), (96, "<I", "LastAutoIncValue"),
    (100, "<i", "IndexCount"), (104, "<i", "HasSequentialIndex"), (108, "<I", "IndexHeaderBlockNum"),
    (112, "<i", "FieldCount"), (116, "<I", "DataDictBlockNum"), (120, "<i", "FFVersion"),
]


class NotATable(Exception):
    pass


def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def ref_text(ref):
    """A reference as messages show it: high word, a colon, low word."""
    return "%d:%d" % (ref >> 32, ref & 0xFFFFFFFF)


def is_none_ref(ref):
    return (ref & 0xFFFFFFFF) == NO_BLOCK


def version_text(v):
    return "%5.4f" % (v / 10000.0)


def kind_of(block):
    if len(block) < 17:
        return UNKNOWN
    sig = u32(block, 0)
    if sig == SIG_FILE_HEADER:
        return FILE_HEADER
    if sig == SIG_INDEX:
        return INDEX_HEADER if block[16] == 0 else INDEX
    return {SIG_DATA: DATA, SIG_BLOB: BLOB, SIG_STREAM: STREAM, SIG_FREE: FREE}.get(sig, UNKNOWN)


def accept(path, low=20000, high=29999):
    """The acceptance test of a file: None when accepted, else why not. A short file raises."""
    with open(path, "rb") as f:
        first = f.read(4096)
    if len(first) < 4096:
        raise NotATable('"%s" is not an FF2 table.' % path)
    if u32(first, 0) != SIG_FILE_HEADER:
        return "signature 0x%08X is not a file header" % u32(first, 0)
    v = i32(first, 120)
    if not low <= v <= high:
        return "version %s is outside %s through %s" % (version_text(v), version_text(low),
                                                          version_text(high))
    return None


# ---------------------------------------------------------------------------------------------
# The dictionary stream. Its contents are the engine's own matter; this layout was read off tables
# that the product writes (not from the engine's code or notes), and the reader says so whenever
# the stream does not fit it.

class Field:
    def __init__(self, name, ftype, offset, length, nullable=True):
        self.name, self.type, self.offset, self.length = name, ftype, offset, length


class Index:
    def __init__(self, name, fields, key_length, dups):
        self.name, self.fields, self.key_length, self.dups = name, fields, key_length, dups


class Dictionary:
    def __init__(self):
        self.fields = []
        self.indexes = []
        self.record_length = None
        self.file_count = 1
        self.raw = b""


class Problems:
    def __init__(self):
        self.items = []

    def __call__(self, text):
        self.items.append(text)


class Table:
    def __init__(self, path):
        self.path = path
        self.problems = Problems()
        reason = accept(path)
        if reason is not None:
            raise NotATable('"%s" is not accepted: %s' % (path, reason))
        with open(path, "rb") as f:
            self.data = f.read()
        b0 = self.data[:4096]
        self.h = {}
        for off, code, name in HEADER_FIELDS:
            self.h[name] = struct.unpack_from(code, b0, off)[0]
        self.bs = self.h["BlockSize"]
        self.log2 = self.h["Log2BlockSize"]
        self.kinds = {}
        self.dictionary = None
        self.records = []  # (block, slot, bytes)

    # -- blocks --------------------------------------------------------------------------------
    def block_count(self):
        return len(self.data) // self.bs

    def block(self, n):
        if n == NO_BLOCK or n >= self.block_count():
            return None
        return self.data[n * self.bs:(n + 1) * self.bs]

    def kind(self, n):
        if n not in self.kinds:
            b = self.block(n)
            self.kinds[n] = None if b is None else kind_of(b)
        return self.kinds[n]

    # -- references ----------------------------------------------------------------------------
    def split(self, ref):
        block = ref >> self.log2
        return block, ref - (block << self.log2)

    def refnum_valid(self, ref):
        if ref == 0:
            return False
        _, off = self.split(ref)
        rl = self.h["RecLenPlusTrailer"]
        low = (off - 32) & 0xFFFFFFFF
        return rl > 0 and low % rl == 0

    def blobnum_valid(self, ref):
        if ref == 0:
            return False
        _, off = self.split(ref)
        return off - 28 >= 0 and (off - 28) % 64 == 0

    def record_at(self, ref):
        """The slot a RefNum names: (block, slot index, slot bytes) or a reason it names none."""
        if not self.refnum_valid(ref):
            return "RefNum %s is invalid" % ref_text(ref)
        n, off = self.split(ref)
        if self.kind(n) != DATA:
            return "RefNum %s points into block %d, which is not a data block" % (ref_text(ref), n)
        rl = self.h["RecLenPlusTrailer"]
        slot = (off - 32) // rl
        if slot >= self.h["RecordsPerBlock"]:
            return "RefNum %s names slot %d beyond the block's %d" % (
                ref_text(ref), slot, self.h["RecordsPerBlock"])
        b = self.block(n)
        return n, slot, b[off:off + rl]

    def segment(self, ref):
        """The BLOB segment a BLOBNum names: (block bytes, offset) or a reason."""
        if not self.blobnum_valid(ref):
            return "BLOBNum %s is invalid" % ref_text(ref)
        n, off = self.split(ref)
        if n == 0 or n >= self.block_count():
            return "BLOBNum %s points to block %d, outside the file" % (ref_text(ref), n)
        b = self.block(n)
        if u32(b, 0) != SIG_BLOB:
            return "BLOBNum %s points to block %d, which is not a BLOB block" % (ref_text(ref), n)
        if u32(b, 8) != n:
            return "BLOB block %d says it is block %d" % (n, u32(b, 8))
        if off + 64 > self.bs:
            return "BLOBNum %s: segment runs past its block" % ref_text(ref)
        return b, off

    # -- the whole check -----------------------------------------------------------------------
    def check(self):
        p = self.problems
        h = self.h
        if self.bs not in SIZES:
            p("BlockSize %d is not one of the five sizes" % self.bs)
            return
        if self.log2 != SIZES[self.bs]:
            p("Log2BlockSize %d, expected %d" % (self.log2, SIZES[self.bs]))
            return
        if len(self.data) % self.bs:
            p("file size %d is not a whole number of blocks" % len(self.data))
        if h["UsedBlocks"] != len(self.data) // self.bs:
            p("UsedBlocks %d but the file holds %d blocks" % (h["UsedBlocks"], len(self.data) // self.bs))
        if h["HasSequentialIndex"] != 1:
            p("HasSequentialIndex is %d, must be 1" % h["HasSequentialIndex"])
        count = self.block_count()
        owner = {0: "file header"}
        for n in range(count):
            b = self.block(n)
            if u32(b, 8) != n:
                p("block %d: ThisBlock is %d" % (n, u32(b, 8)))
            k = self.kind(n)
            if k == UNKNOWN:
                p("block %d: unknown signature 0x%08X" % (n, u32(b, 0)))
            if k == FILE_HEADER and n != 0:
                p("block %d: a second file header" % n)
            nb = u32(b, 4)
            if nb != NO_BLOCK and nb >= count:
                p("block %d: NextBlock %d lies beyond the file" % (n, nb))

        def claim(n, what):
            if n in owner:
                p("block %d belongs to both %s and %s" % (n, owner[n], what))
                return False
            owner[n] = what
            return True

        self.check_dictionary(claim)
        self.check_free_list(claim)
        chain = self.check_data_chain(claim)
        self.check_records(chain)
        self.check_indexes(claim)
        self.check_blobs(claim)
        for n in range(1, count):
            k = self.kind(n)
            if n not in owner and k != BLOB:
                p("block %d (%s) belongs to no chain, list or tree" % (n, KIND_NAMES[k]))
            if k == DATA and owner.get(n) != "the data chain":
                p("data block %d is not in the used data block chain" % n)
            if k == FREE and owner.get(n) != "the free list":
                p("free block %d is not in the free list" % n)

    def check_free_list(self, claim):
        n = self.h["FirstFreeBlock"]
        seen = set()
        while n != NO_BLOCK:
            if n in seen:
                self.problems("free list loops back to block %d" % n)
                return
            seen.add(n)
            if self.kind(n) != FREE:
                self.problems("free list reaches block %d, which is %s" % (
                    n, "outside the file" if self.kind(n) is None else KIND_NAMES[self.kind(n)]))
                return
            claim(n, "the free list")
            n = u32(self.block(n), 4)
        self.free_blocks = seen

    def check_dictionary(self, claim):
        p = self.problems
        n = self.h["DataDictBlockNum"]
        if n == NO_BLOCK:
            p("DataDictBlockNum is -1: no dictionary")
            return
        blocks = []
        while n != NO_BLOCK:
            if n in blocks:
                p("dictionary chain loops back to block %d" % n)
                return
            if self.kind(n) != STREAM:
                p("Block %d is not a dictionary block as expected." % n)
                return
            blocks.append(n)
            claim(n, "the dictionary")
            n = u32(self.block(n), 4)
        first = self.block(blocks[0])
        if first[20:24] != b"DICT":
            p("dictionary block %d has StreamType %r, not DICT" % (blocks[0], first[20:24]))
        length = i32(first, 24)
        raw = b"".join(self.block(n)[32:] for n in blocks)
        if length < 0 or length > len(raw):
            p("dictionary StreamLength %d does not fit its %d blocks" % (length, len(blocks)))
            length = max(0, min(length, len(raw)))
        for n in blocks:
            b = self.block(n)
            if i32(b, 24) != length or b[20:24] != first[20:24]:
                # Only the first block's StreamType is fixed by the rules; the rest is noted.
                p("note: dictionary block %d: StreamType/StreamLength %r/%d differ from the first block's" % (
                    n, b[20:24], i32(b, 24)))
        self.dict_blocks = blocks
        try:
            self.dictionary = parse_dictionary(raw[:length])
        except (ValueError, struct.error, IndexError, UnicodeDecodeError) as e:
            p("dictionary stream cannot be read: %s" % e)
            return
        d = self.dictionary
        # RecordLength and FieldCount of the header are not checked by the rules; a difference is
        # noted all the same.
        if d.record_length is not None and self.h["RecordLength"] != d.record_length:
            p("note: header RecordLength %d, dictionary %d" % (self.h["RecordLength"], d.record_length))
        if self.h["RecLenPlusTrailer"] < 1 + (d.record_length or 0):
            p("RecLenPlusTrailer %d cannot hold the deletion mark and a %d-byte record" % (
                self.h["RecLenPlusTrailer"], d.record_length or 0))
        if self.h["FieldCount"] != len(d.fields):
            p("note: header FieldCount %d, dictionary %d" % (self.h["FieldCount"], len(d.fields)))

    def check_data_chain(self, claim):
        p = self.problems
        h = self.h
        first, last = h["FirstDataBlock"], h["LastDataBlock"]
        chain = []
        if (first == NO_BLOCK) != (last == NO_BLOCK):
            p("FirstDataBlock %d and LastDataBlock %d: one is -1, the other not" % (
                i32(struct.pack("<I", first), 0), i32(struct.pack("<I", last), 0)))
        n, prev = first, NO_BLOCK
        while n != NO_BLOCK:
            if n in chain:
                p("data chain loops back to block %d" % n)
                break
            if self.kind(n) != DATA:
                p("data chain reaches block %d, which is not a data block" % n)
                break
            b = self.block(n)
            if u32(b, 28) != prev:
                p("data block %d: PrevDataBlock %d, but it follows block %d" % (
                    n, i32(b, 28), i32(struct.pack("<I", prev), 0)))
            chain.append(n)
            claim(n, "the data chain")
            prev, n = n, u32(b, 24)
        if chain and chain[-1] != last:
            p("data chain ends at block %d, LastDataBlock is %d" % (chain[-1], last))
        rpb, rl = h["RecordsPerBlock"], h["RecLenPlusTrailer"]
        if rpb <= 0 or rl <= 0 or 32 + rpb * rl > self.bs:
            p("RecordsPerBlock %d slots of %d bytes do not fit a %d-byte block" % (rpb, rl, self.bs))
        for n in chain:
            b = self.block(n)
            if i32(b, 16) != rpb:
                p("data block %d: RecordCount %d, header RecordsPerBlock %d" % (n, i32(b, 16), rpb))
            d = self.dictionary
            if d is not None and d.record_length is not None and i32(b, 20) != d.record_length:
                p("data block %d: RecordLength %d, dictionary %d" % (n, i32(b, 20), d.record_length))
        return chain

    def check_records(self, chain):
        p = self.problems
        h = self.h
        rpb, rl = h["RecordsPerBlock"], h["RecLenPlusTrailer"]
        live = deleted = 0
        self.deleted_refs = set()
        for n in chain:
            b = self.block(n)
            for s in range(max(0, rpb)):
                off = 32 + s * rl
                if off + rl > self.bs:
                    break
                slot = b[off:off + rl]
                ref = n * self.bs + off
                if slot[0] == 0xFF:
                    deleted += 1
                    self.deleted_refs.add(ref)
                else:
                    live += 1
                    self.records.append((n, s, ref, slot))
        if live != h["RecordCount"]:
            p("header RecordCount %d, live slots in the chain %d" % (h["RecordCount"], live))
        if deleted != h["DeletedRecordCount"]:
            p("header DeletedRecordCount %d, deleted slots in the chain %d" % (
                h["DeletedRecordCount"], deleted))
        fdr = h["FirstDeletedRecord"]
        if h["DeletedRecordCount"] == 0:
            if not is_none_ref(fdr):
                p("no deleted records but FirstDeletedRecord is %s" % ref_text(fdr))
        else:
            if fdr not in self.deleted_refs:
                p("FirstDeletedRecord %s is not a deleted slot of the chain" % ref_text(fdr))
            else:
                # Beyond the written rules: a deleted slot names the next deleted slot in the eight
                # bytes after its mark (read off the product's tables); the list should reach every
                # deleted slot once.
                ref, seen = fdr, set()
                while not is_none_ref(ref) and ref in self.deleted_refs and ref not in seen:
                    seen.add(ref)
                    n, off = self.split(ref)
                    ref = u64(self.block(n), off + 1)
                if not is_none_ref(ref) or len(seen) != deleted:
                    p("note: deleted-slot list (beyond the written rules) reaches %d of %d deleted slots, "
                      "ends at %s" % (len(seen), deleted, ref_text(ref)))

    def check_indexes(self, claim):
        p = self.problems
        n = self.h["IndexHeaderBlockNum"]
        self.index_rows = []
        if n == NO_BLOCK:
            p("IndexHeaderBlockNum is -1 (row 0, the sequential index, must exist)")
            return
        if self.kind(n) != INDEX_HEADER:
            p("IndexHeaderBlockNum %d is not an index header" % n)
            return
        claim(n, "the index header")
        b = self.block(n)
        rows = []
        for r in range(256):
            kl = u16(b, 36 + 2 * r)
            if kl == 0:
                break
            rows.append(dict(KeyLength=kl, IndexFlags=b[548 + r], KeyCount=i32(b, 804 + 4 * r),
                             RootPage=u32(b, 1828 + 4 * r), PageCount=i32(b, 2852 + 4 * r)))
        self.index_rows = rows
        d = self.dictionary
        if not rows:
            p("index header describes no index; row 0 must be the sequential index")
            return
        if self.h["IndexCount"] != len(rows):
            p("note: header IndexCount %d, index header rows %d" % (self.h["IndexCount"], len(rows)))
        if not rows[0]["IndexFlags"] & 2:
            p("index row 0 does not say that its keys are reference numbers")
        if d is not None and d.indexes and len(d.indexes) != len(rows):
            p("index header describes %d indexes, dictionary %d" % (len(rows), len(d.indexes)))
        live_refs = {ref for (_, _, ref, _) in self.records}
        for r, row in enumerate(rows):
            if d is not None and r < len(d.indexes):
                di = d.indexes[r]
                if di.key_length is not None and di.key_length != row["KeyLength"]:
                    p("index %d: key length %d, dictionary %d" % (r, row["KeyLength"], di.key_length))
                if di.dups and not row["IndexFlags"] & 1:
                    p("index %d allows duplicates in the dictionary but not in the header" % r)
            if row["KeyCount"] != self.h["RecordCount"]:
                p("index %d: KeyCount %d, RecordCount %d" % (r, row["KeyCount"], self.h["RecordCount"]))
            root = row["RootPage"]
            if root == NO_BLOCK:
                if self.h["RecordCount"] != 0:
                    p("index %d has no root page but the table has records" % r)
                if row["PageCount"] != 0:
                    p("index %d has no root page but PageCount %d" % (r, row["PageCount"]))
                continue
            refs, pages = self.walk_tree(r, row, root, claim)
            if pages != row["PageCount"]:
                p("index %d: PageCount %d, pages reached %d" % (r, row["PageCount"], pages))
            if len(refs) != row["KeyCount"]:
                p("index %d: KeyCount %d, keys reached %d" % (r, row["KeyCount"], len(refs)))
            if set(refs) != live_refs or len(set(refs)) != len(refs):
                missing = len(live_refs - set(refs))
                stray = len(set(refs) - live_refs)
                p("index %d: keys do not name each live record once (%d missing, %d not live, %d twice)"
                  % (r, missing, stray, len(refs) - len(set(refs))))

    def walk_tree(self, r, row, root, claim):
        """Every key RefNum under a root page, in tree order, and the number of pages reached."""
        p = self.problems
        refs = []
        pages = 0
        stack = [(root, None)]
        seen = set()
        firsts = {}
        while stack:
            n, level = stack.pop()
            if n in seen:
                p("index %d: page %d is reached twice" % (r, n))
                continue
            seen.add(n)
            if self.kind(n) != INDEX:
                p("index %d: page %d is not a B-tree page (%s)" % (
                    r, n, "outside the file" if self.kind(n) is None else KIND_NAMES[self.kind(n)]))
                continue
            claim(n, "index %d" % r)
            pages += 1
            b = self.block(n)
            leaf, node_level, keys_refs = b[17], b[18], b[19]
            number, kl, kc, mx, prev = u16(b, 20), u16(b, 22), i32(b, 24), i32(b, 28), u32(b, 32)
            if number != r:
                p("index %d: page %d says it belongs to index %d" % (r, n, number))
            if kl != row["KeyLength"]:
                p("index %d: page %d has KeyLength %d, header row %d" % (r, n, kl, row["KeyLength"]))
            if bool(keys_refs) != bool(row["IndexFlags"] & 2):
                p("index %d: page %d KeysAreRefs %d, header flags %d" % (r, n, keys_refs, row["IndexFlags"]))
            if level is not None and node_level != level:
                p("index %d: page %d has NodeLevel %d, expected %d" % (r, n, node_level, level))
            if not 0 <= kc <= mx:
                p("index %d: page %d holds %d keys, capacity %d" % (r, n, kc, mx))
                continue
            key_area = 36 + (8 if leaf else 12) * mx
            if key_area > self.bs:
                p("index %d: page %d: capacity %d does not fit the block" % (r, n, mx))
                continue
            if prev != NO_BLOCK and self.kind(prev) not in (INDEX, INDEX_HEADER):
                p("index %d: page %d PrevPageRef %d is not an index block" % (r, n, prev))
            if leaf:
                if node_level != 0:
                    p("index %d: leaf page %d has NodeLevel %d" % (r, n, node_level))
                refs.extend(u64(b, 36 + 8 * i) for i in range(kc))
            else:
                if node_level == 0:
                    p("index %d: internal page %d has NodeLevel 0" % (r, n))
                if kc == 0:
                    p("index %d: internal page %d holds no keys" % (r, n))
                # Key i of an internal page names its child page; the key's RefNum repeats the
                # first key under that child, so the records are the keys of the leaf pages.
                for i in range(kc):
                    child = u32(b, 36 + 4 * i)
                    first = u64(b, 36 + 4 * mx + 8 * i)
                    firsts.setdefault(child, []).append((n, i, first))
                    stack.append((child, node_level - 1))
            if leaf and kc and n in firsts:
                for (parent, i, first) in firsts[n]:
                    if first != u64(b, 36):
                        # Beyond the written rules: our engine keeps each child's first key above it,
                        # another writer may keep a key of a record deleted since.
                        p("note: index %d: key %d of page %d is %s, its child %d starts with %s" % (
                            r, i, parent, ref_text(first), n, ref_text(u64(b, 36))))
        return refs, pages

    def check_blobs(self, claim):
        p = self.problems
        d = self.dictionary
        self.blob_values = {}
        self.segment_owner = {}
        deleted = set()
        head, tail = self.h["DeletedBLOBHead"], self.h["DeletedBLOBTail"]
        for name, ref in (("DeletedBLOBHead", head), ("DeletedBLOBTail", tail)):
            if not is_none_ref(ref):
                seg = self.segment(ref)
                if isinstance(seg, str):
                    p("%s: %s" % (name, seg))
                elif chr(seg[0][seg[1]]) != "D":
                    p("%s %s names a segment marked %r, not D" % (name, ref_text(ref), chr(seg[0][seg[1]])))
        if is_none_ref(head) != is_none_ref(tail):
            p("DeletedBLOBHead %s and DeletedBLOBTail %s: one is none, the other not" % (
                ref_text(head), ref_text(tail)))
        if d is None:
            return
        blob_fields = [f for f in d.fields if 18 <= f.type <= 24]
        blob_count = 0
        for (n, s, ref, slot) in self.records:
            for f in blob_fields:
                value = field_bytes(d, slot, f)
                if value is None:
                    continue
                bref = u64(value, 0)
                blob_count += 1
                got = self.read_blob(bref)
                if isinstance(got, str):
                    p("record %d of block %d, field %s: %s" % (s, n, f.name, got))
                else:
                    self.blob_values[(ref, f.name)] = got
        if blob_count != self.h["BLOBCount"]:
            # BLOBCount is not checked by the repair subsystem; a difference is noted all the same.
            p("note: header BLOBCount %d, BLOB values in live records %d" % (self.h["BLOBCount"], blob_count))

    def read_blob(self, ref):
        """A BLOB's bytes, followed from its header segment, or a reason it cannot be read."""
        seg = self.segment(ref)
        if isinstance(seg, str):
            return seg
        b, off = seg
        mark = b[off]
        if mark == 0x44:
            return "BLOB %s is marked deleted" % ref_text(ref)
        if mark != 0x48:
            return "BLOB %s header segment starts with 0x%02X, not H" % (ref_text(ref), mark)
        length = i32(b, off + 4)
        inline = i32(b, off + 8)
        lookup = u64(b, off + 12)
        if is_none_ref(lookup) or inline in (-1, -2):
            if length == 0:
                return b""
            return ("inline", length, hashlib.sha256(b[off:off + 64]).hexdigest())
        content = bytearray()
        total = 0
        seen = set()
        segs = [ref]
        while True:
            if lookup in seen:
                return "BLOB %s: lookup segments loop" % ref_text(ref)
            seen.add(lookup)
            seg = self.segment(lookup)
            if isinstance(seg, str):
                return "BLOB %s lookup: %s" % (ref_text(ref), seg)
            lb, loff = seg
            seglen = u16(lb, loff + 2)
            k = 1
            while 20 + 12 * k <= seglen:
                e = loff + 20 + 12 * (k - 1)
                if e + 12 > self.bs:
                    return "BLOB %s: lookup entry %d runs past its block" % (ref_text(ref), k)
                entry = lb[e:e + 12]
                if total >= length or entry == b"0" * 12 or entry == b"F" * 12:
                    break
                cref, clen = u64(entry, 0), i32(entry, 8)
                cseg = self.segment(cref)
                if isinstance(cseg, str):
                    return "BLOB %s content: %s" % (ref_text(ref), cseg)
                cb, coff = cseg
                if cb[coff] != 0x43:
                    return "BLOB %s content segment %s starts with 0x%02X, not C" % (
                        ref_text(ref), ref_text(cref), cb[coff])
                segs.append(cref)
                content += content_bytes(cb, coff, clen)
                total += clen
                k += 1
            if total >= length:
                break
            nxt = u64(lb, loff + 12)
            if is_none_ref(nxt):
                break
            lookup = nxt
        segs.extend(seen)
        for sref in segs:
            other = self.segment_owner.setdefault(sref, ref)
            if other != ref:
                return "BLOB %s shares segment %s with BLOB %s" % (ref_text(ref), ref_text(sref),
                                                                   ref_text(other))
        if total != length:
            return "BLOB %s: length %d but its content segments hold %d" % (ref_text(ref), length, total)
        return bytes(content[:length])


def content_bytes(block, off, count):
    """The content bytes of a content segment. Where they lie after the "C" is not written down;
    this layout was read off the product's tables (see CONTENT_OFFSET)."""
    start = off + CONTENT_OFFSET
    return block[start:start + count]


CONTENT_OFFSET = 8


def field_bytes(d, slot, f):
    """A field's bytes in a record slot, or None when the field is null."""
    rec = slot[1:]
    if is_null(d, rec, f):
        return None
    return rec[f.offset:f.offset + f.length]


def is_null(d, rec, f):
    idx = d.fields.index(f)
    byte = d.null_offset + idx // 8
    if byte >= len(rec):
        return False
    return bool(rec[byte] & (1 << (idx % 8)))


def parse_dictionary(raw):
    """The dictionary stream as the product's tables hold it (the written rules leave it open):
    "DCT1", block size, file count, record length (32-bit each); 16-bit field count, then per field
    a 16-bit name length and the name, 16-bit type, 32-bit declared length, a required byte and the
    32-bit offset in the record; 16-bit index count, then per index its name, a duplicates byte,
    16-bit key length, 16-bit field count and the 16-bit field numbers."""
    d = Dictionary()
    d.raw = raw
    if raw[:4] != b"DCT1":
        raise ValueError("stream starts with %r, not DCT1" % raw[:4])
    pos = 4
    d.block_size, d.file_count, d.record_length = struct.unpack_from("<IiI", raw, pos)
    pos += 12

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from(fmt, raw, pos)
        pos += struct.calcsize(fmt)
        return v if len(v) > 1 else v[0]

    def name():
        nonlocal pos
        n = take("<H")
        if pos + n > len(raw):
            raise ValueError("a name runs past the stream")
        t = raw[pos:pos + n].decode("latin-1")
        pos += n
        return t

    for _ in range(take("<H")):
        nm = name()
        ftype, length, required, offset = take("<HIBI")
        f = Field(nm, ftype, offset, length)
        f.required = required
        d.fields.append(f)
    # A field's width is up to the next field's start (the last: up to the record length).
    order = sorted(d.fields, key=lambda f: f.offset)
    for f, g in zip(order, order[1:] + [None]):
        f.length = (g.offset if g else d.record_length) - f.offset
        if f.length <= 0 or f.offset + f.length > d.record_length:
            raise ValueError("field %s at %d does not fit the record" % (f.name, f.offset))
    d.null_offset = 0
    if order and order[0].offset < (len(d.fields) + 7) // 8:
        raise ValueError("the first field overlaps the null flags")
    for _ in range(take("<H")):
        nm = name()
        dups, key_length, count = take("<BHH")
        fields = [take("<H") for _ in range(count)]
        for i in fields:
            if i >= len(d.fields):
                raise ValueError("index %s names field %d of %d" % (nm, i, len(d.fields)))
        d.indexes.append(Index(nm, [d.fields[i].name for i in fields], key_length, bool(dups)))
    d.trailer = raw[pos:].hex()
    return d


def field_text(d, slot, f, blobs, ref):
    v = field_bytes(d, slot, f)
    if v is None:
        return None
    if 18 <= f.type <= 24:
        got = blobs.get((ref, f.name))
        if got is None:
            return {"blob": "unreadable"}
        if isinstance(got, tuple):
            return {"blob": "inline", "length": got[1]}
        return {"blob_len": len(got), "sha256": hashlib.sha256(got).hexdigest()}
    return decode_value(f, v)


def decode_value(f, v):
    """A field's value as JSON, by the type codes seen in the product's tables; others as hex."""
    if f.type == 0 and len(v) == 1:
        return bool(v[0])
    if f.type == 1 and len(v) == 2:
        return struct.unpack("<h", v)[0]
    if f.type in (2, 4) and len(v) == 4:
        return struct.unpack("<i", v)[0]
    if f.type == 5 and len(v) == 8:
        return struct.unpack("<d", v)[0]
    if f.type == 7 and len(v) == 8:
        return {"ms": struct.unpack("<q", v)[0]}
    if f.type == 8:
        return v.split(b"\0", 1)[0].decode("latin-1")
    return v.hex()


def record_dicts(t):
    d = t.dictionary
    out = []
    for (n, s, ref, slot) in t.records:
        if d is None:
            out.append({"_raw": slot[1:].hex()})
            continue
        out.append({f.name: field_text(d, slot, f, t.blob_values, ref) for f in d.fields})
    return out


def main(argv):
    if len(argv) < 3 or argv[1] not in ("check", "records", "compare", "dump"):
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1]
    try:
        if cmd == "check":
            bad = 0
            for path in argv[2:]:
                t = Table(path)
                t.check()
                real = [x for x in t.problems.items if not x.startswith("note:")]
                for x in t.problems.items:
                    print("%s: %s" % (path, x))
                print("%s: %s (%d records, %d blocks)" % (
                    path, "bad" if real else "ok", len(t.records), t.block_count()))
                bad |= bool(real)
            return 1 if bad else 0
        if cmd == "records":
            t = Table(argv[2])
            t.check()
            for x in t.problems.items:
                print("%s: %s" % (argv[2], x), file=sys.stderr)
            for r in record_dicts(t):
                print(json.dumps(r, sort_keys=True, ensure_ascii=False))
            return 0
        if cmd == "compare":
            sets = []
            for path in argv[2:4]:
                t = Table(path)
                t.check()
                for x in t.problems.items:
                    print("%s: %s" % (path, x), file=sys.stderr)
                sets.append(sorted(json.dumps(r, sort_keys=True, ensure_ascii=False)
                                   for r in record_dicts(t)))
            a, b = sets
            if a == b:
                print("same %d records" % len(a))
                return 0
            from collections import Counter
            ca, cb = Counter(a), Counter(b)
            only_a, only_b = ca - cb, cb - ca
            print("differ: %d records only in the first, %d only in the second" % (
                sum(only_a.values()), sum(only_b.values())))
            for r in list(only_a)[:5]:
                print("< " + r)
            for r in list(only_b)[:5]:
                print("> " + r)
            return 1
        if cmd == "dump":
            t = Table(argv[2])
            t.check()
            d = t.dictionary
            out = {"header": t.h, "problems": t.problems.items,
                   "blocks": [KIND_NAMES[t.kind(n)] for n in range(t.block_count())],
                   "index_rows": t.index_rows}
            if d is not None:
                out["fields"] = [vars(f) for f in d.fields]
                out["indexes"] = [vars(i) for i in d.indexes]
                out["record_length"] = d.record_length
            print(json.dumps(out, indent=1, default=str))
            return 0
    except NotATable as e:
        print(e, file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
