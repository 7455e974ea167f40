#include "ff2/table.h"

#include "ff2/format.h"
#include "ff2/table_impl.h"
#include "ff2/text_length.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlff2 {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

// Keys of a batch held back at most, records' worth; then they go into their trees.
constexpr size_t kMostPendingKeys = 100000;
// How far ahead of the record being decoded a scan asks for the memory of the records to come.
constexpr size_t kScanAhead = 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// KeySet

uint64_t detail::KeySet::Hash(const uint8_t* key, uint32_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  for (uint32_t i = 0; i < length; ++i) h = (h ^ key[i]) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

bool detail::KeySet::Contains(const uint8_t* keys, uint32_t length, const uint8_t* key) const {
  if (count_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(key, length) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return false;
    if (std::memcmp(keys + static_cast<size_t>(s - 1) * length, key, length) == 0) return true;
  }
}

void detail::KeySet::Add(const uint8_t* keys, uint32_t length, uint32_t at) {
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
    count_ = 0;
    for (uint32_t s : old)
      if (s) Add(keys, length, s - 1);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = Hash(keys + static_cast<size_t>(at) * length, length) & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = at + 1;
  ++count_;
}

void detail::KeySet::Clear() {
  active_ = false;
  if (count_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), 0u);
  count_ = 0;
}

