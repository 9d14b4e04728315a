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
  std::vector<std::string> emails;      // every valid EMAIL, in file order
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
  // is empty. The book is indexed here, once, so that each name resolves
  // in logarithmic time whatever the size of the book.
  bool Load(const std::string& path, std::string* error);
  // Parses vCard text (for tests and fuzzing), replacing the contents.
  void LoadText(std::string_view text);

  // Resolves a name: a text that already is a valid mailbox resolves to
  // itself (a bare address that one card holds, as any of its EMAILs, with
  // that card's full name); otherwise an exact match on full name, nickname
  // or address wins; otherwise a unique prefix of a name part. Several
  // matches give kAmbiguous, none kUnknown, a name with a control character
  // kInvalid. Matching ignores ASCII case and treats U+3000 like a space.
  ResolveResult Resolve(std::string_view name) const;

  const std::vector<Contact>& contacts() const { return contacts_; }

 private:
  // Normalized keys (names, addresses or name parts) and the cards they
  // lead to, sorted, so that the entries of one key, and of all keys that
  // start with a text, are one run found by binary search.
  class KeyIndex {
   public:
    struct Entry {
      std::string key;
      std::size_t contact;
      std::size_t email;  // for an address: which of the card's addresses
    };
    struct Run {
      std::size_t begin, end;
    };

    void Clear();
    void Add(std::string key, std::size_t contact, std::size_t email = 0);
    // Sorts the entries; after it, only lookups.
    void Finish();
    Run Exact(std::string_view key) const;
    Run Prefix(std::string_view key) const;
    // The number of different cards in run: 0, 1, or 2 for two or more.
    int Cards(Run run) const;
    const Entry& operator[](std::size_t i) const { return entries_[i]; }

   private:
    std::vector<Entry> entries_;
    // For each entry, the index of the next entry that leads to another
    // card (entries_.size() when none does).
    std::vector<std::size_t> next_other_;
  };

  void BuildIndex();

  std::vector<Contact> contacts_;
  KeyIndex names_;   // full names and nicknames
  KeyIndex emails_;  // every address of every card
  KeyIndex parts_;   // name parts, for prefix matches
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_
