// Reading contacts out of vCard text (versions 2.1, 3.0 and 4.0).
#ifndef TAVRIN_SUBMIT_ADDRESS_VCARD_H_
#define TAVRIN_SUBMIT_ADDRESS_VCARD_H_

#include <string_view>
#include <vector>

#include "submit/address/address_book.h"

namespace tavrin {

// Returns the cards of text, in order, that carry at least one valid EMAIL.
// Reads FN, N, NICKNAME and EMAIL; folded lines, groups, parameters, value
// escapes and (for 2.1) quoted-printable values are understood, a leading
// UTF-8 BOM is dropped, and lines end in CR LF or LF. Never fails: lines it
// cannot read are skipped, and so is a card that has no END. Control
// characters in names become spaces. Time is linear in text.size().
std::vector<Contact> ParseVCards(std::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_VCARD_H_
