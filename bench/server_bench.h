#pragma once
// Shared by the server benchmarks: an ffsrvice of our own on a free port, and a clock.

#include "client/components.h"
#include "testing/client_connection.h"
#include "testing/test_env.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hlbench {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// build/bin/ffsrvice: HOURLOOM_BIN when set, else beside our own folder (build/bench -> build/bin).
inline std::string ServerProgram() {
  std::string bin = hltest::BinFolder();
  if (bin.empty()) bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
  return bin + "/ffsrvice";
}

// The server's key is made in its state folder; HOURLOOM_SERVER_STATE points this process's
// clients at it for as long as the server runs.
class Server {
 public:
  // dataRoots: folders the server may serve besides the app-data root's (aliases must lie in one).
  Server(int port, const std::string& state, const std::vector<std::string>& dataRoots = {})
      : stateEnv_("HOURLOOM_SERVER_STATE", state) {
    std::vector<std::string> args{ServerProgram(), "--port", std::to_string(port), "--state", state};
    for (const std::string& root : dataRoots) args.insert(args.end(), {"--data-root", root});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    // Wait until it answers.
    hltest::ClientLink link(port, "bench-wait");
    for (int i = 0; i < 200; ++i) {
      try {
        link.client.Open();
        return;
      } catch (const hlclient::ClientError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("ffsrvice does not answer");
  }
  pid_t pid() const { return pid_; }

  ~Server() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  hltest::ScopedEnv stateEnv_;
  pid_t pid_ = -1;
};

// One connected client with a session, for benchmarks.
struct Connection : hltest::ClientConnection {
  Connection(int port, const std::string& name) : ClientConnection(port, name, 120000) {}
};

}  // namespace hlbench
