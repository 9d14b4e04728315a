#include "mailfile/legacy_threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/read_file.h"

namespace tavrin {
namespace {

// What a thread reads at a time into its own scratch text, cut after an LF
// as the parts are: small enough to stay in the processor's caches.
constexpr std::size_t kPiece = std::size_t{1} << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it
#endif

// Reads one piece of bytes into scratch (emptied first), the offsets of its
// undecodable octets to offsets when given; nullopt when the piece is not
// in the set read (ISO-2022-JP only).
using PieceReader = std::function<std::optional<EucJpReading>(
    std::string_view, std::string&, std::vector<std::size_t>*)>;

// Reads part in pieces cut after an LF into scratch, calling took(piece,
// scratch) after each, piece being the bytes read; offsets of undecodable
// octets go to offsets relative to part. Returns what the reading found, or
// nullopt as soon as a piece cannot be read or stop is set.
template <typename Took>
std::optional<EucJpReading> ReadPart(const PieceReader& read,
                                     std::string_view part, bool give_back,
                                     std::string& scratch,
                                     std::vector<std::size_t>* offsets,
                                     const std::atomic<bool>& stop,
                                     Took&& took) {
  EucJpReading total;
  const char* given_back = part.data();
  std::size_t done = 0;
  while (done < part.size()) {
    if (stop) return std::nullopt;
    std::size_t end = part.size();
    if (end - done > kPiece) {
      const std::size_t lf = part.find('\n', done + kPiece);
      if (lf != std::string_view::npos) end = lf + 1;
    }
    const std::size_t first = offsets ? offsets->size() : 0;
    scratch.clear();
    const std::optional<EucJpReading> reading =
        read(part.substr(done, end - done), scratch, offsets);
    if (!reading) return std::nullopt;
    total.bad += reading->bad;
    total.characters += reading->characters;
    total.kana += reading->kana;
    for (std::size_t k = first; offsets && k < offsets->size(); ++k) {
      (*offsets)[k] += done;
    }
    took(part.substr(done, end - done), scratch);
    if (give_back) given_back = GiveBackPages(given_back, part.data() + end);
    done = end;
  }
  return total;
}

// Runs work(k) for each k below n, k = 0 on this thread and the others on
// threads of their own (on this one too when a thread cannot be started),
// and returns once all are done. A std::bad_alloc in any of them is thrown
// here after every one has ended.
template <typename Work>
void RunEach(std::size_t n, Work&& work) {
  std::atomic<bool> out_of_memory = false;
  auto guarded = [&](std::size_t k) {
    try {
      work(k);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  // Room for every entry before any thread starts: a thread still running
  // when an allocation fails here would end the program.
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::vector<std::size_t> here;
  here.reserve(n);
  here.push_back(0);
  for (std::size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back(guarded, k);
    } catch (const std::system_error&) {
      here.push_back(k);
    }
  }
  for (std::size_t k : here) guarded(k);
  for (std::thread& thread : threads) thread.join();
  if (out_of_memory) throw std::bad_alloc();
}

// Asks the kernel to ready the whole pages within [begin, end) for writing
// now; on several threads over disjoint ranges the kernel clears them side
// by side instead of one page fault at a time later. Only advice: the
// pages at the edges are left to the first write.
void Populate(char* begin, char* end) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from =
      (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (to > from) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
}

}  // namespace

const char* GiveBackPages(const char* begin, const char* end) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from =
      (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (to <= from) return begin;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return reinterpret_cast<const char*>(to);
}

std::vector<std::size_t> CutsAfterLineEnds(std::string_view bytes,
                                           std::size_t parts) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t from =
        std::max(bytes.size() / parts * k, cuts.empty() ? 0 : cuts.back());
    const std::size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos || lf + 1 >= bytes.size()) break;
    if (cuts.empty() || lf + 1 > cuts.back()) cuts.push_back(lf + 1);
  }
  return cuts;
}

