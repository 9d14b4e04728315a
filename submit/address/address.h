// Mail addresses: RFC 5321/5322 syntax checks and the "Name <addr>" form.
#ifndef TAVRIN_SUBMIT_ADDRESS_ADDRESS_H_
#define TAVRIN_SUBMIT_ADDRESS_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct MailAddress {
  std::string display_name;  // UTF-8, may be empty; never holds a control
                             // character
  std::string addr_spec;     // local@domain, ASCII, checked
};

// True when text is a plain addr-spec that is safe in an SMTP command and a
// header: a dot-atom local part of at most 64 octets, "@", a domain of LDH
// labels (or an address literal), at most 254 octets in all. Spaces, "<",
// ">", control characters and SMTP parameters are never valid.
bool IsValidAddrSpec(std::string_view text);

// True when text holds a C0 control character (CR, LF, NUL, TAB, ESC, ...),
// DEL, or a C1 control (U+0080 to U+009F) written in UTF-8.
bool HasControlCharacter(std::string_view text);

// Parses "local@domain" or "Display Name <local@domain>", the name an RFC
// 5322 phrase: plain words and quoted strings in any mix ("Yamada, Taro",
// 山田 "太郎"), given without its quotes. Returns nullopt when the text is
// not exactly one valid mailbox or holds a control character (CR, LF, NUL,
// ...).
std::optional<MailAddress> ParseMailbox(std::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_ADDRESS_ADDRESS_H_
