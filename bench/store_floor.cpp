// The outbox benchmark's floor: writes count copies of a message file and
// of an envelope file into a folder, each created, written and closed, then
// syncs the file system once. What storing count messages cannot go below
// on this disk (bench/outbox_bench.sh).
//
//   store_floor FOLDER COUNT MESSAGE ENVELOPE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Write(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) ==
            static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_floor FOLDER COUNT MESSAGE ENVELOPE\n");
    return 2;
  }
  const std::string folder = argv[1];
  const long count = std::atol(argv[2]);
  const std::string message = Read(argv[3]), envelope = Read(argv[4]);
  for (long i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (!Write(folder + "/m" + n, message) ||
        !Write(folder + "/e" + n, envelope)) {
      std::perror("store_floor");
      return 1;
    }
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::syncfs(dir) != 0) {
    std::perror("store_floor");
    return 1;
  }
  return 0;
}
