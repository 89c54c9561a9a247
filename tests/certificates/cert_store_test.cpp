// The machine's certificate stores as folders of files: adding, replacing,
// order, keys and their export, name texts, and several processes at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "certificate_files.h"
#include "certificates/store_handle.h"
#include "platform/cert_store.h"

namespace tavrel::certificates::testing {
namespace {

using namespace tavrel::platform;

// The certificates of a PKCS #12 file, in a temporary store.
class pfx_certificates {
public:
    // Reads the whole file and imports it with the shared password and the given flags. If the
    // import fails, store_ is empty, the loop never runs, and size() is 0. Each enumerated context
    // is duplicated, so all_ holds its own reference to every certificate, in the order the store
    // yields them.
    pfx_certificates(const std::string& path, uint32_t flags) {
        const std::vector<uint8_t> data = read_bytes(path);
        store_.reset(PFXImportCertStore(data.data(), data.size(), kPassword, flags));
        PCCERT_CONTEXT certificate = nullptr;
        while (store_ && (certificate = CertEnumCertificatesInStore(store_.get(), certificate))) {
            all_.push_back(CertDuplicateCertificateContext(certificate));
        }
    }
    // Only the duplicates are freed here. store_ is destroyed after this body runs, so the store
    // is closed only after all of its contexts have been released.
    ~pfx_certificates() {
        for (PCCERT_CONTEXT certificate : all_) CertFreeCertificateContext(certificate);
    }
    // at() throws std::out_of_range for an index past the end. A case that finds fewer
    // certificates than it expects therefore fails with an exception instead of reading outside
    // the vector.
    PCCERT_CONTEXT operator[](size_t i) const { return all_.at(i); }
    size_t size() const { return all_.size(); }

private:
    store_handle store_;
    std::vector<PCCERT_CONTEXT> all_;
};

// The 128-byte buffer matches the limit the name test checks: longer names come back cut at a
// character boundary and still terminated.
std::string friendly_name(PCCERT_CONTEXT certificate) {
    char name[128];
    CertGetNameString(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    return name;
}

// Opens the store again on every call, so the names show what is on disk at that moment, in
// enumeration order. If the store cannot be opened, the result is empty.
std::vector<std::string> names_in(const char* store_name) {
    std::vector<std::string> names;
    const store_handle store(open_machine_store(store_name));
    PCCERT_CONTEXT certificate = nullptr;
    while (store && (certificate = CertEnumCertificatesInStore(store.get(), certificate))) {
        names.push_back(friendly_name(certificate));
    }
    return names;
}

// Skips every name that starts with a dot, which covers "." and "..". Sorting puts names in the
// order of their 8-digit sequence prefix. A folder that cannot be opened yields an empty list.
std::vector<std::string> file_names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* item = readdir(dir)) {
            if (item->d_name[0] != '.') names.push_back(item->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the permission bits together with the setuid, setgid and sticky bits. When stat fails it
// returns 0xFFFF, which lies outside 07777 and so never equals an expected mode.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

class CertStoreTest : public CertificateStoreTest {};

// Both imports read the same file: [0] is the user certificate with its key and [1] is the
// authority. Adding the authority first gives it sequence 1 and the user sequence 2.
TEST_F(CertStoreTest, AddNewRefusesAnEqualCertificateReplaceExistingReplacesItAndItsKey) {
    const pfx_certificates kept(files().user_then_authority, CRYPT_MACHINE_KEYSET);
    const pfx_certificates exportable(files().user_then_authority, CRYPT_MACHINE_KEYSET | CRYPT_EXPORTABLE);
    ASSERT_EQ(kept.size(), 2u);
    const store_handle store(open_machine_store("MY"));
    ASSERT_TRUE(store);

    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), kept[1], CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), kept[0], CERT_STORE_ADD_NEW, nullptr));
    EXPECT_FALSE(CertAddCertificateContextToStore(store.get(), exportable[0], CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(cert_last_error(), CRYPT_E_EXISTS);

    // With REPLACE_EXISTING the stored copy comes back through &stored, and the caller frees it
    // after use.
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), exportable[0],
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &stored));
    secret_text key;
    EXPECT_EQ(cert_export_private_key(stored, &key), ERROR_SUCCESS);
    CertFreeCertificateContext(stored);

    // Replacing keeps the place; the key file now carries the exportable mark only.
    EXPECT_EQ(names_in("MY"), (std::vector<std::string>{"Test Root CA", "user one"}));
    // Expects three files: the authority's .pem, and the user's key and .pem. Within sequence 2,
    // ".exportable.key" sorts before ".pem" because 'e' comes before 'p'.
    const std::vector<std::string> names = file_names(store_folder("MY"));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("00000001-[0-9a-f]{40}\\.pem")));
    EXPECT_TRUE(std::regex_match(names[1], std::regex("00000002-[0-9a-f]{40}\\.exportable\\.key")));
    EXPECT_TRUE(std::regex_match(names[2], std::regex("00000002-[0-9a-f]{40}\\.pem")));

    // A replacement without a key leaves none behind.
    const pfx_certificates bare(files().user_without_key, CRYPT_MACHINE_KEYSET);
    ASSERT_EQ(bare.size(), 1u);
    // The keyless copy replaces the user entry, so the file count drops from 3 to 2 while the
    // order stays the same.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), bare[0], CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &stored));
    EXPECT_FALSE(cert_has_private_key(stored));
    CertFreeCertificateContext(stored);
    EXPECT_EQ(file_names(store_folder("MY")).size(), 2u);
    EXPECT_EQ(names_in("MY"), (std::vector<std::string>{"Test Root CA", "user one"}));
}

