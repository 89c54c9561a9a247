// The "ipsecData" blobs of the policy objects, byte for byte as the policy
// agent reads them:
//
//   type GUID of the class (16) | payload length n (u32) | payload (n) | 0x00
//
// All integers little-endian, no alignment between fields. A wtext is a u32
// byte count L = 2 x code units + 2, the UTF-16LE code units and a zero unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_objects.h"
#include "ipsec2k/ipsec_types.h"
#include "ipsec2k/misc.h"

namespace tavrel::ipsec2k {

using ipsec_blob = std::vector<uint8_t>;

inline constexpr size_t ipsec_frame_header_size = 20;  // type GUID + length
inline constexpr size_t ipsec_frame_overhead = 21;     // header + final zero byte

// The type GUID at the head of each class's blob.
const GUID& ipsec_data_type_guid(ipsec_class kind);

// Each encoder replaces the buffer's content with the object's complete blob.
void encode_ipsec_data(const ipsec_policy& policy, ipsec_blob& buffer);
void encode_ipsec_data(const ipsec_isakmp_policy& isakmp, ipsec_blob& buffer);
void encode_ipsec_data(const ipsec_negotiation_policy& negotiation, ipsec_blob& buffer);
void encode_ipsec_data(const ipsec_filter& filter, ipsec_blob& buffer);
void encode_ipsec_data(const ipsec_nfa& rule, ipsec_blob& buffer);

// Frame helpers: begin empties the buffer and writes the type GUID and a
// length placeholder; end fills in the payload length and appends the zero.
void begin_ipsec_frame(ipsec_blob& buffer, const GUID& type);
void end_ipsec_frame(ipsec_blob& buffer);

// Primitive appenders.
void append_u32(ipsec_blob& buffer, uint32_t value);
void append_u16(ipsec_blob& buffer, uint16_t value);
void append_i32(ipsec_blob& buffer, int32_t value);
void append_addr(ipsec_blob& buffer, const ipv4_address& address);
void append_guid(ipsec_blob& buffer, const GUID& guid);
void append_wtext(ipsec_blob& buffer, const std::u16string& text);
void append_bytes(ipsec_blob& buffer, const uint8_t* bytes, size_t size);

}  // namespace tavrel::ipsec2k
