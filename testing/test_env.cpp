#include "testing/test_env.h"

#include "platform/service_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace hltest {

namespace {

// Whether someone who is neither owner nor group member can reach and run what is in `folder`.
bool OpenToOthers(const std::string& folder) {
  std::error_code ec;
  fs::path path = fs::canonical(folder, ec);
  if (ec) return false;
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (at == at.root_path()) return true;
  }
}

std::string ChooseServiceAccount() {
  if (const char* set = std::getenv(hl::platform::kServiceAccountVariable); set && *set) return set;
  if (::geteuid() != 0) return hl::platform::ServiceAccountName();
  const char* bin = std::getenv("HOURLOOM_BIN");
  const bool reachable = bin && *bin && OpenToOthers(bin) && hl::platform::FindAccount("nobody");
  const char* account = reachable ? "nobody" : "hltest-no-such-account";
  ::setenv(hl::platform::kServiceAccountVariable, account, 1);
  return account;
}

const std::string g_serviceAccount = ChooseServiceAccount();

}  // namespace

std::string TestServiceAccount() { return g_serviceAccount; }

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "hltest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  hl::platform::GiveToServiceAccount(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and folders left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

ScopedAppData::ScopedAppData() {
  if (const char* v = std::getenv("HOURLOOM_APPDATA")) {
    old_ = v;
    hadOld_ = true;
  }
  setenv("HOURLOOM_APPDATA", dir_.path().c_str(), 1);
}

ScopedAppData::~ScopedAppData() {
  if (hadOld_)
    setenv("HOURLOOM_APPDATA", old_.c_str(), 1);
  else
    unsetenv("HOURLOOM_APPDATA");
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    old_ = v;
    hadOld_ = true;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

int FreePort() {
  // Ask the kernel for a free TCP port, then check the same number is free for UDP too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(tcp);
      continue;
    }
    socklen_t len = sizeof addr;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = addr;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bool udpFree = bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    close(udp);
    close(tcp);
    if (udpFree) return ntohs(addr.sin_port);
  }
  throw std::runtime_error("no free port");
}

std::string BinFolder() {
  const char* v = std::getenv("HOURLOOM_BIN");
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void RegisterServerStandIn(const std::string& appDataRoot, const std::string& folder) {
  const std::string stand = folder + "/notaserver_" + std::to_string(::getpid());
  std::filesystem::copy_file(BinFolder() + "/svctestd", stand, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(stand, std::filesystem::perms::owner_all);
  const std::string registration = appDataRoot + "/Hourloom/services/ff2service.service";
  std::string text = ReadFile(registration);
  const size_t line = text.find("\nPath=");
  const size_t at = line == std::string::npos ? line : line + 6;
  const size_t end = at == std::string::npos ? at : text.find('\n', at);
  if (end == std::string::npos) throw std::runtime_error("no program path in " + registration + ": " + text);
  text.replace(at, end - at, stand);
  WriteFile(registration, text);
}

}  // namespace hltest
