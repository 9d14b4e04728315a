// The fixed form grown where its text needs room: LayOutForm over small
// forms, each row a form and the boxes it must give.
#include "window/form_layout.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavrin {

// How gtest shows a box in a failure.
void PrintTo(const FormBox& b, std::ostream* out) {
  *out << "{" << b.x << "," << b.y << " " << b.width << "x" << b.height << "}";
}

namespace {

// One row of the table: a form as designed, and the boxes and form size it must come out with.
struct Case {
  std::string name;
  // An item is its design box, then the width and height its text needs, then true for a frame. A
  // need below the design size, 0 included, changes nothing: 80x13 in a 100x17 box leaves it
  // 100x17.
  std::vector<FormItem> items;
  int width;
  int height;
  // One box per item, in the items' order.
  std::vector<FormBox> boxes;
  int new_width;
  int new_height;
};

// Growth passes down to what lies below: neighbours growing by 2 and 5 move the next row by 5 (40
// to 45), while a chain growing by 2 and then 3 moves its last box from 20 to 25. A box at x 100
// stays at y 30 beside a grown one that ends at x 58, yet the form still gains the 4 pixels.
TEST(FormLayout, GrowsWhatNeedsRoomAndMovesWhatFollows) {
  const Case cases[] = {
      {"nothing needs more: the design",
       {{{8, 8, 100, 17}, 80, 13}, {{8, 30, 100, 18}, 0, 18}},
       200,
       60,
       {{8, 8, 100, 17}, {8, 30, 100, 18}},
       200,
       60},
      {"a taller field pushes the row below and the form",
       {{{8, 8, 100, 18}, 0, 21}, {{8, 30, 100, 20}, 0, 0}},
       200,
       60,
       {{8, 8, 100, 21}, {8, 33, 100, 20}},
       200,
       63},
      {"side by side on one row: the most, not the sum",
       {{{8, 8, 50, 20}, 0, 22},
        {{70, 8, 50, 20}, 0, 25},
        {{8, 40, 120, 20}, 0, 0}},
       200,
       70,
       {{8, 8, 50, 22}, {70, 8, 50, 25}, {8, 45, 120, 20}},
       200,
       75},
      {"only what lies below moves",
       {{{8, 8, 50, 20}, 0, 24}, {{100, 30, 50, 20}, 0, 0}},
       200,
       60,
       {{8, 8, 50, 24}, {100, 30, 50, 20}},
       200,
       64},
      {"a chain adds up",
       {{{8, 0, 50, 10}, 0, 12},
        {{8, 10, 50, 10}, 0, 13},
        {{8, 20, 50, 10}, 0, 0}},
       100,
       40,
       {{8, 0, 50, 12}, {8, 12, 50, 13}, {8, 25, 50, 10}},
       100,
       45},
      {"a frame grows around its inside and pushes what is below it",
       {{{8, 10, 180, 60}, 0, 0, true},
        {{16, 20, 100, 18}, 0, 21},
        {{16, 45, 100, 18}, 0, 0},
        {{8, 80, 100, 20}, 0, 0}},
       200,
       110,
       {{8, 10, 180, 63},
        {16, 20, 100, 21},
        {16, 48, 100, 18},
        {8, 83, 100, 20}},
       200,
       113},
      {"what lies over a frame moves with what is above it, not with the "
       "frame's growth",
       {{{8, 10, 180, 60}, 0, 0, true},
        {{16, 50, 100, 18}, 0, 22},
        {{130, 20, 50, 20}, 0, 0}},
       200,
       80,
       {{8, 10, 180, 64}, {16, 50, 100, 22}, {130, 20, 50, 20}},
       200,
       84},
      {"a wider caption pushes its neighbour right and widens the form",
       {{{16, 8, 150, 20}, 160, 0}, {{170, 8, 50, 20}, 0, 0}},
       240,
       40,
       {{16, 8, 160, 20}, {180, 8, 50, 20}},
       250,
       40},
  };
  for (const Case& c : cases) {
    // The checks are EXPECT, not ASSERT, so a failing row is reported by its name and the rows
    // after it still run.
    const FormLayout layout = LayOutForm(c.items, c.width, c.height);
    EXPECT_EQ(layout.boxes, c.boxes) << c.name;
    EXPECT_EQ(layout.width, c.new_width) << c.name;
    EXPECT_EQ(layout.height, c.new_height) << c.name;
  }
}

}  // namespace
}  // namespace tavrin
