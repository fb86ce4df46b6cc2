#include "pkg/base/url.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace tarnix::base {
namespace {

// The parts of a URL that escape differently.
enum class Part { kPath, kUserInfo, kQueryComponent, kFragment, kHost };

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kMask = "xxxxx";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True iff `c` must be percent-encoded when written into `part`.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    default:
      break;
  }
  if (part == Part::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"': case '%':
        return false;
      default:
        return c < 0x80;  // bytes of UTF-8 host names stay as written
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (part) {
        case Part::kPath: return c == '?';
        case Part::kUserInfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent: return true;
        case Part::kFragment: return false;
        case Part::kHost: return false;
      }
      return true;
    case '!': case '\'': case '(': case ')': case '*':
      // Sub-delimiters may stay in a path or fragment; in user information and
      // query components they are escaped so no reader mistakes them.
      return part != Part::kPath && part != Part::kFragment;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Part part) {
  size_t extra = 0;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part) && !(c == ' ' && part == Part::kQueryComponent)) extra += 2;
  }
  if (extra == 0) {
    std::string out(s);
    if (part == Part::kQueryComponent) std::replace(out.begin(), out.end(), ' ', '+');
    return out;
  }
  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes %XX escapes (and '+' in query components). `quote` says whether a
// malformed escape may be shown in the error: never for text that can hold a
// password.
Result<std::string> Unescape(std::string_view s, Part part, bool quote) {
  if (s.find('%') == std::string_view::npos &&
      (part != Part::kQueryComponent || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (!quote) return Errorf("invalid URL escape");
        return Errorf("invalid URL escape \"%s\"", s.substr(i, 3));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Error ParseError(const Error& reason) { return Errorf("parse URL: %w", reason); }
Error ParseError(std::string_view reason) { return Errorf("parse URL: %s", reason); }

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// The characters RFC 3986 allows in user information, '%' escapes included.
bool ValidUserInfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits `host` into name and port by the last ':' when what follows it is a
// valid port; the brackets of an IPv6 literal are removed from the name.
void SplitHostPort(std::string_view host, std::string_view* name, std::string_view* port) {
  *name = host;
  *port = {};
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    *name = host.substr(0, colon);
    *port = host.substr(colon + 1);
  }
  if (name->size() >= 2 && name->front() == '[' && name->back() == ']') {
    *name = name->substr(1, name->size() - 2);
  }
}

// The entries of a comma-separated host list; a comma inside the brackets
// of an IPv6 literal does not end an entry. "" gives one empty entry.
std::vector<std::string_view> SplitHostList(std::string_view host) {
  std::vector<std::string_view> out;
  while (true) {
    size_t from = 0;
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      from = close == std::string_view::npos ? host.size() : close;
    }
    size_t comma = host.find(',', from);
    out.push_back(host.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    host = host.substr(comma + 1);
  }
}

// Checks one host of an authority. `quote` as for Unescape.
Status CheckOneHost(std::string_view host, bool quote) {
  std::string_view rest = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ParseError("missing ']' in host");
    rest = host.substr(close + 1);
    if (!ValidOptionalPort(rest)) {
      if (!quote) return ParseError("invalid port after host");
      return ParseError(Sprintf("invalid port \"%s\" after host", rest));
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      if (!quote) return ParseError("invalid port after host");
      return ParseError(Sprintf("invalid port \"%s\" after host", port));
    }
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (c != ':' && ShouldEscape(static_cast<unsigned char>(c), Part::kHost)) {
      if (!quote) return ParseError("invalid character in host name");
      return ParseError(Sprintf("invalid character \"%s\" in host name", std::string(1, c)));
    }
  }
  return {};
}

// Checks the host part of an authority: one host, or a comma-separated list
// of them (h1:5432,[::1]:5433), each with its own optional port.
Status CheckHost(std::string_view host, bool quote) {
  for (std::string_view entry : SplitHostList(host)) {
    TARNIX_RETURN_IF_ERROR(CheckOneHost(entry, quote));
  }
  return {};
}

bool IsPasswordKey(std::string_view rawKey) {
  if (IsSecretSetting(rawKey)) return true;
  if (rawKey.find_first_of("%+") == std::string_view::npos) return false;
  auto key = Unescape(rawKey, Part::kQueryComponent, false);
  return key && IsSecretSetting(*key);
}

// `rawQuery` with the value of every secret parameter (IsSecretSetting)
// replaced by the mask; every other byte stays as written.
std::string MaskQueryPasswords(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  size_t start = 0;
  while (true) {
    size_t end = rawQuery.find('&', start);
    std::string_view pair =
        rawQuery.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = pair.find('=');
    if (IsPasswordKey(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq));
      out += '=';
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// `text` with the value of every secret keyword of libpq's keyword form
// ("host=h password=secret", the value bare or in single quotes, with
// backslash escapes in both) replaced by the mask.
std::string MaskKeywordPasswords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;  // one keyword=value setting, or one other character
    while (i < text.size() && !IsAsciiSpace(text[i]) && text[i] != '=') ++i;
    std::string_view keyword = text.substr(start, i - start);
    size_t eq = i;
    while (eq < text.size() && IsAsciiSpace(text[eq])) ++eq;
    if (keyword.empty() || eq >= text.size() || text[eq] != '=') {
      out.append(text.substr(start, std::max(i, start + 1) - start));
      i = std::max(i, start + 1);
      continue;
    }
    size_t value = eq + 1;
    while (value < text.size() && IsAsciiSpace(text[value])) ++value;
    size_t end = value;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end + 1, text.size());
    } else {
      for (; end < text.size() && !IsAsciiSpace(text[end]); ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end, text.size());
    }
    out.append(text.substr(start, value - start));
    out.append(IsSecretSetting(keyword) ? kMask : text.substr(value, end - value));
    i = end;
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& SecretSettings() {
  static const std::vector<std::string_view> secrets = {"password", "sslpassword"};
  return secrets;
}

bool IsSecretSetting(std::string_view key) {
  // "PASSWORD=" is no libpq keyword, but its value is meant as a password
  // all the same, and is never shown.
  for (std::string_view secret : SecretSettings()) {
    if (key.size() != secret.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = AsciiLower(key[i]) == secret[i];
    if (same) return true;
  }
  return false;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Part::kQueryComponent, true);
}

std::string PathEscape(std::string_view s) { return Escape(s, Part::kPath); }

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.assign(1, std::string(value));
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string escapedKey = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escapedKey;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

namespace {

// Adds the well-formed pairs of `rawQuery` to `values` and returns the error
// of the first malformed one, if any.
Error AddQueryPairs(std::string_view rawQuery, Values& values) {
  Error first;
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    start = end + 1;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // A malformed value is not shown: it may be a password.
    auto key = Unescape(rawKey, Part::kQueryComponent, false);
    auto value = key ? Unescape(rawValue, Part::kQueryComponent, false) : key;
    if (!key || !value) {
      if (!first) first = Errorf("invalid URL escape in query");
      continue;
    }
    values.Add(*key, *value);
  }
  return first;
}

}  // namespace

