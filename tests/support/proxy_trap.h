// A listening socket on 127.0.0.1 that counts the connections it was
// offered, standing in for a SOCKS or HTTP proxy that must never be used.
#ifndef TAVRIN_TESTS_SUPPORT_PROXY_TRAP_H_
#define TAVRIN_TESTS_SUPPORT_PROXY_TRAP_H_

#include <string>
#include <vector>

namespace tavrin::testing {

class ProxyTrap {
 public:
  ProxyTrap();
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;
  ~ProxyTrap();
  // 0 when no socket could be made.
  int port() const { return port_; }
  // The connections offered since the last call (accepted and closed).
  int Connections() const;
  // NAME=value for every proxy variable that curl-like clients read, each
  // pointing at this trap (socks5:// for the SOCKS ones, http:// else).
  std::vector<std::string> Environment() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_PROXY_TRAP_H_
