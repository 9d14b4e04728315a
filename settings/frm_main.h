// frmMain, the program's one window as a plain object: the values of its
// settings controls and the mail controls it carries. The Qt window is built
// from it only in settings mode, so send mode never needs a display.
#ifndef TAVRIN_SETTINGS_FRM_MAIN_H_
#define TAVRIN_SETTINGS_FRM_MAIN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/mail_controls.h"
#include "common/mail_failure.h"

namespace tavrin {

class frmMain {
 public:
  std::string txtSign;  // the signature file path, as typed
  int16_t chkSign = 0;  // append the signature; non-zero means on
  int16_t chkEach = 0;  // one message per recipient; non-zero means on

  // The failure record both mail controls write into.
  FailureRecord MailErr;
  // The mail controls; main installs the real ones (CreateMailControls),
  // tests install doubles.
  std::unique_ptr<SessionControl> MAPISess;
  std::unique_ptr<MessagesControl> MAPIMess;
};

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_FRM_MAIN_H_
