// Mail address syntax checks.
#include "submit/address.h"

namespace tavrin {

bool IsValidAddrSpec(std::string_view text) {
  (void)text;
  return false;
}

std::optional<MailAddress> ParseMailbox(std::string_view text) {
  (void)text;
  return std::nullopt;
}

}  // namespace tavrin
