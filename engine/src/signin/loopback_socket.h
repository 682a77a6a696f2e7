#pragma once

// The socket side of the loopback redirect: reading one request from a
// connection the sign-in listener accepted, and writing one answer to it.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/src/signin/loopback_http.h"

namespace tova::signin {

// How long one request may take to arrive, counted from the accept. A browser
// sends its redirect at once; the limit bounds the whole read, not each
// receive, so a client that trickles a byte now and then cannot hold the
// sign-in thread past its own time limit and its cancel flag.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{2000};

// [sign-in thread] Reads one request from the accepted connection `fd` (left
// open; the caller closes it) and parses it for the listener on `port`. Never
// fails: reading stops at the end of the headers, at kMaxRequestBytes, when the
// peer closes or errs, or when `limit` has passed since the call, and whatever
// arrived is parsed. The socket is switched to blocking mode with a receive
// time-out; failures of either are harmless, since every receive waits on poll
// first.
[[nodiscard]] LoopbackRequest read_loopback_request(int fd, std::uint16_t port,
                                                    std::chrono::milliseconds limit = kRequestTimeLimit);

// [sign-in thread] Writes `answer` in one send. Errors are ignored: a browser
// that closed its tab early is no fault of the sign-in. The send never raises
// SIGPIPE, which would end the whole program.
void send_answer(int fd, std::string_view answer) noexcept;

}  // namespace tova::signin
