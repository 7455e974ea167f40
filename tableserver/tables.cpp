#include "tableserver/tables.h"

#include "ff2/block_cache.h"
#include "ff2/format.h"
#include "platform/text.h"
#include "tableserver/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hlsrv {

namespace fs = std::filesystem;

namespace {

// A pack writes the version new tables get.
constexpr int32_t kPackVersion = hlff2::format::kCurrentVersion;
constexpr size_t kFinishedPacksKept = 64;

using hl::platform::LowerCase;

bool EndsWithFf2(const std::string& file) {
  return file.size() > 4 && LowerCase(file.substr(file.size() - 4)) == ".ff2";
}

}  // namespace

void CheckTableName(const std::string& name) {
  if (name.empty()) throw ServerError("A table name must not be empty.");
  if (name.size() > hlproto::kMaxNameLength)
    throw ServerError("The table name is longer than 255 characters.");
  bool control = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || control)
    throw ServerError("Invalid table name \"" + name +
                      "\": a table name may not contain a path separator, \"..\" or control characters.");
}

std::string TablePath(const std::string& folder, const std::string& name) {
  CheckTableName(name);
  fs::path dir(folder);
  fs::path file = dir / (name + ".ff2");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    // Table names are not case-sensitive: "times" names the file Times.ff2 or TIMES.FF2.
    const std::string wanted = LowerCase(name + ".ff2");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (LowerCase(entry.path().filename().string()) == wanted) {
        file = entry.path();
        break;
      }
    }
  }
  // One table has one path, whichever alias, link or spelling of the folder led to it: the open
  // tables and running packs are known by it, so "in use" holds across aliases.
  std::error_code dirEc;
  fs::path realDir = fs::canonical(dir, dirEc);
  if (fs::exists(fs::symlink_status(file, ec))) {
    // A link placed in the folder must not lead the server to a file elsewhere.
    fs::path real = fs::canonical(file, ec);
    if (ec || dirEc || real.parent_path() != realDir)
      throw ServerError("The table \"" + name + "\" lies outside its alias folder.");
    return real.string();
  }
  if (!dirEc) return (realDir / file.filename()).string();
  return file.string();
}

void TakeBackUnfinishedChanges(const std::string& folder, const std::function<void(const std::string&)>& log) {
  constexpr std::string_view kJournal = ".journal";
  constexpr std::string_view kRebuilt = ".rebuild";
  // The journals first: a folder that fails part-way through its listing still has those found
  // put back, and a server still starts.
  std::vector<std::string> tables, packed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().string();
    std::vector<std::string>* into = file.ends_with(kJournal) ? &tables : file.ends_with(kRebuilt) ? &packed : nullptr;
    if (!into) continue;
    const size_t suffix = into == &tables ? kJournal.size() : kRebuilt.size();
    if (file.size() <= suffix) continue;
    const std::string table = file.substr(0, file.size() - suffix);
    std::error_code statEc;
    if (EndsWithFf2(table) && fs::is_regular_file(fs::symlink_status(table, statEc))) into->push_back(table);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    log("could not look for unfinished changes in \"" + folder + "\": " + ec.message());
  for (const std::string& table : tables) {
    try {
      if (hlff2::TakeBackUnfinishedChange(table)) log("took back an unfinished change to \"" + table + "\"");
    } catch (const std::exception& e) {
      log("could not take back an unfinished change to \"" + table + "\": " + e.what());
    }
  }
  // A pack killed before its new file took the table's name left that file, as large as the
  // table, until the next pack of the table; it is nobody's once nobody holds the table.
  // Only a file is a pack's (a link or a folder of that name is someone else's), and only while
  // the table we lock is still the one of that name: a pack that has just renamed its new file
  // over the table lets the old one go, and the next pack of the table may already be writing
  // a new "<table>.rebuild" while it holds the table that has the name now. A table that cannot
  // be opened (rights) is left as it is; neither open may wait (a pipe put in the table's place).
  for (const std::string& table : packed) {
    const std::string leftover = table + std::string(kRebuilt);
    std::error_code statEc;
    if (!fs::is_regular_file(fs::symlink_status(leftover, statEc))) continue;
    int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && hlff2::StillNamed(fd, table)) {
      if (::unlink(leftover.c_str()) == 0)
        log("removed \"" + leftover + "\", the new file of a pack that did not finish");
      else if (errno != ENOENT)
        log("could not remove \"" + leftover + "\", the new file of a pack that did not finish: " +
            std::strerror(errno));
    }
    ::close(fd);
  }
}

