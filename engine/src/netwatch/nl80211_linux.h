#pragma once

// Wi-Fi readings over nl80211 (the kernel's cfg80211 interface, which every
// Linux Wi-Fi driver serves) through libnl's generic netlink. Three questions,
// each asked with the interface index:
//
//   GET_INTERFACE          -> IFTYPE (station?), WIPHY_FREQ (MHz)
//   GET_STATION, dump      -> per peer: STA_INFO { SIGNAL (s8 dBm),
//                                TX_BITRATE { BITRATE32 | BITRATE (100 kbit/s) },
//                                STA_FLAGS (mask, set) }
//   GET_SURVEY, dump       -> per channel: SURVEY_INFO { FREQUENCY, NOISE (s8 dBm),
//                                IN_USE (flag) }
//
// On a station (client) interface the station dump lists the associated access
// point (and TDLS peers, which are skipped); the survey entry marked in use is the
// operating channel.

#include <optional>
#include <string>

#include "engine/src/netwatch/net_survey.h"

struct nl_msg;

namespace tova {

// [any-thread] The parsers of one reply message each. They fill only what the
// message carries and leave the rest of `readings` alone; a malformed message
// changes nothing. Attributes are checked for their kernel types and lengths.

// The interface reply: the operating frequency. False when the interface is not a
// station (an access point or monitor has no access point to read).
bool read_interface_reply(nl_msg* msg, RadioReadings& readings);
// One station of the dump: signal and transmit bitrate, taken from the first
// station that is not a TDLS peer (`readings.rssi_dbm` still empty).
void read_station_reply(nl_msg* msg, RadioReadings& readings);
// One survey entry: the noise of the channel in use.
void read_survey_reply(nl_msg* msg, RadioReadings& readings);

// [net-probe thread] The readings of Wi-Fi interface `name`; none when nl80211 is
// missing, the interface is unknown to it or is not a station.
[[nodiscard]] std::optional<RadioReadings> nl80211_readings(const std::string& name);

}  // namespace tova
