// Species labels turned into small integer codes, so that the hot loops
// compare two ints instead of two R strings. One of the few files that
// reach R (its C API only): the labels are R strings. Included by
// entries.cpp only, so that its templates' debugging information is
// compiled once, with the entry routines'.
#ifndef MIREL_SPECIES_H
#define MIREL_SPECIES_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirel {

// Two records are conspecific when `species` (a character vector) holds the
// very same R string object (CHARSXP) at both indices. R caches one object
// per distinct string and encoding mark, so this is "equal bytes and equal
// encoding"; NA_STRING is one object, equal to itself and not to "NA".
inline std::vector<int> species_codes_by_identity(SEXP species) {
  const R_xlen_t n = Rf_xlength(species);
  std::vector<int> codes(static_cast<std::size_t>(n));
  std::unordered_map<SEXP, int> seen;
  for (R_xlen_t i = 0; i < n; ++i) {
    auto it = seen.emplace(STRING_ELT(species, i), static_cast<int>(seen.size())).first;
    codes[static_cast<std::size_t>(i)] = it->second;
  }
  return codes;
}

// Two records are conspecific when their labels have the same bytes,
// whatever their encoding marks; NA takes part with its text "NA".
inline std::vector<int> species_codes_by_bytes(SEXP species) {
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
      const int next = static_cast<int>(by_text.size());
      const int code = by_text.emplace(std::string(CHAR(label)), next).first->second;
      known = by_object.emplace(label, code).first;
    }
    codes[static_cast<std::size_t>(i)] = known->second;
  }
  return codes;
}

}  // namespace mirel

#endif
