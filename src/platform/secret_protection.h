// Per-user protection of a secret at rest (the part Windows' data protection,
// CryptProtectData, plays there): a secret protected by one user can be read
// back by that user only.
//
// On Linux a secret is sealed with AES-256-GCM under a random key of the
// user's own, kept in "secret.key" of the user's data folder
// ($XDG_DATA_HOME/tavrel-ipsec-tool/, else ~/.local/share/tavrel-ipsec-tool/).
// The folder is private to the user (0700) and the key file readable by the
// user only (0600); both are made on the first protect(). A key file that is
// damaged, or readable or owned by anyone else, is never used or replaced.
//
// Protected text: "tvp1:" followed by base64 of nonce (12 bytes), ciphertext
// and tag (16 bytes). Text without that prefix is not protected (for
// example a key written in plain text by an older settings file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::platform {

inline constexpr std::string_view kProtectedSecretPrefix = "tvp1:";

// Whether text is in the protected form (by its prefix only; the rest may
// still be damaged).
bool is_protected_secret(std::string_view text);

// The protected form of secret, or nothing when the user's key cannot be
// made or read (the secret must then not be stored at all).
// error, when given, receives the reason (never any part of the secret).
std::optional<std::string> protect_secret(std::string_view secret, std::string* error = nullptr);

// The secret inside protected text, or nothing when it cannot be recovered:
// text that is not protected or is damaged, a value another user protected,
// a missing or different key file. Never makes a key file.
std::optional<std::string> unprotect_secret(std::string_view protected_text, std::string* error = nullptr);

// The user's key file (the folder is not made here).
std::string secret_key_path();

// Overwrites the text's characters with zeros and empties it.
void wipe_secret(std::string& text);

}  // namespace tavrel::platform
