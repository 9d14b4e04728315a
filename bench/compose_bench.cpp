// Message composition speed and peak memory on large Japanese bodies.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "submit/compose/message_compose.h"

namespace tavrin {
namespace {

class BenchClock final : public MessageClock {
 public:
  std::time_t Now() override { return 1700000000; }
  std::string UniqueToken() override { return "bench"; }
};

// Japanese lines separated by CR, the way the mail file reader hands the
// body over.
std::string JapaneseBody(std::size_t size) {
  const std::string line =
      "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。\r";
  std::string body;
  body.reserve(size + line.size());
  while (body.size() < size) body += line;
  return body;
}

void BM_ComposeMessage(benchmark::State& state, MessageCharset charset) {
  ComposeInput input;
  input.from = {"山田 太郎", "taro@example.jp"};
  input.to = {{"鈴木 花子", "hanako@example.jp"}};
  input.subject = "大きな本文の送信試験";
  input.note_text = JapaneseBody(static_cast<std::size_t>(state.range(0)));
  input.charset = charset;
  BenchClock clock;
  for (auto _ : state) {
    std::string message = ComposeMessage(input, clock);
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.note_text.size()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Peak resident memory of the whole process, the body itself included,
  // over the body size; run one size at a time to read it per size.
  state.counters["peak_rss_x_body"] =
      static_cast<double>(usage.ru_maxrss) * 1024.0 /
      static_cast<double>(input.note_text.size());
}

BENCHMARK_CAPTURE(BM_ComposeMessage, utf8, MessageCharset::kUtf8)
    ->Arg(1 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ComposeMessage, iso2022jp, MessageCharset::kIso2022Jp)
    ->Arg(1 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond);

// One message of a per-recipient run (/e): the whole composition for each
// message, as every send did before, against a composer made once that
// adds only To, Date and Message-ID.
void BM_PerRecipient(benchmark::State& state, bool once) {
  const LineText note(JapaneseBody(static_cast<std::size_t>(state.range(0))));
  const MailAddress from = {"山田 太郎", "taro@example.jp"};
  const std::vector<MailAddress> to = {{"鈴木 花子", "hanako@example.jp"}};
  BenchClock clock;
  MessageComposer composer(from, "定例会議のお知らせ", note,
                           MessageCharset::kUtf8);
  for (auto _ : state) {
    std::string message;
    if (once) {
      message = composer.Compose(to, clock)->ToString();
    } else {
      ComposeInput input;
      input.from = from;
      input.to = to;
      input.subject = "定例会議のお知らせ";
      input.note_text = note;
      message = ComposeMessage(input, clock);
    }
    benchmark::DoNotOptimize(message.data());
  }
}

BENCHMARK_CAPTURE(BM_PerRecipient, whole_message, false)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PerRecipient, composed_once, true)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
