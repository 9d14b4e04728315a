// Fuzzes the SMTP transport from the server's side, over a real loopback
// connection: after two bytes of settings (PIPELINING, CHUNKING, how many
// messages, recipients, the transaction limit, look-ahead), the input is a
// script of what a server does with each command it reads: the right reply,
// a refusal, a reply of the wrong class, none, two, a reply in two pieces
// or late, or a closed connection. The server parses the client's bytes as
// a real server does and keeps what it received and answered.
//
// The oracle: every recipient the transport reports delivered (as the
// queue reads its result) got a 2xx to the end of its data, sent after the
// whole body of its message had been received, in a transaction where its
// RCPT got a 2xx; each reply taken as the one in its command's place among
// the server's replies (RFC 2920 order), which is all a client can go by.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "submit/queue/queueing_transport.h"
#include "submit/smtp/client.h"
#include "submit/transport/transport.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

// Long enough for a loopback peer that has something to say; a client
// silent for this long waits for a reply that will not come, and the
// server hangs up rather than let it time out.
constexpr int kIdleMs = 25;

// Replies of a class the command does not expect.
const char* const kOdd[] = {"250 2.0.0 OK",     "354 go ahead",   "221 bye",
                            "334 VXNlcm5hbWU6", "452 4.5.3 full", "220 hi"};

class Script {
 public:
  explicit Script(std::string_view bytes) : bytes_(bytes) {}
  uint8_t Next() {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<uint8_t>(bytes_[at_++]);
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct SentReply {
  int reply_class;
  std::size_t sent_at;  // octets received from the client when it went
};

// A body the server received whole, and what it knew of its transaction.
struct Received {
  std::size_t connection;
  // Each RCPT of the transaction with its place among the commands: the
  // client can only go by the reply in that place.
  std::map<std::string, std::size_t> recipients;
  std::string data;  // as transferred (stuffed after DATA)
  bool chunked;      // BDAT, not DATA
  std::size_t slot;  // the end of data's place in order
  std::size_t end;   // octets received through that end
};

struct ServerLog {
  std::vector<std::vector<SentReply>> replies;  // per connection
  std::vector<Received> bodies;
  // A reply too many went out in the same write as a right one. Pipelined,
  // the client cannot tell it from the right one when it is not there to
  // see yet (RFC 2920 matches replies by order alone): such a server can
  // make any reply answer any command, as it can accept and drop a message.
  // The oracle holds the client to what it can tell, so it is not applied
  // after such a lie.
  bool lied = false;
};

class Session {
 public:
  Session(int fd, Script* script, ServerLog* log, bool pipelining,
          bool chunking)
      : fd_(fd),
        script_(script),
        log_(log),
        pipelining_(pipelining),
        chunking_(chunking),
        connection_(log->replies.size()) {
    log_->replies.emplace_back();
  }

  void Run() {
    if (Answer("220 fuzz ESMTP") < 0) return;
    std::string line;
    while (ReadLine(&line)) {
      const std::size_t slot = commands_++;
      std::string verb = line.substr(0, line.find_first_of(" :"));
      for (char& c : verb) c = static_cast<char>(std::toupper(c));
      if (!Command(verb, line, slot)) return;
    }
  }

 private:
  bool Command(const std::string& verb, const std::string& line,
               std::size_t slot) {
    if (verb == "EHLO") {
      std::string caps = "250-fuzz\r\n250-8BITMIME\r\n";
      if (pipelining_) caps += "250-PIPELINING\r\n";
      if (chunking_) caps += "250-CHUNKING\r\n";
      return Answer(caps + "250 SMTPUTF8") >= 0;
    }
    if (verb == "MAIL" || verb == "RSET") {
      recipients_.clear();
      return Answer("250 2.1.0 OK") >= 0;
    }
    if (verb == "RCPT") {
      std::size_t open = line.find('<'), close = line.find('>');
      if (open != std::string::npos && close > open) {
        recipients_.emplace(line.substr(open + 1, close - open - 1), slot);
      }
      return Answer("250 2.1.5 OK") >= 0;
    }
    if (verb == "DATA") {
      int got = Answer("354 go ahead");
      if (got != 3) return got >= 0;
      return Body();
    }
    if (verb == "BDAT") return Bdat(line, slot);
    if (verb == "QUIT") {
      Answer("221 bye");
      return false;
    }
    return Answer("500 5.5.2 what") >= 0;
  }

  // The data after a 354, up to the line that is a lone ".".
  bool Body() {
    std::string data, line;
    for (;;) {
      if (!ReadLine(&line)) return false;
      if (line == ".") break;
      data += line + "\r\n";
    }
    Record(std::move(data), commands_++, false);
    return Answer("250 2.0.0 queued") >= 0;
  }

  bool Bdat(const std::string& line, std::size_t slot) {
    std::size_t size = 0;
    std::size_t at = 5;
    while (at < line.size() && std::isdigit(line[at])) {
      size = size * 10 + static_cast<std::size_t>(line[at++] - '0');
      if (size > (1u << 24)) return false;
    }
    std::string chunk;
    if (!ReadExactly(size, &chunk)) return false;
    chunks_ += chunk;
    if (line.find("LAST") == std::string::npos) {
      return Answer("250 2.0.0 chunk") >= 0;
    }
    Record(std::move(chunks_), slot, true);
    chunks_.clear();
    return Answer("250 2.0.0 queued") >= 0;
  }

  void Record(std::string data, std::size_t slot, bool chunked) {
    log_->bodies.push_back(
        {connection_, recipients_, std::move(data), chunked, slot, consumed_});
    recipients_.clear();
  }

  // Sends what the script says for a command whose right reply is normal;
  // the class of the first reply sent, 0 for none, -1 once closed.
  int Answer(const std::string& normal) {
    const uint8_t b = script_->Next();
    const std::string odd = kOdd[(b >> 4) % 6];
    switch (b % 16) {
      case 8:
        return Reply("451 4.3.0 later") ? 4 : -1;
      case 9:
        return Reply("550 5.1.1 no") ? 5 : -1;
      case 10:
        return Reply(odd) ? odd[0] - '0' : -1;
      case 11:
        return 0;
      case 12:
        // In one write, as a server that means both would send them: a
        // client can tell a reply too many only when it is there to see.
        return Reply(normal, false, odd) ? normal[0] - '0' : -1;
      case 13:
        return -1;
      case 14:
        std::this_thread::sleep_for(std::chrono::milliseconds(b >> 5));
        break;
      case 15:
        return Reply(normal, true) ? normal[0] - '0' : -1;
    }
    return Reply(normal) ? normal[0] - '0' : -1;
  }

  // Sends text, and then extra when there is one, as replies of their own.
  bool Reply(const std::string& text, bool split = false,
             const std::string& extra = {}) {
    Drain();
    log_->replies[connection_].push_back({text[0] - '0', received_});
    std::string bytes = text + "\r\n";
    if (!extra.empty()) {
      log_->lied = true;
      log_->replies[connection_].push_back({extra[0] - '0', received_});
      bytes += extra + "\r\n";
    }
    std::size_t half = split ? bytes.size() / 2 : bytes.size();
    if (!SendAll(bytes.substr(0, half))) return false;
    if (half == bytes.size()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return SendAll(bytes.substr(half));
  }

  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Takes in all the client has sent so far, so that what a reply is
  // recorded to have come after is what the client had written (on
  // loopback its bytes are here as soon as they are written).
  void Drain() {
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      received_ += static_cast<std::size_t>(n);
    }
  }

  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kIdleMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    received_ += static_cast<std::size_t>(n);
    return true;
  }

  bool ReadLine(std::string* line) {
    std::size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
      if (buffer_.size() > 100000 || !Fill()) return false;
    }
    *line = buffer_.substr(0, lf);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    buffer_.erase(0, lf + 1);
    consumed_ += lf + 1;
    return true;
  }

