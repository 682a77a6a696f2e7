/*
 * Asks the kernel about one Wi-Fi interface over a generic netlink socket and gathers the answers
 * in one RadioReadings. nl80211_readings resolves the interface index and the nl80211 family, then
 * runs ask once per command. ask sends the request and receives until a callback ends the
 * exchange, while on_valid hands each reply to the parser that matches the current command. The
 * Exchange is shared by all three requests, so they must run one after another. The interface
 * question comes first because its answer decides whether the dumps are worth asking for.
 */
#include "engine/src/netwatch/nl80211_linux.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>

#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstdint>
#include <memory>

namespace tova {
namespace {

// The kernel answers at once; the timeout only guards against a stuck socket.
constexpr int NL80211_TIMEOUT_MS = 500;

// Parses the generic netlink attributes of `msg` with `policy`; false when the
// message is too short or an attribute does not fit its policy.
bool parse_top(nl_msg* msg, nlattr** tb, const nla_policy* policy) {
  return genlmsg_parse(nlmsg_hdr(msg), 0, tb, NL80211_ATTR_MAX, const_cast<nla_policy*>(policy)) == 0;
}

// The kernel stores the signed level in an unsigned byte, so it is reinterpreted as two's
// complement: 196 (0xC4) becomes -60 dBm.
std::int64_t signed_dbm(nlattr* attr) { return static_cast<std::int8_t>(nla_get_u8(attr)); }

}  // namespace

bool read_interface_reply(nl_msg* msg, RadioReadings& readings) {
  // Indexed by attribute number, hence the + 1. Entries left zero put no type or length demand on
  // their attribute, so each attribute read below needs its own entry.
  nla_policy policy[NL80211_ATTR_MAX + 1] = {};
  policy[NL80211_ATTR_IFTYPE].type = NLA_U32;
  policy[NL80211_ATTR_WIPHY_FREQ].type = NLA_U32;
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (!parse_top(msg, tb, policy)) return false;
  // A reply without a type passes as a station; only a type that is present and different rejects
  // the interface.
  if (tb[NL80211_ATTR_IFTYPE] != nullptr) {
    const std::uint32_t type = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
    if (type != NL80211_IFTYPE_STATION && type != NL80211_IFTYPE_P2P_CLIENT) return false;
  }
  if (tb[NL80211_ATTR_WIPHY_FREQ] != nullptr) readings.frequency_mhz = nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]);
  return true;
}

void read_station_reply(nl_msg* msg, RadioReadings& readings) {
  // Runs once per station of the dump, so a filled signal is the mark that stops later stations
  // from overwriting the first.
  if (readings.rssi_dbm.has_value()) return;  // the access point was already read
  nla_policy policy[NL80211_ATTR_MAX + 1] = {};
  policy[NL80211_ATTR_STA_INFO].type = NLA_NESTED;
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (!parse_top(msg, tb, policy) || tb[NL80211_ATTR_STA_INFO] == nullptr) return;

  nla_policy sta_policy[NL80211_STA_INFO_MAX + 1] = {};
  sta_policy[NL80211_STA_INFO_SIGNAL].type = NLA_U8;
  sta_policy[NL80211_STA_INFO_TX_BITRATE].type = NLA_NESTED;
  // Only a minimum length is set, which makes the cast to the flag struct below stay inside the
  // attribute.
  sta_policy[NL80211_STA_INFO_STA_FLAGS].minlen = sizeof(nl80211_sta_flag_update);
  nlattr* sta[NL80211_STA_INFO_MAX + 1] = {};
  if (nla_parse_nested(sta, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], sta_policy) != 0) return;

  if (sta[NL80211_STA_INFO_STA_FLAGS] != nullptr) {
    const auto* flags = static_cast<const nl80211_sta_flag_update*>(nla_data(sta[NL80211_STA_INFO_STA_FLAGS]));
    const std::uint32_t tdls = 1u << NL80211_STA_FLAG_TDLS_PEER;
    // mask tells which flags the driver reports and set gives their values, so the bit counts only
    // when it is in both.
    if ((flags->mask & flags->set & tdls) != 0) return;  // a direct link to a peer, not the access point
  }
  // Without a signal the station leaves no trace, not even its bitrate, and the next one in the
  // dump can still be taken.
  if (sta[NL80211_STA_INFO_SIGNAL] == nullptr) return;
  readings.rssi_dbm = signed_dbm(sta[NL80211_STA_INFO_SIGNAL]);

  if (sta[NL80211_STA_INFO_TX_BITRATE] != nullptr) {
    nla_policy rate_policy[NL80211_RATE_INFO_MAX + 1] = {};
    rate_policy[NL80211_RATE_INFO_BITRATE].type = NLA_U16;
    rate_policy[NL80211_RATE_INFO_BITRATE32].type = NLA_U32;
    nlattr* rate[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, sta[NL80211_STA_INFO_TX_BITRATE], rate_policy) == 0) {
      // Both in units of 100 kbit/s; the 32-bit form is there when the 16-bit
      // one would overflow (above 6.5 Gbit/s).
      if (rate[NL80211_RATE_INFO_BITRATE32] != nullptr) {
        // For example 8667 becomes 866.7 Mbit/s. The 32-bit form is tried first because it also
        // holds rates that the 16-bit one cannot.
        readings.tx_mbps = nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) / 10.0;
      } else if (rate[NL80211_RATE_INFO_BITRATE] != nullptr) {
        readings.tx_mbps = nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) / 10.0;
      }
    }
  }
}

