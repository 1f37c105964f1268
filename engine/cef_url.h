// URL parsing as the engine does it for standard (hierarchical) URLs.
#pragma once

#include "engine/cef_string.h"

struct CefURLParts {
  CefString canonical;      // the whole URL in canonical form
  CefString scheme;    // lower case, without ':'
  CefString username;
  CefString password;
  CefString host;      // lower case; IPv6 literals keep their brackets
  CefString port;      // empty for the scheme's default port
  CefString origin;    // scheme://host[:port]/ for http(s), ws(s) and ftp; empty otherwise
  CefString path;      // starts with '/' for hierarchical URLs ("/" when none is given)
  CefString query;     // without '?'
  CefString fragment;  // without '#' (an extension of the classic record)
};

// Parses url into parts. False (parts unchanged) when url is not a valid absolute URL: no
// scheme, a scheme of a hierarchical kind (http, https, ws, wss, ftp, file) without a valid host
// (file: may have none), a port above 65535 or not numeric, control characters or delimiters
// in the host (a space there is kept as "%20", as the engine does). Leading and trailing C0 controls and spaces are dropped as the engine does; '\'
// counts as '/' in hierarchical URLs; the host is lower-cased and %-escapes in it are decoded.
// Any thread.
bool CefParseURL(const CefString& url, CefURLParts& parts);
