#include "testing/test_env.h"

#include "platform/service_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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

namespace {

// The lowest port the kernel hands out by itself (to a socket bound to port 0 and to the local
// end of an outgoing connection).
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 2048 ? low : 32768;
}

// Whether `port` can be bound on every address now, with the socket type `type`.
bool Bindable(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// Claims `port` for this process among all test processes of this machine: a local socket bound
// to a name of the abstract namespace, which no two sockets can hold at once and which goes with
// the process. Held until the process ends.
bool ClaimForThisProcess(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "hourloom-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open on purpose
}

}  // namespace

int FreePort() {
  // A port the kernel hands out itself could be taken by any outgoing connection, or by another
  // test process asking the kernel the same way, between this choice and the server's bind. So
  // the port comes from just below that range, where nothing is placed without asking for the
  // number, and is claimed for this process so no other test process chooses it too.
  // The programs' own port, used by tests that set none, is never chosen.
  constexpr int kProgramsPort = 29420;
  const int end = FirstEphemeralPort();
  const int first = std::max(1024, end - 12000);
  const int span = end - first;
  static std::mutex mutex;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  const int start = static_cast<int>(pick() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    if (port == kProgramsPort || !Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port)) continue;
    if (ClaimForThisProcess(port)) return port;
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
