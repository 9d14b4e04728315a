/*
 * Finds out whether the mail queue is already flushed on a schedule, by a systemd user unit or by
 * the user's crontab. FindDeliverySchedule joins what systemctl answers with the links found under
 * the unit folders, then searches the crontab listing. A missing program, a failed or slow command
 * and an unreadable folder all count as nothing found, so the caller gets no error. Programs are
 * run through Ask, which waits a limited time for each.
 */
#include "submit/queue/delivery_schedule.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

constexpr auto kAskTime = std::chrono::seconds(5);

// The first of the usual places that holds program, or empty.
std::string FindProgram(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
    std::string path = std::string(dir) + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs argv without a shell and returns whether it exited 0; its standard
// output (up to out's size) lands in *out. Standard error is dropped.
bool Ask(const std::vector<std::string>& argv, std::string* out) {
  std::string buffer(64 * 1024, '\0');
  std::string dropped(512, '\0');
  OutputBuffer output{buffer.data(), buffer.size()};
  OutputBuffer errors{dropped.data(), dropped.size()};
  ChildSpec spec;
  spec.argv = argv;
  spec.out = &output;
  spec.err = &errors;
  spec.end_with_us = true;
  Subprocess child;
  if (child.Start(spec) != 0) return false;
  const bool exited = child.Wait(Subprocess::Clock::now() + kAskTime);
  // Filled even when the program failed or ran out of time, so callers test the result before they
  // read it.
  if (out) out->assign(buffer.data(), output.used);
  return exited && WIFEXITED(child.status()) &&
         WEXITSTATUS(child.status()) == 0;
}

bool Linked(const std::string& path) {
  // stat follows symbolic links, so a link whose unit file is gone does not count.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Add(std::vector<std::string>* units, const std::string& unit) {
  if (std::find(units->begin(), units->end(), unit) == units->end()) {
    units->push_back(unit);
  }
}

}  // namespace

std::vector<std::string> UnitsLinkedUnder(const std::string& unit_dir) {
  std::vector<std::string> units;
  DIR* dir = ::opendir(unit_dir.c_str());
  if (dir == nullptr) return units;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The size test comes first because size() - 6 would wrap on a shorter name;
    // "timers.target.wants" (19 characters) is compared from position 13.
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".wants") != 0) {
      continue;
    }
    for (const char* unit : kFlushUnits) {
      if (Linked(unit_dir + "/" + name + "/" + unit)) Add(&units, unit);
    }
  }
  ::closedir(dir);
  return units;
}

bool CrontabRunsFlush(std::string_view crontab) {
  std::size_t start = 0;
  while (start < crontab.size()) {
    std::size_t end = crontab.find('\n', start);
    if (end == std::string_view::npos) end = crontab.size();
    std::string_view line = crontab.substr(start, end - start);
    // Moved on before the checks below, so that a line skipped by continue is not read again.
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::size_t at = line.find("tavrin --flush");
    if (at == std::string_view::npos) continue;
    // "tavrin" as a word of its own or the end of a path.
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t' ||
        line[at - 1] == '/') {
      // "/usr/bin/tavrin --flush" matches through its "/", while "mytavrin --flush" does not.
      return true;
    }
  }
  return false;
}

DeliverySchedule FindDeliverySchedule() {
  DeliverySchedule found;
  const std::string systemctl = FindProgram("systemctl");
  if (!systemctl.empty()) {
    for (const char* unit : kFlushUnits) {
      std::string said;
      // is-enabled also exits 0 for states such as "static", so the printed word must begin with
      // "enabled" too.
      if (Ask({systemctl, "--user", "is-enabled", unit}, &said) &&
          said.rfind("enabled", 0) == 0) {
        Add(&found.units, unit);
      }
    }
  }
  // Runs even without systemctl; Add keeps a unit found both ways from being listed twice.
  for (const std::string& dir :
       {ConfigHome() + "/systemd/user", std::string("/etc/systemd/user")}) {
    for (const std::string& unit : UnitsLinkedUnder(dir)) {
      Add(&found.units, unit);
    }
  }
  std::sort(found.units.begin(), found.units.end());
  const std::string crontab = FindProgram("crontab");
  std::string table;
  found.cron = !crontab.empty() && Ask({crontab, "-l"}, &table) &&
               CrontabRunsFlush(table);
  return found;
}

}  // namespace tavrin
