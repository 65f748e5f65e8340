/*
 * Parses the frames a server sends out of a buffer the caller fills: prepare() gives room, the
 * read fills it, commit() records the bytes, then next() is called until it reports need_more.
 * next() checks each header at begin_, returns control frames and unfragmented data frames as
 * spans into the buffer, and gathers fragments into message_. The buffer grows to fit a frame once
 * its header gives the size, and shrinks back after. The first protocol error is kept in failed_
 * and returned on every later call.
 */
#include "common/transport/ws_frames.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qvx {

namespace {

constexpr std::size_t control_max = 125;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Accepts 1000 to 1015 except 1004, 1005, 1006 and 1015, and anything from 3000 up: 1001 passes,
// 2000 and 999 fail, 4000 passes.
bool valid_close_code(unsigned code) {
  if (code < 1000) return false;
  if (code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;  // never on the wire
  return code < 1016 || code > 2999;
}

struct frame_size {
  std::size_t header;  // bytes of the frame's header
  std::uint64_t len;   // of its payload
  bool shortest;       // the length in its shortest form, as the protocol demands
};

// The size of the frame whose header begins at `h`, of which `held` (at least two)
// bytes are in: none while the header is not all there.
std::optional<frame_size> read_frame_size(const std::uint8_t* h, std::size_t held) noexcept {
  // 126 means a 16-bit length follows, 127 a 64-bit one: h[1] = 0x7E with h[2..3] = 01 00 gives
  // header 4 and len 256.
  const std::uint8_t len7 = h[1] & 0x7F;
  const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (held < header) return std::nullopt;
  if (len7 == 126) {
    const std::uint64_t len = (std::uint64_t{h[2]} << 8) | h[3];
    // The 16-bit form is only allowed for 126 and up, so len 100 written this way yields shortest
    // false and next() fails.
    return frame_size{header, len, len >= 126};
  }
  if (len7 == 127) {
    std::uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    return frame_size{header, len, len >= 65536};
  }
  return frame_size{header, len7, true};
}

}  // namespace

ws_frame_reader::ws_frame_reader(std::size_t max_message, std::size_t read_size, std::size_t max_frame)
    : max_message_(max_message), read_size_(std::max<std::size_t>(read_size, 16)), max_frame_(max_frame) {}

void ws_frame_reader::reallocate(std::size_t size) {
  const std::size_t held = end_ - begin_;
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (held) std::memcpy(fresh.get(), buf_.get() + begin_, held);
  buf_ = std::move(fresh);
  cap_ = size;
  begin_ = 0;
  end_ = held;
}

std::span<std::uint8_t> ws_frame_reader::prepare() {
  const std::size_t held = end_ - begin_;
  // Room the frame under way needs whole, or one ordinary read.
  const std::size_t want = std::max(read_size_, frame_total_);
  // Nothing held: both indices go back to 0, so the room starts at the front without a move.
  if (held == 0) begin_ = end_ = 0;
  // Example: after a 1 MiB frame is consumed, frame_total_ is 0 and want falls to read_size_, so
  // the buffer drops back to read_size_.
  if (cap_ > read_size_ && want <= read_size_ && held <= read_size_) {
    // A large frame has gone: its buffer does not stay resident.
    reallocate(read_size_);
  } else if (cap_ < want) {
    // frame_total_ is known from the header, so the whole frame gets room at once rather than
    // growing read by read.
    reallocate(want);
  } else if (begin_ > 0 && (cap_ - begin_ < want || cap_ - end_ < read_size_ / 4)) {
    // The unfinished frame moves to the front, at most once per few reads.
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  return {buf_.get() + end_, cap_ - end_};
}

result<ws_event> ws_frame_reader::fail(std::string text) {
  failed_ = text;
  return error(std::move(text));
}

bool ws_frame_reader::holds_data_frame() const noexcept {
  // Mid fragmented message, next() would need further frames, so this reports false.
  if (failed_ || in_message_) return false;
  const std::size_t held = end_ - begin_;
  if (held < 2) return false;
  const std::uint8_t* h = buf_.get() + begin_;
  const std::uint8_t opcode = h[0] & 0x0F;
  // FIN, no reserved bits, binary or text; unmasked.
  if ((h[0] & 0xF0) != 0x80 || (opcode != 0x1 && opcode != 0x2) || (h[1] & 0x80) != 0) return false;
  const auto size = read_frame_size(h, held);
  return size && size->shortest && size->len <= max_message_ && size->len <= max_frame_ &&
         size->len <= held - size->header;
}

result<ws_event> ws_frame_reader::next() {
  if (failed_) return error(*failed_);
  // The assembled message_ handed out by the last call stays valid until here; clearing it earlier
  // would free that payload.
  if (release_message_) {
    release_message_ = false;
    message_.clear();
    if (message_.capacity() > read_size_) message_.shrink_to_fit();
  }
  for (;;) {
    const std::size_t held = end_ - begin_;
    if (held < 2) return ws_event{};
    const std::uint8_t* h = buf_.get() + begin_;
    const bool fin = (h[0] & 0x80) != 0;
    const std::uint8_t opcode = h[0] & 0x0F;
    const bool masked = (h[1] & 0x80) != 0;
    const std::uint8_t len7 = h[1] & 0x7F;
    // These checks need only the first two bytes, so bad frames fail before their length is even
    // read.
    if ((h[0] & 0x70) != 0) return fail("reserved bits set in a frame");
    if (masked) return fail("the server sent a masked frame");
    const bool control = (opcode & 0x8) != 0;
    if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA)
      return fail(fmt::format("unknown opcode {}", opcode));
    if (control && !fin) return fail("fragmented control frame");
    if (control && len7 > control_max) return fail("control frame longer than 125 bytes");
    if (opcode == 0x0 && !in_message_) return fail("continuation frame outside a message");
    if (!control && opcode != 0x0 && in_message_) return fail("new message inside a fragmented message");

    const auto size = read_frame_size(h, held);
    if (!size) return ws_event{};
    if (!size->shortest) return fail("frame length not in its shortest form");
    const std::size_t header = size->header;
    const std::uint64_t len = size->len;
    // Only a continuation adds to the bytes already gathered; a new message starts from zero.
    const std::uint64_t so_far = opcode == 0x0 ? message_.size() : 0;
    // Testing len alone first keeps so_far + len from wrapping with a 64-bit length near its
    // maximum.
    if (len > max_message_ || so_far + len > max_message_)
      return fail(fmt::format("message longer than {} bytes", max_message_));
    // Refused from its header, before its payload takes any room.
    if (len > max_frame_) return fail(fmt::format("frame longer than {} bytes", max_frame_));
    frame_total_ = header + static_cast<std::size_t>(len);
    if (held < frame_total_) return ws_event{};

    const std::span<const std::uint8_t> payload(h + header, static_cast<std::size_t>(len));
    // begin_ moves past the frame now; the payload span still points into buf_ and dies at the
    // next prepare().
    begin_ += frame_total_;
    frame_total_ = 0;
    switch (opcode) {
      case 0x8:
        // A close payload is empty or at least a 2-byte code followed by a UTF-8 reason.
        if (payload.size() == 1) return fail("bad close payload");
        if (payload.size() >= 2) {
          const unsigned code = (unsigned{payload[0]} << 8) | payload[1];
          if (!valid_close_code(code) || !valid_utf8(as_text(payload.subspan(2)))) return fail("bad close payload");
        }
        return ws_event{ws_event::kind::close, payload};
      case 0x9: return ws_event{ws_event::kind::ping, payload};
      case 0xA: return ws_event{ws_event::kind::pong, payload};
      default: break;
    }
    const auto kind = opcode == 0x1 ? ws_event::kind::text : ws_event::kind::binary;
    if (opcode != 0x0 && fin) return ws_event{kind, payload};  // the common case: no copy
    // A first fragment is copied because later reads may move or shrink buf_ before the last
    // fragment arrives; the loop goes on so control frames in between are still returned.
    if (opcode != 0x0) {
      message_kind_ = kind;
      message_.assign(payload.begin(), payload.end());
      in_message_ = true;
      continue;
    }
    message_.insert(message_.end(), payload.begin(), payload.end());
    if (!fin) continue;
    in_message_ = false;
    release_message_ = true;
    // The span points into message_, which is cleared at the start of the next call.
    return ws_event{message_kind_, message_};
  }
}

}  // namespace qvx
