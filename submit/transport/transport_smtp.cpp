// SMTP submission through libcurl: one connection per run, TLS always
// verified, per-recipient results read from the server's replies.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "submit/transport/transport.h"

extern char** environ;

namespace tavrin {
namespace {

constexpr int kDefaultTimeout = 60;
constexpr int kDefaultMaxRecipients = 100;
constexpr std::size_t kMaxAddressLength = 254;
constexpr std::size_t kMaxReplyText = 400;
constexpr std::size_t kMaxSecretOutput = 64 * 1024;

// ---------------------------------------------------------------------------
// Small RAII pieces.

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A string that is wiped before its memory goes back to the allocator.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Assign(const char* data, std::size_t size) {
    Wipe();
    value_.reserve(size);  // one allocation: no stray copies on growth
    value_.append(data, size);
  }
  void Wipe() {
    if (!value_.empty()) explicit_bzero(value_.data(), value_.size());
    value_.clear();
  }
  const char* c_str() const { return value_.c_str(); }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------
// Addresses and URLs.

// An address goes into "MAIL FROM:<...>" or "RCPT TO:<...>" as it is, so
// anything that could end the command or start a new one is refused.
bool IsSafeAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressLength) return false;
  if (address.front() == '-') return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 &&
         IN6_IS_ADDR_LOOPBACK(&v6);
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

bool ParseUrl(const std::string& url, ParsedUrl* parsed) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(),
                                                             curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0)) {
    return false;
  }
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0)) return false;
  parsed->scheme = part;
  curl_free(part);
  if (curl_url_get(handle.get(), CURLUPART_HOST, &part, 0)) return false;
  parsed->host = part;
  curl_free(part);
  return !parsed->host.empty();
}

// Bare CR or LF may not reach the wire; the message is meant to have CR LF
// throughout already, so a copy is made only when it does not.
const std::string& WithCrLf(const std::string& message, std::string* copy) {
  bool clean = true;
  for (std::size_t i = 0; i < message.size() && clean; ++i) {
    if (message[i] == '\r') {
      clean = i + 1 < message.size() && message[i + 1] == '\n';
      ++i;
    } else if (message[i] == '\n') {
      clean = false;
    }
  }
  if (clean) return message;
  copy->reserve(message.size() + message.size() / 32);
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      copy->append("\r\n");
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else {
      copy->push_back(c);
    }
  }
  return *copy;
}

// ---------------------------------------------------------------------------
// The credential command.

// Reads the child's output until EOF or the deadline; keeps at most
// kMaxSecretOutput bytes in *buffer (sized by the caller) and drains the rest.
bool ReadUntilEof(int fd, std::chrono::steady_clock::time_point deadline,
                  std::vector<char>* buffer, std::size_t* used) {
  char sink[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char* into = sink;
    std::size_t room = sizeof sink;
    if (*used < buffer->size()) {
      into = buffer->data() + *used;
      room = buffer->size() - *used;
    }
    ssize_t n = read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if (into != sink) *used += static_cast<std::size_t>(n);
  }
}

// Waits for the child until the deadline; kills its process group after it.
// Returns the wait status, or -1 when it had to be killed.
int ReapChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Runs the user's own credential command from their profile through
// /bin/sh -c (stdin /dev/null, stderr passed through) and puts the first
// line of its output into *secret. The output never leaves this function in
// any other form; failures describe the command's exit, never its output.
MailFailure RunSecretCommand(const std::string& command, const char* key,
                             int timeout_seconds, Secret* secret) {
  std::string what = std::string("[SMTP] ") + key + " のコマンド";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {kMapFailure, what + "を起動できません。", FailureKind::kGeneral};
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a timeout can stop whatever the shell started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string shell = "/bin/sh", dash_c = "-c", text = command;
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.Reset();
  if (rc != 0) {
    return {kMapFailure, what + "を起動できません。", FailureKind::kGeneral};
  }

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::max(timeout_seconds, 1));
  std::vector<char> buffer(kMaxSecretOutput);
  std::size_t used = 0;
  bool finished = ReadUntilEof(read_end.get(), deadline, &buffer, &used);
  // After a timeout the child is stopped at once; after end of file it gets
  // what is left of the time to exit.
  int status =
      ReapChild(pid, finished ? deadline : std::chrono::steady_clock::now());
  std::size_t line = 0;
  while (line < used && buffer[line] != '\n') ++line;
  if (line > 0 && buffer[line - 1] == '\r') --line;
  if (finished && status >= 0 && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0 && line > 0) {
    secret->Assign(buffer.data(), line);
  }
  explicit_bzero(buffer.data(), buffer.size());
  if (!secret->empty()) return {};

  std::string why;
  if (!finished || status < 0) {
    why = "が " + std::to_string(std::max(timeout_seconds, 1)) +
          " 秒以内に終わりませんでした。";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    why = "が失敗しました (終了コード " + std::to_string(WEXITSTATUS(status)) +
          ")。";
  } else if (!WIFEXITED(status)) {
    why = "が異常終了しました。";
  } else {
    why = "が何も出力しませんでした。";
  }
  return {kMapLoginFail, what + why, FailureKind::kGeneral};
}

