// What reading a large JSON text costs in memory: the token budget of
// Document::parse against the shapes that pack the most tokens (and the most
// tree) into the fewest bytes, and a realistic large reply that must still read.
//
// Peaks are measured by a counting operator new for this executable: every
// allocation through new (std::vector, std::string, nlohmann-json's tree) adds
// its usable size while counting is on.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/value.h"

// The replacement operator delete below frees what the replacement operator new
// took from malloc; GCC, inlining the standard allocators, sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void counted(void* p) noexcept {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const long long now = g_current += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n > 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) g_current -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms too (std::stable_sort's buffer takes one): left to the
// sanitizer's own, they would be freed by the replacement above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n > 0 ? n : 1);
  if (p != nullptr) counted(p);
  return p;
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace tova {
namespace {

constexpr std::size_t kReplyBytes = 8u << 20;  // the API client's largest reply
constexpr long long kPeakLimit = 64ll << 20;

// The highest allocation above the start while `fn` runs.
template <class Fn>
long long peak_of(Fn&& fn) {
  g_current = 0;
  g_peak = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return g_peak.load();
}

// `unit(i)` repeated after `head` while `count` allows, then, when `pad` is set,
// one string filling the text to kReplyBytes (after `*pad`, a member's name).
template <class Unit>
std::string shaped(std::string head, Unit unit, std::size_t count, std::string tail,
                   std::optional<std::string_view> pad = std::nullopt) {
  std::string s = std::move(head);
  s.reserve(kReplyBytes);
  for (std::size_t i = 0; i < count && s.size() + 256 < kReplyBytes; ++i) s += unit(i);
  if (!pad) {
    s.pop_back();  // the last comma
  } else {
    s += *pad;
    s += '"';
    s.append(kReplyBytes - s.size() - 1 - tail.size(), 'x');
    s += '"';
  }
  return s + tail;
}

std::string pair(std::size_t i) { return "\"" + std::to_string(i) + "\":{},"; }

TEST(JsonBudget, TheWorstShapedReplyStaysUnderItsPeak) {
  const json::ReadLimits limits;
  const std::size_t budget = limits.base_tokens + kReplyBytes / limits.bytes_per_token;
  const auto fixed = [](const char* u) { return [u](std::size_t) { return std::string(u); }; };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      // As dense as JSON gets, all the way: refused.
      {"[[],[],...]", shaped("[", fixed("[],"), SIZE_MAX, "]"), false},
      {"[{},{},...]", shaped("[", fixed("{},"), SIZE_MAX, "]"), false},
      {"[0,0,...]", shaped("[", fixed("0,"), SIZE_MAX, "]"), false},
      {"{\"0\":{},...}", shaped("{", pair, SIZE_MAX, "}"), false},
      // The costliest trees that fit the budget, the rest of the bytes one string.
      {"[{},...,\"x...\"]", shaped("[", fixed("{},"), budget / 2 - 8, "]", ""), true},
      {"{\"0\":{},...,\"pad\":\"x...\"}", shaped("{", pair, budget / 3 - 8, "}", "\"pad\":"), true},
      {"[{\"a\":0},...,\"x...\"]", shaped("[", fixed("{\"a\":0},"), budget / 4 - 8, "]", ""), true},
  };
  for (const auto& c : cases) {
    Result<nlohmann::json> value = tl::unexpected(Error(""));
    const long long peak = peak_of([&] { value = json::parse<nlohmann::json>(c.text); });
    std::printf("%-28s %7zu bytes: peak %5.1f MiB, %s\n", c.name, c.text.size(), static_cast<double>(peak) / (1 << 20),
                value ? "read" : value.error().message.c_str());
    EXPECT_LT(peak, kPeakLimit) << c.name;
    EXPECT_EQ(value.has_value(), c.reads) << c.name << ": " << (value ? "" : value.error().message);
  }
}

// Room records as the service writes them (ids, names, dates, a short list of
// numbers: about 9 bytes a token) and without the list (about 10), in lists far
// longer than any the service returns.
TEST(JsonBudget, RealisticLargeRepliesStillRead) {
  const std::string with_seats =
      R"({"code":"JAM7QX","created_at":"2024-05-01T12:00:00Z","host":"5e1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9",)"
      R"("id":1234567,"members":3,"name":"Friday jam session","private":false,"seats":[1,2,5]},)";
  const std::string plain =
      R"({"code":"JAM7QX","created_at":"2024-05-01T12:00:00Z","host":"5e1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9",)"
      R"("id":1234567,"members":3,"name":"Friday jam session","private":false},)";
  for (const auto& [record, bytes] : {std::pair{with_seats, std::size_t{3} << 20}, std::pair{plain, std::size_t{5} << 20}}) {
    std::string text = "[";
    while (text.size() + record.size() < bytes) text += record;
    text.back() = ']';
    Result<nlohmann::json> value = tl::unexpected(Error(""));
    const long long peak = peak_of([&] { value = json::parse<nlohmann::json>(text); });
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->size(), text.size() / record.size());
    std::printf("%zu room records, %zu bytes: peak %.1f MiB\n", value->size(), text.size(),
                static_cast<double>(peak) / (1 << 20));
  }
}

}  // namespace
}  // namespace tova
