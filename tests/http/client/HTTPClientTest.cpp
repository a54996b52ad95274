// The HTTP client against scripted loopback servers: request heads byte for byte, and how
// responses, redirects, keep-alive and failures end.
#include "net/http/HTTPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/transport/AnsiStringStream.h"
#include "net/transport/InternetDate.h"
#include "platform/os/DebugOutput.h"
#include "platform/os/Text.h"
#include "tests/support/DebugLines.h"
#include "tests/support/ScriptServer.h"

namespace {

// The port is known only once the server runs, so the URLs and the expected Host lines are both
// built from it.
std::string Base(const TScriptServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.Port());
}
std::u16string Url(const TScriptServer& server, const std::string& path) {
  return AsciiToText(Base(server) + path);
}
std::string HostLine(const TScriptServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
}

// The lines every request carries, before and after the place of a Range line.
const std::string kBeforeRange = "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
const std::string kAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.00)\r\n";
const std::string kCommon = kBeforeRange + kAgent;
const std::string kTail = "Connection: Keep-Alive\r\nAccept-Encoding: gzip,deflate\r\n";
// Complete in itself: the length matches the two body bytes, and Connection: close means the
// client does not keep the connection for another request.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST(SplitUrl, Parts) {
  struct Case {
    const char16_t* url;
    bool ok;
    const char16_t *authority, *host, *port, *path, *document;
  };
  // A port is only what follows a colon in the host part: the colon in "b=1:2" or in "host?x:1"
  // gives none. A port that is written stays in the authority, even 80. Without one, http leaves
  // Port empty while https fills in 443. The document name is what follows the last slash, with
  // its query, so "/a/b.php?q=1" gives "b.php?q=1".
  const Case cases[] = {
      {u"http://host:8080/x", true, u"host:8080", u"host", u"8080", u"/x", u"x"},
      {u"http://host:80/x", true, u"host:80", u"host", u"80", u"/x", u"x"},
      {u"http://host/x", true, u"host", u"host", u"", u"/x", u"x"},
      {u"HTTPS://host/a/b.php?q=1", true, u"host", u"host", u"443", u"/a/b.php?q=1", u"b.php?q=1"},
      {u"http://host", true, u"host", u"host", u"", u"/", u""},
      {u"http://host/a?b=1:2", true, u"host", u"host", u"", u"/a?b=1:2", u"a?b=1:2"},
      {u"http://host?x:1/y", true, u"host?x:1", u"host?x:1", u"", u"/y", u"y"},
      {u"ftp://host/x", false, u"", u"", u"", u"", u""},
      {u"x/y", false, u"", u"", u"", u"", u""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(TextToUtf8(t.url));
    TUrlParts p;
    ASSERT_EQ(SplitUrl(t.url, p), t.ok);
    // For a refused URL only the return value counts; the empty strings in those rows are not
    // compared with anything.
    if (!t.ok) continue;
    EXPECT_EQ(p.Authority, t.authority);
    EXPECT_EQ(p.Host, t.host);
    EXPECT_EQ(p.Port, t.port);
    EXPECT_EQ(p.Path, t.path);
    EXPECT_EQ(p.DocumentName, t.document);
  }
}

TEST(RequestHead, FormPostWithDefaults) {
  TDebugLines lines;
  // The script reads the head and then exactly the 7 bytes of "v=1&t=e" before it answers, so the
  // whole request has been received when Post returns.
  TScriptServer server(TScript().ReadUntil("\r\n\r\n").Read(7).Send(kOk));
  THTTPClient http;
  // Not empty at the start, so that "ok" below shows that Post replaces the contents and does not
  // append to them.
  std::string response = "untouched";
  ASSERT_TRUE(http.Post(Url(server, "/collect"), u"v=1&t=e", response));
  EXPECT_EQ(response, "ok");
  EXPECT_EQ(http.State(), hsDone);
  EXPECT_EQ(server.Received(), "POST /collect HTTP/1.1\r\n" + HostLine(server) + kCommon + kTail +
                                   "Content-Type:application/x-www-form-urlencoded; "
                                   "charset=UTF-8\r\nContent-Length: 7\r\n\r\nv=1&t=e");
  // One such line is written for each time a request goes out, so a count of 1 shows that nothing
  // was sent twice.
  EXPECT_EQ(lines.Count(u"Http Request Host: 127.0.0.1:"), 1);
  EXPECT_EQ(lines.Count(u"HTTP/1.1 200 OK"), 1);
}