  bool ReadExactly(std::size_t size, std::string* out) {
    while (buffer_.size() < size) {
      if (!Fill()) return false;
    }
    *out = buffer_.substr(0, size);
    buffer_.erase(0, size);
    consumed_ += size;
    return true;
  }

  int fd_;
  Script* script_;
  ServerLog* log_;
  bool pipelining_, chunking_;
  std::size_t connection_;
  std::string buffer_;
  std::size_t received_ = 0, consumed_ = 0;
  std::size_t commands_ = 1;  // the greeting answers "slot" 0
  std::map<std::string, std::size_t> recipients_;
  std::string chunks_;
};

// A listener on 127.0.0.1 for the whole run.
int Listener(int* port) {
  static int fd = -1, bound = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    FUZZ_CHECK(listen(fd, 8) == 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  *port = bound;
  return fd;
}

// Serves every connection the client makes until *done.
void Serve(int listener, std::string_view script_bytes, bool pipelining,
           bool chunking, const std::atomic<bool>* done, ServerLog* log) {
  Script script(script_bytes);
  while (!done->load()) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each reply goes at once: Nagle's wait for the client's delayed ACK
    // would outlast kIdleMs.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session(fd, &script, log, pipelining, chunking).Run();
    close(fd);
  }
}

struct Message {
  Envelope envelope;
  std::string text;
};

