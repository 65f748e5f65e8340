// The frame reader without a socket: frame sequences fed in every way a stream can
// cut them must give the same messages, and every frame a server may not send is a
// clear error.

#include "common/transport/ws_frames.hpp"
#include "tests/support/ws_test_server.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvx {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  return test::server_frame(opcode, payload, fin);
}

template <class... V>
bytes concat(const V&... parts) {
  bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

struct seen {
  ws_event::kind what;
  std::string payload;
  bool operator==(const seen&) const = default;
};

struct outcome {
  std::vector<seen> events;
  std::string error;  // empty when the input ran out without one
};

// Feeds `input` in pieces of the sizes `cuts` gives in turn (the last repeating),
// collecting every event until the input is used up or an error comes.
outcome feed(const bytes& input, const std::vector<std::size_t>& cuts, std::size_t read_size = 64,
             std::size_t max_message = 1 << 20, std::size_t max_frame = 16 << 20) {
  ws_frame_reader reader(max_message, read_size, max_frame);
  outcome out;
  std::size_t pos = 0, turn = 0;
  for (;;) {
    // What holds_data_frame promises: a message without another read.
    const bool whole = reader.holds_data_frame();
    auto ev = reader.next();
    if (whole) {
      EXPECT_TRUE(ev && (ev->what == ws_event::kind::binary || ev->what == ws_event::kind::text));
    }
    if (!ev) {
      out.error = ev.error().message();
      // Once failed, always failed.
      auto again = reader.next();
      EXPECT_FALSE(again);
      return out;
    }
    if (ev->what != ws_event::kind::need_more) {
      out.events.push_back({ev->what, std::string(ev->payload.begin(), ev->payload.end())});
      continue;
    }
    if (pos == input.size()) return out;
    const auto room = reader.prepare();
    EXPECT_FALSE(room.empty());
    const std::size_t piece = cuts[std::min(turn++, cuts.size() - 1)];
    const std::size_t n = std::min({room.size(), piece, input.size() - pos});
    std::memcpy(room.data(), input.data() + pos, n);
    reader.commit(n);
    pos += n;
  }
}

// Every way worth trying to cut `input`: whole, byte by byte, at each single point,
// and in pieces of a few odd sizes.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
  std::vector<std::vector<std::size_t>> all{{size + 1}, {1}, {3}, {7}, {13, 1}, {1000}};
  for (std::size_t k = 1; k < size && k < 400; ++k) all.push_back({k, size});
  return all;
}

using kind = ws_event::kind;

TEST(WsFrameReader, EveryCuttingGivesTheSameMessages) {
  const std::string mid(300, 'm');      // the 16-bit length form
  const std::string big(70000, 'b');    // the 64-bit length form, over the read size
  struct row {
    std::string name;
    bytes input;
    std::vector<seen> expect;
  };
  const std::vector<row> rows = {
      {"one binary", frame(2, "abc"), {{kind::binary, "abc"}}},
      {"two binaries", concat(frame(2, "one"), frame(2, "two")), {{kind::binary, "one"}, {kind::binary, "two"}}},
      {"empty binary", frame(2, ""), {{kind::binary, ""}}},
      {"fragments", concat(frame(2, "ab", false), frame(0, "cd", false), frame(0, "e")),
       {{kind::binary, "abcde"}}},
      {"ping inside fragments", concat(frame(2, "ab", false), frame(9, "p"), frame(0, "cd")),
       {{kind::ping, "p"}, {kind::binary, "abcd"}}},
      {"fragments then a whole one", concat(frame(2, "x", false), frame(0, "y"), frame(2, "z")),
       {{kind::binary, "xy"}, {kind::binary, "z"}}},
      {"lengths", concat(frame(2, mid), frame(2, big), frame(2, "s")),
       {{kind::binary, mid}, {kind::binary, big}, {kind::binary, "s"}}},
      {"controls", concat(frame(10, "pong"), frame(9, ""), frame(8, "\x03\xe8" "bye")),
       {{kind::pong, "pong"}, {kind::ping, ""}, {kind::close, "\x03\xe8" "bye"}}},
      {"empty close", frame(8, ""), {{kind::close, ""}}},
      {"text", frame(1, "hi"), {{kind::text, "hi"}}},
      {"fragmented text", concat(frame(1, "h", false), frame(0, "i")), {{kind::text, "hi"}}},
  };
  for (const auto& r : rows) {
    for (const auto& cuts : cuttings(r.input.size())) {
      // The big row byte by byte is 70 000 rounds: enough with a few cuttings.
      if (r.input.size() > 10000 && cuts.front() < 7 && cuts.size() == 1) continue;
      const auto got = feed(r.input, cuts);
      ASSERT_EQ(got.error, "") << r.name << " cut " << cuts.front();
      ASSERT_EQ(got.events, r.expect) << r.name << " cut " << cuts.front();
    }
  }
}

