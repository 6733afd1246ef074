#pragma once

// The checker's names for the key catalogue (app/config/keys.h) and the key
// matching it shares with the program (app/config/key_match.h).

#include "app/config/key_match.h"
#include "app/config/keys.h"

namespace morvane_check {

using app::entry_key_names;
using app::EntryKey;
using app::kDeploymentKeys;
using app::kEntryKeys;
using app::kMailKeys;
using app::kRequiredMailKeys;
using app::kTopLevelKeys;
using app::kUpdateKeys;

using app::is_known;
using app::key_distance;
using app::nearest_key;

}  // namespace morvane_check
