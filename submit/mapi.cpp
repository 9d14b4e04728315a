#include "submit/mapi.h"

namespace tavrin {

MailControls CreateMailControls(FailureRecord&, const std::string&,
                                MessageClock&) {
  return MailControls();
}

}  // namespace tavrin
