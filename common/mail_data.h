// The message state of a run: filled once by ReadMailFile, read by
// SendMailFile.
#ifndef TAVRIN_COMMON_MAIL_DATA_H_
#define TAVRIN_COMMON_MAIL_DATA_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/line_text.h"

namespace tavrin {

struct MailData {
  // Every recipient of every "TO:" line, in file order. There is no cap:
  // dropping names would silently lose mail.
  std::vector<std::string> Recipients;
  std::size_t RecipientCount = 0;  // always Recipients.size()
  std::string Subject;
  LineText BodyText;  // each line followed by one CR
  LineText SignText;  // each line followed by one CR
};

// The process-wide instance that send mode uses.
MailData& TheMailData();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_MAIL_DATA_H_