void read_survey_reply(nl_msg* msg, RadioReadings& readings) {
  nla_policy policy[NL80211_ATTR_MAX + 1] = {};
  policy[NL80211_ATTR_SURVEY_INFO].type = NLA_NESTED;
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (!parse_top(msg, tb, policy) || tb[NL80211_ATTR_SURVEY_INFO] == nullptr) return;
  nla_policy survey_policy[NL80211_SURVEY_INFO_MAX + 1] = {};
  survey_policy[NL80211_SURVEY_INFO_FREQUENCY].type = NLA_U32;
  survey_policy[NL80211_SURVEY_INFO_NOISE].type = NLA_U8;
  survey_policy[NL80211_SURVEY_INFO_IN_USE].type = NLA_FLAG;
  nlattr* info[NL80211_SURVEY_INFO_MAX + 1] = {};
  if (nla_parse_nested(info, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], survey_policy) != 0) return;
  // The dump has one entry per channel; those not in use must not overwrite the noise of the
  // operating channel.
  if (info[NL80211_SURVEY_INFO_IN_USE] == nullptr || info[NL80211_SURVEY_INFO_NOISE] == nullptr) return;
  readings.noise_dbm = signed_dbm(info[NL80211_SURVEY_INFO_NOISE]);
}

namespace {

using SockPtr = std::unique_ptr<nl_sock, void (*)(nl_sock*)>;
using MsgPtr = std::unique_ptr<nl_msg, void (*)(nl_msg*)>;
using CbPtr = std::unique_ptr<nl_cb, void (*)(nl_cb*)>;

// One request and its replies: every valid reply goes to `read`.
struct Exchange {
  RadioReadings* readings = nullptr;
  bool station = true;
  int command = 0;
  int status = 1;  // 1 while waiting, 0 done, below 0 an error
};

// Called by libnl for each valid message, so several times during a dump. NL_OK lets it go on to
// the next message.
int on_valid(nl_msg* msg, void* arg) {
  auto& ex = *static_cast<Exchange*>(arg);
  switch (ex.command) {
    case NL80211_CMD_GET_INTERFACE:
      ex.station = read_interface_reply(msg, *ex.readings);
      break;
    case NL80211_CMD_GET_STATION:
      read_station_reply(msg, *ex.readings);
      break;
    case NL80211_CMD_GET_SURVEY:
      read_survey_reply(msg, *ex.readings);
      break;
    default:
      break;
  }
  return NL_OK;
}

// Ends a dump, whose replies close with a finish message; a plain request ends in on_ack instead.
int on_finish(nl_msg*, void* arg) {
  static_cast<Exchange*>(arg)->status = 0;
  return NL_SKIP;
}

int on_ack(nl_msg*, void* arg) {
  static_cast<Exchange*>(arg)->status = 0;
  return NL_STOP;
}

int on_error(sockaddr_nl*, nlmsgerr* err, void* arg) {
  // The kernel sends a negative errno. Any other value is turned into -1, since a positive status
  // would keep ask waiting.
  static_cast<Exchange*>(arg)->status = err->error < 0 ? err->error : -1;
  return NL_STOP;
}

bool ask(nl_sock* sock, int family, int ifindex, int command, bool dump, Exchange& ex) {
  MsgPtr msg(nlmsg_alloc(), nlmsg_free);
  if (!msg) return false;
  if (genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, dump ? NLM_F_DUMP : 0,
                  static_cast<std::uint8_t>(command), 0) == nullptr) {
    return false;
  }
  if (nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex)) < 0) return false;
  CbPtr cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
  if (!cb) return false;
  ex.command = command;
  // The Exchange still holds the previous request's result; without this reset the receive loop
  // would end before reading a reply.
  ex.status = 1;
  nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &ex);
  nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &ex);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &ex);
  nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &ex);
  if (nl_send_auto(sock, msg.get()) < 0) return false;
  // One receive need not bring the whole answer, so it repeats until finish, acknowledgement or
  // error changes the status.
  while (ex.status > 0) {
    if (nl_recvmsgs(sock, cb.get()) < 0) return false;  // a timeout included
  }
  return ex.status == 0;
}

}  // namespace

std::optional<RadioReadings> nl80211_readings(const std::string& name) {
  const int ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  if (ifindex == 0) return std::nullopt;
  SockPtr sock(nl_socket_alloc(), nl_socket_free);
  if (!sock || genl_connect(sock.get()) < 0) return std::nullopt;
  // 500 ms gives 500000 in the microseconds field, which must stay below one second. It is set
  // before the family look-up, as that waits for a reply too.
  timeval tv{0, NL80211_TIMEOUT_MS * 1000};
  ::setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return std::nullopt;

  RadioReadings readings;
  Exchange ex;
  ex.readings = &readings;
  // A failed request, a malformed reply and an interface that is not a station all end here with
  // no readings.
  if (!ask(sock.get(), family, ifindex, NL80211_CMD_GET_INTERFACE, false, ex) || !ex.station) return std::nullopt;
  // A failed dump only leaves its readings out.
  (void)ask(sock.get(), family, ifindex, NL80211_CMD_GET_STATION, true, ex);
  (void)ask(sock.get(), family, ifindex, NL80211_CMD_GET_SURVEY, true, ex);
  return readings;
}

}  // namespace tova
