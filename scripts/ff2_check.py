#!/usr/bin/env python3
"""Checks FF2 table files (*.ff2) byte by byte, independently of the engine in ff2/.

Usage: ff2_check.py [-v] FILE...

For every file it walks the whole layout: the file header, every block's common header and kind,
the used data block chain both ways, record slots and the deleted-record chain, the free-block
list, the dictionary stream, the index header and every B-tree, and the BLOB segments with the
deleted-BLOB list. Every disagreement is printed as one "finding" line. A sound table prints
"no findings".

Two levels of rules are checked:
  - the table format itself (offsets, kinds, chains, reference validity, index header rows);
  - the choices our engine documents in docs/ff2-format.md for what the format leaves open (the
    dictionary stream contents, the deleted-record and deleted-BLOB links, page fill and key
    bytes, BLOB segment packing). Findings of this kind are tagged "[engine]".

Exit code: 0 no findings, 1 findings, 2 a file that is not an FF2 table or cannot be read.
Standard library only.
"""

import struct
import sys

SIG_FILE_HEADER = 0x48024646
SIG_INDEX = 0x48494646   # "FFIH"
SIG_DATA = 0x48444646    # "FFDH"
SIG_BLOB = 0x48424646    # "FFBH"
SIG_STREAM = 0x48534646  # "FFSH"
SIG_FREE = 0x44414544    # "DEAD"
STREAM_DICT = 0x54434944  # "DICT"

BT_UNKNOWN, BT_FILE_HEADER, BT_INDEX_HEADER, BT_DATA, BT_INDEX, BT_BLOB, BT_STREAM, BT_FREE = range(8)
KIND_NAMES = {
    BT_UNKNOWN: "unknown", BT_FILE_HEADER: "file header", BT_INDEX_HEADER: "index header",
    BT_DATA: "data", BT_INDEX: "index page", BT_BLOB: "BLOB", BT_STREAM: "stream", BT_FREE: "free",
}

BLOCK_SIZES = {4096: 12, 8192: 13, 16384: 14, 32768: 15, 65536: 16}
NONE32 = 0xFFFFFFFF
HEADER_SIZE = 16
DATA_SLOTS_AT = 32
SEGMENT_BASE = 28
SEGMENT_UNIT = 64
INDEX_ROWS = 256

# Dictionary type codes written by our engine.
T_BOOL, T_INT16, T_INT32, T_INT64, T_AUTOINC, T_DOUBLE, T_DATETIME, T_TEXT = 0, 1, 2, 3, 4, 5, 7, 8
BLOB_TYPES = range(18, 25)
FIXED_WIDTH = {T_BOOL: 1, T_INT16: 2, T_INT32: 4, T_INT64: 8, T_AUTOINC: 4, T_DOUBLE: 8, T_DATETIME: 8}


def ref_text(ref):
    """A 64-bit reference as messages show it: high word, colon, low word."""
    def signed(w):
        return w - (1 << 32) if w & 0x80000000 else w
    return "%d:%d" % (signed(ref >> 32), signed(ref & NONE32))


def ref_is_none(ref):
    return (ref & NONE32) == NONE32


class NotATable(Exception):
    pass


class Dictionary:
    def __init__(self):
        self.block_size = 0
        self.file_count = 0
        self.record_length = 0
        self.fields = []   # dicts: name, type, size, required, offset, width
        self.indexes = []  # dicts: name, dups, key_length, fields