// ---------------------------------------------------------------------------
// The server's replies.

struct Reply {
  int code = 0;
  std::string text;  // printable ASCII only, lines joined by a space

  std::string Quoted() const {
    return std::to_string(code) + (text.empty() ? "" : " " + text);
  }
};

// Collects every reply of a transfer: libcurl hands each reply line of an
// SMTP conversation to the header callback, which is the only place where
// the answer to each RCPT is still visible.
class ReplyLog {
 public:
  void Clear() {
    replies_.clear();
    mark_ = 0;
    in_progress_ = false;
  }
  // Replies from here on answer the transaction's own commands; what came
  // before answered the connection set-up.
  void Mark() { mark_ = replies_.size(); }

  void AddLine(const char* data, std::size_t size) {
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    bool coded = line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) &&
                 IsDigit(line[2]) &&
                 (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!coded) return;
    if (!in_progress_) {
      replies_.push_back(Reply{std::stoi(std::string(line.substr(0, 3))), {}});
    }
    AppendText(&replies_.back().text, line.size() > 4 ? line.substr(4) : "");
    in_progress_ = line.size() > 3 && line[3] == '-';
  }

  // The replies since Mark().
  std::vector<Reply> Transaction() const {
    return {replies_.begin() + static_cast<std::ptrdiff_t>(mark_),
            replies_.end()};
  }
  const Reply* Last() const {
    return replies_.empty() ? nullptr : &replies_.back();
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Server text goes into Japanese descriptions; only printable ASCII is
  // kept so a hostile or broken server cannot inject control characters.
  static void AppendText(std::string* text, std::string_view more) {
    if (!more.empty() && !text->empty()) text->push_back(' ');
    for (unsigned char c : more) {
      if (text->size() >= kMaxReplyText) return;
      text->push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
  }

  std::vector<Reply> replies_;
  std::size_t mark_ = 0;
  bool in_progress_ = false;
};

FailureKind KindOfCode(int code) {
  return code >= 500 ? FailureKind::kPermanent : FailureKind::kTemporary;
}

// ---------------------------------------------------------------------------
// The transport.

struct TransactionResult {
  std::vector<RecipientRefusal> refused;
  std::vector<std::string> deferred;  // 452: try again in a new transaction
  std::size_t accepted = 0;
  std::string reply;    // the answer to the final ".", when accepted
  MailFailure failure;  // the transaction as a whole
};

class SmtpTransport : public Transport {
 public:
  explicit SmtpTransport(const MailProfile& profile) : profile_(profile) {
    timeout_ =
        profile.smtp_timeout > 0 ? profile.smtp_timeout : kDefaultTimeout;
    max_recipients_ =
        profile.smtp_max_recipients > 0
            ? static_cast<std::size_t>(profile.smtp_max_recipients)
            : kDefaultMaxRecipients;
  }

  MailFailure Open() override;
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  MailFailure Close() override;

 private:
  MailFailure CheckProfile(ParsedUrl* url);
  MailFailure SetCredentials();
  void SetCommonOptions(const ParsedUrl& url);
  CURLcode Perform();
  SendResult SendChecked(const Envelope& envelope, const std::string& message);
  TransactionResult Transaction(const std::string& from,
                                const std::vector<std::string>& recipients,
                                const std::string& body);
  void ReadReplies(const std::vector<std::string>& recipients, CURLcode rc,
                   TransactionResult* result);
  MailFailure Describe(CURLcode rc, const Reply* reply) const;
  std::string Server() const { return "サーバー " + host_ + " "; }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char*, size_t size, size_t count, void*);
  static size_t OnRead(char* into, size_t size, size_t count, void* self);
  static int OnPrereq(void* self, char*, char*, int, int);

  MailProfile profile_;
  int timeout_;
  std::size_t max_recipients_;
  std::string host_;
  CurlPtr curl_;
  ReplyLog replies_;
  char error_[CURL_ERROR_SIZE] = {};
  const std::string* body_ = nullptr;
  std::size_t body_offset_ = 0;
  bool body_done_ = false;
  // Set when a transaction ended in a timeout or a broken exchange: a late
  // reply may still be on the way, so the connection is not used again (no
  // QUIT on it, and the next message gets a fresh one).
  bool connection_broken_ = false;
};

