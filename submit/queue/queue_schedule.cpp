#include "submit/queue/queue_schedule.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "common/read_file.h"
#include "common/subprocess.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

constexpr char kTimer[] = "tavrin-flush.timer";

bool TimerEnabledIn(const std::string& folder) {
  const std::string link = folder + "/timers.target.wants/" + kTimer;
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) return false;
  // Masked: the unit itself is a link to /dev/null.
  const std::string unit = folder + "/" + kTimer;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(unit.c_str(), target, sizeof target - 1);
  if (n > 0 &&
      std::string_view(target, static_cast<std::size_t>(n)) == "/dev/null") {
    return false;
  }
  return ::stat(link.c_str(), &st) == 0;  // the link leads to the unit
}

// A crontab line that runs tavrin --flush: not a comment, naming the
// program and the word.
bool RunsFlush(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line.find("tavrin") != std::string_view::npos &&
        line.find("--flush") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string UserCrontab(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) return std::string();
  std::string text(64 * 1024, '\0');
  OutputBuffer out{text.data(), text.size()};
  ChildSpec spec;
  spec.argv = {program, "-l"};
  spec.out = &out;
  OutputBuffer err_sink{nullptr, 0};
  spec.err = &err_sink;  // "no crontab for ..." is no news
  Subprocess child;
  if (child.Start(spec) != 0) return std::string();
  if (!child.Wait(Subprocess::Clock::now() + std::chrono::seconds(5))) {
    return std::string();
  }
  text.resize(out.used);
  return text;
}

}  // namespace

ScheduleLook DefaultScheduleLook() {
  ScheduleLook look;
  look.unit_folders = {ConfigHome() + "/systemd/user", "/etc/systemd/user"};
  look.cron_files = {"/etc/crontab"};
  if (DIR* dir = ::opendir("/etc/cron.d")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      look.cron_files.push_back(std::string("/etc/cron.d/") + entry->d_name);
    }
    ::closedir(dir);
  }
  return look;
}

DeliverySchedule FindDeliverySchedule(const ScheduleLook& look) {
  for (const std::string& folder : look.unit_folders) {
    if (TimerEnabledIn(folder)) return DeliverySchedule::kUnits;
  }
  if (!look.crontab_program.empty() &&
      RunsFlush(UserCrontab(look.crontab_program))) {
    return DeliverySchedule::kCron;
  }
  for (const std::string& file : look.cron_files) {
    const FileContent content =
        ReadWholeFile(file, 1 << 20, FileSource::kRegularFile);
    if (content.ok() && RunsFlush(content.bytes())) {
      return DeliverySchedule::kCron;
    }
  }
  return DeliverySchedule::kNone;
}

}  // namespace tavrin
