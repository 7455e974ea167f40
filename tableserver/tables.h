#pragma once
// Table files as the server holds them.
//
// Names: a table name is the file name without ".ff2" inside an alias folder. CheckTableName
// refuses anything that could reach another folder (a path separator, "..", control
// characters) and names longer than 255 characters; TablePath then also makes sure that an
// existing file, followed through any symbolic link, still lies in the alias folder.
//
// TableRegistry: every table file is open at most once in the server, shared by all cursors on
// it; each use of the engine's table takes the table's own mutex (the engine's tables are used
// by one thread at a time). A table whose last cursor closes stays open, inactive, until
// CloseInactive or an operation that needs the file to itself (create with overwrite, pack,
// delete). Packs run as engine rebuilds on worker threads; a table being packed cannot be
// opened until the rebuild has finished.

#include "ff2/rebuild.h"
#include "ff2/table.h"
#include "protocol/messages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hlsrv {

void CheckTableName(const std::string& name);
// folder (with or without a trailing "/") + name + ".ff2", after CheckTableName and the check
// that an existing file resolves to a file directly in folder. Names are not case-sensitive:
// when no file has exactly that name, an existing one that differs only in case is used.
std::string TablePath(const std::string& folder, const std::string& name);
// The table names in folder: files ending in ".ff2" (any case) without that extension; hidden
// files (system tables) left out; sorted without regard to case. Throws when the folder cannot
// be read.
std::vector<std::string> ListTableNames(const std::string& folder);
// Puts back every table in folder (a file ending in ".ff2", not a link) that a process killed in
// the middle of a change left with its journal, and logs one line for each; a table that cannot
// be put back is logged with the reason (the next open for writing tries again). A table another
// program holds open is left to it, and an unreadable folder is left alone. The new file of a pack
// that did not finish ("<table>.rebuild", a plain file) is removed too, unless someone holds the
// table that has the name (a pack holds it until its new file has taken the table's name).
void TakeBackUnfinishedChanges(const std::string& folder, const std::function<void(const std::string&)>& log);

struct SharedTable {
  std::string path;
  std::string name;  // as the client named it, for messages
  std::mutex mutex;  // held for every call into `table`
  hlff2::Table table;
  int users = 0;     // cursors on it; guarded by the registry's mutex
};

class TableRegistry {
 public:
  TableRegistry() = default;
  ~TableRegistry();  // waits for running rebuilds

  // Opens the table (or shares the open one) for a new cursor.
  std::shared_ptr<SharedTable> Acquire(const std::string& path, const std::string& name);
  void Release(const std::shared_ptr<SharedTable>& table);
  // Closes every open table without cursors; answers how many were closed.
  int CloseInactive();
  // Runs fn with the file to itself: refuses a table with cursors or being packed, closes an
  // inactive one, and keeps the file from being opened while fn runs.
  void WithFileToItself(const std::string& path, const std::string& name, const std::function<void()>& fn);
  // Starts packing the table into the current format version; answers the rebuild identifier.
  uint32_t StartPack(const std::string& path, const std::string& name);
  hlproto::RebuildStatus PackStatus(uint32_t rebuildId);

  uint32_t OpenCount() const;

 private:
  void RefuseWhileBusy(const std::string& path, const std::string& name);  // REQUIRES: mutex_ held

  struct Pack {
    std::string path;
    std::unique_ptr<hlff2::Rebuild> rebuild;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedTable>> open_;  // by path
  std::map<uint32_t, Pack> packs_;
  uint32_t nextPackId_ = 1;
};

}  // namespace hlsrv
