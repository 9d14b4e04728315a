// Starts and stops tests/tools/raw_smtp_server.py (under /usr/bin/python3)
// on 127.0.0.1: an SMTP peer that answers what the test tells it to, for the
// faults a real server cannot play, logging the commands it got.
#ifndef TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_
#define TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::testing {

class RawSmtpServer {
 public:
  RawSmtpServer() = default;
  RawSmtpServer(const RawSmtpServer&) = delete;
  RawSmtpServer& operator=(const RawSmtpServer&) = delete;
  ~RawSmtpServer() { Stop(); }

  // Starts it with extra options; false, with error() set, when it does not
  // print its port within 20 s.
  bool Start(const std::vector<std::string>& options);
  // Closes its standard input (it exits at once), then reaps it.
  void Stop();

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // The command lines it received, one a line.
  std::string Log() const;
  // The messages it accepted.
  std::vector<std::string> Messages() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string folder_, error_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_RAW_SMTP_SERVER_H_
