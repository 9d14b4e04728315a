// RFC 2047 encoded words for header text (Subject, display names).
#ifndef TAVRIN_SUBMIT_RFC2047_H_
#define TAVRIN_SUBMIT_RFC2047_H_

namespace tavrin {}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_RFC2047_H_
