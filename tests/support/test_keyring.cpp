/*
 * Starts a script that announces the address of its own session bus, then does everything else by
 * running command-line tools with that address in their environment. Start therefore has to
 * succeed before any of the other operations make sense. Results come from the tools' exit
 * statuses and printed output.
 */
#include "tests/support/test_keyring.h"

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace tavrin::testing {

bool TestKeyring::Start() {
  home_ = MakeTempFolder("keyring");
  if (home_.empty()) return false;
  std::string line = process_.Start(
      {"/bin/bash", TAVRIN_SOURCE_DIR "/tests/tools/test_keyring.sh", home_,
       kTestKeyringPassword});
  // Anything but a line beginning with "BUS ", an empty one included, counts as failure and is
  // quoted in the error; the four characters are cut off below.
  if (line.rfind("BUS ", 0) != 0) {
    error_ = "test_keyring.sh did not start: " + line;
    Stop();
    return false;
  }
  address_ = line.substr(4);
  return true;
}

void TestKeyring::Stop() { process_.Stop(); }

int TestKeyring::Run(const std::vector<std::string>& argv,
                     const std::string& input, std::string* out) const {
  return RunCaptured(
      argv,
      {BusVariable(), "HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
      input, out);
}

bool TestKeyring::Store(const std::string& host, const std::string& user,
                        const std::string& secret, const std::string& label) {
  // The secret goes in as standard input, which keeps it out of the argument list that other
  // processes can see.
  return Run({"/usr/bin/secret-tool", "store", "--label=" + label, "host", host,
              "service", "smtp", "user", user},
             secret, nullptr) == 0;
}

std::string TestKeyring::Lookup(const std::string& host,
                                const std::string& user) const {
  std::string out;
  // Any failure gives "", so a caller cannot tell a missing item from a tool that did not run.
  if (Run({"/usr/bin/secret-tool", "lookup", "host", host, "service", "smtp",
           "user", user},
          "", &out) != 0) {
    return "";
  }
  return out;
}

int TestKeyring::Count(const std::string& host, const std::string& user) const {
  std::string out;
  // The exit status is ignored: a run that prints nothing counts as 0. dbus-send splits the dict
  // at commas, so host and user must not contain any.
  Run({"/usr/bin/dbus-send", "--session", "--print-reply",
       "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.SearchItems",
       "dict:string:string:host," + host + ",service,smtp,user," + user},
      "", &out);
  int count = 0;
  // Counts the item paths in the printed reply, among unlocked and locked items alike; two such
  // paths give 2.
  for (std::size_t at =
           out.find("object path \"/org/freedesktop/secrets/collection/");
       at != std::string::npos;
       at = out.find("object path \"/org/freedesktop/secrets/collection/",
                     at + 1)) {
    ++count;
  }
  return count;
}

bool TestKeyring::Lock() {
  // --print-reply makes dbus-send wait for the answer, without which its exit status would not
  // reflect an error from the service.
  return Run({"/usr/bin/dbus-send", "--session", "--print-reply",
              "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.Lock",
              "array:objpath:/org/freedesktop/secrets/collection/login"},
             "", nullptr) == 0;
}

}  // namespace tavrin::testing