// Each row gives the arguments of one RequestItems call and the pieces of the request it must
// produce. The pieces are joined in the order in which the client writes them, so a header that
// moves fails the test just like one that changes.
TEST(RequestHead, Variants) {
  // The type of the stream decides how a single item without a name is sent: the memory stream
  // goes out as application/octet-stream, the string stream below as a urlencoded form.
  TMemoryStream octets;
  octets.Write("\x01\x02\x03", 3);
  TAnsiStringStream abc("abc");
  struct Case {
    const char* name;
    std::string path;
    std::vector<TMultiPartFormData> items;
    // 0 means no date, and then no If-Modified-Since line is sent.
    TDateTime ifModifiedSince;
    bool useRange;
    int32_t start, length;
    bool head;
    // The range piece sits before User-Agent, tail after it, and extra after tail. The body piece
    // starts with the line end that closes the head, or with the content headers that come before
    // it.
    std::string requestLine, range, tail, extra, body;
  };
  // Converted to local time here and back to GMT by the client, so the expected header is the same
  // text in whatever time zone the test runs.
  const TDateTime date = HttpDateToLocal(u"Sun, 06 Nov 1994 08:49:37 GMT");
  // A request with a Range line asks for identity, because a slice of a compressed body could not
  // be decoded by itself.
  const std::string identity = "Connection: Keep-Alive\r\nAccept-Encoding: identity\r\n";
  // In the path only the space is escaped, to %20; the bytes c3 a9 and the # go out as they are. A
  // range that starts at 0 sends no Range line and so keeps the usual Accept-Encoding. The head
  // flag decides the method even when there is an item: the request line says HEAD, and the body
  // "abc" still follows.
  const std::vector<Case> cases = {
      {"get", "/x", {}, 0, false, 0, 0, false, "GET /x HTTP/1.1", "", kTail, "", "\r\n"},
      {"space in the path",
       "/a b/\xc3\xa9#",
       {},
       0,
       false,
       0,
       0,
       false,
       "GET /a%20b/\xc3\xa9# HTTP/1.1",
       "",
       kTail,
       "",
       "\r\n"},
      {"range from",
       "/f",
       {},
       0,
       true,
       100,
       0,
       false,
       "GET /f HTTP/1.1",
       "Range: bytes=100-\r\n",
       identity,
       "",
       "\r\n"},
      {"range of",
       "/f",
       {},
       0,
       true,
       100,
       50,
       false,
       "GET /f HTTP/1.1",
       "Range: bytes=100-150\r\n",
       identity,
       "",
       "\r\n"},
      {"range at 0", "/f", {}, 0, true, 0, 50, false, "GET /f HTTP/1.1", "", kTail, "", "\r\n"},
      {"if-modified-since",
       "/f",
       {},
       date,
       false,
       0,
       0,
       false,
       "GET /f HTTP/1.1",
       "",
       kTail,
       "If-Modified-Since:Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "\r\n"},
      {"octet stream",
       "/up",
       {{u"", u"", &octets}},
       0,
       false,
       0,
       0,
       false,
       "POST /up HTTP/1.1",
       "",
       kTail,
       "",
       "Content-Type:application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
       "Content-Length: 3\r\n\r\n\x01\x02\x03"},
      {"head with a body",
       "/h",
       {{u"", u"", &abc}},
       0,
       false,
       0,
       0,
       true,
       "HEAD /h HTTP/1.1",
       "",
       kTail,
       "",
       "Content-Type:application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 3\r\n"
       "\r\nabc"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // All rows share the two streams, so both go back to the start before each request.
    octets.SetPosition(0);
    abc.SetPosition(0);
    // The script waits only for the end of the head, since the body length differs from row to
    // row. The pause gives a body time to arrive before the answer goes out.
    TScriptServer server(TScript().ReadUntil("\r\n\r\n").Pause(50).Send(kOk));
    THTTPClient http;
    ASSERT_TRUE(http.RequestItems(Url(server, t.path), t.items, t.ifModifiedSince, t.useRange,
                                  t.start, t.length, t.head));
    const std::string expected = t.requestLine + "\r\n" + HostLine(server) + kBeforeRange +
                                 t.range + kAgent + t.tail + t.extra + t.body;
    // The client may have its answer before the server has taken in the whole body. Waiting for
    // the expected number of bytes keeps the exact comparison from running too early.
    ASSERT_TRUE(server.WaitReceived(expected.size()));
    EXPECT_EQ(server.Received(), expected);
  }
}

TEST(RequestHead, MultipartBody) {
  TAnsiStringStream xyz("xyz");
  // Waits for the closing boundary, because an empty line also occurs inside the body, after the
  // part's own header.
  TScriptServer server(TScript().ReadUntil("7d7da1b60556--\r\n").Send(kOk));
  THTTPClient http;
  // The item has a name, which makes the request multipart; the nameless items in the Variants
  // test are sent as the bare body.
  ASSERT_TRUE(http.RequestItems(Url(server, "/form"), {{u"a", u"", &xyz}}, 0, false, 0, 0, false));
  // The length 137 is made up of the opening boundary line (43), the Content-Disposition line with
  // the empty line after it (44), "xyz" with its line end (5) and the closing boundary line (45).
  // The boundary lines in the body have two dashes more than the boundary in the header, as
  // multipart requires.
  EXPECT_EQ(server.Received(),
            "POST /form HTTP/1.1\r\n" + HostLine(server) + kCommon + kTail +
                "Content-Type:multipart/form-data; boundary=---------------------------"
                "7d7da1b60556\r\nContent-Length:137\r\n\r\n"
                "-----------------------------7d7da1b60556\r\n"
                "Content-Disposition: form-data; name=\"a\"\r\n\r\nxyz\r\n"
                "-----------------------------7d7da1b60556--\r\n");
}

TEST(RequestHead, SettingsChangeTheLines) {
  TScriptServer server(TScript().ReadUntil("\r\n\r\n").Send(kOk));
  THTTPClient http;
  // An empty user agent drops the whole line instead of sending one without a value.
  // AcceptEncoding = false likewise drops its line, while KeepAlive = false turns the Connection
  // value into close.
  http.UserAgent.clear();
  http.KeepAlive = false;
  http.AcceptEncoding = false;
  http.AutoReferer = true;
  http.MinorVersion = 0;
  http.Accept = u"text/plain";
  ASSERT_TRUE(http.Request(Url(server, "/dir/page.php?x=1"), u"", 0, false, 0, 0, false));
  // The referer is made from the URL being requested, cut before the last slash:
  // "/dir/page.php?x=1" leaves "/dir". The request then carries it in its Referer line.
  EXPECT_EQ(http.Referer, AsciiToText(Base(server) + "/dir"));
  EXPECT_EQ(http.DocumentName(), u"page.php?x=1");
  EXPECT_EQ(server.Received(), "GET /dir/page.php?x=1 HTTP/1.0\r\n" + HostLine(server) +
                                   "Accept: text/plain\r\nPragma: no-cache\r\n"
                                   "Cache-Control: no-cache\r\nReferer: " +
                                   Base(server) + "/dir\r\nConnection: close\r\n\r\n");
}

// The Keep-Alive line with a timeout matters: without it the client does not reuse the connection.
// The length is taken from the body, so that a following answer starts right after it.
std::string KeepAliveOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Both answers are in the script of a single connection, so the second Post succeeds only if the
// client stays on the first one.
TEST(RequestUrl, RelativeUrlGoesToTheSameServerWithItsPort) {
  TScriptServer server(TScript()
                           .ReadUntil("\r\n\r\n")
                           .Send(KeepAliveOk("one"))
                           .ReadUntil("\r\n\r\n")
                           .Send(KeepAliveOk("two")));
  THTTPClient http;
  std::string body;
  ASSERT_TRUE(http.Post(Url(server, "/first"), u"", body));
  EXPECT_EQ(body, "one");
  // A URL without a scheme goes to the server of the previous request and counts from its root:
  // "x/y" becomes "/x/y". As the data is empty, the request is a GET.
  ASSERT_TRUE(http.Post(u"x/y", u"", body));
  EXPECT_EQ(body, "two");
  EXPECT_TRUE(http.Reused());
  const std::string received = server.Received();
  // The Host line follows directly, which shows that the port was carried over as well as the
  // host.
  EXPECT_NE(received.find("GET /x/y HTTP/1.1\r\n" + HostLine(server)), std::string::npos);
  EXPECT_EQ(server.Accepted(), 1);
  // There is a server to fall back on by now, but an empty URL is refused all the same.
  EXPECT_FALSE(http.Post(u"", u"", body));
}

TEST(Response, ConnectionValues) {
  struct Case {
    const char* header;
    bool kept;
  };
  // The whole value must be keep-alive, in upper or lower case. A list such as "Keep-Alive,
  // Upgrade" does not count, and a missing header means close, even in an HTTP/1.1 answer.
  const Case cases[] = {
      {"", false},
      {"Connection: close\r\n", false},
      {"Connection: keep-alive\r\n", true},
      {"Connection: Keep-Alive\r\n", true},
      {"Connection: Keep-Alive, Upgrade\r\n", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.header);
    TScriptServer server(
        TScript()
            .ReadUntil("\r\n\r\n")
            .Send(std::string("HTTP/1.1 200 OK\r\n") + t.header + "Content-Length: 2\r\n\r\nok"));
    THTTPClient http;
    std::string body;
    ASSERT_TRUE(http.Post(Url(server, "/"), u"", body));
    EXPECT_EQ(body, "ok");
    // Checked after Post has read the body to its end, so the result depends on the header alone
    // and not on unread bytes.
    EXPECT_EQ(http.Transport().Connected(), t.kept);
    EXPECT_EQ(http.State(), hsDone);
  }
}

TEST(Response, Bodies) {
  struct Case {
    const char* name;
    TScript script;
    // What Post must return. It is false when the body ends early, even though the bytes that came
    // are still handed over.
    bool post;
    std::string body;
    int32_t reported;  // the last progress position; -1: none, as the length is not known
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // The chunked rows split the data inside a size line and before a chunk's line end, where one
  // read does not bring all that is needed. Sizes are hexadecimal and may have a blank after them:
  // "3" and "A " give 3 + 10 = 13 bytes. With "gzip, chunked" the body is not unchunked, so the
  // size line stays in the text. Without a usable length the body runs until the server closes,
  // and no progress is reported.
  const std::vector<Case> cases = {
      {"chunked with an extension and a late CRLF",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(head + "Transfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello")
           .Pause(50)
           .Send("\r\n0\r\n\r\n"),
       true, "hello", 5},
      {"chunked in small pieces",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(head + "Transfer-Encoding: chunked\r\n\r\n3\r")
           .Pause(30)
           .Send("\nabc\r\n")
           .Pause(30)
           .Send("A \r\n0123456789\r\n0\r\n\r\n"),
       true, "abc0123456789", 13},
      {"not chunked when it is only named",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n")
           .Close(),
       true, "3\r\nabc\r\n", -1},
      {"until the server closes",
       TScript().ReadUntil("\r\n\r\n").Send(head + "\r\nall of it").Close(), true, "all of it", -1},
      {"whole length",
       TScript().ReadUntil("\r\n\r\n").Send(head + "Content-Length: 10\r\n\r\n0123456789"), true,
       "0123456789", 10},
      {"bytes past the length are not the body's",
       TScript().ReadUntil("\r\n\r\n").Send(head + "Content-Length: 3\r\n\r\nabcdef"), true, "abc",
       3},
      {"an empty body is empty",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"
                 "Content-Length: 0\r\n\r\n")
           .Pause(100)
           .Send("XYZ"),
       true, "", -1},
      {"short body",
       TScript().ReadUntil("\r\n\r\n").Send(head + "Content-Length: 10\r\n\r\n0123456").Close(),
       false, "0123456", 7},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer server(t.script);
    THTTPClient http;
    std::vector<std::pair<int32_t, int32_t>> progress;
    http.OnProgress = [&](TObject*, int32_t position, int32_t total) {
      progress.emplace_back(position, total);
    };
    std::string body;
    EXPECT_EQ(http.Post(Url(server, "/"), u"", body), t.post);
    EXPECT_EQ(body, t.body);
    // A report needs a known length or chunks. A body of length 0 has nothing to report either, so
    // its row is -1 too.
    if (t.reported < 0) {
      EXPECT_TRUE(progress.empty());
    } else {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().first, t.reported);
    }
  }
}

// Calls Request and ReadBody separately, to see the returned count and the header state that Post
// does not show.
TEST(Response, ChunkedCountsAndReports) {
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
                "5;ext=1\r\nhello\r\n0\r\n\r\n"));
  THTTPClient http;
  std::vector<std::pair<int32_t, int32_t>> progress;
  http.OnProgress = [&](TObject*, int32_t p, int32_t t) { progress.emplace_back(p, t); };
  ASSERT_TRUE(http.Request(Url(server, "/"), u"", 0, false, 0, 0, false));
  TMemoryStream body;
  EXPECT_EQ(http.ReadBody(body), 5);
  EXPECT_EQ(body.Bytes(), "hello");
  // The answer has no Content-Length line, so this 5 is counted from the chunks; the extension
  // after the size is no part of it.
  EXPECT_EQ(http.ContentLength(), 5);
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{5, 5}}));
  // The last chunk and its empty line have been read, so nothing is left over and the connection
  // can stay open.
  EXPECT_TRUE(http.Transport().Connected());
}

