#include "submit/mail_profile.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "common/glossary.h"
#include "common/ini_file.h"
#include "common/printable.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

// Every section and key the profile knows. A name not listed here is a
// typo or a key of another program, and reading past it would quietly
// deliver through the default outbox instead of what the user meant.
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

const std::vector<KnownSection>& KnownSections() {
  static const std::vector<KnownSection> sections = {
      {"Mail", {"transport", "from", "addressbook", "charset"}},
      {"Outbox", {"folder"}},
      {"Sendmail", {"program", "timeout"}},
      {"SMTP",
       {"url", "user", "password_command", "oauth2_token_command", "ca_file",
        "allow_plaintext", "timeout", "data_timeout", "max_recipients",
        "window", "connections"}},
      {"Queue", {"enabled", "lifetime", "keep_sent"}},
  };
  return sections;
}

const KnownSection* FindSection(std::string_view name) {
  for (const KnownSection& section : KnownSections()) {
    if (EqualsIgnoreAsciiCase(section.name, name)) return &section;
  }
  return nullptr;
}

bool KnowsKey(const KnownSection& section, std::string_view key) {
  for (std::string_view known : section.keys) {
    if (EqualsIgnoreAsciiCase(known, key)) return true;
  }
  return false;
}

std::string JoinNames(const std::vector<std::string_view>& names,
                      std::string_view before, std::string_view after) {
  std::string list;
  for (std::string_view name : names) {
    if (!list.empty()) list += "、";
    list += std::string(before) + std::string(name) + std::string(after);
  }
  return list;
}

std::string SectionList() {
  std::vector<std::string_view> names;
  for (const KnownSection& section : KnownSections()) {
    names.push_back(section.name);
  }
  return JoinNames(names, "[", "]");
}

bool Seen(const std::vector<std::string>& seen, std::string_view name) {
  for (const std::string& earlier : seen) {
    if (EqualsIgnoreAsciiCase(earlier, name)) return true;
  }
  return false;
}

// Walks the lines of a profile, keeping the section each key belongs to.
// Each Check returns a description of what is wrong with the line (without
// its number), or nothing.
class EntryChecker {
 public:
  std::optional<std::string> Check(const ProfileFile::Entry& entry) {
    switch (entry.kind) {
      case ProfileFile::Entry::Kind::kSection:
        return CheckSection(entry.name);
      case ProfileFile::Entry::Kind::kKey:
        return CheckKey(entry.name);
      case ProfileFile::Entry::Kind::kOther:
        break;
    }
    return "「" + Printable(entry.text, 100) + "」は「キー=値」の行でも「[" +
           glossary::kSection + "]」の見出しでもありません。";
  }

 private:
  std::optional<std::string> CheckSection(const std::string& name) {
    section_ = FindSection(name);
    if (!section_) {
      return glossary::kSection + (" [" + Printable(name, 100)) +
             "] はありません。使える" + glossary::kSection + "は " +
             SectionList() + " です。";
    }
    if (Seen(sections_, name)) {
      return glossary::kSection + (" [" + Printable(name, 100)) +
             "] が 2 度目です。1 つにまとめてください。";
    }
    sections_.push_back(name);
    keys_.clear();
    return std::nullopt;
  }

  std::optional<std::string> CheckKey(const std::string& name) {
    if (!section_) {
      return "キー " + Printable(name, 100) + " が" + glossary::kSection +
             "の見出しより前にあります。その前に [Mail] "
             "などの見出しの行を書いてください。";
    }
    const std::string in = "[" + std::string(section_->name) + "]";
    if (!KnowsKey(*section_, name)) {
      return in + " のキー " + Printable(name, 100) + " はありません。" + in +
             " に書けるキーは " + JoinNames(section_->keys, "", "") + " です。";
    }
    if (Seen(keys_, name)) {
      return in + " のキー " + Printable(name, 100) +
             " が 2 度目です。1 つにしてください。";
    }
    keys_.push_back(name);
    return std::nullopt;
  }

  const KnownSection* section_ = nullptr;
  std::vector<std::string> sections_, keys_;
};

