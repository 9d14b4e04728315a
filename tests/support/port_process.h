// Helper processes of the SMTP tests, each on 127.0.0.1 and each ending by
// itself: a script that prints "PORT <n>" once it listens and ends when its
// standard input closes (the raw server of raw_smtp_server.h, the latency
// proxy), and Postfix's smtp-sink.
#ifndef TAVRIN_TESTS_SUPPORT_PORT_PROCESS_H_
#define TAVRIN_TESTS_SUPPORT_PORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrin::testing {

// A port of 127.0.0.1 that nothing listens on as this returns (bound, read
// back, closed): a server that is down, or a free port for one to take.
int FreePort();

class PortProcess {
 public:
  PortProcess() = default;
  PortProcess(const PortProcess&) = delete;
  PortProcess& operator=(const PortProcess&) = delete;
  ~PortProcess() { Stop(); }

  // Starts argv (argv[0] a path) and waits at most 20 s for its "PORT <n>"
  // line; false, with error() set, when none comes.
  bool Start(const std::vector<std::string>& argv);
  // Closes its standard input, gives it 5 s to end, then kills it.
  void Stop();

  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  AnnouncingProcess process_;
  int port_ = 0;
  std::string error_;
};

// tests/tools/latency_proxy.py relaying to 127.0.0.1:to.
class LatencyProxy {
 public:
  bool Start(int to, int delay_ms = 0);
  int port() const { return process_.port(); }
  const std::string& error() const { return process_.error(); }
  // A count from its status file ("client_turns", "connections"); -1 when
  // it is not there.
  int Count(const std::string& key) const;

 private:
  PortProcess process_;
  std::string folder_;
};

// /usr/sbin/smtp-sink on a free port of 127.0.0.1, which offers PIPELINING
// and CHUNKING and appends every message to a dump file. It ends by itself
// after 60 s at the latest.
class SmtpSink {
 public:
  SmtpSink() = default;
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;
  ~SmtpSink() { Stop(); }

  bool Start(const std::vector<std::string>& options = {});
  void Stop();
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // The dump file: per message its X-* envelope lines, then the message as
  // received with LF line ends.
  std::string Dump() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string folder_, error_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_PORT_PROCESS_H_
