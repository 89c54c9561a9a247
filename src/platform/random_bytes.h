// Random bytes from the kernel's random source, for identifiers that must not
// repeat across runs or machines (GUIDs).
#pragma once

#include <cstddef>

namespace tavrel::platform {

// Fills size bytes at buffer. Returns false when the source cannot deliver
// them (the buffer's content is then unspecified).
bool fill_random_bytes(void* buffer, size_t size);

}  // namespace tavrel::platform