Result<Values> ParseQuery(std::string_view rawQuery) {
  Values values;
  if (Error err = AddQueryPairs(rawQuery, values)) return err;
  return values;
}

std::string Url::Hostname() const {
  std::string_view name, port;
  SplitHostPort(host, &name, &port);
  return std::string(name);
}

std::string Url::Port() const {
  std::string_view name, port;
  SplitHostPort(host, &name, &port);
  return std::string(port);
}

std::vector<HostPort> Url::Hosts() const {
  std::vector<HostPort> out;
  for (std::string_view entry : SplitHostList(host)) {
    std::string_view name = entry, port;
    size_t close = entry.starts_with('[') ? entry.find(']') : std::string_view::npos;
    size_t colon = entry.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      name = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    out.push_back(HostPort{std::string(name), std::string(port)});
  }
  return out;
}

Values Url::Query() const {
  // The lenient reading: malformed pairs are left out.
  Values values;
  (void)AddQueryPairs(rawQuery, values);
  return values;
}

namespace {

// The text of `u` with `password` standing for its user-information password
// and `query` for its raw query.
std::string Format(const Url& u, std::string_view password, std::string_view query) {
  std::string out;
  out.reserve(u.scheme.size() + u.opaque.size() + u.user.size() + password.size() +
              u.host.size() + u.path.size() + query.size() + u.fragment.size() + 8);
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool hasAuthority = !u.host.empty() || u.hasUserInfo;
    // "sqlite:/data/x.db" keeps its single slash.
    // A path that starts "//" needs the empty authority in front of it, or
    // it would read back as one. "sqlite://" keeps its empty authority, so
    // a message shows the URL as it was written, not as "sqlite:".
    if (hasAuthority ||
        (!u.scheme.empty() &&
         ((u.path.starts_with('/') && (!u.noAuthority || u.path.starts_with("//"))) ||
          (u.path.empty() && !u.noAuthority)))) {
      out += "//";
      if (u.hasUserInfo) {
        out += Escape(u.user, Part::kUserInfo);
        if (u.hasPassword) {
          out += ':';
          out += Escape(password, Part::kUserInfo);
        }
        out += '@';
      }
      out += Escape(u.host, Part::kHost);
    }
    std::string path = Escape(u.path, Part::kPath);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty() && !path.empty()) {
      // With nothing before it, a path starting "//" would read back as an
      // authority and a colon in its first segment as the end of a scheme:
      // escape those characters so the text parses to the same path.
      if (path.starts_with("//")) path.replace(0, 1, "%2F");
      size_t segmentEnd = path.find('/');
      for (size_t i = path.find(':'); i < segmentEnd; i = path.find(':', i)) {
        path.replace(i, 1, "%3A");
        segmentEnd = path.find('/', i);
      }
    }
    out += path;
  }
  if (u.forceQuery || !query.empty()) {
    out += '?';
    out += query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += Escape(u.fragment, Part::kFragment);
  }
  return out;
}

}  // namespace

