// The address book behind name resolution: a vCard file (3.0 or 4.0) read
// once at sign-on, and the workstation-style lookup rule.
#ifndef TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_
#define TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_

#include <string>
#include <string_view>
#include <vector>

#include "submit/address/address.h"

namespace tavrin {

struct Contact {
  std::string full_name;                // FN
  std::vector<std::string> name_parts;  // from N, and the words of FN
  std::vector<std::string> nicknames;   // NICKNAME, split at ","
  std::string email;                    // the PREF=1 EMAIL, else the first
};

enum class ResolveStatus { kResolved, kUnknown, kAmbiguous, kInvalid };

struct ResolveResult {
  ResolveStatus status = ResolveStatus::kUnknown;
  MailAddress address;  // set when kResolved: the book's full name (or the
                        // name as written for a literal address) and address
};

class AddressBook {
 public:
  // Reads a vCard file. Returns false and sets *error (Japanese, naming the
  // file) when it cannot be read; cards without a valid EMAIL are skipped.
  // The file's cards replace the book's contents; after a failure the book
  // is empty.
  bool Load(const std::string& path, std::string* error);
  // Parses vCard text (for tests and fuzzing), replacing the contents.
  void LoadText(std::string_view text);

  // Resolves a name: a text that already is a valid mailbox resolves to
  // itself; otherwise an exact match on full name, nickname or address wins;
  // otherwise a unique prefix of a name part. Several matches give
  // kAmbiguous, none kUnknown, a name with a control character kInvalid.
  // Matching ignores ASCII case and treats U+3000 like a space.
  ResolveResult Resolve(std::string_view name) const;

  const std::vector<Contact>& contacts() const { return contacts_; }

 private:
  std::vector<Contact> contacts_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_
