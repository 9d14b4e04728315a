// Reading a whole file into memory: bounded in size, never blocked at open,
// with one rule for what is not a regular file.
#ifndef TAVRIN_COMMON_READ_FILE_H_
#define TAVRIN_COMMON_READ_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/line_text.h"

namespace tavrin {

// The largest files the program reads, in bytes (see the README). A file
// over its limit is refused as a whole, never cut short.
inline constexpr std::size_t kMailFileLimit = std::size_t{256} << 20;
inline constexpr std::size_t kSignatureFileLimit = std::size_t{1} << 20;
inline constexpr std::size_t kAddressBookLimit = std::size_t{64} << 20;
inline constexpr std::size_t kMailProfileLimit = std::size_t{64} << 10;
inline constexpr std::size_t kSettingsFileLimit = std::size_t{64} << 20;

// What a file may be besides a regular file. Data that a script hands over
// (the mail file, the signature file) may come through a pipe, a FIFO or a
// device (`tavrin /dev/stdin`, `tavrin <(make-mail)`), read up to the limit.
// A configuration file (the mail profile, the address book) must be a
// regular file: a FIFO in its place would leave every sign-on waiting on
// whoever might hold the other end.
enum class FileSource { kRegularFile, kFileOrStream };

enum class ReadStatus {
  kOk,
  kMissing,       // no file and no link of that name
  kDanglingLink,  // a symbolic link to nothing
  kFolder,
  kNotRegular,  // a FIFO, device or socket where a regular file is needed
  kTooLarge,    // more than the limit
  kFailed,      // open or the first read failed: see error
};

// A read-only map of a whole regular file, unmapped when the last owner
// lets go; the file itself is closed once it is mapped. Other programs can
// change the file while it is mapped, and the program must never send a
// message made of a half-read or half-rewritten file. A program that
// shrinks the file takes away bytes that are still to be read, and
// touching them raises SIGBUS; one that rewrites it in place changes its
// size or modification time, which EndRunIfChanged looks at (a file put in
// its place by rename, as editors save, leaves the mapped one whole). Either
// way the program writes the text given at MapWholeFile to standard error
// and ends at once with status 66 (EX_NOINPUT), before the message being
// written is ended or committed (messages already handed over stay sent).
class FileMap final : public TextStore {
 public:
  // The map of the file at path, which info describes.
  FileMap(std::string path, const struct stat& info, const void* data,
          std::size_t size, std::string changed_text);
  ~FileMap() override;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  std::string_view bytes() const override {
    return std::string_view(static_cast<const char*>(data_), size_);
  }
  void EndRunIfChanged() const override;

 private:
  std::string path_;
  const void* data_;
  std::size_t size_;
  dev_t device_;
  ino_t inode_;
  long long mtime_sec_;
  long long mtime_nsec_;
  std::string changed_text_;
  int slot_;  // the guard's entry for this map, or -1
};

struct FileContent {
  ReadStatus status = ReadStatus::kFailed;
  int error = 0;  // the errno where there is one (ENOENT, EISDIR, EACCES;
                  // ENOMEM when memory ran out)
  std::size_t limit = 0;               // the limit it was read with
  std::string text;                    // kOk: every byte of the file, when read
  std::shared_ptr<const FileMap> map;  // kOk: the file, when mapped

  bool ok() const { return status == ReadStatus::kOk; }
  // kOk: every byte of the file, from the map or the text.
  std::string_view bytes() const {
    return map ? map->bytes() : std::string_view(text);
  }
};

// Reads the file at path, whole, and closes it before returning. With
// kRegularFile the file is opened without blocking and anything but a
// regular file is refused, so nothing can make the caller wait. With
// kFileOrStream a FIFO is opened and read the way any program reads one (it
// waits for its writer). Either way more than limit bytes give kTooLarge
// after reading at most limit + 1 of them. A failed read of a regular file
// fails the whole file (kFailed); in a stream, a read that fails after the
// first has succeeded ends it there, as the end of a text file would.
FileContent ReadWholeFile(const std::string& path, std::size_t limit,
                          FileSource source);

// As ReadWholeFile with kRegularFile, for a file the caller opened by rules
// of its own (a queue file, never through a symbolic link): reads the file
// open at fd from where it stands to its end and leaves it open.
FileContent ReadOpenFile(int fd, std::size_t limit);

// As ReadWholeFile, but the bytes of a non-empty regular file are a
// read-only map of it (content.map): used where the kernel already keeps
// them instead of being copied into fresh memory. Anything else is read
// into content.text. changed_text is what the program writes to standard
// error, then ends, if the file is changed while it is mapped (see
// FileMap).
FileContent MapWholeFile(const std::string& path, std::size_t limit,
                         FileSource source, std::string changed_text);

// Why the file could not be read, to follow "... を読めません: ": the
// system's text for its errno, or in Japanese what the program refused
// ("大きすぎます (上限は 1 MiB です)"); empty for kOk.
std::string ReadProblem(const FileContent& content);

// Asks for transparent huge pages over the capacity of buffer, which is
// about to be filled from end to end: on common virtual machines the page
// faults of the first touch of a large buffer cost more than filling it.
// Only advice; a small buffer is left alone.
void AdviseHugePages(std::string& buffer);

// A byte count as people read it: "256 MiB", "64 KiB", "100 バイト".
std::string SizeText(std::size_t bytes);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_READ_FILE_H_