// The first line of the profile that the program cannot take as written:
// its number, the key on it, and a Japanese description naming the name on
// it; nothing when every line is a known section, a known key in its
// section, a blank line or a comment. A second section or key of the same
// name is refused too: the reader takes only the first, so the second would
// be ignored unseen.
struct WrongLine {
  std::size_t line;
  std::string key;
  std::string description;
};

std::optional<WrongLine> CheckEntries(const ProfileFile& file) {
  EntryChecker checker;
  for (const ProfileFile::Entry& entry : file.Entries()) {
    if (std::optional<std::string> wrong = checker.Check(entry)) {
      const bool key = entry.kind == ProfileFile::Entry::Kind::kKey;
      return WrongLine{entry.line, key ? entry.name + "=" : std::string(),
                       std::move(*wrong)};
    }
  }
  return std::nullopt;
}

// The profile's text, or a description of why it cannot be used. A UTF-8
// byte order mark is skipped; UTF-16 (NUL bytes) cannot be read as UTF-8
// text at all.
std::optional<std::string> ProfileText(const FileContent& content,
                                       std::string* problem) {
  if (!content.ok()) {
    *problem = "を読めません: " + ReadProblem(content) + "。";
    return std::nullopt;
  }
  std::string_view text = content.text;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.find('\0') != std::string_view::npos) {
    *problem =
        "は UTF-16 で保存されているため読めません。UTF-8 で保存し直して"
        "ください。";
    return std::nullopt;
  }
  return std::string(text);
}

// The text of an error about the profile at path, at line (0: the file as
// a whole): "メールプロファイル PATH の 3 行目: ..." or "... PATH は ...".
std::string ErrorText(const std::string& path, std::size_t line,
                      const std::string& what) {
  if (line == 0) return glossary::kMailProfile + (" " + path) + " " + what;
  return glossary::kMailProfile + (" " + path) + " の " + std::to_string(line) +
         " 行目: " + what;
}

// The profile at path, checked and ready to read; an empty one when there
// is no file. Nothing, with *error set, when the file exists but cannot be
// used.
std::optional<ProfileFile> OpenProfile(const std::string& path,
                                       ProfileError* error) {
  const FileContent content =
      ReadWholeFile(path, kMailProfileLimit, FileSource::kRegularFile);
  if (content.status == ReadStatus::kMissing) {
    return ProfileFile::FromText(std::string());
  }
  std::string problem;
  std::optional<std::string> text = ProfileText(content, &problem);
  if (!text) {
    *error = {path, 0, {}, ErrorText(path, 0, problem)};
    return std::nullopt;
  }
  ProfileFile file = ProfileFile::FromText(std::move(*text));
  if (std::optional<WrongLine> wrong = CheckEntries(file)) {
    *error = {path, wrong->line, wrong->key,
              ErrorText(path, wrong->line, wrong->description)};
    return std::nullopt;
  }
  return file;
}

// The profile is edited by hand, so "Sendmail" or "SMTP" must work too.
std::optional<TransportKind> TransportKindOf(const std::string& name) {
  if (EqualsIgnoreAsciiCase(name, "outbox")) return TransportKind::kOutbox;
  if (EqualsIgnoreAsciiCase(name, "sendmail")) return TransportKind::kSendmail;
  if (EqualsIgnoreAsciiCase(name, "smtp")) return TransportKind::kSmtp;
  return std::nullopt;
}

std::optional<bool> FlagOf(std::string_view text) {
  for (std::string_view yes : {"1", "yes", "true", "on"}) {
    if (EqualsIgnoreAsciiCase(text, yes)) return true;
  }
  for (std::string_view no : {"0", "no", "false", "off"}) {
    if (EqualsIgnoreAsciiCase(text, no)) return false;
  }
  return std::nullopt;
}

// A whole number of one to nine digits (no sign, no blank) at the start of
// text; *rest is what follows it.
std::optional<long> LeadingNumber(std::string_view text,
                                  std::string_view* rest) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 9) return std::nullopt;
  *rest = text.substr(digits);
  return std::stol(std::string(text.substr(0, digits)));
}

