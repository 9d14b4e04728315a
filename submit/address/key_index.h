// Sorted indexes of the keys the address book stores in one text buffer,
// compared in their folded form while they are read.
#ifndef TAVRIN_SUBMIT_ADDRESS_KEY_INDEX_H_
#define TAVRIN_SUBMIT_ADDRESS_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// A key is referred to by where its text starts in the buffer (the arena),
// and by whether it is one word of a full name, which ends at the next
// space, or a whole text, which ends at its NUL. The arena's texts hold no
// NUL of their own; offsets are below 2 GiB.
inline constexpr std::uint32_t kWordKey = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kKeyOffsetMask = kWordKey - 1;

// The form names are compared in: ASCII letters in lower case, U+3000 read
// as a space, runs of spaces made one, no spaces at either end.
std::string NormalizeKey(std::string_view text);

// True when p (a NUL-terminated text) starts with U+3000.
bool IsIdeographicSpaceAt(const char* p);

// True when the keys a and b of arena are alike in compared form.
bool SameKey(const std::string& arena, std::uint32_t a, std::uint32_t b);

// Keys (names, addresses or name parts) and the cards they lead to,
// sorted, so that the entries of one key are one run found by binary
// search. In kText order the entries of all keys that start with a text
// are one run too; kHash orders by a hash of the key first, so that
// sorting and looking up seldom read the key's text. Every call is given
// the arena the keys are stored in.
class KeyIndex {
 public:
  enum class Order { kHash, kText };
  struct Entry {
    std::uint64_t head;  // kText: the key's first 8 bytes; kHash: its hash
    std::uint32_t key;   // the key's reference (see kWordKey)
    std::uint32_t card;
  };
  struct Run {
    std::size_t begin, end;
  };

  explicit KeyIndex(Order order) : order_(order) {}
  // Empties the index and gives its memory back.
  void Clear();
  void Reserve(std::size_t entries);
  // Adds key, which leads to card; a key whose compared form is empty is
  // left out.
  void Add(const std::string& arena, std::uint32_t key, std::uint32_t card);
  // Sorts the entries; after it, only lookups.
  void Finish(const std::string& arena);
  // kHash: the entries whose key is key (in compared form).
  Run Exact(const std::string& arena, std::string_view key) const;
  // kText: the entries whose key starts with key (in compared form).
  Run Prefix(const std::string& arena, std::string_view key) const;
  // The number of different cards in run: 0, 1, or 2 for two or more.
  int Cards(Run run) const;
  // The reference of the key of run (not empty) stored first in the arena.
  std::uint32_t FirstKey(Run run) const;
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

 private:
  // Sorts [first, last) by head, whose bytes above byte are alike.
  static void SortByHead(Entry* first, Entry* last, int byte);
  // Sorts [first, last), whose keys' first 8 * depth bytes are alike.
  static void SortLongKeys(const std::string& arena, Entry* first, Entry* last,
                           int depth);

  Order order_;
  std::vector<Entry> entries_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_KEY_INDEX_H_
