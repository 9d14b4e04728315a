// Starts and stops the test SMTP server (tests/tools/smtp_server.py under
// /usr/bin/python3) on 127.0.0.1, and reads back what it received.
#ifndef TAVRIN_TESTS_SUPPORT_TEST_SMTP_SERVER_H_
#define TAVRIN_TESTS_SUPPORT_TEST_SMTP_SERVER_H_

#include <string>
#include <vector>

#include "tests/support/port_process.h"

namespace tavrin::testing {

// The folder of the test certificates (ca.pem and leaf certificates with
// their keys, good and broken), made once per test process by
// tests/tools/make_test_ca.sh; empty when that failed.
const std::string& TestCertificates();

struct ReceivedMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string content;  // the bytes of DATA as received
};

class TestSmtpServer {
 public:
  TestSmtpServer() = default;
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;
  ~TestSmtpServer() { Stop(); }

  // Starts the server with extra command-line options of smtp_server.py and
  // waits (at most 20 s) until it listens. Returns false, with error() set,
  // when it does not come up.
  bool Start(const std::vector<std::string>& options = {});
  // Stops the server (closes its standard input, which ends it, and kills it
  // when it has not ended within 5 s).
  void Stop();

  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  const std::string& error() const { return error_; }
  // Every message stored so far, in arrival order.
  std::vector<ReceivedMessage> Messages() const;
  // Lines of the server's key=value status file (counts of connections and
  // such, when the server's options ask for them); empty if there is none.
  std::string Status() const;

 private:
  PortProcess process_;
  int port_ = 0;
  std::string folder_;
  std::string error_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_TEST_SMTP_SERVER_H_
