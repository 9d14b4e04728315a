/*
 * Prints the outbox queue, and the messages given up on, as labelled text on a stream.
 * ListQueueForUser checks the folders first, has ListQueue load and sort the entries of each
 * Maildir, and passes them to one printer for waiting mail and one for failed mail. An entry whose
 * envelope could not be loaded carries a problem text instead, so both printers test the envelope
 * before using its fields. Subjects are not in the envelope: they are read from each message file
 * while printing.
 */
#include "submit/queue/queue_list.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/glossary.h"
#include "common/printable.h"
#include "common/report.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

// The unfolded raw value of the first field called name (given in upper
// case, with its colon).
std::string RawField(const std::string& header, std::string_view name) {
  std::string value;
  bool in_field = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view line(header.data() + pos, end - pos);
    // Both CRLF and bare LF files work: the CR goes before the test for the empty line that ends
    // the header.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (in_field) {
      // A line that starts with neither space nor tab belongs to the next field, so the value is
      // complete.
      if (line[0] != ' ' && line[0] != '\t') break;
      // The blank that starts a continuation line stays as the separator: "Subject: a" followed by
      // " b" gives " a b".
      value += line;
    } else if (StartsWithKeyword(line, name)) {
      value = line.substr(name.size());
      in_field = true;
    }
    pos = end + 1;
  }
  return value;
}

std::string DecodedSubject(const std::string& path) {
  // GMime must be initialised before its decoder is used; the flag does this once per process, on
  // the first subject.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  // An unreadable message gives an empty header, and so an empty subject rather than an error.
  std::string raw = RawField(ReadMessageHeader(path), "SUBJECT:");
  char* decoded = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  // Copied before the buffer, which GLib allocated and g_free must release, goes away; g_free
  // accepts null.
  std::string subject = decoded ? decoded : raw;
  g_free(decoded);
  return Trim(subject);
}

// Two units at most, rounded down: 5400 seconds gives 1 hour 30 minutes, 90000 gives 1 day 1 hour.
std::string Age(std::int64_t seconds) {
  // A queued time later than now, as after the clock was set back, counts as zero.
  if (seconds < 0) seconds = 0;
  if (seconds < 3600) return std::to_string(seconds / 60) + " 分";
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " 時間 " +
           std::to_string(seconds % 3600 / 60) + " 分";
  }
  return std::to_string(seconds / 86400) + " 日 " +
         std::to_string(seconds % 86400 / 3600) + " 時間";
}

std::string LocalTime(std::int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  // The question mark stays when the time cannot be converted to a local date.
  char text[32] = "?";
  if (::localtime_r(&t, &local)) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  }
  return text;
}

void Line(std::FILE* out, const std::string& label, const std::string& text) {
  // Senders, replies and subjects come from outside, so the text passes through Printable here,
  // once for all callers; labels are written as given.
  std::string line = "  " + label + ": " + Printable(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
}

void ListWaiting(const std::vector<QueueEntry>& entries, std::int64_t now,
                 std::FILE* out) {
  for (const QueueEntry& entry : entries) {
    std::string head = Printable(entry.id) + "\n";
    std::fwrite(head.data(), 1, head.size(), out);
    // Without an envelope there is no sender, recipient or due time to show, so the problem stands
    // in for all the fields.
    if (!entry.envelope) {
      Line(out, "問題",
           entry.problem +
               " 次の tavrin --flush で failed "
               "に移します。");
      continue;
    }
    const QueueEnvelope& e = *entry.envelope;
    Line(out, "経過", Age(now - e.queued));
    Line(out, "差出人", e.from);
    Line(out, "宛先", JoinedWithCommas(e.owed));
    Line(out, "件名", DecodedSubject(entry.path));
    Line(out, "試行", std::to_string(e.attempts) + " 回");
    Line(out, "最後の応答", e.last_reply.empty() ? "-" : e.last_reply);
    Line(out, "次の試行",
         DueTime(e, now) <= now ? "すぐ (次の tavrin --flush で)"
                                : LocalTime(DueTime(e, now)));
  }
}

void ListFailed(const std::vector<QueueEntry>& entries, std::FILE* out) {
  for (const QueueEntry& entry : entries) {
    std::string head = Printable(entry.id) + " (送信できませんでした)\n";
    std::fwrite(head.data(), 1, head.size(), out);
    if (entry.envelope) {
      Line(out, "差出人", entry.envelope->from);
      std::vector<std::string> unsent = entry.envelope->owed;
      // Recipients still owed come first, then the refused ones; neither group got the message, so
      // they share one line.
      unsent.insert(unsent.end(), entry.envelope->refused.begin(),
                    entry.envelope->refused.end());
      Line(out, "宛先", JoinedWithCommas(unsent));
    }
    // Needs only the message file, so it is shown even when the envelope is missing.
    Line(out, "件名", DecodedSubject(entry.path));
    Line(out, "理由", entry.envelope ? entry.envelope->reason : entry.problem);
  }
}

}  // namespace

QueueListing ListQueueForUser(const std::string& outbox, std::int64_t now,
                              std::FILE* out) {
  QueueListing listing;
  const QueueFolders folders = QueueFoldersOf(outbox);
  // Both Maildirs are checked before anything is written to out, so a problem in either yields a
  // notice and no partial list. Folders that do not exist pass the check.
  for (const std::string* maildir : {&folders.outbox, &folders.failed}) {
    const std::string problem = CheckQueueFolder(*maildir);
    if (problem.empty()) continue;
    ReportNotice(problem);
    listing.queue_unreadable = true;
    return listing;
  }
  std::vector<QueueEntry> waiting, failed;
  // ListQueue treats missing new/ and cur/ as empty, so a queue never used reports no waiting mail
  // instead of an error.
  if (int error = ListQueue(folders.outbox, &waiting)) {
    ReportNotice("送信箱 " + folders.outbox + " を読めません (" +
                 glossary::SystemErrorText(error) + ")。");
    listing.queue_unreadable = true;
    return listing;
  }
  ListWaiting(waiting, now, out);
  // The heading appears only when there are failed messages to list under it.
  if (ListQueue(folders.failed, &failed) == 0 && !failed.empty()) {
    std::string head = "\n" + folders.failed + ":\n";
    std::fwrite(head.data(), 1, head.size(), out);
    ListFailed(failed, out);
    listing.failed = static_cast<int>(failed.size());
  }
  std::string summary =
      waiting.empty()
          ? "送信を待つメールはありません。\n"
          : "送信を待つメール: " + std::to_string(waiting.size()) + " 通\n";
  std::fwrite(summary.data(), 1, summary.size(), out);
  listing.waiting = static_cast<int>(waiting.size());
  return listing;
}

}  // namespace tavrin
