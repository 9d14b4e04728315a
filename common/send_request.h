// The request for one run: which mail file, which signature, which mode.
#ifndef TAVRIN_COMMON_SEND_REQUEST_H_
#define TAVRIN_COMMON_SEND_REQUEST_H_

#include <cstdint>
#include <string>

namespace tavrin {

struct SendRequest {
  std::string MailFile;  // the mail file path
  std::string SignFile;  // the signature file path; empty means none
  int16_t SignFlag = 0;  // 0: no signature; any other value: append it
  int16_t SendEach = 0;  // 0: one message for all; other: one per recipient
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_SEND_REQUEST_H_
