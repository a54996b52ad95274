// The collector against raw loopback clients: the exact bytes it records and writes, how it
// frames kept-alive requests, its modes and its limits.
#include "collector/Collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Exception.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"
#include "tests/collector/LoopbackClient.h"

namespace {

using namespace collector_test;

// Each test starts a TCollector on loopback, sends it hand-built request bytes through Exchange or
// a TClient, and checks both sides: the answer the client read and what Hits(), Accepted() or the
// log file then hold. Where an answer is due, the test reads it before looking at Hits(), which
// relies on a hit and its status being recorded by then; where none is due, it waits with WaitHits
// or WaitClosed. Log files are read once the collector is destroyed. A new Exchange or TClient is
// a new connection, so Accepted() also shows whether requests shared one.
const std::string kGifHead =
    "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 35\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n";

// "2026-12-21T01:02:03.456Z": each 'd' of the pattern a digit, the rest as it is.
bool IsUtcTime(const std::string& time) {
  // Checks the shape, not the ranges: a month of 99 passes. The fixed width is what lets the
  // parallel test compare two times as plain text.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ";
  // The loop runs over the length of the time and indexes the pattern with it, so the lengths must
  // agree first; a cut-off time would otherwise pass as a prefix.
  if (time.size() != pattern.size()) return false;
  for (size_t i = 0; i < time.size(); ++i) {
    if (pattern[i] == 'd' ? time[i] < '0' || time[i] > '9' : time[i] != pattern[i]) return false;
  }
  return true;
}

// An ASSERT in here returns from this helper only. The calling test goes on with the failure
// recorded, so callers still check the number of hits before they index them.
void ExpectGifAnswer(const std::optional<TAnswer>& a) {
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Head, kGifHead);
  ASSERT_EQ(a->Body.size(), 35u);
  // The length 10 is given because the literal holds zero bytes; without it the string would end
  // before the first of them, after 7 characters.
  EXPECT_EQ(a->Body.substr(0, 10), std::string("GIF89a\x01\x00\x01\x00", 10));
  EXPECT_EQ(a->Body.back(), ';');
}

