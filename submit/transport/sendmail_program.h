// The pieces of a sendmail program's run: the message as the program
// reads it, the room its arguments may take, and whether execve can start
// it at all.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SENDMAIL_PROGRAM_H_
#define TAVRIN_SUBMIT_TRANSPORT_SENDMAIL_PROGRAM_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/message_text.h"
#include "common/unique_fd.h"

namespace tavrin {

// The whole message, line ends as LF (the local sendmail interface; the
// program adds CR LF itself when it relays), in an unlinked file of the
// temporary folder ($TMPDIR, else /tmp) that goes away with its last
// descriptor.
class MessageFile {
 public:
  // Writes message (CR LF line ends) into a new file. Returns 0 or the
  // errno value of the failure.
  int Write(const std::string& message);
  // The same for a message given in pieces, written as they come, so that
  // a large message is never held whole here. A failure of the message's
  // own (a queued file that cannot be read) is returned as such, with
  // *from_message set. May throw std::bad_alloc.
  int Write(const MessageText& message, bool* from_message = nullptr);

  off_t size() const { return size_; }

  // A descriptor of its own (never 0, 1 or 2), read-only and at the start,
  // for one run of the program: a helper that an earlier run left reading
  // it keeps its own position. Returns it, for the caller to close, or -1
  // with errno set.
  int OpenForReading() const;

 private:
  // Opens the new unlinked file. Returns 0 or the errno.
  int Create();
  int WriteAll(std::string_view bytes);

  UniqueFd fd_;
  off_t size_ = 0;
};

// The bytes that the arguments of one run may take (strings and
// pointers) after this process's environment.
std::size_t ArgumentBudget();

// Whether execve can start program: an ELF binary, or a "#!" script whose
// interpreter exists and may be executed. Empty when it can; otherwise
// why not, in Japanese, to follow "送信プログラム X が". A file this
// process may not read is left to execve.
std::string NotRunnable(const std::string& program);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SENDMAIL_PROGRAM_H_