size_t SmtpTransport::OnHeader(char* data, size_t size, size_t count,
                               void* self) {
  try {
    static_cast<SmtpTransport*>(self)->replies_.AddLine(data, size * count);
  } catch (const std::exception&) {
    return 0;  // makes libcurl fail the transfer instead of unwinding C code
  }
  return size * count;
}

size_t SmtpTransport::OnWrite(char*, size_t size, size_t count, void*) {
  return size * count;  // NOOP and QUIT answers are read from the replies
}

size_t SmtpTransport::OnRead(char* into, size_t size, size_t count,
                             void* self) {
  auto* t = static_cast<SmtpTransport*>(self);
  std::size_t left = t->body_->size() - t->body_offset_;
  std::size_t n = std::min(left, size * count);
  std::memcpy(into, t->body_->data() + t->body_offset_, n);
  t->body_offset_ += n;
  // libcurl stops asking once it has the announced size, so the body is done
  // when its last octet is handed over, not only at a read of nothing.
  if (t->body_offset_ == t->body_->size()) t->body_done_ = true;
  return n;
}

int SmtpTransport::OnPrereq(void* self, char*, char*, int, int) {
  static_cast<SmtpTransport*>(self)->replies_.Mark();
  return CURL_PREREQFUNC_OK;
}

MailFailure SmtpTransport::CheckProfile(ParsedUrl* url) {
  const MailFailure bad = {kMapFailure, "", FailureKind::kGeneral};
  if (profile_.smtp_url.empty()) {
    MailFailure f = bad;
    f.description = "メールプロファイルの [SMTP] url が設定されていません。";
    return f;
  }
  if (!ParseUrl(profile_.smtp_url, url) ||
      (url->scheme != "smtp" && url->scheme != "smtps")) {
    MailFailure f = bad;
    f.description = "[SMTP] url \"" + profile_.smtp_url +
                    "\" は smtp://ホスト:587 または smtps://ホスト:465 の形で"
                    "指定してください。";
    return f;
  }
  host_ = url->host;
  if (url->scheme == "smtp" && profile_.smtp_allow_plaintext &&
      !IsLoopbackHost(url->host)) {
    MailFailure f = bad;
    f.description =
        "暗号化なしの送信 (allow_plaintext=1) はループバック"
        "アドレスのサーバーにだけ使えます: " +
        host_;
    return f;
  }
  if (!profile_.smtp_ca_file.empty() &&
      access(profile_.smtp_ca_file.c_str(), R_OK) != 0) {
    MailFailure f = bad;
    f.description =
        "[SMTP] ca_file \"" + profile_.smtp_ca_file + "\" を読めません。";
    return f;
  }
  return {};
}

void SmtpTransport::SetCommonOptions(const ParsedUrl& url) {
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_URL, profile_.smtp_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  bool plain_ok = url.scheme == "smtp" && profile_.smtp_allow_plaintext;
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   plain_ok ? static_cast<long>(CURLUSESSL_TRY)
                            : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!profile_.smtp_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, profile_.smtp_ca_file.c_str());
  }
  long timeout = timeout_;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
