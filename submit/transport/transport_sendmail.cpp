// The sendmail transport: hands each message to a sendmail-compatible
// program (program -oi -f FROM -- RCPT...) with no shell in between, and
// reads the outcome from its exit status and the first line of its standard
// error. The program's standard input is an unlinked temporary file that
// already holds the whole message, so nothing that happens to this process
// afterwards (a signal, a timeout) can hand it a cut message: end of input
// means "end of message" to a sendmail program.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/glossary.h"
#include "common/printable.h"
#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "submit/transport/sendmail_program.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 60;
// How much of the program's standard error is kept; the rest is read and
// dropped so that a chatty program never blocks on a full pipe.
constexpr std::size_t kStderrKept = 4096;
// The sysexits.h statuses a sendmail program reports.
constexpr int kExNoUser = 67;
constexpr int kExNoHost = 68;
constexpr int kExUnavailable = 69;
constexpr int kExIoErr = 74;
constexpr int kExTempFail = 75;

// The first line of text, without surrounding white space.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const char* space = " \t\r\v\f";
  std::string::size_type begin = line.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  return line.substr(begin, line.find_last_not_of(space) - begin + 1);
}

// Envelope addresses were checked before they got here; this is the last
// guard before they become arguments: nothing the program could take for an
// option, no white space or control character, one local part and domain.
bool IsSafeArgument(const std::string& address) {
  if (address.empty() || address.size() > 320 || address[0] == '-') {
    return false;
  }
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',') {
      return false;
    }
  }
  std::string::size_type at = address.rfind('@');
  return at != std::string::npos && at > 0 && at + 1 < address.size();
}

// An address as it may be shown in a message: control characters as "?".
std::string Shown(const std::string& text) { return Printable(text, 200); }

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev
                : "シグナル " + std::to_string(sig);
}

class SendmailTransport : public Transport {
 public:
  explicit SendmailTransport(const SendmailOptions& options)
      : program_(options.program.empty() ? "/usr/sbin/sendmail"
                                         : options.program),
        timeout_seconds_(options.timeout > 0 ? options.timeout
                                             : kDefaultTimeoutSeconds) {}

  MailFailure Open() override;
  MailFailure CheckRecipient(const std::string& addr_spec) const override;
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  // The message goes into the program's input file piece by piece, never
  // joined into one string first.
  SendResult SendText(const Envelope& envelope,
                      const MessageText& message) override;
  void SendQueuedText(const Envelope& envelope, const MessageText& message,
                      SendDone done) override {
    done(SendText(envelope, message));
  }
  MailFailure Close() override { return MailFailure(); }

 private:
  MailFailure CheckEnvelope(const Envelope& envelope) const;
  std::vector<std::string> Head(const Envelope& envelope) const;
  std::vector<std::vector<std::string>> Runs(const Envelope& envelope) const;
  SendResult SendAll(const Envelope& envelope, const MessageFile& file) const;
  MailFailure RunOnce(const std::vector<std::string>& args,
                      const MessageFile& file, const std::string& from) const;
  MailFailure Outcome(const Subprocess& child, const std::string& said,
                      bool read_whole) const;
  MailFailure NotSent(const std::string& why, FailureKind kind) const;

  std::string program_;
  int timeout_seconds_;
};

MailFailure SendmailTransport::Open() {
  struct stat st;
  std::string why;
  if (::stat(program_.c_str(), &st) != 0) {
    why = std::string("見つかりません (") + glossary::SystemErrorText(errno) +
          ")";
  } else if (!S_ISREG(st.st_mode)) {
    why = "普通のファイルではありません";
  } else if (::access(program_.c_str(), X_OK) != 0) {
    why = std::string("実行できません (") + glossary::SystemErrorText(errno) +
          ")";
  } else {
    why = NotRunnable(program_);
  }
  if (why.empty()) return MailFailure();
  return {mail_control_error::kLoginFail,
          "送信プログラム " + program_ + " が" + why +
              "。mailprofile.ini の [Sendmail] program= に sendmail "
              "互換のプログラムを書いてください。",
          FailureKind::kGeneral};
}

// An address starting with "-" stays refused although "--" comes before the
// recipients: not every sendmail-compatible program honours "--" (sSMTP
// scans every argument for options, so "-C..." would name its configuration
// file), and such an address is legal but never seen in practice.
MailFailure SendmailTransport::CheckRecipient(
    const std::string& addr_spec) const {
  if (IsSafeArgument(addr_spec)) return MailFailure();
  return {mail_control_error::kInvalidRecipient,
          "宛先 " + Shown(addr_spec) +
              " は送信プログラムに渡せない形です (先頭が「-」など)。",
          FailureKind::kRecipient};
}

