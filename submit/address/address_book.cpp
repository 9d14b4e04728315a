// The vCard address book and name resolution.
#include "submit/address/address_book.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/read_file.h"
#include "submit/address/vcard.h"

namespace tavrin {
namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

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
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

bool AddressBook::Load(const std::string& path, std::string* error) {
  contacts_.clear();
  BuildIndex();
  FileContent file =
      ReadWholeFile(path, kAddressBookLimit, FileSource::kRegularFile);
  if (file.ok()) {
    try {
      contacts_ = ParseVCards(file.text);
      BuildIndex();
      return true;
    } catch (const std::bad_alloc&) {
      contacts_.clear();
      BuildIndex();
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
  contacts_ = ParseVCards(text);
  BuildIndex();
}

void AddressBook::KeyIndex::Clear() {
  entries_.clear();
  next_other_.clear();
}

void AddressBook::KeyIndex::Add(std::string key, std::size_t contact,
                                std::size_t email) {
  if (!key.empty()) entries_.push_back({std::move(key), contact, email});
}

void AddressBook::KeyIndex::Finish() {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) {
              int order = a.key.compare(b.key);
              return order != 0 ? order < 0 : a.contact < b.contact;
            });
  const std::size_t n = entries_.size();
  next_other_.assign(n, n);
  for (std::size_t i = n; i-- > 1;) {
    next_other_[i - 1] =
        entries_[i].contact != entries_[i - 1].contact ? i : next_other_[i];
  }
}

AddressBook::KeyIndex::Run AddressBook::KeyIndex::Exact(
    std::string_view key) const {
  auto first = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return e.key < k; });
  auto last = std::upper_bound(
      first, entries_.end(), key,
      [](std::string_view k, const Entry& e) { return k < e.key; });
  return {static_cast<std::size_t>(first - entries_.begin()),
          static_cast<std::size_t>(last - entries_.begin())};
}

AddressBook::KeyIndex::Run AddressBook::KeyIndex::Prefix(
    std::string_view key) const {
  auto first = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return e.key < k; });
  auto last = std::partition_point(first, entries_.end(), [&](const Entry& e) {
    return e.key.starts_with(key);
  });
  return {static_cast<std::size_t>(first - entries_.begin()),
          static_cast<std::size_t>(last - entries_.begin())};
}

int AddressBook::KeyIndex::Cards(Run run) const {
  if (run.begin == run.end) return 0;
  return next_other_[run.begin] < run.end ? 2 : 1;
}

void AddressBook::BuildIndex() {
  for (KeyIndex* index : {&names_, &emails_, &parts_}) index->Clear();
  for (std::size_t i = 0; i < contacts_.size(); ++i) {
    const Contact& contact = contacts_[i];
    names_.Add(Normalize(contact.full_name), i);
    for (const std::string& nickname : contact.nicknames) {
      names_.Add(Normalize(nickname), i);
    }
    for (std::size_t e = 0; e < contact.emails.size(); ++e) {
      emails_.Add(Normalize(contact.emails[e]), i, e);
    }
    // A card made by other code than ParseVCards may carry only the
    // preferred address.
    if (contact.emails.empty()) emails_.Add(Normalize(contact.email), i);
    for (const std::string& part : contact.name_parts) {
      parts_.Add(Normalize(part), i);
    }
  }
  for (KeyIndex* index : {&names_, &emails_, &parts_}) index->Finish();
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
      KeyIndex::Run run = emails_.Exact(Normalize(result.address.addr_spec));
      if (emails_.Cards(run) == 1) {
        result.address.display_name =
            contacts_[emails_[run.begin].contact].full_name;
      }
    }
    return result;
  }
  const std::string key = Normalize(name);
  if (key.empty()) return result;
  // An exact match on a name or an address wins over prefix matches; a
  // card that both lead to counts once.
  KeyIndex::Run by_name = names_.Exact(key);
  KeyIndex::Run by_address = emails_.Exact(key);
  int name_cards = names_.Cards(by_name);
  int address_cards = emails_.Cards(by_address);
  const Contact* contact = nullptr;
  std::string address;
  if (name_cards + address_cards == 0) {
    KeyIndex::Run by_part = parts_.Prefix(key);
    if (parts_.Cards(by_part) == 0) return result;
    if (parts_.Cards(by_part) == 1)
      contact = &contacts_[parts_[by_part.begin].contact];
  } else if (name_cards == 1 && address_cards == 0) {
    contact = &contacts_[names_[by_name.begin].contact];
  } else if (name_cards == 0 && address_cards == 1) {
    const KeyIndex::Entry& entry = emails_[by_address.begin];
    contact = &contacts_[entry.contact];
    // Written as one of the card's addresses, the name resolves to it.
    if (entry.email < contact->emails.size()) {
      address = contact->emails[entry.email];
    }
  } else if (name_cards == 1 && address_cards == 1 &&
             names_[by_name.begin].contact ==
                 emails_[by_address.begin].contact) {
    contact = &contacts_[names_[by_name.begin].contact];
  }
  if (contact == nullptr) {
    result.status = ResolveStatus::kAmbiguous;
    return result;
  }
  result.status = ResolveStatus::kResolved;
  result.address = MailAddress{contact->full_name,
                               address.empty() ? contact->email : address};
  return result;
}

}  // namespace tavrin
