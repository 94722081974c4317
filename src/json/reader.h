#pragma once

// Everything for reading JSON, in one include: the syntax check, the pull reader over a checked
// value, key matching, numbers, and the fault texts. Each has a header of its own; code that
// needs one piece may include that instead.

#include "json/fault_text.h"   // IWYU pragma: export
#include "json/kind.h"         // IWYU pragma: export
#include "json/names.h"        // IWYU pragma: export
#include "json/number.h"       // IWYU pragma: export
#include "json/pull_reader.h"  // IWYU pragma: export
#include "json/syntax.h"       // IWYU pragma: export
