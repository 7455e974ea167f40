// ffsrvice: the FF2 database server daemon.
//
//   ffsrvice [--port N] [--name NAME] [--state FOLDER] [--listen ADDRESS]
//
// Defaults come from the environment (HOURLOOM_PORT, HOURLOOM_SERVER_NAME,
// HOURLOOM_SERVER_STATE; see server.h). Runs in the foreground until SIGTERM or SIGINT, then
// shuts down cleanly. Messages go to stderr.

#include "tableserver/error.h"
#include "tableserver/server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool ParseOptions(int argc, char** argv, hlsrv::ServerOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--port" && value(v)) o.port = std::atoi(v.c_str());
    else if (arg == "--name" && value(v)) o.serverName = v;
    else if (arg == "--state" && value(v)) o.stateFolder = v;
    else if (arg == "--listen" && value(v)) o.listenAddress = v;
    else {
      std::cerr << "ffsrvice: unknown option " << arg << "\n"
                << "usage: ffsrvice [--port N] [--name NAME] [--state FOLDER] [--listen ADDRESS]\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  hlsrv::ServerOptions options = hlsrv::DefaultServerOptions();
  if (!ParseOptions(argc, argv, options)) return 2;

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  hlsrv::Server server(options);
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "ffsrvice: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "ffsrvice: " << options.serverName << " listening on " << options.listenAddress << ":" << options.port
            << ", state in " << options.stateFolder << "\n";
  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::cerr << "ffsrvice: stopping (" << strsignal(signal) << ")\n";
  server.Stop();
  std::cerr << "ffsrvice: stopped\n";
  return 0;
}