#ifdef CURLOPT_MAIL_RCPT_ALLOWFAILS
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &SmtpTransport::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &SmtpTransport::OnWrite);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &SmtpTransport::OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &SmtpTransport::OnPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  if (!profile_.smtp_user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, profile_.smtp_user.c_str());
  }
}

// libcurl copies string options, so the secret is wiped from our memory as
// soon as it has been handed over; a reconnect reuses libcurl's copy.
MailFailure SmtpTransport::SetCredentials() {
  Secret secret;
  if (!profile_.smtp_oauth2_token_command.empty()) {
    MailFailure f = RunSecretCommand(profile_.smtp_oauth2_token_command,
                                     "oauth2_token_command", timeout_, &secret);
    if (f.failed()) return f;
    curl_easy_setopt(curl_.get(), CURLOPT_XOAUTH2_BEARER, secret.c_str());
  } else if (!profile_.smtp_password_command.empty()) {
    MailFailure f = RunSecretCommand(profile_.smtp_password_command,
                                     "password_command", timeout_, &secret);
    if (f.failed()) return f;
    curl_easy_setopt(curl_.get(), CURLOPT_PASSWORD, secret.c_str());
  }
  return {};
}

CURLcode SmtpTransport::Perform() {
  replies_.Clear();
  error_[0] = '\0';
  return curl_easy_perform(curl_.get());
}

MailFailure SmtpTransport::Open() {
  try {
    InitCurlOnce();
    curl_.reset();
    ParsedUrl url;
    MailFailure f = CheckProfile(&url);
    if (f.failed()) return f;
    curl_.reset(curl_easy_init());
    if (!curl_) {
      return {kMapInsufficientMemory, "SMTP の接続を準備できません。",
              FailureKind::kGeneral};
    }
    SetCommonOptions(url);
    f = SetCredentials();
    if (!f.failed()) {
      // A NOOP makes libcurl connect, negotiate TLS and authenticate now,
      // and keep the connection for the messages that follow.
      curl_easy_setopt(curl_.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
      CURLcode rc = Perform();
      if (rc != CURLE_OK) f = Describe(rc, replies_.Last());
    }
    if (f.failed()) curl_.reset();
    return f;
  } catch (const std::bad_alloc&) {
    curl_.reset();
    return {kMapInsufficientMemory, "メモリが足りません。",
            FailureKind::kGeneral};
  }
}

MailFailure SmtpTransport::Describe(CURLcode rc, const Reply* reply) const {
  if (reply && reply->code >= 400 && rc != CURLE_OPERATION_TIMEDOUT) {
    std::string what = rc == CURLE_LOGIN_DENIED ? "にログインできませんでした"
                                                : "に拒否されました";
    return {reply->code, Server() + what + ": " + reply->Quoted(),
            KindOfCode(reply->code)};
  }
  std::string detail = error_[0] ? error_ : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {kMapNetworkFailure, Server() + "が見つかりません。",
              FailureKind::kTemporary};
    case CURLE_COULDNT_CONNECT:
      return {kMapNetworkFailure, Server() + "に接続できません。",
              FailureKind::kTemporary};
    case CURLE_OPERATION_TIMEDOUT:
      return {kMapNetworkFailure,
              Server() + "が " + std::to_string(timeout_) +
                  " 秒以内に応答しませんでした。",
              FailureKind::kTemporary};
    case CURLE_USE_SSL_FAILED:
      return {kMapNetworkFailure,
              Server() +
                  "は STARTTLS に対応していないため、暗号化なしでは"
                  "送信しません。",
              FailureKind::kGeneral};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {kMapNetworkFailure,
              Server() + "の証明書を確認できませんでした (" + detail + ")。",
              FailureKind::kGeneral};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return {kMapNetworkFailure,
              Server() + "との TLS 接続に失敗しました (" + detail + ")。",
              FailureKind::kGeneral};
    case CURLE_LOGIN_DENIED:
      return {kMapLoginFail, Server() + "にログインできませんでした。",
              FailureKind::kGeneral};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return {kMapNetworkFailure, Server() + "との接続が切れました。",
              FailureKind::kTemporary};
    default:
      return {kMapFailure,
              Server() + "との通信に失敗しました (" +
                  std::string(curl_easy_strerror(rc)) + ")。",
              FailureKind::kGeneral};
  }
}

