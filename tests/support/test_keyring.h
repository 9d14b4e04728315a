// A Secret Service of the test's own (tests/tools/test_keyring.sh: a session
// bus with GNOME Keyring's daemon on it, the login keyring unlocked with a
// known password), and secret-tool and dbus-send run against it.
#ifndef TAVRIN_TESTS_SUPPORT_TEST_KEYRING_H_
#define TAVRIN_TESTS_SUPPORT_TEST_KEYRING_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrin::testing {

inline constexpr char kTestKeyringPassword[] = "keyring-pw";

class TestKeyring {
 public:
  TestKeyring() = default;
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;
  ~TestKeyring() { Stop(); }

  // Starts the bus and the keyring (at most 20 s), in a fresh home folder.
  // False, with error() set, when it does not come up.
  bool Start();
  void Stop();

  // DBUS_SESSION_BUS_ADDRESS of its bus, and the variable as NAME=VALUE.
  const std::string& address() const { return address_; }
  std::string BusVariable() const {
    return "DBUS_SESSION_BUS_ADDRESS=" + address_;
  }
  const std::string& error() const { return error_; }

  // secret-tool store --label=label host H service smtp user U, the secret
  // on its standard input.
  bool Store(const std::string& host, const std::string& user,
             const std::string& secret, const std::string& label = "test");
  // secret-tool lookup host H service smtp user U: the secret, or "" when
  // none is stored (or the keyring is locked).
  std::string Lookup(const std::string& host, const std::string& user) const;
  // How many items the keyring holds for host, service smtp and user.
  int Count(const std::string& host, const std::string& user) const;
  // Locks the login keyring (org.freedesktop.Secret.Service.Lock).
  bool Lock();

  // Runs argv (argv[0] a path) with the bus in its environment, input on
  // its standard input; its exit status (-1 when it could not run) and what
  // it wrote to standard output into *out. Killed after 30 s.
  int Run(const std::vector<std::string>& argv, const std::string& input,
          std::string* out) const;

 private:
  AnnouncingProcess process_;
  std::string home_, address_, error_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_TEST_KEYRING_H_
