// AUTH (RFC 4954). Passwords go through GNU SASL (SCRAM-SHA-256, PLAIN,
// LOGIN); bearer tokens through OAUTHBEARER (RFC 7628) or XOAUTH2, which
// GNU SASL does not have. Every buffer that held the secret or its base64
// form is wiped before it is freed.
#include <gsasl.h>
#include <string.h>

#include <memory>

#include "submit/smtp/client.h"

namespace tavrin {
namespace {

constexpr int kMaxChallenges = 8;

// A string whose bytes are wiped when it goes away or is replaced.
class WipedString {
 public:
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { Wipe(); }
  void Wipe() {
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    text_.clear();
  }
  std::string& get() { return text_; }

 private:
  std::string text_;
};

void WipeAndFree(char* text) {
  if (text) explicit_bzero(text, strlen(text));
  gsasl_free(text);
}

bool Base64(std::string_view in, WipedString* out) {
  char* encoded = nullptr;
  size_t size = 0;
  if (gsasl_base64_to(in.data(), in.size(), &encoded, &size) != GSASL_OK) {
    return false;
  }
  out->get().reserve(size + 16);
  out->get().assign(encoded, size);
  WipeAndFree(encoded);
  return true;
}

// ',' and '=' in the OAUTHBEARER authorisation identity (RFC 5801).
std::string Gs2Name(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out.push_back(c);
  }
  return out;
}

struct GsaslDone {
  void operator()(Gsasl* ctx) const { gsasl_done(ctx); }
};

}  // namespace

// Reaches into the client for its command and reply routines.
class SmtpAuth {
 public:
  // Every argument and response that carries a credential is added to the
  // client's redactor before it goes out.
  static SmtpError Bearer(SmtpClient* c, const SignOnOptions& o,
                          const std::string& mech);
  static SmtpError Sasl(SmtpClient* c, const SignOnOptions& o,
                        const std::string& mech);

 private:
  static SmtpError Exchange(SmtpClient* c, Gsasl_session* s,
                            WipedString* command);
  static void WipeProperties(Gsasl_session* s);
};

SmtpError SmtpAuth::Bearer(SmtpClient* c, const SignOnOptions& o,
                           const std::string& mech) {
  WipedString raw, command;
  if (mech == "OAUTHBEARER") {
    raw.get() = "n,a=" + Gs2Name(o.user) + ",\x01host=" + o.host +
                "\x01port=" + o.port +
                "\x01"
                "auth=Bearer ";
  } else {
    raw.get() = "user=" + o.user +
                "\x01"
                "auth=Bearer ";
  }
  raw.get().reserve(raw.get().size() + o.secret.size() + 2);
  raw.get().append(o.secret).append("\x01\x01");
  if (!Base64(raw.get(), &command))
    return {SmtpError::Kind::kAuthFailed, {}, {}};
  raw.Wipe();
  c->redactor_.Add(command.get());
  command.get().insert(0, "AUTH " + mech + " ");
  command.get().append("\r\n");
  SmtpReply reply;
  SmtpError e = c->Command(command.get(), SmtpState::kAuth, &reply);
  command.Wipe();
  if (e.failed()) return e;
  if (reply.code == 334) {
    // An error report in a challenge; the client's answer ends the exchange
    // and the server's final reply says why.
    e = c->Command(mech == "OAUTHBEARER" ? "AQ==\r\n" : "\r\n",
                   SmtpState::kAuth, &reply);
    if (e.failed()) return e;
  }
  if (reply.code == 235) return {};
  return {SmtpError::Kind::kAuthRefused, {}, reply};
}

void SmtpAuth::WipeProperties(Gsasl_session* s) {
  for (Gsasl_property p : {GSASL_PASSWORD, GSASL_SCRAM_SALTED_PASSWORD,
                           GSASL_SCRAM_SERVERKEY, GSASL_SCRAM_STOREDKEY}) {
    const char* value = gsasl_property_fast(s, p);
    if (value) explicit_bzero(const_cast<char*>(value), strlen(value));
  }
}

