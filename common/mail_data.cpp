/*
 * Holds the one shared MailData, built on the first call.
 */
#include "common/mail_data.h"

namespace tavrin {

MailData& TheMailData() {
  static MailData data;
  return data;
}

}  // namespace tavrin
