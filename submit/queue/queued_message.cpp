// The queue's message files, read in pieces as they are sent.
#include "submit/queue/queued_message.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Calls piece with each read of the file at fd from its start; stops at
// the first nonzero result of piece and returns it, or an errno. *total:
// the octets read.
template <typename PieceFn>
int ReadPieces(int fd, std::size_t* total, PieceFn&& piece) {
  std::vector<char> buffer(kReadSize);
  *total = 0;
  for (;;) {
    const ssize_t n =
        ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(*total));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *total += static_cast<std::size_t>(n);
    if (int stop = piece(
            std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return stop;
    }
  }
}

}  // namespace

int QueuedMessageFile::Open(const std::string& path) {
  if (int error = OpenQueueFile(path, &fd_)) return error;
  std::size_t lone = 0;
  bool after_cr = false;
  int error = ReadPieces(fd_.get(), &file_size_, [&](std::string_view piece) {
    for (const char c : piece) {
      if (c == '\n' && !after_cr) ++lone;
      after_cr = c == '\r';
    }
    return 0;
  });
  if (error) {
    fd_.Reset();
    return error;
  }
  size_ = file_size_ + lone;
  return 0;
}

int QueuedMessageFile::WriteTo(const PieceWriter& write) const {
  bool after_cr = false;
  std::size_t read = 0;
  int error = ReadPieces(fd_.get(), &read, [&](std::string_view piece) {
    // Runs up to each lone LF, which goes out as CR LF.
    std::size_t from = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const bool lone = piece[i] == '\n' && !after_cr;
      after_cr = piece[i] == '\r';
      if (!lone) continue;
      if (i > from) {
        if (int e = write(piece.substr(from, i - from))) return e;
      }
      if (int e = write("\r\n")) return e;
      from = i + 1;
    }
    return from < piece.size() ? write(piece.substr(from)) : 0;
  });
  if (error == 0 && read != file_size_) error = EIO;
  return error;
}

}  // namespace tavrin
