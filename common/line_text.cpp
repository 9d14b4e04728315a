/*
 * Keeps a text as a list of pieces, each a byte range held alive by a shared store, so joining
 * texts moves pieces and copies no bytes. Reading the text back goes run by run and gives every
 * line a single CR as its end. Runs kept in encoded form go through a decoder with two batches:
 * the reader uses one while threads fill the other. Line and octet counts are taken from a piece's
 * known shape, or scanned from its bytes.
 */
#include "common/line_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin {
namespace {

// Appends the CR form of one run of lines to out.
void AppendCrForm(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    out.append(p, stop);
    out.push_back('\r');
    if (stop == end) break;
    // CR LF is one line end, so "a\r\nb" becomes "a\rb\r". The unended last line gets a CR too,
    // while a run that already ends its last line gets no extra one.
    p = stop + (*stop == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
  }
}

class StringStore final : public TextStore {
 public:
  explicit StringStore(std::string text) : text_(std::move(text)) {}
  std::string_view bytes() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::shared_ptr<const TextStore> TextStore::OfString(std::string text) {
  return std::make_shared<const StringStore>(std::move(text));
}

LineText::LineText(std::string text) {
  if (text.empty()) return;
  std::shared_ptr<const TextStore> store = TextStore::OfString(std::move(text));
  // Taken only after the string has moved into the store: a short string keeps its characters
  // inside the object, so an earlier view would point at the wrong place.
  const std::string_view bytes = store->bytes();
  pieces_.push_back({std::move(store), bytes, std::nullopt, bytes.size()});
}

LineText::LineText(std::shared_ptr<const TextStore> store,
                   std::string_view bytes, std::optional<Shape> shape) {
  if (!bytes.empty()) {
    pieces_.push_back({std::move(store), bytes, shape, bytes.size()});
  }
}

LineText LineText::Decoded(std::shared_ptr<const TextStore> store,
                           std::string_view bytes, std::size_t size,
                           Shape shape) {
  LineText text;
  // Here size is the decoded length, while bytes is still the encoded form that the store's Decode
  // reads.
  if (size > 0) text.pieces_.push_back({std::move(store), bytes, shape, size});
  return text;
}

void LineText::EndRunIfChanged() const {
  for (const Piece& piece : pieces_) piece.store->EndRunIfChanged();
}

void LineText::Append(LineText more) {
  for (Piece& piece : more.pieces_) pieces_.push_back(std::move(piece));
}

std::size_t LineText::size() const {
  std::size_t size = 0;
  for (const Piece& piece : pieces_) size += piece.size;
  return size;
}

std::string LineText::str() const {
  std::string out;
  // A run grows by at most one octet, the CR after an unended last line, hence one spare per
  // piece.
  out.reserve(size() + pieces_.size());
  ForEachRun([&](std::string_view lines, const Piece&) {
    AppendCrForm(lines, out);
    return true;
  });
  return out;
}

// Runs decoded side by side: run first + k into text[k], on threads[k].
struct LineText::RunDecoder::Batch {
  static constexpr std::size_t kRuns = 4;
  std::size_t first = 0;
  std::size_t n = 0;  // runs started; 0 when none
  bool done = false;  // Finish has waited for them
  std::string text[kRuns];
  std::thread threads[kRuns];
  std::atomic<bool> out_of_memory = false;
};

LineText::RunDecoder::RunDecoder(const std::vector<Piece>& pieces)
    : pieces_(pieces),
      current_(std::make_unique<Batch>()),
      ahead_(std::make_unique<Batch>()) {}

LineText::RunDecoder::~RunDecoder() {
  for (Batch* batch : {current_.get(), ahead_.get()}) {
    for (std::thread& thread : batch->threads) {
      // Destroying a joinable std::thread terminates the program, and a running one still uses the
      // batch and pieces_.
      if (thread.joinable()) thread.join();
    }
  }
}

void LineText::RunDecoder::Start(Batch& batch, std::size_t first) {
  // hardware_concurrency() may return 0, so at least one run is started.
  static const std::size_t kThreads = std::max<std::size_t>(
      1,
      std::min<std::size_t>(Batch::kRuns, std::thread::hardware_concurrency()));
  batch.first = first;
  batch.n = 0;
  batch.done = false;
  batch.out_of_memory = false;
  auto decode = [this, &batch](std::size_t k) {
    // An exception that leaves a thread's function terminates the program, so the failure is noted
    // here and Finish throws it again for the caller.
    try {
      const Piece& piece = pieces_[batch.first + k];
      batch.text[k].clear();
      piece.store->Decode(piece.bytes, batch.text[k]);
    } catch (const std::bad_alloc&) {
      batch.out_of_memory = true;
    }
  };
  // Stops at the first run that does not decode, so a batch is an unbroken range of indexes.
  while (batch.n < kThreads && first + batch.n < pieces_.size() &&
         pieces_[first + batch.n].store->decodes()) {
    const std::size_t k = batch.n++;
    try {
      batch.threads[k] = std::thread(decode, k);
    } catch (const std::system_error&) {
      decode(k);  // no thread to be had: decoded here
    }
  }
}

void LineText::RunDecoder::Finish(Batch& batch) {
  for (std::size_t k = 0; k < batch.n; ++k) {
    if (batch.threads[k].joinable()) batch.threads[k].join();
  }
  batch.done = true;
  if (batch.out_of_memory) throw std::bad_alloc();
}

// The view lasts until a call moves on to another batch. With four threads and six encoded runs,
// Lines(0) waits for runs 0 to 3 and starts 4 and 5; Lines(4) then swaps those in.
std::string_view LineText::RunDecoder::Lines(std::size_t i) {
  Batch* batch = current_.get();
  if (!(batch->done && i >= batch->first && i < batch->first + batch->n)) {
    if (ahead_->n == 0 || ahead_->first != i) {
      // Not decoded ahead (the first run, or one after a run that does
      // not decode): what was started is waited for, then this one.
      Finish(*ahead_);
      ahead_->n = 0;
      Start(*ahead_, i);
    }
    // Only the pointers trade places; each batch stays where its threads refer to it.
    std::swap(current_, ahead_);
    batch = current_.get();
    Finish(*batch);
    // The next runs are decoded while these are used.
    Start(*ahead_, batch->first + batch->n);
  }
  return batch->text[i - batch->first];
}

void ShapeCounter::AddBytes(const char* p, std::size_t n) {
  while (n > 0) {
    const std::size_t block = n < 64 ? n : 64;
    std::uint64_t marks = 0;
    for (std::size_t k = 0; k < block; ++k) {
      const char c = p[k];
      // Bit k stands for p[k]: "ab\r\n" gives marks of binary 1100.
      if (c == '\r' || c == '\n' || c == '\0') marks |= std::uint64_t{1} << k;
      shape_.eight_bit += static_cast<unsigned char>(c) >> 7;
    }
    AddMarks(p, block, marks);
    p += block;
    n -= block;
  }
}

LineText::Shape LineText::ShapeOf(std::string_view bytes) {
  ShapeCounter counter;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  for (; n >= 16; p += 16, n -= 16) {
    counter.AddVector(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
#endif
  counter.AddBytes(p, n);
  return counter.Finish();
}

LineText::Shape LineText::shape() const {
  Shape all;
  for (const Piece& piece : pieces_) {
    // ShapeOf would count encoded bytes as they stand, which is why Decoded requires a shape.
    const Shape one = piece.shape ? *piece.shape : ShapeOf(piece.bytes);
    all.lines += one.lines;
    all.octets += one.octets;
    all.eight_bit += one.eight_bit;
    if (one.longest > all.longest) all.longest = one.longest;
  }
  return all;
}

std::ostream& operator<<(std::ostream& out, const LineText& text) {
  return out << text.str();
}

}  // namespace tavrin