// Each source is imported on its own, and its first certificate is added to Root in this order.
TEST_F(CertStoreTest, KeepsTheOrderCertificatesWereAddedInAcrossOpenings) {
    const std::vector<std::string> sources{files().repeated_unit, files().quoted_organisation,
                                           files().long_common_name, files().authority_only};
    {
        const store_handle store(open_machine_store("Root"));
        for (const std::string& source : sources) {
            const pfx_certificates certificates(source, CRYPT_MACHINE_KEYSET);
            ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificates[0], CERT_STORE_ADD_NEW,
                                                         nullptr));
        }
        // Re-adding the first one in place does not move it.
        const pfx_certificates first(sources[0], CRYPT_MACHINE_KEYSET);
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), first[0], CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
    }
    // The long name is taken from the store itself because its expected text is the cut form. The
    // comparison below then pins down the other three positions. Asking for "root" in lower case
    // also exercises a case-insensitive store name.
    const std::string long_name = names_in("root").at(2);
    EXPECT_EQ(names_in("root"),
              (std::vector<std::string>{"Units Root", "Quoted Root", long_name, "Test Root CA"}));
    EXPECT_EQ(names_in("ROOT"), names_in("Root"));  // store names in any case
}

TEST_F(CertStoreTest, KeepsStoresAndKeysPrivate) {
    const pfx_certificates certificates(files().user_then_authority, CRYPT_MACHINE_KEYSET);
    const store_handle store(open_machine_store("MY"));
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificates[0], CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(mode_of(machine_root() + "/certificates"), 0700u);
    EXPECT_EQ(mode_of(store_folder("MY")), 0700u);
    for (const std::string& name : file_names(store_folder("MY"))) {
        if (name.ends_with(".key")) {
            EXPECT_EQ(mode_of(store_folder("MY") + "/" + name), 0600u) << name;
        }
    }
    // A folder left open to others is made private again.
    chmod(store_folder("MY").c_str(), 0755);
    CertCloseStore(open_machine_store("MY"), 0);
    EXPECT_EQ(mode_of(store_folder("MY")), 0700u);
}

// file points to a member of certificate_files and is applied to files() with .* for each case.
struct key_case {
    const char* label;
    std::string certificate_files::*file;
    size_t index;
    uint32_t flags;
    win32_error export_result;
};

// The store's rule: a key is handed out only when it was imported as exportable.
TEST_F(CertStoreTest, ExportsAKeyOnlyWhenItWasImportedAsExportable) {
    // Index 1 of user_then_authority is the authority certificate, which the file carries without
    // a key, so it yields NTE_NO_KEY even when imported as exportable.
    const std::vector<key_case> cases{
        {"exportable", &certificate_files::user_then_authority, 0, CRYPT_MACHINE_KEYSET | CRYPT_EXPORTABLE,
         ERROR_SUCCESS},
        {"not exportable", &certificate_files::user_then_authority, 0, CRYPT_MACHINE_KEYSET, NTE_BAD_KEY_STATE},
        {"no key", &certificate_files::user_then_authority, 1, CRYPT_MACHINE_KEYSET | CRYPT_EXPORTABLE,
         NTE_NO_KEY},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Exporting straight from the temporary import store gives the reference result that the
        // machine store's copy must match.
        const pfx_certificates certificates(files().*c.file, c.flags);
        secret_text from_file_store;
        EXPECT_EQ(cert_export_private_key(certificates[c.index], &from_file_store), c.export_result);

        const store_handle store(open_machine_store("MY"));
        PCCERT_CONTEXT stored = nullptr;
        // REPLACE_EXISTING is needed because the first two cases add the same user certificate to
        // the same machine store.
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificates[c.index],
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &stored));
        secret_text from_store;
        EXPECT_EQ(cert_export_private_key(stored, &from_store), c.export_result);
        // A failed export leaves the text empty. Comparing the two texts then requires identical
        // keys on success and two empty texts on failure.
        EXPECT_EQ(from_store.empty(), c.export_result != ERROR_SUCCESS);
        EXPECT_EQ(std::string(from_store.c_str()), std::string(from_file_store.c_str()));
        // The machine's services find the key where it lies, exportable or not.
        EXPECT_EQ(cert_private_key_file(stored).empty(), c.export_result == NTE_NO_KEY);
        CertFreeCertificateContext(stored);
    }
}

