// Species labels turned into small integer codes, so that the hot loops
// compare two ints instead of two R strings. One of the few files that
// reach R (its C API only): the labels are R strings.
#ifndef MIREL_SPECIES_H
#define MIREL_SPECIES_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <vector>

namespace mirel {

// Two records are conspecific when `species` (a character vector) holds the
// very same R string object (CHARSXP) at both indices. R caches one object
// per distinct string and encoding mark, so this is "equal bytes and equal
// encoding"; NA_STRING is one object, equal to itself and not to "NA".
std::vector<int> species_codes_by_identity(SEXP species);

// Two records are conspecific when their labels have the same bytes,
// whatever their encoding marks; NA takes part with its text "NA".
std::vector<int> species_codes_by_bytes(SEXP species);

}  // namespace mirel

#endif
