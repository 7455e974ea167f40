#pragma once
// The pack that a repair runs: the table is rebuilt into a new file beside it from the live records
// of the data blocks that the scan found, in the order given, whatever the file header's
// FirstDataBlock, LastDataBlock or RecordCount and the blocks' chain links say. The new file
// ("<name>.rebuild", the engine's name for a rebuild in progress) is written through the engine's
// table code in the requested version, put on disk, and renamed over the old name; the old file
// is held exclusively until then and is untouched by a failure or a kill. A leftover new file of
// a pack or rebuild that was stopped is removed first.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hlrepair {

struct PackOptions {
  int32_t outputVersion = 21500;
  // The block size to read the old file with (0: the file header's).
  uint32_t blockSize = 0;
  // Called with the percent done (0..100) now and then.
  std::function<void(int percent)> progress;
};

// Answers the number of records the new table holds. Throws hlff2::Error with the reason when
// the table cannot be packed (nothing is changed then); a record the new table refuses (a key
// that a unique index already holds, a required field without a value) is such a reason.
int64_t PackTableFromBlocks(const std::string& path, const std::vector<int32_t>& dataBlocks,
                            const PackOptions& options);

}  // namespace hlrepair