// A unit a duration may carry, and its length in seconds.
struct Unit {
  char letter;  // lower case; the upper case one is taken too
  long seconds;
};

// A duration: a number followed by one of units, or alone (then counting
// bare_seconds each); from 1 second to most seconds.
std::optional<long> DurationOf(std::string_view text,
                               std::initializer_list<Unit> units,
                               long bare_seconds, long most) {
  std::string_view rest;
  std::optional<long> number = LeadingNumber(text, &rest);
  if (!number || *number < 1) return std::nullopt;
  long scale = rest.empty() ? bare_seconds : 0;
  for (const Unit& unit : units) {
    if (rest.size() == 1 && (rest[0] | 0x20) == unit.letter) {
      scale = unit.seconds;
    }
  }
  if (scale == 0 || *number > most / scale) return std::nullopt;
  return *number * scale;
}

// Reads the values of a checked profile file. The first value that is not
// one its key takes becomes the error, with its line; the default stands
// in for it until the load gives up.
class ValueReader {
 public:
  ValueReader(const ProfileFile& file, const std::string& path)
      : file_(file), path_(path) {}

  const std::optional<ProfileError>& error() const { return error_; }

  // The value as written, or fallback when the key is missing or empty.
  std::string Text(std::string_view section, std::string_view key,
                   const std::string& fallback) const {
    std::string value = file_.GetString(section, key, "");
    return value.empty() ? fallback : value;
  }

  TransportKind Transport(std::string* name) {
    *name = Text("Mail", "transport", "outbox");
    if (std::optional<TransportKind> kind = TransportKindOf(*name)) {
      return *kind;
    }
    Fail("Mail", "transport", *name,
         "outbox、sendmail、smtp のどれかを書いてください。");
    return TransportKind::kOutbox;
  }

  std::string Charset(const std::string& fallback) {
    const std::string name = Text("Mail", "charset", fallback);
    for (std::string_view known : {"utf-8", "iso-2022-jp", "auto"}) {
      if (EqualsIgnoreAsciiCase(name, known)) return name;
    }
    Fail("Mail", "charset", name,
         "utf-8、iso-2022-jp、auto のどれかを書いてください。");
    return fallback;
  }

  bool Flag(std::string_view section, std::string_view key, bool fallback) {
    const std::string text = Text(section, key, "");
    if (text.empty()) return fallback;
    if (std::optional<bool> flag = FlagOf(text)) return *flag;
    Fail(section, key, text,
         "1 か 0 を書いてください (yes と no、true と false、on と off も"
         "使えます)。");
    return fallback;
  }

  // Seconds: a number, alone or with s, m or h; at most a day.
  int Timeout(std::string_view section, int fallback,
              std::string_view key = "timeout") {
    const std::string text = Text(section, key, "");
    if (text.empty()) return fallback;
    if (std::optional<long> seconds =
            DurationOf(text, {{'s', 1}, {'m', 60}, {'h', 3600}}, 1, 86400)) {
      return static_cast<int>(*seconds);
    }
    Fail(section, key, text,
         "秒数を書いてください (60、90s、2m のように。1 秒から 1 日まで)。");
    return fallback;
  }

