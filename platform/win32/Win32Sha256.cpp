// SHA-256 through CryptoAPI. Windows XP SP3 has it only in the AES provider, whose name differs
// from later systems' ("... (Prototype)" on XP): the provider is asked for by its type,
// PROV_RSA_AES, with no name, which every system since XP SP3 accepts.
#include <windows.h>
#include <wincrypt.h>

#include "platform/Sha256Digest.h"

// XP SP3 has SHA-256; the headers show it only to builds for SP3 and later, while this one targets
// XP as a whole (a call beyond it must fail to compile). The values are fixed by the API.
#ifndef ALG_SID_SHA_256
#define ALG_SID_SHA_256 12
#endif
#ifndef CALG_SHA_256
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_256)
#endif

namespace qba {

namespace {

class CryptoApiSha256 : public Sha256 {
public:
    CryptoApiSha256(HCRYPTPROV provider, HCRYPTHASH hash) : provider_(provider), hash_(hash) {}
    ~CryptoApiSha256() override
    {
        CryptDestroyHash(hash_);
        CryptReleaseContext(provider_, 0);
    }
    CryptoApiSha256(const CryptoApiSha256&) = delete;
    CryptoApiSha256& operator=(const CryptoApiSha256&) = delete;

    void Update(const void* data, std::size_t size) override
    {
        // CryptHashData takes a DWORD count.
        const auto* bytes = static_cast<const BYTE*>(data);
        while (size > 0) {
            const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
            CryptHashData(hash_, bytes, piece, 0);
            bytes += piece;
            size -= piece;
        }
    }

    Sha256Value Finish() override
    {
        Sha256Value value{};
        DWORD length = static_cast<DWORD>(value.size());
        CryptGetHashParam(hash_, HP_HASHVAL, value.data(), &length, 0);
        return value;
    }

    // A finished hash object takes no more data: a new one replaces it, in the same provider.
    bool Restart() override
    {
        HCRYPTHASH fresh = 0;
        if (!CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &fresh))
            return false;
        CryptDestroyHash(hash_);
        hash_ = fresh;
        return true;
    }

private:
    HCRYPTPROV provider_;
    HCRYPTHASH hash_;
};

} // namespace

std::unique_ptr<Sha256> MakeSha256()
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return nullptr;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
        CryptReleaseContext(provider, 0);
        return nullptr;
    }
    return std::make_unique<CryptoApiSha256>(provider, hash);
}

} // namespace qba
