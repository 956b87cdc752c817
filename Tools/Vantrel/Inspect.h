// `vantrel inspect FILE`: the facts and checks of a module image (.efi), firmware file
// (.ffs) or firmware volume (.fv), and the board settings the image was built with.
#pragma once

#include <ostream>
#include <string>

namespace vantrel::cli {

// Prints what FILE holds to `out`; a file that fails a check is refused on `err` with
// the reason. Returns the exit status: 0, or 1 when refused.
int Inspect(const std::string &path, std::ostream &out, std::ostream &err);

}  // namespace vantrel::cli
