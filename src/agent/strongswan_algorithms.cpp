/*
 * Maps the policy store's algorithm numbers to strongSwan's keyword and charon name by switch.
 * Each pair is a function-local static, so the returned pointers stay valid for the whole program
 * and are never freed by callers.
 */
#include "agent/strongswan_algorithms.h"

#include "agent/tunnel_description.h"

namespace tavrel::agent {

const algorithm_name* cipher_name(uint32_t cipher) {
    static const algorithm_name des{"des", "DES_CBC"}, triple_des{"3des", "3DES_CBC"};
    switch (cipher) {
    case cipher_des: return &des;
    case cipher_3des: return &triple_des;
    default: return nullptr;
    }
}

const algorithm_name* integrity_name(uint32_t integrity) {
    static const algorithm_name md5{"md5", "HMAC_MD5_96"}, sha1{"sha1", "HMAC_SHA1_96"};
    switch (integrity) {
    case integrity_md5: return &md5;
    case integrity_sha1: return &sha1;
    default: return nullptr;
    }
}

// Takes the same numbers as integrity_name, because the IKE pseudo-random function follows the IKE
// hash; only the charon name exists here.
const char* prf_charon_name(uint32_t hash) {
    switch (hash) {
    case integrity_md5: return "PRF_HMAC_MD5";
    case integrity_sha1: return "PRF_HMAC_SHA1";
    default: return nullptr;
    }
}

const algorithm_name* dh_group_name(uint32_t group) {
    static const algorithm_name modp768{"modp768", "MODP_768"}, modp1024{"modp1024", "MODP_1024"},
        modp2048{"modp2048", "MODP_2048"};
    // Only groups 1, 2 and 14 have a name; any other group, such as 5, gives nullptr.
    switch (group) {
    case 1: return &modp768;
    case 2: return &modp1024;
    case 14: return &modp2048;
    default: return nullptr;
    }
}

}  // namespace tavrel::agent
