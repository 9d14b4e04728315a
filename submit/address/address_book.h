// The address book behind name resolution: a vCard file (3.0 or 4.0) read
// once at sign-on, and the workstation-style lookup rule.
#ifndef TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_
#define TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "submit/address/address.h"
#include "submit/address/key_index.h"
#include "submit/address/vcard.h"

namespace tavrin {

enum class ResolveStatus { kResolved, kUnknown, kAmbiguous, kInvalid };

struct ResolveResult {
  ResolveStatus status = ResolveStatus::kUnknown;
  MailAddress address;  // set when kResolved: the book's full name (or the
                        // name as written for a literal address) and address
};

// The cards are held as their decoded text in one buffer, card after card,
// and the three indexes are arrays of 16-byte entries that point into it
// (see the README for what the memory is made of).
class AddressBook {
 public:
  // Reads a vCard file. Returns false and sets *error (Japanese, naming the
  // file) when it cannot be read; cards without a valid EMAIL are skipped.
  // The file's cards replace the book's contents; after a failure the book
  // is empty. The book is indexed here, once, so that each name resolves
  // in logarithmic time whatever the size of the book. The file's bytes are
  // let go before the index is built.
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

  // The number of cards.
  std::size_t size() const { return cards_.size(); }
  // Card i (i < size()) as ParseVCards reads it, copied out of the book.
  Contact card(std::size_t i) const;
  // Every card, copied out of the book: for tests and tools.
  std::vector<Contact> Contacts() const;

 private:
  void Clear();
  // Appends a card as ReadVCards hands it over.
  void AddCard(const VCardFields& fields);
  void BuildIndex();
  void IndexCard(std::uint32_t card, std::vector<std::uint32_t>* parts);
  // Resolves a name that is not a mailbox, given in compared form.
  ResolveResult ResolveKey(const std::string& key) const;
  std::string_view FullName(std::uint32_t card) const;
  std::string_view PreferredEmail(std::uint32_t card) const;

  std::string arena_;                 // every card's text, card after card
  std::vector<std::uint32_t> cards_;  // where each card starts in arena_
  std::size_t name_keys_ = 0;         // entries the indexes will hold, at
  std::size_t email_keys_ = 0;        // most
  std::size_t part_keys_ = 0;
  KeyIndex names_{KeyIndex::Order::kHash};   // full names and nicknames
  KeyIndex emails_{KeyIndex::Order::kHash};  // every address of every card
  KeyIndex parts_{KeyIndex::Order::kText};   // name parts, for prefix matches
  std::vector<std::string_view> words_;      // AddCard's, reused
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_ADDRESS_BOOK_H_
