// A form's fixed layout grown where its text needs more room than the
// design gave: each control keeps its designed place, and one that must
// grow pushes the controls below it (or right of it) along, and its frame
// and the form grow around them. No Qt; the settings window feeds it.
#ifndef TAVRIN_WINDOW_FORM_LAYOUT_H_
#define TAVRIN_WINDOW_FORM_LAYOUT_H_

#include <vector>

namespace tavrin {

// A rectangle in the form's own coordinates (pixels from the top left of
// its inside).
struct FormBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const FormBox&) const = default;
};

struct FormItem {
  FormBox box;          // as designed
  int need_width = 0;   // what its text needs; 0 or less than the box: none
  int need_height = 0;  // likewise
  // A frame: the items that lie wholly inside its box move with it, and it
  // grows around them. Its own needs are not looked at.
  bool container = false;
};

struct FormLayout {
  std::vector<FormBox> boxes;  // one for each item, in the items' order
  int width = 0;               // the form's inside
  int height = 0;
};

// Each item grows to its needs; an item that starts below another (or right
// of it) and overlaps it across moves down (right) by as much as that one
// moved and grew, the most of all such items; a container grows by the most
// its inner items moved and grew past it; the form grows by the most any
// item moved and grew. With no needs beyond the boxes, the layout is the
// design's.
FormLayout LayOutForm(const std::vector<FormItem>& items, int width,
                      int height);

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_FORM_LAYOUT_H_
