/*
 * Finds out whether something will start tavrin --flush unattended, by looking at systemd enable
 * links on disk and at crontab text. FindDeliverySchedule tries the unit folders, then the user's
 * crontab, then the system cron files, and stops at the first match. EnabledFlushUnits answers a
 * wider question, which of the flush units are linked in any wants folder. Both search only the
 * places named in the ScheduleLook they are given, which DefaultScheduleLook fills for the current
 * user and machine.
 */
#include "submit/queue/queue_schedule.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "common/read_file.h"
#include "common/subprocess.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

// Only the timer makes FindDeliverySchedule answer kUnits; an enabled path unit alone does not.
constexpr char kTimer[] = "tavrin-flush.timer";

bool Masked(const std::string& folder, const std::string& name) {
  // Masked: the unit itself is a link to /dev/null.
  const std::string unit = folder + "/" + name;
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the comparison uses the returned length. It returns -1
  // when the unit is missing or is not a link, which counts as not masked.
  const ssize_t n = ::readlink(unit.c_str(), target, sizeof target - 1);
  return n > 0 &&
         std::string_view(target, static_cast<std::size_t>(n)) == "/dev/null";
}

// Whether name is linked in any "*.wants" folder of folder.
bool LinkedInWants(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool linked = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view wants = entry->d_name;
    if (!wants.ends_with(".wants")) continue;
    struct stat st;
    const std::string link = folder + "/" + std::string(wants) + "/" + name;
    // lstat looks at the link itself, so a link whose target is gone still counts here, unlike in
    // TimerEnabledIn.
    if (::lstat(link.c_str(), &st) == 0) {
      linked = true;
      break;
    }
  }
  ::closedir(dir);
  // A mask in the same folder overrides any enable link found.
  return linked && !Masked(folder, name);
}

bool TimerEnabledIn(const std::string& folder) {
  const std::string link = folder + "/timers.target.wants/" + kTimer;
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) return false;
  // Tested separately because a link that leads to /dev/null would pass the stat below.
  if (Masked(folder, kTimer)) return false;
  return ::stat(link.c_str(), &st) == 0;  // the link leads to the unit
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> WordsOf(std::string_view line) {
  // The words are views into line and are valid only as long as its text is.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (true) {
    // Skips a whole run of blanks, so no empty words arise.
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A line that runs tavrin (by that name, or by a path that ends in it)
// with --flush among its later words.
bool LineRunsFlush(std::string_view line) {
  const std::vector<std::string_view> words = WordsOf(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // The slash is part of the test, so "/usr/bin/tavrin" matches and "mytavrin" does not.
    if (w != "tavrin" && !w.ends_with("/tavrin")) continue;
    // Only words after the program count: in "0 * * * * /usr/bin/tavrin --flush" the program is
    // word 5 and the option word 6, counted from 0.
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      if (words[k] == "--flush") return true;
    }
  }
  return false;
}

}  // namespace

bool CrontabRunsFlush(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Moved on before the tests, so that continue cannot repeat the same line.
    pos = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (LineRunsFlush(line)) return true;
  }
  return false;
}

namespace {

std::string UserCrontab(const std::string& program) {
  // Without a crontab program no child is started; the empty text reads as a crontab with no
  // lines.
  if (::access(program.c_str(), X_OK) != 0) return std::string();
  std::string text(64 * 1024, '\0');
  // out points into text, so text must keep its size until the child is done.
  OutputBuffer out{text.data(), text.size()};
  ChildSpec spec;
  spec.argv = {program, "-l"};
  spec.out = &out;
  OutputBuffer err_sink{nullptr, 0};
  spec.err = &err_sink;  // "no crontab for ..." is no news
  Subprocess child;
  if (child.Start(spec) != 0) return std::string();
  // The wait has a deadline of five seconds; if it fails, output received so far is dropped and
  // the user counts as having no crontab.
  if (!child.Wait(Subprocess::Clock::now() + std::chrono::seconds(5))) {
    return std::string();
  }
  // Cuts off the unused zero bytes behind the output.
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
      // Skips "." and ".." along with hidden files.
      if (entry->d_name[0] == '.') continue;
      look.cron_files.push_back(std::string("/etc/cron.d/") + entry->d_name);
    }
    ::closedir(dir);
  }
  return look;
}

std::vector<std::string> EnabledFlushUnits(const ScheduleLook& look) {
  std::vector<std::string> enabled;
  for (const char* unit : kFlushUnits) {
    for (const std::string& folder : look.unit_folders) {
      if (LinkedInWants(folder, unit)) {
        enabled.push_back(unit);
        // A unit enabled in several folders is reported once.
        break;
      }
    }
  }
  return enabled;
}

DeliverySchedule FindDeliverySchedule(const ScheduleLook& look) {
  for (const std::string& folder : look.unit_folders) {
    if (TimerEnabledIn(folder)) return DeliverySchedule::kUnits;
  }
  // An empty program name leaves the user's crontab out of the search.
  if (!look.crontab_program.empty() &&
      CrontabRunsFlush(UserCrontab(look.crontab_program))) {
    return DeliverySchedule::kCron;
  }
  for (const std::string& file : look.cron_files) {
    // At most 1 MiB is read from each file; one that cannot be read is passed over and the search
    // goes on.
    const FileContent content =
        ReadWholeFile(file, 1 << 20, FileSource::kRegularFile);
    if (content.ok() && CrontabRunsFlush(content.bytes())) {
      return DeliverySchedule::kCron;
    }
  }
  return DeliverySchedule::kNone;
}

}  // namespace tavrin
