// Looking at processes a test started and ended.
#ifndef TAVRIN_TESTS_SUPPORT_PROCESSES_H_
#define TAVRIN_TESTS_SUPPORT_PROCESSES_H_

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace tavrin::testing {

// The process id a command wrote into path, or 0.
inline pid_t PidIn(const std::string& path) {
  return static_cast<pid_t>(std::atoi(ReadWholeFile(path).c_str()));
}

// True once pid is gone, waiting at most 5 s: a killed process may stay a
// zombie for a moment until init reaps it.
inline bool Gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_PROCESSES_H_
