/*
 * Implements AliasStore: a map from lower-cased names to the name and path as given, loaded from
 * aliases.txt by the constructor. Every change first passes CheckName, CheckPath and
 * ConfinedFolder, which resolves the path with Resolved and tests it against each resolved data
 * root with Inside. The map is then copied and changed, the copy is written with Save, and only
 * after that is it swapped in, so a failed write leaves memory unchanged. Folder checks
 * confinement again on every use, because links may have changed since the alias was added.
 */
#include "tableserver/aliases.h"

#include "platform/text.h"
#include "protocol/messages.h"
#include "tableserver/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace hlsrv {

namespace fs = std::filesystem;

namespace {
bool HasControlCharacter(const std::string& s) {
  // The cast keeps bytes at or above 0x80, such as UTF-8 letters, from reading as negative and
  // being flagged; only bytes below 0x20 and DEL count as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The path resolved as the system resolves it, part by part: every symbolic link followed, "."
// dropped, ".." taken from the real folder reached so far. Parts that do not exist yet are kept as
// written, and a ".." after such a part cannot be resolved (the system refuses it as well, while a
// textual shortcut would skip a link behind it). No trailing separator. Empty with `ec` set when it
// cannot be resolved.
std::string Resolved(const std::string& path, std::error_code& ec) {
  // relative_path() drops any root, and the walk starts at "/", so the input is always read as an
  // absolute path.
  fs::path current("/");
  bool missing = false;
  for (const fs::path& part : fs::path(path).relative_path()) {
    // A trailing separator yields an empty last part: "/a/b/" walks "a", "b", "".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (missing) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
      }
      // The parent of "/" is "/", so a ".." at the top stays at the root.
      current = current.parent_path();  // `current` is real here, so this is its real parent
      continue;
    }
    current /= part;
    // Once one part is missing, the parts after it cannot exist either, so they are appended as
    // written without asking the system.
    if (missing) continue;
    std::error_code partError;
    // `current` is a real path plus one new part, so only that part's link, if any, is followed:
    // for "/srv/link/x" with link pointing to /data, "link" turns `current` into "/data" and "x"
    // is then added to it.
    fs::path real = fs::canonical(current, partError);
    if (!partError) {
      current = std::move(real);
    } else if (partError == std::errc::no_such_file_or_directory) {
      missing = true;
    } else {
      ec = partError;
      return {};
    }
  }
  std::string text = current.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool Inside(const std::string& path, const std::string& root) {
  // Every absolute path lies inside "/".
  if (root == "/") return true;
  // The prefix must be followed by a separator: with root "/srv/data", the path "/srv/data2" is
  // outside and "/srv/data/x" is inside.
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string Listed(const std::vector<std::string>& roots) {
  std::string text;
  for (const std::string& root : roots) text += (text.empty() ? "" : ", ") + root;
  // With no data roots, the message lists "none".
  return text.empty() ? "none" : text;
}
}  // namespace

AliasStore::AliasStore(std::string stateFolder, std::vector<std::string> dataRoots) : roots_(std::move(dataRoots)) {
  std::error_code ec;
  // The error is ignored: when the folder cannot be made, the file cannot be read and the store
  // starts empty.
  fs::create_directories(stateFolder, ec);
  file_ = (fs::path(stateFolder) / "aliases.txt").string();
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // The name ends at the first tab; a line without one is skipped.
    if (tab == std::string::npos) continue;
    Entry e{line.substr(0, tab), line.substr(tab + 1)};
    try {
      // CheckPath rejects tabs as control characters, so a line with a second tab is skipped too.
      CheckName(e.name);
      CheckPath(e.path);
    } catch (const ServerError&) {
      continue;  // a line edited by hand into something we would not accept is skipped
    }
    try {
      // An entry that leads outside is reported and kept out of memory; because Save writes only
      // what is in memory, it is dropped from the file at the next change.
      ConfinedFolder(e.path);
    } catch (const ServerError& error) {
      std::cerr << "ffsrvice: the alias \"" << e.name << "\" is left out: " << error.what() << std::endl;
      continue;
    }
    // Lines whose names differ only in case share one key, and the last one read wins.
    entries_[Key(e.name)] = e;
  }
}

std::string AliasStore::Key(const std::string& name) { return hl::platform::LowerCase(name); }

void AliasStore::CheckName(const std::string& name) {
  if (name.empty()) throw ServerError("An alias name must not be empty.");
  // The length is measured in bytes of the string.
  if (name.size() > hlproto::kMaxNameLength)
    throw ServerError("The alias name is longer than 255 characters.");
  if (HasControlCharacter(name)) throw ServerError("The alias name \"" + name + "\" contains control characters.");
}

void AliasStore::CheckPath(const std::string& path) {
  if (path.empty()) throw ServerError("An alias path must not be empty.");
  if (path.size() > hlproto::kMaxNameLength)
    throw ServerError("The alias path is longer than 255 characters.");
  if (HasControlCharacter(path)) throw ServerError("The alias path contains control characters.");
  // Only absolute paths are accepted; Resolved walks every path from the root.
  if (path.front() != '/') throw ServerError("The alias path \"" + path + "\" is not an absolute path.");
}

