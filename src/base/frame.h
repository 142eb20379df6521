// Frames: the records of an append-only file that a crash may cut short.
//
// A frame is a 4-byte little-endian payload length, a 4-byte little-endian CRC32c
// over the length bytes and the payload, and the payload, whose first byte names
// its kind. A reader stops at the first frame that is cut short, too long or fails
// its checksum: nothing after it is trusted.
//
// Thread-safety: the functions are pure, but for AppendFramesAt, which writes to the
// file it is given (one writer at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace veltrane::base {

// Length and checksum before each payload.
inline constexpr size_t kFrameHead = 8;

// Appends the frame of kind with body (the payload after the kind byte) to out.
void AppendFrame(std::string& out, char kind, std::string_view body);

// The payload (kind byte first) of the frame at the start of rest, or none when it
// is cut short, empty, longer than maxPayload or fails its checksum. size gets the
// frame's whole length.
std::optional<std::string_view> NextFrame(std::string_view rest, uint32_t maxPayload, size_t& size);

// Writes frames into fd at offset end (the file's good end), flushed to disk when
// sync. On failure the file is cut back to end, so that frames appended later stay
// readable, and the error names what.
base::Status AppendFramesAt(int fd, uint64_t end, std::string_view frames, bool sync,
                            std::string_view what);

// Opens the frame file for appending at end (its good end), cutting off what lies
// beyond it (flushed when sync), so that the next frames follow the last good one.
base::Result<base::Fd> ResumeFrames(const std::string& file, uint64_t end, bool sync);

}  // namespace veltrane::base
