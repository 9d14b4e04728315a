// Helpers of the end-to-end tests: running a program with a bounded
// lifetime, and reading a delivered message back through Python's email
// package (tests/tools/parse_mail.py).
#ifndef TAVRIN_TESTS_E2E_E2E_SUPPORT_H_
#define TAVRIN_TESTS_E2E_E2E_SUPPORT_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tavrin::testing {

struct ProcessResult {
  int status = -1;          // the exit status, or 128 + the signal number
  bool killed = false;      // it outlived its time limit and was killed
  std::string out, err;     // what it wrote to standard output and error
  std::string spawn_error;  // set when it could not be started
};

// Runs argv[0] (a path, no shell) with exactly env as its environment, in
// a session of its own (no controlling terminal), feeding input on its
// standard input. A child still running after
// limit_seconds is killed, so a hung program cannot hang the test.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& input = std::string(),
                         int limit_seconds = 60);

// The private folders of the tavrin binary's runs in one test: HOME,
// XDG_CONFIG_HOME (with its tavrin/ folder) and XDG_DATA_HOME under a fresh
// folder of the build tree; outbox is the default Maildir below data.
struct TavrinFolders {
  std::string folder, home, config, data, outbox;
};

// Makes the folders; folder is empty when that failed.
TavrinFolders MakeTavrinFolders(const std::string& prefix);

// Runs the built tavrin with words and exactly these variables: the
// folders, LANG=lang, PATH, the sanitizers' options of this process, and
// extra_env. Killed after limit_seconds.
ProcessResult RunTavrin(const TavrinFolders& folders,
                        std::vector<std::string> words,
                        const std::vector<std::string>& extra_env = {},
                        const std::string& lang = "C.UTF-8",
                        int limit_seconds = 60);

// The environment RunTavrin gives the binary.
std::vector<std::string> TavrinEnvironment(
    const TavrinFolders& folders, const std::vector<std::string>& extra_env,
    const std::string& lang = "C.UTF-8");

// The built tavrin started in the background with words and
// TavrinEnvironment(folders, {}), its standard input and output on
// /dev/null; for tests that signal a run while it works. The destructor
// kills a run still going (SIGKILL) and reaps it.
class BackgroundTavrin {
 public:
  BackgroundTavrin(const TavrinFolders& folders,
                   const std::vector<std::string>& words);
  BackgroundTavrin(const BackgroundTavrin&) = delete;
  BackgroundTavrin& operator=(const BackgroundTavrin&) = delete;
  ~BackgroundTavrin();

  bool started() const { return pid_ > 0; }
  void Kill(int signal_number);
  // Waits at most limit_seconds (then kills it); the exit status, or 128 +
  // the signal number.
  int Wait(int limit_seconds = 60);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A delivered message as Python's email package (policy.default) decodes it.
struct ParsedMail {
  std::string subject;
  std::string body;  // the text/plain content, line ends as LF
  std::string from_name, from_address;
  std::vector<std::string> to_names, to_addresses;
  std::vector<std::string> headers;  // field names, in order
  std::string charset;               // of the text part
  std::string error;                 // set when parsing failed
};

// Parses the message file at path with tests/tools/parse_mail.py.
ParsedMail ParseMailFile(const std::string& path);

// The value of the header field name in message (the first one), up to its
// line end; empty when there is none.
std::string HeaderValue(const std::string& message, const std::string& name);

// Every value of key in a queue envelope file ("key=value" lines), in order.
std::vector<std::string> EnvelopeValues(const std::string& text,
                                        const std::string& key);

// Standard error of a run with the outbox's one notice (messages stored in
// the outbox, not yet sent) taken out; *found says whether it was there.
std::string WithoutStoredNotice(const std::string& err, bool* found = nullptr);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_E2E_E2E_SUPPORT_H_