std::string Url::String() const { return Format(*this, password, rawQuery); }

std::string Url::Masked() const { return MaskUrlText(String()); }

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return ParseError("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view raw = rest.substr(hash + 1);
    auto fragment = Unescape(raw, Part::kFragment, raw.find('@') == std::string_view::npos);
    if (!fragment) return ParseError(fragment.error());
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  // Anything else before the first ':' means the text has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError("missing protocol scheme");
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
    // Every reader of the query would leave a malformed pair out, so that
    // sslmode=require% would quietly fall back to the client's default:
    // refuse the whole URL instead. The reason never quotes the pair, which
    // may hold a password.
    Values ignored;
    if (Error err = AddQueryPairs(u.rawQuery, ignored)) return ParseError(err);
  }

  u.noAuthority = !u.scheme.empty() && !rest.starts_with("//");
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return ParseError("first path segment in URL cannot contain colon");
    }
  }

  // Whether the text of a malformed part may be shown in an error.
  bool quote = true;
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // When an '@' follows the authority, the authority may be the front half
    // of user information with a '/' in its password: show none of it.
    quote = text.find('@', static_cast<size_t>(authority.data() - text.data()) +
                                    authority.size()) == std::string_view::npos;
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserInfo(userInfo)) return ParseError("invalid userinfo");
      size_t colon = userInfo.find(':');
      auto user = Unescape(userInfo.substr(0, colon), Part::kUserInfo, false);
      if (!user) return ParseError("invalid URL escape in user information");
      u.user = std::move(*user);
      u.hasUserInfo = true;
      if (colon != std::string_view::npos) {
        auto password = Unescape(userInfo.substr(colon + 1), Part::kUserInfo, false);
        if (!password) return ParseError("invalid URL escape in user information");
        u.password = std::move(*password);
        u.hasPassword = true;
      }
    }
    TARNIX_RETURN_IF_ERROR(CheckHost(host, quote));
    u.host.assign(host);
  }

  auto path = Unescape(rest, Part::kPath, quote);
  if (!path) return ParseError(path.error());
  u.path = std::move(*path);
  return u;
}

bool QueryKeyHoldsAt(std::string_view rawQuery) {
  const size_t at = rawQuery.find('@');
  return at != std::string_view::npos && at < rawQuery.find('=');
}

namespace {

// The span [from, to) of `text` from the first ':' after "//" to the last
// '@': what the user meant as the password when a reserved character in it
// cut the user information short. Empty (from == to == npos) without one.
std::pair<size_t, size_t> spanToLastAt(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  const size_t slashes = text.find("//");
  if (slashes == npos) return {npos, npos};
  const size_t start = slashes + 2;
  const size_t at = text.rfind('@');
  if (at == npos || at < start) return {npos, npos};
  const size_t colon = text.substr(start, at - start).find(':');
  if (colon == npos) return {npos, npos};
  return {start + colon + 1, at};
}

// Where an authority would begin in `text`: past "scheme:" when the text
// starts with a scheme, else 0.
size_t afterScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    return c == ':' && i > 0 ? i + 1 : 0;
  }
  return 0;
}