void detail::ByteRun::Grow(size_t need) {
  const size_t capacity = std::max({need, 2 * capacity_, size_t{4096}});
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
  if (size_) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

// ---------------------------------------------------------------------------------------------
// Table::Impl: changes and records

void Table::Impl::RequireWritable() const {
  if (f.cache.ReadOnly()) throw Error("The table \"" + f.path + "\" is open for reading only.");
  if (batchFailed) throw Error("The batch of changes to the table \"" + f.path + "\" was dropped: " + batchFailure);
}

void Table::Impl::TakeBack() {
  DropPendingKeys();
  f.cache.Abort();
  ceilings.clear();
  ++f.changes;
}

void Table::Impl::FailBatch(const std::string& why) {
  TakeBack();
  batchFailed = true;
  batchFailure = why;
}

void Table::Impl::Encode(const Record& r, std::vector<uint8_t>& rec) {
  const Dictionary& d = *f.dict;
  rec.assign(nullRecord.begin(), nullRecord.end());  // every field null; the values go over it
  d.Plan().Encode(d, r.Values().data(), rec.data(), detail::BlobStore::kMaxLength);
}

std::optional<RefNum> Table::Impl::FindKey(int index, const uint8_t* key) {
  detail::BTree tree(f, index);
  auto e = tree.LowerBound(detail::BTree::Key{key, 0});
  if (e && std::memcmp(e->key.data(), key, tree.KeyBytes()) == 0) return e->ref;
  return std::nullopt;
}

const uint8_t* Table::Impl::MakeKeys(const uint8_t* rec) {
  const detail::RecordPlan& rp = f.dict->Plan();
  if (keyBuffer.size() != rp.KeysLength()) keyBuffer.resize(rp.KeysLength());
  rp.MakeKeys(rec, keyBuffer.data());
  return keyBuffer.data();
}

void Table::Impl::CheckUnique(const uint8_t* keys) {
  const Dictionary& d = *f.dict;
  if (ceilings.size() != static_cast<size_t>(d.IndexCount())) ceilings.assign(static_cast<size_t>(d.IndexCount()), {});
  const std::vector<IndexDef>& indexes = d.Indexes();
  for (int ix = 1; ix < d.IndexCount(); ++ix) {
    if (indexes[static_cast<size_t>(ix)].allowDuplicates) continue;
    const uint32_t kl = indexes[static_cast<size_t>(ix)].keyLength;
    const uint8_t* const key = keys + d.Plan().KeyOffset(ix);
    Ceiling& c = ceilings[static_cast<size_t>(ix)];
    if (!c.known) {
      auto last = detail::BTree(f, ix).Last();
      c.known = true;
      c.any = last.has_value();
      if (last) c.bytes = last->key;
      if (pending.keys.size() > static_cast<size_t>(ix)) {
        const detail::ByteRun& held = pending.keys[static_cast<size_t>(ix)];
        for (size_t at = 0; at + kl <= held.size(); at += kl) RaiseCeiling(ix, held.data() + at);
      }
    }
    if (!c.any || std::memcmp(key, c.bytes.data(), kl) > 0) {
      // Above every key. The ceiling covers the key from now on: the record's keys are checked
      // before it goes in, and a ceiling above every key stays one when the record is refused.
      RaiseCeiling(ix, key);
      continue;
    }
    bool taken = false;
    if (!pending.empty()) {
      detail::KeySet& set = pending.unique[static_cast<size_t>(ix)];
      const detail::ByteRun& held = pending.keys[static_cast<size_t>(ix)];
      if (!set.Active()) {
        set.Activate();
        for (uint32_t at = 0; at < pending.refs.size(); ++at) set.Add(held.data(), kl, at);
      }
      taken = set.Contains(held.data(), kl, key);
    }
    if (taken || FindKey(ix, key)) throw Error("Key violation in index \"" + d.Index(ix).name + "\".");
  }
}

void Table::Impl::RaiseCeiling(int index, const uint8_t* key) {
  if (static_cast<size_t>(index) >= ceilings.size()) return;
  Ceiling& c = ceilings[static_cast<size_t>(index)];
  if (!c.known) return;
  const uint32_t kl = f.dict->Index(index).keyLength;
  if (c.any && std::memcmp(key, c.bytes.data(), kl) <= 0) return;
  c.any = true;
  c.bytes.assign(key, key + kl);
}

void Table::Impl::AddPendingKeys(const uint8_t* keys, RefNum ref) {
  const Dictionary& d = *f.dict;
  const size_t count = static_cast<size_t>(d.IndexCount());
  if (pending.keys.size() != count) {
    pending.keys.clear();
    pending.keys.resize(count);
    pending.unique.assign(count, {});
  }
  pending.refs.push_back(ref);
  const std::vector<IndexDef>& indexes = d.Indexes();
  for (size_t ix = 1; ix < count; ++ix) {
    detail::ByteRun& k = pending.keys[ix];
    k.Append(keys + d.Plan().KeyOffset(static_cast<int>(ix)), indexes[ix].keyLength);
    // (CheckUnique raised the ceiling over the key.)
    if (!indexes[ix].allowDuplicates) {
      detail::KeySet& set = pending.unique[ix];
      if (set.Active()) set.Add(k.data(), indexes[ix].keyLength, static_cast<uint32_t>(pending.refs.size() - 1));
    }
  }
}

void Table::Impl::DropPendingKeys() {
  pending.refs.clear();
  for (auto& k : pending.keys) k.clear();
  for (auto& u : pending.unique) u.Clear();
}

void Table::Impl::FlushPendingKeys() {
  if (pending.empty()) return;
  const Dictionary& d = *f.dict;
  try {
    BlockRef h = f.cache.ReadForWrite(0);
    std::vector<uint8_t> sortedKeys;
    std::vector<RefNum> sortedRefs;
    for (int ix = 0; ix < d.IndexCount(); ++ix) {
      detail::BTree tree(f, ix);
      const uint32_t kl = tree.KeyBytes();
      if (ix == 0) {
        sortedRefs = pending.refs;
        if (!std::is_sorted(sortedRefs.begin(), sortedRefs.end())) std::sort(sortedRefs.begin(), sortedRefs.end());
        sortedKeys.clear();
      } else {
        detail::SortKeys(pending.keys[static_cast<size_t>(ix)].data(), kl, pending.refs, sortedKeys, sortedRefs);
      }
      tree.InsertSorted(h, detail::BTree::Sorted{sortedKeys.data(), sortedRefs.data(), sortedRefs.size()});
    }
  } catch (const std::exception& e) {
    FailBatch(e.what());
    throw;
  }
  DropPendingKeys();
}

void Table::Impl::InsertKeys(BlockRef& h, const uint8_t* keys, RefNum ref) {
  const Dictionary& d = *f.dict;
  for (int ix = 0; ix < d.IndexCount(); ++ix) {
    detail::BTree tree(f, ix);
    // Index 0's keys are the reference numbers themselves (no key bytes).
    const uint8_t* key = ix > 0 ? keys + d.Plan().KeyOffset(ix) : keys;
    tree.Insert(h, detail::BTree::Key{key, ref});  // (CheckUnique raised the ceiling over the key)
  }
}

void Table::Impl::RemoveKeys(BlockRef& h, const uint8_t* rec, RefNum ref) {
  const Dictionary& d = *f.dict;
  std::vector<uint8_t> key;
  for (int ix = 0; ix < d.IndexCount(); ++ix) {
    detail::BTree tree(f, ix);
    key.assign(tree.KeyBytes(), 0);
    if (ix > 0) d.MakeKey(rec, ix, key.data());
    tree.Remove(h, detail::BTree::Key{key.data(), ref});
  }
}

void Table::Impl::MakePlan() {
  auto decode = [](FieldType t) {
    switch (t) {
      case FieldType::Boolean: return Decode::kBoolean;
      case FieldType::Int16: return Decode::kInt16;
      case FieldType::Int32:
      case FieldType::AutoInc: return Decode::kInt32;
      case FieldType::Int64: return Decode::kInt64;
      case FieldType::Double: return Decode::kDouble;
      case FieldType::DateTime: return Decode::kDateTime;
      case FieldType::Text: return Decode::kText;
      case FieldType::Blob:
      case FieldType::BlobMemo:
      case FieldType::BlobGraphic:
      case FieldType::BlobFormatted:
      case FieldType::BlobOle:
      case FieldType::BlobTyped:
      case FieldType::BlobFile: return Decode::kBlob;
    }
    // Every type is named above, so that a new one is not left to a way of decoding by chance
    // (DecodeInto has a loop for each way, and a field of a way it has none for would be skipped;
    // the dictionary takes no type it does not know).
    return Decode::kBlob;
  };
  plan.clear();
  for (const FieldDef& fd : f.dict->Fields())
    plan.push_back({fd.offset, fd.size, decode(fd.type), static_cast<uint32_t>(plan.size())});
  std::stable_sort(plan.begin(), plan.end(),
                   [](const FieldPlan& a, const FieldPlan& b) { return a.decode < b.decode; });
  blobFields.clear();
  for (int i = 0; i < f.dict->FieldCount(); ++i)
    if (IsBlobType(f.dict->Field(i).type)) blobFields.push_back(i);
  nullFlagBytes = fmt::record::NullFlagBytes(static_cast<uint32_t>(plan.size()));
  nullRecord.assign(f.dict->RecordLength(), 0);
  for (int i = 0; i < f.dict->FieldCount(); ++i) f.dict->SetFieldNull(nullRecord.data(), i);
}

namespace {

// Assignments that keep the value's memory when it already holds that kind.
template <typename T>
inline void Assign(Value& v, T x) {
  if (T* p = std::get_if<T>(&v)) *p = x;
  else v = x;
}

}  // namespace

void Table::Impl::DecodeInto(Record& r, const uint8_t* rec, BlobLoad load, const detail::ChainReader* near) {
  Value* const values = detail::RecordAccess::Values(r).data();
  const FieldPlan* fp = plan.data();
  const FieldPlan* const end = fp + plan.size();
  // Whether any field is null: most records have none, and need not be asked field by field.
  bool anyNull = false;
  for (uint32_t i = 0; i < nullFlagBytes; ++i) anyNull |= rec[i] != 0;
  // One loop for each way of decoding, over its fields (which follow one another in the plan).
  auto each = [&](Decode way, auto decode) {
    for (; fp != end && fp->decode == way; ++fp) {
      Value& v = values[fp->field];
      if (anyNull && fmt::record::IsNull(rec, fp->field)) {
        if (!IsNull(v)) v = std::monostate{};
        continue;
      }
      decode(v, rec + fp->offset, *fp);
    }
  };
  each(Decode::kBoolean, [](Value& v, const uint8_t* p, const FieldPlan&) { Assign<int64_t>(v, p[0] != 0); });
  each(Decode::kInt16, [](Value& v, const uint8_t* p, const FieldPlan&) {
    Assign<int64_t>(v, static_cast<int16_t>(fmt::DecodeFixed16(p)));
  });
  each(Decode::kInt32, [](Value& v, const uint8_t* p, const FieldPlan&) { Assign<int64_t>(v, fmt::DecodeInt32(p)); });
  each(Decode::kInt64, [](Value& v, const uint8_t* p, const FieldPlan&) {
    Assign<int64_t>(v, static_cast<int64_t>(fmt::DecodeFixed64(p)));
  });
  each(Decode::kDouble, [](Value& v, const uint8_t* p, const FieldPlan&) {
    Assign<double>(v, std::bit_cast<double>(fmt::DecodeFixed64(p)));
  });
  each(Decode::kDateTime, [](Value& v, const uint8_t* p, const FieldPlan&) {
    Assign<DateTime>(v, DateTime{static_cast<int64_t>(fmt::DecodeFixed64(p))});
  });
  each(Decode::kText, [](Value& v, const uint8_t* p, const FieldPlan& fd) {
    const size_t len = detail::TextLength(p, fd.size);
    std::string* s = std::get_if<std::string>(&v);
    if (!s) s = &v.emplace<std::string>();
    s->resize(len);
    std::memcpy(s->data(), p, len);
  });
  each(Decode::kBlob, [&](Value& v, const uint8_t* p, const FieldPlan&) {
    const uint64_t num = fmt::DecodeFixed64(p);
    if (load == BlobLoad::kStub) {
      Assign<BlobStub>(v, BlobStub{blobs.Length(num, near)});
      return;
    }
    Bytes* b = std::get_if<Bytes>(&v);
    if (!b) b = &v.emplace<Bytes>();
    blobs.Read(num, *b, near);
  });
}

RefNum Table::Impl::Insert(const Record& r) {
  const Dictionary& d = *f.dict;
  if (!r.DictPtr() || (r.DictPtr() != f.dict && !SameFields(r.Dict(), d)))
    throw Error("The record does not have the fields of table \"" + f.path + "\".");
  RequireWritable();
  // What refuses the record is found before anything is written.
  std::vector<uint8_t>& rec = recordBuffer;
  Encode(r, rec);
  const int32_t lastAutoInc = d.Plan().AssignAutoInc(rec.data(), f.HeaderField(hdr::LastAutoIncValue));
  const uint8_t* keys = MakeKeys(rec.data());  // no BLOB field is in a key: they are whole now
  CheckUnique(keys);
  const RefNum result = Change([&] {
    BlockRef h = f.cache.ReadForWrite(0);
    fmt::Set32(h.mutable_data(), hdr::LastAutoIncValue, lastAutoInc);
    for (int i : blobFields) {
      const Value& v = r.Get(i);
      if (IsNull(v)) continue;
      uint64_t num;
      if (auto b = std::get_if<Bytes>(&v)) {
        num = blobs.Write(h, b->data(), b->size());
      } else {
        const std::string& s = std::get<std::string>(v);
        num = blobs.Write(h, reinterpret_cast<const uint8_t*>(s.data()), s.size());
      }
      d.SetField(rec.data(), i, Value{static_cast<int64_t>(num)});
    }
    const RefNum ref = chain.PlaceRecord(h, rec.data());
    uint8_t* hb = h.mutable_data();
    fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) + 1);
    if (batch > 0) AddPendingKeys(keys, ref);
    else InsertKeys(h, keys, ref);
    return ref;
  });
  if (pending.refs.size() >= kMostPendingKeys) FlushPendingKeys();
  return result;
}