TEST(Response, StatusDecisions) {
  struct Case {
    const char* name;
    TScript script;
    bool ok;
    int32_t status;
  };
  // Of the redirects only 302 is followed, and only when it says where to go. 301 and 307 end the
  // request although they carry a Location.
  const std::vector<Case> cases = {
      {"206",
       TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 206 Partial\r\nContent-Length: 0\r\n\r\n"),
       true, 206},
      {"301 is not followed",
       TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 301 Moved\r\nLocation: /a\r\n\r\n"), false,
       301},
      {"307 is not followed",
       TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 307 Moved\r\nLocation: /a\r\n\r\n"), false,
       307},
      {"404", TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 404 Not Found\r\n\r\n"), false, 404},
      {"302 without Location", TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 302 Found\r\n\r\n"),
       false, 302},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer server(t.script);
    THTTPClient http;
    EXPECT_EQ(http.Request(Url(server, "/"), u"", 0, false, 0, 0, false), t.ok);
    // The status can still be read after a failed request, so a caller can tell a 404 from a
    // server that never answered.
    EXPECT_EQ(http.StatusCode(), t.status);
  }
}

// Has an explicit empty body and a timeout, so the redirected request can go out on the same
// connection.
const std::string k302 =
    "HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: Keep-Alive\r\n"
    "Keep-Alive: timeout=5\r\nContent-Length: 0\r\n\r\n";

TEST(Redirect, RelativeLocation) {
  struct Case {
    const char* name;
    std::u16string data;
    bool head;
    std::string secondLine, secondBody;
  };
  // A redirected HEAD turns into a GET. A POST stays a POST, but its data is not sent again: the
  // second head says Content-Length: 0.
  const std::vector<Case> cases = {
      {"HEAD becomes GET", u"", true, "GET /next HTTP/1.1", "\r\n"},
      {"a POST body is sent empty", u"a=1", false, "POST /next HTTP/1.1",
       "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TDebugLines lines;
    // Read takes the posted data off the connection, 3 bytes for "a=1" and none for HEAD. Left
    // there, those bytes would count as the beginning of the second request.
    TScriptServer server(TScript()
                             .ReadUntil("\r\n\r\n")
                             .Read(t.data.size())
                             .Send(k302)
                             .ReadUntil("\r\n\r\n")
                             .Send(KeepAliveOk("done")));
    THTTPClient http;
    ASSERT_TRUE(http.Request(Url(server, "/start"), t.data, 0, false, 0, 0, t.head));
    std::string body;
    // In the HEAD row this also shows that the client no longer treats the answer as one without a
    // body once the request has become a GET.
    http.ReadBodyText(body);
    EXPECT_EQ(body, "done");
    const std::string received = server.Received();
    const size_t second = received.find(t.secondLine + "\r\n" + HostLine(server));
    ASSERT_NE(second, std::string::npos) << received;
    // Compares the very end of what was received, so posted data sent after the second head would
    // show up here.
    EXPECT_EQ(received.substr(received.size() - t.secondBody.size()), t.secondBody);
    EXPECT_EQ(lines.Count(u"Http Redirect to: /next"), 1);
  }
}

TEST(Redirect, LoopEnds) {
  TScript loop;
  // Two more answers than the limit, so it is the client that gives up. With fewer, the request
  // could fail just because the script had run out.
  for (int i = 0; i < kMaxRedirects + 2; ++i) loop.ReadUntil("\r\n\r\n").Send(k302);
  TScriptServer server(loop);
  THTTPClient http;
  EXPECT_FALSE(http.Request(Url(server, "/start"), u"", 0, false, 0, 0, false));
}

// A 304 makes sense only if the caller has a copy, which the client judges by the date it was
// given. With a date the request succeeds with an empty body; without one it is repeated, up to a
// limit.
TEST(NotModified, WithAndWithoutIfModifiedSince) {
  const std::string k304 =
      "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n\r\n";
  {
    SCOPED_TRACE("with");
    TScriptServer server(TScript().ReadUntil("\r\n\r\n").Send(k304));
    THTTPClient http;
    std::vector<std::pair<int32_t, int32_t>> progress;
    http.OnProgress = [&](TObject*, int32_t p, int32_t t) { progress.emplace_back(p, t); };
    // A date other than 0 makes the request conditional, so the 304 is a valid final answer.
    ASSERT_TRUE(http.Request(Url(server, "/f"), u"", 34640.5, false, 0, 0, false));
    TMemoryStream body;
    EXPECT_EQ(http.ReadBody(body), 0);
    // No bytes arrive, yet a single report of 100 out of 100 is made, so a progress display still
    // reaches its end.
    EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{100, 100}}));
  }
  {
    SCOPED_TRACE("without: repeated");
    TScriptServer server(TScript()
                             .ReadUntil("\r\n\r\n")
                             .Send(k304)
                             .ReadUntil("\r\n\r\n")
                             .Send(KeepAliveOk("fresh")));
    THTTPClient http;
    std::string body;
    // Post gives no date, so the 304 is of no use to the caller and the same request is sent once
    // more.
    ASSERT_TRUE(http.Post(Url(server, "/f"), u"", body));
    EXPECT_EQ(body, "fresh");
  }
  {
    SCOPED_TRACE("without: not for ever");
    TScript always;
    // The two extra answers make sure that the client's own limit ends the repeats, and not the
    // end of the script.
    for (int i = 0; i < kMaxNotModifiedRepeats + 2; ++i) always.ReadUntil("\r\n\r\n").Send(k304);
    TScriptServer server(always);
    THTTPClient http;
    EXPECT_FALSE(http.Request(Url(server, "/f"), u"", 0, false, 0, 0, false));
  }
}

