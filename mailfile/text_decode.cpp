#include "mailfile/text_decode.h"

namespace tavrin {

std::string LocaleCodeset() { return "UTF-8"; }

std::string DecodeToUtf8(std::string bytes, const std::string& codeset) {
  (void)codeset;
  return bytes;
}

}  // namespace tavrin
