// SmtpConnection::PeerInfo: the protocol version and the server's
// certificate of a TLS session, read from GnuTLS after the handshake.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string>

#include "submit/smtp/connection.h"

namespace tavrin {
namespace {

// name_fn fills a datum with an RFC 4514 name (gnutls_x509_crt_get_dn3 or
// _get_issuer_dn3); empty when GnuTLS cannot give it.
template <typename NameFn>
std::string CertificateName(gnutls_x509_crt_t crt, NameFn name_fn) {
  gnutls_datum_t text{};
  if (name_fn(crt, &text, 0) < 0) return {};
  std::string name(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return name;
}

}  // namespace

TlsPeerInfo SmtpConnection::PeerInfo() const {
  TlsPeerInfo info;
  if (session_ == nullptr) return info;
  if (const char* name =
          gnutls_protocol_get_name(gnutls_protocol_get_version(session_))) {
    info.protocol = name;
  }
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_, &count);
  if (chain == nullptr || count == 0) return info;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return info;
  if (gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
    info.subject = CertificateName(crt, gnutls_x509_crt_get_dn3);
    info.issuer = CertificateName(crt, gnutls_x509_crt_get_issuer_dn3);
    const time_t expires = gnutls_x509_crt_get_expiration_time(crt);
    if (expires != static_cast<time_t>(-1)) info.expires = expires;
  }
  gnutls_x509_crt_deinit(crt);
  return info;
}

}  // namespace tavrin
