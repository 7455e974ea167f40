#include "repair/pack.h"

#include "repair/file_block.h"
#include "repair/file_interface.h"

#include "ff2/block_cache.h"
#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/rebuild.h"
#include "ff2/table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace hlrepair {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

// The memory the new table's block cache may hold while the pack writes it.
constexpr size_t kPackRamLimit = 50u * 1024 * 1024;

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The contents of a BLOB, following the same segments that the BLOB check follows; false when the
// check finds the BLOB broken or its content is not kept in segments (the field becomes null). A
// repair sets such a field to null before it packs; where it could not (slots that carry a
// trailer), part of the contents would otherwise pass for the whole.
bool ReadBLOBContents(hlff2::BlockCache& cache, uint64_t num, hlff2::Bytes& out) {
  out.clear();
  if (CheckBLOBAt(cache, num) != 0) return false;
  uint32_t length;
  uint64_t lookupNum;
  try {
    hlff2::BLOBSegment header = cache.ReadBLOBSegment(num);
    const uint8_t* h = header.data();
    if (h[fmt::blob::kHdrMark] != fmt::blob::kMarkLive) return false;
    const int32_t notSegmented = fmt::DecodeInt32(h + fmt::blob::kHdrNotSegmented);
    if (notSegmented == -1 || notSegmented == -2) return false;
    length = fmt::DecodeFixed32(h + fmt::blob::kHdrLength);
    lookupNum = fmt::DecodeFixed64(h + fmt::blob::kHdrFirstLookup);
  } catch (const hlff2::Error&) {
    return false;
  }
  const uint64_t blockSize = cache.BlockSize();
  // No BLOB holds more than the file; a length beyond that is not believed.
  length = static_cast<uint32_t>(std::min<uint64_t>(length, static_cast<uint64_t>(cache.BlockCount()) * blockSize));
  std::unordered_set<uint64_t> seen;
  try {
    while (out.size() < length && !fmt::RefIsNone(lookupNum) && seen.insert(lookupNum).second) {
      hlff2::BLOBSegment lookup = cache.ReadBLOBSegment(lookupNum);
      const uint8_t* l = lookup.data();
      const uint32_t segLength = fmt::DecodeFixed16(l + fmt::blob::kLookupLength);
      for (uint32_t k = 1; out.size() < length && fmt::blob::LookupEntryExists(k, segLength) &&
                           lookup.offset + fmt::blob::LookupEntryOffset(k + 1) <= blockSize;
           ++k) {
        const uint8_t* entry = l + fmt::blob::LookupEntryOffset(k);
        // An unused entry ends this lookup segment's entries; the contents go on in the next one.
        if (fmt::blob::LookupEntryUnused(entry)) break;
        hlff2::BLOBSegment content = cache.ReadBLOBSegment(fmt::DecodeFixed64(entry));
        if (content.data()[fmt::blob::kContentMark] != fmt::blob::kContentMarkByte) return true;
        const uint64_t start = content.offset + fmt::blob::kContentData;
        if (start >= blockSize) return true;
        const uint64_t take = std::min<uint64_t>({fmt::DecodeFixed32(entry + 8), blockSize - start, length - out.size()});
        out.insert(out.end(), content.data() + fmt::blob::kContentData, content.data() + fmt::blob::kContentData + take);
      }
      lookupNum = fmt::DecodeFixed64(l + fmt::blob::kLookupNext);
    }
  } catch (const hlff2::Error&) {
    // What was read is kept.
  }
  return true;
}

// The number of indexes that the index header describes; 0 when there is none to be read.
uint32_t IndexCount(hlff2::BlockCache& cache) {
  try {
    hlff2::BlockRef h = cache.Read(0);
    const int32_t ih = fmt::Get32(h.data(), hdr::IndexHeaderBlockNum);
    if (ih <= 0 || static_cast<uint32_t>(ih) >= cache.BlockCount()) return 0;
    hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(ih));
    return fmt::KindOf(b.data()) == fmt::btIndexHeader ? fmt::index::DescribedIndexCount(b.data()) : 0;
  } catch (const hlff2::Error&) {
    return 0;
  }
}

