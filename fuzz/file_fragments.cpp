// The assembly of fragmented files from a peer's numbers. The first byte
// chooses the form (bit 0: shared configuration or integrity list); the
// rest is chunked (fuzz_input.hpp), each chunk one fragment:
//   byte 0: which of two owners the fragment names (a change restarts);
//   then "total\nnumber\n" and the data.
// Whatever arrives, the missing numbers stay below the total and within
// the limit asked, and a complete content stays within the file bound.
// The rest of the input is then sent as a well-behaved peer sends a file
// (split by the writer, last fragment first, the first one twice): it must
// come out whole.
#include "vt_common/file_fragments.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"

namespace vc = vt_common;

namespace {

void CheckState(const vc::TVTFragmentAssembly& assembly) {
  auto total = vc::ParseCanonicalNumber(assembly.Meta().Total);
  const auto missing = assembly.Missing(4);
  if (missing.size() > 4) __builtin_trap();
  for (uint64_t n : missing) {
    if (!total || n >= *total) __builtin_trap();
  }
  if (assembly.Complete() &&
      (!missing.empty() || assembly.Join().size() > vt_constants::VT_MAX_FRAGMENTED_FILE_BYTES)) {
    __builtin_trap();
  }
}

void HostileFragments(const vc::TVTFragmentForm& form, std::string_view input) {
  vc::TVTFragmentAssembly assembly(form);
  const auto now = vc::TVTFragmentClock::now();
  for (std::string_view chunk : vt_fuzz::Chunks(input, 8192)) {
    if (chunk.empty()) continue;
    const std::string owner = (chunk[0] & 1) ? "root" : "tevra";
    chunk.remove_prefix(1);
    const size_t a = chunk.find('\n');
    const size_t b = a == std::string_view::npos ? a : chunk.find('\n', a + 1);
    if (b == std::string_view::npos) continue;
    const vc::TVTFragmentMeta meta{std::string(chunk.substr(0, a)), "0640", owner, "tevra"};
    (void)assembly.Add(meta, chunk.substr(a + 1, b - a - 1), std::string(chunk.substr(b + 1)), now);
    CheckState(assembly);
  }
}

void WellBehavedPeer(const vc::TVTFragmentForm& form, std::string_view content) {
  const auto pieces = vc::SplitFragments(form, content);
  const vc::TVTFragmentMeta meta{std::to_string(vc::FragmentTotal(form, content.size())), "0640",
                                 "root", "tevra"};
  vc::TVTFragmentAssembly assembly(form);
  const auto now = vc::TVTFragmentClock::now();
  auto add = [&](const vc::TVTFilePiece& piece) {
    if (!assembly.Add(meta, std::to_string(piece.Number), std::string(piece.Data), now)) {
      __builtin_trap();
    }
  };
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) add(*it);
  if (!pieces.empty()) add(pieces.front());
  if (!assembly.Complete() || assembly.Join() != content) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vc::TVTFragmentForm form =
      (data[0] & 1) ? vc::kIntegrityFragments : vc::kSharedConfigFragments;
  const std::string_view rest = vt_fuzz::AsText(data + 1, size - 1);
  HostileFragments(form, rest);
  WellBehavedPeer(form, rest);
  return 0;
}