void Table::Impl::Delete(RefNum ref) {
  const Dictionary& d = *f.dict;
  RequireWritable();
  FlushPendingKeys();
  std::vector<uint8_t> rec;
  {
    uint32_t off;
    BlockRef blk = chain.LiveSlot(ref, off, false);
    const uint8_t* p = blk.data() + off + fmt::data::kRecordStart;
    rec.assign(p, p + d.RecordLength());
  }
  Change([&] {
    BlockRef h = f.cache.ReadForWrite(0);
    RemoveKeys(h, rec.data(), ref);
    for (int i = 0; i < d.FieldCount(); ++i) {
      if (!IsBlobType(d.Field(i).type) || d.IsFieldNull(rec.data(), i)) continue;
      blobs.Delete(h, fmt::DecodeFixed64(rec.data() + d.Field(i).offset));
    }
    chain.FreeSlot(h, ref);
    uint8_t* hb = h.mutable_data();
    fmt::Set32(hb, hdr::RecordCount, fmt::Get32(hb, hdr::RecordCount) - 1);
  });
}

// ---------------------------------------------------------------------------------------------
// Opening and creating

namespace {

// Reads the bytes that decide whether a file is accepted; a shorter file is not a table.
void ReadAcceptBytes(const std::string& path, uint8_t (&first)[fmt::kAcceptBytes]) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot open \"" + path + "\": " + std::strerror(errno));
  size_t got = 0;
  while (got < sizeof first) {
    ssize_t r = ::read(fd, first + got, sizeof first - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got < sizeof first) throw Error(fmt::NotATableMessage(path));
}

}  // namespace

