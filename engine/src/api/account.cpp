#include "engine/src/api/account.h"

#include "engine/src/api/run_blocking.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

namespace {

// The one-key body of a rename.
struct PutMeBody {
  std::string display_name;
  static auto json_fields() {
    using namespace json;
    return fields(field("display_name", &PutMeBody::display_name));
  }
};

template <class Work>
ApiResult<AccountInfo> run_and_store(const Api& api, Work work) {
  const std::uint64_t generation = api.generation();
  // run_blocking notes the same generation again before it submits; a sign-out
  // between the two reads ends in "signed_out" either way.
  ApiResult<Me> me = run_blocking(api, std::move(work));
  if (!me) return tl::unexpected(std::move(me.error()));
  return api.store_account(generation, account_from_me(std::move(*me)));
}

}  // namespace

Result<Me> decode_me(std::string_view body) {
  auto me = json::parse<Me>(body);
  if (me && me->badge && me->badge->number == 0) return fail("badge.number: expected 1 to 4294967295, found 0");
  return me;
}

AccountInfo account_from_me(Me me) {
  return AccountInfo{std::move(me.account_id), std::move(me.display_name), std::move(me.skin),
                     std::move(me.flags),      std::move(me.character),    me.gm.value_or(false)};
}

asio::awaitable<ApiResult<Me>> get_me(Api api, std::uint64_t generation) {
  OperationCall<Me> call{OperationId::get_me, {}, decode_me};
  ApiResult<Me> r = co_await run_operation<Me>(std::move(api), generation, std::move(call));
  co_return r;
}

asio::awaitable<ApiResult<Me>> put_me(Api api, std::uint64_t generation, std::string display_name) {
  PutMeBody body{std::move(display_name)};
  OperationCall<Me> call{OperationId::put_me, OperationArgs{{}, {}, json::to_text(body)}, decode_me};
  ApiResult<Me> r = co_await run_operation<Me>(std::move(api), generation, std::move(call));
  co_return r;
}

ApiResult<AccountInfo> fetch_account(const Api& api) {
  return run_and_store(api, [](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<Me>> {
    ApiResult<Me> r = co_await get_me(std::move(a), g);
    co_return r;
  });
}

ApiResult<AccountInfo> rename_account(const Api& api, const std::string& name) {
  return run_and_store(api, [name](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<Me>> {
    ApiResult<Me> r = co_await put_me(std::move(a), g, name);
    co_return r;
  });
}

}  // namespace tova