SendResult SmtpTransport::Send(const Envelope& envelope,
                               const std::string& message) {
  try {
    return SendChecked(envelope, message);
  } catch (const std::bad_alloc&) {
    return {
        {kMapInsufficientMemory, "メモリが足りません。", FailureKind::kGeneral},
        {}};
  }
}

SendResult SmtpTransport::SendChecked(const Envelope& envelope,
                                      const std::string& message) {
  SendResult result;
  if (!curl_) {
    result.failure = {kMapInvalidSession, "SMTP の接続が開かれていません。",
                      FailureKind::kGeneral};
    return result;
  }
  if (envelope.recipients.empty()) {
    result.failure = {kMapNoRecipients, "宛先がありません。",
                      FailureKind::kRecipient};
    return result;
  }
  if (!envelope.from.empty() && !IsSafeAddress(envelope.from)) {
    result.failure = {kMapFailure,
                      "差出人のアドレスが正しくありません: " + envelope.from,
                      FailureKind::kGeneral};
    return result;
  }
  for (const std::string& to : envelope.recipients) {
    if (IsSafeAddress(to)) continue;
    MailFailure bad = {kMapInvalidRecipient,
                       "宛先のアドレスが正しくありません: " + to,
                       FailureKind::kRecipient};
    result.refused.push_back({to, bad});
    result.failure = bad;
  }
  if (result.failure.failed()) return result;

  std::string copy;
  const std::string& body = WithCrLf(message, &copy);
  std::vector<std::string> pending = envelope.recipients;
  std::size_t delivered = 0;
  while (!pending.empty()) {
    std::size_t n = std::min(pending.size(), max_recipients_);
    std::vector<std::string> batch(pending.begin(), pending.begin() + n);
    pending.erase(pending.begin(), pending.begin() + n);
    TransactionResult t = Transaction(envelope.from, batch, body);
    result.refused.insert(result.refused.end(), t.refused.begin(),
                          t.refused.end());
    if (t.failure.failed()) {
      if (delivered > 0) {
        // Some recipients already have it: say who does not.
        t.failure.description +=
            " (" + std::to_string(delivered) + " 件の宛先には送信済みです)";
        for (auto& to : t.deferred) result.refused.push_back({to, t.failure});
        for (auto& to : batch) {
          bool listed = std::any_of(
              result.refused.begin(), result.refused.end(),
              [&](const RecipientRefusal& r) { return r.address == to; });
          if (!listed) result.refused.push_back({to, t.failure});
        }
        for (auto& to : pending) result.refused.push_back({to, t.failure});
      }
      result.failure = t.failure;
      return result;
    }
    delivered += t.accepted;
    if (!t.reply.empty()) result.reply = t.reply;
    pending.insert(pending.begin(), t.deferred.begin(), t.deferred.end());
  }
  if (!result.refused.empty()) {
    const RecipientRefusal* first = &result.refused.front();
    for (const auto& r : result.refused) {
      if (r.failure.kind == FailureKind::kRecipient) {
        first = &r;
        break;
      }
    }
    std::string text = Server() + "が次の宛先を受け付けませんでした:";
    for (const auto& r : result.refused) {
      text += " " + r.address + " (" + r.failure.description + ")";
    }
    result.failure = {first->failure.number, text, first->failure.kind};
  }
  return result;
}

TransactionResult SmtpTransport::Transaction(
    const std::string& from, const std::vector<std::string>& recipients,
    const std::string& body) {
  SlistPtr list;
  for (const std::string& to : recipients) {
    curl_slist* grown = curl_slist_append(list.get(), to.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  }
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.empty() ? nullptr : from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  body_ = &body;

  CURLcode rc = CURLE_OK;
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, connection_broken_ ? 1L : 0L);
  connection_broken_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    body_offset_ = 0;
    body_done_ = false;
    rc = Perform();
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    std::vector<Reply> got = replies_.Transaction();
    // A kept connection that the server had closed while idle fails before
    // it answers the first command (or answers it with 421): nothing was
    // sent, so one fresh connection is tried. libcurl usually notices the
    // closed connection itself and reconnects within the transfer.
    bool lost = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                rc == CURLE_GOT_NOTHING;
    bool stale =
        rc != CURLE_OK && connects == 0 && !body_done_ &&
        ((lost && got.empty()) || (got.size() == 1 && got[0].code == 421));
    if (!stale || attempt == 1) break;
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 0L);
  connection_broken_ = rc == CURLE_OPERATION_TIMEDOUT ||
                       rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                       rc == CURLE_GOT_NOTHING ||
                       rc == CURLE_WEIRD_SERVER_REPLY;
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  body_ = nullptr;

  TransactionResult result;
  ReadReplies(recipients, rc, &result);
  return result;
}

