/*
 * Walks two snapshots in step, relying on the sorted order of their maps, and collects the objects
 * they disagree on; a separate step turns one such difference into a line of text.
 */
#include "pkg/tarnix/catalogue.h"

#include "pkg/base/text.h"

namespace tarnix {

std::vector<CatalogueDifference> CompareCatalogues(const Catalogue& before,
                                                   const Catalogue& after) {
  std::vector<CatalogueDifference> out;
  auto b = before.objects.begin();
  auto a = after.objects.begin();
  while (b != before.objects.end() || a != after.objects.end()) {
    // The end checks come first, so neither iterator is dereferenced past its map. With a, c
    // before and b, c after: a is missing, b is extra, then c is compared.
    if (a == after.objects.end() || (b != before.objects.end() && b->first < a->first)) {
      out.push_back({CatalogueDifference::kMissing, b->first, b->second, ""});
      ++b;
    } else if (b == before.objects.end() || a->first < b->first) {
      out.push_back({CatalogueDifference::kExtra, a->first, "", a->second});
      ++a;
    } else {
      // Both iterators are valid here and their names equal, so only the definitions can differ.
      if (b->second != a->second) {
        out.push_back({CatalogueDifference::kChanged, b->first, b->second, a->second});
      }
      ++a;
      ++b;
    }
  }
  return out;
}

namespace {

// A definition on one line, shortened so that a view or a function body
// does not flood the report.
std::string shown(const std::string& definition) {
  std::string line = base::CollapseSpace(definition);
  constexpr size_t kMax = 120;
  if (line.size() > kMax) line = line.substr(0, kMax) + "...";
  // Escaping comes after the cut, so no escape is split, but the result may exceed 123 bytes.
  return base::EscapeControlBytes(line);
}

}  // namespace

std::string DescribeDifference(const CatalogueDifference& d) {
  const std::string object = base::EscapeControlBytes(d.object);
  switch (d.kind) {
    case CatalogueDifference::kMissing:
      return "missing: " + object + (d.before.empty() ? "" : " (" + shown(d.before) + ")");
    case CatalogueDifference::kExtra:
      return "left behind: " + object + (d.after.empty() ? "" : " (" + shown(d.after) + ")");
    case CatalogueDifference::kChanged:
      break;
  }
  return "changed: " + object + " (" + shown(d.before) + " -> " + shown(d.after) + ")";
}

}  // namespace tarnix
