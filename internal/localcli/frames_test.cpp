#include "localcli/frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

namespace tarnvelle::localcli {
namespace {

TEST(Frames, RequestLines) {
  struct Case {
    const char* line;
    bool ok;
    int64_t id;
    const char* method;
    const char* why;
  };
  const Case cases[] = {
      {R"({"id":3,"method":"status","params":{"a":1}})", true, 3, "status", "full request"},
      {R"({"method":"status"})", true, 0, "status", "id and params may be absent"},
      {R"({"id":null,"method":"m","params":null,"extra":[1]})", true, 0, "m", "nulls, unknown key"},
      {"null", true, 0, "", "null is an empty request"},
      {R"({"id":-2,"method":"m"})", true, -2, "m", "negative ids are integers too"},
      {"", false, 0, "", "empty line"},
      {"[1,2]", false, 0, "", "not an object"},
      {R"({"id":1.5,"method":"m"})", false, 0, "", "fractional id"},
      {R"({"id":"1","method":"m"})", false, 0, "", "text id"},
      {R"({"id":18446744073709551615,"method":"m"})", false, 0, "", "id beyond 64 bits signed"},
      {R"({"method":7})", false, 0, "", "method not text"},
      {R"({"method":"m","params":[1]})", false, 0, "", "params not an object"},
      {R"({"method":"m"} {})", false, 0, "", "trailing value"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.why << ": " << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_TRUE(r.error().text().starts_with("json: ")) << c.why << ": " << r.error().text();
      continue;
    }
    EXPECT_EQ(r->id, c.id) << c.why;
    EXPECT_EQ(r->method, c.method) << c.why;
    EXPECT_TRUE(r->params.is_object()) << c.why;
  }
}

TEST(Frames, NumbersArriveAsDoubles) {
  auto r =
      ParseRequest(R"({"method":"m","params":{"n":5,"l":[1,{"x":2}],"big":18446744073709551615}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->params["n"].is_number_float());
  EXPECT_TRUE(r->params["l"][0].is_number_float());
  EXPECT_TRUE(r->params["l"][1]["x"].is_number_float());
  EXPECT_DOUBLE_EQ(r->params["big"].get<double>(), 18446744073709551615.0);

  auto rep = ParseResponse(R"({"id":7,"result":{"count":3},"error":""})");
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->id, 7);
  EXPECT_TRUE(rep->result["count"].is_number_float());
}

TEST(Frames, ReplyLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {R"({"id":1,"result":null,"error":"boom"})", true, "failure reply"},
      {R"({"result":{},"other":1})", true, "unknown keys and missing id"},
      {R"({"id":1,"result":[1]})", false, "result not an object"},
      {R"({"id":1,"error":5})", false, "error not text"},
      {R"({"id":"x"})", false, "id not an integer"},
      {"not json", false, "not JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseResponse(c.line).has_value(), c.ok) << c.why;
  }
}

TEST(Frames, EncodedForms) {
  LocalResponse ok{4, Json{{"z", 1}, {"a", "<&>"}}, ""};
  EXPECT_EQ(*EncodeResponse(ok), "{\"id\":4,\"result\":{\"a\":\"<&>\",\"z\":1},\"error\":\"\"}\n");
  LocalResponse bad{0, Json(), "local: пустой method"};
  EXPECT_EQ(*EncodeResponse(bad),
            "{\"id\":0,\"result\":null,\"error\":\"local: пустой method\"}\n");
  EXPECT_EQ(*EncodeEvent("heartbeat", Json::object()), "{\"data\":{},\"event\":\"heartbeat\"}\n");
  EXPECT_EQ(*EncodeEvent("cluster.up", Json()), "{\"data\":null,\"event\":\"cluster.up\"}\n");
  EXPECT_EQ(*EncodeRequest(1, "status", Json()),
            "{\"id\":1,\"method\":\"status\",\"params\":null}\n");
  // Bytes that are not UTF-8 still give a frame that every decoder reads.
  auto odd = EncodeResponse({1, Json(), std::string("bad \xff byte")});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(ParseResponse(odd->substr(0, odd->size() - 1)));
}

// A result that passed through a reader (numbers as doubles) is written with its whole numbers as
// integers again: 3, not 3.0; fractions and numbers beyond 64 bits stay as they are.
TEST(Frames, WholeNumbersAreWrittenAsIntegers) {
  auto rep = ParseResponse(
      R"({"id":1,"result":{"voters":3,"l":[0,-2,{"x":1e3}],"rtt":0.25,"big":1e300},"error":""})");
  ASSERT_TRUE(rep) << rep.error().text();
  ASSERT_TRUE(rep->result["voters"].is_number_float());
  EXPECT_EQ(*EncodeResponse({1, rep->result, ""}),
            "{\"id\":1,\"result\":{\"big\":1e+300,\"l\":[0,-2,{\"x\":1000}],\"rtt\":0.25,"
            "\"voters\":3},\"error\":\"\"}\n");
}

TEST(Frames, NonFiniteNumbersDoNotEncode) {
  const double values[] = {NAN, INFINITY, -INFINITY};
  const char* texts[] = {"json: unsupported value: NaN", "json: unsupported value: +Inf",
                         "json: unsupported value: -Inf"};
  for (int i = 0; i < 3; ++i) {
    auto r = EncodeResponse({1, Json{{"deep", Json::array({1, Json{{"v", values[i]}}})}}, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), texts[i]);
  }
}

TEST(Frames, ReadLineKeepsTheRestAndEndsAtEof) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Conn conn(sv[0], "pair");
  // A line longer than one read piece, then two lines in one write, then an unterminated rest.
  std::string longline(150, 'x');
  std::string data = longline + "\nA\nB\nrest";
  ASSERT_EQ(::write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(sv[1]);
  std::string buf;
  const char* want[] = {longline.c_str(), "A", "B"};
  for (const char* w : want) {
    auto l = ReadLine(conn, buf);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->text, w);
    EXPECT_FALSE(l->eof);
  }
  auto l = ReadLine(conn, buf);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "rest");
  EXPECT_TRUE(l->eof);
  EXPECT_TRUE(buf.empty());
  l = ReadLine(conn, buf);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->eof && l->text.empty());
}

