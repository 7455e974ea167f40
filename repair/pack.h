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

namespace hlff2 {
class BlockCache;
class Dictionary;
}  // namespace hlff2

namespace hlrepair {

struct PackOptions {
  int32_t outputVersion = 21500;
  // The block size to read the old file with (0: the file header's).
  uint32_t blockSize = 0;
  // Called with the percent done (0..100) now and then.
  std::function<void(int percent)> progress;
};

// Whether the records lie in the record slots that the file header gives (RecLenPlusTrailer bytes,
// RecordsPerBlock to a block), as the pack judges it before it reads them: the header's slots are
// the dictionary's, or an index confirms them where they differ.
bool RecordsInHeaderSlots(hlff2::BlockCache& cache, const hlff2::Dictionary& dict);

// Answers the number of records the new table holds. Throws hlff2::Error with the reason when
// the table cannot be packed (nothing is changed then); a record the new table refuses (a key
// that a unique index already holds, a required field without a value) is such a reason.
int64_t PackTableFromBlocks(const std::string& path, const std::vector<int32_t>& dataBlocks,
                            const PackOptions& options);

}  // namespace hlrepair
