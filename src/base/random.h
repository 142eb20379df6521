// Random bytes and random text from the system's cryptographic source. Thread-safe.
#pragma once

#include <string>

namespace veltrane::base {

// n bytes from the cryptographic random source. Aborts the process when the source
// fails: no caller can do anything sensible without randomness.
std::string RandomBytes(size_t n);

// n random bytes as URL-safe base64 without padding (12 bytes give 16 characters).
std::string RandomText(size_t n);

}  // namespace veltrane::base
