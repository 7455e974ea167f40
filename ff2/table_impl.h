#pragma once
// Inside Table: the open file and its parts, the batch state, and the steps that inserting,
// deleting, reading and copying records share. Not part of the engine's interface.

#include "ff2/blob_store.h"
#include "ff2/btree.h"
#include "ff2/data_chain.h"
#include "ff2/table.h"
#include "ff2/table_file.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hlff2 {

namespace detail {

// A set of keys of one length kept in a byte array elsewhere (the i-th key at keys + i * length),
// by open addressing on the keys' positions.
class KeySet {
 public:
  // Whether the set holds key (length bytes), looked up among the keys in `keys`.
  bool Contains(const uint8_t* keys, uint32_t length, const uint8_t* key) const;
  // Adds the key at position at of `keys`. REQUIRES: it is not in the set.
  void Add(const uint8_t* keys, uint32_t length, uint32_t at);
  void Clear();
  // A set is only kept up once it is needed for a look-up (see PendingKeys).
  bool Active() const { return active_; }
  void Activate() { active_ = true; }

 private:
  static uint64_t Hash(const uint8_t* key, uint32_t length);
  std::vector<uint32_t> slots_;  // position + 1; 0 for an empty slot
  size_t count_ = 0;
  bool active_ = false;
};

// Bytes appended at the end, a few at a time (a vector's insert is a call of its own for each), in
// memory kept when cleared.
class ByteRun {
 public:
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void Append(const uint8_t* p, size_t n) {
    if (n > capacity_ - size_) Grow(size_ + n);
    std::memcpy(bytes_.get() + size_, p, n);
    size_ += n;
  }

 private:
  void Grow(size_t need);
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reaches into a Record to decode into its values in place (their memory is reused).
struct RecordAccess {
  static std::vector<Value>& Values(Record& r) { return r.values_; }
};

}  // namespace detail

struct Table::Impl {
  detail::TableFile f;
  detail::DataChain chain{f};
  detail::BlobStore blobs{f};
  int batch = 0;
  bool batchFailed = false;   // a change of the open batch failed; the batch was taken back
  std::string batchFailure;
  // Where the next window starts when it continues the last one.
  int64_t cursorPos = -1;
  int32_t cursorBlock = detail::kNone;
  uint32_t cursorSlot = 0;
  uint64_t cursorChanges = 0;
  std::vector<uint8_t> recordBuffer;
  // The keys of records inserted in the open batch that are not in their trees yet. They go in, in
  // key order (so each tree is walked through once, not jumped about in), when the batch ends, when
  // there are many, and before anything reads or changes an index.
  struct PendingKeys {
    std::vector<RefNum> refs;
    std::vector<detail::ByteRun> keys;                    // by index (1 on), keyLength bytes each
    std::vector<detail::KeySet> unique;                   // by index: the keys of a unique index
    bool empty() const { return refs.empty(); }
  };
  PendingKeys pending;
  // For each unique index, a key that no key of the index exceeds, once known: a new key above it
  // cannot be taken and needs no look-up (keys that grow, as automatic numbers do, are the rule).
  // CheckUnique moves it up over each key it lets in (a record refused after that leaves it a
  // ceiling still); deleting leaves it valid; a transaction taken back forgets it.
  struct Ceiling {
    bool known = false;
    bool any = false;  // bytes holds the ceiling (else the index has no keys)
    std::vector<uint8_t> bytes;
  };
  std::vector<Ceiling> ceilings;
  // Each field's place, size and way of decoding, taken from the dictionary once: what decoding a
  // record looks at, kept small and together. The plan holds the fields decoded alike together, in
  // the order of Decode (and in field order among themselves), so that DecodeInto goes through
  // each way in a loop of its own (one for every way here, in this order: a way without one would
  // leave its fields undecoded).
  enum class Decode : uint8_t { kBoolean, kInt16, kInt32, kInt64, kDouble, kDateTime, kText, kBlob };
  struct FieldPlan {
    uint32_t offset;
    uint32_t size;
    Decode decode;
    uint32_t field;  // its number
  };
  std::vector<FieldPlan> plan;
  uint32_t nullFlagBytes = 0;       // of a record
  std::vector<uint8_t> nullRecord;  // the record bytes of a record whose fields are all null
  std::vector<uint8_t> keyBuffer;   // the keys of the record being inserted (RecordPlan::MakeKeys)
  std::vector<int> blobFields;      // the BLOB fields, in field order