// The record references of index `ix`, read from its leaf pages; empty when the index cannot be
// walked. Every index names records by their RefNums: the sequential access index (index 0) all of
// them, the others those they hold.
std::vector<uint64_t> IndexRefs(hlff2::BlockCache& cache, uint32_t ix) {
  std::vector<uint64_t> refs;
  try {
    int32_t root;
    {
      hlff2::BlockRef h = cache.Read(0);
      const int32_t ih = fmt::Get32(h.data(), hdr::IndexHeaderBlockNum);
      if (ih <= 0 || static_cast<uint32_t>(ih) >= cache.BlockCount()) return {};
      hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(ih));
      if (fmt::KindOf(b.data()) != fmt::btIndexHeader) return {};
      root = fmt::index::RowRootPage(b.data(), ix);
    }
    std::vector<int32_t> pages{root};
    std::unordered_set<int32_t> seen;
    const uint32_t bs = cache.BlockSize();
    while (!pages.empty()) {
      const int32_t n = pages.back();
      pages.pop_back();
      if (n <= 0 || static_cast<uint32_t>(n) >= cache.BlockCount() || !seen.insert(n).second) return {};
      hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(n));
      const uint8_t* p = b.data();
      if (fmt::KindOf(p) != fmt::btIndex || fmt::DecodeFixed16(p + fmt::index::IndexNumber.offset) != ix) return {};
      const int32_t keys = fmt::Get32(p, fmt::index::KeyCount);
      const int32_t maxKeys = fmt::Get32(p, fmt::index::MaxKeyCount);
      const bool leaf = p[fmt::index::IsLeafPage.offset] != 0;
      // What is read of the page (the RefNums of a leaf, the children of an internal page) lies
      // within the block.
      if (keys < 0 || keys > maxKeys || fmt::index::kBodyStart + (leaf ? 8u : 4u) * static_cast<uint64_t>(keys) > bs)
        return {};
      for (uint32_t i = 0; i < static_cast<uint32_t>(keys); ++i) {
        if (leaf)
          refs.push_back(fmt::DecodeFixed64(p + fmt::index::LeafRefOffset(i)));
        else
          pages.push_back(fmt::DecodeInt32(p + fmt::index::InternalChildOffset(i)));
      }
    }
  } catch (const hlff2::Error&) {
    return {};
  }
  return refs;
}

