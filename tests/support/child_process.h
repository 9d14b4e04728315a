// Child processes of the tests: started with posix_spawn (argv[0] a path),
// fed on standard input, read from standard output, and always reaped.
#ifndef TAVRIN_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TAVRIN_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::testing {

// Starts argv with stdin_fd (when >= 0) as its standard input: its pid, or
// -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd = -1);

// Waits at most 5 s for pid to end, then kills it; it is reaped either way.
void Reap(pid_t pid);

// Runs argv with input on its standard input and envp as its environment
// (the test's own when envp is empty); what it wrote to standard output
// into *out (when out is not null) and its exit status, or -1 when it could
// not run or did not exit. Killed after `seconds`.
int RunCaptured(const std::vector<std::string>& argv,
                const std::vector<std::string>& envp, const std::string& input,
                std::string* out, int seconds = 30);

// A helper that announces itself with one line on standard output once it
// is ready ("PORT 4711", "BUS unix:…") and ends when its standard input
// closes.
class AnnouncingProcess {
 public:
  AnnouncingProcess() = default;
  AnnouncingProcess(const AnnouncingProcess&) = delete;
  AnnouncingProcess& operator=(const AnnouncingProcess&) = delete;
  ~AnnouncingProcess() { Stop(); }

  // Starts argv and waits at most 20 s for its first line, which it returns
  // without the line end. When no whole line came, the process is stopped
  // and what it wrote is returned ("" for nothing), for the test's message.
  std::string Start(const std::vector<std::string>& argv);
  // Closes its standard input, gives it 5 s to end, then kills it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_CHILD_PROCESS_H_