bool IsAcceptedTableFile(const std::string& path) {
  uint8_t first[fmt::kAcceptBytes];
  ReadAcceptBytes(path, first);
  return fmt::IsAcceptedHeader(first);
}

bool DeletedSlotsBearOut(BlockCache& cache, uint32_t slotSize, uint32_t perBlock, uint32_t dictSlotSize) {
  uint64_t ref;
  int32_t log2;
  {
    BlockRef h = cache.Read(0);
    ref = fmt::Get64(h.data(), hdr::FirstDeletedRecord);
    log2 = fmt::Get32(h.data(), hdr::Log2BlockSize);
  }
  for (int seen = 0; seen < 256 && !fmt::RefIsNone(ref); ++seen) {
    const bool inSlots = fmt::IsValidRefNum(ref, log2, static_cast<int32_t>(slotSize)) &&
                         (fmt::RefOffset(ref, log2) - fmt::data::kFirstSlot) / slotSize < perBlock;
    const uint64_t n = fmt::RefBlock(ref, log2);
    const uint64_t offset = fmt::RefOffset(ref, log2);
    if (n == 0 || n >= cache.BlockCount() || offset + fmt::data::kNextDeletedOffset + 8 > cache.BlockSize()) break;
    BlockRef b = cache.Read(static_cast<uint32_t>(n));
    // The link after a deleted slot's mark is ours, and a table written elsewhere may keep any bytes
    // there: a link counts against the header's slots only where it names a deleted slot of the
    // dictionary's size.
    const bool marked = fmt::KindOf(b.data()) == fmt::btData && b.data()[offset] == fmt::data::kDeletedMark;
    if (!inSlots) return !(marked && fmt::IsValidRefNum(ref, log2, static_cast<int32_t>(dictSlotSize)));
    if (!marked) break;
    ref = fmt::DecodeFixed64(b.data() + offset + fmt::data::kNextDeletedOffset);
  }
  return true;
}

Dictionary ReadDictionary(BlockCache& cache) {
  int32_t first;
  {
    BlockRef h = cache.Read(0);
    first = fmt::Get32(h.data(), hdr::DataDictBlockNum);
  }
  auto notDict = [](int32_t n) { return Error("Block " + std::to_string(n) + " is not a dictionary block as expected."); };
  std::vector<uint8_t> bytes;
  int64_t length = -1;
  uint32_t seen = 0;
  for (int32_t n = first; n != detail::kNone;) {
    if (n <= 0 || static_cast<uint32_t>(n) >= cache.BlockCount() || ++seen > cache.BlockCount()) throw notDict(n);
    BlockRef b = cache.Read(static_cast<uint32_t>(n));
    const uint8_t* p = b.data();
    if (fmt::KindOf(p) != fmt::btStream) throw notDict(n);
    if (length < 0) {
      if (fmt::Get32(p, fmt::stream::StreamType) != static_cast<int32_t>(fmt::stream::kTypeDict)) throw notDict(n);
      length = fmt::Get32(p, fmt::stream::StreamLength);
      if (length < 0) throw Error("The data dictionary stream has a negative length.");
    }
    size_t room = cache.BlockSize() - fmt::stream::kDataStart;
    size_t take = std::min<size_t>(room, static_cast<size_t>(length) - std::min<size_t>(bytes.size(), length));
    bytes.insert(bytes.end(), p + fmt::stream::kDataStart, p + fmt::stream::kDataStart + take);
    n = fmt::Get32(p, fmt::block::NextBlock);
  }
  if (length < 0) throw Error("The table has no data dictionary.");
  if (bytes.size() < static_cast<size_t>(length)) throw Error("The data dictionary stream is shorter than it says.");
  Dictionary d = Dictionary::FromStream(bytes.data(), bytes.size());
  if (d.BlockSize() != cache.BlockSize()) d.SetBlockSize(cache.BlockSize());
  return d;
}

