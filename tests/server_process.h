#pragma once
// A real ffsrvice process for a test: its own port, its own state folder, started in the
// foreground and stopped (SIGTERM, or SIGKILL when asked) when the object goes.

#include "client/components.h"
#include "client/local_server.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <memory>
#include <vector>

extern char** environ;

namespace hltest {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class ServerProcess {
 public:
  // prefix: words put before the program (e.g. {"ip", "netns", "exec", "ns1"}).
  ServerProcess(int port, std::string stateFolder, std::vector<std::string> extra = {},
                std::vector<std::string> prefix = {})
      : port_(port), state_(std::move(stateFolder)), extra_(std::move(extra)), prefix_(std::move(prefix)) {
    Start();
  }
  ~ServerProcess() { Stop(); }

  void Start() {
    std::vector<std::string> args = prefix_;
    args.push_back(BinFolder() + "/ffsrvice");
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    args.push_back("--state");
    args.push_back(state_);
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start ffsrvice");
    if (prefix_.empty()) {
      hltest::WaitUntil([&] { return PortAccepts(port_); });
      if (!PortAccepts(port_)) throw std::runtime_error("ffsrvice does not listen");
    }
  }
  // A stop signal must end the server cleanly: under a sanitizer, what it finds (a race, a bad
  // access) ends the server with another status, and this is where a test learns of it.
  void Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    exitStatus_ = status;
    pid_ = -1;
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "ffsrvice on port " << port_ << " ended with status " << status << " (see its output above)";
    }
  }
  void Kill() { Stop(SIGKILL); }
  pid_t Pid() const { return pid_; }
  int ExitStatus() const { return exitStatus_; }
  int Port() const { return port_; }

 private:
  int port_;
  std::string state_;
  std::vector<std::string> extra_;
  std::vector<std::string> prefix_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// A fixture with a server on a free port, its own state and data folders, and the client
// components of a connection to it (not yet connected: call Connect). Discovery is kept to
// loopback.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture()
      : port_(hltest::FreePort()),
        portEnv_("HOURLOOM_PORT", std::to_string(port_)),
        loopbackOnly_("HOURLOOM_DISCOVERY_INTERFACES", "") {}

  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(port_, state_.path());
    engine_.SetTransport(&transport_);
    client_.SetClientName("aClient");
    client_.SetServerEngine(&engine_);
    client_.SetTimeOut(5000);
    client_.OnConnectionLost = [this](hlclient::Client&, bool& retry) {
      ++lostEvents_;
      retry = false;
    };
    session_.SetClientName("aclient");  // names are found without regard to case
    session_.SetSessionName("aSession");
  }

  void Connect() {
    transport_.SetEnabled(false);
    transport_.SetProtocol(hlclient::Protocol::TcpIp);
    transport_.SetServerName(hlclient::LocalServerName());
    transport_.SetEnabled(true);
    client_.SetActive(true);
    session_.SetActive(true);
  }

  int port_;
  hltest::ScopedEnv portEnv_;
  hltest::ScopedEnv loopbackOnly_;
  hltest::TempDir state_;
  hltest::TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  hlclient::Transport transport_;
  hlclient::RemoteServerEngine engine_;
  hlclient::Client client_;
  hlclient::Session session_;
  int lostEvents_ = 0;
};

}  // namespace hltest
