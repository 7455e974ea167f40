// A data dictionary stream of any bytes, as a client sends it to create a table and as a server
// sends it with every table it opens: reading it ends with a dictionary or an hlff2::Error. A
// dictionary that reads writes back to a stream that reads to the same dictionary, and a table
// created from it (as the server does for the client) takes a record, reads it back and opens
// again with the same dictionary; the engine may refuse with an hlff2::Error, never crash.
//
// HOURLOOM_FUZZ_SEEDS=FOLDER writes the sample tables' dictionaries into FOLDER and exits.
#include "ff2/dictionary.h"
#include "ff2/error.h"
#include "ff2/sample.h"
#include "ff2/table.h"
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void WriteSeeds(const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const std::string& path : hlfuzz::SmallSampleTables(folder)) {
    hlff2::Table table;
    table.Open(path, hlff2::OpenMode::kReadOnly);
    hlfuzz::WriteSeed(folder + "/" + std::filesystem::path(path).stem().string(), table.Dict().ToStream());
  }
  std::filesystem::remove_all(folder + "/tables");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hlfuzz::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/hl-fuzz-dictionary-" + std::to_string(getpid()) + ".ff2";
  hlff2::Dictionary dict;
  try {
    dict = hlff2::Dictionary::FromStream(data, size);
  } catch (const hlff2::Error&) {
    return 0;
  }
  const auto stream = dict.ToStream();
  if (!(hlff2::Dictionary::FromStream(stream.data(), stream.size()) == dict)) __builtin_trap();
  for (const auto& field : dict.Fields()) hlff2::TypeName(field.type);
  try {
    hlff2::Table table;
    hlff2::CreateOptions options;
    options.overwrite = true;
    table.Create(path, dict, options);
    hlff2::Record record = table.NewRecord();
    for (int f = 0; f < record.FieldCount(); ++f) {
      const auto type = dict.Field(f).type;
      if (hlff2::IsBlobType(type)) record.Set(f, hlff2::Bytes{1, 2, 3});
      else if (type == hlff2::FieldType::Text) record.Set(f, std::string("x"));
      else if (type != hlff2::FieldType::AutoInc) record.Set(f, int64_t{1});
    }
    const hlff2::RefNum ref = table.Insert(record);
    table.Read(ref);
    table.Close();
    hlff2::Table again;
    again.Open(path, hlff2::OpenMode::kReadOnly);
    if (!(again.Dict() == dict)) __builtin_trap();
    again.Scan([](hlff2::RefNum, const hlff2::Record&) { return true; });
  } catch (const hlff2::Error&) {
  }
  std::remove(path.c_str());
  return 0;
}
