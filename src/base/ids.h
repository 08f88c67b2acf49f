// Identifiers for records the launcher creates (profiles, sessions, backups): random
// version-4 UUIDs, so ids made on different machines or after a reinstall never collide.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ubo::base {

// A fresh UUID from the kernel's random source, e.g. "3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c".
std::string new_uuid_v4();

// Four bytes from the kernel's random source, taken from a buffer of the calling thread that is
// refilled a few hundred bytes at a time (and afresh in a child after a fork, so that the two
// processes never share what is left of it): for names that must not collide, made many at
// once, without a system call for each.
std::uint32_t random_u32();

// Stamps the version and variant bits onto 16 random bytes and writes the hyphenated
// lower-case form; separate from the random source so the layout can be checked.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// ---------------------------------------------------------------------------------------
// The system's part (ids_${UBO_SYSTEM}.cpp).

// Fills `bytes` from the kernel's random source. Without one the process ends, with a line
// on standard error: an id from a weak source would silently collide later.
void fill_random(std::span<std::uint8_t> bytes);

// A count that grows in a child after each fork of its process (always 0 where processes do
// not fork), so that random_u32 in a child refills its buffer rather than hand out what its
// parent's buffer still held.
unsigned fork_generation();

}  // namespace ubo::base