// Where the records lie in a data block. A slot is RecLenPlusTrailer bytes (the record from its
// byte 1, a trailer after it) and a block holds RecordsPerBlock of them; our engine writes slots of
// the dictionary's record length and the mark, as many as fit the block, while another writer may
// leave room after a block's last slot, whose bytes need not look deleted. The header's two values
// have no check of their own, and a wrong one would read records out of their places or leave some
// unread; so the record references of an index (of the sequential access index, or, where that
// cannot be walked (a damage that calls for the pack) or names no slot, of the first other index
// that can and does) decide between the header's slots and the dictionary's. The header's are taken
// where a slot of that size holds the record, the slots fit the block, the deleted slots' chain does
// not lie in the dictionary's slots instead, and the references name its slots: all of them, or
// more of them than of the dictionary's (an index key that is damaged names neither); the
// dictionary's where the references name those in the same way. Where no index names a record, the deleted slots do so
// in their place, and where the two differ in their count alone, the data blocks' count does (of
// `dataBlocks`, the blocks the pack reads). Otherwise the slots cannot be told: `known` is false.
void SlotLayout(hlff2::BlockCache& cache, const hlff2::Dictionary& dict, const std::vector<int32_t>& dataBlocks,
                uint32_t& slotSize, uint32_t& slots, bool& known) {
  const uint32_t bs = cache.BlockSize();
  slotSize = dict.RecLenPlusTrailer();
  slots = (bs - fmt::data::kFirstSlot) / slotSize;
  known = true;
  int32_t headerSize, headerSlots, log2;
  {
    hlff2::BlockRef h = cache.Read(0);
    headerSize = fmt::Get32(h.data(), hdr::RecLenPlusTrailer);
    headerSlots = fmt::Get32(h.data(), hdr::RecordsPerBlock);
    log2 = fmt::Get32(h.data(), hdr::Log2BlockSize);
  }
  if (headerSize < static_cast<int32_t>(slotSize) || headerSlots < 1 ||
      fmt::data::kFirstSlot + static_cast<uint64_t>(headerSlots) * static_cast<uint64_t>(headerSize) > bs ||
      log2 != fmt::Log2OfBlockSize(bs))
    return;
  if (headerSize == static_cast<int32_t>(slotSize) && headerSlots == static_cast<int32_t>(slots)) return;
  auto inSlots = [&](uint64_t ref, uint32_t size, uint32_t count) {
    return fmt::IsValidRefNum(ref, log2, static_cast<int32_t>(size)) &&
           (fmt::RefOffset(ref, log2) - fmt::data::kFirstSlot) / size < count;
  };
  // The first index that can be walked and names slots of either kind (one whose keys all name
  // neither is damaged through and through, and says nothing).
  std::vector<uint64_t> refs;
  size_t inHeaderSlots = 0, inDictSlots = 0;
  for (uint32_t ix = 0, count = IndexCount(cache); ix < count && refs.empty(); ++ix) {
    refs = IndexRefs(cache, ix);
    for (uint64_t ref : refs) {
      inHeaderSlots += inSlots(ref, static_cast<uint32_t>(headerSize), static_cast<uint32_t>(headerSlots));
      inDictSlots += inSlots(ref, slotSize, slots);
    }
    if (inHeaderSlots == 0 && inDictSlots == 0) refs.clear();
  }
  bool headerNamed = !refs.empty() && (inHeaderSlots == refs.size() || inHeaderSlots > inDictSlots);
  bool dictNamed = !refs.empty() && (inDictSlots == refs.size() || inDictSlots > inHeaderSlots);
  if (refs.empty()) {
    // No index names a record (none can be walked, the file ends before them, or every key of
    // theirs names no slot): the deleted slots name one or the other, as far as their chain runs
    // through slots marked deleted.
    uint64_t ref;
    {
      hlff2::BlockRef h = cache.Read(0);
      ref = fmt::Get64(h.data(), hdr::FirstDeletedRecord);
    }
    for (int seen = 0; seen < 256 && !fmt::RefIsNone(ref); ++seen) {
      const uint64_t n = fmt::RefBlock(ref, log2);
      const uint64_t offset = fmt::RefOffset(ref, log2);
      if (n == 0 || n >= cache.BlockCount() || offset + fmt::data::kNextDeletedOffset + 8 > bs) break;
      hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(n));
      if (fmt::KindOf(b.data()) != fmt::btData || b.data()[offset] != fmt::data::kDeletedMark) break;
      inHeaderSlots += inSlots(ref, static_cast<uint32_t>(headerSize), static_cast<uint32_t>(headerSlots));
      inDictSlots += inSlots(ref, slotSize, slots);
      ref = fmt::DecodeFixed64(b.data() + offset + fmt::data::kNextDeletedOffset);
    }
    headerNamed = inHeaderSlots > inDictSlots;
    dictNamed = inDictSlots > inHeaderSlots;
  }
  if (!headerNamed && !dictNamed && headerSize == static_cast<int32_t>(slotSize)) {
    // Slots of one size, counted otherwise: the first data block says how many a block holds.
    int32_t first;
    {
      hlff2::BlockRef h = cache.Read(0);
      first = fmt::Get32(h.data(), hdr::FirstDataBlock);
    }
    if (first > 0 && static_cast<uint32_t>(first) < cache.BlockCount()) {
      hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(first));
      const int32_t held = fmt::KindOf(b.data()) == fmt::btData ? fmt::Get32(b.data(), fmt::data::RecordCount) : -1;
      headerNamed = held == headerSlots;
      dictNamed = held == static_cast<int32_t>(slots);
    }
    // A repair mends the header's count into every block whose slots beyond it are all deleted (so
    // into the first block too, where its last record was deleted), not into one that holds a record
    // there: a block that keeps the dictionary's count with a record beyond the header's says that
    // the slots are the dictionary's, whatever the first block says.
    for (size_t i = 0; headerNamed && i < dataBlocks.size(); ++i) {
      const int32_t n = dataBlocks[i];
      if (n <= 0 || static_cast<uint32_t>(n) >= cache.BlockCount()) continue;
      hlff2::BlockRef b = cache.Read(static_cast<uint32_t>(n));
      if (fmt::KindOf(b.data()) != fmt::btData || fmt::Get32(b.data(), fmt::data::RecordCount) != static_cast<int32_t>(slots))
        continue;
      for (uint32_t s = static_cast<uint32_t>(headerSlots); s < slots; ++s)
        if (b.data()[fmt::data::kFirstSlot + static_cast<size_t>(s) * slotSize] != fmt::data::kDeletedMark) {
          headerNamed = false;
          dictNamed = true;
          break;
        }
    }
  }
  if (headerNamed && hlff2::DeletedSlotsBearOut(cache, static_cast<uint32_t>(headerSize),
                                                static_cast<uint32_t>(headerSlots), slotSize)) {
    slotSize = static_cast<uint32_t>(headerSize);
    slots = static_cast<uint32_t>(headerSlots);
    return;
  }
  known = dictNamed;
}

