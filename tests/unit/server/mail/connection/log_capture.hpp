#pragma once
// Kept for the suites that include it by this path.
#include "support/log_capture.hpp"
