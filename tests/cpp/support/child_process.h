// What the tests that run a workload in a forked child share.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvaran::testing {

// A knob that widens a sweep for a local hunt: the environment variable's
// value, or `fallback` when it is unset or empty.
inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Ends a forked child with `code`, saying why on stderr, which the parent's
// test output shows. No destructor or exit handler runs: the child shares
// what the parent opened and must leave it alone.
[[noreturn]] inline void child_exit(int code, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}

// A child process running a writer, and the read end of a pipe from it.
struct ForkedWriter {
  pid_t pid = -1;  // -1 when the pipe or the fork failed
  int from_child = -1;
};

// Forks a child that runs body(write end of the pipe), which never returns;
// the parent keeps the read end.
template <class Body>
ForkedWriter fork_writer(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Kills the child and returns its wait status.
inline int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace kelvaran::testing