TEST(CollectorHit, RecordsTheRequestAsSentAndDecodesTheParams) {
  struct TRow {
    const char* Name;
    std::string Target;
    std::vector<std::string> Head;
    std::string Body;
    TParams Params;
    // Only the row with bare LF sets this. The recorded request line and head lines are expected
    // without their line ends in either case.
    const char* LineEnd = "\r\n";
  };
  // One replacement stands for one broken sequence: in "a%C3" the lead byte has nothing after it,
  // and in "\xE9!" the '!' cannot continue the sequence, so it is kept as a character of its own.
  const std::string invalid = "\xEF\xBF\xBD";  // U+FFFD
  auto lengthOf = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size());
  };
  const std::string hit = "v=1&tid=UA-1-1&cid=555&t=event&ec=PC&ea=SysOS&el=6.1&ev=0";
  // The expected params show the order of work: split at '&', then at the first '=', and only then
  // decode, so "k%3D=v%26w" is one pair, "k=" and "v&w". In "%%41" the first percent is followed
  // by "%4", which is not two hex digits, and stays; the scan goes on at the next character and
  // finds "%41", giving "%A".
  const std::vector<TRow> rows = {
      {"ordinary hit",
       "/collect",
       {"Host: 127.0.0.1:5000", "Content-Type: application/x-www-form-urlencoded", lengthOf(hit)},
       hit,
       {{"v", "1"},
        {"tid", "UA-1-1"},
        {"cid", "555"},
        {"t", "event"},
        {"ec", "PC"},
        {"ea", "SysOS"},
        {"el", "6.1"},
        {"ev", "0"}}},
      {"percent escapes in either case",
       "/collect",
       {"Host: h", lengthOf("el=caf%C3%a9&%41b=%7e")},
       "el=caf%C3%a9&%41b=%7e",
       {{"el", "caf\xC3\xA9"}, {"Ab", "~"}}},
      {"plus is a space, %2B a plus",
       "/collect",
       {lengthOf("el=a+b%2Bc")},
       "el=a+b%2Bc",
       {{"el", "a b+c"}}},
      {"split at the first equals sign", "/collect", {lengthOf("a=b=c")}, "a=b=c", {{"a", "b=c"}}},
      {"a piece without equals sign",
       "/collect",
       {lengthOf("flag&x=1&=v")},
       "flag&x=1&=v",
       {{"flag", ""}, {"x", "1"}, {"", "v"}}},
      {"escaped separators are data",
       "/collect",
       {lengthOf("k%3D=v%26w")},
       "k%3D=v%26w",
       {{"k=", "v&w"}}},
      {"empty pieces skipped", "/collect", {lengthOf("&&a=1&&")}, "&&a=1&&", {{"a", "1"}}},
      {"a percent without two hex digits stays",
       "/collect",
       {lengthOf("p=100%&q=%zz&r=%4&s=%%41&t=%4z")},
       "p=100%&q=%zz&r=%4&s=%%41&t=%4z",
       {{"p", "100%"}, {"q", "%zz"}, {"r", "%4"}, {"s", "%A"}, {"t", "%4z"}}},
      {"invalid UTF-8 becomes U+FFFD",
       "/collect",
       {lengthOf("x=%FF&y=a%C3&z=\xE9!")},
       "x=%FF&y=a%C3&z=\xE9!",
       {{"x", invalid}, {"y", "a" + invalid}, {"z", invalid + "!"}}},
      {"query ignored", "/collect?z=1", {lengthOf("a=1")}, "a=1", {{"a", "1"}}},
      {"no Content-Length: empty body", "/collect", {"Host: h"}, "", {}},
      {"bare LF line ends", "/collect", {"Host: h", lengthOf("a=1")}, "a=1", {{"a", "1"}}, "\n"},
  };

  // One collector serves the whole table, so hits pile up: row i must add exactly one and carry
  // sequence i + 1.
  TCollector collector;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TRow& row = rows[i];
    SCOPED_TRACE(row.Name);
    const std::string eol = row.LineEnd;
    std::string request = "POST " + row.Target + " HTTP/1.1" + eol;
    for (const std::string& line : row.Head) request += line + eol;
    // The lone line end closes the head. The body gets none after it, as its length is told by
    // Content-Length or, in the row without that line, taken as zero.
    request += eol + row.Body;
    ExpectGifAnswer(Exchange(collector.Port(), request));

    const std::vector<TCollectedHit> hits = collector.Hits();
    ASSERT_EQ(hits.size(), i + 1);
    const TCollectedHit& h = hits.back();
    EXPECT_EQ(h.Sequence, i + 1);
    EXPECT_TRUE(IsUtcTime(h.Time)) << h.Time;
    EXPECT_EQ(h.RequestLine, "POST " + row.Target + " HTTP/1.1");
    EXPECT_EQ(h.HeadLines, row.Head);
    // The body is compared as sent, escapes and invalid bytes included; decoding shows in Params
    // alone.
    EXPECT_EQ(h.Body, row.Body);
    EXPECT_EQ(h.Params, row.Params);
    EXPECT_EQ(h.Status, 200);
  }
  EXPECT_EQ(collector.Accepted(), int(rows.size()));
}

