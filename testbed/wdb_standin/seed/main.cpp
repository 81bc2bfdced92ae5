// vt-wdb-seed --dir DBDIR --agents FIRST-LAST --time T
//
// Lays out agents FIRST to LAST in the stand-in database daemon's
// directory (see wdb_seed.hpp). Test equipment; never installed with the
// product.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "testbed/wdb_standin/wdb_seed.hpp"

namespace {

bool Number(std::string_view text, int64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string_view agents, time_text;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--dir") dir = argv[i + 1];
    if (name == "--agents") agents = argv[i + 1];
    if (name == "--time") time_text = argv[i + 1];
  }
  const size_t dash = agents.find('-');
  int64_t first = 0, last = 0, time = 0;
  if (argc != 7 || dir.empty() || dash == std::string_view::npos ||
      !Number(agents.substr(0, dash), first) || !Number(agents.substr(dash + 1), last) ||
      !Number(time_text, time)) {
    std::fprintf(stderr, "usage: vt-wdb-seed --dir DBDIR --agents FIRST-LAST --time T\n");
    return 2;
  }
  if (auto seeded = testbed::SeedFleetAgents(dir, first, last, time); !seeded) {
    std::fprintf(stderr, "vt-wdb-seed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  return 0;
}