// The span [from, to) of the password in text that has no authority or an
// empty one, yet user information after its slashes: a slash too few or too
// many ("postgres:/app:pw@db/x", "postgres:app:pw@db", "postgres///app:pw@db")
// or a colon missing ("postgres//app:pw@db"). The password runs from the
// first ':' past the slashes, before any '?' or '#', to the last '@' (not
// one inside the query).
// Empty (from == to == npos) when the text has a host, or no such span.
std::pair<size_t, size_t> spanWithoutAuthority(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  size_t start = afterScheme(text);
  const std::string_view rest = text.substr(start);
  if (rest.starts_with("//") && !rest.starts_with("///")) return {npos, npos};
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const size_t at = text.rfind('@');
  if (at == npos || at < start) return {npos, npos};
  const size_t end = text.find_first_of("?#", start);
  const size_t colon = text.find(':', start);
  if (colon == npos || colon > at || colon > end) return {npos, npos};
  // Past a '?' the '@' may end a query value ("?x=1&password=p@q"); a
  // password with a '?' in it holds no '=' after it.
  if (at > end && text.substr(end, at - end).find('=') != npos) return {npos, npos};
  return {colon + 1, at};
}

std::string maskUrlText(std::string_view text, bool authorityChecked);

}  // namespace

std::string MaskUrlText(std::string_view text) { return maskUrlText(text, false); }

namespace {

std::string maskUrlText(std::string_view text, bool authorityChecked) {
  if (!authorityChecked) {
    const auto [from, to] = spanWithoutAuthority(text);
    if (from != std::string_view::npos) {
      std::string candidate(text.substr(0, from));
      candidate.append(kMask);
      candidate.append(text.substr(to));
      // Text that parses must still parse, with every secret of its query
      // still in the query, where the rest of the masking finds it.
      bool keeps = true;
      if (auto before = ParseUrl(text)) {
        auto after = ParseUrl(candidate);
        keeps = after.has_value();
        for (std::string_view secret : SecretSettings()) {
          keeps = keeps && (!before->Query().Has(secret) || after->Query().Has(secret));
        }
      }
      if (keeps) return maskUrlText(candidate, true);
    }
  }
  auto parsed = ParseUrl(text);
  // A '#', '?' or '/' in the password ends the user information early: the
  // text does not parse, or parses with the rest of the password and its '@'
  // in the path, the fragment or the first query key
  // ("postgres://app:12/34@h/db" has the host "app" and the port 12). The
  // password then reaches the last '@'. Masked there, the text is masked
  // again as a whole, which stops there: its password is the mask, which
  // holds no '#' or '?', and a text that parses now has a password.
  if (!parsed || !parsed->hasPassword) {
    const auto [from, to] = spanToLastAt(text);
    if (from != std::string_view::npos) {
      std::string candidate(text.substr(0, from));
      candidate.append(kMask);
      candidate.append(text.substr(to));
      const std::string_view span = text.substr(from, to - from);
      bool cut = false;
      if (!parsed) {
        cut = span.find_first_of("?#") != std::string_view::npos;
      } else if (!parsed->hasUserInfo && (parsed->rawQuery.find('@') == std::string::npos ||
                                          QueryKeyHoldsAt(parsed->rawQuery))) {
        // Read that way, a password of the query must stay in the query,
        // or it would be shown.
        auto masked = ParseUrl(candidate);
        cut = masked && masked->hasPassword &&
              (!parsed->Query().Has("password") || masked->Query().Has("password"));
      }
      if (cut) return maskUrlText(candidate, authorityChecked);
    }
  }
  std::string_view body = text.substr(0, text.find('#'));
  std::string_view tail = text.substr(body.size());
  size_t q = body.find('?');
  std::string_view front = body.substr(0, q);
  std::string out;
  out.reserve(text.size() + 8);

  // The span of the password in `front`, if any.
  size_t from = std::string_view::npos, to = std::string_view::npos;
  size_t slashes = front.find("//");
  if (slashes != std::string_view::npos && (!parsed || parsed->hasPassword)) {
    size_t start = slashes + 2;
    // A parsed URL's user information ends inside its authority; in text
    // that did not parse, a '/' may belong to the password.
    size_t end = parsed ? front.find('/', start) : std::string_view::npos;
    std::string_view authority = front.substr(start, end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      from = start + colon + 1;
      to = start + at;
    }
  }
  if (from != std::string_view::npos) {
    out.append(front.substr(0, from));
    out.append(kMask);
    out.append(front.substr(to));
  } else {
    out.append(front);
  }
  if (q != std::string_view::npos) {
    out += '?';
    out += MaskQueryPasswords(body.substr(q + 1));
  }
  out.append(tail);
  // Text that is no URL with a scheme may be libpq's keyword form.
  if (!parsed || parsed->scheme.empty()) return MaskKeywordPasswords(out);
  return out;
}

}  // namespace

}  // namespace tarnix::base
