#pragma once
// TffGeneralFileInfo: what the block checks need to know about the whole table, made once per
// verify or repair run from the data dictionary and the file header: the BLOB fields, the fields
// that identify a record in messages (the key fields), and the header's layout values.

#include "ff2/block_cache.h"
#include "ff2/dictionary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hlrepair {

class TffFileHeaderBlock;

class TffGeneralFileInfo {
 public:
  static constexpr size_t kMaxBLOBFields = 1024;
  static constexpr size_t kMaxKeyFields = 128;

  struct FieldEntry {
    int field;  // the dictionary's field number
    std::string name;
  };

  TffGeneralFileInfo(const hlff2::Dictionary& dict, const TffFileHeaderBlock& header);

  // Every BLOB field of the dictionary, in field order (at most kMaxBLOBFields).
  void ComputeBLOBFields();
  // The fields of the first index from 1 on that allows no duplicate keys; without one, the first
  // up to four fields. Computed once.
  void ComputeKeyFields();

  const std::vector<FieldEntry>& BLOBFields() const { return blobFields_; }
  const std::vector<FieldEntry>& KeyFields() const { return keyFields_; }
  const std::string& KeyDescription() const { return keyDescription_; }
  const hlff2::Dictionary& Dict() const { return dict_; }

  // "name: value" for each key field, joined by "; " ("<null>" for a null field).
  // REQUIRES: record holds the dictionary's RecordLength bytes.
  std::string KeyText(const uint8_t* record) const;

  // Whether the records lie at byte 1 of the header's slots where those are not the dictionary's
  // (see RecordsInHeaderSlots); asked of the table once, when a check first needs to know.
  bool HeaderSlotsHoldRecords(hlff2::BlockCache& cache);

  // Copied from the file header when the object is made.
  int32_t BlockSize = 0;
  int32_t Log2BlockSize = 0;
  int32_t RecLenPlusTrailer = 0;
  int32_t RecordCount = 0;
  int32_t RecordsPerBlock = 0;

 private:
  hlff2::Dictionary dict_;
  std::vector<FieldEntry> blobFields_;
  std::vector<FieldEntry> keyFields_;
  std::string keyDescription_;
  std::optional<bool> headerSlotsHoldRecords_;
};

}  // namespace hlrepair
