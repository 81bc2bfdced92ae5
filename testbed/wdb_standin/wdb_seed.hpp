// Lays out a fleet's agent databases fast, for benches and cluster tests
// on test hosts: each agent's file is written whole in one transaction,
// without journal or sync, under a temporary name and renamed into place,
// with the tables and stamp the stand-in creates (so the stand-in opens it
// as its own, see WdbStore).
//
// Each seeded agent holds `sync_info` rows for `fim_file` and
// `syscollector-packages`, both completed at `time`, and kFleetFimRows
// `fim_entry` rows whose paths name the agent. Call from one thread per
// directory; the stand-in may run meanwhile but must not have written the
// agents being seeded (their files are replaced).
#pragma once

#include <cstdint>
#include <string>

#include "toolchains/base/result.hpp"

namespace testbed {

inline constexpr int kFleetFimRows = 5;

// Seeds agents `first` to `last` (numbers, both included) under `dir`.
[[nodiscard]] toolchains::Status SeedFleetAgents(const std::string& dir, int64_t first,
                                                 int64_t last, int64_t time);

}  // namespace testbed
