// The credential commands of the SMTP profile (password_command,
// oauth2_token_command): running one and holding what it printed.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SECRET_COMMAND_H_
#define TAVRIN_SUBMIT_TRANSPORT_SECRET_COMMAND_H_

#include <cstddef>
#include <string>

#include "common/mail_failure.h"
#include "submit/transport/secret.h"

namespace tavrin {

// The longest secret a command may print.
inline constexpr std::size_t kMaxSecretOutput = 64 * 1024;

// Runs the user's own credential command from their profile through
// /bin/sh -c (standard input /dev/null, standard error passed through) in a
// process group of its own, and puts the first line of its output into
// *secret. The command is judged by its own exit: a helper it leaves behind
// holding the output is not waited for. On timeout, or when this process is
// ended by a signal meanwhile, the command's whole group is killed. From
// here on the process is not dumpable, so no core dump or ptrace can read
// the secret. The output never leaves this function in any other form, and
// failures describe the command's exit, never its output. key names the
// profile key in messages.
MailFailure RunSecretCommand(const std::string& command, const char* key,
                             int timeout_seconds, Secret* secret);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SECRET_COMMAND_H_
