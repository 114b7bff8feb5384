/*
 * Wraps OpenSSL for Ed25519, with deleter structs that free each key, context and memory BIO when
 * its owner leaves scope. The agent side builds the signed texts, reads a public key with
 * UpdateKey::FromText and checks base64 signatures with Verifies. The maker side makes a key pair
 * and signs with the private PEM. Binary values cross the boundary as base64, and the nonce as
 * lowercase hex.
 */
#include "common/update_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace va {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Every whitespace character is dropped, inside as well as around, so base64 broken over several
// lines still decodes.
std::string Trimmed(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
    const std::string clean = Trimmed(text);
    // EVP_DecodeBlock counts the '=' padding as zero bytes, and the loop below removes one byte
    // per '='. The 44 characters of a 32-byte key decode to 33 bytes and end at 32.
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = std::size_t(n);
    for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

std::string ToBase64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which the resize drops:
    // 32 bytes take 45 and give 44 characters, and a 64-byte signature gives 88.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(std::size_t(n));
    return out;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace

struct UpdateKey::Key {
    Pkey pkey;
};

// The two fixed prefixes differ, so a file message never equals a reply message, whatever the
// hash, nonce or body.
std::string SignedFileMessage(const std::string& sha256_hex) {
    return "VelaArchive download sha256 " + sha256_hex;
}

std::string SignedReplyMessage(std::string_view nonce, std::string_view body) {
    return "VelaArchive reply " + std::string(nonce) + "\n" + std::string(body);
}

// Makes 16 random bytes into 32 hex digits; a failing generator throws std::runtime_error instead
// of yielding a nonce.
std::string NewNonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    return ToHex(bytes, sizeof bytes);
}

UpdateKey::UpdateKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// The special members are defined here, where Key is complete, because destroying a
// std::unique_ptr<Key> needs its full type.
UpdateKey::~UpdateKey() = default;
UpdateKey::UpdateKey(UpdateKey&&) noexcept = default;
UpdateKey& UpdateKey::operator=(UpdateKey&&) noexcept = default;

std::optional<UpdateKey> UpdateKey::FromText(std::string_view text, std::string* why) {
    Pkey pkey;
    // Text holding "-----BEGIN" is read as PEM. Other text is read as base64, of either the 32 raw
    // key bytes or, at any other length, a DER public key. The check below refuses any key that is
    // not Ed25519, and every failure gives the same reason.
    if (text.find("-----BEGIN") != std::string_view::npos) {
        Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
        pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    } else if (std::optional<std::string> raw = FromBase64(text)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
        if (raw->size() == 32) {
            pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, 32));
        } else {
            pkey.reset(d2i_PUBKEY(nullptr, &bytes, long(raw->size())));
        }
    }
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
        if (why) *why = "it is no Ed25519 public key (PEM, or base64 of its 32 bytes)";
        return std::nullopt;
    }
    auto key = std::make_unique<Key>();
    key->pkey = std::move(pkey);
    return UpdateKey(std::move(key));
}

bool UpdateKey::Verifies(std::string_view message, std::string_view signature) const {
    const std::optional<std::string> raw = FromBase64(signature);
    // A signature that is not exactly 64 bytes after decoding fails here; every failure gives
    // false, never an exception.
    if (!raw || raw->size() != 64) return false;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest and handles the whole message in one step, hence the null
    // digest and the single EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()),
                            raw->size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

KeyPair NewKeyPair() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) throw std::runtime_error("cannot make an Ed25519 key");
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the private key");
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied before the BIO is freed at the end of
    // the function.
    const long size = BIO_get_mem_data(bio.get(), &data);
    KeyPair pair;
    pair.private_pem.assign(data, std::size_t(size));
    unsigned char raw[32];
    std::size_t raw_size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &raw_size) != 1)
        throw std::runtime_error("cannot read the public key");
    // The raw 32 bytes give the 44-character base64 form that FromText reads through its 32-byte
    // branch.
    pair.public_base64 = ToBase64(raw, raw_size);
    return pair;
}

std::string SignMessage(std::string_view private_pem, std::string_view message) {
    Bio bio(BIO_new_mem_buf(private_pem.data(), int(private_pem.size())));
    Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("the private key is no Ed25519 key in PEM");
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("cannot sign");
    return ToBase64(signature, size);
}

}  // namespace va
