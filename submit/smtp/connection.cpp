// Sockets are non-blocking and every wait goes through poll with a timeout,
// so a silent server can never hold the run longer than the profile says.
#include "submit/smtp/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavrin {
namespace {

IoError Fail(IoError::Kind kind, std::string detail) {
  return {kind, std::move(detail)};
}

// Tries the text as IPv4 and then IPv6. StartTls uses the answer to leave server name indication
// out, since that extension carries DNS names and not addresses. A scoped form such as
// "fe80::1%eth0" is not accepted by inet_pton and so counts as a name.
bool IsIpLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// GnuTLS writes through this, so a peer that has closed gives EPIPE rather
// than a SIGPIPE that would end the process.
ssize_t PushNoSignal(gnutls_transport_ptr_t fd, const void* data, size_t size) {
  // The descriptor travels inside the pointer value itself, packed in StartTls, so nothing is
  // dereferenced here. A full socket buffer gives -1 with EAGAIN, which GnuTLS turns into
  // GNUTLS_E_AGAIN for the loops below.
  return send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size,
              MSG_NOSIGNAL);
}

ssize_t Pull(gnutls_transport_ptr_t fd, void* data, size_t size) {
  return recv(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, 0);
}

// Every version before TLS 1.2 taken out of the system's default priority.
constexpr char kNoOldVersions[] = "-VERS-TLS1.1:-VERS-TLS1.0";

// The server answered with, or asked for, a version this side does not
// offer (only TLS 1.0 or 1.1, or SSL).
bool IsVersionRefusal(gnutls_session_t session, int rc) {
  // This side rejects the version in the server's hello itself, with no alert received.
  if (rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET) return true;
  // The alert is looked at only after GnuTLS has said that a fatal one arrived; without that check
  // gnutls_alert_get could tell of nothing relevant to this failure.
  return rc == GNUTLS_E_FATAL_ALERT_RECEIVED &&
         gnutls_alert_get(session) == GNUTLS_A_PROTOCOL_VERSION;
}

// Connects *fd (replaced) to one address; *fd is closed on failure.
IoError ConnectOne(const addrinfo* a, int timeout_ms, UniqueFd* fd_out) {
  UniqueFd& fd = *fd_out;
  // Non-blocking from birth, so connect returns at once and the poll below bounds the wait.
  // SOCK_CLOEXEC keeps the socket out of programs this process may start.
  fd.Reset(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  a->ai_protocol));
  if (!fd.valid()) return Fail(IoError::Kind::kSystem, strerror(errno));
  if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. The error is copied into e
    // before Reset, because closing the descriptor may change errno.
    if (errno != EINPROGRESS) {
      IoError e = Fail(IoError::Kind::kConnect, strerror(errno));
      fd.Reset();
      return e;
    }
    // The attempt is over, well or badly, once the socket turns writable. This poll does not go
    // through Wait, so the cancel descriptor has no effect during it.
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      fd.Reset();
      return Fail(IoError::Kind::kTimeout, "connect");
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writable alone does not mean connected: a refused connection wakes the poll too, and
    // SO_ERROR holds the real result, 0 for success.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (ready < 0 || error != 0) {
      fd.Reset();
      return Fail(IoError::Kind::kConnect, strerror(ready < 0 ? errno : error));
    }
  }
  // Commands go out in whole batches: Nagle's delay would only add a round
  // trip to the write after a short one.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

}  // namespace

void SmtpConnection::Close() {
  // The session goes before the credentials, which it refers to, and before the descriptor its
  // push and pull functions use. The pointers are nulled so that a second call, such as the
  // destructor's after a failed StartTls, does nothing and tls() turns false. No TLS closing alert
  // is sent.
  if (session_) gnutls_deinit(session_);
  session_ = nullptr;
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  credentials_ = nullptr;
  fd_.Reset();
}

