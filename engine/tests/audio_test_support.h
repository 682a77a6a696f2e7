/*
 * Builds datagrams with a relay double and delivers them to a real Session over local UDP.
 * RelayLink binds the session with the double's port as its relay and installs a fixed key. Its
 * send methods then pass JSON commands to the double, which returns the finished datagram as hex,
 * and send_raw has it sent to the session's port. Links in one process share the double and its
 * socket, but each has its own session and sequence counter. ToneEncoder, length_word and
 * opus_frame prepare the audio frames that go into send_audio.
 */
#pragma once

// Helpers of the audio path tests: a session whose relay is the relay double's
// UDP socket, Opus and PCM payloads, and hex.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/opus.h"
#include "engine/src/session/session.h"
#include "tests/support/relay_double/relay_double.h"

namespace tova::test {

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
// Reads two digits at a time, so a last single digit is ignored: "0fa" gives the one byte 0x0f.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The session and the double must hold the same key: make_session installs this one, and key_hex
// passes it to the double with each command.
inline Key session_key() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x60 + i);
  return k;
}
inline constexpr std::uint16_t KEY_ID = 7;
inline std::string key_hex() {
  const Key k = session_key();
  return to_hex(std::vector<std::uint8_t>(k.begin(), k.end()));
}

// One relay double per test process: starting Python with its crypto package
// takes a good part of a second.
struct SharedRelay {
  RelayDouble relay;
  // Initialized after relay, because members are set up in the order they are declared and this
  // one already calls it.
  std::uint16_t port = relay.call({{"cmd", "udp_open"}})["port"].get<std::uint16_t>();
};
inline SharedRelay& shared_relay() {
  // Built on the first call and kept until the process ends.
  static SharedRelay instance;
  return instance;
}

// Opus packets of a 440 Hz tone, one per call.
class ToneEncoder {
 public:
  explicit ToneEncoder(unsigned channels) : enc_(*OpusEncoder::create(64, channels)), channels_(channels) {}
  std::vector<std::uint8_t> next() {
    std::vector<float> pcm(64 * channels_);
    // t_ is not reset between calls, so the tone runs on without a jump from one packet to the
    // next.
    for (unsigned i = 0; i < 64; ++i, ++t_) {
      for (unsigned c = 0; c < channels_; ++c) pcm[i * channels_ + c] = 0.3f * std::sin(2.0 * M_PI * 440.0 * t_ / 48000.0);
    }
    std::vector<std::uint8_t> out(512);
    const int n = enc_.encode(pcm, out, enc_.budget());
    // The buffer starts at full capacity and is cut to the bytes written. A failed encode gives an
    // empty packet.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder enc_;
  unsigned channels_;
  std::uint64_t t_ = 0;
};

// Bits 0–9 hold the length, 10–11 the codec, 12 stereo and 13 own. A stereo packet of 100 bytes
// with codec 1 gives 100 + 1024 + 4096 = 5220. Nothing is masked, so a length above 1023 would run
// into the codec bits.
inline std::uint16_t length_word(std::size_t len, unsigned codec, bool stereo, bool own = false) {
  return static_cast<std::uint16_t>(len | (codec << 10) | (stereo ? 1u << 12 : 0) | (own ? 1u << 13 : 0));
}

// The relay double with a UDP socket, and a session whose relay it is.
struct RelayLink {
  RelayDouble& relay = shared_relay().relay;
  std::uint16_t relay_port = shared_relay().port;
  std::shared_ptr<Session> session;
  // Shared by send_audio and send_sealed, so that no two datagrams they build on one link use the
  // same number.
  std::uint32_t seq = 1;

  explicit RelayLink(SocketStack stack = SocketStack::automatic, std::uint64_t generation = 1) {
    session = make_session(stack, generation);
  }
  std::shared_ptr<Session> make_session(SocketStack stack, std::uint64_t generation) {
    SessionInit init;
    init.relay = SocketAddress::parse("127.0.0.1", relay_port);
    init.generation = generation;
    init.stack = stack;
    auto s = Session::bind(init);
    EXPECT_TRUE(s.has_value());
    (*s)->link.install_key(KEY_ID, session_key());
    return *s;
  }
  void send_raw(const std::vector<std::uint8_t>& datagram) {
    auto r = relay.call({{"cmd", "send"}, {"datagram", to_hex(datagram)}, {"port", session->local().port()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  // frames: list of {word, counter, source, payload(hex)}
  void send_audio(const std::vector<nlohmann::json>& frames, std::uint32_t clock = 0) {
    // The double only builds the datagram here. Nothing reaches the session until send_raw below.
    auto r = relay.call({{"cmd", "relay_audio"}, {"key", key_hex()},
                         {"key_id", KEY_ID}, {"seq", seq++}, {"clock", clock}, {"frames", nlohmann::json(frames)}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    send_raw(from_hex(r["datagram"]));
  }
  void send_sealed(std::uint8_t kind, const std::vector<std::uint8_t>& body) {
    auto r = relay.call({{"cmd", "seal"}, {"key", key_hex()},
                         {"key_id", KEY_ID}, {"seq", seq++}, {"kind", kind}, {"body", to_hex(body)}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    send_raw(from_hex(r["datagram"]));
  }
};

inline nlohmann::json opus_frame(std::uint16_t source, std::uint32_t counter, const std::vector<std::uint8_t>& packet,
                                 bool stereo = false, bool own = false) {
  return {{"word", length_word(packet.size(), 1, stereo, own)}, {"counter", counter}, {"source", source},
          {"payload", to_hex(packet)}};
}

}  // namespace tova::test
