#include "engine/src/session/switch_connection.h"

#include "engine/src/session/connect_sockets.h"

namespace tova {

namespace {

// How long one wait for the answer lasts before `closing` is looked at again.
constexpr std::chrono::milliseconds ANSWER_STEP{100};

Result<void> connect_from(EngineContext& ctx, ConnectRequest& request) {
  return connect_sockets(ctx, request.code, request.relay, request.name, std::move(request.ticket), request.muted);
}

}  // namespace

Result<void> switch_connection(EngineContext& ctx, const RoomCode& code, const SocketAddress& relay,
                               const std::string& name, std::optional<JoinTicket> ticket, bool muted) {
  auto [reply, answer] = make_reply_channel<Result<void>>();
  ConnectRequest request{std::move(ticket), std::move(reply), name, relay, code, muted};
  {
    // Held for the check and the send, and through a direct connect: direct
    // connects never overlap each other, so two of them (at shutdown, say) can
    // never publish two sessions of one generation.
    const std::lock_guard lock(ctx.control_rx_mutex);
    if (ctx.control_rx.has_value()) return connect_from(ctx, request);
    std::optional<ConnectRequest> returned = ctx.control_tx.send(std::move(request));
    // The session thread has ended and dropped its receiver: connect here.
    if (returned.has_value()) return connect_from(ctx, *returned);
  }
  for (;;) {
    std::optional<Result<void>> result;
    switch (answer.wait_for(ANSWER_STEP, result)) {
      case ReplyReceiver<Result<void>>::Wait::Value:
        return std::move(*result);
      case ReplyReceiver<Result<void>>::Wait::Closed:
        return fail(std::string(SWITCH_CLOSING_MESSAGE));
      case ReplyReceiver<Result<void>>::Wait::TimedOut:
        if (ctx.closing.load()) return fail(std::string(SWITCH_CLOSING_MESSAGE));
        break;
    }
  }
}

ControlWait serve_control_request(EngineContext& ctx, ControlChannel::Receiver& requests,
                                  std::chrono::steady_clock::time_point deadline) {
  std::optional<ConnectRequest> request;
  switch (requests.receive_until(deadline, request)) {
    case ControlChannel::Wait::value:
      break;
    case ControlChannel::Wait::timeout:
      return ControlWait::timeout;
    case ControlChannel::Wait::closed:
      return ControlWait::closed;
  }
  Result<void> result = connect_from(ctx, *request);
  request->reply.send(std::move(result));
  return ControlWait::served;
}

}  // namespace tova
