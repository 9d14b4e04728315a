// RFC 2047 B-encoded words.
#include "submit/rfc2047.h"
