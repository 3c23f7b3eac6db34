/*
 * Numbers species labels 0, 1, 2 and so on in order of first appearance, in one pass over a hash
 * map; the two functions differ in what makes labels equal.
 */
#include "species.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace mirel {

std::vector<int> species_codes_by_identity(SEXP species) {
  const R_xlen_t n = Rf_xlength(species);
  std::vector<int> codes(static_cast<std::size_t>(n));
  std::unordered_map<SEXP, int> seen;
  for (R_xlen_t i = 0; i < n; ++i) {
    // The size is read before the insertion, and emplace leaves an existing entry alone: labels a,
    // b, a get 0, 1, 0.
    auto it = seen.emplace(STRING_ELT(species, i), static_cast<int>(seen.size())).first;
    codes[static_cast<std::size_t>(i)] = it->second;
  }
  return codes;
}

std::vector<int> species_codes_by_bytes(SEXP species) {
  const R_xlen_t n = Rf_xlength(species);
  std::vector<int> codes(static_cast<std::size_t>(n));
  // Most labels repeat, so look the object up first and read its bytes only
  // the first time an object is seen.
  std::unordered_map<SEXP, int> by_object;
  std::unordered_map<std::string, int> by_text;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP label = STRING_ELT(species, i);
    auto known = by_object.find(label);
    if (known == by_object.end()) {
      // Counts distinct texts, not objects: a second object with known bytes takes the old code,
      // so codes stay without gaps.
      const int next = static_cast<int>(by_text.size());
      const int code = by_text.emplace(std::string(CHAR(label)), next).first->second;
      known = by_object.emplace(label, code).first;
    }
    codes[static_cast<std::size_t>(i)] = known->second;
  }
  return codes;
}

}  // namespace mirel
