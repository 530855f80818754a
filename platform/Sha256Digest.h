// SHA-256 from this platform's crypto library.
#pragma once

#include "interfaces/Digest.h"

namespace qba {

// A new digest; nothing when the library cannot give one.
std::unique_ptr<Sha256> MakeSha256();

} // namespace qba