std::vector<Message> Messages(uint8_t settings) {
  std::vector<Message> out;
  const int count = 1 + settings % 3;
  for (int m = 0; m < count; ++m) {
    Message message;
    message.envelope.from = "f@example.jp";
    for (int r = 0; r <= (settings >> 2) % 3; ++r) {
      message.envelope.recipients.push_back("m" + std::to_string(m) + "r" +
                                            std::to_string(r) + "@example.jp");
    }
    message.text = "Subject: " + std::to_string(m) + "\r\n\r\n.line\r\nbody " +
                   std::to_string(m) + "\r\n";
    // Now and then a body of many segments (but one BDAT write).
    if (settings & 0x40) message.text += std::string(60000 + m, 'x') + "\r\n";
    out.push_back(std::move(message));
  }
  return out;
}

// What a failed check prints: the claim, and what the server did.
void PrintWhy(const std::string& to, const SendResult& result,
              const ServerLog& log) {
  fuzz::PrintEscaped("reported delivered", to);
  fuzz::PrintEscaped("failure", result.failure.description);
  for (const RecipientResult& r : result.NotDelivered()) {
    fuzz::PrintEscaped(r.address.c_str(), r.failure.description);
  }
  for (std::size_t c = 0; c < log.replies.size(); ++c) {
    std::fprintf(stderr, "  connection %zu, replies (class@octets in):", c);
    for (const SentReply& r : log.replies[c]) {
      std::fprintf(stderr, " %d@%zu", r.reply_class, r.sent_at);
    }
    std::fprintf(stderr, "\n");
  }
  for (const Received& r : log.bodies) {
    std::fprintf(stderr,
                 "  body on connection %zu: %zu octets, %s, slot %zu, ends "
                 "at %zu, %zu recipients\n",
                 r.connection, r.data.size(), r.chunked ? "BDAT" : "DATA",
                 r.slot, r.end, r.recipients.size());
  }
}

// The oracle, for one message and what the transport said of it.
void CheckDelivered(const Message& m, const SendResult& result,
                    const ServerLog& log) {
  const std::string chunked = WithCrLf(m.text);
  const std::string stuffed = DotStuffed(m.text);
  const std::string data = stuffed.substr(0, stuffed.size() - 3);
  for (const RecipientResult& delivered : result.recipients) {
    if (!delivered.delivered()) continue;
    const std::string& to = delivered.address;
    bool proven = false;
    for (const Received& r : log.bodies) {
      auto rcpt = r.recipients.find(to);
      if (r.data != (r.chunked ? chunked : data) ||
          rcpt == r.recipients.end()) {
        continue;
      }
      const std::vector<SentReply>& replies = log.replies[r.connection];
      auto answered_2xx = [&](std::size_t slot) {
        return slot < replies.size() && replies[slot].reply_class == 2;
      };
      if (answered_2xx(rcpt->second) && answered_2xx(r.slot) &&
          replies[r.slot].sent_at >= r.end) {
        proven = true;
      }
    }
    if (!proven) PrintWhy(to, result, log);
    FUZZ_CHECK(proven);
  }
}

void Run(uint8_t settings, uint8_t more, std::string_view script) {
  int port = 0;
  const int listener = Listener(&port);
  const bool pipelining = more & 1, chunking = more & 2;
  std::atomic<bool> done{false};
  ServerLog log;
  std::thread server(Serve, listener, script, pipelining, chunking, &done,
                     &log);
  SmtpOptions options;
  options.url = "smtp://127.0.0.1:" + std::to_string(port);
  options.allow_plaintext = true;
  options.timeout = 1;
  options.data_timeout = 1;
  options.max_recipients = 1 + (more >> 2) % 3;
  const bool look_ahead = more & 0x20;
  // Messages handed over ahead of their results, a window of 2 or 3.
  const bool in_flight = more & 0x40;
  options.window = in_flight ? 2 + (more >> 7) : 1;
  std::vector<Message> messages = Messages(settings);
  std::vector<SendResult> results;
  auto transport = MakeSmtpTransport(options);
  if (!transport->Open().failed()) {
    std::vector<int> calls(messages.size(), 0);
    if (in_flight) results.resize(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (look_ahead && i + 1 < messages.size()) {
        transport->ExpectNext(messages[i + 1].envelope);
      }
      if (in_flight) {
        transport->SendQueued(messages[i].envelope, messages[i].text,
                              [&, i](SendResult r) {
                                results[i] = std::move(r);
                                ++calls[i];
                              });
      } else {
        results.push_back(
            transport->Send(messages[i].envelope, messages[i].text));
      }
    }
    transport->Close();
    // Every message handed over has exactly one result by the close.
    for (std::size_t i = 0; in_flight && i < calls.size(); ++i) {
      FUZZ_CHECK(calls[i] == 1);
    }
  }
  transport.reset();
  done = true;
  server.join();
  for (std::size_t i = 0; i < results.size() && !log.lied; ++i) {
    CheckDelivered(messages[i], results[i], log);
  }
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  std::string_view script(reinterpret_cast<const char*>(data) + 2, size - 2);
  tavrin::Run(data[0], data[1], script);
  return 0;
}
