#pragma once
// The server's CopyRecords: every record of one open table into another, under both tables' locks,
// so the copy is a snapshot of the source and nothing else changes the destination meanwhile.

#include "tableserver/tables.h"

#include <cstdint>
#include <functional>

namespace hlsrv {

// Copies src's records into dst (with BLOB contents, or with BLOB fields left null) and answers the
// number of records copied. All or nothing: a copy that fails leaves dst as it was and throws.
// progress is called with (records copied, total) now and then, from the calling thread.
int64_t CopyTableRecords(SharedTable& dst, SharedTable& src, bool blobs,
                         const std::function<void(int64_t, int64_t)>& progress);

}  // namespace hlsrv
