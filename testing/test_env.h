#pragma once
// Test helpers: every test gets its own app-data root and free ports, so test binaries run in
// parallel without meeting each other.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hltest {

// Services started as root run as the service account (platform/service_account.h). Under root the
// tests make that account "nobody", so every service a test starts runs as it does on a real host,
// unless nobody could not even run the programs of this build (a folder on the way to them closed
// to others): then an account that does not exist is named, and services run as root.
// HOURLOOM_SERVICE_ACCOUNT set from outside is kept. Chosen when a test program starts.
std::string TestServiceAccount();

// A fresh folder under the system temp folder, removed with everything in it on destruction.
// Under root it belongs to the service account, so a service a test starts can work in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Sets HOURLOOM_APPDATA to a fresh temp folder for the life of the object; restores it after.
class ScopedAppData {
 public:
  ScopedAppData();
  ~ScopedAppData();
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};

// Sets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

// Asks `condition` again, a `pause` apart, until it holds or `limit` has passed; answers whether it
// held. For waiting on another process or thread instead of sleeping a fixed time; the limit only
// keeps a broken test from hanging and is never what a test checks.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds pause = std::chrono::milliseconds(10));

// A port free for TCP and UDP on every address, which nothing else takes before a server of the
// test binds it: it lies outside the range the kernel hands out by itself, and no other test
// process on this machine is given it while this one lives.
int FreePort();

// Folder holding the project's programs (HOURLOOM_BIN, set by ctest).
std::string BinFolder();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Points the local service manager's registration of the server service, under the app-data root
// `appDataRoot`, at a copy of the test daemon made in `folder`: a program that runs as a service
// and serves no tables, so a start of the server takes while nobody can connect. REQUIRES: the
// server service is registered (started once). Throws std::runtime_error.
void RegisterServerStandIn(const std::string& appDataRoot, const std::string& folder);

}  // namespace hltest
