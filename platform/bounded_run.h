#pragma once
// Runs a short-lived program and collects what it prints, with a time limit: a program that has
// not ended within it is killed together with every process it started, so a tool that does not
// answer cannot hold its caller.

#include <chrono>
#include <string>
#include <vector>

namespace hl::platform {

struct BoundedRun {
  int exitCode = -1;      // -1 when it was killed or how it ended could not be learned
  bool timedOut = false;  // it had not ended within the limit and was killed
  int spawnError = 0;     // errno when it could not be started; nothing else is set then
  std::string out;
  std::string err;
};

// Runs args[0] (looked up on PATH) with the arguments that follow, no shell, standard input from
// /dev/null, in a process group of its own with default signal handling. Returns once it has
// ended and what it wrote is read, or at the limit. A process it leaves behind that holds its
// output open does not hold the call.
BoundedRun RunBounded(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace hl::platform
