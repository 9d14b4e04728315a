// The envelope of a message: who sends it and to whom, as the transports
// and the SMTP client take it.
#ifndef TAVRIN_COMMON_ENVELOPE_H_
#define TAVRIN_COMMON_ENVELOPE_H_

#include <string>
#include <vector>

namespace tavrin {

struct Envelope {
  std::string from;                     // checked addr-spec
  std::vector<std::string> recipients;  // checked addr-specs
  // from is the default sender (login name at the mail domain), not one the
  // profile names: a sendmail program is then left to choose the envelope
  // sender itself (no -f), as a local MTA qualifies it with its own domain.
  bool default_sender = false;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_ENVELOPE_H_
