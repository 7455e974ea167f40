#pragma once
// The server's aliases: a name for a folder of tables. Names are matched without regard to case
// ("backup" finds the alias registered as "Backup") and keep the case they were added with. The
// list is kept in "aliases.txt" in the server's state folder (one "name<TAB>path" line each),
// rewritten atomically after every change, so aliases survive a restart.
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
  // Loads stateFolder/aliases.txt when it exists (stateFolder is created when missing).
  explicit AliasStore(std::string stateFolder);

  bool IsAlias(const std::string& name) const;
  // The path as added, or nothing when the alias is unknown.
  std::optional<std::string> Path(const std::string& name) const;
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

 private:
  struct Entry {
    std::string name;
    std::string path;
  };
  static std::string Key(const std::string& name);
  // Writes the list; the change is made in memory only once it is on disk.
  void Save(const std::map<std::string, Entry>& entries) const;

  std::string file_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by lower-case name
};

}  // namespace hlsrv
