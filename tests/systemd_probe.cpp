// systemd_probe control NAME pause|continue|stop
//
// Sends a control request to a service through the service manager in use and prints "ok", or
// the failure's text; exit code 0 or 1 (2 for bad usage). The systemd tests run it inside their
// container for what hloomctl has no command for.
#include "platform/svcctl.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  using namespace hl::svcctl;
  if (argc != 4 || std::strcmp(argv[1], "control") != 0) {
    std::fprintf(stderr, "usage: systemd_probe control NAME pause|continue|stop\n");
    return 2;
  }
  const std::string request = argv[3];
  Control control;
  if (request == "pause") {
    control = Control::Pause;
  } else if (request == "continue") {
    control = Control::Continue;
  } else if (request == "stop") {
    control = Control::Stop;
  } else {
    std::fprintf(stderr, "unknown request %s\n", argv[3]);
    return 2;
  }
  try {
    OpenManager()->OpenService(argv[2], SERVICE_ALL_ACCESS)->SendControl(control);
  } catch (const Error& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
