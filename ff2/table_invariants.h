#pragma once
// Test helper: checks that a table file is sound, reading it only through ff2/format.h (no engine
// classes), so that the engine's tests do not trust the engine to judge its own files.

#include <cstdint>
#include <string>
#include <vector>

namespace hlff2::testing {

// A BLOB field of the table's records: its null-flag bit number and its byte offset within the
// record (the record starts at byte 1 of a slot). The checker follows these to the BLOB headers.
struct BlobFieldAt {
  uint32_t nullBit;
  uint32_t offset;
};

// Every problem found, one line each; empty for a sound table.
std::vector<std::string> CheckTableFile(const std::string& path, const std::vector<BlobFieldAt>& blobFields = {});

}  // namespace hlff2::testing
