// Whether anything delivers the outbox queue by itself: the systemd user
// units tavrin-flush.path / .timer enabled for this user, or a crontab line
// that runs "tavrin --flush".
#ifndef TAVRIN_SUBMIT_QUEUE_DELIVERY_SCHEDULE_H_
#define TAVRIN_SUBMIT_QUEUE_DELIVERY_SCHEDULE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr const char* kFlushUnits[] = {"tavrin-flush.path",
                                              "tavrin-flush.timer"};

struct DeliverySchedule {
  std::vector<std::string> units;  // those of kFlushUnits enabled
  bool cron = false;               // the user's crontab runs tavrin --flush
  bool scheduled() const { return !units.empty() || cron; }
};

// Of kFlushUnits, those linked in a "*.wants" folder directly under
// unit_dir (as "systemctl --user enable" links them in
// ~/.config/systemd/user).
std::vector<std::string> UnitsLinkedUnder(const std::string& unit_dir);

// Whether crontab (the text of "crontab -l") has a line, not a comment,
// that runs "tavrin --flush".
bool CrontabRunsFlush(std::string_view crontab);

// Looks for both: "systemctl --user is-enabled" for each unit (without a
// shell, a few seconds at most), the links under $XDG_CONFIG_HOME/systemd/
// user and /etc/systemd/user, and "crontab -l". What cannot be asked (no
// systemctl, no user manager, no crontab program) counts as not there.
DeliverySchedule FindDeliverySchedule();

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_DELIVERY_SCHEDULE_H_
