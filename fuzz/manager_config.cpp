// The manager's configuration reader on arbitrary text. A text that reads
// must read the same the second time (the reader keeps nothing between
// calls).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/tevra_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt_fuzz::AsText(data, size);
  auto config = vt_tevra::ParseTevraConfig(text);
  if (!config) return 0;
  (void)config->ClusterSection();
  auto again = vt_tevra::ParseTevraConfig(text);
  if (!again || *again != *config) __builtin_trap();
  return 0;
}
