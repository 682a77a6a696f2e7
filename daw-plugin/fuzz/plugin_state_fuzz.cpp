// What the plug-in does with a saved state that a project hands back: any bytes,
// read through a host stream that delivers them in pieces, decoded into the
// persisted fields and applied to the editor size; the same bytes also stand as
// the "editor-state" value itself. Checks: the stream reader returns exactly the
// bytes (below the cap) or nothing; decoded fields survive encoding unchanged; the
// size after loading saves as valid editor state that loads back to itself.
//
// Input: one byte of piece length (0 counts as 1), then the state's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "daw-plugin/src/clap/state.h"
#include "daw-plugin/src/core/params.h"

using namespace tova::plugin;

#define STATE_FUZZ_CHECK(cond)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace {

struct Pieces {
  std::string_view bytes;
  std::size_t step;
  std::size_t at = 0;
};

std::int64_t read_piece(const clap_istream_t* s, void* buffer, std::uint64_t size) {
  auto& p = *static_cast<Pieces*>(s->ctx);
  const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(size), p.step, p.bytes.size() - p.at});
  std::memcpy(buffer, p.bytes.data() + p.at, n);
  p.at += n;
  return static_cast<std::int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Pieces pieces{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), std::max<std::size_t>(data[0], 1)};
  const clap_istream_t stream{&pieces, read_piece};
  const auto read = clap::read_all(stream);
  STATE_FUZZ_CHECK(read.has_value() == (pieces.bytes.size() <= clap::MAX_STATE_BYTES));
  if (read) STATE_FUZZ_CHECK(*read == pieces.bytes);

  const PersistedFields fields = clap::decode_fields(pieces.bytes);
  STATE_FUZZ_CHECK(clap::decode_fields(clap::encode_fields(fields)) == fields);

  for (const PersistedFields& state : {fields, PersistedFields{{"editor-state", std::string(pieces.bytes)}}}) {
    TovaluneParams params;
    params.deserialize_fields(state);
    const PersistedFields saved = params.serialize_fields();
    STATE_FUZZ_CHECK(saved.size() == 1 && saved.contains("editor-state"));
    const auto size_back = parse_editor_state(saved.at("editor-state"));
    STATE_FUZZ_CHECK(size_back.has_value() && *size_back == params.editor_state.size());
  }
  return 0;
}