IoError SmtpConnection::Connect(const std::string& host,
                                const std::string& port, int timeout_ms) {
  // Drops whatever connection and TLS session the object held, so one object can connect again and
  // starts in plain text.
  Close();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Leaves out address families for which this machine has no address configured, which spares an
  // attempt that cannot succeed.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(
        rc == EAI_SYSTEM ? IoError::Kind::kSystem : IoError::Kind::kResolve,
        gai_strerror(rc));
  }
  // A default IoError means success, so the variable starts as a failure in case the loop runs
  // zero times.
  IoError last = Fail(IoError::Kind::kResolve, "no address");
  for (const addrinfo* a = list; a; a = a->ai_next) {
    // Each attempt overwrites the last result. If the first address times out and the second
    // refuses, the caller sees only the refusal, kConnect; a success stops the loop with fd_
    // holding the connected socket.
    last = ConnectOne(a, timeout_ms, &fd_);
    if (!last.failed()) break;
  }
  freeaddrinfo(list);
  return last;
}

IoError SmtpConnection::Wait(short events, SmtpClock::time_point deadline,
                             short* got) const {
  // The second entry counts only when a cancel descriptor is set; otherwise poll is given the
  // first alone.
  pollfd p[2] = {{fd_.get(), events, 0}, {cancel_fd_, POLLIN, 0}};
  const nfds_t count = cancel_fd_ >= 0 ? 2 : 1;
  for (;;) {
    // Worked out afresh on each pass, so signals and early wake-ups do not stretch the deadline.
    // The cast drops fractions: 2.7 ms left becomes 2, and the + 1 makes the wait 3. The cap of 1
    // << 30 ms, about 12 days, keeps the value within poll's int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - SmtpClock::now())
                    .count();
    // Rounded up, so that a wait never ends before its deadline; one that
    // is due only looks.
    const long long wait =
        left > 0 ? std::min<long long>(left + 1, 1 << 30) : 0;
    int ready = poll(p, count, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(IoError::Kind::kSystem, strerror(errno));
    // Looked at before the socket's own events, so a cancel wins even when the server has data
    // ready. The descriptor is not read here and stays readable, which is why later waits end as
    // well.
    if (count == 2 && p[1].revents != 0) {
      return Fail(IoError::Kind::kClosed, "cancelled");
    }
    // Poll can run out before the deadline when the cap above cut the wait short; only a deadline
    // really reached is a timeout.
    if (ready == 0 && SmtpClock::now() < deadline) continue;
    if (ready == 0) return Fail(IoError::Kind::kTimeout, "no answer");
    *got = p[0].revents;
    return {};
  }
}

IoError SmtpConnection::StartTls(const std::string& host,
                                 const std::string& ca_file,
                                 SmtpClock::time_point deadline) {
  // The steps run inside a lambda so that every early return passes through the one Close below,
  // whatever had been set up by then.
  IoError e = [&]() -> IoError {
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0 ||
        gnutls_certificate_set_x509_system_trust(credentials_) < 0) {
      // A machine without a system store can still trust ca_file alone.
      if (!credentials_) return Fail(IoError::Kind::kSystem, "credentials");
    }
    // The call returns the number of certificates loaded, so 0, a readable file without any, is
    // refused just as a negative error code is.
    if (!ca_file.empty() &&
        gnutls_certificate_set_x509_trust_file(credentials_, ca_file.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
      return Fail(IoError::Kind::kTls, "no CA certificate in " + ca_file);
    }
    // GNUTLS_NONBLOCK matches the socket: calls return GNUTLS_E_AGAIN instead of waiting, and the
    // waiting is left to Wait with its deadline.
    if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
      session_ = nullptr;
      return Fail(IoError::Kind::kSystem, "gnutls_init");
    }
    // The system's choice of ciphers, without the versions before TLS 1.2
    // (RFC 8996).
    if (gnutls_set_default_priority_append(session_, kNoOldVersions, nullptr,
                                           0) < 0) {
      return Fail(IoError::Kind::kSystem, "gnutls priority");
    }
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (!IsIpLiteral(host)) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(),
                             host.size());
    }
    // The handshake fails unless the chain leads to a trusted CA and the
    // certificate names host (a DNS name, or an IP address in its IP SAN).
    gnutls_session_set_verify_cert(session_, host.c_str(), 0);
    // The session keeps the descriptor's number, so fd_ must not be replaced while the session
    // lives.
    gnutls_transport_set_ptr(session_, reinterpret_cast<gnutls_transport_ptr_t>(
                                           static_cast<intptr_t>(fd_.get())));
    gnutls_transport_set_push_function(session_, PushNoSignal);
    gnutls_transport_set_pull_function(session_, Pull);
    return Handshake(deadline);
  }();
  // After this open() is false, and Read and Write answer "not connected" rather than going on in
  // plain text.
  if (e.failed()) Close();
  return e;
}

