// Tests of the base64 body writer: for a table of input lengths around the
// line and buffer sizes, each given whole and in pieces of several sizes,
// the output is plain base64 cut into 76-character lines with CR LF (or LF
// alone), its length is EncodedSize, and a failed write stops the writing.
#include "submit/compose/base64_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

// Base64 of data in 76-character lines, each ended by line_end.
std::string Reference(std::string_view data, std::string_view line_end) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
    flat += kAlphabet[(v >> 18) & 63];
    flat += kAlphabet[(v >> 12) & 63];
    flat += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    flat += n > 2 ? kAlphabet[v & 63] : '=';
  }
  std::string lines;
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    lines.append(flat, i, 76);
    lines += line_end;
  }
  return lines;
}

// size octets of every value, in an order that does not repeat by lines.
std::string Octets(std::size_t size) {
  std::string data(size, '\0');
  unsigned x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

std::string Encode(std::string_view data, std::size_t piece, bool lf_only) {
  std::string out;
  const PieceWriter write = [&](std::string_view part) {
    out.append(part);
    return 0;
  };
  Base64Writer base64(write, lf_only);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    EXPECT_TRUE(base64.Add(data.data() + at, n));
  }
  EXPECT_EQ(base64.Finish(), 0);
  return out;
}

TEST(Base64WriterTest, WritesBase64LinesForEveryLengthAndPiece) {
  // Around a group, a line (57 octets in, 48 of them through the vector
  // path) and the 840-line buffer.
  const std::size_t lengths[] = {0,
                                 1,
                                 2,
                                 3,
                                 4,
                                 47,
                                 48,
                                 52,
                                 56,
                                 57,
                                 58,
                                 113,
                                 114,
                                 115,
                                 171,
                                 999,
                                 57 * 840 - 1,
                                 57 * 840,
                                 57 * 840 + 1,
                                 200003};
  const std::size_t pieces[] = {1, 5, 56, 57, 58, 1000, 65664};
  for (std::size_t length : lengths) {
    const std::string data = Octets(length);
    const std::string crlf = Reference(data, "\r\n");
    const std::string lf = Reference(data, "\n");
    EXPECT_EQ(Base64Writer::EncodedSize(length), crlf.size()) << length;
    EXPECT_EQ(Encode(data, length == 0 ? 1 : length, false), crlf) << length;
    for (std::size_t piece : pieces) {
      EXPECT_EQ(Encode(data, piece, false), crlf) << length << "/" << piece;
      EXPECT_EQ(Encode(data, piece, true), lf) << length << "/" << piece;
    }
  }
}

TEST(Base64WriterTest, StopsAtTheFirstFailedWrite) {
  const std::string data = Octets(200000);
  int writes = 0;
  const PieceWriter write = [&](std::string_view) {
    ++writes;
    return EIO;
  };
  Base64Writer base64(write, false);
  bool refused = false;
  for (std::size_t at = 0; at < data.size() && !refused; at += 1000) {
    refused = !base64.Add(data.data() + at, 1000);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(base64.error(), EIO);
  EXPECT_EQ(base64.Finish(), EIO);
  EXPECT_EQ(writes, 1);

  // A body smaller than the buffer meets the failure at Finish.
  writes = 0;
  Base64Writer small(write, true);
  EXPECT_TRUE(small.Add(data.data(), 100));
  EXPECT_EQ(small.Finish(), EIO);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tavrin
