// Times ReadMailFile on large bodies of Japanese UTF-8 text, each written to
// a temporary file once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/mail_data.h"
#include "common/report.h"
#include "mailfile/mail_file.h"

namespace tavrin {
namespace {

// A mail file with a body of about body_mb MiB of Japanese and ASCII lines;
// removed when the process ends.
class BigMailFile {
 public:
  explicit BigMailFile(int body_mb) {
    char pattern[] = "/tmp/tavrin-mailfile-bench-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    const std::string line =
        "東京都千代田区の会議室で定例会議を行います。資料は当日配布します。"
        " The quick brown fox 0123456789\n";
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << "TO: taro@example.jp; hanako@example.jp\nSUB: 大きなメール\n";
    const std::size_t lines = body_mb * std::size_t{1} << 20;
    for (std::size_t done = 0; done < lines; done += line.size()) out << line;
    size_ = static_cast<std::size_t>(out.tellp());
  }
  ~BigMailFile() { unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

 private:
  std::string path_;
  std::size_t size_ = 0;
};

void BM_ReadMailFile(benchmark::State& state) {
  const BigMailFile file(static_cast<int>(state.range(0)));
  CollectingReporter reporter;
  Reporter* previous = SetReporter(&reporter);
  for (auto _ : state) {
    MailData data;
    if (ReadMailFile(file.path(), "", data) != 0) {
      state.SkipWithError("ReadMailFile failed");
      break;
    }
    benchmark::DoNotOptimize(data.BodyText.pieces().data());
  }
  SetReporter(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReadMailFile)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
