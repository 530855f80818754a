// SHA-256 through OpenSSL's libcrypto (EVP), the system's maintained implementation.
#include <openssl/evp.h>

#include "platform/Sha256Digest.h"

namespace qba {

namespace {

class EvpSha256 : public Sha256 {
public:
    explicit EvpSha256(EVP_MD_CTX* context) : context_(context) {}
    ~EvpSha256() override { EVP_MD_CTX_free(context_); }
    EvpSha256(const EvpSha256&) = delete;
    EvpSha256& operator=(const EvpSha256&) = delete;

    void Update(const void* data, std::size_t size) override { EVP_DigestUpdate(context_, data, size); }

    Sha256Value Finish() override
    {
        Sha256Value value{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, value.data(), &length);
        return value;
    }

private:
    EVP_MD_CTX* context_;
};

} // namespace

std::unique_ptr<Sha256> MakeSha256()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return nullptr;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<EvpSha256>(context);
}

} // namespace qba
