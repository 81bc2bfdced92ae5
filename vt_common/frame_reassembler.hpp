// FrameReassembler: rebuilds whole messages from the chunks that one
// receiving loop reads from one connection (at most 8192 bytes each).
//
// Every chunk is judged as a whole, by two patterns:
//   frame start   ([0-9]+)\s*:\s*([a-zA-Z0-9+\/=]+)   found anywhere
//   continuation  ^([a-zA-Z0-9+\/=]+)$                 the whole chunk
// A chunk holding a frame start begins a new message: the expected length
// E is the chunk with every frame-start match replaced by its digits, read
// as a decimal integer (so anything around the match makes it unreadable),
// and the pending text B is the chunk with every match replaced by its
// Base64 part. A message still pending is dropped first (dropped_pending).
// A continuation chunk is appended to B. When B holds exactly E characters
// the message is complete; more than E is an overflow.
//
// The sender writes each frame with one write call and a TLS read returns
// bytes of one record at most, so a chunk never joins two frames.
//
// Bound: an announced length above kMaxFrameLength is refused like an
// unreadable one, so a peer can never make one connection hold more than
// that much text. The pending text's buffer grows with the text that
// arrives (doubling, capped at the announced length), so announcing much
// and sending little costs only what was sent. The largest legitimate
// message is the master's whole agent-keys list in one encrypted item; its
// text grows about 2.4 times
// through the item's two Base64 layers and the frame's, and 64 MiB leaves
// room for a keys file of about 25 MiB (hundreds of thousands of agents).
//
// The common chunk shapes (digits ':' Base64, or Base64 only) are
// recognised by one table scan; any other chunk goes through RE2 with the
// patterns above. Both give the same results.
//
// Not thread-safe: one instance per connection, driven by its receiving
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt_common {

inline constexpr int64_t kMaxFrameLength = int64_t{64} << 20;  // Base64 characters

enum class FeedStatus : uint8_t {
  kPartial,             // more chunks are needed
  kComplete,            // `message` holds the whole Base64 text
  kBadLength,           // announced length unreadable or above kMaxFrameLength
  kOrphanContinuation,  // Base64 chunk with no message pending
  kInvalidData,         // neither a frame start nor a continuation
  kOverflow,            // more text than announced
};

struct FeedOutcome {
  FeedStatus status = FeedStatus::kPartial;
  // A frame start arrived while a message was pending; that message was
  // dropped. Set together with any status.
  bool dropped_pending = false;
  // kComplete only. Points into the chunk passed to Feed or into the
  // reassembler; valid until the next Feed and while the chunk lives.
  std::string_view message;

  // The failure kinds end the receiving loop.
  [[nodiscard]] bool StopsReceiving() const { return status >= FeedStatus::kBadLength; }
};

class FrameReassembler {
 public:
  FrameReassembler() = default;
  FrameReassembler(FrameReassembler&&) = default;
  FrameReassembler& operator=(FrameReassembler&&) = default;

  // Takes one chunk. An empty chunk carries no data and changes nothing.
  // After a failure the state is empty, as after construction.
  [[nodiscard]] FeedOutcome Feed(std::string_view chunk);

  // True while a message is incomplete.
  [[nodiscard]] bool pending() const { return pending_; }

  // A reassembler that judges every chunk with the RE2 patterns only.
  [[nodiscard]] static FrameReassembler RegexOnlyForTest();
  // Bytes the pending-text buffer holds room for.
  [[nodiscard]] size_t BufferCapacityForTest() const { return buffer_.capacity(); }

 private:
  [[nodiscard]] FeedOutcome Fail(FeedStatus status, FeedOutcome out);
  void DropPending(FeedOutcome& out);
  // `text` is B; it may be the chunk or buffer_ itself.
  [[nodiscard]] FeedOutcome BeginMessage(std::string_view length_text, std::string_view text,
                                         FeedOutcome out);
  [[nodiscard]] FeedOutcome Continue(std::string_view chunk, FeedOutcome out);
  [[nodiscard]] FeedOutcome CheckLength(FeedOutcome out);
  // Appends to buffer_, growing it by the rule in the contract above.
  void Append(std::string_view text);
  [[nodiscard]] FeedOutcome FeedWithRegex(std::string_view chunk, FeedOutcome out);
  void Clear();

  bool regex_only_ = false;
  bool pending_ = false;
  int64_t expected_ = 0;
  std::string buffer_;  // B while pending; the last complete message until the next Feed
};

// Reads `text` as a decimal integer: an optional sign, then digits only,
// within 64 bits. Exposed for tests.
[[nodiscard]] bool ParseFrameLength(std::string_view text, int64_t* value);

}  // namespace vt_common