namespace {

// Where the parts for threads begin, and the end of bytes last.
std::vector<std::size_t> PartBounds(std::string_view bytes, unsigned threads) {
  std::vector<std::size_t> bounds = {0};
  for (std::size_t cut : CutsAfterLineEnds(bytes, std::max(threads, 1u))) {
    bounds.push_back(cut);
  }
  bounds.push_back(bytes.size());
  return bounds;
}

// Adds what one reading found to total.
void AddReading(EucJpReading& total, const EucJpReading& reading) {
  total.bad += reading.bad;
  total.characters += reading.characters;
  total.kana += reading.kana;
}

// How a piece of a file in code is read; ISO-2022-JP finds nothing but
// whether it reads.
PieceReader ReaderOf(LegacyCode code) {
  return
      [code](std::string_view piece, std::string& text,
             std::vector<std::size_t>* found) -> std::optional<EucJpReading> {
        EucJpReading reading;
        switch (code) {
          case LegacyCode::kCp932:
            reading.bad = ReadCp932(piece, &text, found);
            break;
          case LegacyCode::kEucJp:
            reading = ReadEucJp(piece, &text, found);
            break;
          case LegacyCode::kIso2022Jp:
            if (!ReadIso2022JpPart(piece, text)) return std::nullopt;
            break;
        }
        return reading;
      };
}

// ReadOnThreads with the reader of each piece given; nullopt (out then
// empty) as soon as a piece cannot be read.
std::optional<EucJpReading> ReadParts(const PieceReader& read,
                                      std::string_view bytes, bool give_back,
                                      std::string& out,
                                      std::vector<std::size_t>* offsets,
                                      unsigned threads) {
  const std::vector<std::size_t> bounds = PartBounds(bytes, threads);
  const std::size_t n = bounds.size() - 1;
  auto part = [&](std::size_t k) {
    return bytes.substr(bounds[k], bounds[k + 1] - bounds[k]);
  };
  std::atomic<bool> failed = false;
  // 1. The size of each part's text.
  std::vector<std::size_t> sizes(n, 0);
  RunEach(n, [&](std::size_t k) {
    std::string scratch;
    if (!ReadPart(read, part(k), give_back, scratch, nullptr, failed,
                  [&](std::string_view, const std::string& text) {
                    sizes[k] += text.size();
                  })) {
      failed = true;
    }
  });
  if (failed) return std::nullopt;
  std::vector<std::size_t> at(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) at[k + 1] = at[k] + sizes[k];
  out.reserve(at[n]);
  AdviseHugePages(out);
  RunEach(n, [&](std::size_t k) {
    Populate(out.data() + at[k], out.data() + at[k + 1]);
  });
  out.resize(at[n]);
  // 2. Each part's text in its place.
  std::vector<std::optional<EucJpReading>> readings(n);
  std::vector<std::vector<std::size_t>> part_offsets(n);
  RunEach(n, [&](std::size_t k) {
    std::string scratch;
    char* place = out.data() + at[k];
    readings[k] = ReadPart(read, part(k), give_back, scratch,
                           offsets ? &part_offsets[k] : nullptr, failed,
                           [&](std::string_view, const std::string& text) {
                             std::memcpy(place, text.data(), text.size());
                             place += text.size();
                           });
  });
  EucJpReading total;
  for (std::size_t k = 0; k < n; ++k) {
    // A part that read in the first pass reads the same in the second.
    if (!readings[k]) {
      std::string().swap(out);
      return std::nullopt;
    }
    AddReading(total, *readings[k]);
    for (std::size_t offset : part_offsets[k]) {
      if (offsets) offsets->push_back(offset + bounds[k]);
    }
  }
  return total;
}

}  // namespace