TEST(CollectorHit, ServesRequestsOneAfterAnotherOnOneConnection) {
  TCollector collector;
  TClient client(collector.Port());
  ASSERT_TRUE(client.Connected);

  ASSERT_TRUE(client.Send(Post("/collect", "n=1")));
  ExpectGifAnswer(client.ReadAnswer());
  // Two requests in one write: the bytes after the first body belong to the second.
  ASSERT_TRUE(client.Send(Post("/collect", "n=2") + Post("/collect", "n=3")));
  ExpectGifAnswer(client.ReadAnswer());
  ExpectGifAnswer(client.ReadAnswer());
  // One request in pieces of three bytes, so that lines, the head's end and the body are
  // split across reads.
  const std::string fourth = Post("/collect", "n=4&more=text");
  // substr stops at the end of the text, so the last piece may be shorter than three bytes.
  for (size_t at = 0; at < fourth.size(); at += 3) {
    ASSERT_TRUE(client.Send(fourth.substr(at, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ExpectGifAnswer(client.ReadAnswer());
  // A body that holds an empty line, the head and its first part in one read: the head ends
  // where it ended, not at the empty line of the body.
  const std::string fifth = Post("/collect", "n=5\r\n\r\nrest");
  // Holds back just "rest": the first write carries the head and "n=5" with the empty line, 7 of
  // the body's 11 bytes. The pause after it gives the collector time to read that part by itself.
  ASSERT_TRUE(client.Send(fifth.substr(0, fifth.size() - 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.Send(fifth.substr(fifth.size() - 4)));
  ExpectGifAnswer(client.ReadAnswer());

  const std::vector<TCollectedHit> hits = collector.Hits();
  ASSERT_EQ(hits.size(), 5u);
  const char* bodies[] = {"n=1", "n=2", "n=3", "n=4&more=text", "n=5\r\n\r\nrest"};
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].Sequence, i + 1);
    EXPECT_EQ(hits[i].Body, bodies[i]);
    // The head lines must be this request's own: one left over from an earlier request on the
    // connection would show up here.
    EXPECT_EQ(hits[i].HeadLines,
              (std::vector<std::string>{"Host: 127.0.0.1",
                                        "Content-Length: " + std::to_string(hits[i].Body.size())}));
  }
  EXPECT_EQ(collector.Accepted(), 1);
}

TEST(CollectorHit, EndsTheConnectionWhenTheClientAsks) {
  struct TRow {
    const char* Name;
    const char* Version;
    const char* Connection;  // a header line, or empty
    const char* Answered;    // the Connection line of the answer, or empty
    bool Closes;
  };
  const TRow rows[] = {
      {"1.1 kept by default", "HTTP/1.1", "", "", false},
      {"1.1 with close", "HTTP/1.1", "Connection: close\r\n", "Connection: close\r\n", true},
      {"1.0 closed by default", "HTTP/1.0", "", "Connection: close\r\n", true},
      {"1.0 with keep-alive", "HTTP/1.0", "Connection: Keep-Alive\r\n",
       "Connection: keep-alive\r\n", false},
  };
  TCollector collector;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TClient client(collector.Port());
    // The Connection text brings its own line end, so an empty one adds no line and the "\r\n"
    // before the body still closes the head.
    ASSERT_TRUE(client.Send(std::string("POST /collect ") + row.Version +
                            "\r\nContent-Length: 3\r\n" + row.Connection + "\r\na=1"));
    const std::optional<TAnswer> a = client.ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, 200);
    // kGifHead ends with two line ends. The second is cut off, the expected Connection line put in
    // and the empty line added again; with nothing to put in, the result is kGifHead itself.
    const std::string head = kGifHead.substr(0, kGifHead.size() - 2) + row.Answered + "\r\n";
    EXPECT_EQ(a->Head, head);
    if (row.Closes) {
      EXPECT_TRUE(client.WaitClosed());
      // Bytes left in the client's buffer would mean that something followed the answer before the
      // close.
      EXPECT_EQ(client.In, "");
    } else {
      ASSERT_TRUE(client.Send(Post("/collect", "again")));
      const std::optional<TAnswer> again = client.ReadAnswer();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->Status, 200);
    }
  }
}

