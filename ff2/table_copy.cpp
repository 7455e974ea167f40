// Copying the records of one table into another: the copy of the engine between tables (the
// server's CopyRecords, and with it the backup). The rebuild, whose new file nobody sees before it
// is whole, writes it past the block cache instead (bulk_file.h), laid out block for block as a
// copy into a table without records lays it out here.
//
// 1. A destination as Create left it, with the source's dictionary, block size and version, and
//    a copy with BLOBs: the file is copied as it is, by the system, in large pieces.
// 2. Otherwise the source's data chain is read in large runs and every live record is copied as
//    record bytes (its BLOBs' contents written afresh, or its BLOB fields made null), without
//    decoding its values.
//    - Into a table without records, records go slot after slot and the keys are only collected;
//      every index is then built bottom-up from its sorted keys. Blocks are written in long runs.
//    - Into a table with records, every record is inserted with its keys.
// Either way the copy is one transaction (or part of the open batch): a copy that fails part-way
// is taken back whole.

#include "ff2/format.h"
#include "ff2/table_impl.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>

namespace hlff2 {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

constexpr int64_t kProgressEvery = 1000;  // records between two progress calls
constexpr size_t kSortApart = 100000;     // entries from which indexes are sorted on threads of their own

}  // namespace

void Table::Impl::CopyFrom(Impl& src, const CopyOptions& options) {
  RequireWritable();
  const int64_t total = src.f.HeaderField(hdr::RecordCount);
  if (options.progress) options.progress(0, total);
  if (options.fileCopy && options.blobs && batch == 0 && src.batch == 0 && !src.f.cache.InTransaction() &&
      IsUntouched() && *f.dict == *src.f.dict && f.blockSize == src.f.blockSize &&
      f.HeaderField(hdr::FFVersion) == src.f.HeaderField(hdr::FFVersion)) {
    CopyFile(src, options, total);
  } else {
    CopyRecords(src, options, total);
  }
}

bool Table::Impl::IsUntouched() {
  {
    BlockRef h = f.cache.Read(0);
    const uint8_t* hb = h.data();
    if (fmt::Get32(hb, hdr::RecordCount) != 0 || fmt::Get32(hb, hdr::DeletedRecordCount) != 0 ||
        fmt::Get32(hb, hdr::FirstDataBlock) != detail::kNone || fmt::Get32(hb, hdr::FirstFreeBlock) != detail::kNone ||
        fmt::Get32(hb, hdr::BLOBCount) != 0 || fmt::Get32(hb, hdr::LastAutoIncValue) != 0 ||
        fmt::Get32(hb, hdr::LastBLOBBlock) != detail::kNone || !fmt::RefIsNone(fmt::Get64(hb, hdr::DeletedBLOBHead)))
      return false;
  }
  for (int ix = 0; ix < f.dict->IndexCount(); ++ix)
    if (detail::BTree(f, ix).RootPage() != detail::kNone) return false;
  return true;
}

void Table::Impl::CopyFile(Impl& src, const CopyOptions& options, int64_t total) {
  RequireWritable();
  ++f.changes;
  cursorPos = -1;
  std::function<void(uint64_t, uint64_t)> progress;
  if (options.progress)
    progress = [&](uint64_t done, uint64_t bytes) {
      options.progress(bytes ? static_cast<int64_t>(static_cast<double>(total) * done / bytes) : total, total);
    };
  f.cache.CopyFileFrom(src.f.cache, progress);
  LoadGeometry();
}