void Table::Impl::LoadGeometry() {
  auto d = std::make_shared<Dictionary>(ReadDictionary(f.cache));
  f.dict = d;
  f.prevPageLinks.assign(static_cast<size_t>(d->IndexCount()), -1);
  f.blockSize = f.cache.BlockSize();
  f.log2 = f.cache.Log2BlockSize();
  BlockRef h = f.cache.Read(0);
  f.slotSize = static_cast<uint32_t>(fmt::Get32(h.data(), hdr::RecLenPlusTrailer));
  f.perBlock = static_cast<uint32_t>(fmt::Get32(h.data(), hdr::RecordsPerBlock));
  // A slot holds the mark and the record, and may carry a trailer after the record, and a block
  // may hold fewer slots than fit (the format sizes and counts slots by the header alone, and tables
  // written elsewhere do so); its slots must fit a block. Records are always read and written at
  // byte 1 of the header's slots; a new file (a rebuild, a create) takes the dictionary's slots,
  // as many as fit.
  const uint64_t slotsEnd = fmt::data::kFirstSlot + uint64_t{f.perBlock} * f.slotSize;
  if (f.slotSize < d->RecLenPlusTrailer() || f.perBlock < 1 || slotsEnd > f.blockSize ||
      fmt::Get32(h.data(), hdr::Log2BlockSize) != f.log2)
    f.Damaged("the file header does not match the data dictionary.");
  int32_t ih = fmt::Get32(h.data(), hdr::IndexHeaderBlockNum);
  if (ih <= 0 || static_cast<uint32_t>(ih) >= f.cache.BlockCount()) f.Damaged("the index header is missing.");
  BlockRef ihb = f.cache.Read(static_cast<uint32_t>(ih));
  if (fmt::KindOf(ihb.data()) != fmt::btIndexHeader) f.Damaged("the index header is missing.");
  if (fmt::index::DescribedIndexCount(ihb.data()) != static_cast<uint32_t>(d->IndexCount()))
    f.Damaged("the index header does not match the data dictionary.");
  f.indexHeader = static_cast<uint32_t>(ih);
  if (f.slotSize != d->RecLenPlusTrailer() || f.perBlock != d->RecordsPerBlock()) {
    // Slots other than the dictionary's are taken when the first records of the sequential index
    // and the first deleted slots lie in them: a header whose slot size or count is merely wrong
    // is found damaged, not read askew or with records left out.
    bool inSlots = true;
    int seen = 0;
    detail::BTree(f, 0).Walk([&](RefNum ref) {
      inSlots = fmt::IsValidRefNum(ref, f.log2, static_cast<int32_t>(f.slotSize)) &&
                (fmt::RefOffset(ref, f.log2) - fmt::data::kFirstSlot) / f.slotSize < f.perBlock;
      return inSlots && ++seen < 256;
    });
    // And every data block holds as many slots as the header says (which the first records alone
    // do not tell where a block holds more than they fill).
    const int32_t first = fmt::Get32(h.data(), hdr::FirstDataBlock);
    if (inSlots && first > 0 && static_cast<uint32_t>(first) < f.cache.BlockCount()) {
      BlockRef b = f.cache.Read(static_cast<uint32_t>(first));
      inSlots = fmt::KindOf(b.data()) != fmt::btData ||
                fmt::Get32(b.data(), fmt::data::RecordCount) == static_cast<int32_t>(f.perBlock);
    }
    if (!inSlots || !DeletedSlotsBearOut(f.cache, f.slotSize, f.perBlock, d->RecLenPlusTrailer()))
      f.Damaged("the file header does not match the data dictionary.");
  }
  cursorPos = -1;
  ceilings.clear();
  blobs.ForgetRoom();
  MakePlan();
}

Table::Table() : impl_(std::make_unique<Impl>()) {}

Table::~Table() {
  try {
    Close();
  } catch (...) {
  }
}

void Table::Open(const std::string& path, OpenMode mode) {
  Close();
  uint8_t first[fmt::kAcceptBytes];
  ReadAcceptBytes(path, first);
  if (fmt::KindOf(first) != fmt::btFileHeader) throw Error(fmt::NotATableMessage(path));
  int32_t version = fmt::Get32(first, hdr::FFVersion);
  if (!fmt::IsAcceptedVersion(version)) throw Error(fmt::UnsupportedVersionMessage(path, version));
  int32_t blockSize = fmt::Get32(first, hdr::BlockSize);
  if (!fmt::IsValidBlockSize(blockSize))
    throw Error("The table \"" + path + "\" is damaged: invalid block size " + std::to_string(blockSize) + ".");
  if (fmt::Get32(first, hdr::Encrypted) != 0)
    throw Error("The table \"" + path + "\" is encrypted; encrypted tables cannot be read.");
  detail::TableFile& t = impl_->f;
  try {
    t.cache.Open(path, mode, static_cast<uint32_t>(blockSize));
    t.path = path;
    impl_->LoadGeometry();
  } catch (...) {
    t.cache.Close();
    t.dict.reset();
    throw;
  }
}