TEST(CollectorHit, SaysContinueToAClientThatWaitsForIt) {
  TCollector collector;
  TClient client(collector.Port());
  ASSERT_TRUE(
      client.Send("POST /collect HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  const std::optional<TAnswer> interim = client.ReadAnswer();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->Head, "HTTP/1.1 100 Continue\r\n\r\n");
  // The head alone makes no hit; it is recorded once the promised three bytes of body are there.
  EXPECT_TRUE(collector.Hits().empty());
  ASSERT_TRUE(client.Send("a=1"));
  ExpectGifAnswer(client.ReadAnswer());
  ASSERT_EQ(collector.Hits().size(), 1u);
  EXPECT_EQ(collector.Hits()[0].Body, "a=1");
}

TEST(CollectorLog, WritesTheHitAsOneJsonLineThatKeepsEveryByte) {
  const std::string path = "collector-json-line.jsonl";
  {
    // A line from before shows that the collector appends to its log and does not truncate it.
    std::ofstream earlier(path, std::ios::binary | std::ios::trunc);
    earlier << "earlier line\n";
  }
  // Holds a quote, a backslash, a control byte and a byte that is not valid UTF-8, each raw, then
  // the first three again as escapes, followed by two escaped two-byte characters.
  const std::string body = "a=\"\\\x01\xE9&b=%22%5C%01%C3%A9&c=%C2%85";
  const std::string request =
      "POST /collect?q=\"x\" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Note: \"q\" \\ \x01\xE9\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string time;
  {
    TCollectorOptions options;
    options.LogPath = path;
    TCollector collector(options);
    ExpectGifAnswer(Exchange(collector.Port(), request));
    ASSERT_EQ(collector.Hits().size(), 1u);
    // The time cannot be known beforehand, so it is taken from the hit, while the collector still
    // exists, and put into the expected line.
    time = collector.Hits()[0].Time;
  }  // the destructor waits for every connection, so the line is written by now

  const std::string line =
      "{\"seq\":1,\"time\":\"" + time +
      "\",\"request\":\"POST /collect?q=\\u0022x\\u0022 HTTP/1.1\","
      "\"head\":[\"Host: 127.0.0.1\",\"X-Note: \\u0022q\\u0022 \\u005c \\u0001\\u00e9\","
      "\"Content-Length: " +
      std::to_string(body.size()) +
      "\"],"
      "\"body\":\"a=\\u0022\\u005c\\u0001\\u00e9&b=%22%5C%01%C3%A9&c=%C2%85\","
      "\"params\":[[\"a\",\"\\\"\\\\\\u0001\xEF\xBF\xBD\"],[\"b\",\"\\\"\\\\\\u0001\xC3\xA9\"],"
      "[\"c\",\"\\u0085\"]],"
      "\"status\":200}\n";
  EXPECT_EQ(ReadFile(path), "earlier line\n" + line);
}

TEST(CollectorMode, SlowRecordsTheHitAndHoldsTheAnswer) {
  const std::string path = "collector-slow.jsonl";
  // The log is appended to, so a file from an earlier run would put its own line first and spoil
  // the checks on the start of the text.
  std::remove(path.c_str());
  TCollectorOptions options;
  options.Mode = TCollectorMode::Slow;
  // Ten minutes, far longer than the test should run, so that the connection closes because the
  // collector stops and not because the delay ran out.
  options.DelayMs = 600000;
  options.LogPath = path;
  // Held by pointer so that the test can destroy the collector while the client is still
  // connected.
  auto collector = std::make_unique<TCollector>(options);
  TClient client(collector->Port());
  ASSERT_TRUE(client.Send(Post("/collect", "held=1")));
  ASSERT_TRUE(collector->WaitHits(1, kWaitMs));
  EXPECT_EQ(collector->Hits()[0].Body, "held=1");
  // Status 0 marks a hit that has not been answered.
  EXPECT_EQ(collector->Hits()[0].Status, 0);
  EXPECT_FALSE(client.Readable(200));

  // Stopping cuts the delay short: the connection closes unanswered, and the line says so.
  collector.reset();
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.In, "");
  const std::string log = ReadFile(path);
  // Guards the substr below: with a shorter log, size() - 13 would wrap around to a huge position
  // and substr would throw.
  ASSERT_GE(log.size(), 13u);
  EXPECT_EQ(log.substr(0, 9), "{\"seq\":1,");
  EXPECT_NE(log.find("\"body\":\"held=1\""), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 13), ",\"status\":0}\n") << log;
}

// Here the delay runs out by itself, so the client gets the ordinary answer and the status ends as
// 200 instead of 0.
TEST(CollectorMode, SlowAnswersAfterTheDelay) {
  TCollectorOptions options;
  options.Mode = TCollectorMode::Slow;
  options.DelayMs = 300;
  TCollector collector(options);
  ExpectGifAnswer(Exchange(collector.Port(), Post("/collect", "late=1")));
  ASSERT_EQ(collector.Hits().size(), 1u);
  EXPECT_EQ(collector.Hits()[0].Status, 200);
}

TEST(CollectorMode, RefuseAnswers503AndStillRecords) {
  TCollectorOptions options;
  options.Mode = TCollectorMode::Refuse;
  TCollector collector(options);
  TClient client(collector.Port());
  // Both requests go over one client: a 503 must leave the connection open, which the count of one
  // accepted connection confirms.
  for (const char* body : {"r=1", "r=2"}) {
    ASSERT_TRUE(client.Send(Post("/collect", body)));
    const std::optional<TAnswer> a = client.ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Head.substr(0, a->Head.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_FALSE(a->Body.empty());
  }
  const std::vector<TCollectedHit> hits = collector.Hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Body, "r=1");
  EXPECT_EQ(hits[1].Body, "r=2");
  EXPECT_EQ(hits[0].Status, 503);
  EXPECT_EQ(hits[1].Status, 503);
  EXPECT_EQ(collector.Accepted(), 1);
}