TEST(KeepAlive, StaleConnectionIsSentAgain) {
  TDebugLines lines;
  // Each connection answers once and closes, although it promised to stay.
  TScriptServer server(TScript().ReadUntil("\r\n\r\n").Send(KeepAliveOk("ok")).Pause(50).Close(),
                       2);
  THTTPClient http;
  std::string body;
  ASSERT_TRUE(http.Post(Url(server, "/a"), u"", body));
  // The answer promised to keep the connection and its body has been read, so the client holds on
  // to it. That is what makes the next request run into the closed socket.
  ASSERT_TRUE(http.Transport().Connected());
  ASSERT_TRUE(server.WaitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has closed by now
  ASSERT_TRUE(http.Post(Url(server, "/b"), u"", body));
  EXPECT_EQ(body, "ok");
  // One connection for /a and for the first attempt at /b, which got no byte back, and a second
  // one for the repeat.
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(lines.Count(u"Http Request Host: "), 3);  // the second request went out twice
}

// The header alone leaves the connection open after the answer, as the ConnectionValues test
// shows. It is used again only when a Keep-Alive line also gives a timeout; otherwise the next
// request connects anew.
TEST(KeepAlive, WithoutATimeoutTheConnectionIsNotReused) {
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n1"),
      2);
  THTTPClient http;
  std::string body;
  ASSERT_TRUE(http.Post(Url(server, "/a"), u"", body));
  ASSERT_TRUE(http.Post(Url(server, "/b"), u"", body));
  EXPECT_FALSE(http.Reused());
  EXPECT_EQ(server.Accepted(), 2);
}

