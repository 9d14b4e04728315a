#include "startup/logon_asker.h"

#include "startup/qt_loader.h"

namespace tavrin {
namespace {

struct Typed {
  Secret* password;
  bool* save;
};

// The library's bytes go straight into the locked memory of the secret.
void TakePassword(void* context, const char* password, size_t length,
                  int save) {
  auto* typed = static_cast<Typed*>(context);
  typed->password->Assign(password, length);
  *typed->save = save != 0;
}

}  // namespace

bool DesktopLogonAsker::CanAsk() {
  return DisplayNamed() || terminal_.CanAsk();
}

LogonAnswer DesktopLogonAsker::Ask(const LogonRequest& request,
                                   Secret* password, bool* save) {
  *save = false;
  if (DisplayNamed()) {
    const QtLibrary& library = LoadQtLibrary();
    if (library.entries != nullptr) {
      Typed typed{password, save};
      ProtectSecrets();
      const int answer = library.entries->ask_logon(
          request.server.data(), request.server.size(), request.user.data(),
          request.user.size(), request.reason.data(), request.reason.size(),
          request.can_save ? 1 : 0, TakePassword, &typed);
      if (answer == TAVRIN_QT_LOGON_ENTERED) {
        if (!request.can_save) *save = false;
        return LogonAnswer::kEntered;
      }
      if (answer == TAVRIN_QT_LOGON_CANCELLED) return LogonAnswer::kCancelled;
      // The display named does not answer: the terminal may still be there.
    }
  }
  return terminal_.Ask(request, password, save);
}

}  // namespace tavrin
