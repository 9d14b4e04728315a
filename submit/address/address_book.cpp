// The vCard address book and name resolution.
//
// The book is one buffer of decoded text, arena_, and for each card the
// offset where its text starts. A card is a run of items, each a tag byte
// and, but for 'W', a text ended by a NUL (no name or address holds one):
//
//   'F' text   the full name, from FN; its words are name parts (always first)
//   'S' text   the full name without FN: the N parts joined (always first)
//   'P' text   the preferred address; 'E' text  another address (file order)
//   'K' text   a nickname
//   'N' text   an N part; 'W' k  an N part that is the FN's word k
//
// The index entries point at those texts and compare them in their
// compared form (Normalize) as they read them, so no second copy of a key
// is kept.
#include "submit/address/address_book.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "common/read_file.h"

namespace tavrin {
namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

// A key's reference: where its text starts in the arena, and whether it is
// one word of a full name (it ends at the next space) or a whole text.
constexpr std::uint32_t kWordKey = std::uint32_t{1} << 31;
constexpr std::uint32_t kOffsetMask = kWordKey - 1;
// Beyond this many name parts a card's repeated parts are not looked for.
constexpr std::size_t kPartsCompared = 16;
// An N part that is FN word k is stored as 'W' k for k below this.
constexpr std::size_t kWordsReferenced = 255;

unsigned char Fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool IsIdeographicSpace(const char* p) {
  return p[0] == '\xE3' && p[1] == '\x80' && p[2] == '\x80';
}

// The form names are compared in: ASCII letters in lower case, U+3000 read
// as a space, runs of spaces made one, no spaces at either end.
std::string Normalize(std::string_view text) {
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

// Reads a stored key in compared form (as Normalize gives it), a byte at a
// time, straight from the arena. The arena's texts end in a NUL, so the
// look-ahead of a U+3000 test stops there.
class KeyReader {
 public:
  KeyReader(const std::string& arena, std::uint32_t key)
      : p_(arena.data() + (key & kOffsetMask)), word_((key & kWordKey) != 0) {}

  // True once a byte has been read.
  bool started() const { return started_; }

  // The next byte, or -1 at the end of the key.
  int Next() {
    for (;;) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == 0) return -1;
      std::size_t space = c == ' ' ? 1 : IsIdeographicSpace(p_) ? 3 : 0;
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

// The text stored at offset, up to its NUL.
std::string_view TextAt(const std::string& arena, std::size_t offset) {
  return std::string_view(arena.data() + offset);
}

// Calls each(offset) for the start of every word of the full name stored at
// offset, split as FullNameWords splits.
template <typename Each>
void ForEachWordStart(const std::string& arena, std::size_t offset, Each each) {
  const char* text = arena.data();
  std::size_t i = offset;
  while (text[i] != '\0') {
    if (text[i] == ' ') {
      ++i;
    } else if (IsIdeographicSpace(text + i)) {
      i += kIdeographicSpace.size();
    } else {
      each(i);
      while (text[i] != '\0' && text[i] != ' ' && !IsIdeographicSpace(text + i))
        ++i;
    }
  }
}

}  // namespace

void AddressBook::KeyIndex::Clear() { std::vector<Entry>().swap(entries_); }

void AddressBook::KeyIndex::Reserve(std::size_t entries) {
  entries_.reserve(entries);
}

void AddressBook::KeyIndex::Add(const std::string& arena, std::uint32_t key,
                                std::uint32_t card) {
  KeyReader reader(arena, key);
  auto next = [&] { return reader.Next(); };
  const std::uint64_t head =
      order_ == Order::kHash ? HashHead(next) : TextHead(next);
  if (reader.started()) entries_.push_back({head, key, card});
}

void AddressBook::KeyIndex::Finish(const std::string& arena) {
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
void AddressBook::KeyIndex::SortLongKeys(const std::string& arena, Entry* first,
                                         Entry* last, int depth) {
  constexpr int kRounds = 4;
  if (depth > kRounds) {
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
void AddressBook::KeyIndex::SortByHead(Entry* first, Entry* last, int byte) {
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

AddressBook::KeyIndex::Run AddressBook::KeyIndex::Exact(
    const std::string& arena, std::string_view key) const {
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

AddressBook::KeyIndex::Run AddressBook::KeyIndex::Prefix(
    const std::string& arena, std::string_view key) const {
  const std::uint64_t head = TextHead(QueryReader{key});
  if (key.empty()) return {0, entries_.size()};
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

int AddressBook::KeyIndex::Cards(Run run) const {
  if (run.begin == run.end) return 0;
  // The entries of one card in a run are few but for a card made to have
  // many parts alike: the look for another card stops at the first one.
  const std::uint32_t card = entries_[run.begin].card;
  for (std::size_t i = run.begin + 1; i < run.end; ++i) {
    if (entries_[i].card != card) return 2;
  }
  return 1;
}

std::uint32_t AddressBook::KeyIndex::FirstKey(Run run) const {
  std::uint32_t key = entries_[run.begin].key;
  for (std::size_t i = run.begin + 1; i < run.end; ++i) {
    key = std::min(key, entries_[i].key);
  }
  return key;
}

void AddressBook::Clear() {
  std::string().swap(arena_);
  std::vector<std::uint32_t>().swap(cards_);
  name_keys_ = email_keys_ = part_keys_ = 0;
  for (KeyIndex* index : {&names_, &emails_, &parts_}) index->Clear();
}

bool AddressBook::Load(const std::string& path, std::string* error) {
  Clear();
  FileContent file =
      ReadWholeFile(path, kAddressBookLimit, FileSource::kRegularFile);
  if (file.ok()) {
    try {
      arena_.reserve(file.bytes().size());
      ReadVCards(file.bytes(),
                 [this](const VCardFields& fields) { AddCard(fields); });
      // The file is not needed past here: its bytes go before the index
      // takes their place (assigning an empty text would keep the buffer).
      std::string().swap(file.text);
      file.map.reset();
      BuildIndex();
      return true;
    } catch (const std::bad_alloc&) {
      Clear();
      file.status = ReadStatus::kFailed;
      file.error = ENOMEM;
    }
  }
  if (error != nullptr) {
    *error = "アドレス帳 " + path + " を読めません: " + ReadProblem(file);
  }
  return false;
}

void AddressBook::LoadText(std::string_view text) {
  Clear();
  ReadVCards(text, [this](const VCardFields& fields) { AddCard(fields); });
  BuildIndex();
}

void AddressBook::AddCard(const VCardFields& fields) {
  std::size_t size = 2 + fields.full_name.size();
  for (const auto* list : {&fields.emails, &fields.nicknames, &fields.n_parts})
    for (std::string_view text : *list) size += 2 + text.size();
  if (arena_.size() + size > kOffsetMask ||
      cards_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();  // offsets of 31 bits: a 2 GiB book of text
  }
  cards_.push_back(static_cast<std::uint32_t>(arena_.size()));
  auto item = [&](char tag, std::string_view text) {
    arena_ += tag;
    arena_.append(text);
    arena_ += '\0';
  };
  const bool from_fn = !fields.fn.empty();
  item(from_fn ? 'F' : 'S', fields.full_name);
  for (std::size_t e = 0; e < fields.emails.size(); ++e) {
    item(e == fields.preferred ? 'P' : 'E', fields.emails[e]);
  }
  for (std::string_view nickname : fields.nicknames) item('K', nickname);
  std::vector<std::string_view>& words = words_;
  FullNameWords(fields.fn, &words);
  for (std::string_view part : fields.n_parts) {
    auto word = std::find(words.begin(), words.end(), part);
    const auto k = static_cast<std::size_t>(word - words.begin());
    if (word != words.end() && k < kWordsReferenced) {
      arena_ += 'W';
      arena_ += static_cast<char>(k);
    } else {
      item('N', part);
      ++part_keys_;
    }
  }
  name_keys_ += 1 + fields.nicknames.size();
  email_keys_ += fields.emails.size();
  part_keys_ += words.size();
}

void AddressBook::BuildIndex() {
  names_.Reserve(name_keys_);
  emails_.Reserve(email_keys_);
  parts_.Reserve(part_keys_);
  std::vector<std::uint32_t> parts;
  for (std::size_t card = 0; card < cards_.size(); ++card) {
    IndexCard(static_cast<std::uint32_t>(card), &parts);
  }
  for (KeyIndex* index : {&names_, &emails_, &parts_}) index->Finish(arena_);
}

void AddressBook::IndexCard(std::uint32_t card,
                            std::vector<std::uint32_t>* parts) {
  std::size_t pos = cards_[card];
  const std::size_t end =
      card + 1 < cards_.size() ? cards_[card + 1] : arena_.size();
  parts->clear();
  const bool from_fn = arena_[pos] == 'F';
  names_.Add(arena_, static_cast<std::uint32_t>(pos + 1), card);
  if (from_fn) {
    ForEachWordStart(arena_, pos + 1, [&](std::size_t word) {
      parts->push_back(static_cast<std::uint32_t>(word) | kWordKey);
    });
  }
  pos += 1 + TextAt(arena_, pos + 1).size() + 1;
  while (pos < end) {
    const char tag = arena_[pos];
    if (tag == 'W') {
      pos += 2;  // the FN word stands for it
      continue;
    }
    const auto text = static_cast<std::uint32_t>(pos + 1);
    if (tag == 'P' || tag == 'E') emails_.Add(arena_, text, card);
    if (tag == 'K') names_.Add(arena_, text, card);
    if (tag == 'N') parts->push_back(text);
    pos += 1 + TextAt(arena_, pos + 1).size() + 1;
  }
  // A part that the card names twice (N;given and the same word in FN) is
  // one entry.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    bool repeated = false;
    for (std::size_t j = 0; j < i && parts->size() <= kPartsCompared; ++j) {
      repeated = repeated || CompareKeys(arena_, (*parts)[i], (*parts)[j]) == 0;
    }
    if (!repeated) parts_.Add(arena_, (*parts)[i], card);
  }
}

std::string_view AddressBook::FullName(std::uint32_t card) const {
  return TextAt(arena_, cards_[card] + 1);
}

std::string_view AddressBook::PreferredEmail(std::uint32_t card) const {
  std::size_t pos = cards_[card];
  pos += 1 + TextAt(arena_, pos + 1).size() + 1;
  // The addresses come right after the full name, the preferred one among
  // them; every card has one.
  while (arena_[pos] != 'P') pos += 1 + TextAt(arena_, pos + 1).size() + 1;
  return TextAt(arena_, pos + 1);
}

Contact AddressBook::card(std::size_t i) const {
  Contact contact;
  std::size_t pos = cards_[i];
  const std::size_t end = i + 1 < cards_.size() ? cards_[i + 1] : arena_.size();
  const bool from_fn = arena_[pos] == 'F';
  contact.full_name = TextAt(arena_, pos + 1);
  std::vector<std::string_view> words;
  if (from_fn) FullNameWords(contact.full_name, &words);
  pos += 1 + contact.full_name.size() + 1;
  while (pos < end) {
    const char tag = arena_[pos];
    if (tag == 'W') {
      contact.name_parts.emplace_back(
          words[static_cast<unsigned char>(arena_[pos + 1])]);
      pos += 2;
      continue;
    }
    std::string_view text = TextAt(arena_, pos + 1);
    if (tag == 'P') contact.email = text;
    if (tag == 'P' || tag == 'E') contact.emails.emplace_back(text);
    if (tag == 'K') contact.nicknames.emplace_back(text);
    if (tag == 'N') contact.name_parts.emplace_back(text);
    pos += 1 + text.size() + 1;
  }
  contact.name_parts.insert(contact.name_parts.end(), words.begin(),
                            words.end());
  return contact;
}

std::vector<Contact> AddressBook::Contacts() const {
  std::vector<Contact> contacts;
  contacts.reserve(cards_.size());
  for (std::size_t i = 0; i < cards_.size(); ++i) contacts.push_back(card(i));
  return contacts;
}

ResolveResult AddressBook::Resolve(std::string_view name) const {
  ResolveResult result;
  if (HasControlCharacter(name)) {
    result.status = ResolveStatus::kInvalid;
    return result;
  }
  if (std::optional<MailAddress> literal = ParseMailbox(name)) {
    result.status = ResolveStatus::kResolved;
    result.address = std::move(*literal);
    // A bare address that the book knows gets the book's full name, as a
    // workstation address book shows it, whichever of the card's
    // addresses it is.
    if (result.address.display_name.empty()) {
      KeyIndex::Run run =
          emails_.Exact(arena_, Normalize(result.address.addr_spec));
      if (emails_.Cards(run) == 1) {
        result.address.display_name = FullName(emails_[run.begin].card);
      }
    }
    return result;
  }
  const std::string key = Normalize(name);
  if (key.empty()) return result;
  // An exact match on a name or an address wins over prefix matches; a
  // card that both lead to counts once.
  KeyIndex::Run by_name = names_.Exact(arena_, key);
  KeyIndex::Run by_address = emails_.Exact(arena_, key);
  int name_cards = names_.Cards(by_name);
  int address_cards = emails_.Cards(by_address);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t card = kNone;
  std::string_view address;
  if (name_cards + address_cards == 0) {
    KeyIndex::Run by_part = parts_.Prefix(arena_, key);
    if (parts_.Cards(by_part) == 0) return result;
    if (parts_.Cards(by_part) == 1) card = parts_[by_part.begin].card;
  } else if (name_cards == 1 && address_cards == 0) {
    card = names_[by_name.begin].card;
  } else if (name_cards == 0 && address_cards == 1) {
    // Written as one of the card's addresses, the name resolves to it (to
    // the first in the file of those that differ only in case).
    card = emails_[by_address.begin].card;
    address = TextAt(arena_, emails_.FirstKey(by_address) & kOffsetMask);
  } else if (name_cards == 1 && address_cards == 1 &&
             names_[by_name.begin].card == emails_[by_address.begin].card) {
    card = names_[by_name.begin].card;
  }
  if (card == kNone) {
    result.status = ResolveStatus::kAmbiguous;
    return result;
  }
  result.status = ResolveStatus::kResolved;
  result.address = MailAddress{
      std::string(FullName(card)),
      std::string(address.empty() ? PreferredEmail(card) : address)};
  return result;
}

}  // namespace tavrin