// Matches the replies of one transaction to its commands: MAIL, one RCPT per
// recipient in order, DATA, then the answer to the final ".".
void SmtpTransport::ReadReplies(const std::vector<std::string>& recipients,
                                CURLcode rc, TransactionResult* result) {
  std::vector<Reply> got = replies_.Transaction();
  const std::size_t n = recipients.size();
  if (got.empty() || got[0].code >= 400) {
    result->failure = Describe(rc, got.empty() ? replies_.Last() : &got[0]);
    return;
  }
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < n && i + 1 < got.size(); ++i) {
    const Reply& r = got[i + 1];
    if (r.code / 100 == 2) {
      accepted.push_back(recipients[i]);
    } else if (r.code == 452) {
      result->deferred.push_back(recipients[i]);
    } else {
      FailureKind kind =
          r.code >= 500 ? FailureKind::kRecipient : FailureKind::kTemporary;
      result->refused.push_back({recipients[i], {r.code, r.Quoted(), kind}});
    }
  }
  bool all_answered = got.size() >= n + 1;
  if (all_answered && accepted.empty()) {
    // Nothing to deliver; a 452 that made no progress is a refusal too.
    for (const auto& to : result->deferred) {
      result->refused.push_back(
          {to, {452, "452 (宛先が多すぎます)", FailureKind::kTemporary}});
    }
    result->deferred.clear();
    return;
  }
  if (rc == CURLE_OK) {
    result->accepted = accepted.size();
    if (got.size() > n + 2) result->reply = got[n + 2].Quoted();
    return;
  }
  const Reply* data = got.size() > n + 1 ? &got[n + 1] : nullptr;
  const Reply* done = got.size() > n + 2 ? &got[n + 2] : nullptr;
  if (data && data->code == 354 && !done && body_done_ &&
      rc != CURLE_SEND_ERROR) {
    result->failure = {kMapNetworkFailure,
                       Server() +
                           "からメッセージ受信の応答がありませんでした。"
                           "メッセージが届いたかどうかは不明です (サーバーが"
                           "受け取っている可能性があります)。送り直す前に"
                           "宛先に届いているか確かめてください。",
                       FailureKind::kTemporary};
    return;
  }
  const Reply* last = done ? done : data;
  result->failure = Describe(rc, last ? last : replies_.Last());
}

MailFailure SmtpTransport::Close() {
  if (!curl_) return {};
  MailFailure failure;
  curl_socket_t sock = CURL_SOCKET_BAD;
  curl_easy_getinfo(curl_.get(), CURLINFO_ACTIVESOCKET, &sock);
  char byte;
  // An idle connection has nothing to read; anything there (end of file, a
  // 421, a TLS close) means the server has already ended it, and a QUIT
  // would only make libcurl connect again to say goodbye.
  bool alive = !connection_broken_ && sock != CURL_SOCKET_BAD &&
               recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
  if (alive) {
    curl_easy_setopt(curl_.get(), CURLOPT_CUSTOMREQUEST, "QUIT");
    CURLcode rc = Perform();
    if (rc != CURLE_OK) {
      failure = Describe(rc, replies_.Last());
      failure.kind = FailureKind::kGeneral;
    }
  }
  // libcurl says QUIT again when the handle is cleaned up, even on a
  // connection the server has closed; the session is over either way, so the
  // socket is shut (not closed: libcurl still owns it) and nothing more is
  // sent.
  if (sock != CURL_SOCKET_BAD) shutdown(sock, SHUT_RDWR);
  curl_.reset();
  return failure;
}

}  // namespace

std::unique_ptr<Transport> MakeSmtpTransport(const MailProfile& profile) {
  return std::make_unique<SmtpTransport>(profile);
}

}  // namespace tavrin
