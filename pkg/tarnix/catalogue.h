// A snapshot of a database's catalogue, for telling whether two moments of
// one database hold the same schema objects, and the comparison of two.
//
// A snapshot maps each object to its definition. The object is named by
// its kind and qualified name ("table public.users", "column
// public.users.email", "index public.users_email_idx"); the definition is
// what the database says of it (a column's type, nullability and default, an
// index's or a view's text), with nothing that changes on its own (row
// counts, object ids, a sequence's current value). Drivers build them
// (Session::SnapshotCatalogue); the comparison knows no dialect.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnix {

struct Catalogue {
  std::map<std::string, std::string> objects;  // object -> definition
};

// One object that two snapshots disagree on.
struct CatalogueDifference {
  enum Kind { kMissing, kExtra, kChanged };
  Kind kind;
  std::string object;
  std::string before;  // the definition before; empty for kExtra
  std::string after;   // the definition after; empty for kMissing
};

// Every object of `before` that `after` lacks (kMissing), has that `before`
// lacks (kExtra) or defines otherwise (kChanged), in object-name order.
std::vector<CatalogueDifference> CompareCatalogues(const Catalogue& before,
                                                   const Catalogue& after);

// One difference for the user, on one line: "missing: index
// public.users_email_idx (CREATE INDEX ...)", "left behind: table
// public.t", "changed: column public.t.c (text -> integer)", with
// the definitions shortened to one line each.
std::string DescribeDifference(const CatalogueDifference& d);

}  // namespace tarnix
