#pragma once
// A real ffsrvice process for a test: its own port, its own state folder, started in the
// foreground and stopped (SIGTERM, or SIGKILL when asked) when the object goes.

#include "client/components.h"
#include "client/local_server.h"
#include "platform/server_key.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/requests.h"
#include "testing/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <memory>
#include <vector>

extern char** environ;

namespace hltest {

// True when something accepts TCP connections on address:port.
inline bool PortAccepts(int port, const std::string& address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The servers that answer discovery queries, asked with `discover` (one query, a fixed window for
// the answers) until every name in `wanted` has answered and at least `queries` queries were
// made; answers every name any of them heard, in the order first heard. A server slow to answer
// on a loaded machine is found by a later query; a name that must not be heard has more than one
// chance to show up. The repeat ends after a few minutes all the same, so a broken build fails
// instead of hanging.
inline std::vector<std::string> DiscoverUntilFound(const std::function<std::vector<std::string>()>& discover,
                                                   const std::vector<std::string>& wanted, int queries = 2) {
  std::vector<std::string> heard;
  const auto heardAll = [&] {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& name) { return std::find(heard.begin(), heard.end(), name) != heard.end(); });
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (int made = 0; made < queries || (!heardAll() && std::chrono::steady_clock::now() < giveUp); ++made)
    for (const std::string& name : discover())
      if (std::find(heard.begin(), heard.end(), name) == heard.end()) heard.push_back(name);
  return heard;
}

// The same with discovery from here on `port`.
inline std::vector<std::string> DiscoverUntilFound(int port, const std::vector<std::string>& wanted, int queries = 2) {
  return DiscoverUntilFound([port] { return hlclient::DiscoverServers(port, 1500); }, wanted, queries);
}

class ServerProcess {
 public:
  // prefix: words put before the program (e.g. {"ip", "netns", "exec", "ns1"}). Without one, the
  // constructor returns once the server accepts connections on listenAddress.
  ServerProcess(int port, std::string stateFolder, std::vector<std::string> extra = {},
                std::vector<std::string> prefix = {}, std::string listenAddress = "127.0.0.1")
      : port_(port),
        state_(std::move(stateFolder)),
        extra_(std::move(extra)),
        prefix_(std::move(prefix)),
        listenAddress_(std::move(listenAddress)) {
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
      hltest::WaitUntil([&] { return PortAccepts(port_, listenAddress_); });
      if (!PortAccepts(port_, listenAddress_)) throw std::runtime_error("ffsrvice does not listen");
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
  std::string listenAddress_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// A connection of our own to a server (on 127.0.0.1 unless told), speaking frames directly, for
// tests of what the client components would never send.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& address = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  // Whether the server has sent something (or closed) within `ms` milliseconds.
  bool Readable(int ms) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Send(const std::vector<uint8_t>& bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The next frame; nothing once the server has closed the connection (or sent what is no frame).
  std::optional<hlproto::Frame> Receive() {
    uint8_t buffer[4096];
    while (true) {
      size_t used = 0;
      auto result = pending_.empty() ? hlproto::FrameParser::Result::kNeedMore
                                     : parser_.Feed(pending_.data(), pending_.size(), used);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      if (result == hlproto::FrameParser::Result::kBad) {
        badFrame_ = true;
        return std::nullopt;
      }
      if (result == hlproto::FrameParser::Result::kGood) return parser_.TakeFrame();
      if (!pending_.empty()) continue;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.assign(buffer, buffer + n);
    }
  }
  // The final frame of a request (progress frames skipped).
  std::optional<hlproto::Frame> Reply() {
    std::optional<hlproto::Frame> frame;
    do frame = Receive();
    while (frame && frame->kind == hlproto::kProgress);
    return frame;
  }
  // The handshake as a client does it, with `key` for the proof (none: an empty proof). Answers
  // the server's reply to Hello; nothing when it closed before one.
  std::optional<hlproto::Frame> Hello(const std::optional<hl::platform::ServerKey>& key) {
    std::optional<hlproto::Frame> challenge = Receive();
    if (!challenge) return std::nullopt;
    if (challenge->kind != hlproto::kChallenge) return challenge;
    serverNonce_ = hlproto::DecodeBody<hlproto::Challenge>(challenge->body).serverNonce;
    hlproto::HelloRequest hello;
    hello.clientName = "raw";
    hello.clientNonce = std::vector<uint8_t>(hlproto::kNonceSize, 0x5a);
    if (key) hello.proof = hlproto::ClientProof(*key, serverNonce_, hello.clientNonce);
    Send(hlproto::EncodeFrame(hlproto::kHello, 1, hlproto::EncodeBody(hello)));
    return Receive();
  }
  // Hello with the key clients on this computer read.
  bool HelloWithOurKey() {
    auto reply = Hello(hl::platform::ReadServerKey(hl::platform::ClientServerKeyFile()));
    return reply && reply->kind == hlproto::kOk;
  }
  const std::vector<uint8_t>& ServerNonce() const { return serverNonce_; }
  // Whether the server sent bytes that are no frame.
  bool SawBadFrame() const { return badFrame_; }

 private:
  int fd_;
  bool connected_ = false;
  bool badFrame_ = false;
  hlproto::FrameParser parser_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> serverNonce_;
};

// The message of an error frame.
inline std::string ErrorText(const std::optional<hlproto::Frame>& frame) {
  if (!frame) return "(connection closed)";
  if (frame->kind != hlproto::kError) return "(" + hlproto::KindName(frame->kind) + ")";
  return hlproto::DecodeBody<hlproto::ErrorReply>(frame->body).message;
}

// A fixture with a server on a free port, its own state and data folders, and the client
// components of a connection to it (not yet connected: call Connect). Discovery is kept to
// loopback. HOURLOOM_SERVER_STATE names the state folder, so clients find the server's key there.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture()
      : port_(hltest::FreePort()),
        portEnv_("HOURLOOM_PORT", std::to_string(port_)),
        loopbackOnly_("HOURLOOM_DISCOVERY_INTERFACES", ""),
        stateEnv_("HOURLOOM_SERVER_STATE", state_.path()) {}

  void SetUp() override {
    // The test's data folder is the server's data root: aliases may name it and what is below it.
    WriteFile(state_ / "ffsrvice.ini", "[Server]\nDataRoots=" + data_.path() + "\n" + MoreSettings());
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

  // Lines of the server's [Server] settings besides the data root, for a fixture of its own.
  virtual std::string MoreSettings() const { return {}; }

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
  hltest::ScopedEnv stateEnv_;
  hltest::TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  hlclient::Transport transport_;
  hlclient::RemoteServerEngine engine_;
  hlclient::Client client_;
  hlclient::Session session_;
  int lostEvents_ = 0;
};

}  // namespace hltest
