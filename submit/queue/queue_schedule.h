// Whether anything will deliver the outbox queue by itself: the systemd
// user units enabled, or a cron line that runs tavrin --flush. What a
// send that left mail waiting tells the user depends on it.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_SCHEDULE_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_SCHEDULE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class DeliverySchedule {
  kUnits,  // tavrin-flush.timer is enabled for the user or for everyone
  kCron,   // a crontab line runs tavrin --flush
  kNone,   // nothing: mail waits until someone runs tavrin --flush
};

// Where to look; the defaults are the user's and the system's places.
struct ScheduleLook {
  // Folders whose timers.target.wants/ holds the enable links of user
  // units: $XDG_CONFIG_HOME/systemd/user and /etc/systemd/user.
  std::vector<std::string> unit_folders;
  // The user's crontab: the output of `crontab -l` (this program, given
  // no shell), and the system's crontab files.
  std::string crontab_program = "/usr/bin/crontab";
  std::vector<std::string> cron_files;
};

// The places of this user and this machine.
ScheduleLook DefaultScheduleLook();

// The flush units, path and timer.
inline constexpr const char* kFlushUnits[] = {"tavrin-flush.path",
                                              "tavrin-flush.timer"};

// Of kFlushUnits, those enabled in look's unit folders: linked in a
// "*.wants" folder there (as systemctl --user enable links them), and not
// masked.
std::vector<std::string> EnabledFlushUnits(const ScheduleLook& look);

// Whether crontab text has a line, not a comment, that runs tavrin
// --flush.
bool CrontabRunsFlush(std::string_view crontab);

// What delivers the queue: the timer's enable link in a unit folder (a
// link to /dev/null is a masked unit, no schedule), else a line of a
// crontab that is not a comment and runs tavrin with --flush.
DeliverySchedule FindDeliverySchedule(const ScheduleLook& look);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_SCHEDULE_H_
