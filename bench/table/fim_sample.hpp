// One made-up fim_entry row per index, shaped like a real library file's
// entry, for the table benchmarks.
#pragma once

#include <fmt/format.h>

#include "vt_common/vt_common_typedef/inventory_records.hpp"

namespace bench_table {

inline vt_common_typedef::TVTFimEntry SampleEntry(int i) {
  vt_common_typedef::TVTFimEntry e;
  e.FullPath = fmt::format("/usr/lib/x86_64-linux-gnu/package-{}/lib{}.so.{}", i % 97, i, i % 7);
  e.File = e.FullPath;
  e.Type = "file";
  e.Date = 1700000000 + i;
  e.Changes = i % 5;
  e.Size = 4096 + i * 13;
  e.Perm = "rw-r--r--";
  e.UID = "0";
  e.GID = "0";
  e.MD5 = fmt::format("{:032x}", i * 2654435761ull);
  e.SHA1 = fmt::format("{:040x}", i * 11400714819323198485ull);
  e.UName = "root";
  e.GName = "root";
  e.MTime = 1690000000 + i;
  e.INode = 100000 + i;
  e.SHA256 = fmt::format("{:064x}", i * 7046029254386353131ull);
  e.Checksum = e.SHA1;
  return e;
}

}  // namespace bench_table