std::vector<std::string> ListTableNames(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  if (ec) throw ServerError("Unable to read the folder " + folder + ": " + ec.message());
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (!EndsWithFf2(file) || file.front() == '.') continue;
    std::error_code typeEc;
    if (!entry.is_regular_file(typeEc)) continue;
    names.push_back(file.substr(0, file.size() - 4));
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = LowerCase(a), lb = LowerCase(b);
    return la != lb ? la < lb : a < b;
  });
  return names;
}

TableRegistry::~TableRegistry() {
  std::lock_guard lock(mutex_);
  for (auto& [id, pack] : packs_) pack.rebuild->Wait();
}

void TableRegistry::RefuseWhileBusy(const std::string& path, const std::string& name) {
  for (auto& [id, pack] : packs_)
    if (pack.path == path && !pack.rebuild->Finished())
      throw ServerError("The table \"" + name + "\" is being packed.");
}

std::shared_ptr<SharedTable> TableRegistry::Acquire(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex_);
  RefuseWhileBusy(path, name);
  auto it = open_.find(path);
  if (it != open_.end()) {
    ++it->second->users;
    return it->second;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ServerError("The table \"" + name + "\" does not exist.");
  auto shared = std::make_shared<SharedTable>();
  shared->path = path;
  shared->name = name;
  try {
    shared->table.Open(path, hlff2::OpenMode::kAuto);
  } catch (const std::exception& e) {
    throw ServerError(std::string("Unable to open the table \"") + name + "\": " + e.what());
  }
  shared->users = 1;
  open_[path] = shared;
  return shared;
}

void TableRegistry::Release(const std::shared_ptr<SharedTable>& table) {
  std::lock_guard lock(mutex_);
  if (table->users > 0) --table->users;
}

int TableRegistry::CloseInactive() {
  // Closed while the registry is locked, so the file cannot be opened again before it is shut.
  std::lock_guard lock(mutex_);
  int closed = 0;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second->users == 0) {
      {
        std::lock_guard tableLock(it->second->mutex);
        try {
          it->second->table.Close();
        } catch (const std::exception&) {
          // Closing commits nothing new for an inactive table; a failure leaves the file as it was.
        }
      }
      // Erased once its lock is let go: the entry may hold the last reference to the table.
      it = open_.erase(it);
      ++closed;
    } else {
      ++it;
    }
  }
  return closed;
}

void TableRegistry::WithFileToItself(const std::string& path, const std::string& name,
                                     const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  RefuseWhileBusy(path, name);
  auto it = open_.find(path);
  if (it != open_.end()) {
    if (it->second->users > 0) throw ServerError("The table \"" + name + "\" is in use.");
    {
      std::lock_guard tableLock(it->second->mutex);
      try {
        it->second->table.Close();
      } catch (const std::exception&) {
      }
    }
    open_.erase(it);
  }
  fn();
}

uint32_t TableRegistry::StartPack(const std::string& path, const std::string& name) {
  uint32_t id = 0;
  WithFileToItself(path, name, [&] {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw ServerError("The table \"" + name + "\" does not exist.");
    // Forget the oldest finished packs so the list does not grow without end.
    while (packs_.size() >= kFinishedPacksKept) {
      auto done = std::find_if(packs_.begin(), packs_.end(), [](auto& p) { return p.second.rebuild->Finished(); });
      if (done == packs_.end()) break;
      done->second.rebuild->Wait();
      packs_.erase(done);
    }
    id = nextPackId_++;
    Pack pack{path, std::make_unique<hlff2::Rebuild>(path, kPackVersion)};
    pack.rebuild->Start();
    packs_.emplace(id, std::move(pack));
  });
  return id;
}

hlproto::RebuildStatus TableRegistry::PackStatus(uint32_t rebuildId) {
  std::lock_guard lock(mutex_);
  auto it = packs_.find(rebuildId);
  if (it == packs_.end()) throw ServerError("Unknown rebuild identifier " + std::to_string(rebuildId) + ".");
  hlff2::RebuildStatus s = it->second.rebuild->Status();
  if (s.finished) it->second.rebuild->Wait();
  hlproto::RebuildStatus out;
  out.finished = s.finished;
  out.percent = s.percent;
  out.errorCode = s.errorCode;
  out.errorMessage = s.errorMessage;
  return out;
}

uint32_t TableRegistry::OpenCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(open_.size());
}

}  // namespace hlsrv
