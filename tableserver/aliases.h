#pragma once
// The server's aliases: a name for a folder of tables. Names are matched without regard to case
// ("backup" finds the alias registered as "Backup") and keep the case they were added with. The
// list is kept in "aliases.txt" in the server's state folder (one "name<TAB>path" line each),
// rewritten atomically after every change, so aliases survive a restart.
//
// Confinement: an alias names a folder inside one of the server's data roots (or a root itself).
// The path is resolved first (symbolic links, "." and ".."; a part that does not exist yet is
// taken as written), and so is each root; a path that leads elsewhere is refused with the reason
// and never saved. The check is made again whenever an alias is used, as a link on the way may have
// changed since, and aliases of the state file that lead outside are left out when it is loaded.
// Paths are kept as they were given, so a client reads back what it added.
//
// Thread-safe. Errors are ServerError with the text the client shows.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hlsrv {

class AliasStore {
 public:
  // Loads stateFolder/aliases.txt when it exists (stateFolder is created when missing). Aliases
  // may name folders in dataRoots (absolute paths) only.
  AliasStore(std::string stateFolder, std::vector<std::string> dataRoots);

  bool IsAlias(const std::string& name) const;
  // The path as added, or nothing when the alias is unknown.
  std::optional<std::string> Path(const std::string& name) const;
  // The folder to use for the alias: its path resolved, checked again against the data roots.
  // ServerError when the alias is unknown or now leads outside them.
  std::string Folder(const std::string& name) const;
  // REQUIRES: the alias is unknown. Name and path are checked (see CheckName/CheckPath).
  void Add(const std::string& name, const std::string& path);
  // Changes an existing alias's name and path (the new name may be the same, in any case).
  void Modify(const std::string& name, const std::string& newName, const std::string& path);
  void Delete(const std::string& name);
  std::vector<std::string> Names() const;

  // An alias name: 1..255 characters, no control characters.
  static void CheckName(const std::string& name);
  // An alias path: an absolute folder path of 1..255 characters, no control characters.
  static void CheckPath(const std::string& path);
  // The path resolved, when it lies in a data root; ServerError saying why otherwise.
  std::string ConfinedFolder(const std::string& path) const;
  const std::vector<std::string>& DataRoots() const { return roots_; }

 private:
  struct Entry {
    std::string name;
    std::string path;
  };
  static std::string Key(const std::string& name);
  // Writes the list; the change is made in memory only once it is on disk.
  void Save(const std::map<std::string, Entry>& entries) const;

  std::string file_;
  std::vector<std::string> roots_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by lower-case name
};

}  // namespace hlsrv
