#pragma once

// The knowledge folder watcher: change events below the `knowledge` folder
// of the team's content root lead to a sync of the team, so that an edit is
// synchronised within seconds. Changes below `documents` are left to the
// timer. The folder may appear or disappear while the daemon runs; it is
// looked at again every 2 seconds.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "sync/dispatch/dispatcher.hpp"

namespace keshd::sync::watch {

inline constexpr std::chrono::seconds kRearmPeriod{2};

// Whether a change event at `event_path` asks for a sync: it must lie at or
// below `knowledge` of the content root and not under a conflicts folder.
bool should_schedule_local(const std::filesystem::path& content_root,
                           const std::filesystem::path& event_path);

// Starts the watch task for the trimmed team id; a blank one starts nothing.
void spawn(const boost::asio::any_io_executor& executor, dispatch::SyncDispatcher dispatcher,
           std::string team_id);

}  // namespace keshd::sync::watch