TEST(Frames, NestingDeeperThanTheLimitIsRefusedBeforeDecoding) {
  auto nested = [](int depth, const std::string& inner = "") {
    return R"({"method":"m","params":{"x":)" + std::string(depth - 2, '[') + inner +
           std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(ParseRequest(nested(64)));
  for (int depth : {65, 80000}) {
    auto r = ParseRequest(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().text(), "json: вложенность глубже 64 уровней");
  }
  // Brackets inside texts, escaped quotes included, are not nesting.
  auto text =
      ParseRequest(nested(60, R"("\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[")"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(ParseResponse(R"({"result":)" + std::string(100, '[') + "}"));
}

TEST(Frames, ReadLineRefusesLinesOverItsLimit) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Conn conn(sv[0], "pair");
  const std::string fits(1000, 'a');
  const std::string data = fits + "\n" + std::string(1001, 'b') + "\n";
  ASSERT_EQ(::write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::string buf;
  auto l = ReadLine(conn, buf, 1000);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, fits);
  l = ReadLine(conn, buf, 1000);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "local: строка длиннее 1000 байт");
  ::close(sv[1]);
}

TEST(Frames, ReadLineDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Conn conn(sv[0], "pair");
  conn.SetReadDeadline(Conn::Clock::now() + std::chrono::milliseconds(50));
  std::string buf;
  auto l = ReadLine(conn, buf);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "local: read: read unix pair: i/o timeout");
  EXPECT_TRUE(l.error().IsDeadline());
  ::close(sv[1]);
}

}  // namespace
}  // namespace tarnvelle::localcli
