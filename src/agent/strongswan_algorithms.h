// The algorithms of the policy store as strongSwan names them: the keyword
// its proposals use ("3des", "sha1", "modp1024") and the name charon lists
// them under ("3DES_CBC", "HMAC_SHA1_96", "MODP_1024"). nullptr for a number
// that has no counterpart.
#pragma once

#include <cstdint>

namespace tavrel::agent {

struct algorithm_name {
    const char* keyword;
    const char* charon_name;
};

// ESP and IKE encryption: cipher_des, cipher_3des.
const algorithm_name* cipher_name(uint32_t cipher);
// ESP integrity and the IKE hash: integrity_md5, integrity_sha1 (not integrity_none).
const algorithm_name* integrity_name(uint32_t integrity);
// The IKE pseudo-random function that goes with the IKE hash.
const char* prf_charon_name(uint32_t hash);
// Oakley groups 1, 2 and 14.
const algorithm_name* dh_group_name(uint32_t group);

}  // namespace tavrel::agent
