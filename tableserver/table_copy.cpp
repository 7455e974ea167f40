#include "tableserver/table_copy.h"

#include "tableserver/error.h"

#include <mutex>

namespace hlsrv {

int64_t CopyTableRecords(SharedTable& dst, SharedTable& src, bool blobs,
                         const std::function<void(int64_t, int64_t)>& progress) {
  if (&dst == &src) throw ServerError("A table cannot be copied into itself.");
  std::scoped_lock lock(dst.mutex, src.mutex);
  const int64_t before = dst.table.RecordCount();
  // A destination just created with the source's dictionary (as the backup makes it) becomes a
  // copy of the source's file; otherwise the records are written one after the other.
  hlff2::CopyOptions options;
  options.blobs = blobs;
  options.progress = progress;
  dst.table.CopyRecordsFrom(src.table, options);
  return dst.table.RecordCount() - before;
}

}  // namespace hlsrv
