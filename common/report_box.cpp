/*
 * Shows no box: Report hands text and detail unchanged to fallback_.
 */
#include "common/report_box.h"

namespace tavrin {

void MessageBoxReporter::Report(const std::string& text,
                                const std::string& detail) {
  fallback_.Report(text, detail);
}

}  // namespace tavrin
