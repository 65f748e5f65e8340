#pragma once
// The server's side of the WebSocket, read without I/O: bytes go into the reader's
// own buffer (one system call fills it with as many frames as the stream holds), and
// complete messages and control frames are parsed out of it. Server frames are
// unmasked; a fragmented message is put together across its frames, with control
// frames allowed in between. Anything the protocol forbids is an error, and the
// connection is unusable afterwards.

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvx {

struct ws_event {
  enum class kind : std::uint8_t { need_more, binary, text, ping, pong, close };
  kind what = kind::need_more;
  // Valid until the next call of prepare() or next().
  std::span<const std::uint8_t> payload;
};

class ws_frame_reader {
 public:
  // `max_message`: the most payload bytes of one message, all its frames together.
  // `read_size`: the room offered to one read (more while a bigger frame comes in).
  // `max_frame`: the most payload bytes of one frame.
  explicit ws_frame_reader(std::size_t max_message, std::size_t read_size = 256 * 1024,
                           std::size_t max_frame = 16 << 20);

  // Room for the next read, never zero-filled. Moves the bytes held, so every
  // payload handed out before is gone.
  std::span<std::uint8_t> prepare();
  // `n` bytes were read into the room that prepare() gave.
  void commit(std::size_t n) noexcept { end_ += n; }

  // The next message or control frame held whole; need_more when the bytes held end
  // inside a frame. Errors: "the server sent a masked frame", "reserved bits set in
  // a frame", "unknown opcode N", "fragmented control frame", "control frame longer
  // than 125 bytes", "continuation frame outside a message", "new message inside a
  // fragmented message", "frame longer than N bytes", "message longer than N bytes", "frame length not in its
  // shortest form", "bad close payload"; once one is returned, every later call
  // returns it again.
  result<ws_event> next();

  // Bytes held of a frame or message not yet complete.
  bool mid_message() const noexcept { return end_ > begin_ || in_message_; }
  // The bytes held begin with a whole unfragmented data frame: the next call of
  // next() hands out a message without any read. (A control frame, a fragment or
  // a frame the checks of next() refuse do not count.)
  bool holds_data_frame() const noexcept;
  std::size_t capacity() const noexcept { return cap_; }

 private:
  result<ws_event> fail(std::string text);
  // A buffer of `size` bytes (not zero-filled) with the bytes held at its front.
  void reallocate(std::size_t size);

  std::size_t max_message_;
  std::size_t read_size_;
  std::size_t max_frame_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::size_t frame_total_ = 0;  // header and payload of the frame at begin_, once known
  // A fragmented message being put together, and its kind (binary or text).
  std::vector<std::uint8_t> message_;
  bool in_message_ = false;
  bool release_message_ = false;
  ws_event::kind message_kind_ = ws_event::kind::binary;
  std::optional<std::string> failed_;
};

}  // namespace qvx
