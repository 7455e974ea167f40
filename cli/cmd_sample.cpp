// hloomctl make-sample FOLDER [--employees N --punches M --seed S]: writes the sample time-clock
// tables (Employees, Times, log) into FOLDER, the same tables for the same seed.
#include "cli/command.h"
#include "cli/json_output.h"
#include "ff2/error.h"
#include "ff2/sample.h"

#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

struct MakeSampleArgs {
  std::string folder;
  hlff2::SampleOptions options;
};

hlctl::CommandRegistrar reg([](CLI::App& app) {
  auto* args = new MakeSampleArgs;
  auto* cmd = app.add_subcommand("make-sample", "Write sample time-clock tables into a folder");
  cmd->add_option("FOLDER", args->folder, "Folder to write the tables into (made when missing)")->required();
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