// Covers failures before, during and after connecting. The state tells them apart: a request that
// timed out ends as aborted, while one that never got a connection stays busy.
TEST(Failures, TimeOutsAndStates) {
  {
    SCOPED_TRACE("no answer");
    // The server stays silent for much longer than the client's 200 ms, so it is the client's
    // time-out that ends the request.
    TScriptServer server(TScript().ReadUntil("\r\n\r\n").Pause(1000));
    THTTPClient http;
    http.Timeout = 200;
    EXPECT_FALSE(http.Request(Url(server, "/"), u"", 0, false, 0, 0, false));
    EXPECT_EQ(http.State(), hsAborted);  // timed out, then aborted
    EXPECT_FALSE(http.Transport().Connected());
  }
  {
    SCOPED_TRACE("body stops on a kept connection");
    TScriptServer server(
        TScript()
            .ReadUntil("\r\n\r\n")
            .Send("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 10\r\n\r\n01234")
            .Pause(1000));
    THTTPClient http;
    http.Timeout = 200;
    std::string body;
    EXPECT_FALSE(http.Post(Url(server, "/"), u"", body));
    // The five bytes that came are handed over although Post fails, so a caller must look at the
    // result and not just at the text.
    EXPECT_EQ(body, "01234");
    EXPECT_FALSE(http.BodyComplete());
    // The rest of the body may still come: the connection goes with it.
    EXPECT_EQ(http.State(), hsAborted);
    EXPECT_FALSE(http.Transport().Connected());
  }
  {
    SCOPED_TRACE("nobody listens");
    THTTPClient http;
    // ClosedPort gives a port without a listener, so it is the connection attempt itself that
    // fails.
    EXPECT_FALSE(http.Request(AsciiToText("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"),
                              u"", 0, false, 0, 0, false));
    EXPECT_EQ(http.State(), hsBusy);
  }
  {
    SCOPED_TRACE("a head without end");
    std::string flood;
    // 2000 lines of 22 bytes make 44,000 bytes of header without the empty line that would end it.
    // The request has to fail and not go on collecting.
    for (int i = 0; i < 2000; ++i) flood += "X-Filler: 0123456789\r\n";
    TScriptServer server(TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\n" + flood));
    THTTPClient http;
    http.Timeout = 500;
    EXPECT_FALSE(http.Request(Url(server, "/"), u"", 0, false, 0, 0, false));
  }
}

TEST(Headers, FieldsAndNumbers) {
  // The header has odd forms on purpose: a name in lower case, blanks around the number, and a
  // longer name that begins like Keep-Alive and comes before the real one.
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send("HTTP/1.1 200 OK\r\nKeep-Alive-Extra: timeout=99\r\nKeep-Alive: timeout=3\r\n"
                "content-length:  12 \r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: "
                "close\r\n\r\n"
                "0123456789ab"));
  THTTPClient http;
  ASSERT_TRUE(http.Request(Url(server, "/"), u"", 0, false, 0, 0, false));
  EXPECT_EQ(http.HeaderField(hkStatus), u"200");
  EXPECT_EQ(http.HeaderField(hkKeepAlive), u"timeout=99");  // a plain prefix test
  // The name is matched in any case and the blanks around the value are ignored, so "  12 " reads
  // as 12.
  EXPECT_EQ(http.HeaderNumber(hkContentLength, -1), 12);
  EXPECT_EQ(http.HeaderField(hkDate), u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http.HeaderField(hkLastModified), u"");
  // A missing field gives the caller's default, so -1 here can be told from a length of 0.
  EXPECT_EQ(http.HeaderNumber(hkLastModified, -1), -1);
  // The status line is kept as the first of the response headers, so a loop over the fields has to
  // skip it.
  EXPECT_EQ(http.ResponseHeaders().front(), u"HTTP/1.1 200 OK");
}

}  // namespace

