#include "submit/transport/sendmail_program.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/glossary.h"

extern char** environ;

namespace tavrin {
namespace {

constexpr std::size_t kWriteChunk = 65536;

}  // namespace

int MessageFile::Create() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  size_ = 0;
  fd_.Reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_.valid()) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder + "/tavrin-mail-XXXXXX";
    fd_.Reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_.valid()) return errno;
    ::unlink(name.c_str());
  }
  return 0;
}

int MessageFile::Write(const std::string& message) {
  return Write(MessageString(message));
}

int MessageFile::Write(const MessageText& message, bool* from_message) {
  if (from_message) *from_message = false;
  if (int error = Create()) return error;
  // Pieces are gathered into writes of kWriteChunk; a failed write stops
  // the message, and its errno is told apart from the message's own.
  std::string chunk;
  chunk.reserve(kWriteChunk);
  int write_error = 0;
  auto flush = [&] {
    write_error = WriteAll(chunk);
    chunk.clear();
    return write_error;
  };
  const int error = message.WriteLfTo([&](std::string_view piece) {
    if (chunk.size() + piece.size() > kWriteChunk && !chunk.empty()) {
      if (int failed = flush()) return failed;
    }
    if (piece.size() >= kWriteChunk) return write_error = WriteAll(piece);
    chunk.append(piece);
    return 0;
  });
  if (error) {
    if (from_message) *from_message = write_error == 0;
    return error;
  }
  return chunk.empty() ? 0 : flush();
}

int MessageFile::OpenForReading() const {
  std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Without /proc: a shared position, put back at the start.
    fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  }
  if (fd >= 0 && fd < 3) {
    // Given as standard input by posix_spawn's dup2, a descriptor that is
    // already 0 would keep its close-on-exec flag.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

int MessageFile::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<off_t>(bytes.size());
  return 0;
}

// Half of what the kernel allows, so that a program that starts another
// with a few more arguments still can.
std::size_t ArgumentBudget() {
  long arg_max = ::sysconf(_SC_ARG_MAX);
  // Linux allows at most a quarter of the stack limit, and never more than
  // 6 MiB however large that is; sysconf reports only the first.
  std::size_t limit = arg_max > 0 ? static_cast<std::size_t>(arg_max) : 131072;
  limit = std::min<std::size_t>(limit, 2 * 1024 * 1024) / 2;
  std::size_t env = 0;
  for (char** e = environ; e && *e; ++e) env += ::strlen(*e) + 1 + sizeof *e;
  return limit > env + 4096 ? limit - env - 4096 : 4096;
}

std::string NotRunnable(const std::string& program) {
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  char head[256] = {};
  ssize_t n = ::read(fd.get(), head, sizeof head - 1);
  if (n >= 4 && ::memcmp(head, "\177ELF", 4) == 0) return std::string();
  if (n < 2 || head[0] != '#' || head[1] != '!') {
    return "実行できる形式ではありません (先頭に \"#!\" の行がありません)";
  }
  std::string line(head + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  std::string::size_type begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return "実行できる形式ではありません (\"#!\" の行にインタープリタがあり"
           "ません)";
  }
  std::string interpreter =
      line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
  if (::access(interpreter.c_str(), X_OK) != 0) {
    return "\"#!\" の行のインタープリタ " + interpreter +
           " を実行できません (" + glossary::SystemErrorText(errno) + ")";
  }
  return std::string();
}

}  // namespace tavrin
