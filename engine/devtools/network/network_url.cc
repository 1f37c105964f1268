// CefParseURL: a canonicaliser for the URL forms pages and hosts use, following the engine's
// rules for its standard schemes (http, https, ws, wss, ftp, file) and treating every other
// scheme as an opaque path URL, as the engine does for schemes it has not registered.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/cef_url.h"

namespace {

// Expects the scheme in lower case. The -1 doubles as a test: a result above zero marks a network
// scheme, which IsStandard and the origin in CefParseURL rely on, so "file" must keep getting -1.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool IsStandard(std::string_view scheme) { return DefaultPort(scheme) > 0 || scheme == "file"; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX-escapes bytes of text that are controls, spaces, non-ASCII or in extra.
std::string Escape(std::string_view text, std::string_view extra) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The byte is taken as unsigned because a signed char would make 0x80 and above negative and
    // index kHex out of range. A space, 0x20, gives the digits 2 and 0. A '%' is left alone unless
    // extra names it, so escapes already in the text are not escaped twice.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Resolves "." and ".." segments (also their %2e forms) of an absolute path.
std::string NormalizePath(std::string_view raw) {
  // A path without its leading '/' (as after "file:") gets one, then is resolved like any other.
  const std::string rooted = raw.empty() || raw[0] != '/' ? "/" + std::string(raw) : std::string();
  const std::string_view path = rooted.empty() ? raw : std::string_view(rooted);
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // i stands on a '/' and next on the following one or the end, with the segment between them.
    // For "/a/b/../c" out grows to "/a/b", shrinks to "/a" and ends as "/a/c". Empty segments are
    // kept, so "/a//b" stays as it is.
    size_t next = path.find('/', i + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string segment(path.substr(i + 1, next - i - 1));
    std::string lowered;
    for (char c : segment) lowered += Lower(c);
    const bool dot = lowered == "." || lowered == "%2e";
    const bool dotdot = lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
    const bool last = next == path.size();
    if (dotdot) {
      // At the root nothing is left to cut, so "/../x" gives "/x". A final ".." or "." still names
      // a directory and keeps a slash: "/a/b/.." becomes "/a/".
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      if (last) out += '/';
    } else if (dot) {
      if (last) out += '/';
    } else {
      out += '/';
      out += segment;
    }
    i = next;
  }
  return out.empty() ? "/" : out;
}

bool CanonicalHost(std::string_view raw, std::string* host) {
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Escapes are decoded before the checks, so "%41" ends up as 'a' and "%2F" is refused like a
    // plain '/'. Decoding runs once: "%2541" becomes "%41", whose '%' is then refused.
    if (raw[i] == '%' && i + 2 < raw.size() &&
        HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  if (decoded.empty()) return false;
  if (decoded.front() == '[') {
    if (decoded.back() != ']' || decoded.size() < 3) return false;
    for (size_t i = 1; i + 1 < decoded.size(); ++i) {
      char c = Lower(decoded[i]);
      if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return false;
      decoded[i] = c;
    }
    *host = decoded;
    return true;
  }
  std::string out;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    // The engine keeps a space in a host as an escape; other controls and delimiters make the
    // URL invalid.
    if (c == ' ') {
      out += "%20";
      continue;
    }
    if (u < 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return false;
    }
    out += Lower(c);
  }
  *host = out;
  return true;
}

}  // namespace

