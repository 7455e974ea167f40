// hloomctl make-sample FOLDER [--employees N --punches M --seed S]: writes the sample time-clock
// tables (Employees, Times, log) into FOLDER, the same tables for the same seed. A folder that
// already holds a table of one of these names is left as it is.
#include "cli/command.h"
#include "cli/json_output.h"
#include "ff2/error.h"
#include "ff2/sample.h"

#include <strings.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

// The files MakeSample writes.
constexpr const char* kSampleTables[] = {"Employees.ff2", "Times.ff2", "log.ff2"};

struct MakeSampleArgs {
  std::string folder;
  hlff2::SampleOptions options;
};

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto* args = new MakeSampleArgs;
  auto* cmd = app.add_subcommand("make-sample", "Write sample time-clock tables into a folder");
  cmd->add_option("FOLDER", args->folder,
                  "Folder to write the tables into (made when missing; tables already there are not replaced)")
      ->required();
  cmd->add_option("--employees", args->options.employees, "Number of employees")->check(CLI::Range(1, 1000000));
  cmd->add_option("--punches", args->options.punches, "Number of punches")->check(CLI::Range(0, 100000000));
  cmd->add_option("--seed", args->options.seed, "Seed; the same seed gives the same tables");
  cmd->add_option("--block-size", args->options.blockSize, "Block size of the tables")
      ->check(CLI::IsMember({4096, 8192, 16384, 32768, 65536}));
  hlctl::OfferJson(cmd, "Print the paths of the tables written as JSON");
  cmd->callback([args] {
    std::error_code ec;
    std::filesystem::create_directories(args->folder, ec);
    if (ec) {
      hlctl::Fail("Cannot make the folder " + args->folder + ": " + ec.message());
      return;
    }
    // A table of one of these names is most likely someone's data (the folder mistyped, or the
    // served data folder): it is not replaced, and nothing is written, so the folder never ends up
    // half sample. Names are compared without regard to case, as the server does.
    for (const auto& entry : std::filesystem::directory_iterator(args->folder, ec)) {
      const std::string name = entry.path().filename().string();
      for (const char* table : kSampleTables) {
        if (strcasecmp(name.c_str(), table) == 0) {
          hlctl::Fail("The folder " + args->folder + " already holds " + name + ": no sample table written.");
          return;
        }
      }
    }
    try {
      QJsonArray files;
      for (const auto& path : hlff2::MakeSample(args->folder, args->options)) {
        if (hlctl::JsonOutput()) files.append(hlctl::JsonString(path));
        else std::cout << path << '\n';
      }
      if (hlctl::JsonOutput()) hlctl::SetJsonData({{"files", files}});
    } catch (const std::exception& e) {
      hlctl::Fail(std::string("The sample tables could not be written: ") + e.what());
    }
  });
});

}  // namespace