class Checker:
    def __init__(self, path, verbose=False):
        self.path = path
        self.verbose = verbose
        self.findings = []
        self.notes = []

    # ----- small helpers -----------------------------------------------------------------------

    def bad(self, text):
        self.findings.append(text)

    def engine(self, text):
        self.findings.append("[engine] " + text)

    def note(self, text):
        self.notes.append(text)

    def u8(self, off):
        return self.data[off]

    def u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def i32(self, off):
        return struct.unpack_from("<i", self.data, off)[0]

    def u64(self, off):
        return struct.unpack_from("<Q", self.data, off)[0]

    def boff(self, n):
        return n * self.bs

    def blk_u32(self, n, off):
        return self.u32(self.boff(n) + off)

    def blk_i32(self, n, off):
        return self.i32(self.boff(n) + off)

    def kind_of(self, n):
        base = self.boff(n)
        sig = self.u32(base)
        if sig == SIG_FILE_HEADER:
            return BT_FILE_HEADER
        if sig == SIG_INDEX:
            return BT_INDEX_HEADER if self.u8(base + 16) == 0 else BT_INDEX
        return {SIG_DATA: BT_DATA, SIG_BLOB: BT_BLOB, SIG_STREAM: BT_STREAM,
                SIG_FREE: BT_FREE}.get(sig, BT_UNKNOWN)

    def block_ok(self, n):
        """A block number that names a readable block of the file (block 0 included)."""
        return 0 <= n < self.nblocks

    def claim(self, n, role):
        prev = self.owner.get(n)
        if prev is not None:
            self.bad("block %d is claimed twice: as %s and as %s" % (n, prev, role))
            return False
        self.owner[n] = role
        return True

    # reference numbers -------------------------------------------------------------------------

    def ref_split(self, ref):
        blk = ref >> self.log2
        return blk, ref - (blk << self.log2)

    def refnum_valid(self, ref):
        if ref == 0:
            return False
        _, off = self.ref_split(ref)
        if self.rlpt == 0:
            return False
        return ((off - 32) & NONE32) % self.rlpt == 0

    def blobnum_valid(self, ref):
        if ref == 0:
            return False
        _, off = self.ref_split(ref)
        return off - SEGMENT_BASE >= 0 and (off - SEGMENT_BASE) % SEGMENT_UNIT == 0

    def slot_of(self, ref, what):
        """Resolves a RefNum to (block, slot index) of a data block on the chain, or None."""
        if not self.refnum_valid(ref):
            self.bad("%s: RefNum %s is not valid" % (what, ref_text(ref)))
            return None
        blk, off = self.ref_split(ref)
        if not self.block_ok(blk) or blk == 0:
            self.bad("%s: RefNum %s points to block %d outside the file" % (what, ref_text(ref), blk))
            return None
        if self.kinds[blk] != BT_DATA:
            self.bad("%s: RefNum %s points into block %d, a %s block, not a data block"
                     % (what, ref_text(ref), blk, KIND_NAMES[self.kinds[blk]]))
            return None
        slot = (off - 32) // self.rlpt
        if off < 32 or slot >= self.rpb:
            self.bad("%s: RefNum %s names slot %d but a data block has %d slots"
                     % (what, ref_text(ref), slot, self.rpb))
            return None
        if blk not in self.data_chain_set:
            self.bad("%s: RefNum %s points into data block %d that is not on the used data chain"
                     % (what, ref_text(ref), blk))
            return None
        return blk, slot

    def slot_off(self, blk, slot):
        return self.boff(blk) + DATA_SLOTS_AT + slot * self.rlpt

    def ref_of_slot(self, blk, slot):
        return (blk << self.log2) + DATA_SLOTS_AT + slot * self.rlpt

    # ----- the walk ------------------------------------------------------------------------------

    def run(self):
        try:
            with open(self.path, "rb") as f:
                self.data = f.read()
        except OSError as e:
            raise NotATable("cannot read: %s" % e)
        if len(self.data) < 4096:
            raise NotATable('"%s" is not an FF2 table.' % self.path)
        if self.u32(0) != SIG_FILE_HEADER:
            raise NotATable("block 0 has signature 0x%08X, not a file header" % self.u32(0))
        version = self.i32(120)
        if not 20000 <= version <= 29999:
            raise NotATable("FFVersion %d (%5.4f) lies outside 20000..29999" % (version, version / 10000))
        self.note("version %5.4f" % (version / 10000))
        if not 21000 <= version <= 21500:
            # Readable; only a rebuild is bound to 21000..21500.
            self.note("version %5.4f lies outside the versions a rebuild writes (2.1000..2.1500)" % (version / 10000))

        self.check_file_header()
        if self.bs not in BLOCK_SIZES:
            return  # nothing else can be located
        self.check_blocks()
        self.dictionary = self.check_dictionary()
        self.check_free_list()
        self.check_data_chain()
        self.check_records()
        self.check_deleted_records()
        self.check_index_header()
        self.check_blobs()
        for n in range(self.nblocks):
            if n not in self.owner:
                self.bad("block %d (%s) belongs to no chain, list or tree" % (n, KIND_NAMES[self.kinds[n]]))

    def check_file_header(self):
        h = {}
        layout = [
            ("NextBlock", 4, "i"), ("ThisBlock", 8, "i"), ("LSN", 12, "u"),
            ("BlockSize", 16, "i"), ("Encrypted", 20, "i"), ("Log2BlockSize", 24, "i"),
            ("UsedBlocks", 28, "i"), ("AvailBlocks", 32, "i"), ("FirstFreeBlock", 36, "i"),
            ("RecordCount", 40, "i"), ("DeletedRecordCount", 44, "i"), ("FirstDeletedRecord", 48, "q"),
            ("RecordLength", 56, "i"), ("RecLenPlusTrailer", 60, "i"), ("RecordsPerBlock", 64, "i"),
            ("FirstDataBlock", 68, "i"), ("LastDataBlock", 72, "i"), ("BLOBCount", 76, "i"),
            ("DeletedBLOBHead", 80, "q"), ("DeletedBLOBTail", 88, "q"), ("LastAutoIncValue", 96, "i"),
            ("IndexCount", 100, "i"), ("HasSequentialIndex", 104, "i"), ("IndexHeaderBlockNum", 108, "i"),
            ("FieldCount", 112, "i"), ("DataDictBlockNum", 116, "i"), ("FFVersion", 120, "i"),
            ("LastBLOBBlock", 124, "i"),
        ]
        for name, off, t in layout:
            h[name] = {"i": self.i32, "u": self.u32, "q": self.u64}[t](off)
        self.h = h
        if self.verbose:
            for name, off, t in layout:
                v = h[name]
                self.note("header %3d %-20s %s" % (off, name, ref_text(v) if t == "q" else v))

        self.bs = h["BlockSize"]
        if self.bs not in BLOCK_SIZES:
            self.bad("BlockSize %d is not one of 4096, 8192, 16384, 32768, 65536" % self.bs)
            return
        self.log2 = BLOCK_SIZES[self.bs]
        if h["Log2BlockSize"] != self.log2:
            self.bad("Log2BlockSize is %d, expected %d for BlockSize %d" % (h["Log2BlockSize"], self.log2, self.bs))
        if len(self.data) % self.bs:
            self.bad("file size %d is not a multiple of BlockSize %d" % (len(self.data), self.bs))
        self.nblocks = len(self.data) // self.bs
        if h["UsedBlocks"] != self.nblocks:
            self.bad("UsedBlocks is %d but the file holds %d blocks" % (h["UsedBlocks"], self.nblocks))
        if h["ThisBlock"] != 0:
            self.bad("file header ThisBlock is %d, not 0" % h["ThisBlock"])
        if h["NextBlock"] != -1:
            self.engine("file header NextBlock is %d, not -1" % h["NextBlock"])
        if h["Encrypted"] != 0:
            self.engine("Encrypted is %d; our engine writes only unencrypted tables" % h["Encrypted"])
        if h["HasSequentialIndex"] != 1:
            self.bad("HasSequentialIndex is %d, must be 1" % h["HasSequentialIndex"])
        self.rlpt = h["RecLenPlusTrailer"]
        self.rpb = h["RecordsPerBlock"]
        if self.rlpt <= 0:
            self.bad("RecLenPlusTrailer %d is not positive" % self.rlpt)
            self.rlpt = 0
        else:
            if self.rlpt < h["RecordLength"] + 1:
                self.bad("RecLenPlusTrailer %d leaves no room for a %d-byte record after the mark byte"
                         % (self.rlpt, h["RecordLength"]))
            if self.rlpt != max(9, h["RecordLength"] + 1):
                self.engine("RecLenPlusTrailer %d, expected max(9, RecordLength + 1) = %d"
                            % (self.rlpt, max(9, h["RecordLength"] + 1)))
            if self.rpb <= 0 or DATA_SLOTS_AT + self.rpb * self.rlpt > self.bs:
                self.bad("RecordsPerBlock %d slots of %d bytes do not fit a %d-byte block"
                         % (self.rpb, self.rlpt, self.bs))
            elif self.rpb != (self.bs - DATA_SLOTS_AT) // self.rlpt:
                self.engine("RecordsPerBlock %d, expected (BlockSize - 32) / RecLenPlusTrailer = %d"
                            % (self.rpb, (self.bs - DATA_SLOTS_AT) // self.rlpt))
        for name in ("RecordCount", "DeletedRecordCount", "BLOBCount", "IndexCount", "FieldCount", "AvailBlocks"):
            if h[name] < 0:
                self.bad("%s is negative: %d" % (name, h[name]))
        for name in ("FirstDeletedRecord", "DeletedBLOBHead", "DeletedBLOBTail"):
            v = h[name]
            if ref_is_none(v) and v != 0xFFFFFFFFFFFFFFFF:
                self.engine("%s is %s: none, but not all 64 bits set" % (name, ref_text(v)))
        # rest of block 0 after our LastBLOBBlock word
        if any(self.data[128:self.bs]):
            self.engine("block 0 holds non-zero bytes after offset 128")

    def check_blocks(self):
        self.kinds = [self.kind_of(n) for n in range(self.nblocks)]
        self.owner = {0: "file header"}
        counts = {}
        for n in range(self.nblocks):
            k = self.kinds[n]
            counts[k] = counts.get(k, 0) + 1
            base = self.boff(n)
            if k == BT_UNKNOWN:
                self.bad("block %d has unknown signature 0x%08X" % (n, self.u32(base)))
            if k == BT_FILE_HEADER and n != 0:
                self.bad("block %d carries the file header signature" % n)
            this = self.i32(base + 8)
            if this != n:
                self.bad("block %d has ThisBlock %d" % (n, this))
            nxt = self.i32(base + 4)
            if nxt != -1 and not (0 < nxt < self.nblocks):
                self.bad("block %d (%s) has NextBlock %d outside the file" % (n, KIND_NAMES[k], nxt))
            elif nxt != -1 and k not in (BT_FREE, BT_STREAM):
                self.engine("block %d (%s) has NextBlock %d; only free and stream blocks are chained by it"
                            % (n, KIND_NAMES[k], nxt))
            if self.u32(base + 12) != 0:
                self.engine("block %d has LSN %d; we write 0" % (n, self.u32(base + 12)))
            if k == BT_BLOB and any(self.data[base + 20:base + 28]):
                self.engine("BLOB block %d: bytes 20..27 are not zero" % n)
        self.note("blocks: %d of %d bytes; %s" % (
            self.nblocks, self.bs,
            ", ".join("%s %d" % (KIND_NAMES[k], c) for k, c in sorted(counts.items()))))

    def walk_next_chain(self, first, kind, role, limit_name):
        """Follows NextBlock from first; returns the list of blocks (stops at the first fault)."""
        out, seen, n = [], set(), first
        while n != -1:
            if not (0 < n < self.nblocks):
                self.bad("%s: block %d outside the file (after %d blocks)" % (role, n, len(out)))
                break
            if n in seen:
                self.bad("%s: loops back to block %d" % (role, n))
                break
            if self.kinds[n] != kind:
                self.bad("%s: block %d is a %s block, not %s" % (role, n, KIND_NAMES[self.kinds[n]], KIND_NAMES[kind]))
                break
            seen.add(n)
            out.append(n)
            self.claim(n, role)
            n = self.blk_i32(n, 4)
        return out

    # ----- dictionary ----------------------------------------------------------------------------

    def check_dictionary(self):
        first = self.h["DataDictBlockNum"]
        if first == -1:
            self.bad("DataDictBlockNum is -1: the table has no data dictionary")
            return None
        if not (0 < first < self.nblocks) or self.kinds[first] != BT_STREAM:
            self.bad("DataDictBlockNum %d does not name a stream block" % first)
            return None
        if self.blk_u32(first, 20) != STREAM_DICT:
            self.bad("first dictionary block %d has StreamType 0x%08X, not DICT" % (first, self.blk_u32(first, 20)))
        chain = self.walk_next_chain(first, BT_STREAM, "dictionary stream", "")
        if not chain:
            return None
        length = self.blk_i32(first, 24)
        raw = bytearray()
        for n in chain:
            base = self.boff(n)
            if self.u32(base + 20) != STREAM_DICT:
                self.engine("dictionary block %d has StreamType 0x%08X" % (n, self.u32(base + 20)))
            if self.i32(base + 16) != self.i32(base + 4):
                self.engine("dictionary block %d: NextStreamBlock %d differs from NextBlock %d"
                            % (n, self.i32(base + 16), self.i32(base + 4)))
            if self.i32(base + 24) != length:
                self.engine("dictionary block %d: StreamLength %d differs from the first block's %d"
                            % (n, self.i32(base + 24), length))
            if self.i32(base + 28) != first:
                self.engine("dictionary block %d: OwningStream %d, expected %d" % (n, self.i32(base + 28), first))
            raw += self.data[base + 32: base + self.bs]
        per_block = self.bs - 32
        if not (len(chain) - 1) * per_block < length <= len(chain) * per_block:
            self.engine("dictionary StreamLength %d does not need exactly %d blocks" % (length, len(chain)))
            return None
        self.note("dictionary: %d stream blocks, %d bytes" % (len(chain), length))
        try:
            return self.parse_dictionary(bytes(raw[:length]))
        except (struct.error, ValueError, UnicodeDecodeError) as e:
            self.engine("dictionary stream cannot be read: %s" % e)
            return None

    def parse_dictionary(self, s):
        pos = 0

        def take(fmt):
            nonlocal pos
            v = struct.unpack_from("<" + fmt, s, pos)
            pos += struct.calcsize("<" + fmt)
            return v[0]

        def text():
            nonlocal pos
            n = take("H")
            if pos + n > len(s):
                raise ValueError("string runs past the stream")
            v = s[pos:pos + n].decode("utf-8")
            pos += n
            return v

        d = Dictionary()
        if take("I") != 0x31544344:
            raise ValueError("no DCT1 magic")
        d.block_size = take("I")
        d.file_count = take("I")
        d.record_length = take("I")
        for _ in range(take("H")):
            f = {"name": text(), "type": take("H"), "size": take("I"), "required": take("B"), "offset": take("I")}
            t = f["type"]
            if t in FIXED_WIDTH:
                f["width"] = FIXED_WIDTH[t]
            elif t == T_TEXT:
                f["width"] = f["size"]
            elif t in BLOB_TYPES:
                f["width"] = 8
            else:
                raise ValueError("field %s has unknown type code %d" % (f["name"], t))
            d.fields.append(f)
        for _ in range(take("H")):
            ix = {"name": text(), "dups": take("B"), "key_length": take("H")}
            ix["fields"] = [take("H") for _ in range(take("H"))]
            d.indexes.append(ix)
        if pos != len(s):
            raise ValueError("%d bytes left after the index list" % (len(s) - pos))

        if d.block_size != self.bs:
            self.engine("dictionary block size %d differs from BlockSize %d" % (d.block_size, self.bs))
        if d.file_count != 1:
            self.engine("dictionary file count %d, expected 1" % d.file_count)
        if d.record_length != self.h["RecordLength"]:
            self.engine("dictionary record length %d differs from header RecordLength %d"
                        % (d.record_length, self.h["RecordLength"]))
        if len(d.fields) != self.h["FieldCount"]:
            self.engine("dictionary has %d fields, header FieldCount %d" % (len(d.fields), self.h["FieldCount"]))
        if len(d.indexes) != self.h["IndexCount"]:
            self.engine("dictionary has %d indexes, header IndexCount %d" % (len(d.indexes), self.h["IndexCount"]))
        off = (len(d.fields) + 7) // 8
        for f in d.fields:
            if f["offset"] != off:
                self.engine("field %s at offset %d, expected %d" % (f["name"], f["offset"], off))
            off = f["offset"] + f["width"]
        if off != d.record_length:
            self.engine("fields end at %d but the record length is %d" % (off, d.record_length))
        if d.indexes:
            ix0 = d.indexes[0]
            if ix0["fields"] or ix0["key_length"] != 8 or ix0["dups"]:
                self.engine("index 0 of the dictionary is not the sequential access index")
        for i, ix in enumerate(d.indexes[1:], 1):
            kl = 0
            for fn in ix["fields"]:
                if fn >= len(d.fields):
                    raise ValueError("index %s names field %d" % (ix["name"], fn))
                kl += 1 + d.fields[fn]["width"]
            if kl != ix["key_length"]:
                self.engine("index %d (%s) key length %d, its fields give %d" % (i, ix["name"], ix["key_length"], kl))
        self.note("dictionary: %d fields, %d indexes, record length %d"
                  % (len(d.fields), len(d.indexes), d.record_length))
        return d

    # ----- free list -----------------------------------------------------------------------------

    def check_free_list(self):
        first = self.h["FirstFreeBlock"]
        if first != -1 and (not (0 < first < self.nblocks) or self.kinds[first] != BT_FREE):
            self.bad("FirstFreeBlock %d does not name a free block" % first)
        chain = self.walk_next_chain(first, BT_FREE, "free list", "")
        self.note("free list: %d blocks" % len(chain))
        if len(chain) != self.h["AvailBlocks"]:
            self.engine("AvailBlocks is %d but the free list holds %d blocks" % (self.h["AvailBlocks"], len(chain)))

    # ----- data chain and slots --------------------------------------------------------------------

    def check_data_chain(self):
        first, last = self.h["FirstDataBlock"], self.h["LastDataBlock"]
        self.data_chain = []
        self.data_chain_set = set()
        for name, v in (("FirstDataBlock", first), ("LastDataBlock", last)):
            if v == -1:
                if self.h["RecordCount"] > 0:
                    self.bad("RecordCount is %d but %s is -1" % (self.h["RecordCount"], name))
            elif not (0 < v < self.nblocks) or self.kinds[v] != BT_DATA:
                self.bad("%s %d does not name a data block" % (name, v))
        if (first == -1) != (last == -1):
            self.bad("FirstDataBlock %d and LastDataBlock %d: one is -1 and the other not" % (first, last))
        # forward
        prev, n, seen = -1, first, set()
        while n != -1:
            if not (0 < n < self.nblocks) or self.kinds[n] != BT_DATA:
                self.bad("data chain: block %d after block %d is not a data block" % (n, prev))
                break
            if n in seen:
                self.bad("data chain loops back to block %d" % n)
                break
            seen.add(n)
            self.data_chain.append(n)
            self.claim(n, "used data chain")
            if self.blk_i32(n, 28) != prev:
                self.bad("data block %d has PrevDataBlock %d, expected %d" % (n, self.blk_i32(n, 28), prev))
            prev, n = n, self.blk_i32(n, 24)
        if self.data_chain and self.data_chain[-1] != last:
            self.bad("data chain forward ends at block %d but LastDataBlock is %d" % (self.data_chain[-1], last))
        # backward
        back, n, seen = [], last, set()
        while n != -1:
            if not (0 < n < self.nblocks) or self.kinds[n] != BT_DATA or n in seen:
                self.bad("data chain backward: bad or repeated block %d" % n)
                break
            seen.add(n)
            back.append(n)
            n = self.blk_i32(n, 28)
        if back[::-1] != self.data_chain:
            self.bad("data chain: %d blocks forward, %d backward, not the same blocks"
                     % (len(self.data_chain), len(back)))
        self.data_chain_set = set(self.data_chain)
        # The chain may visit its blocks in any order of the file.
        for n in range(self.nblocks):
            if self.kinds[n] == BT_DATA and n not in self.data_chain_set:
                self.bad("data block %d is not on the used data block chain" % n)
        dict_len = self.dictionary.record_length if self.dictionary else self.h["RecordLength"]
        for n in self.data_chain:
            if self.rlpt > 0 and self.rpb > 0 and any(self.data[self.boff(n) + 32 + self.rpb * self.rlpt:self.boff(n + 1)]):
                self.engine("data block %d: bytes after the last slot are not zero" % n)
            if self.blk_i32(n, 16) != self.rpb:
                self.bad("data block %d has RecordCount %d, RecordsPerBlock is %d" % (n, self.blk_i32(n, 16), self.rpb))
            if self.blk_i32(n, 20) != dict_len:
                self.bad("data block %d has RecordLength %d, the dictionary says %d" % (n, self.blk_i32(n, 20), dict_len))
        self.note("data chain: %d blocks" % len(self.data_chain))

    def check_records(self):
        self.live = set()      # RefNums of live records
        self.deleted = set()   # RefNums of deleted slots
        if self.rlpt <= 0 or self.rpb <= 0:
            return
        for n in self.data_chain:
            for s in range(self.rpb):
                off = self.slot_off(n, s)
                mark = self.data[off]
                ref = self.ref_of_slot(n, s)
                if mark == 0xFF:
                    self.deleted.add(ref)
                else:
                    self.live.add(ref)
                    if mark != 0:
                        self.engine("slot %d of data block %d has mark 0x%02X (we write 0x00 for live)" % (s, n, mark))
        if len(self.live) != self.h["RecordCount"]:
            self.bad("RecordCount is %d but the data chain holds %d live slots" % (self.h["RecordCount"], len(self.live)))
        if len(self.deleted) != self.h["DeletedRecordCount"]:
            self.bad("DeletedRecordCount is %d but the data chain holds %d deleted slots"
                     % (self.h["DeletedRecordCount"], len(self.deleted)))
        self.note("records: %d live, %d deleted slots" % (len(self.live), len(self.deleted)))

    def check_deleted_records(self):
        first = self.h["FirstDeletedRecord"]
        if self.h["DeletedRecordCount"] == 0:
            if not ref_is_none(first):
                self.bad("DeletedRecordCount is 0 but FirstDeletedRecord is %s" % ref_text(first))
            return
        if not self.refnum_valid(first):
            self.bad("FirstDeletedRecord %s is not a valid RefNum" % ref_text(first))
            return
        if self.rlpt <= 0 or self.rpb <= 0:
            return
        # The link to the next deleted slot is ours: bytes 1..8 of a deleted slot.
        ref, seen = first, set()
        while not ref_is_none(ref):
            where = "deleted-record chain (entry %d)" % len(seen)
            if ref in seen:
                self.engine("deleted-record chain loops back to %s" % ref_text(ref))
                break
            loc = self.slot_of(ref, where)
            if loc is None:
                break
            off = self.slot_off(*loc)
            if self.data[off] != 0xFF:
                self.bad("%s: slot %d of block %d is live" % (where, loc[1], loc[0]))
                break
            seen.add(ref)
            ref = self.u64(off + 1)
        if ref_is_none(ref) and ref != 0xFFFFFFFFFFFFFFFF:
            self.engine("deleted-record chain ends with %s, not all bits set" % ref_text(ref))
        if len(seen) != self.h["DeletedRecordCount"]:
            self.engine("deleted-record chain holds %d slots, DeletedRecordCount is %d"
                        % (len(seen), self.h["DeletedRecordCount"]))
        missing = self.deleted - seen
        if missing:
            self.engine("%d deleted slots are not on the deleted-record chain (e.g. %s)"
                        % (len(missing), ref_text(min(missing))))

    # ----- records through the dictionary ---------------------------------------------------------

    def record_base(self, ref):
        blk, off = self.ref_split(ref)
        return self.boff(blk) + off + 1

    def field_null(self, rec, i):
        return bool(self.data[rec + i // 8] & (1 << (i % 8)))

    def key_bytes(self, ref, ix):
        d = self.dictionary
        rec = self.record_base(ref)
        out = bytearray()
        for fn in ix["fields"]:
            f = d.fields[fn]
            w = f["width"]
            if self.field_null(rec, fn):
                out += b"\0" * (1 + w)
                continue
            raw = self.data[rec + f["offset"]: rec + f["offset"] + w]
            out.append(1)
            t = f["type"]
            if t == T_BOOL or t == T_TEXT:
                out += raw
            elif t == T_DOUBLE:
                be = bytearray(raw[::-1])
                if be[0] & 0x80:
                    be = bytearray(b ^ 0xFF for b in be)
                else:
                    be[0] ^= 0x80
                out += be
            elif t in FIXED_WIDTH:
                be = bytearray(raw[::-1])
                be[0] ^= 0x80
                out += be
            else:
                return None  # BLOB fields are not keys here
        return bytes(out)

    # ----- indexes -------------------------------------------------------------------------------

    def check_index_header(self):
        hn = self.h["IndexHeaderBlockNum"]
        if hn == -1:
            self.bad("IndexHeaderBlockNum is -1 but HasSequentialIndex asks for the sequential index")
            return
        if not (0 < hn < self.nblocks) or self.kinds[hn] != BT_INDEX_HEADER:
            self.bad("IndexHeaderBlockNum %d does not name an index header block" % hn)
            return
        self.claim(hn, "index header")
        base = self.boff(hn)
        if any(self.data[base + 17:base + 32]) or self.i32(base + 32) != -1:
            self.engine("index header block %d: offsets 17..31 are not zero or PrevPageRef is not -1" % hn)
        if any(self.data[base + 2852 + 4 * INDEX_ROWS:base + self.bs]):
            self.engine("index header block %d: bytes after the row table are not zero" % hn)
        klen = [self.u16(base + 36 + 2 * r) for r in range(INDEX_ROWS)]
        flags = [self.u8(base + 548 + r) for r in range(INDEX_ROWS)]
        kcount = [self.i32(base + 804 + 4 * r) for r in range(INDEX_ROWS)]
        root = [self.i32(base + 1828 + 4 * r) for r in range(INDEX_ROWS)]
        pages = [self.i32(base + 2852 + 4 * r) for r in range(INDEX_ROWS)]
        n = 0
        while n < INDEX_ROWS and klen[n] != 0:
            n += 1
        self.note("index header block %d: %d indexes" % (hn, n))
        if n != self.h["IndexCount"]:
            self.engine("index header describes %d indexes, IndexCount is %d" % (n, self.h["IndexCount"]))
        for r in range(n, INDEX_ROWS):
            if klen[r] or flags[r] or kcount[r] or root[r] != -1 or pages[r]:
                self.engine("index header row %d after the last index is not empty" % r)
                break
        d = self.dictionary
        if d is not None and n != len(d.indexes):
            self.bad("index header holds %d rows but the dictionary has %d indexes" % (n, len(d.indexes)))
        if n == 0:
            self.bad("index header describes no index; row 0 must be the sequential access index")
            return
        if not flags[0] & 2:
            self.bad("row 0 of the index header lacks the keys-are-reference-numbers flag")
        if klen[0] != 8:
            self.engine("row 0 key length %d, expected 8" % klen[0])
        rc = self.h["RecordCount"]
        for r in range(n):
            ix = d.indexes[r] if d is not None and r < len(d.indexes) else None
            if ix is not None:
                if ix["key_length"] != klen[r]:
                    self.bad("index row %d key length %d, dictionary %d" % (r, klen[r], ix["key_length"]))
                if ix["dups"] and not flags[r] & 1:
                    self.bad("dictionary index %d allows duplicates but row %d lacks the flag" % (r, r))
                if not ix["dups"] and flags[r] & 1:
                    self.engine("row %d has the duplicates flag but the dictionary index does not allow them" % r)
            if r > 0 and flags[r] & 2:
                self.engine("row %d has the keys-are-reference-numbers flag" % r)
            if flags[r] & ~3:
                self.engine("row %d has unknown flag bits 0x%02X" % (r, flags[r]))
            if kcount[r] != rc:
                self.bad("index row %d holds %d keys but the table has %d records" % (r, kcount[r], rc))
            if rc != 0 and root[r] == -1:
                self.bad("no root page for index row %d" % r)
            elif rc == 0 and root[r] != -1:
                self.bad("index row %d of an empty table has root page %d, expected -1" % (r, root[r]))
            if root[r] != -1:
                if not (0 < root[r] < self.nblocks) or self.kinds[root[r]] != BT_INDEX:
                    self.bad("root page %d of index row %d is not an index page" % (root[r], r))
                    continue
                self.check_tree(r, root[r], klen[r], flags[r], kcount[r], pages[r], ix)
            elif pages[r] != 0:
                self.bad("index row %d has no root but PageCount %d" % (r, pages[r]))

    def check_tree(self, r, root, klen, flags, kcount, page_count, ix):
        refs_index = bool(flags & 2)
        entries = []   # (key bytes, RefNum) in tree order
        page_total = [0]
        leaf_levels = set()
        use_keys = self.dictionary is not None and ix is not None and not refs_index

        def walk(p, expect_level):
            """Returns the first entry of the subtree, or None."""
            base = self.boff(p)
            where = "index %d page %d" % (r, p)
            if not self.claim(p, "index %d tree" % r):
                return None
            page_total[0] += 1
            is_leaf = self.u8(base + 17) != 0
            level = self.u8(base + 18)
            keys_are_refs = self.u8(base + 19) != 0
            number = self.u16(base + 20)
            plen = self.u16(base + 22)
            kc = self.i32(base + 24)
            mx = self.i32(base + 28)
            prev = self.i32(base + 32)
            if self.u8(base + 16) != 1:
                self.engine("%s: IndexBlockType %d, we write 1" % (where, self.u8(base + 16)))
            if number != r:
                self.bad("%s: IndexNumber %d" % (where, number))
            if plen != klen:
                self.bad("%s: KeyLength %d, row says %d" % (where, plen, klen))
            if keys_are_refs != refs_index:
                self.bad("%s: KeysAreRefs %d disagrees with the row's flags %d" % (where, keys_are_refs, flags))
            if prev != -1:
                if not (0 < prev < self.nblocks) or self.kinds[prev] not in (BT_INDEX, BT_INDEX_HEADER):
                    self.bad("%s: PrevPageRef %d is not an index block" % (where, prev))
                else:
                    self.engine("%s: PrevPageRef %d, we write -1" % (where, prev))
            if expect_level is not None and level != expect_level:
                self.bad("%s: NodeLevel %d, expected %d" % (where, level, expect_level))
            if is_leaf != (level == 0):
                self.engine("%s: IsLeafPage %d with NodeLevel %d (leaves are level 0)" % (where, is_leaf, level))
            key_bytes = 0 if refs_index else klen
            entry = (8 if is_leaf else 12) + key_bytes
            if mx <= 0 or 36 + mx * entry > self.bs:
                self.bad("%s: MaxKeyCount %d entries of %d bytes do not fit the block" % (where, mx, entry))
                return None
            if mx != (self.bs - 36) // entry:
                self.engine("%s: MaxKeyCount %d, expected %d" % (where, mx, (self.bs - 36) // entry))
            if not (0 < kc <= mx):
                self.bad("%s: KeyCount %d outside 1..MaxKeyCount %d" % (where, kc, mx))
                return None
            refs_at = base + 36 + (0 if is_leaf else 4 * mx)
            keys_at = base + 36 + (8 if is_leaf else 12) * mx
            first = None
            for i in range(kc):
                ref = self.u64(refs_at + 8 * i)
                kb = self.data[keys_at + key_bytes * i: keys_at + key_bytes * (i + 1)]
                loc = self.slot_of(ref, "%s key %d" % (where, i))
                if loc is not None and ref not in self.live:
                    self.bad("%s key %d: RefNum %s names a deleted slot" % (where, i, ref_text(ref)))
                if use_keys and loc is not None and ref in self.live:
                    want = self.key_bytes(ref, ix)
                    if want is not None and want != kb:
                        self.engine("%s key %d: key bytes differ from record %s" % (where, i, ref_text(ref)))
                if is_leaf:
                    e = (bytes(kb), ref)
                    entries.append(e)
                    if first is None:
                        first = e
                    continue
                child = self.i32(base + 36 + 4 * i)
                if not (0 < child < self.nblocks) or self.kinds[child] != BT_INDEX:
                    self.bad("%s key %d: child %d is not an index page" % (where, i, child))
                    continue
                sub = walk(child, level - 1 if level > 0 else None)
                if sub is not None and sub != (bytes(kb), ref):
                    self.engine("%s key %d: entry %s is not the first entry of child %d (%s)"
                                % (where, i, ref_text(ref), child, ref_text(sub[1])))
                if first is None:
                    first = (bytes(kb), ref)
            if is_leaf:
                leaf_levels.add(level)
            return first

        walk(root, None)
        root_level = self.u8(self.boff(root) + 18)
        if len(leaf_levels) > 1:
            self.bad("index %d: leaves at different levels %s" % (r, sorted(leaf_levels)))
        if page_total[0] != page_count:
            self.bad("index %d: PageCount %d but the tree has %d pages" % (r, page_count, page_total[0]))
        if len(entries) != kcount:
            self.bad("index %d: KeyCount %d but the leaves hold %d keys" % (r, kcount, len(entries)))
        for a, b in zip(entries, entries[1:]):
            if a >= b:
                self.bad("index %d: entries out of order or repeated at %s, %s" % (r, ref_text(a[1]), ref_text(b[1])))
                break
        if ix is not None and not ix["dups"] and not refs_index:
            for a, b in zip(entries, entries[1:]):
                if a[0] == b[0]:
                    self.bad("index %d (%s) is unique but two records share a key: %s and %s"
                             % (r, ix["name"], ref_text(a[1]), ref_text(b[1])))
                    break
        refs = [e[1] for e in entries]
        if set(refs) != self.live or len(refs) != len(set(refs)):
            self.bad("index %d: its leaf RefNums are not exactly the live records (%d keys, %d records)"
                     % (r, len(refs), len(self.live)))
        self.note("index %d: %d keys, %d pages, %d levels" % (r, len(entries), page_total[0], root_level + 1))

    # ----- BLOBs ---------------------------------------------------------------------------------

    def check_blobs(self):
        # Segment layout of every BLOB block (ours: offset 16 holds the first unused byte).
        self.segments = {}  # BLOBNum -> (kind byte, length in bytes)
        headers = {}
        used_by = {}        # BLOBNum of a lookup/content segment -> header that uses it
        for n in range(self.nblocks):
            if self.kinds[n] != BT_BLOB:
                continue
            self.claim(n, "BLOB storage")
            base = self.boff(n)
            end = self.i32(base + 16)
            if not (SEGMENT_BASE <= end <= self.bs) or (end - SEGMENT_BASE) % SEGMENT_UNIT:
                self.engine("BLOB block %d: first unused byte %d is not a segment boundary" % (n, end))
                continue
            off = SEGMENT_BASE
            while off < end:
                kind = self.data[base + off]
                if kind in (0x48, 0x44):
                    length = SEGMENT_UNIT
                elif kind in (0x4C, 0x43):
                    length = self.u16(base + off + 2)
                else:
                    self.engine("BLOB block %d offset %d: unknown segment kind 0x%02X" % (n, off, kind))
                    break
                units = max(1, -(-length // SEGMENT_UNIT))
                if off + units * SEGMENT_UNIT > end:
                    self.engine("BLOB block %d offset %d: segment of %d bytes runs past the used part" % (n, off, length))
                    break
                ref = (n << self.log2) + off
                self.segments[ref] = (kind, length)
                if kind in (0x48, 0x44):
                    headers[ref] = kind
                off += units * SEGMENT_UNIT

        def seg(ref, want, what):
            if not self.blobnum_valid(ref):
                self.bad("%s: BLOBNum %s is not valid" % (what, ref_text(ref)))
                return None
            blk, _ = self.ref_split(ref)
            if not (0 < blk < self.nblocks) or self.kinds[blk] != BT_BLOB:
                self.bad("%s: BLOBNum %s is not in a BLOB block" % (what, ref_text(ref)))
                return None
            base = self.record_base(ref) - 1
            if self.data[base] not in want:
                self.bad("%s: segment %s starts with 0x%02X, expected one of %r"
                         % (what, ref_text(ref), self.data[base], want.decode()))
                return None
            if ref not in self.segments:
                self.engine("%s: BLOBNum %s is not the start of a segment" % (what, ref_text(ref)))
                return None
            return base

        def check_blob(hdr, what, live_expected):
            base = seg(hdr, b"HD", what)
            if base is None:
                return
            if self.data[base] == 0x44 and live_expected:
                self.bad("%s: BLOB %s is marked deleted" % (what, ref_text(hdr)))
            length = self.u32(base + 4)
            if self.i32(base + 8) in (-1, -2):
                return
            if self.i32(base + 8) != 0:
                self.engine("%s: header word at offset 8 is %d, we write 0" % (what, self.i32(base + 8)))
            look = self.u64(base + 12)
            if length == 0:
                if not ref_is_none(look):
                    self.engine("%s: empty BLOB with a lookup segment" % what)
                return
            total, seen = 0, set()
            while not ref_is_none(look):
                if look in seen:
                    self.bad("%s: lookup chain loops" % what)
                    return
                seen.add(look)
                lb = seg(look, b"L", what + " lookup")
                if lb is None:
                    return
                used_by.setdefault(look, []).append(hdr)
                slen = self.u16(lb + 2)
                if slen < 32 or (slen - 20) % 12 or slen > 20 + 12 * 16:
                    self.engine("%s: lookup %s length %d" % (what, ref_text(look), slen))
                if self.u64(lb + 4) != hdr:
                    self.engine("%s: lookup %s names header %s" % (what, ref_text(look), ref_text(self.u64(lb + 4))))
                k = 1
                while 20 + 12 * k <= slen:
                    e = lb + 20 + 12 * (k - 1)
                    raw = self.data[e:e + 12]
                    if raw in (b"0" * 12, b"F" * 12):
                        self.engine("%s: unused lookup entry written" % what)
                        break
                    cref, cn = self.u64(e), self.i32(e + 8)
                    cb = seg(cref, b"C", what + " content")
                    if cb is None:
                        return
                    used_by.setdefault(cref, []).append(hdr)
                    if self.u32(cb + 4) != cn or self.u16(cb + 2) != 8 + cn or cn <= 0:
                        self.engine("%s: content %s holds %d/%d bytes, lookup says %d"
                                    % (what, ref_text(cref), self.u32(cb + 4), self.u16(cb + 2) - 8, cn))
                    total += cn
                    k += 1
                look = self.u64(lb + 12)
            if total != length:
                self.bad("%s: BLOB %s has length %d but its content segments hold %d bytes"
                         % (what, ref_text(hdr), length, total))

        # live BLOBs through the records' BLOB fields
        live_blobs = {}
        d = self.dictionary
        if d is not None and d.file_count == 1:
            blob_fields = [(i, f) for i, f in enumerate(d.fields) if f["type"] in BLOB_TYPES]
            for ref in sorted(self.live):
                rec = self.record_base(ref)
                blk, off = self.ref_split(ref)
                for i, f in blob_fields:
                    v = self.u64(rec + f["offset"])
                    what = "field %s of record %d of data block %d" % (f["name"], (off - 32) // self.rlpt, blk)
                    if self.field_null(rec, i):
                        if v != 0xFFFFFFFFFFFFFFFF:
                            self.engine("%s: null BLOB field holds %s" % (what, ref_text(v)))
                        continue
                    if v in live_blobs:
                        self.bad("%s: BLOB %s is also used by %s" % (what, ref_text(v), live_blobs[v]))
                        continue
                    live_blobs[v] = what
                    check_blob(v, what, True)
        live_headers = {r for r, k in headers.items() if k == 0x48}
        if d is not None and set(live_blobs) != live_headers:
            self.engine("%d live BLOB headers but %d BLOB fields refer to one"
                        % (len(live_headers), len(live_blobs)))
        if self.h["BLOBCount"] != len(live_headers):
            self.engine("BLOBCount is %d but %d live BLOB headers exist" % (self.h["BLOBCount"], len(live_headers)))

        # deleted-BLOB list (the link is ours: offset 20 of a header segment)
        head, tail = self.h["DeletedBLOBHead"], self.h["DeletedBLOBTail"]
        for name, v in (("DeletedBLOBHead", head), ("DeletedBLOBTail", tail)):
            if not ref_is_none(v) and not self.blobnum_valid(v):
                self.bad("%s %s is not a valid BLOBNum" % (name, ref_text(v)))
        if ref_is_none(head) != ref_is_none(tail):
            self.bad("DeletedBLOBHead %s and DeletedBLOBTail %s: one is none and the other not"
                     % (ref_text(head), ref_text(tail)))
        ref, seen, last = head, set(), None
        while not ref_is_none(ref):
            what = "deleted-BLOB list (entry %d)" % len(seen)
            if ref in seen:
                self.bad("deleted-BLOB list loops back to %s" % ref_text(ref))
                break
            base = seg(ref, b"D", what)
            if base is None:
                break
            seen.add(ref)
            check_blob(ref, what, False)
            last, ref = ref, self.u64(base + 20)
        if last is not None and last != tail:
            self.bad("deleted-BLOB list ends at %s but DeletedBLOBTail is %s" % (ref_text(last), ref_text(tail)))
        dead_headers = {r for r, k in headers.items() if k == 0x44}
        if d is not None and dead_headers != seen:
            self.engine("%d deleted BLOB headers but %d on the deleted-BLOB list" % (len(dead_headers), len(seen)))
        for ref, users in used_by.items():
            if len(users) > 1:
                self.bad("segment %s is used by %d BLOBs" % (ref_text(ref), len(users)))
        orphans = [r for r, (k, _) in self.segments.items() if k in (0x4C, 0x43) and r not in used_by]
        if d is not None and orphans:
            self.engine("%d lookup/content segments belong to no BLOB (e.g. %s)" % (len(orphans), ref_text(orphans[0])))
        self.note("BLOBs: %d live, %d deleted, %d segments" % (len(live_blobs), len(seen), len(self.segments)))


def main(argv):
    verbose = False
    paths = []
    for a in argv[1:]:
        if a in ("-v", "--verbose"):
            verbose = True
        elif a in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            paths.append(a)
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    rc = 0
    for path in paths:
        c = Checker(path, verbose)
        try:
            c.run()
        except NotATable as e:
            print("%s: not accepted: %s" % (path, e))
            rc = max(rc, 2)
            continue
        except (struct.error, IndexError) as e:
            c.bad("a field lies outside the file: %s" % e)
        if verbose:
            for n in c.notes:
                print("%s: %s" % (path, n))
        for f in c.findings:
            print("%s: finding: %s" % (path, f))
        if c.findings:
            print("%s: %d findings" % (path, len(c.findings)))
            rc = max(rc, 1)
        else:
            print("%s: no findings" % path)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv))