TEST(CollectorMode, CloseClosesAtOnceAndRecordsNothing) {
  TCollectorOptions options;
  options.Mode = TCollectorMode::Close;
  TCollector collector(options);
  TClient client(collector.Port());
  ASSERT_TRUE(client.Connected);
  client.Send(Post("/collect", "c=1"));  // may already meet the reset
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.In, "");
  EXPECT_EQ(collector.Accepted(), 1);
  // Waits 200 ms for a hit that must not come, so that one recorded late would be noticed too.
  EXPECT_FALSE(collector.WaitHits(1, 200));
  EXPECT_TRUE(collector.Hits().empty());
}

TEST(CollectorRequest, OtherPathsAndMethodsGet404AndAreNotRecorded) {
  struct TRow {
    const char* Name;
    std::string Request;
  };
  // The requests share one connection, so the body of a refused one must be read off as well: a
  // leftover "v=1" would run into the next request line.
  const TRow rows[] = {
      {"GET", "GET /collect HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"HEAD", "HEAD /collect HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"PUT with a body", "PUT /collect HTTP/1.1\r\nContent-Length: 3\r\n\r\nv=1"},
      {"lower-case post", "post /collect HTTP/1.1\r\nContent-Length: 3\r\n\r\nv=1"},
      {"another path", Post("/other", "v=1")},
      {"a longer path", Post("/collectx", "v=1")},
      {"below the path", Post("/collect/x", "v=1")},
  };
  TCollector collector;
  TClient client(collector.Port());
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    ASSERT_TRUE(client.Send(row.Request));
    // rfind with position 0 tests whether the request starts with "HEAD". The answer to HEAD has
    // no body, whatever length its head gives, so the client must be told not to wait for one.
    const std::optional<TAnswer> a = client.ReadAnswer(row.Request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, 404);
  }
  // The connection stays in step: the next request is a hit like any other.
  ASSERT_TRUE(client.Send(Post("/collect", "v=1&real=yes")));
  ExpectGifAnswer(client.ReadAnswer());
  const std::vector<TCollectedHit> hits = collector.Hits();
  ASSERT_EQ(hits.size(), 1u);
  // Requests answered with 404 use up no sequence number.
  EXPECT_EQ(hits[0].Sequence, 1u);
  EXPECT_EQ(hits[0].Body, "v=1&real=yes");
}

// A request whose head, with its empty line, is exactly `size` bytes.
std::string HeadOfSize(size_t size, const std::string& body) {
  const std::string start = "POST /collect HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The fill makes up the difference: for 65536 and the body "a=1", start takes 32 bytes and end
  // 23, leaving 65481. The body is not counted. The size must be at least that of start and end
  // together, or the unsigned subtraction wraps around.
  return start + std::string(size - start.size() - end.size(), 'f') + end + body;
}

TEST(CollectorRequest, AnswersRequestsBeyondItsLimitsAndCloses) {
  struct TRow {
    const char* Name;
    std::string Request;
    int Status;  // 200: taken as a hit, the connection kept
  };
  const std::string mib(1024 * 1024, 'b');
  // Two rows stop short on purpose. The endless head has no empty line, so 431 must come without
  // waiting for one; the body over 1 MiB is announced but not sent, so 413 must rest on
  // Content-Length alone. The 64 KiB and 1 MiB limits are each tried at the last size taken and
  // one byte above.
  const TRow rows[] = {
      {"endless head", "POST /collect HTTP/1.1\r\nX-Fill: " + std::string(100000, 'f'), 431},
      {"head one byte over 64 KiB", HeadOfSize(65537, "a=1"), 431},
      {"head of 64 KiB", HeadOfSize(65536, "a=1"), 200},
      {"body of 1 MiB and a byte", "POST /collect HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       413},
      {"body of 1 MiB", Post("/collect", mib), 200},
      {"chunked body",
       "POST /collect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", 411},
      {"Content-Length not a number", "POST /collect HTTP/1.1\r\nContent-Length: 3x\r\n\r\na=1",
       400},
      {"two Content-Lengths that differ",
       "POST /collect HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\na=1", 400},
      {"no request line", "HELLO\r\n\r\n", 400},
  };
  TCollector collector;
  size_t recorded = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // A new client for each row, because a refused request ends its connection.
    TClient client(collector.Port());
    ASSERT_TRUE(client.Send(row.Request));
    const std::optional<TAnswer> a = client.ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Status, row.Status);
    if (row.Status == 200) {
      ++recorded;
      EXPECT_FALSE(client.Readable(100));
    } else {
      EXPECT_NE(a->Head.find("\r\nConnection: close\r\n"), std::string::npos) << a->Head;
      EXPECT_TRUE(client.WaitClosed());
    }
    // Checked after each row, so a refused request that was recorded all the same is reported
    // under its own name.
    EXPECT_EQ(collector.Hits().size(), recorded);
  }
  const std::vector<TCollectedHit> hits = collector.Hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Body, "a=1");
  EXPECT_EQ(hits[1].Body, mib);
}