SmtpError SmtpAuth::Exchange(SmtpClient* c, Gsasl_session* s,
                             WipedString* command) {
  SmtpReply reply;
  for (int round = 0; round <= kMaxChallenges; ++round) {
    SmtpError e = c->Command(command->get(), SmtpState::kAuth, &reply);
    command->Wipe();
    if (e.failed()) return e;
    if (reply.code != 334) break;
    if (round == kMaxChallenges) {
      return {SmtpError::Kind::kAuthFailed, {}, reply};
    }
    std::string challenge = reply.lines.empty() ? "" : reply.lines[0];
    char* out = nullptr;
    int rc = gsasl_step64(s, challenge.c_str(), &out);
    if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
      WipeAndFree(out);
      // "*" cancels the exchange (RFC 4954); its answer is not needed.
      static_cast<void>(c->Command("*\r\n", SmtpState::kAuth, &reply));
      return {SmtpError::Kind::kAuthFailed, {}, reply};
    }
    const char* text = out ? out : "";
    c->redactor_.Add(text);
    command->get().reserve(strlen(text) + 2);
    command->get().assign(text).append("\r\n");
    WipeAndFree(out);
  }
  if (reply.code == 235) return {};
  return {SmtpError::Kind::kAuthRefused, {}, reply};
}

SmtpError SmtpAuth::Sasl(SmtpClient* c, const SignOnOptions& o,
                         const std::string& mech) {
  Gsasl* raw_ctx = nullptr;
  if (gsasl_init(&raw_ctx) != GSASL_OK) {
    return {SmtpError::Kind::kAuthFailed, {}, {}};
  }
  std::unique_ptr<Gsasl, GsaslDone> ctx(raw_ctx);
  Gsasl_session* s = nullptr;
  if (gsasl_client_start(ctx.get(), mech.c_str(), &s) != GSASL_OK) {
    return {SmtpError::Kind::kAuthFailed, {}, {}};
  }
  WipedString secret, command;
  secret.get().reserve(o.secret.size() + 1);
  secret.get().assign(o.secret);
  gsasl_property_set(s, GSASL_AUTHID, o.user.c_str());
  gsasl_property_set(s, GSASL_PASSWORD, secret.get().c_str());
  secret.Wipe();
  command.get() = "AUTH " + mech;
  SmtpError e;
  if (mech != "LOGIN") {
    // PLAIN and SCRAM start with an initial response.
    char* out = nullptr;
    int rc = gsasl_step64(s, "", &out);
    if (rc == GSASL_OK || rc == GSASL_NEEDS_MORE) {
      const char* text = out && *out ? out : "=";
      if (*text != '=') c->redactor_.Add(text);
      command.get().reserve(command.get().size() + strlen(text) + 4);
      command.get().append(" ").append(text);
    } else {
      e = {SmtpError::Kind::kAuthFailed, {}, {}};
    }
    WipeAndFree(out);
  }
  if (!e.failed()) {
    command.get().append("\r\n");
    e = Exchange(c, s, &command);
  }
  WipeProperties(s);
  gsasl_finish(s);
  return e;
}

SmtpError SmtpClient::CheckAuthNotRequired() {
  SmtpReply mail, reset;
  SmtpError e;
  if (caps_.pipelining) {
    awaiting_.push_back(SmtpState::kMail);
    awaiting_.push_back(SmtpState::kRset);
    e = Send("MAIL FROM:<>\r\nRSET\r\n");
    if (!e.failed()) e = Take(&mail);
    if (!e.failed()) e = Take(&reset);
    if (!e.failed()) e = CheckQuiet(SmtpState::kRset);
  } else {
    e = Command("MAIL FROM:<>\r\n", SmtpState::kMail, &mail);
    if (!e.failed()) e = Command("RSET\r\n", SmtpState::kRset, &reset);
  }
  if (e.failed()) return e;
  if (mail.code == 530) {
    return {SmtpError::Kind::kReply, {}, mail, SmtpState::kMail};
  }
  if (reset.code != 250) {
    return {SmtpError::Kind::kReply, {}, reset, SmtpState::kRset};
  }
  return {};
}

SmtpError SmtpClient::Authenticate(const SignOnOptions& options) {
  // Credentials go in the clear only where the profile allows plain text,
  // which is to a loopback address alone.
  if (!tls_ && options.tls != TlsMode::kIfOffered) {
    return {SmtpError::Kind::kNoStartTls, {}, {}};
  }
  static const char* const kTokenMechs[] = {"OAUTHBEARER", "XOAUTH2"};
  static const char* const kPasswordMechs[] = {"SCRAM-SHA-256", "PLAIN",
                                               "LOGIN"};
  if (options.secret_is_token) {
    for (const char* m : kTokenMechs) {
      if (!caps_.auth.count(m)) continue;
      auth_mechanism_ = m;
      return SmtpAuth::Bearer(this, options, m);
    }
  } else {
    for (const char* m : kPasswordMechs) {
      if (!caps_.auth.count(m)) continue;
      auth_mechanism_ = m;
      return SmtpAuth::Sasl(this, options, m);
    }
  }
  return {SmtpError::Kind::kNoMechanism, {}, {}};
}

}  // namespace tavrin
