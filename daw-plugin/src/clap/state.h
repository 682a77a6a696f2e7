#pragma once
// The plug-in's state as CLAP hosts save it with a project: the persisted fields
// (field key to JSON text) as one JSON object whose values are those texts as
// strings, e.g.
//
//   {"editor-state":"{\"size\":[340,150]}"}
//
// and the loops that move it through the host's streams, which may transfer
// fewer bytes per call than asked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <clap/stream.h>

#include "daw-plugin/src/core/params.h"

namespace tova::plugin::clap {

// The most a saved state may hold. Ours is a few dozen bytes; the cap keeps a
// damaged or hostile project from making the host's main thread read without end.
inline constexpr std::size_t MAX_STATE_BYTES = 64 * 1024;

// [main-thread] The fields as the JSON object above.
std::string encode_fields(const PersistedFields& fields);

// [main-thread] The fields of a saved state. Anything that is not a JSON object
// gives no fields; members whose value is not a string are left out. Saved
// states are outside input: never throws.
PersistedFields decode_fields(std::string_view text) noexcept;

// [main-thread] Writes all of `bytes`, calling the stream again after a partial
// write. False when a call fails or makes no progress.
bool write_all(const clap_ostream_t& stream, std::string_view bytes) noexcept;

// [main-thread] Reads the stream to its end. None when a call fails or the
// stream holds more than `cap` bytes.
std::optional<std::string> read_all(const clap_istream_t& stream, std::size_t cap = MAX_STATE_BYTES) noexcept;

}  // namespace tova::plugin::clap
