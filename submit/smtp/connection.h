// The byte stream under an SMTP session: a TCP connection to the server,
// made by this process itself (never through a proxy), that can turn into a
// GnuTLS session whose certificate and host name are always checked.
#ifndef TAVRIN_SUBMIT_SMTP_CONNECTION_H_
#define TAVRIN_SUBMIT_SMTP_CONNECTION_H_

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace tavrin {

struct IoError {
  enum class Kind {
    kNone,
    kResolve,      // the host name does not resolve
    kConnect,      // no address of the host took the connection
    kTimeout,      // nothing moved within the time given
    kClosed,       // the server ended or reset the connection
    kTls,          // the TLS handshake or a TLS record failed
    kTlsVersion,   // the server offers no TLS version from 1.2 up
    kCertificate,  // the server's certificate is not valid for the host
    kFlood,        // the server sent more than is held unread
    kSystem,       // the machine could not (out of sockets, memory)
  };
  Kind kind = Kind::kNone;
  std::string detail;  // English, from the system or GnuTLS; no secrets
  // For kCertificate: GnuTLS's verification bits (gnutls_certificate_status_t),
  // so the user is told what to check for the fault found.
  unsigned certificate_status = 0;
  // For kTls: the handshake failed (most often TLS against a port that
  // speaks plain SMTP, or the other way round), not a record later on.
  bool in_handshake = false;

  bool failed() const { return kind != Kind::kNone; }
};

using SmtpClock = std::chrono::steady_clock;

// What a write does with the bytes that come in while it waits for the
// server to read: a pipelining server may answer commands before it has
// read the rest, and neither side may block the other.
struct Inbound {
  std::string* bytes;  // what came in is appended here
  // At most this many octets are appended; one more fails the write with
  // kFlood, so a server that sends without reading cannot fill the memory.
  std::size_t room;
  // An offset into the data written (npos: none); once the write returns,
  // whether the first `mark` octets of the data all went out, and how many
  // of the octets appended came before they had.
  std::size_t mark = std::string::npos;
  bool mark_passed = false;
  std::size_t before_mark = 0;
};

// What the SMTP client needs of a connection; SmtpConnection is the real
// one, and the fuzz target feeds the client through one of its own.
class SmtpStream {
 public:
  virtual ~SmtpStream() = default;
  // The TLS handshake, all of it by deadline.
  virtual IoError StartTls(const std::string& host, const std::string& ca_file,
                           SmtpClock::time_point deadline) = 0;
  // Writes all of data; fails with kTimeout when no octet of it goes out
  // for idle_ms (octets that come in meanwhile do not count).
  virtual IoError Write(std::string_view data, int idle_ms, Inbound* in) = 0;
  // Waits until deadline at most for bytes and appends those that came.
  virtual IoError Read(SmtpClock::time_point deadline,
                       std::string* incoming) = 0;
  // True when bytes or the end of the stream wait unread (never waits).
  virtual bool HasPendingInput() const = 0;
};

// The TLS side of an open session, for a report of it: the protocol
// version ("TLS1.3") and the server's own certificate (the first of its
// chain): subject and issuer as RFC 4514 names, the end of its validity in
// seconds since the epoch. Empty (expires 0) where there is no TLS.
struct TlsPeerInfo {
  std::string protocol;
  std::string subject;
  std::string issuer;
  long long expires = 0;
};

class SmtpConnection : public SmtpStream {
 public:
  SmtpConnection() = default;
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;
  ~SmtpConnection() override { Close(); }

  // Connects to host (a name or an IPv4/IPv6 literal) at port, trying each
  // address in turn, within timeout_ms for each.
  IoError Connect(const std::string& host, const std::string& port,
                  int timeout_ms);
  // Runs the TLS handshake on the open connection, TLS 1.2 or later only:
  // the system's trusted CAs plus ca_file (PEM, when not empty), the
  // certificate checked for host. On failure the connection is closed;
  // there is no way back to plain text on it.
  IoError StartTls(const std::string& host, const std::string& ca_file,
                   SmtpClock::time_point deadline) override;
  IoError Write(std::string_view data, int idle_ms, Inbound* in) override;
  IoError Read(SmtpClock::time_point deadline, std::string* incoming) override;
  bool HasPendingInput() const override;

  // The local end as an address literal for EHLO ("[192.0.2.1]",
  // "[IPv6:::1]"), and whether the far end is a loopback address.
  std::string LocalAddressLiteral() const;
  bool PeerIsLoopback() const;

  // A descriptor (an eventfd, a pipe) that, once readable, ends every wait
  // of this connection after it is made with a kClosed failure: another
  // thread's way to stop a connection that waits on a server, for good.
  // -1 (the default): none.
  void SetCancel(int fd) { cancel_fd_ = fd; }

  bool open() const { return fd_.valid(); }
  bool tls() const { return session_ != nullptr; }
  // After a handshake that succeeded (tls_peer.cpp).
  TlsPeerInfo PeerInfo() const;
  void Close();

 private:
  // Reads at most max octets (one TLS record may bring fewer).
  IoError ReadOnce(std::string* incoming, std::size_t max, bool* would_block);
  IoError WriteOnce(std::string_view data, std::size_t* written,
                    bool* would_block);
  IoError Handshake(SmtpClock::time_point deadline);
  IoError Wait(short events, SmtpClock::time_point deadline, short* got) const;

  UniqueFd fd_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  int cancel_fd_ = -1;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_CONNECTION_H_
