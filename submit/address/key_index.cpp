// Sorted indexes of the address book's keys.
#include "submit/address/key_index.h"

#include <algorithm>
#include <utility>

namespace tavrin {
namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

unsigned char Fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Reads a stored key in compared form (as NormalizeKey gives it), a byte at a
// time, straight from the arena. The arena's texts end in a NUL, so the
// look-ahead of a U+3000 test stops there.
class KeyReader {
 public:
  KeyReader(const std::string& arena, std::uint32_t key)
      : p_(arena.data() + (key & kKeyOffsetMask)),
        word_((key & kWordKey) != 0) {}

  // True once a byte has been read.
  bool started() const { return started_; }

  // The next byte, or -1 at the end of the key.
  int Next() {
    for (;;) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == 0) return -1;
      std::size_t space = c == ' ' ? 1 : IsIdeographicSpaceAt(p_) ? 3 : 0;
      if (space != 0) {
        if (word_) return -1;
        p_ += space;
        pending_space_ = started_;
        continue;
      }
      if (pending_space_) {
        pending_space_ = false;
        return ' ';
      }
      ++p_;
      started_ = true;
      return Fold(c);
    }
  }

 private:
  const char* p_;
  bool word_;
  bool started_ = false;
  bool pending_space_ = false;
};

// The first 8 bytes of a compared form, big-endian, padded with zeros: no
// key holds a zero byte, so heads order as their keys' beginnings do.
template <typename NextByte>
std::uint64_t TextHead(NextByte next) {
  std::uint64_t head = 0;
  int shift = 56;
  for (int c; shift >= 0 && (c = next()) >= 0; shift -= 8) {
    head |= std::uint64_t{static_cast<unsigned char>(c)} << shift;
  }
  return head;
}

// FNV-1a over the compared form.
template <typename NextByte>
std::uint64_t HashHead(NextByte next) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (int c; (c = next()) >= 0;) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  return hash;
}

// Reads the bytes of text, a compared form already.
struct QueryReader {
  std::string_view text;
  std::size_t i = 0;
  int operator()() {
    return i < text.size() ? static_cast<unsigned char>(text[i++]) : -1;
  }
};

int CompareKeys(const std::string& arena, std::uint32_t a, std::uint32_t b) {
  KeyReader x(arena, a), y(arena, b);
  for (;;) {
    const int cx = x.Next(), cy = y.Next();
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx < 0) return 0;
  }
}

// Compares the stored key with query, a compared form.
int CompareToQuery(const std::string& arena, std::uint32_t key,
                   std::string_view query) {
  KeyReader x(arena, key);
  for (unsigned char q : query) {
    const int c = x.Next();
    if (c != q) return c < q ? -1 : 1;
  }
  return x.Next() < 0 ? 0 : 1;
}

bool StartsWithQuery(const std::string& arena, std::uint32_t key,
                     std::string_view query) {
  KeyReader x(arena, key);
  for (unsigned char q : query) {
    if (x.Next() != q) return false;
  }
  return true;
}

}  // namespace

std::string NormalizeKey(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) {
      i += kIdeographicSpace.size() - 1;
      c = ' ';
    }
    if (c == ' ') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += static_cast<char>(Fold(static_cast<unsigned char>(c)));
  }
  return out;
}

bool IsIdeographicSpaceAt(const char* p) {
  return p[0] == '\xE3' && p[1] == '\x80' && p[2] == '\x80';
}

bool SameKey(const std::string& arena, std::uint32_t a, std::uint32_t b) {
  return CompareKeys(arena, a, b) == 0;
}

void KeyIndex::Clear() { std::vector<Entry>().swap(entries_); }

void KeyIndex::Reserve(std::size_t entries) { entries_.reserve(entries); }

void KeyIndex::Add(const std::string& arena, std::uint32_t key,
                   std::uint32_t card) {
  KeyReader reader(arena, key);
  auto next = [&] { return reader.Next(); };
  const std::uint64_t head =
      order_ == Order::kHash ? HashHead(next) : TextHead(next);
  if (reader.started()) entries_.push_back({head, key, card});
}

void KeyIndex::Finish(const std::string& arena) {
  SortByHead(entries_.data(), entries_.data() + entries_.size(), 0);
  // Entries whose heads are equal have equal keys, but for keys of 8 bytes
  // or more in kText order and for two keys of one hash in kHash order:
  // those runs are put in the order of their keys' text. Which card comes
  // first among the entries of one key does not matter.
  for (Entry* run = entries_.data();
       run != entries_.data() + entries_.size();) {
    Entry* end = run + 1;
    while (end != entries_.data() + entries_.size() && end->head == run->head)
      ++end;
    if (end - run > 1) {
      if (order_ == Order::kText && (run->head & 0xFF) != 0) {
        const std::uint64_t head = run->head;
        SortLongKeys(arena, run, end, 1);
        for (Entry* e = run; e != end; ++e) e->head = head;
      } else if (order_ == Order::kHash &&
                 !std::all_of(run + 1, end, [&](const Entry& e) {
                   return CompareKeys(arena, e.key, run->key) == 0;
                 })) {
        std::sort(run, end, [&](const Entry& a, const Entry& b) {
          return CompareKeys(arena, a.key, b.key) < 0;
        });
      }
    }
    run = end;
  }
}

