// Several SMTP connections at once for a server without CHUNKING (where
// messages in flight cannot share one connection): each connection, a
// lane, is an SmtpTransport of its own on a thread of its own, taking the
// next message handed over; results go back to the thread that handed the
// messages over, which alone calls their callbacks. Private to
// submit/transport/.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SMTP_LANES_H_
#define TAVRIN_SUBMIT_TRANSPORT_SMTP_LANES_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace smtp_transport {

class SmtpTransport;

class SmtpLanes {
 public:
  // A lane not yet connected (it connects on its own thread, watching
  // cancel for the end of the run), or nullptr when none can be made.
  using MakeLane = std::function<std::unique_ptr<SmtpTransport>(int cancel)>;

  // first: a lane already signed on, which serves until Close. At most max
  // lanes in all; more are opened while messages wait for one.
  SmtpLanes(std::unique_ptr<SmtpTransport> first, MakeLane make,
            std::size_t max);
  // Stops every lane at once; results not yet handed back are dropped.
  ~SmtpLanes();
  SmtpLanes(const SmtpLanes&) = delete;
  SmtpLanes& operator=(const SmtpLanes&) = delete;

  // Hands one message to the next lane free. Calls done (here, on this
  // thread) for results that have come; waits while max messages wait
  // for a lane.
  void Add(const Envelope& envelope, const std::string& message,
           Transport::SendDone done);
  // Returns once done has been called for every message handed over.
  void Settle();
  // Settle, then each lane says QUIT; a lane still signing on is stopped.
  void Close();

 private:
  struct Job {
    Envelope envelope;
    std::string message;
    Transport::SendDone done;
  };
  struct Finished {
    Transport::SendDone done;
    SendResult result;
  };

  void Start(std::unique_ptr<SmtpTransport> lane, bool connected);
  void Work(std::unique_ptr<SmtpTransport> lane, bool connected);
  // With mu_ held: the next job waiting, counted busy.
  Job Take();
  // Calls the callbacks of the results that came, without mu_ held.
  void HandBack(std::unique_lock<std::mutex>* lock);
  void Stop(bool cancel_now);

  MakeLane make_;
  const std::size_t max_;
  UniqueFd cancel_;  // an eventfd, readable once the lanes are to stop
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;           // waiting for a lane
  std::deque<Finished> finished_;  // results not yet handed back
  std::size_t busy_ = 0;           // jobs a lane has taken, not finished
  std::size_t idle_ = 0;           // lanes signed on, waiting for a job
  std::size_t starting_ = 0;       // lanes signing on
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace smtp_transport
}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SMTP_LANES_H_
