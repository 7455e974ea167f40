// write_units FOLDER: writes what the installation ships for the services, made by the same code
// as the units the monitor writes itself (platform/service_unit.h):
//   FOLDER/FF2Service.service.in, FOLDER/hlMonitorSvc.service.in
//       the systemd units, with @HOURLOOM_BIN_DIR@ where the installed program folder goes
//   FOLDER/50-hourloom.rules
//       the polkit rule that lets the service account start and stop the database server's unit
//   FOLDER/hourloom.conf
//       the service account for systemd-sysusers
#include "platform/service_account.h"
#include "platform/service_unit.h"

#include <fstream>
#include <iostream>
#include <string>

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "write_units: cannot write " << path << std::endl;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_units FOLDER" << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = true;
  for (const hl::platform::UnitFile& unit : hl::platform::ShippedUnits("@HOURLOOM_BIN_DIR@"))
    ok = Write(folder + "/" + unit.name + ".in", unit.text) && ok;
  ok = Write(folder + "/" + hl::platform::kServerControlRuleName,
             hl::platform::ServerControlRuleText(hl::platform::kDefaultServiceAccount)) &&
       ok;
  ok = Write(folder + "/hourloom.conf", hl::platform::SysusersFileText(hl::platform::kDefaultServiceAccount)) && ok;
  return ok ? 0 : 1;
}
