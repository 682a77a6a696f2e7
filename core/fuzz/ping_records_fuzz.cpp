// The member report and its records, read on their own as the JSON layer reads
// them inside "ping" and "pong": Ping, LinkTotals, JbEntry, MemberTotals (a list of
// them, as "pong" carries), Net, Wifi and Geo.
//
// Input: u8 choosing the record, then the text (at most the 1226-byte control
// body). Whatever is accepted must survive writing and reading again, and write
// the same text the second time (texts are clipped to their sending limits on the
// first writing, so later writings must not clip again).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/ping.h"

using namespace tova;

namespace {

constexpr json::ReadLimits limits{128};

template <class T>
void read(std::string_view text) {
  const auto record = json::parse<T>(text, limits);
  if (!record) return;
  fuzz::check_round_trip(
      *record, [](std::string_view t) { return json::parse<T>(t, limits); },
      [](const T& v) { return json::to_text(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 + MAX_CONTROL_BODY) return 0;
  const std::string_view text = fuzz::as_text(Bytes(data + 1, size - 1));
  switch (data[0] % 7) {
    case 0: read<Ping>(text); break;
    case 1: read<LinkTotals>(text); break;
    case 2: read<JbEntry>(text); break;
    case 3: read<std::vector<MemberTotals>>(text); break;
    case 4: read<Net>(text); break;
    case 5: read<Wifi>(text); break;
    case 6: read<Geo>(text); break;
  }
  return 0;
}