namespace {

// The first Post is redirected from /a to /b, so three requests share the one scripted connection.
// The cookie is taken from the final answer, and only its name and value are sent back, without
// the Path attribute.
TEST(Cookies, HandedOverAndSentBack) {
  TScriptServer server(TScript()
                           .ReadUntil("\r\n\r\n")
                           .Send("HTTP/1.1 302 Found\r\nSet-Cookie: early=1\r\nLocation: /b\r\n"
                                 "Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n"
                                 "Content-Length: 0\r\n\r\n")
                           .ReadUntil("\r\n\r\n")
                           .Send("HTTP/1.1 200 OK\r\nset-cookie: sid=abc; Path=/\r\n"
                                 "Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n"
                                 "Content-Length: 0\r\n\r\n")
                           .ReadUntil("\r\n\r\n")
                           .Send(KeepAliveOk("")));
  THTTPClient http;
  std::string body;
  ASSERT_TRUE(http.Post(Url(server, "/a"), u"", body));
  ASSERT_TRUE(http.Post(Url(server, "/c"), u"", body));
  const std::string received = server.Received();
  // Only the 200 gave its cookie; it goes back between User-Agent and Connection.
  EXPECT_EQ(received.find("early=1"), std::string::npos);
  EXPECT_NE(received.find("GET /c HTTP/1.1\r\n" + HostLine(server) + kCommon +
                          "Cookie: sid=abc\r\n" + kTail + "\r\n"),
            std::string::npos)
      << received;
}

}  // namespace

