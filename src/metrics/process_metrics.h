#pragma once

#include "metrics/text_writer.h"

namespace tarnwick::metrics {

// The usual process families, read from /proc at each scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds. A value that cannot be read is left out.
void WriteProcessMetrics(TextWriter& out);

}  // namespace tarnwick::metrics
