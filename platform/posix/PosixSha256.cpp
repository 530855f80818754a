// SHA-256 through OpenSSL's libcrypto, the system's maintained implementation. Its SHA256_*
// functions keep the state in this object; EVP would allocate a provider context for every
// message, and `list --sha256` hashes one message per entry.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/Sha256Digest.h"

namespace qba {

namespace {

class LibcryptoSha256 : public Sha256 {
public:
    void Update(const void* data, std::size_t size) override { SHA256_Update(&context_, data, size); }

    Sha256Value Finish() override
    {
        Sha256Value value{};
        SHA256_Final(value.data(), &context_);
        return value;
    }

    bool Restart() override { return SHA256_Init(&context_) == 1; }

private:
    SHA256_CTX context_{};
};

} // namespace

std::unique_ptr<Sha256> MakeSha256()
{
    auto digest = std::make_unique<LibcryptoSha256>();
    if (!digest->Restart())
        return nullptr;
    return digest;
}

} // namespace qba