void Table::Impl::CopyRecords(Impl& src, const CopyOptions& options, int64_t total) {
  const Dictionary& d = *f.dict;
  const Dictionary& sd = *src.f.dict;
  const int32_t srcLastAutoInc = src.f.HeaderField(hdr::LastAutoIncValue);
  const bool empty = f.HeaderField(hdr::RecordCount) == 0;
  int64_t done = 0;
  Change([&] {
    BlockRef h = f.cache.ReadForWrite(0);
    int32_t lastAutoInc = fmt::Get32(h.data(), hdr::LastAutoIncValue);
    // Into a table without records the keys are collected and the indexes built at the end.
    bool load = empty;
    for (int ix = 0; load && ix < d.IndexCount(); ++ix) load = detail::BTree(f, ix).RootPage() == detail::kNone;
    std::optional<detail::SlotAppender> appender;
    if (load && fmt::Get32(h.data(), hdr::FirstDataBlock) == detail::kNone) appender.emplace(f, h);
    std::vector<RefNum> refs;
    std::vector<std::vector<uint8_t>> keys(static_cast<size_t>(d.IndexCount()));
    if (load) {
      // The header's count sizes the memory only as far as the source's blocks can hold records:
      // a damaged header must not ask for more than there can be.
      const int64_t slots = static_cast<int64_t>(src.f.cache.BlockCount()) * src.f.perBlock;
      const size_t expect = static_cast<size_t>(std::clamp<int64_t>(total, 0, slots));
      refs.reserve(expect);
      for (int ix = 1; ix < d.IndexCount(); ++ix) keys[static_cast<size_t>(ix)].reserve(expect * d.Index(ix).keyLength);
    }
    std::vector<uint8_t> rec(d.RecordLength());
    Bytes blob;

    detail::ChainReader reader(src.f, src.chain.FirstDataBlock());
    while (reader.Next()) {
      for (uint32_t s = 0; s < src.f.perBlock; ++s) {
        const uint8_t* slot = reader.Data() + src.chain.SlotOffset(s);
        if (slot[0] == fmt::data::kDeletedMark) continue;
        std::memcpy(rec.data(), slot + fmt::data::kRecordStart, rec.size());
        d.Tidy(rec.data());
        for (int i : blobFields) {
          if (d.IsFieldNull(rec.data(), i)) continue;
          if (!options.blobs) {
            d.SetFieldNull(rec.data(), i);
            continue;
          }
          src.blobs.Read(fmt::DecodeFixed64(rec.data() + sd.Field(i).offset), blob);
          fmt::EncodeFixed64(rec.data() + d.Field(i).offset, blobs.Write(h, blob.data(), blob.size()));
        }
        d.Plan().CheckRequired(rec.data());
        lastAutoInc = d.Plan().AssignAutoInc(rec.data(), lastAutoInc);
        RefNum ref;
        if (load) {
          if (appender) {
            ref = appender->Append(rec.data());
          } else {
            ref = chain.PlaceRecord(h, rec.data());
          }
          refs.push_back(ref);
          for (int ix = 1; ix < d.IndexCount(); ++ix) {
            std::vector<uint8_t>& k = keys[static_cast<size_t>(ix)];
            const size_t at = k.size();
            k.resize(at + d.Index(ix).keyLength);
            d.MakeKey(rec.data(), ix, k.data() + at);
          }
        } else {
          const uint8_t* recKeys = MakeKeys(rec.data());
          CheckUnique(recKeys);
          ref = chain.PlaceRecord(h, rec.data());
          InsertKeys(h, recKeys, ref);
        }
        ++done;
        if (options.progress && done % kProgressEvery == 0) options.progress(done, total);
      }
    }
    if (appender) appender->Finish();
    if (load) {
      BuildIndexes(h, refs, keys);
      lastAutoInc = std::max(lastAutoInc, srcLastAutoInc);
    }
    uint8_t* hb = h.mutable_data();
    fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) + static_cast<int32_t>(done));
    fmt::Set32(hb, hdr::LastAutoIncValue, lastAutoInc);
  });
  if (options.progress) options.progress(done, total);
}

void Table::Impl::BuildIndexes(BlockRef& h, std::vector<RefNum>& refs, std::vector<std::vector<uint8_t>>& keys) {
  const Dictionary& d = *f.dict;
  const size_t n = refs.size();
  const int count = d.IndexCount();
  struct Sorted {
    std::vector<uint8_t> keys;
    std::vector<RefNum> refs;
  };
  std::vector<Sorted> sorted(static_cast<size_t>(count));
  // The field indexes are sorted side by side on threads of their own (sorting touches nothing but
  // the keys); the trees are built here, one after the other.
  std::vector<std::future<void>> sorting(static_cast<size_t>(count));
  const bool apart = n >= kSortApart && count > 2;
  for (int ix = 1; ix < count; ++ix) {
    auto sort = [&, ix] {
      std::vector<uint8_t>& k = keys[static_cast<size_t>(ix)];
      Sorted& out = sorted[static_cast<size_t>(ix)];
      detail::SortKeys(k.data(), d.Index(ix).keyLength, refs, out.keys, out.refs);
      std::vector<uint8_t>().swap(k);  // no longer needed
    };
    sorting[static_cast<size_t>(ix)] = std::async(apart ? std::launch::async | std::launch::deferred : std::launch::deferred, sort);
  }
  sorted[0].refs = refs;
  if (!std::is_sorted(sorted[0].refs.begin(), sorted[0].refs.end()))
    std::sort(sorted[0].refs.begin(), sorted[0].refs.end());  // in order when filled slot after slot
  for (int ix = 0; ix < count; ++ix) {
    if (ix > 0) sorting[static_cast<size_t>(ix)].get();
    Sorted& s = sorted[static_cast<size_t>(ix)];
    detail::BTree tree(f, ix);
    const uint32_t kl = tree.KeyBytes();
    if (ix > 0 && !d.Index(ix).allowDuplicates) {
      for (size_t i = 1; i < n; ++i)
        if (std::memcmp(s.keys.data() + (i - 1) * kl, s.keys.data() + i * kl, kl) == 0)
          throw Error("Key violation in index \"" + d.Index(ix).name + "\".");
    }
    tree.Build(h, detail::BTree::Sorted{s.keys.data(), s.refs.data(), n});
    std::vector<uint8_t>().swap(s.keys);
    std::vector<RefNum>().swap(s.refs);
  }
}

}  // namespace hlff2
