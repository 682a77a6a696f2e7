#include "engine/src/session/member_mixes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/src/session/checkin.h"
#include "engine/src/settings/settings.h"

namespace tova {

namespace {

constexpr int MIN_DB = -60;
constexpr int MAX_DB = 24;
// Where automatic panning puts a member: far enough apart to tell two guitars
// apart, near enough that neither sounds as if it came from one ear.
constexpr float AUTO_PAN = 0.6f;

// A gain beyond the f32 range reads as infinite: a page fault, heard as the
// strip turned off rather than at full gain.
int gain_of(float db) noexcept {
  if (!std::isfinite(db)) return MIN_DB;
  return static_cast<int>(std::clamp(std::round(static_cast<double>(db)), double{MIN_DB}, double{MAX_DB}));
}

// Hundredths in f32, as the page sends them: 0.255 is 25.5 in f32 and goes to 26.
int pan_hundredths(float pan) noexcept {
  if (!std::isfinite(pan)) return 0;
  const float scaled = pan * 100.0f;
  return static_cast<int>(std::clamp(std::round(scaled), -100.0f, 100.0f));
}

std::uint8_t cap_high_cut(unsigned value) noexcept { return static_cast<std::uint8_t>(std::min(value, 100u)); }

bool is_ordinary(const RoomMember& m) noexcept { return !m.metronome && !m.pgm.has_value(); }

// The member's word with `pan` (hundredths) and the rest normalised.
MixWord rewritten(MixWord w, int pan, bool mute) noexcept {
  return MixWord::make(std::clamp(w.gain_db(), MIN_DB, MAX_DB), mute, w.solo(), std::clamp(pan, -100, 100),
                       cap_high_cut(w.tone()));
}

bool placeable(const RoomLooks& looks, std::uint16_t id) {
  const auto look = looks.find(id);
  if (look == looks.end()) return false;
  const std::optional<std::string> instrument = look_instrument(look->second);
  // Bass, drums and vocals stay in the middle, where a band stands them.
  return instrument.has_value() && *instrument != "b" && *instrument != "d" && *instrument != "v";
}

// Under the settings and auto_pan locks.
float member_pan(const std::map<std::string, MemberSetting>& settings, const std::map<std::string, float>& placed,
                 const RoomLooks& looks, const RoomMember& m) {
  if (const auto s = settings.find(m.name); s != settings.end()) return s->second.pan;
  if (!placeable(looks, m.id)) return 0.0f;
  const auto p = placed.find(m.name);
  return p == placed.end() ? 0.0f : p->second;
}

}  // namespace

MixWord strip_word(const MemberStrip& strip) noexcept {
  return MixWord::make(gain_of(strip.db), strip.mute, strip.solo, pan_hundredths(strip.pan),
                       cap_high_cut(strip.high_cut));
}

MemberSetting setting_from_strip(const MemberStrip& strip) noexcept {
  MemberSetting s;
  s.db = static_cast<float>(gain_of(strip.db));
  s.pan = static_cast<float>(pan_hundredths(strip.pan)) / 100.0f;
  s.high_cut = cap_high_cut(strip.high_cut);
  s.mute = strip.mute;
  s.solo = strip.solo;
  return s;
}

MemberStrip unpack_member_mix(const MemberMixes& mixes, std::uint16_t id) noexcept {
  const MixWord w = mixes.word(id);
  return MemberStrip{static_cast<float>(w.gain_db()), w.pan(), w.tone(), w.mute(), w.solo()};
}

std::string member_setting_key(const RoomMember& member, const std::vector<RoomMember>& members) {
  if (!member.pgm.has_value()) return member.name;
  const std::uint16_t owner = member.pgm->of;
  const auto found = std::find_if(members.begin(), members.end(), [&](const RoomMember& m) { return m.id == owner; });
  std::string key = member.name;
  key += SUB_STREAM_KEY_SEPARATOR;
  if (found == members.end()) {
    key += std::to_string(owner);
  } else if (found->account.has_value()) {
    key += *found->account;
  } else {
    key += found->name;
  }
  return key;
}

std::optional<MemberSetting> lookup_member_setting(MemberMixes& mixes, const RoomMember& member,
                                                   const std::vector<RoomMember>& members) {
  const std::string key = member_setting_key(member, members);
  std::optional<MemberSetting> saved = mixes.settings.with(
      [&](const std::map<std::string, MemberSetting>& s) -> std::optional<MemberSetting> {
        const auto it = s.find(key);
        return it == s.end() ? std::nullopt : std::optional<MemberSetting>(it->second);
      });
  if (saved.has_value()) return saved;
  // A click track is the other member's guide, not music: heard only on request.
  if (member.pgm.has_value() && member.pgm->track == PgmTrack::click) {
    return MemberSetting{0.0f, 0.0f, 0, true, false};
  }
  return std::nullopt;
}

bool is_blocked_member(MemberMixes& mixes, const RoomMember& member) {
  if (!member.account.has_value()) return false;
  const std::string account = short_id_to_uuid(*member.account);
  return mixes.blocked.with([&](const std::set<std::string>& b) { return b.contains(account); });
}

std::vector<RoomMember> clone_roster(const std::vector<RoomMember>& members) { return members; }

void apply_saved_mixes(MemberMixes& mixes, const std::vector<RoomMember>& members) {
  for (const RoomMember& m : members) {
    // A member the roster has not named yet (a state part before its roster)
    // is nobody in particular: claiming the id for it would take the strip
    // set for whoever the roster then names there.
    if (!m.account.has_value() && m.name.empty()) continue;
    MixOwner owner{m.account, member_setting_key(m, members)};
    const std::optional<MemberSetting> setting = lookup_member_setting(mixes, m, members);
    const bool blocked = is_blocked_member(mixes, m);
    // The word and whom it is for change together: a strip command in between
    // sees both before or both after.
    mixes.written_for.with([&](std::map<std::uint16_t, MixOwner>& written_for) {
      const auto [entry, unclaimed] = written_for.try_emplace(m.id, owner);
      const bool someone_else = !unclaimed && !entry->second.same_member(owner);
      // Kept up to date: a renamed member is still itself, under its new name.
      entry->second = std::move(owner);
      if (setting.has_value()) {
        const MemberStrip strip{setting->db, setting->pan, setting->high_cut, setting->mute || blocked, setting->solo};
        mixes.set(m.id, strip_word(strip));
        return;
      }
      // Another member's gain, mute and solo are not this one's: with a solo
      // left on the id, the whole mix would follow the wrong person.
      const MixWord w = someone_else ? MixWord{} : mixes.word(m.id);
      if (blocked) {
        mixes.set(m.id, rewritten(w, static_cast<int>(static_cast<std::int8_t>((w.bits >> 10) & 0xFF)), true));
      } else if (someone_else) {
        mixes.set(m.id, w);
      }
    });
  }
}

void place_members(MemberMixes& mixes, const std::vector<RoomMember>& members, std::uint16_t you,
                   const RoomLooks& looks, bool auto_pan) {
  auto counted = [&](const RoomMember& m) { return is_ordinary(m) && m.id != you && !m.name.empty(); };
  mixes.settings.with([&](const std::map<std::string, MemberSetting>& settings) {
    mixes.auto_pan.with([&](std::map<std::string, float>& placed) {
      for (const RoomMember& m : members) {
        if (!counted(m) || settings.contains(m.name) || !placeable(looks, m.id) || placed.contains(m.name)) continue;
        int left = 0;
        int right = 0;
        for (const RoomMember& other : members) {
          if (!counted(other) || &other == &m || other.name == m.name) continue;
          const float pan = member_pan(settings, placed, looks, other);
          if (pan < 0.0f) ++left;
          if (pan > 0.0f) ++right;
        }
        placed[m.name] = right < left ? AUTO_PAN : -AUTO_PAN;
      }
      for (const RoomMember& m : members) {
        if (!counted(m) || settings.contains(m.name)) continue;
        const float pan = auto_pan ? member_pan(settings, placed, looks, m) : 0.0f;
        const MixWord w = mixes.word(m.id);
        mixes.set(m.id, rewritten(w, pan_hundredths(pan), w.mute()));
      }
    });
  });
}

void set_member_mix(EngineContext& ctx, std::uint16_t id, const MemberStrip& strip) {
  const std::shared_ptr<Session> session = ctx.session.load();
  const std::vector<RoomMember> members = session->room_view.with(
      [](const std::optional<RoomView>& v) { return v.has_value() ? clone_roster(v->members) : std::vector<RoomMember>{}; });
  MemberMixes& mixes = ctx.member_mixes;
  const auto found = std::find_if(members.begin(), members.end(), [&](const RoomMember& m) { return m.id == id; });
  if (found == members.end()) {
    // A strip set just before the member arrives is in place when it does: it is
    // for whoever that is.
    mixes.written_for.with([&](std::map<std::uint16_t, MixOwner>& written_for) {
      written_for.erase(id);
      mixes.set(id, strip_word(strip));
    });
    return;
  }
  MemberStrip written = strip;
  written.mute = strip.mute || is_blocked_member(mixes, *found);
  const std::string key = member_setting_key(*found, members);
  mixes.written_for.with([&](std::map<std::uint16_t, MixOwner>& written_for) {
    written_for.insert_or_assign(id, MixOwner{found->account, key});
    mixes.set(id, strip_word(written));
  });
  if (found->name.empty()) return;
  mixes.settings.with([&](std::map<std::string, MemberSetting>& s) { s[key] = setting_from_strip(strip); });
}

void refresh_member_mixes(EngineContext& ctx) {
  const std::shared_ptr<Session> session = ctx.session.load();
  std::optional<std::pair<std::vector<RoomMember>, std::uint16_t>> view = session->room_view.with(
      [](const std::optional<RoomView>& v) -> std::optional<std::pair<std::vector<RoomMember>, std::uint16_t>> {
        if (!v.has_value()) return std::nullopt;
        return std::pair{clone_roster(v->members), v->you};
      });
  if (!view.has_value()) return;
  const RoomLooks looks = session->looks.get();
  place_members(ctx.member_mixes, view->first, view->second, looks,
                (ctx.space.load() & SPACE_AUTO_PAN) != 0);
}

std::uint32_t pack_space_settings(const SpaceChange& change, std::uint32_t current) noexcept {
  std::uint32_t auto_pan = current & 0xFF;
  std::uint32_t hear_self = (current >> 8) & 0xFF;
  std::uint32_t reverb = (current >> 16) & 0xFF;
  if (change.auto_pan.has_value()) auto_pan = *change.auto_pan ? 1 : 0;
  if (change.hear_self.has_value()) hear_self = *change.hear_self ? 1 : 0;
  if (change.reverb.has_value() && !std::isnan(*change.reverb)) {
    reverb = static_cast<std::uint32_t>(std::clamp(std::round(*change.reverb), 0.0, 100.0));
  }
  return auto_pan | (hear_self << 8) | (reverb << 16);
}

std::uint32_t space_word_from_packed(std::uint32_t packed) noexcept {
  return pack_space_settings((packed & 0xFF) != 0, ((packed >> 8) & 0xFF) != 0, (packed >> 16) & 0xFF);
}

void save_space_settings(std::uint32_t packed, const std::optional<std::filesystem::path>& path) {
  if (!path.has_value()) return;
  const std::optional<Error> failed = update_settings(*path, [&](Settings& s) {
    s.space.auto_pan = (packed & 0xFF) != 0;
    s.space.hear_self = ((packed >> 8) & 0xFF) != 0;
    s.space.reverb = static_cast<std::uint8_t>((packed >> 16) & 0xFF);
  });
  if (failed.has_value()) {
    const std::string line = fmt::format("{}存不了:{}", "空間設定", failed->message);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void announce_state(EngineContext& ctx, const CheckinEnv& env) {
  const std::shared_ptr<Session> session = ctx.session.load();
  if (!ctx.in_room.load()) return;
  if (!session->link.has_key()) {
    register_loop(ctx, env.clock->now(), env);
    return;
  }
  send_control(*ctx.session.load(), build_presence(ctx, true));
  const std::optional<std::uint16_t> you = session->room_view.with(
      [](const std::optional<RoomView>& v) -> std::optional<std::uint16_t> {
        if (!v.has_value()) return std::nullopt;
        return v->you;
      });
  if (!you.has_value()) return;
  send_control(*session, pgm_state_message(ctx.pgm, *you, session->generation));
  if (std::optional<Control> seek = pending_seek_message(ctx.pgm, session->generation)) send_control(*session, *seek);
  if (std::optional<Control> solo = session->solo.with([](const SoloTurns& t) { return t.pending; })) {
    send_control(*session, *solo);
  }
}

bool any_channel_flagged(std::uint64_t input_mask, bool stereo) noexcept {
  if (!stereo) return false;
  constexpr std::uint64_t EVEN = 0x5555555555555555ULL;
  return (input_mask & (input_mask >> 1) & EVEN) != 0;
}

}  // namespace tova