  // --- changes --------------------------------------------------------------------------------

  // Throws when the table cannot be changed now (read-only, or in a batch that failed).
  void RequireWritable() const;
  // Takes back the open transaction (the batch's, or a commit's that failed) and what the table
  // keeps about it.
  void TakeBack();
  void FailBatch(const std::string& why);

  // Runs fn as one change: its own transaction, committed at the end, or part of the open batch.
  // A failure takes the transaction back (and with it the batch).
  template <typename F>
  auto Change(F&& fn) -> decltype(fn()) {
    RequireWritable();
    ++f.changes;
    if (batch > 0) {
      try {
        return fn();
      } catch (const std::exception& e) {
        FailBatch(e.what());
        throw;
      } catch (...) {
        FailBatch("the change failed.");
        throw;
      }
    }
    f.cache.StartTransaction();
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        f.cache.Commit();
      } else {
        auto r = fn();
        f.cache.Commit();
        return r;
      }
    } catch (...) {
      f.cache.Abort();
      ceilings.clear();
      throw;
    }
  }

  // --- records --------------------------------------------------------------------------------

  // The record bytes of a record about to be inserted, BLOB fields null. Throws when a value does
  // not fit its field or a required field is null.
  void Encode(const Record& r, std::vector<uint8_t>& rec);
  // The keys of every field index for record bytes, into keyBuffer (see RecordPlan::MakeKeys).
  const uint8_t* MakeKeys(const uint8_t* rec);
  // Throws "Key violation in index ..." when a unique index holds a record's key already (keys:
  // the record's keys as MakeKeys makes them).
  void CheckUnique(const uint8_t* keys);
  // The ceiling of a unique index is raised to cover a key added to it.
  void RaiseCeiling(int index, const uint8_t* key);
  std::optional<RefNum> FindKey(int index, const uint8_t* key);
  // REQUIRES (these two): a transaction; header is block 0 read for writing. InsertKeys takes the
  // record's keys as MakeKeys makes them, checked by CheckUnique; RemoveKeys the record.
  void InsertKeys(BlockRef& header, const uint8_t* keys, RefNum ref);
  void RemoveKeys(BlockRef& header, const uint8_t* rec, RefNum ref);
  // Within a batch: keeps the record's keys (as MakeKeys makes them, checked by CheckUnique) for
  // later (see PendingKeys).
  void AddPendingKeys(const uint8_t* keys, RefNum ref);
  // Puts the pending keys into their trees. A failure drops the batch.
  void FlushPendingKeys();
  void DropPendingKeys();
  // Decodes record bytes into r (made with this table's dictionary), reusing its values' memory.
  // BLOBs are looked for in near's run first (see BlobStore::Read).
  void DecodeInto(Record& r, const uint8_t* rec, BlobLoad blobs, const detail::ChainReader* near = nullptr);

  RefNum Insert(const Record& r);
  void Delete(RefNum ref);

  // --- opening --------------------------------------------------------------------------------

  // Reads the dictionary and the geometry of the open cache's file and checks that they agree.
  void LoadGeometry();
  void MakePlan();

  // --- copying (table_copy.cpp) ---------------------------------------------------------------

  void CopyFrom(Impl& src, const CopyOptions& options);
  // Whether this table is as Create left it: nothing written to it since.
  bool IsUntouched();
  void CopyFile(Impl& src, const CopyOptions& options, int64_t total);
  void CopyRecords(Impl& src, const CopyOptions& options, int64_t total);
  // Sorts the collected keys of every index and builds its tree (the table's indexes are empty).
  void BuildIndexes(BlockRef& header, std::vector<RefNum>& refs, std::vector<std::vector<uint8_t>>& keys);
};

}  // namespace hlff2
