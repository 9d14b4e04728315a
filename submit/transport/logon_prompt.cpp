/*
 * Holds the installed asker as one borrowed pointer for the whole process, null until something
 * installs one.
 */
#include "submit/transport/logon_prompt.h"

namespace tavrin {
namespace {

LogonAsker* current_asker = nullptr;

}  // namespace

LogonAsker* SetLogonAsker(LogonAsker* asker) {
  LogonAsker* previous = current_asker;
  current_asker = asker;
  return previous;
}

LogonAsker* CurrentLogonAsker() { return current_asker; }

}  // namespace tavrin