void Table::Create(const std::string& path, const Dictionary& dictIn, const CreateOptions& options) {
  Close();
  if (!fmt::IsAcceptedVersion(options.version))
    throw Error("A table cannot be written in version " + fmt::VersionText(options.version) + ".");
  Dictionary d = dictIn;
  d.Finish();
  struct stat st {};
  if (!options.overwrite && ::stat(path.c_str(), &st) == 0) throw Error("The table \"" + path + "\" already exists.");
  Impl& impl = *impl_;
  detail::TableFile& t = impl.f;
  const uint32_t bs = d.BlockSize();
  // The new table is written under a name of its own and takes the table's name when it is whole,
  // so that a create that fails or is killed part-way leaves what had the name as it was (a table
  // it was to replace, or nothing). A file of that name is held meanwhile: nobody may have it open.
  const std::string aside = path + ".create";
  int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (held < 0 && errno != ENOENT) throw Error("Cannot create \"" + path + "\": " + std::strerror(errno));
  struct stat was {};
  // A file that was replaced before it was locked is no longer the table: another process is
  // making the table at the same time.
  if (held >= 0 && (::flock(held, LOCK_EX | LOCK_NB) != 0 || !StillNamed(held, path) || ::fstat(held, &was) != 0)) {
    ::close(held);
    throw Error("The table \"" + path + "\" is in use.");
  }
  const bool replaces = held >= 0;
  try {
    // Over one left by a create that was killed. A new table in place of one is its owner's alone
    // until it has that table's rights: who opened it before could read all written to it later.
    t.cache.Create(aside, bs, replaces ? 0600 : 0644);
  } catch (const Error& e) {
    if (held >= 0) ::close(held);
    // Told of the table (a folder that is not there, a create of the same table under way).
    std::string message = e.what();
    for (size_t at = message.find(aside); at != std::string::npos; at = message.find(aside, at + path.size()))
      message.replace(at, aside.size(), path);
    throw Error(message);
  } catch (...) {
    if (held >= 0) ::close(held);
    throw;
  }
  bool named = false;  // the new file has the table's name
  try {
    // The new file has the rights, owner and group of the one it replaces.
    if (replaces) {
      CarryOwner(aside, was);
      if (::chmod(aside.c_str(), was.st_mode & 07777) != 0)
        throw Error("Cannot create \"" + aside + "\": " + std::strerror(errno));
    }
    t.path = path;
    t.dict = std::make_shared<Dictionary>(d);
    t.prevPageLinks.assign(static_cast<size_t>(d.IndexCount()), 0);
    t.blockSize = bs;
    t.log2 = t.cache.Log2BlockSize();
    t.slotSize = d.RecLenPlusTrailer();
    t.perBlock = d.RecordsPerBlock();
    impl.blobs.ForgetRoom();
    t.cache.StartTransaction();
    BlockRef h = t.cache.Append();
    uint8_t* hb = h.mutable_data();
    t.InitBlock(hb, fmt::kSigFileHeader, 0);
    fmt::Set32(hb, hdr::BlockSize, static_cast<int32_t>(bs));
    fmt::Set32(hb, hdr::Encrypted, 0);
    fmt::Set32(hb, hdr::Log2BlockSize, t.log2);
    fmt::Set32(hb, hdr::AvailBlocks, 0);
    fmt::Set32(hb, hdr::FirstFreeBlock, detail::kNone);
    fmt::Set32(hb, hdr::RecordCount, 0);
    fmt::Set32(hb, hdr::DeletedRecordCount, 0);
    fmt::Set64(hb, hdr::FirstDeletedRecord, fmt::kNoRef);
    fmt::Set32(hb, hdr::RecordLength, static_cast<int32_t>(d.RecordLength()));
    fmt::Set32(hb, hdr::RecLenPlusTrailer, static_cast<int32_t>(t.slotSize));
    fmt::Set32(hb, hdr::RecordsPerBlock, static_cast<int32_t>(t.perBlock));
    fmt::Set32(hb, hdr::FirstDataBlock, detail::kNone);
    fmt::Set32(hb, hdr::LastDataBlock, detail::kNone);
    fmt::Set32(hb, hdr::BLOBCount, 0);
    fmt::Set64(hb, hdr::DeletedBLOBHead, fmt::kNoRef);
    fmt::Set64(hb, hdr::DeletedBLOBTail, fmt::kNoRef);
    fmt::Set32(hb, hdr::LastAutoIncValue, 0);
    fmt::Set32(hb, hdr::IndexCount, d.IndexCount());
    fmt::Set32(hb, hdr::HasSequentialIndex, 1);
    fmt::Set32(hb, hdr::FieldCount, d.FieldCount());
    fmt::Set32(hb, hdr::FFVersion, options.version);
    fmt::Set32(hb, hdr::LastBLOBBlock, detail::kNone);

    // The dictionary stream.
    std::vector<uint8_t> stream = d.ToStream();
    const size_t room = bs - fmt::stream::kDataStart;
    size_t blocks = std::max<size_t>(1, (stream.size() + room - 1) / room);
    std::vector<BlockRef> sb;
    for (size_t i = 0; i < blocks; ++i) sb.push_back(t.cache.Append());
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t* p = sb[i].mutable_data();
      t.InitBlock(p, fmt::kSigStream, sb[i].blockNum());
      int32_t next = i + 1 < blocks ? static_cast<int32_t>(sb[i + 1].blockNum()) : detail::kNone;
      fmt::Set32(p, fmt::block::NextBlock, next);
      fmt::Set32(p, fmt::stream::NextStreamBlock, next);
      fmt::Set32(p, fmt::stream::StreamType, static_cast<int32_t>(fmt::stream::kTypeDict));
      fmt::Set32(p, fmt::stream::StreamLength, static_cast<int32_t>(stream.size()));
      fmt::Set32(p, fmt::stream::OwningStream, static_cast<int32_t>(sb[0].blockNum()));
      size_t from = i * room;
      size_t n = std::min(room, stream.size() - std::min(stream.size(), from));
      if (n) std::memcpy(p + fmt::stream::kDataStart, stream.data() + from, n);
    }
    fmt::Set32(hb, hdr::DataDictBlockNum, static_cast<int32_t>(sb[0].blockNum()));
    sb.clear();

    // The index header: row 0 the sequential index, then one row per field index.
    BlockRef ih = t.cache.Append();
    uint8_t* ip = ih.mutable_data();
    t.InitBlock(ip, fmt::kSigIndex, ih.blockNum());
    fmt::Set8(ip, fmt::index::IndexBlockType, fmt::index::kHeaderBlockType);
    fmt::Set32(ip, fmt::index::PrevPageRef, detail::kNone);
    for (uint32_t r = 0; r < fmt::index::kMaxIndexes; ++r) fmt::index::SetRowRootPage(ip, r, detail::kNone);
    for (int r = 0; r < d.IndexCount(); ++r) {
      const IndexDef& ix = d.Index(r);
      fmt::index::SetRowKeyLength(ip, r, ix.keyLength);
      uint8_t flags = (r == 0 ? fmt::index::kFlagKeysAreRefs : 0) | (ix.allowDuplicates ? fmt::index::kFlagDuplicates : 0);
      fmt::index::SetRowIndexFlags(ip, r, flags);
    }
    t.indexHeader = ih.blockNum();
    fmt::Set32(hb, hdr::IndexHeaderBlockNum, static_cast<int32_t>(ih.blockNum()));
    ih.Release();
    fmt::Set32(hb, hdr::UsedBlocks, static_cast<int32_t>(t.cache.BlockCount()));
    h.Release();
    t.cache.Commit();
    // Where there was no table, one that another process made meanwhile (and may have open) is
    // not replaced.
    if (!t.cache.Rename(path, replaces))
      throw Error(options.overwrite ? "The table \"" + path + "\" is in use." : "The table \"" + path + "\" already exists.");
    named = true;
    // A journal left beside the table it replaces is not the new table's.
    ::unlink((path + ".journal").c_str());
    impl.cursorPos = -1;
    impl.ceilings.clear();
    impl.MakePlan();
  } catch (...) {
    if (!named) {
      ::unlink(aside.c_str());  // while it is still held
      ::unlink((aside + ".journal").c_str());
    }
    t.cache.Close();
    t.dict.reset();
    if (held >= 0) ::close(held);
    throw;
  }
  if (held >= 0) ::close(held);
}

