#pragma once
// The FF2 table file format: the one home of every offset, width, signature, block kind code,
// reference-number rule and version constant of a table file. The engine, its tests and the
// verify/repair checks all read and write table files through these names; nothing else repeats
// a number of the format.
//
// A table file is a sequence of blocks of BlockSize bytes; block n starts at n * BlockSize and
// block 0 is the file header. All integers are little-endian. Block numbers are 32-bit and -1
// (0xFFFFFFFF) means "no block". A 64-bit reference number (RefNum for a record slot, BLOBNum for
// a BLOB segment) is the byte offset of its target within the file, stored low word first.
//
// What the format leaves to us (dictionary stream contents, record layout, B-tree key area, BLOB
// content segments, the header bytes after FFVersion) is described in docs/ff2-format.md and its
// offsets are here as well, marked "ours".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace hlff2::format {

// ---------------------------------------------------------------------------------------------
// Little-endian helpers: the only place that turns bytes into integers and back.

inline uint8_t DecodeFixed8(const uint8_t* p) { return p[0]; }
inline uint16_t DecodeFixed16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeFixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t DecodeInt32(const uint8_t* p) { return static_cast<int32_t>(DecodeFixed32(p)); }
inline uint64_t DecodeFixed64(const uint8_t* p) {
  return static_cast<uint64_t>(DecodeFixed32(p)) | (static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32);
}
inline void EncodeFixed8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void EncodeFixed16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void EncodeInt32(uint8_t* p, int32_t v) { EncodeFixed32(p, static_cast<uint32_t>(v)); }
inline void EncodeFixed64(uint8_t* p, uint64_t v) {
  EncodeFixed32(p, static_cast<uint32_t>(v));
  EncodeFixed32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A field of the format: its offset within its structure and its width in bytes.
struct Field {
  uint32_t offset;
  uint32_t width;
};

inline int32_t Get32(const uint8_t* base, Field f) { return DecodeInt32(base + f.offset); }
inline void Set32(uint8_t* base, Field f, int32_t v) { EncodeInt32(base + f.offset, v); }
inline uint16_t Get16(const uint8_t* base, Field f) { return DecodeFixed16(base + f.offset); }
inline void Set16(uint8_t* base, Field f, uint16_t v) { EncodeFixed16(base + f.offset, v); }
inline uint8_t Get8(const uint8_t* base, Field f) { return base[f.offset]; }
inline void Set8(uint8_t* base, Field f, uint8_t v) { base[f.offset] = v; }
inline uint64_t Get64(const uint8_t* base, Field f) { return DecodeFixed64(base + f.offset); }
inline void Set64(uint8_t* base, Field f, uint64_t v) { EncodeFixed64(base + f.offset, v); }

// ---------------------------------------------------------------------------------------------
// Blocks, block sizes and versions.

constexpr int32_t kNoBlock = -1;  // 0xFFFFFFFF: no block
constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 65536;
constexpr uint32_t kBlockSizes[] = {4096, 8192, 16384, 32768, 65536};
// The bytes that must be readable for a file to be looked at as a table at all.
constexpr uint32_t kAcceptBytes = 4096;

inline bool IsValidBlockSize(int64_t size) {
  for (uint32_t s : kBlockSizes)
    if (size == s) return true;
  return false;
}

// Base-2 logarithm of a block size: 4096 -> 12 ... 32768 -> 15, 16 for every other value.
inline int32_t Log2OfBlockSize(int64_t blockSize) {
  switch (blockSize) {
    case 4096: return 12;
    case 8192: return 13;
    case 16384: return 14;
    case 32768: return 15;
    default: return 16;
  }
}

// FFVersion is the format version times 10000.
constexpr int32_t kMinAcceptedVersion = 20000;   // 2.0000
constexpr int32_t kMaxAcceptedVersion = 29999;   // 2.9999
constexpr int32_t kMinOutputVersion = 21000;     // lowest version a rebuild writes
constexpr int32_t kMaxOutputVersion = 21500;     // highest version a rebuild writes
constexpr int32_t kCurrentVersion = 21500;       // written for new tables and by default

inline bool IsAcceptedVersion(int64_t v) { return v >= kMinAcceptedVersion && v <= kMaxAcceptedVersion; }
inline bool IsOutputVersion(int64_t v) { return v >= kMinOutputVersion && v <= kMaxOutputVersion; }

// The text form of a version: "%5.4f" of version / 10000 (21500 -> "2.1500").
inline std::string VersionText(int32_t version) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.4f", version / 10000.0);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Signatures and block kinds.

constexpr uint32_t kSigFileHeader = 0x48024646;  // "FF", 0x02, "H"
constexpr uint32_t kSigIndex = 0x48494646;       // "FFIH" (index header and B-tree pages)
constexpr uint32_t kSigData = 0x48444646;        // "FFDH"
constexpr uint32_t kSigBLOB = 0x48424646;        // "FFBH"
constexpr uint32_t kSigStream = 0x48534646;      // "FFSH"
constexpr uint32_t kSigFree = 0x44414544;        // "DEAD"

// Block kind codes.
enum BlockKind : int {
  btUnknown = 0,
  btFileHeader = 1,
  btIndexHeader = 2,
  btData = 3,
  btIndex = 4,
  btBLOB = 5,
  btStream = 6,
  btFree = 7,
};

// ---------------------------------------------------------------------------------------------
// Common block header: the first 16 bytes of every block.

namespace block {
constexpr Field Signature{0, 4};
constexpr Field NextBlock{4, 4};   // next block of the chain (free list, dictionary stream)
constexpr Field ThisBlock{8, 4};   // the block's own number
constexpr Field LSN{12, 4};
constexpr uint32_t kHeaderSize = 16;
}  // namespace block

// ---------------------------------------------------------------------------------------------
// File header block (block 0).

namespace header {
constexpr Field BlockSize{16, 4};
constexpr Field Encrypted{20, 4};
constexpr Field Log2BlockSize{24, 4};
constexpr Field UsedBlocks{28, 4};          // file size / BlockSize
constexpr Field AvailBlocks{32, 4};
constexpr Field FirstFreeBlock{36, 4};
constexpr Field RecordCount{40, 4};
constexpr Field DeletedRecordCount{44, 4};
constexpr Field FirstDeletedRecord{48, 8};  // RefNum
constexpr Field RecordLength{56, 4};
constexpr Field RecLenPlusTrailer{60, 4};   // bytes of one record slot
constexpr Field RecordsPerBlock{64, 4};
constexpr Field FirstDataBlock{68, 4};
constexpr Field LastDataBlock{72, 4};
constexpr Field BLOBCount{76, 4};
constexpr Field DeletedBLOBHead{80, 8};     // BLOBNum
constexpr Field DeletedBLOBTail{88, 8};     // BLOBNum
constexpr Field LastAutoIncValue{96, 4};
constexpr Field IndexCount{100, 4};
constexpr Field HasSequentialIndex{104, 4};  // must be 1
constexpr Field IndexHeaderBlockNum{108, 4};
constexpr Field FieldCount{112, 4};
constexpr Field DataDictBlockNum{116, 4};
constexpr Field FFVersion{120, 4};
// Ours: the BLOB block that new segments are placed in, -1 when none yet.
constexpr Field LastBLOBBlock{124, 4};
}  // namespace header

// ---------------------------------------------------------------------------------------------
// Reference numbers (RefNum, BLOBNum): 64-bit byte offsets stored as two 32-bit words, low first.

// Low word 0xFFFFFFFF: refers to nothing. Our "none" value sets both words to 0xFFFFFFFF.
constexpr uint64_t kNoRef = 0xFFFFFFFFFFFFFFFFull;
inline uint32_t RefLow(uint64_t ref) { return static_cast<uint32_t>(ref); }
inline uint32_t RefHigh(uint64_t ref) { return static_cast<uint32_t>(ref >> 32); }
inline bool RefIsNone(uint64_t ref) { return RefLow(ref) == 0xFFFFFFFFu; }
// The block that a reference points into, and its offset within that block.
inline uint64_t RefBlock(uint64_t ref, int32_t log2BlockSize) { return ref >> log2BlockSize; }
inline uint64_t RefOffset(uint64_t ref, int32_t log2BlockSize) {
  return ref - (RefBlock(ref, log2BlockSize) << log2BlockSize);
}
inline uint64_t MakeRef(uint64_t block, uint64_t offset, int32_t log2BlockSize) {
  return (block << log2BlockSize) + offset;
}
// "high:low", as messages show a reference.
inline std::string RefText(uint64_t ref) {
  return std::to_string(static_cast<int32_t>(RefHigh(ref))) + ":" +
         std::to_string(static_cast<int32_t>(RefLow(ref)));
}

// ---------------------------------------------------------------------------------------------
// Data block ("FFDH") and record slots.

namespace data {
constexpr Field RecordCount{16, 4};     // slots in this block == header RecordsPerBlock
constexpr Field RecordLength{20, 4};    // == the dictionary's record length
constexpr Field NextDataBlock{24, 4};
constexpr Field PrevDataBlock{28, 4};
constexpr uint32_t kFirstSlot = 32;      // slot i at 32 + i * RecLenPlusTrailer
constexpr uint8_t kDeletedMark = 0xFF;   // byte 0 of a deleted slot
constexpr uint8_t kLiveMark = 0x00;      // ours: byte 0 of a live slot
constexpr uint32_t kRecordStart = 1;     // the record starts at byte 1 of the slot
// Ours: a deleted slot holds the RefNum of the next deleted slot at byte 1 (low word -1 at the end).
constexpr uint32_t kNextDeletedOffset = 1;
constexpr uint32_t kMinSlotSize = 9;     // mark + next-deleted RefNum
}  // namespace data

// Ours: the record that follows a slot's mark begins with a null-flag bitmap of ceil(FieldCount / 8)
// bytes; bit (i mod 8) of byte (i div 8) set means field i is null. A null field's bytes are zero,
// a null BLOB field's 0xFF (its BLOBNum refers to nothing).
namespace record {
inline uint32_t NullFlagBytes(uint32_t fieldCount) { return (fieldCount + 7) / 8; }
inline bool IsNull(const uint8_t* rec, uint32_t field) { return (rec[field / 8] >> (field % 8)) & 1; }
inline void SetNullFlag(uint8_t* rec, uint32_t field) { rec[field / 8] |= static_cast<uint8_t>(1u << (field % 8)); }
inline void ClearNullFlag(uint8_t* rec, uint32_t field) {
  rec[field / 8] &= static_cast<uint8_t>(~(1u << (field % 8)));
}
constexpr uint8_t kNullFill = 0x00;      // the bytes of a null field
constexpr uint8_t kNullBlobFill = 0xFF;  // the bytes of a null BLOB field
}  // namespace record

// RefNum validity: non-zero and (offset within its block - 32), low 32 bits, is a multiple of
// RecLenPlusTrailer. A block size exponent that no shift of 64 bits can take (a damaged file
// header's, as the checks pass it) makes every reference invalid.
inline bool IsValidRefNum(uint64_t ref, int32_t log2BlockSize, int32_t recLenPlusTrailer) {
  if (ref == 0) return false;
  if (recLenPlusTrailer <= 0) return false;
  if (log2BlockSize < 0 || log2BlockSize > 63) return false;
  uint32_t rel = static_cast<uint32_t>(RefOffset(ref, log2BlockSize) - data::kFirstSlot);
  return rel % static_cast<uint32_t>(recLenPlusTrailer) == 0;
}

// ---------------------------------------------------------------------------------------------
// Free block ("DEAD"): only the common header matters; linked through NextBlock from the
// header's FirstFreeBlock.

// ---------------------------------------------------------------------------------------------
// Stream block ("FFSH"): the data dictionary is a chain of these from DataDictBlockNum, linked
// through the common NextBlock.

namespace stream {
constexpr Field NextStreamBlock{16, 4};
constexpr Field StreamType{20, 4};
constexpr Field StreamLength{24, 4};
constexpr Field OwningStream{28, 4};
constexpr uint32_t kTypeDict = 0x54434944;  // "DICT"
constexpr uint32_t kDataStart = 32;          // ours: the stream's bytes follow the header
constexpr uint32_t kDictMagic = 0x31544344;  // ours: "DCT1", the first four bytes of a DICT stream
}  // namespace stream

// ---------------------------------------------------------------------------------------------
// Index blocks ("FFIH"): the index header (IndexBlockType 0) and B-tree pages (non-zero).

namespace index {
constexpr Field IndexBlockType{16, 1};
constexpr Field IsLeafPage{17, 1};
constexpr Field NodeLevel{18, 1};
constexpr Field KeysAreRefs{19, 1};
constexpr Field IndexNumber{20, 2};
constexpr Field KeyLength{22, 2};
constexpr Field KeyCount{24, 4};
constexpr Field MaxKeyCount{28, 4};
constexpr Field PrevPageRef{32, 4};
constexpr uint32_t kBodyStart = 36;
constexpr uint8_t kHeaderBlockType = 0;
constexpr uint8_t kPageBlockType = 1;   // ours: the value written in B-tree pages

// Index header rows (256 of them), stored column by column.
constexpr uint32_t kMaxIndexes = 256;
constexpr uint32_t kRowKeyLength = 36;    // 256 x u16
constexpr uint32_t kRowIndexFlags = 548;  // 256 x u8
constexpr uint32_t kRowKeyCount = 804;    // 256 x i32
constexpr uint32_t kRowRootPage = 1828;   // 256 x i32
constexpr uint32_t kRowPageCount = 2852;  // 256 x i32
constexpr uint8_t kFlagDuplicates = 1;
constexpr uint8_t kFlagKeysAreRefs = 2;

inline uint16_t RowKeyLength(const uint8_t* b, uint32_t r) { return DecodeFixed16(b + kRowKeyLength + 2 * r); }
inline uint8_t RowIndexFlags(const uint8_t* b, uint32_t r) { return b[kRowIndexFlags + r]; }
inline int32_t RowKeyCount(const uint8_t* b, uint32_t r) { return DecodeInt32(b + kRowKeyCount + 4 * r); }
inline int32_t RowRootPage(const uint8_t* b, uint32_t r) { return DecodeInt32(b + kRowRootPage + 4 * r); }
inline int32_t RowPageCount(const uint8_t* b, uint32_t r) { return DecodeInt32(b + kRowPageCount + 4 * r); }
inline void SetRowKeyLength(uint8_t* b, uint32_t r, uint16_t v) { EncodeFixed16(b + kRowKeyLength + 2 * r, v); }
inline void SetRowIndexFlags(uint8_t* b, uint32_t r, uint8_t v) { b[kRowIndexFlags + r] = v; }
inline void SetRowKeyCount(uint8_t* b, uint32_t r, int32_t v) { EncodeInt32(b + kRowKeyCount + 4 * r, v); }
inline void SetRowRootPage(uint8_t* b, uint32_t r, int32_t v) { EncodeInt32(b + kRowRootPage + 4 * r, v); }
inline void SetRowPageCount(uint8_t* b, uint32_t r, int32_t v) { EncodeInt32(b + kRowPageCount + 4 * r, v); }

// The number of indexes a header describes: leading rows (from row 0) with a non-zero key length.
inline uint32_t DescribedIndexCount(const uint8_t* b) {
  uint32_t n = 0;
  while (n < kMaxIndexes && RowKeyLength(b, n) != 0) ++n;
  return n;
}

// B-tree page body. Leaf: RefNum of key i at 36 + 8i. Internal: child block of key i at 36 + 4i,
// RefNum of key i at 36 + 4 * MaxKeyCount + 8i. Ours: the key bytes (KeyLength each) follow the
// arrays; pages whose keys are reference numbers have no key area.
inline uint32_t LeafRefOffset(uint32_t i) { return kBodyStart + 8 * i; }
inline uint32_t InternalChildOffset(uint32_t i) { return kBodyStart + 4 * i; }
inline uint32_t InternalRefOffset(uint32_t maxKeys, uint32_t i) { return kBodyStart + 4 * maxKeys + 8 * i; }
inline uint32_t LeafKeyOffset(uint32_t maxKeys, uint32_t keyLength, uint32_t i) {
  return kBodyStart + 8 * maxKeys + keyLength * i;
}
inline uint32_t InternalKeyOffset(uint32_t maxKeys, uint32_t keyLength, uint32_t i) {
  return kBodyStart + 12 * maxKeys + keyLength * i;
}
// Capacity of a page: every key takes its reference (and child) plus its key bytes.
inline uint32_t LeafCapacity(uint32_t blockSize, uint32_t keyBytes) { return (blockSize - kBodyStart) / (8 + keyBytes); }
inline uint32_t InternalCapacity(uint32_t blockSize, uint32_t keyBytes) {
  return (blockSize - kBodyStart) / (12 + keyBytes);
}
}  // namespace index

// ---------------------------------------------------------------------------------------------
// BLOB blocks ("FFBH") and BLOB segments.

namespace blob {
constexpr uint32_t kFirstSegment = 28;   // first segment of a BLOB block
constexpr uint32_t kSegmentUnit = 64;    // segments start at 64-byte steps after it
// Ours: offset of the first unused byte of the block (a multiple of 64 after 28, up to the end).
constexpr Field NextFreeOffset{16, 4};

// Header segment.
constexpr uint32_t kHdrMark = 0;           // 'H' live, 'D' deleted
constexpr uint32_t kHdrLength = 4;         // BLOB length in bytes (u32)
constexpr uint32_t kHdrNotSegmented = 8;   // -1 / -2: content not in lookup/content segments
constexpr uint32_t kHdrFirstLookup = 12;   // BLOBNum of first lookup segment
constexpr uint32_t kHdrNextDeleted = 20;   // ours: next deleted BLOB (deleted-BLOB list)
constexpr uint32_t kHdrSize = 28;
constexpr uint8_t kMarkLive = 0x48;        // 'H'
constexpr uint8_t kMarkDeleted = 0x44;     // 'D'

// Lookup segment.
constexpr uint32_t kLookupMark = 0;        // ours: 'L'
constexpr uint32_t kLookupLength = 2;      // u16 segment length in bytes
constexpr uint32_t kLookupOwner = 4;       // ours: BLOBNum of the BLOB's header segment
constexpr uint32_t kLookupNext = 12;       // BLOBNum of the next lookup segment
constexpr uint32_t kLookupEntries = 20;    // 12-byte entries: BLOBNum (8), content bytes (4)
constexpr uint32_t kLookupEntrySize = 12;
constexpr uint8_t kLookupMarkByte = 0x4C;  // 'L'
constexpr uint32_t kMaxLookupEntries = 16; // ours: entries per lookup segment we write
inline uint32_t LookupEntryOffset(uint32_t k) { return kLookupEntries + kLookupEntrySize * (k - 1); }  // k from 1
inline bool LookupEntryExists(uint32_t k, uint32_t segLength) {
  return kLookupEntries + kLookupEntrySize * k <= segLength;
}
// An entry of twelve '0' or twelve 'F' characters is unused.
inline bool LookupEntryUnused(const uint8_t* e) {
  bool zeros = true, effs = true;
  for (int i = 0; i < 12; ++i) {
    zeros = zeros && e[i] == 0x30;
    effs = effs && e[i] == 0x46;
  }
  return zeros || effs;
}

// Content segment.
constexpr uint32_t kContentMark = 0;       // 'C'
constexpr uint32_t kContentLength = 2;     // ours: u16 segment length in bytes
constexpr uint32_t kContentBytes = 4;      // ours: content bytes held (u32)
constexpr uint32_t kContentData = 8;       // ours: the content bytes start here
constexpr uint8_t kContentMarkByte = 0x43; // 'C'
}  // namespace blob

// BLOBNum validity: non-zero and (offset within its block - 28), as a signed 64-bit value, is not
// negative and a multiple of 64.
inline bool IsValidBLOBNum(uint64_t ref, int32_t log2BlockSize) {
  if (ref == 0) return false;
  int64_t rel = static_cast<int64_t>(RefOffset(ref, log2BlockSize)) - static_cast<int64_t>(blob::kFirstSegment);
  return rel >= 0 && rel % blob::kSegmentUnit == 0;
}

// ---------------------------------------------------------------------------------------------
// Block kinds and file acceptance.

// The kind of a block, from its signature (and for "FFIH" the byte at offset 16).
inline BlockKind KindOf(const uint8_t* b) {
  switch (DecodeFixed32(b + block::Signature.offset)) {
    case kSigFileHeader: return btFileHeader;
    case kSigIndex: return b[index::IndexBlockType.offset] == 0 ? btIndexHeader : btIndex;
    case kSigData: return btData;
    case kSigBLOB: return btBLOB;
    case kSigStream: return btStream;
    case kSigFree: return btFree;
    default: return btUnknown;
  }
}

// Whether the first kAcceptBytes of a file make it a table of this format in a version range.
inline bool IsAcceptedHeader(const uint8_t* first, int32_t minVersion = kMinAcceptedVersion,
                             int32_t maxVersion = kMaxAcceptedVersion) {
  if (DecodeFixed32(first + block::Signature.offset) != kSigFileHeader) return false;
  int32_t v = Get32(first, header::FFVersion);
  return v >= minVersion && v <= maxVersion;
}

// "\"name\" is not an FF2 table."
inline std::string NotATableMessage(const std::string& fileName) {
  return "\"" + fileName + "\" is not an FF2 table.";
}

// "Table \"name\" was created with version 2.xxxx of the FF2 format but this interface only supports
// versions 2.0000 through 2.9999" (with the range given).
inline std::string UnsupportedVersionMessage(const std::string& fileName, int32_t version,
                                             int32_t minVersion = kMinAcceptedVersion,
                                             int32_t maxVersion = kMaxAcceptedVersion) {
  return "Table \"" + fileName + "\" was created with version " + VersionText(version) +
         " of the FF2 format but this interface only supports versions " + VersionText(minVersion) + " through " +
         VersionText(maxVersion);
}

// "The output version must be >= 21000 and <= 21500"
inline std::string OutputVersionMessage() {
  return "The output version must be >= " + std::to_string(kMinOutputVersion) + " and <= " +
         std::to_string(kMaxOutputVersion);
}

}  // namespace hlff2::format