MailFailure SendmailTransport::CheckEnvelope(const Envelope& envelope) const {
  if (!envelope.default_sender && !IsSafeArgument(envelope.from)) {
    return {mail_control_error::kFailure,
            "差出人 " + Shown(envelope.from) +
                " は送信プログラムに渡せません。mailprofile.ini の [Mail] "
                "from= を確かめてください。",
            FailureKind::kPermanent};
  }
  if (envelope.recipients.empty()) {
    return {mail_control_error::kNoRecipients, "宛先がありません。",
            FailureKind::kPermanent};
  }
  for (const std::string& rcpt : envelope.recipients) {
    if (!IsSafeArgument(rcpt)) {
      return {mail_control_error::kInvalidRecipient,
              "宛先 " + Shown(rcpt) +
                  " は送信プログラムに渡せない形です。メールは送っていません。",
              FailureKind::kPermanent};
    }
  }
  return MailFailure();
}

// program -oi [-f FROM] --, before the recipients. -oi: a line holding only
// "." is text, not the end of the message. Without a sender in the profile
// no -f is given, so the program uses its own (a local MTA qualifies the
// login name with its own domain, which the host name may not be). No -t:
// the recipients are the arguments, never the message's headers.
std::vector<std::string> SendmailTransport::Head(
    const Envelope& envelope) const {
  if (envelope.default_sender) return {program_, "-oi", "--"};
  return {program_, "-oi", "-f", envelope.from, "--"};
}

// The argument lists of the program's runs: all recipients in one run
// where they fit, else as many runs as the argument limit needs.
std::vector<std::vector<std::string>> SendmailTransport::Runs(
    const Envelope& envelope) const {
  const std::vector<std::string> head = Head(envelope);
  std::size_t head_size = sizeof(char*);  // the closing null pointer
  for (const std::string& a : head) head_size += a.size() + 1 + sizeof(char*);
  const std::size_t budget = ArgumentBudget();
  std::vector<std::vector<std::string>> runs;
  std::size_t used = 0;
  for (const std::string& rcpt : envelope.recipients) {
    const std::size_t cost = rcpt.size() + 1 + sizeof(char*);
    if (runs.empty() ||
        (used + cost > budget && runs.back().size() > head.size())) {
      runs.push_back(head);
      used = head_size;
    }
    runs.back().push_back(rcpt);
    used += cost;
  }
  return runs;
}

// Each run's outcome is its own recipients' outcome: a split send whose
// later runs fail for now leaves exactly those runs' recipients waiting.
SendResult SendmailTransport::SendAll(const Envelope& envelope,
                                      const MessageFile& file) const {
  const std::vector<std::vector<std::string>> runs = Runs(envelope);
  const std::size_t head = Head(envelope).size();
  SendResult result;
  result.recipients.reserve(envelope.recipients.size());
  std::size_t failed = 0;
  std::string first_failed_rcpt;
  for (const std::vector<std::string>& args : runs) {
    MailFailure f = RunOnce(args, file, envelope.from);
    const std::int64_t now = NowSeconds();
    const RecipientStatus status =
        f.failed() ? StatusFor(f) : RecipientStatus::kDelivered;
    for (std::size_t i = head; i < args.size(); ++i) {
      result.recipients.push_back(
          {args[i], status, f, f.failed() ? std::string() : "accepted", now});
    }
    if (!f.failed()) continue;
    failed += args.size() - head;
    if (!result.failure.failed()) {
      result.failure = std::move(f);
      first_failed_rcpt = args[head];
    }
  }
  if (runs.size() > 1 && result.failure.failed()) {
    result.failure.description +=
        " (宛先 " + std::to_string(envelope.recipients.size()) + " 件を " +
        std::to_string(runs.size()) + " 回に分けて渡し、そのうち " +
        std::to_string(failed) + " 件 (最初は " + Shown(first_failed_rcpt) +
        ") に送れませんでした。)";
  }
  return result;
}

