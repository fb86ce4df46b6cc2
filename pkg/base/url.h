// Database URLs.
//
// A small URL parser and printer with the behaviour the front end and the
// drivers rely on: the scheme is lower-cased, the opaque form
// "sqlite3:./path" is kept as written, the path is decoded, and the query is
// kept raw and parsed on demand as form values (a key may repeat). Printing
// escapes each part the way the parser undoes it, and Values::Encode sorts the
// keys, so rewritten connection URLs are stable.
//
// No error produced here ever contains the password of the URL it complains
// about.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnix::base {

// Form values of a URL query: key -> values in the order they appeared.
class Values {
 public:
  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of `key` by `value`.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "k=v&k2=v2" with keys in ascending byte order, the values of one key in
  // their order, keys and values escaped with QueryEscape.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The libpq settings whose values are secrets ("password", "sslpassword"):
// masked wherever a URL or a keyword setting is shown, and kept off every
// command line.
const std::vector<std::string_view>& SecretSettings();
// True iff `key` is one of SecretSettings(), in any case of its letters.
bool IsSecretSetting(std::string_view key);

// Parses "k=v&k2=v2" (';' is not a separator). Malformed escapes give an error.
Result<Values> ParseQuery(std::string_view rawQuery);

// Escapes for a query key or value: space becomes '+', everything but
// letters, digits and "-_.~" is percent-encoded.
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape ('+' becomes a space).
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a path: like QueryEscape, but '/' and the sub-delimiters stay and a
// space becomes %20.
std::string PathEscape(std::string_view s);

// One entry of a URL's host list.
struct HostPort {
  std::string name;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

struct Url {
  std::string scheme;       // lower case
  std::string opaque;       // "./path" of "sqlite3:./path"; empty otherwise
  std::string user;         // decoded user name
  std::string password;     // decoded password
  bool hasUserInfo = false; // an "@" introduced user information
  bool hasPassword = false; // the user information had a ":"
  // Parsed from text whose scheme no "//" follows ("sqlite:/data/x.db",
  // "postgres:/app"): the URL has no authority, not even an empty one.
  bool noAuthority = false;
  std::string host;         // "host", "host:port", "[::1]:port", ":port"
  std::string path;         // decoded, e.g. "/app"
  std::string rawQuery;     // the query without '?', as written
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // decoded, without '#'

  // The host without its port (IPv6 brackets removed).
  std::string Hostname() const;
  // The port after the last ':' of host, or "".
  std::string Port() const;
  // The entries of a host list ("h1:5432,h2:5433,[::1]"), in order, each
  // split into its name (IPv6 brackets removed) and its port ("" when the
  // entry has none). A plain host gives one entry equal to Hostname() and
  // Port(); an empty host gives one empty entry.
  std::vector<HostPort> Hosts() const;
  // ParseQuery(rawQuery), malformed pairs dropped (Parse refuses a URL with
  // any, so only a Url built by hand can have them).
  Values Query() const;
  // The URL text, parts escaped as needed.
  std::string String() const;
  // MaskUrlText(String()): the text to show wherever a parsed URL is
  // printed.
  std::string Masked() const;
};

// Parses `text`. A malformed query pair (a bad escape, a semicolon) fails
// the whole URL, since every reader would drop it. Errors read
// "parse URL: <reason>" and never show the password.
Result<Url> ParseUrl(std::string_view text);

// The one password masker: every printer of a database URL, in progress
// lines and in errors alike, shows this text. `text` as the user wrote it,
// with the password of its user information and the value of every secret
// query parameter (SecretSettings) replaced by "xxxxx"; every other byte
// stays as written, so a URL without a secret comes back unchanged. Text
// with no host between "//" and its user information, a slash too few or
// too many ("postgres:/app:pw@db/x", "postgres:///app:pw@db"), is masked
// from the first ':' past its slashes to the last '@'. Text that does
// not parse, or that parses only because a '#', '?' or '/' in the password
// cut the user information short, is masked from the last '@' back to the
// first ':' of the user information, erring towards hiding too much. Text without a scheme, or
// that does not parse, may be libpq's keyword form ("host=h
// password=secret"): the value of every secret keyword, bare or in single
// quotes, is masked as well.
std::string MaskUrlText(std::string_view text);

// True iff the first key of the query `rawQuery` holds an '@'
// ("34@host/db?sslmode=disable"): no parameter has such a name, so the text
// before it was the front of a password that holds a '?'.
bool QueryKeyHoldsAt(std::string_view rawQuery);

}  // namespace tarnix::base
