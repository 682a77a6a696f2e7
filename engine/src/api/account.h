#pragma once

// The signed-in account: the service's Me record, the two operations on /v1/me,
// and the engine's AccountInfo copy of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/src/api/api.h"
#include "engine/src/api/frame.h"

namespace tova {

// Read only to accept or refuse a reply; nothing of it is kept.
struct Badge {
  std::string item;
  bool lit = false;
  std::uint32_t number = 0;  // 1 to 4294967295
  bool operator==(const Badge&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("item", &Badge::item), field("lit", &Badge::lit), field("number", &Badge::number));
  }
};

struct Me {
  std::string account_id;
  std::optional<Badge> badge;
  std::optional<std::string> character;
  std::string display_name;
  std::vector<std::string> flags;  // absent: empty; null is an error
  std::optional<bool> gm;
  std::vector<std::string> skin;
  bool operator==(const Me&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("account_id", &Me::account_id), field("badge", &Me::badge),
                  field("character", &Me::character), field("display_name", &Me::display_name),
                  field("flags", &Me::flags).default_init(), field("gm", &Me::gm), field("skin", &Me::skin));
  }
};

// [any-thread] A whole reply body as a Me (a badge number of 0 is refused too).
[[nodiscard]] Result<Me> decode_me(std::string_view body);

// [any-thread] The engine's copy: the badge dropped, `gm` true only when the
// service said true.
[[nodiscard]] AccountInfo account_from_me(Me me);

// [api-thread] GET /v1/me and PUT /v1/me through the frame.
asio::awaitable<ApiResult<Me>> get_me(Api api, std::uint64_t generation);
asio::awaitable<ApiResult<Me>> put_me(Api api, std::uint64_t generation, std::string display_name);

// [any-thread, never the "api" thread; blocks] The account thread's fetch: get_me,
// then the AccountInfo stored with the generation read before the request.
[[nodiscard]] ApiResult<AccountInfo> fetch_account(const Api& api);

// [any-thread, never the "api" thread; blocks] account.rename's work: put_me with
// the (already trimmed, not empty) name, then the stored AccountInfo.
[[nodiscard]] ApiResult<AccountInfo> rename_account(const Api& api, const std::string& name);

}  // namespace tova
