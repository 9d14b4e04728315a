#include "window/form_layout.h"

#include <algorithm>
#include <numeric>

namespace tavrin {
namespace {

// One axis of the layout: start and length along it, and the span across
// it that decides which items lie in each other's way.
struct Span {
  int start;
  int length;
  int cross_start;
  int cross_length;
  int need;
  bool container;

  int end() const { return start + length; }
  int cross_end() const { return cross_start + cross_length; }
};

bool Across(const Span& a, const Span& b) {
  return a.cross_start < b.cross_end() && b.cross_start < a.cross_end();
}

bool Inside(const Span& inner, const Span& outer) {
  return inner.start >= outer.start && inner.end() <= outer.end() &&
         inner.cross_start >= outer.cross_start &&
         inner.cross_end() <= outer.cross_end();
}

struct Moves {
  std::vector<int> shift;  // how far each item moved along the axis
  std::vector<int> grow;   // how much longer it became
  int form_grow = 0;
};

// The items in the order of their start; the ones before an item along the
// axis are the only ones that can move it.
Moves LayOutAxis(const std::vector<Span>& spans) {
  const std::size_t n = spans.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return spans[a].start < spans[b].start;
                   });
  Moves moves{std::vector<int>(n, 0), std::vector<int>(n, 0), 0};
  std::vector<bool> done(n, false);
  // A container's growth: as much as the items inside it moved and grew
  // beyond its own move.
  auto container_grow = [&](std::size_t c) {
    int most = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != c && done[i] && Inside(spans[i], spans[c])) {
        most = std::max(most, moves.shift[i] + moves.grow[i]);
      }
    }
    return std::max(0, most - moves.shift[c]);
  };
  for (std::size_t j : order) {
    int shift = 0;
    for (std::size_t i : order) {
      if (!done[i] || !Across(spans[i], spans[j]) ||
          spans[i].start >= spans[j].start) {
        continue;
      }
      if (spans[i].container && spans[j].start < spans[i].end()) {
        shift = std::max(shift, moves.shift[i]);  // inside: moves with it
      } else if (spans[i].container) {
        shift = std::max(shift, moves.shift[i] + container_grow(i));
      } else {
        shift = std::max(shift, moves.shift[i] + moves.grow[i]);
      }
    }
    moves.shift[j] = shift;
    if (!spans[j].container) {
      moves.grow[j] = std::max(0, spans[j].need - spans[j].length);
    }
    done[j] = true;
  }
  for (std::size_t c = 0; c < n; ++c) {
    if (spans[c].container) moves.grow[c] = container_grow(c);
  }
  for (std::size_t i = 0; i < n; ++i) {
    moves.form_grow = std::max(moves.form_grow, moves.shift[i] + moves.grow[i]);
  }
  return moves;
}

}  // namespace

FormLayout LayOutForm(const std::vector<FormItem>& items, int width,
                      int height) {
  std::vector<Span> down;
  std::vector<Span> across;
  for (const FormItem& item : items) {
    const FormBox& b = item.box;
    down.push_back(
        {b.y, b.height, b.x, b.width, item.need_height, item.container});
    across.push_back(
        {b.x, b.width, b.y, b.height, item.need_width, item.container});
  }
  const Moves vertical = LayOutAxis(down);
  const Moves horizontal = LayOutAxis(across);
  FormLayout layout;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FormBox& b = items[i].box;
    layout.boxes.push_back({b.x + horizontal.shift[i], b.y + vertical.shift[i],
                            b.width + horizontal.grow[i],
                            b.height + vertical.grow[i]});
  }
  layout.width = width + horizontal.form_grow;
  layout.height = height + vertical.form_grow;
  return layout;
}

}  // namespace tavrin
