// Certificates, keys and PKCS #12 files made once per test program with the
// openssl command in a temporary folder, and a machine root per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_machine_root.h"

namespace tavrel::certificates::testing {

inline constexpr const char* kPassword = "p12 pass";

// The material: file paths in the temporary folder.
struct certificate_files {
    std::string folder;

    // Certificates (PEM) and keys.
    std::string authority_certificate;  // subject /CN=Test Root CA/O=Tavrel Test/C=XX
    std::string authority_key;
    std::string user_certificate;       // issued by the authority
    std::string user_key;

    // PKCS #12 files protected with kPassword.
    std::string user_then_authority;         // AES (the current default), user with key first
    std::string authority_then_user;         // the authority first, then the user with key
    std::string legacy_user_then_authority;  // RC2 and 3DES (-legacy)
    std::string keyex_user_then_authority;   // with the key marked for key exchange (-keyex)
    std::string authority_only;              // one certificate with its key
    std::string key_only;                    // a key and no certificate
    std::string user_without_key;            // the user's certificate alone
    std::string without_password;            // user and authority, empty password
    std::string quoted_organisation;         // a root whose organisation holds a double quote
    std::string without_friendly_name;       // a root with only a country and a locality
    std::string long_common_name;            // a root whose common name is 128 bytes of UTF-8
    std::string repeated_unit;               // a root with two organisational units

    // Files that are not PKCS #12 files, or damaged ones.
    std::string garbage;
    std::string oversized;  // a valid file padded beyond 1 MiB
    std::string damaged;    // a valid file with one byte of its MAC changed
    std::string truncated;
};

// Made on first use; removed when the program ends.
const certificate_files& files();

// Runs a program with arguments (no shell); true when it exited with 0.
bool run_program(const std::vector<std::string>& arguments);

std::string read_text(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// Each test runs with a machine root of its own.
class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string machine_root() const { return root_->root(); }
    std::string store_folder(const std::string& name) const {
        return machine_root() + "/certificates/" + name;
    }

private:
    std::unique_ptr<tavrel::testing::temp_machine_root> root_;
};

}  // namespace tavrel::certificates::testing