TEST(WsFrameReader, ForbiddenFramesAreErrors) {
  const bytes masked{0x82, 0x81, 1, 2, 3, 4, 'x'};
  const bytes long_length{0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 1};  // 1 MiB + 1
  struct row {
    std::string name;
    bytes input;
    std::string error;
    std::size_t events_before = 0;
  };
  const std::vector<row> rows = {
      {"masked", masked, "the server sent a masked frame"},
      {"reserved bit 1", {0xC2, 0x00}, "reserved bits set in a frame"},
      {"reserved bit 3", {0x92, 0x00}, "reserved bits set in a frame"},
      {"opcode 3", {0x83, 0x00}, "unknown opcode 3"},
      {"opcode 11", {0x8B, 0x00}, "unknown opcode 11"},
      {"fragmented ping", {0x09, 0x00}, "fragmented control frame"},
      {"long ping", concat(bytes{0x89, 126, 0, 126}, bytes(126, 'p')), "control frame longer than 125 bytes"},
      {"lone continuation", frame(0, "x"), "continuation frame outside a message"},
      {"message inside a message", concat(frame(2, "a", false), frame(2, "b")),
       "new message inside a fragmented message"},
      {"oversize frame", long_length, "message longer than 1048576 bytes"},
      {"oversize fragments",
       concat(frame(2, std::string(700000, 'a'), false), frame(0, std::string(400000, 'b'))),
       "message longer than 1048576 bytes"},
      {"16-bit length under 126", {0x82, 126, 0, 5, 1, 2, 3, 4, 5}, "frame length not in its shortest form"},
      {"64-bit length under 65536", {0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5}, "frame length not in its shortest form"},
      {"64-bit length with the top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, "message longer than 1048576 bytes"},
      {"close of one byte", frame(8, "\x03"), "bad close payload"},
      {"close code 1005", frame(8, "\x03\xed"), "bad close payload"},
      {"close code 999", frame(8, "\x03\xe7"), "bad close payload"},
      {"close code 2000", frame(8, "\x07\xd0"), "bad close payload"},
      {"close reason not UTF-8", frame(8, "\x03\xe8\xc0\xaf"), "bad close payload"},
      {"close reason a surrogate", frame(8, "\x03\xe8\xed\xa0\x80"), "bad close payload"},
      {"after a good frame", concat(frame(2, "ok"), bytes{0x83, 0x00}), "unknown opcode 3", 1},
  };
  for (const auto& r : rows) {
    for (const auto& cuts : std::vector<std::vector<std::size_t>>{{r.input.size() + 1}, {1}, {5}}) {
      const auto got = feed(r.input, cuts);
      EXPECT_EQ(got.error, r.error) << r.name << " cut " << cuts.front();
      EXPECT_EQ(got.events.size(), r.events_before) << r.name;
    }
  }
  // Codes a server may send: the registered ones and the private range.
  for (const char* code : {"\x03\xe8", "\x03\xf3", "\x0f\xa0", "\x13\x87"}) {
    const auto got = feed(frame(8, std::string(code, 2) + "\xc3\xa9t\xc3\xa9"), {100});
    EXPECT_EQ(got.error, "") << int(std::uint8_t(code[0])) << "," << int(std::uint8_t(code[1]));
  }
}

// A frame may hold less than a message: a message over the frame limit arrives in
// several frames, while a single frame over it is refused from its header.
TEST(WsFrameReader, FramesOverTheFrameLimitAreErrorsWhileMessagesMaySpanFrames) {
  const std::string eight(8, 'e');
  struct row {
    std::string name;
    bytes input;
    std::string error;
    std::vector<seen> expect;
  };
  const std::vector<row> rows = {
      {"a frame at the limit", frame(2, eight), "", {{kind::binary, eight}}},
      {"three frames at the limit", concat(frame(2, eight, false), frame(0, eight, false), frame(0, eight)), "",
       {{kind::binary, eight + eight + eight}}},
      {"a frame one byte over", frame(2, eight + "!"), "frame longer than 8 bytes", {}},
      {"a continuation one byte over", concat(frame(2, eight, false), frame(0, eight + "!")),
       "frame longer than 8 bytes", {}},
      {"the message limit first", frame(2, std::string(33, 'm')), "message longer than 32 bytes", {}},
  };
  for (const auto& r : rows) {
    for (const auto& cuts : std::vector<std::vector<std::size_t>>{{r.input.size() + 1}, {1}, {5}}) {
      const auto got = feed(r.input, cuts, 64, 32, 8);
      EXPECT_EQ(got.error, r.error) << r.name << " cut " << cuts.front();
      EXPECT_EQ(got.events, r.expect) << r.name << " cut " << cuts.front();
    }
  }
}

// The reader tells when the next message is held whole, so a caller can take it
// before telling anyone; anything that may need a read, or is not a message, is not.
TEST(WsFrameReader, KnowsWhenAWholeMessageIsHeld) {
  struct row {
    std::string name;
    bytes input;
    std::size_t held;  // bytes of it in the reader
    bool whole;
  };
  const auto two = concat(frame(2, "one"), frame(2, "two"));
  const auto mid = frame(2, std::string(300, 'm'));
  const std::vector<row> rows = {
      {"two binaries", two, two.size(), true},
      {"a text", frame(1, "hi"), 4, true},
      {"the 16-bit length form", mid, mid.size(), true},
      {"all but a byte", mid, mid.size() - 1, false},
      {"half a header", mid, 3, false},
      {"nothing", {}, 0, false},
      {"a ping", frame(9, "p"), 3, false},
      {"a close", frame(8, ""), 2, false},
      {"a first fragment", frame(2, "ab", false), 4, false},
      {"a masked frame", {0x82, 0x81, 1, 2, 3, 4, 'x'}, 7, false},
      {"reserved bits", {0xC2, 0x00}, 2, false},
      {"a length not in its shortest form", {0x82, 126, 0, 5, 1, 2, 3, 4, 5}, 9, false},
  };
  for (const auto& r : rows) {
    ws_frame_reader reader(1 << 20, 1024);
    const auto room = reader.prepare();
    if (r.held > 0) std::memcpy(room.data(), r.input.data(), r.held);
    reader.commit(r.held);
    EXPECT_EQ(reader.holds_data_frame(), r.whole) << r.name;
  }
  // Taken one by one: true while a message is left, then false.
  ws_frame_reader reader(1 << 20, 1024);
  const auto room = reader.prepare();
  std::memcpy(room.data(), two.data(), two.size());
  reader.commit(two.size());
  std::vector<bool> seen_whole;
  for (;;) {
    seen_whole.push_back(reader.holds_data_frame());
    auto ev = reader.next();
    ASSERT_TRUE(ev);
    if (ev->what == kind::need_more) break;
  }
  EXPECT_EQ(seen_whole, (std::vector<bool>{true, true, false}));
  // Inside a fragmented message even a whole final fragment is not a message by
  // itself.
  ws_frame_reader frag(1 << 20, 1024);
  const auto parts = concat(frame(2, "a", false), frame(0, "b"));
  const auto at = frag.prepare();
  std::memcpy(at.data(), parts.data(), 3);
  frag.commit(3);
  ASSERT_TRUE(frag.next());  // need_more: the first fragment is taken in
  const auto rest = frag.prepare();
  std::memcpy(rest.data(), parts.data() + 3, parts.size() - 3);
  frag.commit(parts.size() - 3);
  EXPECT_FALSE(frag.holds_data_frame());
}

// A large frame grows the buffer to hold it whole; once it is gone the buffer
// returns to its ordinary size, the bytes behind it kept.
TEST(WsFrameReader, ABigFrameDoesNotKeepItsBuffer) {
  ws_frame_reader reader(64 << 20, 1024);
  const auto input = concat(frame(2, std::string(1 << 20, 'b')), frame(2, "tail"));
  std::size_t pos = 0;
  std::vector<std::size_t> sizes;
  while (sizes.size() < 2) {
    auto ev = reader.next();
    ASSERT_TRUE(ev);
    if (ev->what == kind::binary) {
      sizes.push_back(ev->payload.size());
      continue;
    }
    ASSERT_LT(pos, input.size());
    const auto room = reader.prepare();
    const std::size_t n = std::min(room.size(), input.size() - pos);
    std::memcpy(room.data(), input.data() + pos, n);
    reader.commit(n);
    pos += n;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1 << 20, 4}));
  (void)reader.prepare();
  EXPECT_EQ(reader.capacity(), 1024u);
}

}  // namespace
}  // namespace qvx
