/*
 * Checks the datagram codec from both ends. Encoders build bytes, Parse turns them back, and the
 * result is compared as a whole message, so a field filled for the wrong type fails as surely as a
 * missing one. Damaged copies of good datagrams must give exact error texts, and surplus bytes
 * must change nothing. The tests share no state; each builds its own datagrams.
 */
#include "speedtest/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnvelle::speedtest {
namespace {

// Cuts or zero-extends a copy, so the caller's datagram stays intact: a hello cut to 7 bytes loses
// part of its header, while a 16-byte ack grown to 64 gains 48 zeros.
std::vector<uint8_t> resized(std::vector<uint8_t> b, size_t len) {
  b.resize(len, 0);
  return b;
}

TEST(Wire, RoundTripsEveryMessage) {
  // Eight different bytes, so any wrong byte order or offset in the identifier shows up.
  const uint64_t id = 0x0102030405060708;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t len;
    Message want;
  };
  // The buffer must start zeroed, because the two Put calls write only the first 32 bytes. The
  // header goes in once, then the sequence number and time, in the order a sender uses them.
  std::vector<uint8_t> data(1300, 0);
  PutDataHeader(data, id);
  PutDataSeq(data, 42, 1'700'000'000'123'456'789);
  // The lengths are those on the wire. The busy reject has 49 bytes: 17 fixed plus 32 of reason,
  // since each Cyrillic letter takes two bytes in UTF-8. The hello's rate of 4000000000 is above
  // the signed 32-bit limit of 2147483647, so it would turn negative if read as signed.
  const Case cases[] = {
      {"hello",
       EncodeHello({.TestID = id,
                    .DurationMs = 5000,
                    .Size = 1300,
                    .RateBps = 4000000000u,
                    .Direction = DirBoth}),
       HelloLen,
       {.Type = MsgHello,
        .TestID = id,
        .Direction = DirBoth,
        .DurationMs = 5000,
        .Size = 1300,
        .RateBps = 4000000000u}},
      {"ack", EncodeAck(id), AckLen, {.Type = MsgAck, .TestID = id}},
      {"reject busy",
       EncodeReject(id, RejectBusy, "busy: уже идёт замер"),
       49,
       {.Type = MsgReject, .TestID = id, .Code = RejectBusy, .Reason = "busy: уже идёт замер"}},
      {"reject without reason",
       EncodeReject(id, RejectCooldown, ""),
       RejectLen,
       {.Type = MsgReject, .TestID = id, .Code = RejectCooldown}},
      {"data of size 1300",
       data,
       1300,
       {.Type = MsgData, .TestID = id, .Seq = 42, .Ts = 1'700'000'000'123'456'789}},
      {"stop", EncodeStop(MsgStop, id, 991), StopLen, {.Type = MsgStop, .TestID = id, .Sent = 991}},
      {"stop back", EncodeStop(MsgStopBack, id, 0), StopLen, {.Type = MsgStopBack, .TestID = id}},
      {"report",
       EncodeReport({.TestID = id,
                     .Received = 990,
                     .MaxSeq = 1000,
                     .Bytes = 1287000,
                     .StartNs = 10,
                     .EndNs = 20}),
       ReportLen,
       {.Type = MsgReport,
        .TestID = id,
        .Received = 990,
        .Packets = 990,
        .MaxSeq = 1000,
        .Bytes = 1287000,
        .StartNs = 10,
        .EndNs = 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes.size(), c.len);
    auto m = Parse(c.bytes);
    // Must be an ASSERT: the next line dereferences the result, which holds no message after an
    // error.
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, c.want);
  }
  // Every header is "QZSP", version 1, the type, two zero bytes, then the identifier.
  auto ack = EncodeAck(id);
  EXPECT_EQ(std::vector<uint8_t>(ack.begin(), ack.begin() + 8),
            (std::vector<uint8_t>{'Q', 'Z', 'S', 'P', 1, MsgAck, 0, 0}));
  // The identifier fills offsets 8 to 15, highest byte first.
  EXPECT_EQ(ack[8], 0x01);
  EXPECT_EQ(ack[15], 0x08);
  // A report carries its count twice; the data filler stays zero.
  auto rep = EncodeReport({.TestID = id, .Received = 0x1122});
  // The count sits at offset 16 and again at 24, eight bytes each.
  EXPECT_TRUE(std::equal(rep.begin() + 16, rep.begin() + 24, rep.begin() + 24));
  EXPECT_TRUE(std::all_of(data.begin() + 32, data.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Wire, RefusesWhatIsNotOneOfOurDatagrams) {
  const auto hello = EncodeHello({.TestID = 7, .DurationMs = 100, .Size = 64, .Direction = 1});
  auto bad_magic = hello;
  bad_magic[2] = 'X';
  auto v2 = hello;
  v2[4] = 2;
  // Retags an ack, whose magic and version are sound, so that the type byte at offset 5 and the
  // length alone decide the outcome.
  auto type = [&](uint8_t t, size_t len) {
    auto b = resized(EncodeAck(7), len);
    b[5] = t;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* err;
  };
  // Each short body is one byte under its type's minimum, such as 63 for a report of 64. Types 0
  // and 8 border the valid range 1 to 7 and get 64 bytes, enough for any type's fixed part, so the
  // type itself must be what is refused.
  const Case cases[] = {
      {"7 bytes", resized(hello, 7), "speedtest: короткий пакет 7"},
      {"one byte of the magic differs", bad_magic, "speedtest: чужой magic"},
      {"version 2", v2, "speedtest: версия 2 (ожидалась 1)"},
      {"hello of 26 bytes", resized(hello, 26), "speedtest: короткий HELLO"},
      {"ack of 15 bytes", resized(EncodeAck(7), 15), "speedtest: короткий ACK"},
      {"reject of 16 bytes", type(MsgReject, 16), "speedtest: короткий REJECT"},
      {"data of 31 bytes", type(MsgData, 31), "speedtest: короткий DATA"},
      {"stop of 23 bytes", type(MsgStop, 23), "speedtest: короткий тип 5"},
      {"stop back of 23 bytes", type(MsgStopBack, 23), "speedtest: короткий тип 7"},
      {"report of 63 bytes", type(MsgReport, 63), "speedtest: короткий REPORT"},
      {"type 0", type(0, 64), "speedtest: неизвестный тип 0"},
      {"type 8", type(8, 64), "speedtest: неизвестный тип 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.err);
  }
}

TEST(Wire, IgnoresReservedBytesAndTrailingBytes) {
  auto hello = EncodeHello({.TestID = 9, .DurationMs = 1000, .Size = 200, .Direction = DirRX});
  hello[6] = 0xff;
  hello[7] = 0x01;
  // Adds 13 nonzero bytes after the 27 of the hello; zeros could hide a field read from beyond its
  // end.
  hello.resize(40, 0xee);
  auto m = Parse(hello);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->TestID, 9u);
  EXPECT_EQ(m->Direction, DirRX);
  EXPECT_EQ(m->Size, 200);
  // A reject's reason runs to the end of the datagram.
  auto rej = EncodeReject(9, RejectCooldown, "cooldown: повторите через 30с");
  m = Parse(rej);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Reason, "cooldown: повторите через 30с");
}

}  // namespace
}  // namespace tarnvelle::speedtest