IoError SmtpConnection::Handshake(SmtpClock::time_point deadline) {
  for (;;) {
    // Called again after each wait, it resumes where it stopped; GnuTLS keeps the handshake's
    // progress in the session.
    int rc = gnutls_handshake(session_);
    if (rc == GNUTLS_E_SUCCESS) return {};
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      // The status bits go along with the text, since CertificateHint picks its advice from them.
      // The printed text is allocated by GnuTLS and must be released with gnutls_free; if printing
      // fails, the fixed text stays.
      unsigned status = gnutls_session_get_verify_cert_status(session_);
      gnutls_datum_t text{};
      std::string detail = "certificate not valid";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509,
                                                       &text, 0) == 0) {
        detail.assign(reinterpret_cast<char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      IoError e = Fail(IoError::Kind::kCertificate, detail);
      e.certificate_status = status;
      return e;
    }
    // Must come before the general branch, which would report the same codes as a plain kTls
    // failure.
    if (IsVersionRefusal(session_, rc)) {
      return Fail(IoError::Kind::kTlsVersion, gnutls_strerror(rc));
    }
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      // These three codes mean that the transport broke, not that the two sides disagreed about
      // TLS, so they count as a closed connection.
      bool closed = rc == GNUTLS_E_PREMATURE_TERMINATION ||
                    rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR;
      IoError e = Fail(closed ? IoError::Kind::kClosed : IoError::Kind::kTls,
                       gnutls_strerror(rc));
      e.in_handshake = true;
      return e;
    }
    short got = 0;
    // The handshake may have stopped while sending or while receiving. Waiting for the wrong
    // direction could sit until the deadline with both sides idle.
    short want = gnutls_record_get_direction(session_) ? POLLOUT : POLLIN;
    IoError e = Wait(want, deadline, &got);
    if (e.failed()) return e;
  }
}

IoError SmtpConnection::ReadOnce(std::string* incoming, std::size_t max,
                                 bool* would_block) {
  char buffer[16384];
  // The max given must be at least 1: a read of zero octets returns 0, which is taken below for
  // the end of the stream.
  const std::size_t size = std::min(max, sizeof buffer);
  *would_block = false;
  ssize_t n;
  if (session_) {
    // A readable socket can still give GNUTLS_E_AGAIN, when only part of a record has arrived.
    // Callers then wait again.
    n = gnutls_record_recv(session_, buffer, size);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      *would_block = true;
      return {};
    }
    if (n < 0) {
      bool closed =
          n == GNUTLS_E_PREMATURE_TERMINATION || n == GNUTLS_E_PULL_ERROR;
      return Fail(closed ? IoError::Kind::kClosed : IoError::Kind::kTls,
                  gnutls_strerror(static_cast<int>(n)));
    }
  } else {
    n = recv(fd_.get(), buffer, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      *would_block = true;
      return {};
    }
    if (n < 0) return Fail(IoError::Kind::kClosed, strerror(errno));
  }
  // Zero is the peer's orderly end in both branches: a closed TCP stream, or a TLS closing alert.
  if (n == 0) return Fail(IoError::Kind::kClosed, "end of stream");
  incoming->append(buffer, static_cast<std::size_t>(n));
  return {};
}

IoError SmtpConnection::Read(SmtpClock::time_point deadline,
                             std::string* incoming) {
  if (!open()) return Fail(IoError::Kind::kClosed, "not connected");
  for (;;) {
    bool would_block = false;
    // Reads before waiting, because GnuTLS may already hold decrypted octets that poll on the
    // socket cannot see. A single successful read ends the call, so the caller may get only part
    // of a reply.
    IoError e = ReadOnce(incoming, 16384, &would_block);
    if (e.failed() || !would_block) return e;
    short got = 0;
    e = Wait(POLLIN, deadline, &got);
    if (e.failed()) return e;
  }
}