EucJpReading ReadOnThreads(bool eucjp, std::string_view bytes, bool give_back,
                           std::string& out, std::vector<std::size_t>* offsets,
                           unsigned threads) {
  const PieceReader read =
      ReaderOf(eucjp ? LegacyCode::kEucJp : LegacyCode::kCp932);
  return *ReadParts(read, bytes, give_back, out, offsets, threads);
}

std::optional<std::string> ReadIso2022JpOnThreads(std::string_view bytes,
                                                  bool give_back,
                                                  unsigned threads) {
  if (!MayBeIso2022Jp(bytes)) return std::nullopt;
  std::string out;
  if (!ReadParts(ReaderOf(LegacyCode::kIso2022Jp), bytes, give_back, out,
                 nullptr, threads)) {
    return std::nullopt;
  }
  return out;
}

void DecodeSlice(LegacyCode code, std::string_view bytes, std::string& text) {
  // The bytes read when the file was first read: they read again, unless
  // the file was rewritten since (which ends the run before the message
  // is handed over, see FileMap).
  (void)ReaderOf(code)(bytes, text, nullptr);
}

std::optional<EucJpReading> SliceOnThreads(LegacyCode code,
                                           std::string_view bytes,
                                           bool give_back, SlicedText& sliced,
                                           std::vector<std::size_t>* offsets,
                                           unsigned threads) {
  if (code == LegacyCode::kIso2022Jp && !MayBeIso2022Jp(bytes)) {
    return std::nullopt;
  }
  const PieceReader read = ReaderOf(code);
  const std::vector<std::size_t> bounds = PartBounds(bytes, threads);
  const std::size_t n = bounds.size() - 1;
  std::atomic<bool> failed = false;
  std::vector<std::optional<EucJpReading>> readings(n);
  std::vector<std::vector<std::size_t>> part_offsets(n);
  std::vector<std::vector<DecodedSlice>> slices(n);
  RunEach(n, [&](std::size_t k) {
    std::string scratch;
    readings[k] = ReadPart(
        read, bytes.substr(bounds[k], bounds[k + 1] - bounds[k]), give_back,
        scratch, offsets ? &part_offsets[k] : nullptr, failed,
        [&](std::string_view piece, const std::string& text) {
          slices[k].push_back({piece, text.size(), LineText::ShapeOf(text)});
        });
    if (!readings[k]) failed = true;
  });
  if (failed) return std::nullopt;
  sliced.code = code;
  sliced.slices.clear();
  EucJpReading total;
  for (std::size_t k = 0; k < n; ++k) {
    AddReading(total, *readings[k]);
    for (std::size_t offset : part_offsets[k]) {
      if (offsets) offsets->push_back(offset + bounds[k]);
    }
    sliced.slices.insert(sliced.slices.end(), slices[k].begin(),
                         slices[k].end());
  }
  return total;
}

namespace {

// The text of a file in another character set, decoded from the file's
// map a slice at a time as it is used.
class DecodingStore final : public TextStore {
 public:
  DecodingStore(std::shared_ptr<const TextStore> file, LegacyCode code)
      : file_(std::move(file)), code_(code) {}
  std::string_view bytes() const override { return file_->bytes(); }
  void EndRunIfChanged() const override { file_->EndRunIfChanged(); }
  bool decodes() const override { return true; }
  void Decode(std::string_view run, std::string& lines) const override {
    DecodeSlice(code_, run, lines);
  }

 private:
  std::shared_ptr<const TextStore> file_;
  LegacyCode code_;
};

}  // namespace

LineText SlicesText(std::shared_ptr<const TextStore> file,
                    const SlicedText& sliced, std::size_t from) {
  const auto store =
      std::make_shared<const DecodingStore>(std::move(file), sliced.code);
  LineText text;
  for (std::size_t k = from; k < sliced.slices.size(); ++k) {
    const DecodedSlice& slice = sliced.slices[k];
    text.Append(LineText::Decoded(store, slice.bytes, slice.size, slice.shape));
  }
  return text;
}

}  // namespace tavrin