// Whether a data block holds a live slot in either of two layouts.
bool HoldsRecords(const uint8_t* block, uint32_t slotSize, uint32_t slots) {
  for (uint32_t s = 0; s < slots; ++s)
    if (block[fmt::data::kFirstSlot + static_cast<size_t>(s) * slotSize] != fmt::data::kDeletedMark) return true;
  return false;
}

}  // namespace

bool RecordsInHeaderSlots(hlff2::BlockCache& cache, const hlff2::Dictionary& dict) {
  uint32_t slotSize, slots;
  bool known;
  SlotLayout(cache, dict, {}, slotSize, slots, known);
  hlff2::BlockRef h = cache.Read(0);
  return known && static_cast<int32_t>(slotSize) == fmt::Get32(h.data(), hdr::RecLenPlusTrailer) &&
         static_cast<int32_t>(slots) == fmt::Get32(h.data(), hdr::RecordsPerBlock);
}

int64_t PackTableFromBlocks(const std::string& path, const std::vector<int32_t>& dataBlocks,
                            const PackOptions& options) {
  hlff2::CheckOutputVersion(options.outputVersion);
  const std::string temp = path + kRebuildSuffix;
  hlff2::BlockCache src;
  src.Open(path, hlff2::OpenMode::kReadWrite, options.blockSize);
  try {
    // A leftover of a pack or rebuild that was stopped is only ever a partial copy; the new file
    // has the table's rights from its creation on.
    const mode_t mode = hlff2::CreateFileAside(path, temp);
    hlff2::Dictionary dict = hlff2::ReadDictionary(src);
    uint32_t slotSize, slots;
    bool known;
    SlotLayout(src, dict, dataBlocks, slotSize, slots, known);
    if (!known) {
      // Records read from slots that may not be theirs would be written as records: the pack does
      // not guess, unless no block holds a record in the header's slots or the dictionary's.
      uint32_t headerSize, headerSlots;
      {
        hlff2::BlockRef h = src.Read(0);
        headerSize = static_cast<uint32_t>(fmt::Get32(h.data(), hdr::RecLenPlusTrailer));
        headerSlots = static_cast<uint32_t>(fmt::Get32(h.data(), hdr::RecordsPerBlock));
      }
      for (int32_t n : dataBlocks) {
        if (n <= 0 || static_cast<uint32_t>(n) >= src.BlockCount()) continue;
        hlff2::BlockRef b = src.Read(static_cast<uint32_t>(n));
        if (fmt::KindOf(b.data()) == fmt::btData &&
            (HoldsRecords(b.data(), slotSize, slots) || HoldsRecords(b.data(), headerSize, headerSlots)))
          throw hlff2::Error(
              "The record slots of the file header differ from those of the data dictionary, and no index, deleted "
              "slot or data block tells which of them hold the records.");
      }
    }
    int32_t lastAutoInc;
    {
      hlff2::BlockRef h = src.Read(0);
      lastAutoInc = fmt::Get32(h.data(), hdr::LastAutoIncValue);
    }
    int64_t copied = 0;
    {
      hlff2::Table dst;
      hlff2::CreateOptions create;
      create.version = options.outputVersion;
      create.overwrite = true;
      dst.Create(temp, dict, create);
      dst.Cache().SetRamLimit(kPackRamLimit);
      dst.BeginBatch();
      std::vector<hlff2::Value> values(dict.FieldCount());
      hlff2::Bytes blob;
      for (size_t i = 0; i < dataBlocks.size(); ++i) {
        const int32_t n = dataBlocks[i];
        if (n <= 0 || static_cast<uint32_t>(n) >= src.BlockCount()) continue;
        hlff2::BlockRef b = src.Read(static_cast<uint32_t>(n));
        if (fmt::KindOf(b.data()) != fmt::btData) continue;
        for (uint32_t s = 0; s < slots; ++s) {
          const uint8_t* slot = b.data() + fmt::data::kFirstSlot + static_cast<size_t>(s) * slotSize;
          if (slot[0] == fmt::data::kDeletedMark) continue;
          const uint8_t* record = slot + fmt::data::kRecordStart;
          hlff2::Record r = dst.NewRecord();
          for (int f = 0; f < dict.FieldCount(); ++f) {
            hlff2::Value v;
            if (dict.GetField(record, f, v)) continue;
            if (hlff2::IsBlobType(dict.Field(f).type)) {
              if (ReadBLOBContents(src, static_cast<uint64_t>(std::get<int64_t>(v)), blob)) r.Set(f, blob);
            } else {
              if (dict.Field(f).type == hlff2::FieldType::AutoInc)
                lastAutoInc = std::max<int32_t>(lastAutoInc, static_cast<int32_t>(std::get<int64_t>(v)));
              r.Set(f, std::move(v));
            }
          }
          dst.Insert(r);
          ++copied;
        }
        if (options.progress) options.progress(static_cast<int>((i + 1) * 98 / dataBlocks.size()));
      }
      {
        hlff2::BlockRef h = dst.Cache().ReadForWrite(0);
        fmt::Set32(h.mutable_data(), hdr::LastAutoIncValue,
                   std::max(lastAutoInc, fmt::Get32(h.data(), hdr::LastAutoIncValue)));
      }
      dst.EndBatch();
      if (dst.RecordCount() != copied)
        throw hlff2::Error("The pack copied " + std::to_string(dst.RecordCount()) + " of " + std::to_string(copied) +
                           " records.");
      dst.Cache().Sync();
      dst.Close();
    }
    if (options.progress) options.progress(99);
    if (::chmod(temp.c_str(), mode) != 0)
      throw hlff2::Error("Cannot write \"" + temp + "\": " + std::strerror(errno));
    // The old file stays locked until the new one has taken its name.
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw hlff2::Error("Cannot replace \"" + path + "\": " + std::strerror(errno));
    SyncFolder(FolderOf(path));
    src.Close();
    if (options.progress) options.progress(100);
    return copied;
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace hlrepair