bool CefParseURL(const CefString& url, CefURLParts& parts) {
  std::string text = url.ToString();
  // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are dropped.
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') input += text[i];
  }

  size_t colon = input.find(':');
  // The first colon ends the scheme, so "localhost:8080" parses as scheme "localhost" with the
  // opaque path "8080". Without a colon, or with nothing before it, there is no scheme and the URL
  // is refused.
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = Lower(input[i]);
    const bool alpha = c >= 'a' && c <= 'z';
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme += c;
  }
  // rest only views input, which must stay unchanged while rest and the pieces cut from it are in
  // use.
  std::string_view rest(input);
  rest.remove_prefix(colon + 1);

  std::string fragment_raw, query_raw;
  bool has_fragment = false, has_query = false;
  // The fragment is cut before the query because a '?' after '#' belongs to the fragment: "p#a?b"
  // has fragment "a?b" and no query. The flags remember a part that is present but empty, so
  // "y?q#" keeps its '#' in canonical.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_raw = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    query_raw = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
    has_query = true;
  }

  CefURLParts out;
  std::string username, password, host, port, path;
  if (IsStandard(scheme)) {
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    bool no_authority = false;
    if (scheme == "file") {
      // file: has an authority only after exactly two slashes ("file:///p" has an empty one).
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
      } else {
        no_authority = true;
      }
    } else {
      // The network schemes take any run of slashes before the host ("http:///h" is h).
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    }
    size_t authority_end = no_authority ? 0 : rest.find_first_of("/\\");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    std::string_view authority = rest.substr(0, authority_end);
    std::string raw_path(rest.substr(authority_end));
    for (char& c : raw_path) {
      if (c == '\\') c = '/';
    }
    // The last '@' ends the user info, so in "a@b@h" the host is h and the user name is written
    // "a%40b". Without a ':' split is npos, and substr takes the whole user info as the name.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t split = userinfo.find(':');
      username = Escape(userinfo.substr(0, split), "\"#<>?`{}/:;=@[\\]^|");
      if (split != std::string_view::npos) {
        password = Escape(userinfo.substr(split + 1), "\"#<>?`{}/:;=@[\\]^|");
      }
    }
    std::string_view host_part = authority;
    std::string_view port_part;
    // A colon separates a port only after the closing bracket: in "[::1]" the last colon is at 2,
    // before the ']' at 4, so all of it is host.
    size_t port_colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      host_part = authority.substr(0, port_colon);
      port_part = authority.substr(port_colon + 1);
    }
    if (scheme == "file") {
      if (!host_part.empty() && !CanonicalHost(host_part, &host)) return false;
      if (!port_part.empty()) return false;
    } else {
      if (!CanonicalHost(host_part, &host)) return false;
      if (!port_part.empty()) {
        uint32_t value = 0;
        for (char c : port_part) {
          if (c < '0' || c > '9') return false;
          // The limit is checked after every digit, so value is at most 65535 before a step and
          // cannot overflow; 99999 is refused at its fifth digit. Leading zeros vanish in the
          // number, and the scheme's own port is left out below.
          value = value * 10 + static_cast<uint32_t>(c - '0');
          if (value > 65535) return false;
        }
        if (static_cast<int>(value) != DefaultPort(scheme)) port = std::to_string(value);
      }
    }
    // Escaping comes first and leaves '%' alone, so NormalizePath still sees "%2e". An empty path
    // becomes "/".
    path = NormalizePath(Escape(raw_path.empty() ? "/" : raw_path, "\"<>`{}"));
  } else {
    path = Escape(rest, "");
  }
  const std::string query = has_query ? Escape(query_raw, IsStandard(scheme) ? "\"#<>'" : "")
                                      : std::string();
  const std::string fragment = has_fragment ? Escape(fragment_raw, "\"<>`") : std::string();

  std::string canonical = scheme + ":";
  if (IsStandard(scheme)) {
    canonical += "//";
    // A password without a name keeps its colon, giving ":pw@", while "user:@" is written "user@".
    if (!username.empty() || !password.empty()) {
      canonical += username;
      if (!password.empty()) canonical += ":" + password;
      canonical += "@";
    }
    canonical += host;
    if (!port.empty()) canonical += ":" + port;
  }
  canonical += path;
  if (has_query) canonical += "?" + query;
  if (has_fragment) canonical += "#" + fragment;

  // parts is written only from here on, after the last check that can refuse the URL.
  parts.canonical = canonical;
  parts.scheme = scheme;
  parts.username = username;
  parts.password = password;
  parts.host = host;
  parts.port = port;
  parts.path = path;
  parts.query = query;
  parts.fragment = fragment;
  // User info stays out of the origin, and a default port does too; file and opaque schemes get an
  // empty one.
  parts.origin = DefaultPort(scheme) > 0 ? scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/"
                                         : std::string();
  return true;
}