IoError SmtpConnection::WriteOnce(std::string_view data, std::size_t* written,
                                  bool* would_block) {
  *would_block = false;
  ssize_t n;
  if (session_) {
    // May take less than it was given, as one call sends at most one record; Write loops over the
    // rest.
    n = gnutls_record_send(session_, data.data(), data.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      *would_block = true;
      return {};
    }
    if (n < 0) {
      return Fail(IoError::Kind::kClosed, gnutls_strerror(static_cast<int>(n)));
    }
  } else {
    n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      *would_block = true;
      return {};
    }
    if (n < 0) return Fail(IoError::Kind::kClosed, strerror(errno));
  }
  *written = static_cast<std::size_t>(n);
  return {};
}

IoError SmtpConnection::Write(std::string_view data, int idle_ms, Inbound* in) {
  if (!open()) return Fail(IoError::Kind::kClosed, "not connected");
  // The buffer may hold input from before this call; room and before_mark count only what is
  // appended from here on.
  const std::size_t start = in->bytes->size();
  // With npos, or an offset past the end, the mark becomes the end of the data. A mark of 0 is
  // passed before anything is sent.
  const std::size_t mark = std::min(in->mark, data.size());
  std::size_t sent = 0;
  in->before_mark = 0;
  in->mark_passed = mark == 0;
  auto idle_until = [idle_ms] {
    return SmtpClock::now() + std::chrono::milliseconds(idle_ms);
  };
  auto deadline = idle_until();
  while (sent < data.size()) {
    std::size_t written = 0;
    bool would_block = false;
    IoError e = WriteOnce(data.substr(sent), &written, &would_block);
    if (e.failed()) return e;
    if (!would_block) {
      // True for just one write, the one that reaches the mark. With mark 40 and writes of 30 and
      // 30, the second qualifies (30 < 40, 60 >= 40), and before_mark takes the count of octets
      // read in up to then.
      if (sent < mark && sent + written >= mark) {
        in->before_mark = in->bytes->size() - start;
        in->mark_passed = true;
      }
      sent += written;
      deadline = idle_until();  // only octets that go out count as progress
      continue;
    }
    // GnuTLS wants the same buffer again after a write that would block.
    short got = 0;
    // Waits for input as well as for room to write: a server blocked on sending its replies would
    // not read on until they are taken.
    e = Wait(POLLOUT | POLLIN, deadline, &got);
    if (e.failed()) return e;
    if (got & (POLLIN | POLLHUP | POLLERR)) {
      const std::size_t taken = in->bytes->size() - start;
      if (taken >= in->room) {
        return Fail(IoError::Kind::kFlood, "unread input over the limit");
      }
      // Asks for one octet beyond the room so that an overrun shows. With room 100 and 90 taken,
      // up to 11 are read: 10 fit exactly, while 11 make 101 and fail as a flood.
      e = ReadOnce(in->bytes, in->room - taken + 1, &would_block);
      if (in->bytes->size() - start > in->room) {
        return Fail(IoError::Kind::kFlood, "unread input over the limit");
      }
      if (e.failed() && e.kind != IoError::Kind::kClosed) return e;
      // A closed read side shows on the next write as well.
      if (e.failed() && !(got & POLLOUT)) return e;
    }
  }
  return {};
}

bool SmtpConnection::HasPendingInput() const {
  if (!open()) return false;
  // Decrypted octets held by GnuTLS are invisible to poll, so they are asked for first.
  if (session_ && gnutls_record_check_pending(session_) > 0) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  // A hang-up or socket error also makes poll return 1, which is how the end of the stream counts
  // as pending.
  return poll(&p, 1, 0) > 0;
}

}  // namespace tavrin

namespace tavrin {

std::string SmtpConnection::LocalAddressLiteral() const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  char text[INET6_ADDRSTRLEN] = {};
  // sockaddr_storage has room for either family, and ss_family tells which cast is right. Any
  // failure falls through to "localhost", so the caller always has a name to give.
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    if (local.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr,
                  text, sizeof text)) {
      return std::string("[") + text + "]";
    }
    if (local.ss_family == AF_INET6 &&
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr,
                  text, sizeof text)) {
      // SMTP address literals carry the IPv6: tag; an IPv4 literal has none.
      return std::string("[IPv6:") + text + "]";
    }
  }
  return "localhost";
}

bool SmtpConnection::PeerIsLoopback() const {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return false;
  }
  if (peer.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  // Another address family, like a failed getpeername, counts as not loopback.
  return false;
}

}  // namespace tavrin
