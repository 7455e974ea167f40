#pragma once
// Helpers of the tests that run under a real systemd in a booted container (testing/container.h).

#include "testing/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace hltest {

// The lines of a text, without empty ones and without line ends ("\n" or "\r\n").
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The event-log lines among a program's output, without their time stamp and source.
inline std::vector<std::string> LogLines(const std::string& output) {
  static const std::regex stamp(R"(^\d{4}\.\d\d\.\d\d( \d\d\.\d\d\.\d\d)? \w+: )");
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(output)) {
    std::smatch match;
    if (std::regex_search(line, match, stamp)) lines.push_back(match.suffix());
  }
  return lines;
}

// The other lines: what a command prints besides the event log (the status rows, for one).
inline std::vector<std::string> PlainLines(const std::string& output) {
  static const std::regex stamp(R"(^\d{4}\.\d\d\.\d\d( \d\d\.\d\d\.\d\d)? \w+: )");
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(output))
    if (!std::regex_search(line, stamp)) lines.push_back(line);
  return lines;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The value of "Caption: value" among status rows, or "" when the row is missing.
inline std::string RowValue(const std::vector<std::string>& rows, const std::string& caption) {
  for (const std::string& row : rows)
    if (row.rfind(caption + ": ", 0) == 0) return row.substr(caption.size() + 2);
  return "";
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A suite's one container: booted in SetUpTestSuite, powered off in TearDownTestSuite; every test
// of the suite is skipped, with the reason, where it cannot boot.
inline std::string SkipReason(const std::unique_ptr<BootedContainer>& container) {
  if (!container) return "no container";
  if (container->booted()) return "";
  return "no container of this machine's system could boot here: " + container->failure();
}

}  // namespace hltest
