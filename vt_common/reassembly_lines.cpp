/*
 * Picks the receiving side's fixed text for a reassembler outcome and logs it, so one
 * implementation serves every set of lines.
 */
#include "vt_common/reassembly_lines.hpp"

namespace vt_common {

std::string_view ReassemblyLineFor(const ReassemblyLines& lines, FeedStatus status) {
  switch (status) {
    case FeedStatus::kBadLength:
      return lines.bad_length;
    case FeedStatus::kOrphanContinuation:
      return lines.orphan;
    case FeedStatus::kInvalidData:
      return lines.invalid;
    case FeedStatus::kOverflow:
      return lines.overflow;
    // Listed without a default label, so a compiler can warn when a new FeedStatus has no case
    // here.
    case FeedStatus::kPartial:
    case FeedStatus::kComplete:
      break;
  }
  return {};
}

void LogReassemblyOutcome(const ReassemblyLines& lines, const FeedOutcome& outcome,
                          const toolchains::LogFn& log) {
  if (outcome.dropped_pending) log(0, lines.new_message);
  if (const std::string_view line = ReassemblyLineFor(lines, outcome.status); !line.empty()) {
    log(0, line);
  }
}

}  // namespace vt_common
