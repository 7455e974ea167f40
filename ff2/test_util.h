#pragma once
// Shared helpers of the engine's tests.

#include "ff2/dictionary.h"
#include "ff2/table_invariants.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hlff2::testing {

// The BLOB fields of a dictionary as the invariant checker wants them.
inline std::vector<BlobFieldAt> BlobFieldsOf(const Dictionary& d) {
  std::vector<BlobFieldAt> out;
  for (int i = 0; i < d.FieldCount(); ++i)
    if (IsBlobType(d.Field(i).type)) out.push_back({static_cast<uint32_t>(i), d.Field(i).offset});
  return out;
}

// Asserts that the file is a sound table (run after every test that writes one).
inline void ExpectSound(const std::string& path, const Dictionary& d) {
  auto findings = CheckTableFile(path, BlobFieldsOf(d));
  std::string all;
  for (const auto& f : findings) all += "  " + f + "\n";
  EXPECT_TRUE(findings.empty()) << path << " is not sound:\n" << all;
}

// Runs scripts/ff2_check.py, a reader of the file format that shares no code with the engine, over
// the files; answers its exit code (-1 when it could not be run) and fills its output. Only in
// tests that are given the script's place.
#if defined(HL_PYTHON3) && defined(HL_FF2_CHECK_SCRIPT)
inline bool HaveFormatReader() {
  return !std::string(HL_PYTHON3).empty() && std::filesystem::exists(HL_FF2_CHECK_SCRIPT);
}
inline int RunFormatReader(const std::vector<std::string>& files, std::string& output) {
  std::string cmd = std::string("\"") + HL_PYTHON3 + "\" \"" + HL_FF2_CHECK_SCRIPT + "\"";
  for (const auto& f : files) cmd += " \"" + f + "\"";
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// The time-clock punches the engine's tests write, without indexes and not yet finished: Id,
// Employee (required), In, a Note of `noteChars` and a Photo (required when asked).
inline Dictionary PunchFields(uint32_t noteChars, bool photoRequired = false) {
  Dictionary d(4096);
  d.AddField("Id", FieldType::AutoInc)
      .AddField("Employee", FieldType::Int32, 0, true)
      .AddField("In", FieldType::DateTime)
      .AddField("Note", FieldType::Text, noteChars)
      .AddField("Photo", FieldType::Blob, 0, photoRequired);
  return d;
}

// The punches with an index by Id and a unique one by Employee and In.
inline Dictionary Punches(uint32_t noteChars, bool photoRequired = false) {
  Dictionary d = PunchFields(noteChars, photoRequired);
  d.AddIndex("ById", {"Id"}, false);
  d.AddIndex("ByEmployee", {"Employee", "In"}, true);
  d.Finish();
  return d;
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hlff2::testing
