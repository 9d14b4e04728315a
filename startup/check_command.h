// "tavrin --check": signs on with the mail profile as a send would, says
// on standard output what each step found (the server, TLS and its
// certificate, the server's extensions, the authentication; the sendmail
// program; the outbox and whether its delivery is scheduled), and sends no
// mail.
#ifndef TAVRIN_STARTUP_CHECK_COMMAND_H_
#define TAVRIN_STARTUP_CHECK_COMMAND_H_

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Runs the check when words are exactly "--check", with the mail profile
// at profile_path, and returns the exit status a send would end with: 0
// when every step worked, 69 when the sign-on failed (74 when only the
// sign-off did). Failures go to standard error as a send reports them.
// nullopt when words are not "--check".
std::optional<int> RunCheckCommand(const std::vector<std::string>& words,
                                   const std::string& profile_path);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_CHECK_COMMAND_H_
