// Several connections at once (smtp_lanes.h). Each message handed over is
// taken by exactly one lane; a lane that takes a message also takes the
// one after it, if any waits, so that its envelope goes out with the end
// of the first (one round trip a message on each lane). Callbacks run only
// on the thread that hands messages over, in the order the results came.
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "submit/transport/smtp_lanes.h"
#include "submit/transport/smtp_transport.h"

namespace tavrin {
namespace smtp_transport {

SmtpLanes::SmtpLanes(std::unique_ptr<SmtpTransport> first, MakeLane make,
                     std::size_t max)
    : make_(std::move(make)),
      max_(max < 1 ? 1 : max),
      cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  first->SetCancel(cancel_.get());
  std::lock_guard<std::mutex> lock(mu_);
  ++idle_;  // counted at once: it is signed on
  Start(std::move(first), true);
}

SmtpLanes::~SmtpLanes() { Stop(true); }

void SmtpLanes::Start(std::unique_ptr<SmtpTransport> lane, bool connected) {
  threads_.emplace_back([this, connected, lane = std::move(lane)]() mutable {
    Work(std::move(lane), connected);
  });
}

void SmtpLanes::Add(const Envelope& envelope, const std::string& message,
                    Transport::SendDone done) {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back({envelope, message, std::move(done)});
  // Another lane while messages wait for more lanes than are free or on
  // their way; one that cannot be made leaves the work to the others.
  if (threads_.size() < max_ && cancel_.valid() &&
      jobs_.size() > idle_ + starting_) {
    std::unique_ptr<SmtpTransport> lane = make_(cancel_.get());
    if (lane) {
      ++starting_;
      Start(std::move(lane), false);
    }
  }
  changed_.notify_all();
  HandBack(&lock);
  // Up to max messages wait, so that a lane always finds the next one to
  // send the envelope of ahead. With two on each lane (the one on its way
  // and the next), at most three times max are handed over and not yet
  // told: the most a flush killed now can send again.
  while (jobs_.size() >= max_) {
    changed_.wait(lock);
    HandBack(&lock);
  }
}

void SmtpLanes::Settle() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    HandBack(&lock);
    if (jobs_.empty() && busy_ == 0 && finished_.empty()) return;
    changed_.wait(lock);
  }
}

void SmtpLanes::Close() {
  Settle();
  Stop(false);
}

// cancel_now: every lane stops where it is; else the lanes signed on say
// QUIT first, and only those still signing on are stopped.
void SmtpLanes::Stop(bool cancel_now) {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  changed_.notify_all();
  if (!cancel_now) {
    changed_.wait(lock, [this] { return idle_ == 0 && busy_ == 0; });
  }
  lock.unlock();
  if (cancel_.valid()) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(cancel_.get(), &one, sizeof one));
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

SmtpLanes::Job SmtpLanes::Take() {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  ++busy_;
  changed_.notify_all();  // room for the next message handed over
  return job;
}

void SmtpLanes::HandBack(std::unique_lock<std::mutex>* lock) {
  while (!finished_.empty()) {
    std::deque<Finished> came = std::move(finished_);
    finished_.clear();
    lock->unlock();
    for (Finished& f : came) f.done(std::move(f.result));
    lock->lock();
  }
}

void SmtpLanes::Work(std::unique_ptr<SmtpTransport> lane, bool connected) {
  const bool usable = connected || !lane->ConnectLane().failed();
  std::unique_lock<std::mutex> lock(mu_);
  if (!connected) --starting_;
  if (!usable) {
    changed_.notify_all();
    return;  // another lane takes the messages
  }
  if (!connected) ++idle_;
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) break;
    --idle_;
    std::optional<Job> job = Take();
    std::optional<Job> next;
    if (!jobs_.empty()) next = Take();
    while (job) {
      lock.unlock();
      if (next) lane->ExpectNext(next->envelope);
      SendResult result = lane->Send(job->envelope, job->message);
      lock.lock();
      finished_.push_back({std::move(job->done), std::move(result)});
      --busy_;
      changed_.notify_all();
      job = std::move(next);
      next.reset();
      if (job && !jobs_.empty()) next = Take();
    }
    ++idle_;
  }
  --idle_;
  changed_.notify_all();
  lock.unlock();
  static_cast<void>(lane->Close());
}

std::unique_ptr<SmtpTransport> SmtpTransport::NewLane(int cancel) const {
  SmtpOptions options = options_;
  options.connections = 1;
  auto lane = std::make_unique<SmtpTransport>(options);
  lane->url_ = url_;
  lane->secret_.Assign(secret_.data(), secret_.size());
  if (secret_.size() > 0 && lane->secret_.size() != secret_.size()) {
    return nullptr;  // no memory for the secret's copy
  }
  lane->cancel_fd_ = cancel;
  return lane;
}

MailFailure SmtpTransport::ConnectLane() {
  MailFailure failure = Connect();
  opened_ = !failure.failed();
  return failure;
}

bool SmtpTransport::UseLanes() {
  if (lanes_) return true;
  if (connections_ < 2 || !opened_ || !client_ || !client_->usable() ||
      client_->can_launch() || client_->has_prepared() || !flights_.empty()) {
    return false;
  }
  // The first lane goes on with this transport's own connection.
  std::unique_ptr<SmtpTransport> first = NewLane(-1);
  if (!first) return false;
  first->connection_ = std::move(connection_);
  first->client_ = std::move(client_);
  first->opened_ = true;
  lanes_ = std::make_unique<SmtpLanes>(
      std::move(first), [this](int cancel) { return NewLane(cancel); },
      connections_);
  return true;
}

void SmtpTransport::CloseLanes() {
  if (!lanes_) return;
  lanes_->Close();
  lanes_.reset();
}

}  // namespace smtp_transport
}  // namespace tavrin
