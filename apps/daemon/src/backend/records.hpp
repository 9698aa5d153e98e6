#pragma once

// The cloud records most users of the Backend interface need. The others
// have headers of their own in backend/records/.

#include "backend/records/team.hpp"
#include "backend/records/workspace.hpp"
