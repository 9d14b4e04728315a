// The vCard address book and name resolution.
#include "submit/address/address_book.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "submit/address/vcard.h"

namespace tavrin {
namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the whole file; on failure returns the errno value, else 0.
int ReadWholeFile(const std::string& path, std::string* text) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return errno;
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text->append(buffer, count);
  }
  // A folder opens but fails to read with EISDIR.
  if (std::ferror(file.get())) return errno != 0 ? errno : EIO;
  return 0;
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
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool IsExactMatch(const Contact& contact, const std::string& key) {
  if (Normalize(contact.full_name) == key) return true;
  if (Normalize(contact.email) == key) return true;
  for (const std::string& nickname : contact.nicknames) {
    if (Normalize(nickname) == key) return true;
  }
  return false;
}

bool IsPrefixMatch(const Contact& contact, const std::string& key) {
  for (const std::string& part : contact.name_parts) {
    if (Normalize(part).starts_with(key)) return true;
  }
  return false;
}

// Collects the contacts that match, stopping at the second: that is
// enough to tell a unique match from an ambiguous one.
template <typename Matcher>
std::vector<const Contact*> FindMatches(const std::vector<Contact>& contacts,
                                        const Matcher& matches) {
  std::vector<const Contact*> found;
  for (const Contact& contact : contacts) {
    if (!matches(contact)) continue;
    found.push_back(&contact);
    if (found.size() == 2) break;
  }
  return found;
}

ResolveResult FromMatches(const std::vector<const Contact*>& found) {
  ResolveResult result;
  if (found.size() == 1) {
    result.status = ResolveStatus::kResolved;
    result.address = MailAddress{found[0]->full_name, found[0]->email};
  } else if (found.size() > 1) {
    result.status = ResolveStatus::kAmbiguous;
  }
  return result;
}

}  // namespace

bool AddressBook::Load(const std::string& path, std::string* error) {
  contacts_.clear();
  std::string text;
  int failure;
  try {
    failure = ReadWholeFile(path, &text);
    if (failure == 0) contacts_ = ParseVCards(text);
  } catch (const std::bad_alloc&) {
    contacts_.clear();
    failure = ENOMEM;
  }
  if (failure == 0) return true;
  if (error != nullptr) {
    *error = "アドレス帳 " + path + " を読めません: " +
             std::error_code(failure, std::generic_category()).message();
  }
  return false;
}

void AddressBook::LoadText(std::string_view text) {
  contacts_ = ParseVCards(text);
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
    // workstation address book shows it.
    if (result.address.display_name.empty()) {
      std::string key = Normalize(result.address.addr_spec);
      std::vector<const Contact*> found = FindMatches(
          contacts_,
          [&](const Contact& c) { return Normalize(c.email) == key; });
      if (found.size() == 1) result.address.display_name = found[0]->full_name;
    }
    return result;
  }
  std::string key = Normalize(name);
  if (key.empty()) return result;
  std::vector<const Contact*> found = FindMatches(
      contacts_, [&](const Contact& c) { return IsExactMatch(c, key); });
  if (found.empty()) {
    found = FindMatches(
        contacts_, [&](const Contact& c) { return IsPrefixMatch(c, key); });
  }
  return FromMatches(found);
}

}  // namespace tavrin