// Keys whose first 8 * depth bytes are alike are sorted by their next 8,
// put in place of their heads (which the caller puts back), and so on down;
// past a few rounds by comparing their texts.
void KeyIndex::SortLongKeys(const std::string& arena, Entry* first, Entry* last,
                            int depth) {
  constexpr int kRounds = 4;
  if (depth > kRounds) {
    // Many cards may share one long key: those need no sort at all.
    if (std::all_of(first + 1, last, [&](const Entry& e) {
          return CompareKeys(arena, e.key, first->key) == 0;
        })) {
      return;
    }
    std::sort(first, last, [&](const Entry& a, const Entry& b) {
      return CompareKeys(arena, a.key, b.key) < 0;
    });
    return;
  }
  for (Entry* e = first; e != last; ++e) {
    KeyReader reader(arena, e->key);
    for (int skipped = 0; skipped < 8 * depth; ++skipped) reader.Next();
    e->head = TextHead([&] { return reader.Next(); });
  }
  SortByHead(first, last, 0);
  for (Entry* run = first; run != last;) {
    Entry* end = run + 1;
    while (end != last && end->head == run->head) ++end;
    if (end - run > 1 && (run->head & 0xFF) != 0) {
      SortLongKeys(arena, run, end, depth + 1);
    }
    run = end;
  }
}

// An in-place radix sort, most significant byte first (McIlroy, Bostic and
// McIlroy's American flag sort), on the heads alone: it reads no key's
// text and moves each entry a few times, where a comparison sort of a
// million entries compares each some twenty times.
void KeyIndex::SortByHead(Entry* first, Entry* last, int byte) {
  constexpr std::ptrdiff_t kSmall = 32;
  for (; byte < 8; ++byte) {
    if (last - first <= kSmall) {
      std::sort(first, last,
                [](const Entry& a, const Entry& b) { return a.head < b.head; });
      return;
    }
    const int shift = 56 - 8 * byte;
    auto digit = [shift](const Entry& e) {
      return static_cast<std::size_t>(e.head >> shift) & 0xFF;
    };
    std::size_t count[256] = {};
    for (const Entry* e = first; e != last; ++e) ++count[digit(*e)];
    if (count[digit(*first)] == static_cast<std::size_t>(last - first)) {
      continue;  // one byte for all: on to the next
    }
    Entry* next[256];
    Entry* end[256];
    Entry* start = first;
    for (std::size_t b = 0; b < 256; ++b) {
      next[b] = start;
      start += count[b];
      end[b] = start;
    }
    for (std::size_t b = 0; b < 256; ++b) {
      while (next[b] != end[b]) {
        Entry e = *next[b];
        for (std::size_t d = digit(e); d != b; d = digit(e)) {
          std::swap(e, *next[d]++);
        }
        *next[b]++ = e;
      }
    }
    for (std::size_t b = 0; b < 256; ++b) {
      Entry* bucket = end[b] - count[b];
      if (count[b] > 1) SortByHead(bucket, end[b], byte + 1);
    }
    return;
  }
}

KeyIndex::Run KeyIndex::Exact(const std::string& arena,
                              std::string_view key) const {
  const std::uint64_t head = HashHead(QueryReader{key});
  auto first =
      std::partition_point(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.head < head; });
  auto last = std::partition_point(
      first, entries_.end(), [&](const Entry& e) { return e.head == head; });
  // Among the keys of one hash, sorted by their text, the run of key.
  first = std::partition_point(first, last, [&](const Entry& e) {
    return CompareToQuery(arena, e.key, key) < 0;
  });
  last = std::partition_point(first, last, [&](const Entry& e) {
    return CompareToQuery(arena, e.key, key) == 0;
  });
  return {static_cast<std::size_t>(first - entries_.begin()),
          static_cast<std::size_t>(last - entries_.begin())};
}

KeyIndex::Run KeyIndex::Prefix(const std::string& arena,
                               std::string_view key) const {
  if (key.empty()) return {0, entries_.size()};
  const std::uint64_t head = TextHead(QueryReader{key});
  const bool short_key = key.size() <= 8;
  // A key of up to 8 bytes is in its head whole; a head equal to it is a
  // stored key equal to it.
  auto first = std::partition_point(
      entries_.begin(), entries_.end(), [&](const Entry& e) {
        if (e.head != head) return e.head < head;
        return !short_key && CompareToQuery(arena, e.key, key) < 0;
      });
  const std::uint64_t mask = short_key
                                 ? ~std::uint64_t{0} << (64 - 8 * key.size())
                                 : ~std::uint64_t{0};
  auto last = std::partition_point(first, entries_.end(), [&](const Entry& e) {
    if ((e.head & mask) != (head & mask)) return false;
    return short_key || StartsWithQuery(arena, e.key, key);
  });
  return {static_cast<std::size_t>(first - entries_.begin()),
          static_cast<std::size_t>(last - entries_.begin())};
}

int KeyIndex::Cards(Run run) const {
  if (run.begin == run.end) return 0;
  // The entries of one card in a run are few but for a card made to have
  // many parts alike: the look for another card stops at the first one.
  const std::uint32_t card = entries_[run.begin].card;
  for (std::size_t i = run.begin + 1; i < run.end; ++i) {
    if (entries_[i].card != card) return 2;
  }
  return 1;
}

std::uint32_t KeyIndex::FirstKey(Run run) const {
  std::uint32_t key = entries_[run.begin].key;
  for (std::size_t i = run.begin + 1; i < run.end; ++i) {
    key = std::min(key, entries_[i].key);
  }
  return key;
}

}  // namespace tavrin
