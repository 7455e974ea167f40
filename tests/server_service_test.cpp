// ffsrvice as a service of the local service manager: it installs itself, reports running once
// it serves, and stops cleanly on a stop request.

#include "client/components.h"
#include "platform/svcctl.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace svcctl = hl::svcctl;

// Runs the command through the shell and returns its exit code, or -1 when the process did not
// exit normally (for example, killed by a signal); callers quote the program path so a folder with
// spaces still works.
int RunProgram(const std::string& commandLine) {
  int status = std::system(commandLine.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls the service's current state until it equals `wanted` or WaitUntil gives up. It returns the
// last state seen, so a failing assertion prints the actual state, not just false.
uint32_t WaitForState(svcctl::Service& service, uint32_t wanted) {
  uint32_t state = 0;
  hltest::WaitUntil([&] {
    state = service.QueryStatus().currentState;
    return state == wanted;
  });
  return state;
}

TEST(ServerService, InstallsRunsAndStopsUnderTheLocalManager) {
  hltest::ScopedAppData appData;
  int port = hltest::FreePort();
  hltest::ScopedEnv scm("HOURLOOM_SCM", "local");
  hltest::ScopedEnv portEnv("HOURLOOM_PORT", std::to_string(port));
  const std::string program = hltest::BinFolder() + "/ffsrvice";

  ASSERT_EQ(RunProgram("'" + program + "' /INSTALL -silent"), 0);
  auto manager = svcctl::OpenManager(svcctl::Backend::Local, svcctl::SC_MANAGER_ALL_ACCESS);
  // Opened as "ff2service" here but looked up as "FF2Service" after uninstall, where the lookup is
  // expected to throw.
  auto service = manager->OpenService("ff2service", svcctl::SERVICE_ALL_ACCESS);
  EXPECT_EQ(service->QueryConfig().displayName, "Hourloom Server 2016.3");
  EXPECT_EQ(service->QueryStatus().currentState, static_cast<uint32_t>(svcctl::kStopped));

  service->Start();
  ASSERT_EQ(WaitForState(*service, svcctl::kRunning), static_cast<uint32_t>(svcctl::kRunning));
  ASSERT_TRUE(hltest::PortAccepts(port)) << "running means serving";

  // Its state folder lies under the manager's app-data root; aliases land there.
  {
    // The block ends before the aliases.txt check, so every client component is destroyed first.
    hlclient::Transport transport;
    transport.SetServerName("HourloomServer@127.0.0.1");
    transport.SetEnabled(true);
    hlclient::RemoteServerEngine engine;
    engine.SetTransport(&transport);
    hlclient::Client client;
    client.SetClientName("svc");
    client.SetServerEngine(&engine);
    hlclient::Session session;
    session.SetClientName("svc");
    session.SetSessionName("svc");
    session.Open();
    session.AddAlias("Current", appData.root() + "/Hourloom/Data/");
  }
  EXPECT_TRUE(std::filesystem::exists(appData.root() + "/HourloomServer/aliases.txt"));

  service->SendControl(svcctl::Control::Stop);
  EXPECT_EQ(WaitForState(*service, svcctl::kStopped), static_cast<uint32_t>(svcctl::kStopped));
  // A stopped state alone is not taken to mean the port is closed; the port is polled as well.
  hltest::WaitUntil([&] { return !hltest::PortAccepts(port); });
  EXPECT_FALSE(hltest::PortAccepts(port)) << "stopped means no longer listening";

  ASSERT_EQ(RunProgram("'" + program + "' -UNINSTALL /Silent"), 0);
  EXPECT_THROW(manager->OpenService("FF2Service", svcctl::SERVICE_ALL_ACCESS), svcctl::Error);
}

TEST(ServerService, AStopSignalInTheForegroundEndsItCleanly) {
  hltest::TempDir state;
  int port = hltest::FreePort();
  hltest::ServerProcess server(port, state.path());
  // SIGTERM must end the foreground server with a normal exit and code 0.
  server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(server.ExitStatus()));
  EXPECT_EQ(WEXITSTATUS(server.ExitStatus()), 0);
  EXPECT_FALSE(hltest::PortAccepts(port));

  // A port that is taken makes the start fail with a message and a non-zero exit.
  hltest::ServerProcess first(port, state.path());
  // `first` still holds the port, so this second start on the same port must fail; its message on
  // stderr is discarded.
  EXPECT_NE(RunProgram("'" + hltest::BinFolder() + "/ffsrvice' --port " + std::to_string(port) + " --state '" +
                       state.path() + "' 2>/dev/null"),
            0);
  EXPECT_NE(RunProgram("'" + hltest::BinFolder() + "/ffsrvice' --bogus 2>/dev/null"), 0);
}

}  // namespace
