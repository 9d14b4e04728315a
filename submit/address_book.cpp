// The vCard address book and name resolution.
#include "submit/address_book.h"

namespace tavrin {

bool AddressBook::Load(const std::string& path, std::string* error) {
  (void)path;
  (void)error;
  return false;
}

void AddressBook::LoadText(std::string_view text) { (void)text; }

ResolveResult AddressBook::Resolve(std::string_view name) const {
  (void)name;
  return {};
}

}  // namespace tavrin
