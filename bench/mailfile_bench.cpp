// Times ReadMailFile on large bodies of Japanese text in UTF-8 and in the
// other encodings it reads (Shift_JIS, EUC-JP), each written to a temporary
// file once.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/mail_data.h"
#include "common/report.h"
#include "mailfile/mail_file.h"

namespace tavrin {
namespace {

// utf8 in the character set named to, by iconv (the text has only
// characters every Japanese set holds).
std::string Encoded(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

const char* const kSets[] = {"UTF-8", "CP932", "EUC-JP"};

// A mail file with a body of about body_mb MiB of Japanese and ASCII lines
// in UTF-8, written in the set named; removed when the process ends.
class BigMailFile {
 public:
  BigMailFile(int body_mb, const char* set) {
    char pattern[] = "/tmp/tavrin-mailfile-bench-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    const std::string utf8 =
        "東京都千代田区の会議室で定例会議を行います。資料は当日配布します。"
        " The quick brown fox 0123456789\n";
    const std::string line = Encoded(utf8, set);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << Encoded(
        "TO: taro@example.jp; hanako@example.jp\nSUB: 大きなメール\n", set);
    const std::size_t lines = body_mb * std::size_t{1} << 20;
    for (std::size_t done = 0; done < lines; done += utf8.size()) out << line;
    size_ = static_cast<std::size_t>(out.tellp());
  }
  ~BigMailFile() { unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

 private:
  std::string path_;
  std::size_t size_ = 0;
};

// Arguments: the body's size in MiB of UTF-8, the set (kSets).
void BM_ReadMailFile(benchmark::State& state) {
  const char* set = kSets[state.range(1)];
  state.SetLabel(set);
  const BigMailFile file(static_cast<int>(state.range(0)), set);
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
BENCHMARK(BM_ReadMailFile)
    ->ArgsProduct({{1, 50}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
