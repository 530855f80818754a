// A message digest as the portable core sees it. The platform layer gives SHA-256 from a
// maintained implementation (the system's crypto library on Linux, CryptoAPI on Windows); the
// core never computes one itself.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

namespace qba {

using Sha256Value = std::array<unsigned char, 32>;

class Sha256 {
public:
    virtual ~Sha256() = default;
    // Adds bytes to the message.
    virtual void Update(const void* data, std::size_t size) = 0;
    // The digest of everything added; the object is not used after it but to Restart.
    virtual Sha256Value Finish() = 0;
    // Begins a new message in the same object, so that one object hashes many messages without
    // being made again; false when the system cannot.
    virtual bool Restart() = 0;
};

// Makes a new digest; nothing when the system's implementation cannot be had.
using Sha256Factory = std::function<std::unique_ptr<Sha256>()>;

} // namespace qba