void Table::Close() {
  Impl& t = *impl_;
  if (!t.f.cache.IsOpen()) return;
  std::exception_ptr failure;
  if (t.batch > 0 && !t.batchFailed && t.f.cache.InTransaction()) {
    try {
      t.FlushPendingKeys();
      t.f.cache.Commit();
    } catch (...) {
      failure = std::current_exception();
      t.TakeBack();
    }
  }
  t.batch = 0;
  t.batchFailed = false;
  t.DropPendingKeys();
  t.ceilings.clear();
  t.f.cache.Close();
  t.f.dict.reset();
  t.cursorPos = -1;
  if (failure) std::rethrow_exception(failure);
}

bool Table::IsOpen() const { return impl_->f.cache.IsOpen(); }
bool Table::ReadOnly() const { return impl_->f.cache.ReadOnly(); }
const std::string& Table::Path() const { return impl_->f.path; }

static void RequireOpen(const Table::Impl& t) {
  if (!t.f.cache.IsOpen()) throw Error("No table is open.");
}

const Dictionary& Table::Dict() const {
  RequireOpen(*impl_);
  return *impl_->f.dict;
}

std::shared_ptr<const Dictionary> Table::DictPtr() const {
  RequireOpen(*impl_);
  return impl_->f.dict;
}

Record Table::NewRecord() const {
  RequireOpen(*impl_);
  return Record(impl_->f.dict);
}

int32_t Table::Version() const {
  RequireOpen(*impl_);
  return impl_->f.HeaderField(hdr::FFVersion);
}

int64_t Table::RecordCount() const {
  RequireOpen(*impl_);
  return impl_->f.HeaderField(hdr::RecordCount);
}

// ---------------------------------------------------------------------------------------------
// Records

RefNum Table::Insert(const Record& record) {
  RequireOpen(*impl_);
  return impl_->Insert(record);
}

void Table::Delete(RefNum ref) {
  RequireOpen(*impl_);
  impl_->Delete(ref);
}

Record Table::Read(RefNum ref, BlobLoad blobs) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  std::vector<uint8_t> rec;
  {
    uint32_t off;
    BlockRef blk = t.chain.LiveSlot(ref, off, false);
    const uint8_t* p = blk.data() + off + fmt::data::kRecordStart;
    rec.assign(p, p + t.f.dict->RecordLength());
  }
  Record r(t.f.dict);
  t.DecodeInto(r, rec.data(), blobs);
  return r;
}

bool Table::IsLiveRecord(RefNum ref) {
  RequireOpen(*impl_);
  try {
    uint32_t off;
    impl_->chain.LiveSlot(ref, off, false);
    return true;
  } catch (const Error&) {
    return false;
  }
}

Bytes Table::ReadBlob(RefNum ref, int field) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  const Dictionary& d = *t.f.dict;
  if (field < 0 || field >= d.FieldCount() || !IsBlobType(d.Field(field).type))
    throw Error("Field number " + std::to_string(field) + " is not a BLOB field.");
  uint64_t num;
  {
    uint32_t off;
    BlockRef blk = t.chain.LiveSlot(ref, off, false);
    const uint8_t* rec = blk.data() + off + fmt::data::kRecordStart;
    if (d.IsFieldNull(rec, field)) return {};
    num = fmt::DecodeFixed64(rec + d.Field(field).offset);
  }
  Bytes out;
  t.blobs.Read(num, out);
  return out;
}

void Table::Scan(const std::function<bool(RefNum, const Record&)>& visit, BlobLoad blobs) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  // One record, decoded into again and again: no memory is taken per record or field.
  Record rec(t.f.dict);
  detail::ChainReader reader(t.f, t.chain.FirstDataBlock());
  const uint32_t perBlock = t.f.perBlock, slotSize = t.f.slotSize;
  while (reader.Next()) {
    const uint32_t n = reader.BlockNum();
    // The block's bytes are looked up again after a visit that changed the table.
    const uint8_t* block = reader.Data();
    uint64_t changes = t.f.changes;
    for (uint32_t s = 0; s < perBlock; ++s) {
      const uint8_t* slot = block + fmt::data::kFirstSlot + s * slotSize;
      // The memory a kilobyte ahead is asked for now, so that it is at hand when its records are
      // decoded (the processor does not fetch ahead across pages by itself). One record's worth of
      // it each time covers every line once the records go by.
      for (uint32_t k = 0; k < slotSize; k += 64) __builtin_prefetch(slot + kScanAhead + k);
      if (slot[0] == fmt::data::kDeletedMark) continue;
      t.DecodeInto(rec, slot + fmt::data::kRecordStart, blobs, &reader);
      if (!visit(t.chain.SlotRef(n, s), rec)) return;
      if (t.f.changes != changes) {
        block = reader.Data();
        changes = t.f.changes;
      }
    }
  }
}

