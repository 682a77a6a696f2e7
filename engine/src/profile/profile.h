#pragma once

// The engine's profile record: what the engine knows the account holds (its skin
// items and character, as last applied from it or sent to it), the sign-in
// generation it was last synchronised for, the block changes made before the
// block list arrived, and the last save failures the page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tova {

struct Profile {
  // The generation whose account was last fetched and applied; none until the
  // first sync and again after a sign-out. Changes are saved to the account
  // only while this is the current generation.
  std::optional<std::uint64_t> synced_generation;
  // Skin items ("hair.3") as the account holds them, as far as the engine knows.
  std::vector<std::string> skin;
  // Block changes (account id, blocked) made before this sign-in's block list
  // was loaded, in command order; merged over the list once it arrives.
  std::vector<std::pair<std::string, bool>> pending_blocks;
  // The character id the account holds, as far as the engine knows.
  std::optional<std::string> character;
  // The last failed look or character save ("外觀沒存到帳號:…").
  std::optional<std::string> account_error;
  // The last failed block change ("封鎖沒存到帳號,請再試一次:…"); shown in
  // place of `account_error` while set.
  std::optional<std::string> block_error;
  // This sign-in's block list was fetched and applied: later lists are ignored.
  bool blocks_loaded = false;

  bool operator==(const Profile&) const = default;
};

}  // namespace tova
