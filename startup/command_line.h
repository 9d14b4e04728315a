// The command-line grammar: a mail file path and at most two options ("/s",
// "/s=path", "/e", "/a"), as one argument text or as the shell's words.
#ifndef TAVRIN_STARTUP_COMMAND_LINE_H_
#define TAVRIN_STARTUP_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/send_request.h"

namespace tavrin {

// Cuts text into at most max_fields fields, stored trimmed in fields[0..]. A
// field begins at position 1 or at a "/", which belongs to it; the last field
// runs to the end of the text. Returns the number of fields stored, or -1 when
// text is empty. Slots it does not store keep their contents.
int16_t SplitFields(const std::string& text, int16_t max_fields,
                    std::string* fields);

// Applies one option field ("/s", "/s=path", "/e", "/a"; the letter in either
// case; only the first two characters name it) to request. Returns false for
// anything else.
bool ApplyOption(const std::string& field, SendRequest& request);

// Parses one argument text. Returns the field count (1 to 3) and has set
// MailFile and applied every option when the text is a send request;
// returns -1 otherwise, and request may then be partly changed.
int16_t ParseCommandLine(const std::string& text, SendRequest& request);

// The same over the shell's words (argv without the program name): the first
// word is the mail file path whole, trimmed; a first word starting with "-"
// is an option, so there is no mail file. Each later word is one option
// field, "-" standing for "/"; the third and later words are joined with
// single spaces into the last field. Returns as ParseCommandLine does.
int16_t ParseArguments(const std::vector<std::string>& words,
                       SendRequest& request);

// For words that begin with one of the program's own words (--flush,
// --due, --queue, --retry, --drop, --help, --version, or -h) but are none
// of its forms ("--help", "--version", "--flush", "--flush --due",
// "--queue", "--retry ID", "--drop ID"): what is
// wrong, in Japanese, for a usage error. Nothing for any other words (a
// send request, or a line for the settings window).
std::optional<std::string> UsageError(const std::vector<std::string>& words);

// For words that ParseArguments rejects: the first thing that was not
// understood, in Japanese, with where to look. Empty for no words at all
// (the settings window was asked for).
std::string NotUnderstood(const std::vector<std::string>& words);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_COMMAND_LINE_H_