std::vector<std::pair<RefNum, Record>> Table::ReadWindow(int64_t start, int count, BlobLoad blobs) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  std::vector<std::pair<RefNum, Record>> out;
  if (start < 0 || count <= 0) return out;
  int32_t block = t.chain.FirstDataBlock();
  uint32_t slot = 0;
  int64_t pos = 0;
  if (t.cursorPos >= 0 && t.cursorPos <= start && t.cursorChanges == t.f.changes) {
    block = t.cursorBlock;
    slot = t.cursorSlot;
    pos = t.cursorPos;
  }
  detail::ChainReader reader(t.f, block);
  while (reader.Next()) {
    const uint32_t n = reader.BlockNum();
    for (uint32_t s = slot; s < t.f.perBlock; ++s) {
      const uint8_t* p = reader.Data() + t.chain.SlotOffset(s);
      if (p[0] == fmt::data::kDeletedMark) continue;
      if (pos >= start) {
        if (static_cast<int>(out.size()) == count) {
          t.cursorPos = pos;
          t.cursorBlock = static_cast<int32_t>(n);
          t.cursorSlot = s;
          t.cursorChanges = t.f.changes;
          return out;
        }
        Record r(t.f.dict);
        t.DecodeInto(r, p + fmt::data::kRecordStart, blobs, &reader);
        out.emplace_back(t.chain.SlotRef(n, s), std::move(r));
      }
      ++pos;
    }
    slot = 0;
  }
  t.cursorPos = -1;
  return out;
}

std::optional<RefNum> Table::Find(int index, const std::vector<Value>& keyValues) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  const Dictionary& d = *t.f.dict;
  if (index < 1 || index >= d.IndexCount()) throw Error("The table has no index number " + std::to_string(index) + ".");
  const IndexDef& ix = d.Index(index);
  if (keyValues.size() != ix.fields.size())
    throw Error("Index \"" + ix.name + "\" has " + std::to_string(ix.fields.size()) + " fields.");
  std::vector<uint8_t> rec(d.RecordLength(), 0);
  for (int i = 0; i < d.FieldCount(); ++i) d.SetFieldNull(rec.data(), i);
  for (size_t k = 0; k < keyValues.size(); ++k) d.SetField(rec.data(), ix.fields[k], keyValues[k]);
  std::vector<uint8_t> key(ix.keyLength);
  d.MakeKey(rec.data(), index, key.data());
  t.FlushPendingKeys();
  return t.FindKey(index, key.data());
}

void Table::ScanIndex(int index, const std::function<bool(RefNum)>& visit) {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (index < 0 || index >= t.f.dict->IndexCount())
    throw Error("The table has no index number " + std::to_string(index) + ".");
  t.FlushPendingKeys();
  detail::BTree(t.f, index).Walk(visit);
}

// ---------------------------------------------------------------------------------------------
// Batches

void Table::BeginBatch() {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (t.f.cache.ReadOnly()) throw Error("The table \"" + t.f.path + "\" is open for reading only.");
  if (t.batch++ == 0) {
    try {
      t.f.cache.StartTransaction();
    } catch (...) {
      t.batch = 0;
      throw;
    }
  }
}

void Table::EndBatch() {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (t.batch <= 0) throw Error("EndBatch without BeginBatch.");
  if (--t.batch > 0) return;
  if (!t.batchFailed) {
    try {
      t.FlushPendingKeys();
    } catch (...) {
    }
  }
  if (t.batchFailed) {
    t.batchFailed = false;
    throw Error("The changes to the table \"" + t.f.path + "\" were not written: " + t.batchFailure);
  }
  try {
    t.f.cache.Commit();
  } catch (...) {
    t.TakeBack();  // the file and the table as before the batch
    throw;
  }
}

void Table::AbortBatch() {
  RequireOpen(*impl_);
  Impl& t = *impl_;
  if (t.batch <= 0) throw Error("AbortBatch without BeginBatch.");
  if (!t.batchFailed) t.FailBatch("the batch was aborted.");
  if (--t.batch == 0) t.batchFailed = false;
}

// ---------------------------------------------------------------------------------------------
// Copying (the work is in table_copy.cpp)

void Table::CopyRecordsFrom(Table& src, const CopyOptions& options) {
  RequireOpen(*impl_);
  RequireOpen(*src.impl_);
  if (&src == this) throw Error("A table cannot be copied into itself.");
  if (!SameFields(src.Dict(), Dict())) throw Error("The tables do not have the same fields.");
  impl_->RequireWritable();
  impl_->FlushPendingKeys();
  if (src.impl_->batch > 0 && !src.impl_->batchFailed) src.impl_->FlushPendingKeys();
  impl_->ceilings.clear();  // the copy adds keys past them
  try {
    impl_->CopyFrom(*src.impl_, options);
  } catch (...) {
    impl_->ceilings.clear();
    throw;
  }
  impl_->ceilings.clear();
}

void Table::CopyRecordsFrom(Table& src, const std::function<void(int64_t, int64_t)>& progress) {
  CopyOptions options;
  options.progress = progress;
  CopyRecordsFrom(src, options);
}

BlockCache& Table::Cache() {
  RequireOpen(*impl_);
  if (impl_->batch > 0 && !impl_->batchFailed) impl_->FlushPendingKeys();  // blocks as they are to be
  return impl_->f.cache;
}

}  // namespace hlff2
