// The maker's Ed25519 signatures on what the update agent runs and obeys: every download
// (a detached NAME.sig beside it) and every reply of the central server (signed over the
// agent's fresh nonce and the reply, so that an old reply replayed fails). The agent holds
// the public key (Updater/PublicKey); the maker signs with varchive-sign.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace va {

// What is signed: a download by its SHA-256, a reply with the nonce the agent sent.
std::string SignedFileMessage(const std::string& sha256_hex);
std::string SignedReplyMessage(std::string_view nonce, std::string_view body);

// A fresh random nonce, 32 hex digits.
std::string NewNonce();

class UpdateKey {
  public:
    // The public key of the setting: PEM, or base64 of the 32 key bytes. Nothing, with
    // the reason in *why, when the text is no Ed25519 public key.
    static std::optional<UpdateKey> FromText(std::string_view text, std::string* why);
    ~UpdateKey();
    UpdateKey(UpdateKey&&) noexcept;
    UpdateKey& operator=(UpdateKey&&) noexcept;

    // Whether signature (base64, blanks around it ignored) signs message.
    bool Verifies(std::string_view message, std::string_view signature) const;

  private:
    struct Key;
    explicit UpdateKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

// The maker's side. A new key pair: the private key as PEM, the public key as base64.
struct KeyPair {
    std::string private_pem;
    std::string public_base64;
};
KeyPair NewKeyPair();
// The signature (base64) of message with the private key (PEM). Throws std::runtime_error.
std::string SignMessage(std::string_view private_pem, std::string_view message);

}  // namespace va
