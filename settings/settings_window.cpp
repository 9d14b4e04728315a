/*
 * Writes a no-display message to standard error and returns kExitNoDisplay, ignoring both
 * arguments.
 */
#include "settings/settings_window.h"

#include <cstdio>

#include "startup/exit_status.h"

namespace tavrin {

int RunSettingsWindow(frmMain&, const std::string&) {
  std::fputs(
      "Tavrin: 設定画面を表示できません: ディスプレイに接続できません。\n",
      stderr);
  return kExitNoDisplay;
}

}  // namespace tavrin
