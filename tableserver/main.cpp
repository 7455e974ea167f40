// ffsrvice: the FF2 database server daemon.
//
//   ffsrvice [--port N] [--name NAME] [--state FOLDER] [--listen ADDRESS] [--data-root FOLDER]...
//   ffsrvice /INSTALL | /UNINSTALL [/SILENT]   ("-" works as "/")
//
// Runs on the service framework: started by the service manager it reports start pending,
// running, stop pending and stopped; started by hand it runs in the foreground until SIGTERM or
// SIGINT. Either way a stop closes the listener, ends the connections and waits for running
// packs before the process exits. /INSTALL and /UNINSTALL register or remove the service
// "FF2Service" (HOURLOOM_SERVICE_NAME overrides the name) with the service manager in use.
//
// Defaults come from the environment (HOURLOOM_PORT, HOURLOOM_SERVER_NAME,
// HOURLOOM_SERVER_STATE; see server.h) and from the settings file "ffsrvice.ini" in the state
// folder (the listen address and more data roots; see settings.h); the command line wins over
// both, and its data roots are added to the others. The key that clients prove they know is the
// file "ffsrvice.key" of the state folder, made at the first start (platform/server_key.h).
// Messages go to stderr.

#include "platform/service_app.h"
#include "product/product.h"
#include "tableserver/error.h"
#include "tableserver/server.h"
#include "tableserver/settings.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr const char* kServiceName = hl::product::kServerService;
constexpr const char* kDisplayName = hl::product::kServerDisplayName;

constexpr const char* kUsage =
    "usage: ffsrvice [--port N] [--name NAME] [--state FOLDER] [--listen ADDRESS] [--data-root FOLDER]...\n"
    "       ffsrvice /INSTALL | /UNINSTALL [/SILENT]  (\"-\" works as \"/\")\n";

// The command line over the defaults; `listenGiven` tells whether it named the listen address.
bool ParseOptions(int argc, char** argv, hlsrv::ServerOptions& o, bool& listenGiven) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (hl::platform::IsServiceSwitch(arg)) continue;
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--port" && value(v)) o.port = std::atoi(v.c_str());
    else if (arg == "--name" && value(v)) o.serverName = v;
    else if (arg == "--state" && value(v)) o.stateFolder = v;
    else if (arg == "--listen" && value(v)) {
      o.listenAddress = v;
      listenGiven = true;
    } else if (arg == "--data-root" && value(v)) {
      if (v.empty() || v.front() != '/') {
        std::cerr << "ffsrvice: the data root " << v << " is not an absolute path\n" << kUsage;
        return false;
      }
      o.dataRoots.push_back(v);
    } else {
      std::cerr << "ffsrvice: unknown option " << arg << "\n" << kUsage;
      return false;
    }
  }
  return true;
}

std::string ServiceName() {
  const char* name = std::getenv("HOURLOOM_SERVICE_NAME");
  return name && *name ? name : kServiceName;
}

// The settings file of the state folder, under what the command line gave.
void ApplySettingsFile(hlsrv::ServerOptions& options, bool listenGiven) {
  hlsrv::ServerSettings settings = hlsrv::ReadServerSettings(options.stateFolder + "/" + hlsrv::kSettingsFileName);
  for (const std::string& problem : settings.problems) std::cerr << "ffsrvice: " << problem << std::endl;
  if (settings.listenAddress && !listenGiven) options.listenAddress = *settings.listenAddress;
  options.dataRoots.insert(options.dataRoots.end(), settings.dataRoots.begin(), settings.dataRoots.end());
  if (settings.heartbeatMs) options.heartbeatMs = *settings.heartbeatMs;
}

class ServerService final : public hl::platform::ServiceModule {
 public:
  explicit ServerService(hlsrv::ServerOptions options)
      : ServiceModule(ServiceName(), kDisplayName), options_(std::move(options)) {
    acceptPauseContinue = false;
  }

  void OnStart(bool& started) override {
    server_ = std::make_unique<hlsrv::Server>(options_);
    try {
      server_->Start();
    } catch (const std::exception& e) {
      std::cerr << "ffsrvice: " << e.what() << std::endl;
      started = false;
      return;
    }
    std::string roots;
    for (const std::string& root : options_.dataRoots) roots += (roots.empty() ? "" : ", ") + root;
    std::cerr << "ffsrvice: " << options_.serverName << " listening on " << options_.listenAddress << ":"
              << options_.port << ", state in " << options_.stateFolder << ", data roots " << roots << std::endl;
  }

  void OnStop(bool& stopped) override {
    StopServer();
    stopped = true;
  }

  void OnShutdown() override { StopServer(); }

 private:
  void StopServer() {
    if (!server_) return;
    std::cerr << "ffsrvice: stopping" << std::endl;
    server_->Stop();
    std::cerr << "ffsrvice: stopped" << std::endl;
  }

  hlsrv::ServerOptions options_;
  std::unique_ptr<hlsrv::Server> server_;
};

}  // namespace

int main(int argc, char** argv) {
  // Asked how to run it: the usage on standard output, and no server. Only where an option stands:
  // the value of one (a server named "-h") is not a question.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--port" || arg == "--name" || arg == "--state" || arg == "--listen" || arg == "--data-root") ++i;
  }
  hlsrv::ServerOptions options = hlsrv::DefaultServerOptions();
  bool listenGiven = false;
  if (!ParseOptions(argc, argv, options, listenGiven)) return 2;
  ApplySettingsFile(options, listenGiven);
  options.log = [](const std::string& line) {
    static std::mutex mutex;  // lines from several connections are not mixed
    std::lock_guard lock(mutex);
    std::cerr << "ffsrvice: " << line << std::endl;
  };
  std::signal(SIGPIPE, SIG_IGN);
  // Every table a client has opened holds two descriptors until it is closed as inactive, and a
  // backup opens two tables for each one it copies: the soft limit a service starts with (1024,
  // usually) runs out with a few hundred tables, long before the limit the system allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ServerService service(options);
  return hl::platform::RunService(service, argc, argv);
}
