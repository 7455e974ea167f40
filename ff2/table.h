#pragma once
// A table: one FF2 table file opened through a block cache. Records are inserted, deleted, read by
// reference number, scanned in data-block chain order, fetched by position, and found through
// their unique indexes. Every index (the sequential index 0 and each field index) is a B-tree that
// holds one key per live record. BLOB fields keep their contents in BLOB segments.
//
// A Table is used by one thread at a time. Every changing call is one transaction of the block
// cache and is committed (reaches the file) before the call returns; between BeginBatch and
// EndBatch the calls share one transaction, committed by EndBatch (for bulk loading).
//
// The work is shared out: the data chain and its record slots (data_chain.h), the B-tree of every
// index (btree.h), the BLOB store (blob_store.h), copying (table_copy.cpp), all over the open file
// of table_file.h.
//
// Errors are hlff2::Error. Opening refuses a file shorter than 4096 bytes and a file whose first
// block is not a file header with "\"<name>\" is not an FF2 table." (the name as given), and a
// version outside 2.0000..2.9999 with "Table \"<name>\" was created with version 2.xxxx of the FF2
// format but this interface only supports versions 2.0000 through 2.9999".

#include "ff2/block_cache.h"
#include "ff2/dictionary.h"
#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/value.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hlff2 {

using RefNum = uint64_t;

namespace detail {
struct RecordAccess;
}

// The kinds a Value holds besides null.
template <typename T>
concept IsValueKind = std::same_as<T, int64_t> || std::same_as<T, double> || std::same_as<T, std::string> ||
                      std::same_as<T, Bytes> || std::same_as<T, DateTime> || std::same_as<T, BlobStub>;

// One record's values, one per dictionary field (null to begin with).
class Record {
 public:
  Record() = default;
  explicit Record(std::shared_ptr<const Dictionary> dict);

  const Dictionary& Dict() const { return *dict_; }
  std::shared_ptr<const Dictionary> DictPtr() const { return dict_; }
  int FieldCount() const { return static_cast<int>(values_.size()); }

  // Field by number or by name (Error when there is no such field).
  const Value& Get(int field) const { return values_.at(field); }
  const Value& Get(const std::string& name) const;
  Record& Set(int field, Value v);
  // A value of one of Value's own kinds, put in place: text and bytes go into the memory the
  // field's value holds already where it is of that kind (a record filled again for each insert
  // takes no new memory for them).
  template <typename T>
    requires IsValueKind<std::remove_cvref_t<T>>
  Record& Set(int field, T&& v);
  Record& Set(const std::string& name, Value v);
  Record& SetNull(int field) { return Set(field, Value{}); }
  bool IsNull(int field) const { return hlff2::IsNull(values_.at(field)); }
  // The text of a field (ValueText; BLOB memos as their text).
  std::string Text(int field) const;

  const std::vector<Value>& Values() const { return values_; }

 private:
  friend struct detail::RecordAccess;
  [[noreturn]] static void NoField(int field);
  std::shared_ptr<const Dictionary> dict_;
  std::vector<Value> values_;
};

template <typename T>
  requires IsValueKind<std::remove_cvref_t<T>>
Record& Record::Set(int field, T&& v) {
  using Kind = std::remove_cvref_t<T>;
  if (field < 0 || field >= FieldCount()) NoField(field);
  Value& held = values_[static_cast<size_t>(field)];
  if (Kind* p = std::get_if<Kind>(&held)) *p = std::forward<T>(v);
  else held.template emplace<Kind>(std::forward<T>(v));
  return *this;
}

struct CreateOptions {
  int32_t version = format::kCurrentVersion;  // FFVersion written, 20000..29999
  bool overwrite = false;    // replace an existing file; otherwise an existing file is refused
};

// How CopyRecordsFrom copies.
struct CopyOptions {
  // With the BLOBs' contents, or with every BLOB field left null.
  bool blobs = true;
  // A destination just created with the source's dictionary, block size and version (nothing
  // written to it since) becomes a copy of the source's file, block for block, without looking at
  // the records: the same records at the same reference numbers, deleted slots and free space
  // included. Off, the records are always written afresh (a rebuild).
  bool fileCopy = true;
  // Called with (records copied, total) now and then, when given.
  std::function<void(int64_t, int64_t)> progress;
};

// How BLOB fields are read: with their contents (Bytes), or as a BlobStub with the length only.
enum class BlobLoad { kContents, kStub };

