#include "common/line_text.h"

#include <cstring>
#include <ostream>
#include <utility>

namespace tavrin {
namespace {

// Appends the CR form of one run of lines to out.
void AppendCrForm(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    out.append(p, stop);
    out.push_back('\r');
    if (stop == end) break;
    p = stop + (*stop == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
  }
}

}  // namespace

LineText::LineText(std::string text) {
  if (text.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(text));
  const std::string_view bytes = *owner;
  pieces_.push_back({std::move(owner), bytes});
}

LineText::LineText(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (!bytes.empty()) pieces_.push_back({std::move(owner), bytes});
}

void LineText::Append(LineText more) {
  for (Piece& piece : more.pieces_) pieces_.push_back(std::move(piece));
}

std::size_t LineText::size() const {
  std::size_t size = 0;
  for (const Piece& piece : pieces_) size += piece.bytes.size();
  return size;
}

std::string LineText::str() const {
  std::string out;
  out.reserve(size() + pieces_.size());
  for (const Piece& piece : pieces_) AppendCrForm(piece.bytes, out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const LineText& text) {
  return out << text.str();
}

}  // namespace tavrin