namespace {

// An answer to HEAD gives the length that a GET would have, but sends no body. Waiting for those
// bytes would block until the time-out and cost the connection.
TEST(Response, HeadHasNoBody) {
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n"
                "Content-Length: 5\r\n\r\n"));
  THTTPClient http;
  // Long enough that a client waiting for the five announced bytes would clearly hang here, and
  // not pass by luck.
  http.Timeout = 5000;
  ASSERT_TRUE(http.Request(Url(server, "/h"), u"", 0, false, 0, 0, true));
  TMemoryStream body;
  EXPECT_EQ(http.ReadBody(body), 0);
  // The announced length stays readable even though ReadBody returned 0.
  EXPECT_EQ(http.HeaderNumber(hkContentLength, 0), 5);
  EXPECT_TRUE(http.Transport().Connected());
}

TEST(Response, CompressedBodiesAreDecoded) {
  // "hello" as gzip (no optional fields) and as a zlib stream.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
      "\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  // The length is passed explicitly because the bytes contain zeros; without it the string would
  // end at the first one.
  const std::string zlib("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
  struct Case {
    const char* coding;
    std::string raw;
    bool chunked;
  };
  // The name of the coding is matched in any case. The last row is chunked as well, so the chunks
  // have to be taken apart before the data can be decompressed.
  const Case cases[] = {{"GZIP", gzip, false}, {"deflate", zlib, false}, {"gzip", gzip, true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.coding);
    std::string reply = std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: ") +
                        t.coding + "\r\n";
    if (t.chunked) {
      char size[16];
      // Chunk sizes are written in hexadecimal: the 25 bytes of the gzip text give "19".
      snprintf(size, sizeof size, "%zx", t.raw.size());
      reply += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + t.raw +
               "\r\n0\r\n\r\n";
    } else {
      reply += "Content-Length: " + std::to_string(t.raw.size()) + "\r\n\r\n" + t.raw;
    }
    TScriptServer server(TScript().ReadUntil("\r\n\r\n").Send(reply));
    THTTPClient http;
    ASSERT_TRUE(http.Request(Url(server, "/z"), u"", 0, false, 0, 0, false));
    TMemoryStream body;
    // The count is of bytes as they were sent, 25 for gzip and 13 for zlib, and not of the 5 bytes
    // that come out. It can be compared with Content-Length, but not with the size of the stream.
    EXPECT_EQ(http.ReadBody(body), int32_t(t.raw.size()));
    EXPECT_EQ(body.Bytes(), "hello");
  }
}

}  // namespace

namespace {

// An answer whose body nobody reads must not be taken for the start of the next one.
TEST(KeepAlive, UnreadBodiesDoNotLeakIntoTheNextAnswer) {
  const std::string kept = "Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n";
  // The 12 bytes of the body have an empty line in the middle. Read as the start of the next
  // answer, they would look like the end of a head.
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send("HTTP/1.1 404 Not Found\r\n" + kept + "Content-Length: 12\r\n\r\nnot\r\n\r\nhere!")
          .Pause(50)
          .Close(),
      3);
  THTTPClient http;
  std::string body;
  EXPECT_FALSE(http.Post(Url(server, "/missing"), u"", body));
  // A refused status ends the request with its body unread, so the connection is dropped although
  // the server offered to keep it.
  EXPECT_FALSE(http.Transport().Connected());

  // Here the connection is worth keeping, as the next request goes to the same server. The 12 body
  // bytes have to be read off first, or "moved" would be taken for the status line of the second
  // answer.
  TScriptServer redirect(TScript()
                             .ReadUntil("\r\n\r\n")
                             .Send("HTTP/1.1 302 Found\r\nLocation: /there\r\n" + kept +
                                   "Content-Length: 12\r\n\r\nmoved\r\n\r\nxyz")
                             .ReadUntil("\r\n\r\n")
                             .Send(KeepAliveOk("arrived")));
  THTTPClient follow;
  ASSERT_TRUE(follow.Post(Url(redirect, "/here"), u"", body));
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(redirect.Accepted(), 1);  // the redirect's body was read off the kept connection
}

}  // namespace

