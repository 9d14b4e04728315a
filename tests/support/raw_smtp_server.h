// Starts and stops tests/tools/raw_smtp_server.py (under /usr/bin/python3)
// on 127.0.0.1: an SMTP peer that answers what the test tells it to, for the
// faults a real server cannot play, logging the commands it got. It ends by
// itself when it is stopped or after 120 s at the latest.
#ifndef TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_
#define TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/port_process.h"

namespace tavrin::testing {

class RawSmtpServer {
 public:
  // Starts it with extra options; false, with error() set, when it does not
  // print its port within 20 s.
  bool Start(const std::vector<std::string>& options);
  // Closes its standard input (it exits at once), then reaps it.
  void Stop() { process_.Stop(); }

  int port() const { return process_.port(); }
  const std::string& error() const { return process_.error(); }
  // The command lines it received, one a line.
  std::string Log() const;
  // The messages it stored, in order, as received (dot-stuffed).
  std::vector<std::string> Messages() const;
  // The recipients it accepted for each stored message, in the same order.
  std::vector<std::vector<std::string>> Recipients() const;
  // How many messages it has stored so far (cheaper than Messages()).
  std::size_t MessageCount() const;

 private:
  PortProcess process_;
  std::string folder_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_