// Opening a store named "CA" fails with ERROR_FILE_NOT_FOUND. A name that climbs out of the folder
// with "../" is refused with the same error. A location other than the local machine is refused
// with E_INVALIDARG.
TEST_F(CertStoreTest, RefusesWhatCannotBeOpenedOrWritten) {
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "CA"), nullptr);
    EXPECT_EQ(cert_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "../MY"), nullptr);
    EXPECT_EQ(cert_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, 0x00010000 /* current user */, "MY"), nullptr);
    EXPECT_EQ(cert_last_error(), E_INVALIDARG);

    // Opens the existing MY store with the read-only flag. The add below is refused with
    // E_ACCESSDENIED, and MY is checked to be still empty afterwards.
    const store_handle read_only(CertOpenStore(
        CERT_STORE_PROV_SYSTEM, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "MY"));
    ASSERT_TRUE(read_only);
    const pfx_certificates certificates(files().authority_only, CRYPT_MACHINE_KEYSET);
    EXPECT_FALSE(CertAddCertificateContextToStore(read_only.get(), certificates[0], CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(cert_last_error(), E_ACCESSDENIED);
    EXPECT_TRUE(names_in("MY").empty());
}

TEST_F(CertStoreTest, PassesOverAnEntryWhoseFileDoesNotMatchItsName) {
    const pfx_certificates certificates(files().user_then_authority, CRYPT_MACHINE_KEYSET);
    {
        const store_handle store(open_machine_store("MY"));
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificates[0], CERT_STORE_ADD_NEW, nullptr));
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificates[1], CERT_STORE_ADD_NEW, nullptr));
    }
    // The first entry's file now holds the second certificate.
    const std::vector<std::string> names = file_names(store_folder("MY"));
    // The second entry, the authority, has no key file, so after sorting the last name is its
    // .pem.
    const std::string second = read_text(store_folder("MY") + "/" + names.back());
    for (const std::string& name : names) {
        if (name.starts_with("00000001-") && name.ends_with(".pem")) {
            // Overwrites the user's .pem with the authority's text. Enumeration then skips that
            // entry and lists only the authority.
            std::ofstream(store_folder("MY") + "/" + name, std::ios::trunc) << second;
        }
    }
    EXPECT_EQ(names_in("MY"), std::vector<std::string>{"Test Root CA"});
}

// Several processes adding the same certificates at once: each lands once,
// every other attempt sees it there.
TEST_F(CertStoreTest, SeveralProcessesAddingAtOnceStoreEachCertificateOnce) {
    const std::vector<std::string> sources{files().user_then_authority, files().quoted_organisation,
                                           files().long_common_name, files().repeated_unit,
                                           files().without_friendly_name};
    // Opens and closes MY once in the parent, before any child opens it.
    CertCloseStore(open_machine_store("MY"), 0);
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        // When a fork fails, no more children are started. The started ones are still waited for,
        // and the size check below then fails.
        if (child < 0) break;
        if (child == 0) {
            int added = 0;
            int refused = 0;
            for (size_t i = 0; i < sources.size(); ++i) {
                // Child p starts at source p and wraps around. With 5 sources, child 1 tries 1, 2,
                // 3, 4, 0, so different children contend for different certificates at the same
                // moment.
                const std::string& source = sources[(i + static_cast<size_t>(p)) % sources.size()];
                const pfx_certificates certificates(source, CRYPT_MACHINE_KEYSET);
                const store_handle store(open_machine_store("MY"));
                // Opens the store again for every attempt, so each add goes through its own
                // opening of the folder.
                if (CertAddCertificateContextToStore(store.get(), certificates[0], CERT_STORE_ADD_NEW, nullptr)) {
                    ++added;
                } else if (cert_last_error() == CRYPT_E_EXISTS) {
                    ++refused;
                }
            }
            // The exit code is the child's number of adds, at most 5, when every attempt either
            // added the certificate or was refused with CRYPT_E_EXISTS. Any other outcome gives
            // 100, which the parent's check below rejects. _exit skips atexit handlers and static
            // destructors in the child.
            _exit(added + refused == static_cast<int>(sources.size()) ? added : 100);
        }
        children.push_back(child);
    }
    // Every child is waited for before anything is judged, so none outlives the test.
    std::vector<int> statuses;
    for (const pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        statuses.push_back(status);
    }
    ASSERT_EQ(children.size(), static_cast<size_t>(kProcesses));
    int total_added = 0;
    for (const int status : statuses) {
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_LT(WEXITSTATUS(status), 100);
        total_added += WEXITSTATUS(status);
    }
    // Across the 4 children, each of the 5 certificates must have been added exactly once, so the
    // exit codes sum to 5.
    EXPECT_EQ(total_added, static_cast<int>(sources.size()));

    const store_handle store(open_machine_store("MY"));
    // The count of encodings equals the number of distinct encodings only if no certificate is
    // stored twice.
    std::set<std::vector<uint8_t>> distinct;
    size_t count = 0;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store.get(), certificate))) {
        distinct.insert(cert_encoded(certificate));
        ++count;
    }
    EXPECT_EQ(count, sources.size());
    EXPECT_EQ(distinct.size(), sources.size());
    std::set<std::string> sequences;
    for (const std::string& name : file_names(store_folder("MY"))) {
        // The first 8 characters are the entry's sequence number. Five distinct numbers across the
        // .pem files mean no two entries share one.
        if (name.ends_with(".pem")) sequences.insert(name.substr(0, 8));
        EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
    EXPECT_EQ(sequences.size(), sources.size());
}

