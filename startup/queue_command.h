// The queue commands of the command line: "tavrin --flush" (every waiting
// message now), "tavrin --flush --due" (only those whose retry is due, as
// the systemd timer and cron run it), "tavrin --queue" (the listing),
// "tavrin --retry ID|all" (failed mail back into the queue) and "tavrin
// --drop ID" (a message removed).
#ifndef TAVRIN_STARTUP_QUEUE_COMMAND_H_
#define TAVRIN_STARTUP_QUEUE_COMMAND_H_

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Runs the queue command that words name, with the mail profile at
// profile_path, and returns its exit status; nullopt when words name none.
std::optional<int> RunQueueCommand(const std::vector<std::string>& words,
                                   const std::string& profile_path);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_QUEUE_COMMAND_H_
