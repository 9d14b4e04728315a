// Reads the mail file ("TO:" and "SUB:" header lines, then the body) and the
// signature file into the MailData.
#ifndef TAVRIN_MAILFILE_MAIL_FILE_H_
#define TAVRIN_MAILFILE_MAIL_FILE_H_

#include <cstdint>
#include <string>

#include "common/mail_data.h"

namespace tavrin {

// Fills data from the mail file and, when sign_file is not empty, SignText
// from the signature file. Returns 0 when the data is ready to send and -1
// when the mail file cannot be used; every problem has been reported with
// ReportError by then. A signature file that cannot be opened is reported
// but does not make the result -1.
int16_t ReadMailFile(const std::string& mail_file, const std::string& sign_file,
                     MailData& data);

// Appends each entry of a ";"-separated list, trimmed, to data.Recipients.
void AddRecipients(std::string list, MailData& data);

// Returns the part of text before the first separator and leaves the part
// after it in text; without a separator returns the whole text and leaves
// text empty.
std::string TakeToken(std::string& text, char separator);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_MAIL_FILE_H_
