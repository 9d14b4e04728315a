// Fuzzes the vCard reader and name resolution on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "submit/address/address.h"
#include "submit/address/address_book.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

// No C0 control (CR, LF, NUL, TAB, ESC, ...) and no DEL: what a header
// phrase may carry.
bool HasNoAsciiControl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Names a user might write: the first bytes of a few input lines, and the
// names, nicknames, addresses and the starts of the name parts of the first
// cards read, so that every kind of match is tried.
std::vector<std::string> NamesToTry(std::string_view input,
                                    const std::vector<Contact>& contacts) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (int i = 0; i < 4 && start <= input.size(); ++i) {
    std::size_t lf = input.find('\n', start);
    std::string_view line = input.substr(start, lf - start);
    names.emplace_back(line.substr(0, 24));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  for (std::size_t i = 0; i < contacts.size() && i < 3; ++i) {
    const Contact& contact = contacts[i];
    names.push_back(contact.full_name);
    for (const std::string& email : contact.emails) {
      names.push_back(email);
      names.push_back("Name <" + email + ">");
    }
    for (const std::string& nickname : contact.nicknames) {
      names.push_back(nickname);
    }
    for (const std::string& part : contact.name_parts) {
      names.push_back(part.substr(0, 2));
      names.push_back(part);
    }
  }
  return names;
}

void CheckBook(const std::string& input) {
  AddressBook book;
  book.LoadText(input);
  const std::vector<Contact> contacts = book.Contacts();
  for (const Contact& contact : contacts) {
    FUZZ_CHECK(IsValidAddrSpec(contact.email));
    FUZZ_CHECK(!contact.emails.empty());
    for (const std::string& email : contact.emails) {
      FUZZ_CHECK(IsValidAddrSpec(email));
    }
    FUZZ_CHECK(HasNoAsciiControl(contact.full_name));
  }
  for (const std::string& name : NamesToTry(input, contacts)) {
    ResolveResult result = book.Resolve(name);
    if (HasControlCharacter(name)) {
      FUZZ_CHECK(result.status == ResolveStatus::kInvalid);
    }
    if (result.status != ResolveStatus::kResolved) continue;
    FUZZ_CHECK(IsValidAddrSpec(result.address.addr_spec));
    // A name (not an address as written) resolves to one of a card's own.
    if (!ParseMailbox(name)) {
      bool held = false;
      for (const Contact& contact : contacts) {
        for (const std::string& email : contact.emails) {
          held = held || (email == result.address.addr_spec &&
                          contact.full_name == result.address.display_name);
        }
      }
      FUZZ_CHECK(held);
    }
    FUZZ_CHECK(HasNoAsciiControl(result.address.display_name));
  }
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::CheckBook(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
