// Reading contacts out of vCard text (versions 2.1, 3.0 and 4.0).
#ifndef TAVRIN_SUBMIT_ADDRESS_VCARD_H_
#define TAVRIN_SUBMIT_ADDRESS_VCARD_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct Contact {
  std::string full_name;                // FN
  std::vector<std::string> name_parts;  // from N, and the words of FN
  std::vector<std::string> nicknames;   // NICKNAME, split at ","
  std::string email;                    // the PREF=1 EMAIL, else the first
  std::vector<std::string> emails;      // every valid EMAIL, in file order

  bool operator==(const Contact&) const = default;
};

// One card as the reader hands it over. The views point into the reader's
// own buffer and last until the callback returns.
struct VCardFields {
  std::string_view full_name;  // FN, or without one the N parts joined by
                               // spaces; may be empty
  std::string_view fn;         // FN as read ("" when none): its words are
                               // name parts too
  std::vector<std::string_view> n_parts;    // N, in order, none empty
  std::vector<std::string_view> nicknames;  // none empty
  std::vector<std::string_view> emails;     // valid, in file order, never
                                            // empty
  std::size_t preferred = 0;                // index of the one to send to
};

// Calls card for each card of text, in order, that carries at least one
// valid EMAIL. Reads FN, N, NICKNAME and EMAIL; folded lines, groups,
// parameters, value escapes and (for 2.1) quoted-printable values are
// understood, a leading UTF-8 BOM is dropped, and lines end in CR LF or LF.
// Never fails: lines it cannot read are skipped, and so is a card that has
// no END. Control characters in names become spaces; names have no spaces
// at either end. Time is linear in text.size(); apart from the card being
// read nothing is kept.
void ReadVCards(std::string_view text,
                const std::function<void(const VCardFields&)>& card);

// The cards of text as ReadVCards reads them, each copied into a Contact:
// name_parts are the N parts, then the words of FN.
std::vector<Contact> ParseVCards(std::string_view text);

// Sets *words to the words of a full name (split at ASCII spaces and
// U+3000, none empty), which count as name parts.
void FullNameWords(std::string_view full_name,
                   std::vector<std::string_view>* words);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_VCARD_H_
