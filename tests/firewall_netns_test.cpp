// hloomctl firewall end to end: a host (a network namespace of the test's own) whose input chain
// drops everything runs ffsrvice on every address; a client in a second namespace, joined to it
// by a veth pair, reaches the server only after the check has written the rules. Needs the rights
// to make namespaces and nftables in the kernel; skipped without them.

#include "client/components.h"
#include "server/firewall_test_util.h"
#include "tests/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using hltest::FirewallNamespace;

// Whether a TCP connection from the namespace `from` to address:port is accepted within waitMs.
bool Reaches(const FirewallNamespace& from, const std::string& address, int port, int waitMs) {
  bool reached = false;
  std::thread([&] {
    FirewallNamespace::Inside inside(from);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, waitMs) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        reached = error == 0;
      }
    }
    ::close(fd);
  }).join();
  return reached;
}

// The servers that answer discovery queries sent from the namespace `from`: asked until every
// name in `wanted` answered, and more than once (hltest::DiscoverUntilFound).
std::vector<std::string> DiscoverFrom(const FirewallNamespace& from, int port, const std::vector<std::string>& wanted) {
  return hltest::DiscoverUntilFound(
      [&] {
        std::vector<std::string> names;
        std::thread([&] {
          FirewallNamespace::Inside inside(from);
          names = hlclient::DiscoverServers(port, 1500);
        }).join();
        return names;
      },
      wanted);
}

TEST(FirewallEndToEnd, AClientOnTheLanReachesTheServerOnlyAfterTheCheck) {
  FirewallNamespace host, client;
  if (!host.SkipReason().empty()) GTEST_SKIP() << host.SkipReason();
  if (!client.SkipReason().empty()) GTEST_SKIP() << client.SkipReason();
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string hostSide = "hlfa" + tag, clientSide = "hlfb" + tag;
  const std::string net = "10.214." + std::to_string(20 + getpid() % 200);
  ASSERT_TRUE(hltest::RunShell("ip link add " + hostSide + " netns " + host.Name() + " type veth peer name " +
                               clientSide + " netns " + client.Name()));
  ASSERT_TRUE(hltest::RunShell(host.Exec() + "ip addr add " + net + ".1/24 broadcast " + net + ".255 dev " + hostSide));
  ASSERT_TRUE(hltest::RunShell(host.Exec() + "ip link set " + hostSide + " up"));
  ASSERT_TRUE(hltest::RunShell(client.Exec() + "ip addr add " + net + ".2/24 broadcast " + net + ".255 dev " + clientSide));
  ASSERT_TRUE(hltest::RunShell(client.Exec() + "ip link set " + clientSide + " up"));
  const std::string serverAddress = net + ".1";

  const int port = hltest::FreePort();
  hltest::TempDir state;
  hltest::ServerProcess server(port, state.path(), {"--listen", "0.0.0.0"}, {"ip", "netns", "exec", host.Name()});
  ASSERT_TRUE(hltest::WaitUntil([&] { return Reaches(client, serverAddress, port, 2000); }))
      << "ffsrvice does not answer on " << serverAddress << ":" << port;

  // The host's firewall: everything inbound dropped, one rule of the host's own.
  ASSERT_TRUE(host.Load(R"(
table inet filter {
  chain input { type filter hook input priority 0; policy drop; tcp dport 22 accept comment "ssh"; }
}
)"));
  hltest::ScopedEnv discoverOnPair("HOURLOOM_DISCOVERY_INTERFACES", clientSide);
  const std::string serverName = "HourloomServer@" + serverAddress;
  // What must not get through is tried more than once: one try could end before a slow answer.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(Reaches(client, serverAddress, port, 1500)) << attempt;
  EXPECT_EQ(DiscoverFrom(client, port, {}), std::vector<std::string>{});
  // Not even the host's own programs reach it: the answers are dropped too.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(Reaches(host, "127.0.0.1", port, 1500)) << attempt;

  // The check, as an administrator runs it on the host.
  hltest::ScopedAppData appData;
  hltest::ScopedEnv on("HOURLOOM_FIREWALL", "on");
  hltest::ScopedEnv portEnv("HOURLOOM_PORT", std::to_string(port));
  std::string output;
  int status = 0;
  if (FILE* pipe = ::popen((host.Exec() + hltest::BinFolder() + "/hloomctl firewall --rewrite --list 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    status = ::pclose(pipe);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("hlMonitorGUI: Firewall is ON on public profile.\n"), std::string::npos) << output;
  EXPECT_NE(output.find("hlMonitorGUI: Firewall Rules:\n"), std::string::npos) << output;
  EXPECT_NE(output.find("hlMonitorGUI: hlServerTCPIn Enabled,Allowed TCPIn Ports: " + std::to_string(port) + " Path: "),
            std::string::npos)
      << output;

  // The same listing as data: one document on standard output, the log lines elsewhere.
  std::string json;
  if (FILE* pipe = ::popen((host.Exec() + hltest::BinFolder() + "/hloomctl firewall --list --json 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) json.append(buffer, n);
    status = ::pclose(pipe);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << json;
  QJsonParseError parsed;
  const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &parsed).object();
  ASSERT_EQ(parsed.error, QJsonParseError::NoError) << json;
  EXPECT_TRUE(document.value("firewallOn").toBool()) << json;
  QStringList rules;
  for (const QJsonValue& rule : document.value("rules").toArray()) rules << rule.toString().section(' ', 0, 0);
  EXPECT_TRUE(rules.contains("hlServerTCPIn") && rules.contains("hlMonitorUDPIn")) << json;

  EXPECT_TRUE(hltest::WaitUntil([&] { return Reaches(client, serverAddress, port, 2000); }));
  EXPECT_TRUE(hltest::WaitUntil([&] { return Reaches(host, "127.0.0.1", port, 2000); }));
  EXPECT_EQ(DiscoverFrom(client, port, {serverName}), std::vector<std::string>{serverName});
  // The monitor on the host finds its own server: the answer to a broadcast query comes from
  // another address than the query went to, so it is no answer on a connection of the monitor's.
  EXPECT_EQ(DiscoverFrom(host, port, {"HourloomServer@127.0.0.1"}),
            std::vector<std::string>{"HourloomServer@127.0.0.1"});

  // The host's own rule is still there, after ours.
  QStringList comments;
  for (const QJsonValue& item : host.Ruleset()) {
    const QJsonObject rule = item.toObject().value("rule").toObject();
    if (rule.value("table") == "filter") comments << rule.value("comment").toString().section('|', 0, 0);
  }
  EXPECT_EQ(comments, (QStringList{"hlServerTCPIn", "hlServerUDPIn", "hlServerGUITCPIn", "hlServerGUIUDPIn",
                                   "hlMonitorTCPIn", "hlMonitorUDPIn", "ssh"}));
}

}  // namespace
