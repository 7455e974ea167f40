#include "ff2/rebuild.h"

#include "ff2/bulk_file.h"
#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "ff2/table_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

namespace hlff2 {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

namespace {

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Puts a rename on disk: the folder's entry is synced.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The keys of one index, one after the other, kl bytes each, in memory that is not filled before
// the keys are written into it.
class KeyBuffer {
 public:
  void Reserve(uint32_t kl, size_t entries) {
    kl_ = kl;
    Grow(entries * kl);
  }
  // Room for the next key.
  uint8_t* Add() {
    if (size_ + kl_ > capacity_) Grow(std::max<size_t>({2 * capacity_, size_ + kl_, 4096}));
    uint8_t* at = bytes_.get() + size_;
    size_ += kl_;
    return at;
  }
  const uint8_t* Data() const { return bytes_.get(); }

 private:
  void Grow(size_t capacity) {
    if (capacity <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint32_t kl_ = 0;
};

constexpr int64_t kProgressEvery = 1000;  // records between two progress calls
constexpr size_t kSortApart = 100000;     // entries from which indexes are sorted on threads of their own

// Writes the live records of src, slot after slot, into the new table file at path (as Create
// left it, with src's dictionary): their BLOBs' contents written afresh, every index built
// bottom-up from its sorted keys, the automatic increment going on from where src's was. Record
// bytes are copied as they are, tidied, without decoding their values. The file is on disk when
// this returns. progress is called with the records copied now and then.
void WriteRebuilt(Table::Impl& src, const std::string& path, const std::function<void(int64_t)>& progress) {
  const Dictionary& d = *src.f.dict;
  detail::BulkFile out(path, d);
  std::vector<int> blobFields;
  for (int i = 0; i < d.FieldCount(); ++i)
    if (IsBlobType(d.Field(i).type)) blobFields.push_back(i);
  const int64_t total = src.f.HeaderField(hdr::RecordCount);
  const int32_t srcLastAutoInc = src.f.HeaderField(hdr::LastAutoIncValue);
  const int count = d.IndexCount();
  // The header's count sizes the memory only as far as the source's blocks can hold records: a
  // damaged header must not ask for more than there can be.
  const int64_t slots = static_cast<int64_t>(src.f.cache.BlockCount()) * src.f.perBlock;
  const size_t expect = static_cast<size_t>(std::clamp<int64_t>(total, 0, slots));
  std::vector<RefNum> refs;
  std::vector<KeyBuffer> keys(static_cast<size_t>(count));
  refs.reserve(expect);
  for (int ix = 1; ix < count; ++ix) keys[static_cast<size_t>(ix)].Reserve(out.KeyBytes(ix), expect);
  const detail::RecordPlan& plan = d.Plan();

  Bytes blob;
  std::vector<uint64_t> blobNums;
  int32_t lastAutoInc = 0;
  int64_t done = 0;
  detail::ChainReader reader(src.f, src.chain.FirstDataBlock());
  while (reader.Next()) {
    const uint8_t* block = reader.Data();  // nothing below changes the source
    for (uint32_t s = 0; s < src.f.perBlock; ++s) {
      const uint8_t* slot = block + src.chain.SlotOffset(s);
      if (slot[0] == fmt::data::kDeletedMark) continue;
      const uint8_t* from = slot + fmt::data::kRecordStart;
      // The record's BLOBs are written first, then the record goes straight into its new slot.
      blobNums.clear();
      for (int i : blobFields) {
        if (fmt::record::IsNull(from, static_cast<uint32_t>(i))) continue;
        src.blobs.Read(fmt::DecodeFixed64(from + d.Field(i).offset), blob, &reader);
        blobNums.push_back(out.WriteBlob(blob.data(), blob.size()));
      }
      RefNum ref;
      uint8_t* rec = out.NextRecord(ref);
      plan.TidyCopy(from, rec);
      for (size_t b = 0, j = 0; b < blobFields.size(); ++b)
        if (!fmt::record::IsNull(rec, static_cast<uint32_t>(blobFields[b])))
          fmt::EncodeFixed64(rec + d.Field(blobFields[b]).offset, blobNums[j++]);
      plan.CheckRequired(rec);
      lastAutoInc = plan.AssignAutoInc(rec, lastAutoInc);
      refs.push_back(ref);
      for (int ix = 1; ix < count; ++ix) plan.MakeKey(rec, ix, keys[static_cast<size_t>(ix)].Add());
      if (++done % kProgressEvery == 0) progress(done);
    }
  }
  progress(done);
  if (done != total)
    throw Error("The rebuild copied " + std::to_string(done) + " of " + std::to_string(total) + " records.");
  out.SetLastAutoInc(std::max(lastAutoInc, srcLastAutoInc));

  // The field indexes are put in order side by side on threads of their own (that touches
  // nothing but their keys); the trees are written here, one after the other, the sequential
  // index first: slot after slot, its RefNums come in order already.
  const size_t n = refs.size();
  std::vector<std::vector<uint32_t>> orders(static_cast<size_t>(count));
  std::vector<std::future<void>> sorting(static_cast<size_t>(count));
  const bool apart = n >= kSortApart && count > 2;
  for (int ix = 1; ix < count; ++ix) {
    auto sort = [&, ix] {
      const auto i = static_cast<size_t>(ix);
      orders[i] = detail::KeyOrder(keys[i].Data(), out.KeyBytes(ix), n);
    };
    // Where no thread can be started, the sort is made when its index is written.
    sorting[static_cast<size_t>(ix)] =
        std::async(apart ? std::launch::async | std::launch::deferred : std::launch::deferred, sort);
  }
  out.BuildIndex(0, nullptr, refs.data(), nullptr, n);
  for (int ix = 1; ix < count; ++ix) {
    const auto i = static_cast<size_t>(ix);
    sorting[i].get();
    const uint8_t* k = keys[i].Data();
    const uint32_t kl = out.KeyBytes(ix);
    const uint32_t* order = orders[i].empty() ? nullptr : orders[i].data();
    if (!d.Index(ix).allowDuplicates) {
      for (size_t j = 1; j < n; ++j) {
        const size_t a = order ? order[j - 1] : j - 1, b = order ? order[j] : j;
        if (detail::CompareKeys(k + a * kl, k + b * kl, kl) == 0)
          throw Error("Key violation in index \"" + d.Index(ix).name + "\".");
      }
    }
    out.BuildIndex(ix, k, refs.data(), order, n);
    keys[i] = KeyBuffer();
    std::vector<uint32_t>().swap(orders[i]);
  }
  out.Finish();
}

}  // namespace

void CheckOutputVersion(int32_t version) {
  if (!fmt::IsOutputVersion(version)) throw Error(fmt::OutputVersionMessage());
}

Rebuild::Rebuild(std::string path, int32_t outputVersion) : path_(std::move(path)), version_(outputVersion) {}

Rebuild::~Rebuild() { Wait(); }

void Rebuild::SetPercent(int p) {
  if (p <= percent_.load()) return;
  percent_ = p;
  if (onPercent_) onPercent_(p);
}

mode_t CreateFileAside(const std::string& table, const std::string& aside) {
  // A leftover of a rebuild that was stopped is only ever a partial copy.
  ::unlink(aside.c_str());
  // The new file holds the table's records from the first one on, and stays behind when the
  // rebuild is killed: it has the table's rights (and the owner's own) before anything is
  // written to it; Create keeps the rights of a file that is there.
  struct stat st {};
  if (::stat(table.c_str(), &st) != 0) throw Error("Cannot read \"" + table + "\": " + std::strerror(errno));
  const mode_t mode = st.st_mode & 07777;
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot create \"" + aside + "\": " + std::strerror(errno));
  const int changed = ::fchmod(fd, mode | S_IRUSR | S_IWUSR);
  const int error = errno;
  ::close(fd);
  if (changed != 0) throw Error("Cannot create \"" + aside + "\": " + std::strerror(error));
  // And the table's owner and group, which the create over it keeps.
  CarryOwner(aside, st);
  return mode;
}

void Rebuild::Fail(int code, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    errorCode_ = code;
    errorMessage_ = message;
  }
  finished_ = true;
}

void Rebuild::Run() {
  if (!fmt::IsOutputVersion(version_)) {
    Fail(kRebuildBadVersion, fmt::OutputVersionMessage());
    return;
  }
  const std::string temp = path_ + ".rebuild";
  Table src;
  try {
    src.Open(path_, OpenMode::kReadWrite);
  } catch (const std::exception& e) {
    Fail(kRebuildOpenFailed, e.what());
    return;
  }
  try {
    const mode_t mode = CreateFileAside(path_, temp);
    {
      Table dst;
      CreateOptions options;
      options.version = version_;
      options.overwrite = true;
      dst.Create(temp, src.Dict(), options);
    }
    // The rest of the new file is written past the block cache: nobody sees it before it is whole.
    const int64_t total = src.RecordCount();
    WriteRebuilt(src.Internals(), temp, [&](int64_t done) {
      if (total > 0) SetPercent(static_cast<int>(std::min<int64_t>(98, done * 98 / total)));
    });
    SetPercent(99);
    if (::chmod(temp.c_str(), mode) != 0) throw Error("Cannot write \"" + temp + "\": " + std::strerror(errno));
    // The old file stays locked by src until the new one has taken its name.
    if (::rename(temp.c_str(), path_.c_str()) != 0)
      throw Error("Cannot replace \"" + path_ + "\": " + std::strerror(errno));
    SyncFolder(FolderOf(path_));
    src.Close();
    SetPercent(100);
    finished_ = true;
  } catch (const std::exception& e) {
    ::unlink(temp.c_str());
    Fail(kRebuildFailed, e.what());
  }
}

void Rebuild::Start() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { Run(); });
}

void Rebuild::Wait() {
  if (worker_.joinable()) worker_.join();
}

RebuildStatus Rebuild::Status() const {
  std::lock_guard lock(mutex_);
  RebuildStatus s;
  s.finished = finished_.load();
  s.percent = percent_.load();
  s.errorCode = errorCode_;
  s.errorMessage = errorMessage_;
  return s;
}

void RebuildTable(const std::string& path, int32_t outputVersion) {
  Rebuild r(path, outputVersion);
  r.Run();
  RebuildStatus s = r.Status();
  if (s.errorCode != kRebuildOk) throw Error(s.errorMessage);
}

}  // namespace hlff2
