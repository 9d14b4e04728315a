/*
 * Starts the servers the tests talk to and settles which port each listens on. PortProcess takes
 * the port from the PORT line its helper prints, while SmtpSink is handed one from FreePort and
 * polled with Accepts until it takes a connection. The proxy's counts and the sink's mail come
 * back through files in a temporary folder.
 */
#include "tests/support/port_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace tavrin::testing {
namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took; the result
// is 0 when either fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool PortProcess::Start(const std::vector<std::string>& argv) {
  std::string line = process_.Start(argv);
  // rfind at position 0 tests for the prefix alone. For PORT 4711 the number starts at offset 5,
  // so port_ becomes 4711.
  if (line.rfind("PORT ", 0) != 0) {
    error_ = argv.back() + " did not start: " + line;
    Stop();
    return false;
  }
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

void PortProcess::Stop() { process_.Stop(); }

bool LatencyProxy::Start(int to, int delay_ms) {
  folder_ = MakeTempFolder("proxy");
  return process_.Start(
      {TAVRIN_PYTHON, TAVRIN_SOURCE_DIR "/tests/tools/latency_proxy.py", "--to",
       std::to_string(to), "--delay-ms", std::to_string(delay_ms), "--status",
       folder_ + "/status", "--lifetime", "60"});
}

// Reads the status file afresh on each call. With key conns and the text conns=3, at is 0 and the
// number starts at 0 + 5 + 1. A missing key or an unreadable file gives -1.
int LatencyProxy::Count(const std::string& key) const {
  std::string status = ReadWholeFile(folder_ + "/status");
  std::size_t at = status.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::atoi(status.c_str() + at + key.size() + 1);
}

bool SmtpSink::Start(const std::vector<std::string>& options) {
  folder_ = MakeTempFolder("smtp-sink");
  // smtp-sink drops to another user when started as root; that user writes
  // the dump.
  chmod(folder_.c_str(), 0777);
  port_ = FreePort();
  // pid_ will be that of timeout, which ends the sink after 60 s even if Stop is never called.
  std::vector<std::string> args = {"/usr/bin/timeout", "60",
                                   "/usr/sbin/smtp-sink"};
  if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
  // -a: no AUTH offered, so a client without credentials signs on as it
  // would to a relay that wants none (without it, it would first check that
  // the server takes mail unauthenticated).
  args.insert(args.end(), {"-a", "-D", folder_ + "/dump"});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"127.0.0.1:" + std::to_string(port_), "16"});
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(args, null_fd);
  close(null_fd);
  // Tries for about 10 s, but gives up early once the child has ended.
  for (int i = 0; pid_ > 0 && i < 100; ++i) {
    if (Accepts(port_)) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "smtp-sink did not start on port " + std::to_string(port_);
  Stop();
  return false;
}

void SmtpSink::Stop() {
  if (pid_ > 0) {
    // timeout passes the SIGTERM on to smtp-sink, and Reap then collects timeout itself.
    kill(pid_, SIGTERM);
    Reap(pid_);
  }
  pid_ = -1;
}

std::string SmtpSink::Dump() const { return ReadWholeFile(folder_ + "/dump"); }

}  // namespace tavrin::testing