MailFailure SendmailTransport::RunOnce(const std::vector<std::string>& args,
                                       const MessageFile& file,
                                       const std::string& from) const {
  UniqueFd input(file.OpenForReading());
  if (!input.valid()) {
    return NotSent(std::string("のためのメールの一時ファイルを開けません (") +
                       glossary::SystemErrorText(errno) + ")",
                   FailureKind::kTemporary);
  }
  std::string errors(kStderrKept, '\0');
  OutputBuffer error_output{errors.data(), errors.size()};
  ChildSpec spec;
  spec.argv = args;
  spec.stdin_fd = input.get();
  spec.err = &error_output;
  Subprocess child;
  if (int error = child.Start(spec)) {
    return NotSent(std::string("を起動できません (") +
                       glossary::SystemErrorText(error) + ")",
                   FailureKind::kPermanent);
  }
  if (!child.Wait(Clock::now() + std::chrono::seconds(timeout_seconds_))) {
    // The program had the whole message and its group has been ended: it
    // may have handed it on before that.
    return {mail_control_error::kFailure,
            "送信プログラム " + program_ + " が " +
                std::to_string(timeout_seconds_) +
                " 秒以内に応答しなかったので止めました。メールは送られた"
                "可能性があります。",
            FailureKind::kTemporary};
  }
  errors.resize(error_output.used);
  // The program reads the file through the same open description, so its
  // offset says how far it read.
  const off_t read_to = ::lseek(input.get(), 0, SEEK_CUR);
  MailFailure outcome =
      Outcome(child, FirstLine(errors), read_to >= file.size());
  if (outcome.failed() && outcome.kind != FailureKind::kTemporary) {
    // A refused sender is told on any line (msmtp: "envelope from address
    // ... not accepted", or the server's "Sender address rejected" after a
    // line about the recipient).
    const std::string said = SenderRefusalLine(errors);
    if (!said.empty()) {
      return SenderRefused(from, said, outcome.number);
    }
  }
  return outcome;
}

MailFailure SendmailTransport::NotSent(const std::string& why,
                                       FailureKind kind) const {
  return {
      mail_control_error::kFailure,
      "送信プログラム " + program_ + " " + why + "。メールは送っていません。",
      kind};
}

// The exit status by sysexits.h: a refused recipient (67), temporary
// conditions (68 no host, 69 unavailable, 74 I/O error, 75), anything
// else a hard failure.
FailureKind KindOfExit(int code) {
  switch (code) {
    case kExNoUser:
      return FailureKind::kRecipient;
    case kExNoHost:
    case kExUnavailable:
    case kExIoErr:
    case kExTempFail:
      return FailureKind::kTemporary;
    default:
      return FailureKind::kPermanent;
  }
}

MailFailure SendmailTransport::Outcome(const Subprocess& child,
                                       const std::string& said,
                                       bool read_whole) const {
  const int status = child.status();
  if (status >= 0 && WIFSIGNALED(status)) {
    return {mail_control_error::kFailure,
            "送信プログラム " + program_ + " が " +
                SignalName(WTERMSIG(status)) +
                " で終わりました。メールは送られた可能性があります。",
            FailureKind::kTemporary};
  }
  if (status < 0 || !WIFEXITED(status)) {
    return {mail_control_error::kFailure,
            "送信プログラム " + program_ +
                " の終了状態が分かりません。メールは送られた可能性があります。",
            FailureKind::kTemporary};
  }
  const int code = WEXITSTATUS(status);
  if (code != 0) {
    return {code,
            said.empty() ? "送信プログラム " + program_ + " が終了コード " +
                               std::to_string(code) + " で終わりました。"
                         : said,
            KindOfExit(code)};
  }
  if (!read_whole) {
    return {mail_control_error::kFailure,
            "送信プログラム " + program_ +
                " がメールを最後まで読まずに終わりました。メールは送られて"
                "いない可能性があります。" +
                (said.empty() ? "" : " " + said),
            FailureKind::kPermanent};
  }
  return MailFailure();
}

SendResult SendmailTransport::Send(const Envelope& envelope,
                                   const std::string& message) {
  return SendText(envelope, MessageString(message));
}

SendResult SendmailTransport::SendText(const Envelope& envelope,
                                       const MessageText& message) {
  MailFailure bad = CheckEnvelope(envelope);
  if (bad.failed()) return WholeFailure(envelope, std::move(bad));
  try {
    MessageFile file;
    bool from_message = false;
    if (int error = file.Write(message, &from_message)) {
      const std::string why =
          from_message ? "に渡すメールを読めません ("
                       : "のためのメールの一時ファイルを書けません (";
      return WholeFailure(envelope,
                          NotSent(why + glossary::SystemErrorText(error) + ")",
                                  FailureKind::kTemporary));
    }
    return SendAll(envelope, file);
  } catch (const std::bad_alloc&) {
    return WholeFailure(envelope,
                        {mail_control_error::kInsufficientMemory,
                         "メモリが足りないため、メールを送信プログラムに渡せま"
                         "せん。",
                         FailureKind::kTemporary});
  }
}

}  // namespace

std::unique_ptr<Transport> MakeSendmailTransport(
    const SendmailOptions& options) {
  return std::make_unique<SendmailTransport>(options);
}

}  // namespace tavrin