TEST(CollectorRequest, ClosesAConnectionThatStaysIdle) {
  TCollector collector;
  TClient client(collector.Port());
  // Promises 10 bytes of body and sends 4. The collector must give up by itself within 30 seconds,
  // without an answer and without recording the partial hit.
  ASSERT_TRUE(client.Send("POST /collect HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf"));
  EXPECT_TRUE(client.WaitClosed(30000));
  EXPECT_EQ(client.In, "");
  EXPECT_TRUE(collector.Hits().empty());
}

TEST(CollectorParallel, RecordsEveryHitOfManyClientsOnce) {
  constexpr int kClients = 200;
  const std::string path = "collector-parallel.jsonl";
  std::remove(path.c_str());
  std::vector<TCollectedHit> hits;
  {
    TCollectorOptions options;
    options.LogPath = path;
    TCollector collector(options);
    // Sized before the threads start and not resized after, so each thread writes its own element
    // and no lock is needed; the joins come before the values are read.
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The index is captured by value, as the loop changes i while the threads run; the rest
      // outlives them, since they are joined in this block.
      clients.emplace_back([&, i] {
        const std::optional<TAnswer> a =
            Exchange(collector.Port(), Post("/collect", "n=" + std::to_string(i)));
        statuses[size_t(i)] = a ? a->Status : -1;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients);
    EXPECT_EQ(collector.Accepted(), kClients);
    // Copied out because the collector must be gone before the log is read, and the lines are
    // compared with these hits afterwards.
    hits = collector.Hits();
  }

  ASSERT_EQ(hits.size(), size_t(kClients));
  std::set<std::string> bodies;
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].Sequence, i + 1);
    if (i > 0) {
      // Equal times are allowed, as several hits can fall into the same millisecond.
      EXPECT_LE(hits[i - 1].Time, hits[i].Time);
    }
    bodies.insert(hits[i].Body);
  }
  EXPECT_EQ(bodies.size(), size_t(kClients));
  // count on a set gives 0 or 1, so a sum of 2 means that the first and the last client's bodies
  // are both there.
  EXPECT_EQ(bodies.count("n=0") + bodies.count("n=199"), 2u);

  // Whole lines only, one per hit: every seq once, each line the hit's own line.
  std::istringstream log(ReadFile(path));
  std::set<uint64_t> seen;
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    // Skips the 7 characters of {"seq": and reads digits up to the comma. Lines are matched by
    // this number and not by position, so their order in the file does not matter.
    const uint64_t seq = std::stoull(line.substr(7));
    // Must hold before the next line uses seq - 1 as an index; a seq of 0 would wrap around.
    ASSERT_TRUE(seq >= 1 && seq <= hits.size()) << line;
    EXPECT_EQ(line, HitJsonLine(hits[seq - 1]));
    seen.insert(seq);
  }
  EXPECT_EQ(lines, kClients);
  // With 200 lines and 200 different numbers from 1 to 200, no hit is missing and none is written
  // twice.
  EXPECT_EQ(seen.size(), size_t(kClients));
}

TEST(CollectorStart, RaisesWhenItCannotListenOrLog) {
  TCollector first;
  EXPECT_EQ(first.URL(), u"http://127.0.0.1:" + IntToText(first.Port()) + u"/collect");
  TCollectorOptions samePort;
  samePort.Port = first.Port();
  // The braces matter: TCollector(samePort) as a statement would declare a new variable of that
  // name instead of passing the options. The first collector is still alive here and holds the
  // port.
  EXPECT_THROW(TCollector{samePort}, Exception);

  TCollectorOptions badLog;
  // Relies on there being no such folder where the tests run; the collector must raise and not
  // create it.
  badLog.LogPath = "no-such-folder/hits.jsonl";
  EXPECT_THROW(TCollector{badLog}, Exception);
}

}  // namespace