// object_identifier is null for the friendly display type. buffer_size is the byte count handed to
// CertGetNameString.
struct name_case {
    const char* label;
    std::string certificate_files::*file;
    uint32_t type;
    uint32_t flags;
    const char* object_identifier;
    uint32_t buffer_size;
    std::string expected;
};

// CertGetNameString: attributes of subject or issuer, the friendly display
// name, and texts cut to the buffer at a character boundary.
TEST_F(CertStoreTest, ReadsNameTextsIntoTheCallersBuffer) {
    const std::string e_acute = "\xc3\xa9";
    std::string cut_at_127;  // 63 characters of 2 bytes: the 64th does not fit
    for (int i = 0; i < 63; ++i) cut_at_127 += e_acute;
    const std::vector<name_case> cases{
        {"subject CN", &certificate_files::user_then_authority, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", 128, "user one"},
        {"issuer CN", &certificate_files::user_then_authority, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
         "2.5.4.3", 128, "Test Root CA"},
        {"e-mail", &certificate_files::user_then_authority, CERT_NAME_ATTR_TYPE, 0, "1.2.840.113549.1.9.1",
         128, "user@example.org"},
        {"absent", &certificate_files::user_then_authority, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
         "2.5.4.11", 128, ""},
        {"first of two", &certificate_files::repeated_unit, CERT_NAME_ATTR_TYPE, 0, "2.5.4.11", 128, "First"},
        {"small buffer", &certificate_files::user_then_authority, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", 5, "user"},
        {"long value", &certificate_files::long_common_name, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", 128, cut_at_127},
        {"long friendly name", &certificate_files::long_common_name, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0,
         nullptr, 128, cut_at_127},
        {"friendly: common name", &certificate_files::user_then_authority, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0,
         nullptr, 128, "user one"},
        {"friendly: of the issuer", &certificate_files::user_then_authority, CERT_NAME_FRIENDLY_DISPLAY_TYPE,
         CERT_NAME_ISSUER_FLAG, nullptr, 128, "Test Root CA"},
        {"friendly: none", &certificate_files::without_friendly_name, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0,
         nullptr, 128, ""},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.label);
        const pfx_certificates certificates(files().*c.file, CRYPT_MACHINE_KEYSET);
        ASSERT_GE(certificates.size(), 1u);
        // The buffer is filled with 'x', so the expected text can only match if the call wrote
        // both the text and its terminator.
        std::vector<char> buffer(c.buffer_size, 'x');
        const uint32_t length = CertGetNameString(certificates[0], c.type, c.flags, c.object_identifier,
                                                  buffer.data(), c.buffer_size);
        EXPECT_EQ(std::string(buffer.data()), c.expected);
        // The returned length counts the terminator. In the "small buffer" case, "user" fits in 5
        // bytes and the call returns 4 + 1 = 5. For an absent attribute it returns 1.
        EXPECT_EQ(length, c.expected.size() + 1);
    }
    const pfx_certificates long_name(files().long_common_name, CRYPT_MACHINE_KEYSET);
    // A null buffer of size 0 asks for the length the full name would need: 64 two-byte characters
    // plus the terminator, 129, rather than the cut length.
    EXPECT_EQ(CertGetNameString(long_name[0], CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", nullptr, 0), 129u);
}

}  // namespace
}  // namespace tavrel::certificates::testing
