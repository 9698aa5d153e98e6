#pragma once

// The device MCP file as a whole JSON object, read and written without
// interpreting its servers, and the lock that keeps one read-change-write
// cycle of the file from overwriting another's change.
//
// The file holds server commands with their environment values and headers,
// so it is never read through a symbolic link, nor from anything but a
// regular file of sane size, and it is always written owner-only (0600) by
// atomic replacement.

#include <mutex>

#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::device_mcp {

// The file's JSON object. A file that is missing, is not a regular file (a
// directory, FIFO, socket or symbolic link), is larger than a few MiB, is not
// JSON, or holds JSON other than an object reads as an empty object. Never
// fails, never blocks, logs nothing.
quorval::records::JsonValue read_raw(const Layout& layout);

// Replaces the file with `object` as pretty JSON (two-space indentation, no
// final line break), 0600, atomically; the home folder is created (0700) when
// missing. Io with the system's text when the folder or the file cannot be
// written.
control::ControlResult<void> write_raw(const Layout& layout, const quorval::records::JsonValue& object);

// Held for each read-change-write cycle of the file in this process
// (ensure_device_mcp, put_device_entries), so concurrent cycles do not lose
// each other's change. Not re-entrant: read_raw and write_raw never take it.
std::unique_lock<std::mutex> lock_device_file();

}  // namespace keshd::workspace::device_mcp
