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
// compared form (NormalizeKey) as they read them, so no second copy of a key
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

// Beyond this many name parts a card's repeated parts are not looked for.
constexpr std::size_t kPartsCompared = 16;
// An N part that is FN word k is stored as 'W' k for k below this.
constexpr std::size_t kWordsReferenced = 255;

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
    } else if (IsIdeographicSpaceAt(text + i)) {
      i += 3;  // U+3000
    } else {
      each(i);
      while (text[i] != '\0' && text[i] != ' ' &&
             !IsIdeographicSpaceAt(text + i))
        ++i;
    }
  }
}

}  // namespace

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
  if (arena_.size() + size > kKeyOffsetMask ||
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
  FullNameWords(fields.fn, &words_);
  for (std::string_view part : fields.n_parts) {
    auto word = std::find(words_.begin(), words_.end(), part);
    const auto k = static_cast<std::size_t>(word - words_.begin());
    if (word != words_.end() && k < kWordsReferenced) {
      arena_ += 'W';
      arena_ += static_cast<char>(k);
    } else {
      item('N', part);
      ++part_keys_;
    }
  }
  name_keys_ += 1 + fields.nicknames.size();
  email_keys_ += fields.emails.size();
  part_keys_ += words_.size();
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
      repeated = repeated || SameKey(arena_, (*parts)[i], (*parts)[j]);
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
          emails_.Exact(arena_, NormalizeKey(result.address.addr_spec));
      if (emails_.Cards(run) == 1) {
        result.address.display_name = FullName(emails_[run.begin].card);
      }
    }
    return result;
  }
  const std::string key = NormalizeKey(name);
  if (key.empty()) return result;
  return ResolveKey(key);
}

ResolveResult AddressBook::ResolveKey(const std::string& key) const {
  ResolveResult result;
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
    address = TextAt(arena_, emails_.FirstKey(by_address) & kKeyOffsetMask);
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
