#include "platform/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace hl::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed once; the destructor closes what is still open.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

BoundedRun RunBounded(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  BoundedRun run;
  Fd pipes[2][2];  // [output, errors][read end, write end]
  for (auto& pipe : pipes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      run.spawnError = errno;
      return run;
    }
    pipe[0].fd = fds[0];
    pipe[1].fd = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][1].fd, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1].fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = argv[0] ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  pipes[0][1].Close();
  pipes[1][1].Close();
  if (spawned != 0) {
    run.spawnError = spawned;
    return run;
  }

  const Clock::time_point deadline = Clock::now() + limit;
  bool exited = false;
  // Only a status that waitpid reported counts; without one, how it ended is unknown.
  auto reap = [&](int options) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, options);
    if (done == pid) {
      exited = true;
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (done < 0 && errno != EINTR) {
      exited = true;
    }
  };
  // Read both pipes until they are closed, the program has ended and what they hold is read, or
  // the limit has passed.
  Fd& out = pipes[0][0];
  Fd& err = pipes[1][0];
  while (out.fd >= 0 || err.fd >= 0) {
    if (!exited) reap(WNOHANG);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Once it has ended, only what the pipes hold already is read: a process it left behind may
    // keep them open.
    pollfd polled[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    int ready = ::poll(polled, 2, exited ? 0 : static_cast<int>(std::min<long long>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (exited) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        (i == 0 ? out : err).Close();
    }
  }
  // Its output has ended; the program itself gets what is left of its time.
  while (!exited && Clock::now() < deadline) {
    reap(WNOHANG);
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) {
    run.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (!exited) reap(0);
    run.exitCode = -1;
  }
  return run;
}

}  // namespace hl::platform
