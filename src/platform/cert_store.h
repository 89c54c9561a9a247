// The certificate stores of the local computer and PKCS #12 import: the
// CryptoAPI calls the certificate dialogs make (CertOpenStore,
// CertEnumCertificatesInStore, CertGetNameString,
// CertAddCertificateContextToStore, CertCloseStore, PFXIsPFXBlob,
// PFXImportCertStore), with their flags and result codes. As in CryptoAPI a
// call returns a handle or a boolean and leaves the reason for a failure in
// cert_last_error() (GetLastError() there), per thread.
//
// On Linux (cert_*_linux.cpp) the system stores "Root" and "MY" are folders
// under <machine root>/certificates, private to the machine root's owner
// (0700). Each certificate is a PEM file named <sequence>-<sha1 of DER>.pem;
// its private key, if any, sits beside it in a 0600 file named
// <sequence>-<sha1>.key, or <sequence>-<sha1>.exportable.key when it was
// imported as exportable. Writers hold an exclusive lock on the store's
// ".lock" file and replace files by rename, readers hold a shared lock, so
// several processes may use a store at once. A store handle works on what
// the store held when it was opened plus what was added through it.
//
// Handles and contexts are not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cert_secret_text.h"
#include "platform/win32_codes.h"

namespace tavrel::platform {

struct cert_store;
struct cert_context;
using HCERTSTORE = cert_store*;
using PCCERT_CONTEXT = const cert_context*;

// CryptoAPI result codes (HRESULT values, as GetLastError() reports them).
constexpr win32_error E_ACCESSDENIED = 0x80070005L;
constexpr win32_error E_INVALIDARG = 0x80070057L;
constexpr win32_error NTE_BAD_DATA = 0x80090005L;
constexpr win32_error NTE_BAD_KEY_STATE = 0x8009000BL;  // the key may not be exported
constexpr win32_error NTE_NO_KEY = 0x8009000DL;
constexpr win32_error CRYPT_E_BAD_ENCODE = 0x80092002L;
constexpr win32_error CRYPT_E_NOT_FOUND = 0x80092004L;
constexpr win32_error CRYPT_E_EXISTS = 0x80092005L;

// CertOpenStore: the provider, encodings and flags in use.
constexpr uint32_t CERT_STORE_PROV_SYSTEM = 10;
constexpr uint32_t X509_ASN_ENCODING = 0x00000001;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x00010000;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr uint32_t CERT_STORE_READONLY_FLAG = 0x00008000;

// CertCloseStore.
constexpr uint32_t CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;

// CertAddCertificateContextToStore dispositions.
constexpr uint32_t CERT_STORE_ADD_NEW = 1;
constexpr uint32_t CERT_STORE_ADD_REPLACE_EXISTING = 3;

// CertGetNameString types and flags.
constexpr uint32_t CERT_NAME_ATTR_TYPE = 3;
constexpr uint32_t CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
constexpr uint32_t CERT_NAME_ISSUER_FLAG = 0x00000001;

// PFXImportCertStore flags.
constexpr uint32_t CRYPT_EXPORTABLE = 0x00000001;
constexpr uint32_t CRYPT_USER_PROTECTED = 0x00000002;
constexpr uint32_t CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr uint32_t CRYPT_USER_KEYSET = 0x00001000;

// The system store names of the local computer (compared without regard to case).
inline constexpr const char* kRootStoreName = "Root";
inline constexpr const char* kPersonalStoreName = "MY";

// Why the last call of this thread failed (ERROR_SUCCESS after a success).
win32_error cert_last_error();

// Opens the system store store_name ("Root" or "MY", any case) of the local
// computer: provider CERT_STORE_PROV_SYSTEM, location
// CERT_SYSTEM_STORE_LOCAL_MACHINE, optionally CERT_STORE_OPEN_EXISTING_FLAG
// and CERT_STORE_READONLY_FLAG. The two stores always exist on a machine:
// their folders are made on first use. Returns nullptr on failure
// (ERROR_FILE_NOT_FOUND for another name, ERROR_ACCESS_DENIED when the
// folder cannot be made or read, E_INVALIDARG for other providers or flags).
HCERTSTORE CertOpenStore(uint32_t provider, uint32_t encoding_type, uintptr_t crypt_provider,
                         uint32_t flags, const char* store_name);

// Releases the handle and the contexts it holds. Contexts handed out stay
// valid until they are freed. Always true.
bool CertCloseStore(HCERTSTORE store, uint32_t flags);

// The certificate after previous (the first when previous is nullptr), in
// the order they were added; previous is freed. nullptr at the end, with
// CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
bool CertFreeCertificateContext(PCCERT_CONTEXT context);

// Reads a text from the subject name (the issuer name with
// CERT_NAME_ISSUER_FLAG) into name, a buffer of name_size bytes:
// - CERT_NAME_ATTR_TYPE: type_parameter is the attribute's object identifier
//   as dotted text ("2.5.4.3"); the first value of that attribute.
// - CERT_NAME_FRIENDLY_DISPLAY_TYPE: the common name, else the first present
//   of organisational unit, organisation and e-mail address.
// Text is UTF-8; a text that does not fit is cut at a character boundary.
// Returns the bytes written including the terminating zero (1 for an empty
// text), or with name == nullptr the size needed.
uint32_t CertGetNameString(PCCERT_CONTEXT context, uint32_t type, uint32_t flags,
                           const void* type_parameter, char* name, uint32_t name_size);

// Adds a copy of context, with the private key it is linked to, to store.
// CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS when an equal certificate
// (the same encoding) is there; CERT_STORE_ADD_REPLACE_EXISTING replaces it
// and its key (it keeps its place in the order). stored_context, if given,
// receives the new context (free it).
bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context,
                                      uint32_t disposition, PCCERT_CONTEXT* stored_context);

// True when data holds a PKCS #12 (PFX) structure.
bool PFXIsPFXBlob(const uint8_t* data, size_t size);

// Decodes the PKCS #12 data into a new temporary (memory) store holding its
// certificates in file order, each linked to its private key if the file
// has one for it. password is UTF-8 ("" or nullptr for none) and is not
// kept. flags: CRYPT_EXPORTABLE (the keys may be exported again),
// CRYPT_USER_PROTECTED, CRYPT_MACHINE_KEYSET or CRYPT_USER_KEYSET.
// Fails with ERROR_INVALID_PASSWORD for a wrong password, CRYPT_E_BAD_ENCODE
// or NTE_BAD_DATA for damaged contents.
HCERTSTORE PFXImportCertStore(const uint8_t* data, size_t size, const char* password,
                              uint32_t flags);

// ---- Beyond CryptoAPI's calls: what the program needs of a context. ----

// The certificate's DER encoding (pbCertEncoded, cbCertEncoded).
const std::vector<uint8_t>& cert_encoded(PCCERT_CONTEXT context);
// The certificate as PEM text.
std::string cert_pem(PCCERT_CONTEXT context);
// Whether a private key is linked to the certificate, and whether it may be
// exported.
bool cert_has_private_key(PCCERT_CONTEXT context);

// The private key as unencrypted PKCS #8 PEM, only when it was imported as
// exportable: NTE_BAD_KEY_STATE when not, NTE_NO_KEY when there is none.
win32_error cert_export_private_key(PCCERT_CONTEXT context, secret_text* key_pem);

// For the machine's own services, which use a key where it lies (as the
// IPSec service of Windows uses a key it may not export): the path of the
// 0600 key file of a certificate in a system store. Empty when the
// certificate has no key or does not come from a system store.
std::string cert_private_key_file(PCCERT_CONTEXT context);

}  // namespace tavrel::platform
