#include "common/line_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

using namespace std::string_literals;

// The shape as the rules say, one octet at a time.
LineText::Shape SlowShape(std::string_view bytes) {
  LineText::Shape shape;
  std::size_t line = 0;
  bool open = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      ++shape.lines;
      shape.longest = std::max(shape.longest, line);
      line = 0;
      open = false;
      continue;
    }
    open = true;
    if (c == '\0') continue;
    ++line;
    ++shape.octets;
    shape.eight_bit += static_cast<unsigned char>(c) >> 7;
  }
  if (open) {
    ++shape.lines;
    shape.longest = std::max(shape.longest, line);
  }
  return shape;
}

// Every line gets one CR, whatever ended it in the bytes; a run's last line
// is ended; joined texts keep their own lines.
TEST(LineTextTest, ValueIsEachLineWithOneCr) {
  const struct {
    const char* label;
    std::string bytes;
    std::string value;
  } cases[] = {
      {"empty", "", ""},
      {"one line without an end", "a", "a\r"},
      {"cr", "a\rb\r", "a\rb\r"},
      {"lf", "a\nb\n", "a\rb\r"},
      {"cr lf", "a\r\nb\r\n", "a\rb\r"},
      {"lf cr is two ends", "a\n\rb", "a\r\rb\r"},
      {"empty lines", "\n\n", "\r\r"},
      {"nul stays in the value", "a\0b"s, "a\0b\r"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineText(c.bytes), c.value) << c.label;
    EXPECT_EQ(LineText(c.bytes).empty(), c.bytes.empty()) << c.label;
  }
  LineText joined("body");
  joined.Append(LineText("\nsigned"));
  joined.Append(LineText(""));
  EXPECT_EQ(joined, "body\r\rsigned\r");
  EXPECT_EQ(joined.pieces().size(), 2u);  // nothing is kept of the empty one
  EXPECT_EQ(joined.size(), 4u + 7u);
  // Borrowed bytes stay alive as long as the text.
  LineText borrowed;
  {
    std::shared_ptr<const TextStore> store = TextStore::OfString("x\r\ny");
    borrowed = LineText(store, store->bytes().substr(1));
  }
  EXPECT_EQ(borrowed, "\ry\r");
}

// The vector count of the shape agrees with the rules, with line ends, CR
// LF pairs and NUL at every place around the 16-octet blocks it works in,
// and the shape of joined runs is the sum of theirs.
TEST(LineTextTest, ShapeIsCountedAsTheRulesSay) {
  const std::string fillers[] = {"a", "日本", "\t", "\xFF"};
  const std::string marks[] = {"\r", "\n", "\r\n", "\n\r", "\0"s, "\r\0\n"s};
  for (const std::string& filler : fillers) {
    for (const std::string& mark : marks) {
      for (std::size_t at = 0; at < 40; ++at) {
        std::string bytes;
        while (bytes.size() < at) bytes += filler;
        bytes += mark;
        for (int i = 0; i < 20; ++i) bytes += filler;
        for (const std::string& text : {bytes, bytes + mark, mark + bytes}) {
          EXPECT_TRUE(LineText::ShapeOf(text) == SlowShape(text))
              << "mark at " << at;
        }
      }
    }
  }
  EXPECT_TRUE(LineText::ShapeOf("") == LineText::Shape{});
  const std::string long_line(1000, 'x');
  LineText joined(long_line + "\nshort");
  joined.Append(LineText("日本\n"));
  const LineText::Shape shape = joined.shape();
  EXPECT_EQ(shape.lines, 3u);
  EXPECT_EQ(shape.octets, 1000u + 5u + 6u);
  EXPECT_EQ(shape.eight_bit, 6u);
  EXPECT_EQ(shape.longest, 1000u);
  // A shape handed in with the bytes is taken as it is.
  LineText::Shape given;
  given.lines = 42;
  std::shared_ptr<const TextStore> store = TextStore::OfString("a\n");
  EXPECT_EQ(LineText(store, store->bytes(), given).shape().lines, 42u);
}

}  // namespace
}  // namespace tavrin
