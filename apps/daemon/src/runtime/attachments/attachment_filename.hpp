#pragma once

// The object name under which the session-attach route stores an upload:
// whatever name the agent gives, the stored name holds only ASCII letters,
// digits, "-", "." and "_", never starts or ends with "." or "_", and keeps
// the extension apart so the stored file still says what it is.

#include <string>
#include <string_view>

namespace keshd::runtime::attachments {

// Stem and extension (split at the last "." when it is not the last
// character) each scrubbed; "file" stands for an empty stem, and an
// extension that scrubs to nothing is dropped.
std::string safe_object_name(std::string_view file_name);

// Every character outside [A-Za-z0-9._-] made "_" (a run of them one "_"),
// then "_" and "." cut from both ends.
std::string scrub(std::string_view text);

}  // namespace keshd::runtime::attachments