  // A number with m, h, d or w, or alone (days); at most ten years.
  long Lifetime(long fallback) {
    const std::string text = Text("Queue", "lifetime", "");
    if (text.empty()) return fallback;
    if (std::optional<long> seconds = DurationOf(
            text,
            {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}},
            86400, 3650L * 86400)) {
      return *seconds;
    }
    Fail("Queue", "lifetime", text,
         "期間を数と単位で書いてください (90m、12h、5d、1w のように。単位の"
         "ない数は日数です)。");
    return fallback;
  }

  int Count(std::string_view section, std::string_view key, int fallback,
            int most) {
    const std::string text = Text(section, key, "");
    if (text.empty()) return fallback;
    std::string_view rest;
    std::optional<long> number = LeadingNumber(text, &rest);
    if (number && rest.empty() && *number >= 1 && *number <= most) {
      return static_cast<int>(*number);
    }
    Fail(section, key, text,
         "1 から " + std::to_string(most) + " までの数を書いてください。");
    return fallback;
  }

 private:
  void Fail(std::string_view section, std::string_view key,
            const std::string& value, const std::string& what) {
    if (error_) return;
    const std::size_t line = LineOf(section, key);
    const std::string shown = "[" + std::string(section) + "] " +
                              std::string(key) + "=" + Printable(value, 100);
    error_ =
        ProfileError{path_, line, std::string(key) + "=",
                     ErrorText(path_, line, shown + " は使えません。" + what)};
  }

  // The line of key in section (the checked file has each once).
  std::size_t LineOf(std::string_view section, std::string_view key) const {
    bool in_section = false;
    for (const ProfileFile::Entry& entry : file_.Entries()) {
      if (entry.kind == ProfileFile::Entry::Kind::kSection) {
        in_section = EqualsIgnoreAsciiCase(entry.name, section);
      } else if (in_section && entry.kind == ProfileFile::Entry::Kind::kKey &&
                 EqualsIgnoreAsciiCase(entry.name, key)) {
        return entry.line;
      }
    }
    return 0;
  }

  const ProfileFile& file_;
  const std::string& path_;
  std::optional<ProfileError> error_;
};

}  // namespace

std::string MailProfilePath() {
  return ConfigHome() + "/tavrin/mailprofile.ini";
}

std::string DefaultOutboxFolder() { return DataHome() + "/tavrin/outbox"; }

std::string OutboxFolder(const MailProfile& profile) {
  return profile.outbox_folder.empty() ? DefaultOutboxFolder()
                                       : profile.outbox_folder;
}

LoadedMailProfile LoadMailProfile(const std::string& path) {
  ProfileError open_error;
  const std::optional<ProfileFile> usable = OpenProfile(path, &open_error);
  if (!usable) return LoadedMailProfile(std::move(open_error));
  ValueReader read(*usable, path);
  MailProfile p;
  p.transport = read.Transport(&p.transport_name);
  p.from = read.Text("Mail", "from", "");
  p.addressbook = ExpandHome(read.Text("Mail", "addressbook", ""));
  p.charset = read.Charset(p.charset);

  p.outbox_folder = ExpandHome(read.Text("Outbox", "folder", ""));
  if (p.outbox_folder.empty()) p.outbox_folder = DefaultOutboxFolder();

  p.sendmail.program =
      ExpandHome(read.Text("Sendmail", "program", p.sendmail.program));
  p.sendmail.timeout = read.Timeout("Sendmail", p.sendmail.timeout);

  p.smtp.url = read.Text("SMTP", "url", "");
  p.smtp.user = read.Text("SMTP", "user", "");
  p.smtp.password_command =
      ExpandHome(read.Text("SMTP", "password_command", ""));
  p.smtp.oauth2_token_command =
      ExpandHome(read.Text("SMTP", "oauth2_token_command", ""));
  p.smtp.ca_file = ExpandHome(read.Text("SMTP", "ca_file", ""));
  p.smtp.allow_plaintext = read.Flag("SMTP", "allow_plaintext", false);
  p.smtp.timeout = read.Timeout("SMTP", p.smtp.timeout);
  p.smtp.data_timeout =
      read.Timeout("SMTP", p.smtp.data_timeout, "data_timeout");
  p.smtp.max_recipients =
      read.Count("SMTP", "max_recipients", p.smtp.max_recipients, 100000);
  p.smtp.window = read.Count("SMTP", "window", p.smtp.window, 1000);
  p.flush_connections =
      read.Count("SMTP", "connections", p.flush_connections, 20);

  p.queue.enabled = read.Flag("Queue", "enabled", p.queue.enabled);
  p.queue.lifetime = read.Lifetime(p.queue.lifetime);
  p.queue.keep_sent =
      read.Count("Queue", "keep_sent", p.queue.keep_sent, 100000000);
  if (read.error()) return LoadedMailProfile(*read.error());
  return LoadedMailProfile(std::move(p));
}

}  // namespace tavrin
