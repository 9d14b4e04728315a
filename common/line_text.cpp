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
  out.reserve(size() + pieces_.size());
  ForEachRun([&](std::string_view lines, const Piece&) {
    AppendCrForm(lines, out);
    return true;
  });
  return out;
}

std::size_t LineText::DecodeRuns(std::size_t first,
                                 std::string* scratch) const {
  static const std::size_t kThreads = std::max<std::size_t>(
      1, std::min<std::size_t>(kDecodedAtOnce,
                               std::thread::hardware_concurrency()));
  std::size_t n = 1;
  while (n < kThreads && first + n < pieces_.size() &&
         pieces_[first + n].store->decodes()) {
    ++n;
  }
  std::atomic<bool> out_of_memory = false;
  auto decode = [&](std::size_t k) {
    try {
      scratch[k].clear();
      const Piece& piece = pieces_[first + k];
      piece.store->Decode(piece.bytes, scratch[k]);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  // A thread that cannot be started leaves its run to this one.
  std::thread threads[kDecodedAtOnce];
  for (std::size_t k = 1; k < n; ++k) {
    try {
      threads[k] = std::thread(decode, k);
    } catch (const std::system_error&) {
      decode(k);
    }
  }
  decode(0);
  for (std::size_t k = 1; k < n; ++k) {
    if (threads[k].joinable()) threads[k].join();
  }
  if (out_of_memory) throw std::bad_alloc();
  return n;
}

void ShapeCounter::AddBytes(const char* p, std::size_t n) {
  while (n > 0) {
    const std::size_t block = n < 64 ? n : 64;
    std::uint64_t marks = 0;
    for (std::size_t k = 0; k < block; ++k) {
      const char c = p[k];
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
