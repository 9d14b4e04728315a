/*
 * Listens on a loopback port that the kernel picks and lets connections queue up until a test asks
 * for their number.
 */
#include "tests/support/proxy_trap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

ProxyTrap::ProxyTrap() {
  // Non-blocking, so that accept fails on an empty queue and Connections() returns instead of
  // waiting.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // port_ stays 0 unless every step succeeds.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 8) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

ProxyTrap::~ProxyTrap() {
  if (fd_ >= 0) close(fd_);
}

int ProxyTrap::Connections() const {
  int n = 0;
  // The kernel completes connections while they queue, so a client that has already left may still
  // count. Each is taken off the queue, so a second call starts from zero.
  for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
  return n;
}

std::vector<std::string> ProxyTrap::Environment() const {
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(port_);
  const std::string http = "http://127.0.0.1:" + std::to_string(port_);
  // Both spellings are set because clients differ in which one they read.
  return {"ALL_PROXY=" + socks,  "all_proxy=" + socks, "smtp_proxy=" + socks,
          "SMTP_PROXY=" + socks, "http_proxy=" + http, "HTTP_PROXY=" + http,
          "https_proxy=" + http, "HTTPS_PROXY=" + http};
}

}  // namespace tavrin::testing