bool AliasStore::IsAlias(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return entries_.count(Key(name)) != 0;
}

std::optional<std::string> AliasStore::Path(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.path;
}

// Path takes the lock and releases it, so the filesystem work below runs unlocked.
std::string AliasStore::Folder(const std::string& name) const {
  std::optional<std::string> path = Path(name);
  if (!path) throw ServerError("The alias \"" + name + "\" does not exist.");
  try {
    // The error is wrapped with the alias name, so the client sees which alias failed.
    return ConfinedFolder(*path);
  } catch (const ServerError& error) {
    throw ServerError("The alias \"" + name + "\" cannot be used: " + error.what());
  }
}

std::string AliasStore::ConfinedFolder(const std::string& path) const {
  std::error_code ec;
  const std::string resolved = Resolved(path, ec);
  if (ec) throw ServerError("The alias path \"" + path + "\" cannot be resolved: " + ec.message() + ".");
  for (const std::string& root : roots_) {
    std::error_code rootError;
    // Each root is resolved again on every call; a root that cannot be resolved is skipped instead
    // of failing the check.
    std::string real = Resolved(root, rootError);
    if (!rootError && Inside(resolved, real)) return resolved;
  }
  // The message says "is" when the path was already in resolved form, give or take a trailing
  // slash; for "/srv/data/../etc" it says "leads to \"/srv/etc\"".
  std::string leads = resolved == path || resolved + "/" == path ? "is" : "leads to \"" + resolved + "\",";
  throw ServerError("The alias path \"" + path + "\" " + leads + " outside the server's data roots (" + Listed(roots_) +
                    ").");
}

void AliasStore::Add(const std::string& name, const std::string& path) {
  CheckName(name);
  CheckPath(path);
  // Checked before the lock is taken, so no filesystem calls run under it; the resolved form is
  // discarded and the path is stored as given.
  ConfinedFolder(path);
  std::lock_guard lock(mutex_);
  if (entries_.count(Key(name))) throw ServerError("The alias \"" + name + "\" already exists.");
  // The change is made on a copy: if Save throws, entries_ is untouched.
  auto changed = entries_;
  changed[Key(name)] = Entry{name, path};
  Save(changed);
  entries_.swap(changed);
}

void AliasStore::Modify(const std::string& name, const std::string& newName, const std::string& path) {
  CheckName(newName);
  CheckPath(path);
  ConfinedFolder(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(name));
  if (it == entries_.end()) throw ServerError("The alias \"" + name + "\" does not exist.");
  // A name that only changes case maps to the same key and is allowed, for example "backup" to
  // "Backup".
  if (Key(newName) != Key(name) && entries_.count(Key(newName)))
    throw ServerError("The alias \"" + newName + "\" already exists.");
  auto changed = entries_;
  // Erase first, then insert: when both names share a key, the entry is simply replaced with the
  // new case and path.
  changed.erase(Key(name));
  changed[Key(newName)] = Entry{newName, path};
  Save(changed);
  entries_.swap(changed);
}

void AliasStore::Delete(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (entries_.count(Key(name)) == 0) throw ServerError("The alias \"" + name + "\" does not exist.");
  auto changed = entries_;
  changed.erase(Key(name));
  Save(changed);
  entries_.swap(changed);
}

std::vector<std::string> AliasStore::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is ordered by key, so the names come sorted by their lower-case form but keep the case
  // they were stored with.
  for (const auto& [key, e] : entries_) names.push_back(e.name);
  return names;
}

void AliasStore::Save(const std::map<std::string, Entry>& entries) const {
  std::ostringstream text;
  // Names and paths cannot hold tabs or newlines (CheckName and CheckPath refuse control
  // characters), so every entry reads back as one line.
  for (const auto& [key, e] : entries) text << e.name << '\t' << e.path << '\n';
  const std::string content = text.str();
  const std::string tmp = file_ + ".tmp";
  // Removes the temporary file and builds the error for the caller to throw.
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return ServerError("Unable to save the aliases to " + file_ + ": " + std::strerror(err));
  };
  // Always a new file: whatever is in its place (a leftover, or a link put there by someone else
  // who may write in the state folder) is removed, never written through.
  ::unlink(tmp.c_str());
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse anything that appears at this name
  // after the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw failed(errno);
  // write may take fewer bytes than asked, or be interrupted, so the loop goes on until the whole
  // content is out.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw failed(err);
    }
    done += static_cast<size_t>(n);
  }
  // Write errors can first be reported by close, so its result is checked as well.
  if (::close(fd) != 0) throw failed(errno);
  std::error_code ec;
  // The rename replaces the old list in one step: anyone reading the file sees either the old list
  // or the new one.
  fs::rename(tmp, file_, ec);
  if (ec) throw failed(ec.value());
}

}  // namespace hlsrv
