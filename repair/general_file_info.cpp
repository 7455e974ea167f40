/*
 * Gathers, once per table, what the block checks share. The constructor copies the header's layout
 * values, then fills the BLOB and key field lists from its own Dictionary object. KeyText turns a
 * record's key fields into the text that names it in messages. HeaderSlotsHoldRecords asks the
 * pack code about the slot layout on its first call and keeps the answer.
 */
#include "repair/general_file_info.h"

#include "repair/file_block.h"
#include "repair/pack.h"

namespace hlrepair {

TffGeneralFileInfo::TffGeneralFileInfo(const hlff2::Dictionary& dict, const TffFileHeaderBlock& header)
    : dict_(dict) {
  BlockSize = header.GetBlockSize();
  Log2BlockSize = header.GetLog2BlockSize();
  RecLenPlusTrailer = header.GetRecLenPlusTrailer();
  RecordCount = header.GetRecordCount();
  RecordsPerBlock = header.GetRecordsPerBlock();
  ComputeBLOBFields();
  ComputeKeyFields();
}

bool TffGeneralFileInfo::HeaderSlotsHoldRecords(hlff2::BlockCache& cache) {
  // The optional stays empty until the first call; later calls return the stored answer without
  // reading the cache again.
  if (!headerSlotsHoldRecords_) headerSlotsHoldRecords_ = RecordsInHeaderSlots(cache, dict_);
  return *headerSlotsHoldRecords_;
}

void TffGeneralFileInfo::ComputeBLOBFields() {
  blobFields_.clear();
  for (int i = 0; i < dict_.FieldCount() && blobFields_.size() < kMaxBLOBFields; ++i)
    if (hlff2::IsBlobType(dict_.Field(i).type)) blobFields_.push_back({i, dict_.Field(i).name});
}

void TffGeneralFileInfo::ComputeKeyFields() {
  if (!keyFields_.empty()) return;
  for (int i = 1; i < dict_.IndexCount(); ++i) {
    const hlff2::IndexDef& index = dict_.Index(i);
    if (index.allowDuplicates) continue;
    keyDescription_ = index.name;
    for (uint16_t f : index.fields) {
      if (keyFields_.size() == kMaxKeyFields || f >= dict_.FieldCount()) break;
      keyFields_.push_back({f, dict_.Field(f).name});
    }
    return;
  }
  // Example: a two-field table gives n = 2, key fields 0 and 1, and the text "fields 1 through 2".
  const int n = std::min(4, dict_.FieldCount());
  keyDescription_ =
      "No unique index. Records identified using fields 1 through " + std::to_string(n) + " of the table.";
  for (int i = 0; i < n; ++i) keyFields_.push_back({i, dict_.Field(i).name});
}

std::string TffGeneralFileInfo::KeyText(const uint8_t* record) const {
  std::string text;
  for (const auto& key : keyFields_) {
    if (!text.empty()) text += "; ";
    text += key.name + ": " + (dict_.IsFieldNull(record, key.field) ? std::string("<null>") : dict_.FieldText(record, key.field));
  }
  return text;
}

}  // namespace hlrepair