namespace {

// Every promise to keep the connection is in this head, so when it is dropped after all, the
// broken body is the reason.
const std::string kKeptHead =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n";
// "hello" as gzip.
const std::string kGzipHello(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
    "\x86\xa6\x10\x36\x05\x00\x00\x00",
    25);

// A body that does not come whole fails the request, and what is left of it on the connection
// goes with the connection, whatever the server said about keeping it.
TEST(Response, BodiesThatDoNotComeWholeFail) {
  struct Case {
    const char* name;
    TScript script;
    std::string body;  // what the caller still gets
  };
  // The first two rows stop for longer than the client waits; the chunk size "a" means 10, and
  // only 5 bytes arrive. A missing last chunk fails even when every chunk before it was whole. In
  // the last row all 20 announced bytes come, so the length is satisfied, and only the decoder can
  // tell that the 25-byte gzip stream was cut.
  const std::vector<Case> cases = {
      {"stops within its length",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Content-Length: 10\r\n\r\n01234")
           .Pause(1000)
           .Send("56789"),
       "01234"},
      {"stops within a chunk",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Transfer-Encoding: chunked\r\n\r\na\r\n01234")
           .Pause(1000)
           .Send("56789\r\n0\r\n\r\n"),
       "01234"},
      {"no last chunk",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n")
           .Close(),
       "abcde"},
      {"chunk longer than its size",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"),
       "abc"},
      {"size line that is no number",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nxy\r\n0\r\n\r\n"),
       "abc"},
      {"gzip that is not gzip",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Content-Encoding: gzip\r\nContent-Length: 30\r\n\r\n" +
                 std::string(30, 'x')),
       ""},
      // A server that codes a range answers with a slice of the coded bytes.
      {"a slice of a gzip stream",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send("HTTP/1.1 206 Partial Content\r\nConnection: Keep-Alive\r\n"
                 "Content-Encoding: gzip\r\nContent-Length: 12\r\n\r\n" +
                 kGzipHello.substr(8, 12)),
       ""},
      {"gzip cut short",
       TScript()
           .ReadUntil("\r\n\r\n")
           .Send(kKeptHead + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
                 kGzipHello.substr(0, 20)),
       ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TScriptServer server(t.script);
    THTTPClient http;
    // Shorter than the 1000 ms pauses, so the late rest of a body arrives only after the client
    // has given up.
    http.Timeout = 300;
    std::string body;
    EXPECT_FALSE(http.Post(Url(server, "/"), u"", body));
    // Compares only as many characters as the row expects. An empty expectation therefore does not
    // limit what else the string may hold.
    EXPECT_EQ(body.substr(0, t.body.size()), t.body);
    EXPECT_FALSE(http.BodyComplete());
    // Every kind of broken body must end in the same state, whether the data stopped, the chunks
    // were malformed or the decoding failed.
    EXPECT_EQ(http.State(), hsAborted);
    EXPECT_FALSE(http.Transport().Connected());
  }
}

// Trailer fields after the last chunk are read up to the empty line, so the next answer on
// the connection starts where it should.
TEST(Response, ChunkedTrailersAreReadToTheEnd) {
  // The trailer is sent in two parts with a pause, so the client has to wait for the empty line
  // and cannot just drop what has already arrived.
  TScriptServer server(
      TScript()
          .ReadUntil("\r\n\r\n")
          .Send(kKeptHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 1\r\n")
          .Pause(50)
          .Send("X-More: 2\r\n\r\n")
          .ReadUntil("\r\n\r\n")
          .Send(KeepAliveOk("next")));
  THTTPClient http;
  std::string body;
  ASSERT_TRUE(http.Post(Url(server, "/a"), u"", body));
  EXPECT_EQ(body, "ab");
  EXPECT_TRUE(http.Transport().Connected());
  // If "X-More: 2" were still on the connection, it would be read here in place of a status line.
  ASSERT_TRUE(http.Post(Url(server, "/b"), u"", body));
  EXPECT_EQ(body, "next");
  EXPECT_EQ(server.Accepted(), 1);
}

// A request on a kept connection goes out once more only when it cannot have reached the
// server: never after a time-out, nor once part of an answer came.
TEST(KeepAlive, NoResendOnceTheServerMayHaveActed) {
  struct Case {
    const char* name;
    TScript second;  // what each connection does with its second request
  };
  // The two ways in which the server may have acted on the request: it took it and stayed silent
  // beyond the client's 300 ms, or it began to answer. StaleConnectionIsSentAgain has the opposite
  // case, a close without a single byte.
  const std::vector<Case> cases = {
      {"time-out", TScript().ReadUntil("\r\n\r\n").Pause(800)},
      {"part of a head, then closed",
       TScript().ReadUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\nContent-Le").Close()},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TDebugLines lines;
    // Every connection first gives a good answer that allows reuse; the steps of the row, appended
    // below, then handle the second request on it.
    TScript script = TScript().ReadUntil("\r\n\r\n").Send(KeepAliveOk("ok"));
    for (const TScript::Step& step : t.second.steps) script.steps.push_back(step);
    // A resend would find a second connection that answers the first request.
    TScriptServer server(script, 2);
    THTTPClient http;
    http.Timeout = 300;
    std::string body;
    ASSERT_TRUE(http.Post(Url(server, "/a"), u"", body));
    EXPECT_FALSE(http.Post(Url(server, "/b"), u"", body));
    // One line for /a and one for /b. A repeat of /b would make it 3, as in the test of the stale
    // connection.
    EXPECT_EQ(lines.Count(u"Http Request Host: "), 2);
    const std::string received = server.Received();
    // The first and the last place are the same only if the text does not occur twice, so the
    // server saw /b no more than once.
    EXPECT_EQ(received.find("GET /b"), received.rfind("GET /b")) << received;
    EXPECT_FALSE(http.Transport().Connected());
  }
}

}  // namespace
