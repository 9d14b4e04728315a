// Whether anything delivers the queue by itself: the timer's enable link in
// a user unit folder, or a crontab line that runs tavrin --flush.
#include "submit/queue/queue_schedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using testing::WriteFile;

TEST(QueueScheduleTest, FindsTheUnitsOrACronLine) {
  const std::string folder = MakeTempFolder("schedule");
  const std::string units = folder + "/units";
  ASSERT_EQ(mkdir(units.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(units + "/tavrin-flush.timer", "[Timer]\n"));
  const struct {
    const char* label;
    const char* link;       // the enable link's target; nullptr: none
    bool masked;            // the unit itself a link to /dev/null
    const char* crontab;    // what `crontab -l` prints; nullptr: no crontab
    const char* cron_file;  // a system crontab file; nullptr: none
    DeliverySchedule found;
  } cases[] = {
      {"nothing", nullptr, false, nullptr, nullptr, DeliverySchedule::kNone},
      {"the timer enabled", "../tavrin-flush.timer", false, nullptr, nullptr,
       DeliverySchedule::kUnits},
      {"an enable link to nothing", "../gone.timer", false, nullptr, nullptr,
       DeliverySchedule::kNone},
      {"the timer masked", "../tavrin-flush.timer", true, nullptr, nullptr,
       DeliverySchedule::kNone},
      {"the user's crontab", nullptr, false,
       "MAILTO=\"\"\n* * * * * tavrin --flush --due\n", nullptr,
       DeliverySchedule::kCron},
      {"a commented crontab line", nullptr, false,
       "# * * * * * tavrin --flush --due\n", nullptr, DeliverySchedule::kNone},
      {"a crontab line of another program", nullptr, false,
       "*/5 * * * * fetchmail --flush\n", nullptr, DeliverySchedule::kNone},
      {"a system crontab file", nullptr, false, nullptr,
       "*/5 * * * * taro /usr/bin/tavrin --flush --due\n",
       DeliverySchedule::kCron},
  };
  int n = 0;
  // Each row works in its own numbered folder, so a link or crontab made for one row cannot be
  // found by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string here = folder + "/" + std::to_string(n++);
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
    ScheduleLook look;
    const std::string unit_folder = here + "/user";
    ASSERT_EQ(mkdir(unit_folder.c_str(), 0700), 0);
    // The missing folder comes first on purpose: a unit folder that does not exist must not end
    // the search before the real one.
    look.unit_folders = {here + "/missing", unit_folder};
    // The link's target is relative to timers.target.wants, so "../tavrin-flush.timer" reaches the
    // unit written here, while "../gone.timer" dangles although the unit itself exists.
    if (c.link) {
      ASSERT_EQ(mkdir((unit_folder + "/timers.target.wants").c_str(), 0700), 0);
      const std::string unit = unit_folder + "/tavrin-flush.timer";
      if (c.masked) {
        ASSERT_EQ(symlink("/dev/null", unit.c_str()), 0);
      } else {
        ASSERT_TRUE(WriteFile(unit, "[Timer]\n"));
      }
      ASSERT_EQ(symlink(c.link, (unit_folder +
                                 "/timers.target.wants/tavrin-flush.timer")
                                    .c_str()),
                0);
    }
    look.crontab_program = here + "/crontab";
    if (c.crontab) {
      // The quoted 'END' keeps the shell from expanding anything in the crontab text. That text
      // must end with a newline, or END would not stand on a line of its own. Mode 0755 lets the
      // script be run as a program.
      ASSERT_TRUE(WriteFile(
          look.crontab_program,
          std::string("#!/bin/sh\ncat <<'END'\n") + c.crontab + "END\n", 0755));
    } else {
      // A user without a crontab is played by a message on standard error and exit status 1, which
      // must count as no schedule and not stop the other checks.
      ASSERT_TRUE(WriteFile(look.crontab_program,
                            "#!/bin/sh\necho 'no crontab for taro' >&2\n"
                            "exit 1\n",
                            0755));
    }
    if (c.cron_file) {
      ASSERT_TRUE(WriteFile(here + "/cron.d-tavrin", c.cron_file));
      // Again a missing path precedes the real one. Lines in a system crontab carry a user name,
      // here taro, between the times and the command.
      look.cron_files = {here + "/missing-crontab", here + "/cron.d-tavrin"};
    }
    EXPECT_EQ(FindDeliverySchedule(look), c.found);
  }
}

}  // namespace
}  // namespace tavrin
