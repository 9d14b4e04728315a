// The byte stream under an SMTP session: a TCP connection to the server,
// made by this process itself (never through a proxy), that can turn into a
// GnuTLS session whose certificate and host name are always checked.
#ifndef TAVRIN_SUBMIT_SMTP_CONNECTION_H_
#define TAVRIN_SUBMIT_SMTP_CONNECTION_H_

#include <gnutls/gnutls.h>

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
    kCertificate,  // the server's certificate is not valid for the host
    kSystem,       // the machine could not (out of sockets, memory)
  };
  Kind kind = Kind::kNone;
  std::string detail;  // English, from the system or GnuTLS; no secrets

  bool failed() const { return kind != Kind::kNone; }
};

// What the SMTP client needs of a connection; SmtpConnection is the real
// one, and the fuzz target feeds the client through one of its own.
class SmtpStream {
 public:
  virtual ~SmtpStream() = default;
  virtual IoError StartTls(const std::string& host, const std::string& ca_file,
                           int timeout_ms) = 0;
  virtual IoError Write(std::string_view data, int timeout_ms,
                        std::string* incoming) = 0;
  virtual IoError Read(int timeout_ms, std::string* incoming) = 0;
  virtual bool HasPendingInput() const = 0;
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
  // Runs the TLS handshake on the open connection: the system's trusted
  // CAs plus ca_file (PEM, when not empty), the certificate checked for
  // host. On failure the connection is closed; there is no way back to
  // plain text on it.
  IoError StartTls(const std::string& host, const std::string& ca_file,
                   int timeout_ms) override;
  // Writes all of data. Replies that arrive while the write waits are
  // appended to *incoming, so that neither side can block the other. The
  // timeout counts from the last progress.
  IoError Write(std::string_view data, int timeout_ms,
                std::string* incoming) override;
  // Waits at most timeout_ms for bytes and appends those that came.
  IoError Read(int timeout_ms, std::string* incoming) override;
  // True when bytes or the end of the stream wait unread (never waits).
  bool HasPendingInput() const override;

  // The local end as an address literal for EHLO ("[192.0.2.1]",
  // "[IPv6:::1]"), and whether the far end is a loopback address.
  std::string LocalAddressLiteral() const;
  bool PeerIsLoopback() const;

  bool open() const { return fd_.valid(); }
  bool tls() const { return session_ != nullptr; }
  void Close();

 private:
  IoError ReadOnce(std::string* incoming, bool* would_block);
  IoError WriteOnce(std::string_view data, std::size_t* written,
                    bool* would_block);
  IoError Handshake(int timeout_ms);
  IoError Wait(short events, int timeout_ms, short* got) const;

  UniqueFd fd_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_CONNECTION_H_
