#include "submit/transport/secret_command.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "common/subprocess.h"

namespace tavrin {

namespace {

// Why the command gave no secret, or an empty text when it gave one.
std::string WhyNoSecret(bool exited, int status, int timeout_seconds,
                        bool too_long, bool empty_line) {
  if (!exited) {
    return "が " + std::to_string(timeout_seconds) +
           " 秒以内に終わりませんでした。";
  }
  if (status < 0 || !WIFEXITED(status)) return "が異常終了しました。";
  if (WEXITSTATUS(status) != 0) {
    return "が失敗しました (終了コード " + std::to_string(WEXITSTATUS(status)) +
           ")。";
  }
  if (too_long) {
    return "の出力が長すぎます (" + std::to_string(kMaxSecretOutput / 1024) +
           " KiB まで)。";
  }
  if (empty_line) return "が何も出力しませんでした。";
  return std::string();
}

}  // namespace

MailFailure RunSecretCommand(const std::string& command, const char* key,
                             int timeout_seconds, Secret* secret) {
  const std::string what = std::string("[SMTP] ") + key + " のコマンド";
  timeout_seconds = std::max(timeout_seconds, 1);
  // Before the first byte of the secret arrives: a core dump or a debugger
  // attached as this user must not find it.
  ProtectSecrets();

  // One byte more than the longest secret line and its line end, to tell
  // a line that is too long from one that just fits. The output is read
  // into locked memory of its own, as the secret is kept.
  const std::size_t room = kMaxSecretOutput + 3;
  Secret scratch;
  char* buffer = scratch.Prepare(room);
  if (buffer == nullptr) {
    return {mail_control_error::kInsufficientMemory, "メモリが足りません。",
            FailureKind::kGeneral};
  }
  OutputBuffer output{buffer, room};
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.out = &output;
  spec.end_with_us = true;
  Subprocess child;
  if (child.Start(spec) != 0) {
    return {mail_control_error::kFailure, what + "を起動できません。",
            FailureKind::kGeneral};
  }
  const bool exited = child.Wait(std::chrono::steady_clock::now() +
                                 std::chrono::seconds(timeout_seconds));
  std::size_t line = 0;
  while (line < output.used && buffer[line] != '\n') ++line;
  const bool complete = line < output.used || !output.overflowed;
  if (line > 0 && buffer[line - 1] == '\r') --line;
  const bool too_long = !complete || line > kMaxSecretOutput;
  const std::string why =
      WhyNoSecret(exited, child.status(), timeout_seconds, too_long, line == 0);
  if (why.empty()) secret->Assign(buffer, line);
  scratch.Wipe();
  if (why.empty()) return {};
  return {mail_control_error::kLoginFail, what + why, FailureKind::kGeneral};
}

}  // namespace tavrin