class Table {
 public:
  Table();
  ~Table();  // closes (uncommitted batch changes are committed)
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Opens an existing table. kAuto opens read-only (and shared) when the file is read-only.
  void Open(const std::string& path, OpenMode mode = OpenMode::kAuto);
  // Creates an empty table with the dictionary (whose block size is used) and leaves it open.
  void Create(const std::string& path, const Dictionary& dict, const CreateOptions& options = {});
  void Close();
  bool IsOpen() const;
  bool ReadOnly() const;
  const std::string& Path() const;

  // REQUIRES (these three): the table is open (Error otherwise).
  const Dictionary& Dict() const;
  std::shared_ptr<const Dictionary> DictPtr() const;
  Record NewRecord() const;
  int32_t Version() const;
  int64_t RecordCount() const;

  // Inserts a record (its dictionary must have the same fields as the table's). Required fields
  // must be set; an AutoInc field inserted as null gets the next value. A record whose key exists
  // in a unique index is refused with "Key violation in index \"<name>\"." and nothing changes.
  // Answers the new record's reference number.
  RefNum Insert(const Record& record);
  // Deletes the live record at ref (Error when ref is not a live record); its BLOBs are marked
  // deleted and its slot is reused by a later insert.
  void Delete(RefNum ref);
  // Reads the live record at ref (Error when ref is not a live record).
  Record Read(RefNum ref, BlobLoad blobs = BlobLoad::kContents);
  bool IsLiveRecord(RefNum ref);
  // The contents of a BLOB field of the live record at ref (empty for null).
  Bytes ReadBlob(RefNum ref, int field);

  // Live records in data-block chain order. The callback answers false to stop. The record it is
  // given is one object decoded into again for each record: valid during the call; copy it to keep.
  void Scan(const std::function<bool(RefNum, const Record&)>& visit, BlobLoad blobs = BlobLoad::kContents);
  // Up to count live records from position start (0-based, chain order). Consecutive windows are
  // fetched without rescanning from the start.
  std::vector<std::pair<RefNum, Record>> ReadWindow(int64_t start, int count, BlobLoad blobs = BlobLoad::kStub);

  // The record whose key in index `index` (>= 1) equals the given values (one per index field),
  // if any (the first in key order for a duplicate index).
  std::optional<RefNum> Find(int index, const std::vector<Value>& keyValues);
  // Reference numbers of index `index` in key order (index 0: in reference-number order).
  void ScanIndex(int index, const std::function<bool(RefNum)>& visit);

  // One transaction for many changes (bulk loading); nests by count. A change that fails after it
  // began to write, within a batch, drops the whole batch: the changes made since the outermost
  // BeginBatch are taken back, further changes are refused, and the outermost EndBatch throws
  // Error instead of writing. A change refused before it wrote anything (a key violation, a
  // missing required value, a value that does not fit) leaves the batch as it was.
  void BeginBatch();
  void EndBatch();
  // Takes back every change since the outermost BeginBatch. An enclosing batch is dropped too.
  void AbortBatch();

  // Copies every live record of src into this table, whose fields must match src's, all or
  // nothing: a copy that fails part-way leaves this table as it was (within a batch, it drops the
  // batch). Records that this table refuses (a key violation, a missing required value) fail the
  // copy. Into a table without records, the automatic increment goes on from where src's did.
  void CopyRecordsFrom(Table& src, const CopyOptions& options);
  // The same with the BLOBs' contents.
  void CopyRecordsFrom(Table& src, const std::function<void(int64_t, int64_t)>& progress = {});

  // The block cache of the open table (for readers that work on blocks).
  BlockCache& Cache();

  struct Impl;
  // The parts inside, for the engine's own tools that work below the records (the rebuild).
  Impl& Internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a table's dictionary through an open block cache (the "DICT" stream from the header's
// DataDictBlockNum). Throws Error when the chain is broken or the stream does not hold one.
Dictionary ReadDictionary(BlockCache& cache);

// Whether the deleted slots, as their chain from the header's FirstDeletedRecord names the first
// 256 of them, bear out slots of `slotSize` bytes, `perBlock` to a block, where the dictionary's
// are `dictSlotSize`: false when a link names a deleted slot of the dictionary's size that is not
// one of those (a table written elsewhere may keep other bytes than our link after the mark, and
// they do not count against it). A table of few records may have all of them where both sizes agree (the first slot of a
// block); its deleted slots still tell a header whose slot size alone is wrong. A chain that is
// broken in other ways says nothing here.
bool DeletedSlotsBearOut(BlockCache& cache, uint32_t slotSize, uint32_t perBlock, uint32_t dictSlotSize);

// Checks the first 4096 bytes of a file like opening does: throws Error for a short file and
// answers whether the signature and version are accepted.
bool IsAcceptedTableFile(const std::string& path);

}  // namespace hlff2
