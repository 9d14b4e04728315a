// A message file of the queue handed to a transport in pieces, read from
// the file as it is sent, with CR LF line ends: never held whole in memory.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUED_MESSAGE_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUED_MESSAGE_H_

#include <cstddef>
#include <string>

#include "common/message_text.h"
#include "common/unique_fd.h"

namespace tavrin {

// Outbox files may end their lines in LF or CR LF; transports take CR LF.
// Only a lone LF changes: a lone CR stays as it is (the SMTP client makes
// it a line end when it sends it).
class QueuedMessageFile final : public MessageText {
 public:
  // Opens the file at path as OpenQueueFile does and counts the octets it
  // gives. 0, or the errno (kNotARegularFile for a FIFO or a device).
  [[nodiscard]] int Open(const std::string& path);

  // The file from its start, a buffer at a time. Returns an errno when a
  // read fails, EIO when the file no longer gives the octets Open counted.
  int WriteTo(const PieceWriter& write) const override;
  std::size_t Size() const override { return size_; }

 private:
  UniqueFd fd_;
  std::size_t file_size_ = 0;  // the octets of the file
  std::size_t size_ = 0;       // with each lone LF made CR LF
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUED_MESSAGE_H_
