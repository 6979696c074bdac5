// Model download against a loopback HTTP stub.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bounded.hpp"
#include "common/http_stub.hpp"
#include "support/files.hpp"
#include "temp_home.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpHeaders;
using test::HttpStub;

constexpr std::string_view tiny_path = "/whisper.cpp/resolve/main/ggml-tiny.bin";

struct Event {
  std::string name;
  support::Json payload;
};

class Recorder {
 public:
  EventSink sink() {
    return [this](std::string_view name, const support::Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The generated test model: only a complete, well-formed model file is installed.
const std::string& model_bytes() {
  static const std::string bytes = test::read_file(MURRELIX_TEST_MODEL);
  return bytes;
}

class Download : public test::TempHome {
 protected:
  std::filesystem::path final_file() const { return models_dir() / "ggml-tiny.bin"; }
  std::filesystem::path temp_file() const { return models_dir() / "ggml-tiny.tmp"; }
  Recorder rec;
};

// Content-Length body sent in pieces with pauses, so the client sees several of them.
void send_sized_in_pieces(HttpResponse& res, const std::string& body, std::size_t pieces) {
  res.write_head(200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(body.size())}});
  std::size_t step = body.size() / pieces + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    res.write(std::string_view(body).substr(at, step));
    res.pause(15);
  }
}

TEST_F(Download, KnownLengthGivesRisingProgressEndingAt100) {
  const std::string& body = model_bytes();
  HttpStub stub([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path != tiny_path) return res.send(404, "", "text/plain");
    send_sized_in_pieces(res, body, 6);
  });

  test::LogCapture logs;
  auto r = download_model("tiny", rec.sink(), stub.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(final_file()), body);
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Lade Modell tiny herunter (75 MB)...",
                                                        "Modell tiny erfolgreich heruntergeladen"}));

  auto events = rec.events();
  ASSERT_GE(events.size(), 4u);  // start, several progress values, complete
  EXPECT_EQ(events.front().name, "model-download-start");
  EXPECT_EQ(events.front().payload, support::Json("tiny"));
  EXPECT_EQ(events.back().name, "model-download-complete");
  EXPECT_EQ(events.back().payload, support::Json("tiny"));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].name, "model-download-progress");
    ASSERT_TRUE(events[i].payload.is_number_unsigned());
    auto v = events[i].payload.get<std::uint64_t>();
    EXPECT_GE(v, last);
    last = v;
  }
  EXPECT_EQ(last, 100u);
  EXPECT_TRUE(get_model_status("tiny").available_models[0].downloaded);
}

TEST_F(Download, RedirectIsFollowedAndNoOwnHeadersAreAdded) {
  HttpStub stub([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path == tiny_path) return res.send(302, "", "text/plain", {{"Location", "/files/real.bin"}});
    res.send(200, model_bytes(), "application/octet-stream");
  });
  ASSERT_TRUE(download_model("tiny", rec.sink(), stub.base_url()).has_value());
  EXPECT_EQ(test::read_file(final_file()), model_bytes());
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));
}

TEST_F(Download, UnknownLengthSendsNoProgress) {
  const std::string& body = model_bytes();
  HttpStub stub([&](const HttpRequest&, HttpResponse& res) {
    res.start_chunked(200, "application/octet-stream");
    for (std::size_t at = 0; at < body.size(); at += 800'000) {
      res.chunk(std::string_view(body).substr(at, 800'000));
      res.pause(10);
    }
    res.end_chunks();
  });
  ASSERT_TRUE(download_model("tiny", rec.sink(), stub.base_url()).has_value());
  EXPECT_EQ(test::read_file(final_file()), body);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"model-download-start", "model-download-complete"}));
}

struct FailureCase {
  const char* what;
  std::function<void(HttpResponse&)> serve;
  std::string error;  // the start of the text; empty: any non-empty text
};

void send_lengths(HttpResponse& res, const std::vector<std::string>& lengths, std::string_view body) {
  HttpHeaders head{{"Content-Type", "application/octet-stream"}};
  for (const auto& l : lengths) head.emplace_back("Content-Length", l);
  res.write_head(200, head);
  res.write(body);
}

TEST_F(Download, FailuresInstallNothingLeaveNoTemporaryFileAndARetrySucceeds) {
  const std::string& model = model_bytes();
  const std::string_view part = std::string_view(model).substr(0, 70'000);
  const std::string invalid = "Heruntergeladene Datei ist kein gültiges Modell: ";
  std::vector<FailureCase> cases = {
      {"error status", [](HttpResponse& res) { res.send(404, "not here", "text/plain"); },
       "Download fehlgeschlagen: HTTP 404"},
      {"server error without body", [](HttpResponse& res) { res.send(503, "", "text/plain"); },
       "Download fehlgeschlagen: HTTP 503"},
      {"no content", [](HttpResponse& res) { res.write_head(204, {}); }, "Download fehlgeschlagen: HTTP 204"},
      {"partial content",
       [&](HttpResponse& res) {
         res.send(206, model, "application/octet-stream",
                  {{"Content-Range", "bytes 0-" + std::to_string(model.size() - 1) + "/*"}});
       },
       "Download fehlgeschlagen: HTTP 206"},
      {"empty 200", [](HttpResponse& res) { res.send(200, "", "application/octet-stream"); },
       invalid + "die Datei endet vor der Kennung"},
      {"HTML page",
       [](HttpResponse& res) { res.send(200, "<!DOCTYPE html><html><body>Anmelden</body></html>", "text/html"); },
       invalid + "keine ggml-Modelldatei (falsche Kennung)"},
      {"length 2^64-1", [&](HttpResponse& res) { send_lengths(res, {"18446744073709551615"}, part.substr(0, 1000)); },
       "Download fehlgeschlagen: ungültige Content-Length"},
      {"length of 23 digits",
       [&](HttpResponse& res) { send_lengths(res, {"12345678901234567890123"}, part.substr(0, 1000)); },
       "Download fehlgeschlagen: ungültige Content-Length"},
      {"two different lengths", [&](HttpResponse& res) { send_lengths(res, {"1000", "500"}, part.substr(0, 1000)); },
       "Download fehlgeschlagen: widersprüchliche Content-Length"},
      {"no length, cut short",
       [&](HttpResponse& res) {
         res.start_unsized(200, "application/octet-stream");
         res.write(part);
         res.pause(20);
         res.close();
       },
       invalid + "die Datei endet im Vokabular"},
      {"short body",
       [&](HttpResponse& res) {
         res.write_head(200, {{"Content-Length", std::to_string(model.size())}});
         res.write(part.substr(0, 20'000));
         res.pause(20);
         res.close();
       },
       "Download unvollständig: 20000 von " + std::to_string(model.size()) + " Bytes"},
      {"head only",
       [](HttpResponse& res) {
         res.write_head(200, {{"Content-Length", "10"}});
         res.pause(20);
         res.close();
       },
       "Download unvollständig: 0 von 10 Bytes"},
      {"broken connection",
       [&](HttpResponse& res) {
         res.start_chunked(200, "application/octet-stream");
         res.chunk(part.substr(0, 10'000));
         res.pause(20);
         res.reset();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither the download's own temporary file nor one of an earlier attempt stays.
    test::write_file(temp_file(), "stale bytes of an earlier attempt");
    Recorder failing;
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) { c.serve(res); });
    auto r = download_model("tiny", failing.sink(), stub.base_url());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(std::filesystem::exists(final_file()));
    EXPECT_FALSE(std::filesystem::exists(temp_file()));
    auto names = failing.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "model-download-start");
    for (const auto& n : names) EXPECT_NE(n, "model-download-complete");
    EXPECT_FALSE(get_model_status("tiny").available_models[0].downloaded);

    // The next attempt starts from the first byte and cleans up after itself.
    stub.set_handler([&](const HttpRequest&, HttpResponse& res) { send_sized_in_pieces(res, model, 3); });
    auto again = download_model("tiny", rec.sink(), stub.base_url());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(test::read_file(final_file()), model);
    EXPECT_FALSE(std::filesystem::exists(temp_file()));
    std::filesystem::remove(final_file());
  }
}

TEST_F(Download, RedirectsToOtherSchemesAndLoopsFail) {
  // A well-formed model on this machine: a redirect must not install it.
  const auto local = root / "local-model.bin";
  test::write_file(local, model_bytes());
  for (std::string target : {"file://" + local.string(), std::string("ftp://127.0.0.1/ggml-tiny.bin"),
                             std::string(tiny_path)}) {
    SCOPED_TRACE(target);
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) { res.send(302, "", "text/plain", {{"Location", target}}); });
    auto r = download_model("tiny", rec.sink(), stub.base_url());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    if (target == tiny_path) {
      EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(std::filesystem::exists(final_file()));
    EXPECT_FALSE(std::filesystem::exists(temp_file()));
  }
}

TEST_F(Download, TemporaryFileThatCannotBeCreatedGivesTheSystemText) {
  std::filesystem::create_directories(temp_file());
  HttpStub stub([](const HttpRequest&, HttpResponse& res) { res.send(200, "model-bytes", "application/octet-stream"); });
  auto r = download_model("tiny", rec.sink(), stub.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), support::os_error_text(EISDIR));
  EXPECT_EQ(rec.names(), std::vector<std::string>{"model-download-start"});
  EXPECT_FALSE(std::filesystem::exists(final_file()));
}

TEST_F(Download, UnknownNameAndPresentModelSendNoEvent) {
  HttpStub stub([](const HttpRequest&, HttpResponse& res) { res.send(200, "x"); });
  for (std::string name : {"huge", "Tiny", "../tiny", ""}) {
    auto r = download_model(name, rec.sink(), stub.base_url());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unbekanntes Modell: " + name);
  }
  test::write_file(final_file(), "already here");
  test::LogCapture logs;
  EXPECT_TRUE(download_model("tiny", rec.sink(), stub.base_url()).has_value());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Modell tiny bereits vorhanden"});
  EXPECT_EQ(test::read_file(final_file()), "already here");
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(stub.connection_count(), 0u);
}

TEST_F(Download, SecondDownloadOfARunningModelIsRefused) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const std::string& model = model_bytes();
  HttpStub stub([&](const HttpRequest&, HttpResponse& res) {
    res.write_head(200, {{"Content-Length", std::to_string(model.size())}});
    res.write(std::string_view(model).substr(0, 1000));
    released.wait();
    res.write(std::string_view(model).substr(1000));
  });
  auto first = std::async(std::launch::async, [&] { return download_model("tiny", rec.sink(), stub.base_url()); });
  ASSERT_TRUE(stub.wait_for_requests(1));
  Recorder second_events;
  auto second = download_model("tiny", second_events.sink(), stub.base_url());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Download von tiny läuft bereits");
  EXPECT_TRUE(second_events.events().empty());
  EXPECT_FALSE(get_model_status("tiny").available_models[0].downloaded);  // not until the rename

  // Another model is not held up by it.
  HttpStub other([&](const HttpRequest&, HttpResponse& res) { res.send(200, model, "application/octet-stream"); });
  EXPECT_TRUE(download_model("small", rec.sink(), other.base_url()).has_value());

  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(final_file()), model);
}

TEST_F(Download, StalledTransferTimesOut) {
  HttpStub stub([](const HttpRequest&, HttpResponse& res) {
    res.write_head(200, {{"Content-Length", "10"}});
    res.write("abc");
    res.pause(5000);
  });
  auto r = download_model("tiny", rec.sink(), stub.base_url(), std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Download abgebrochen: Der Server sendet seit 1 Sekunden weniger als 1 KiB pro Sekunde");
  EXPECT_FALSE(std::filesystem::exists(final_file()));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
}

// Servers that never stall outright, yet a model would take months: a few bytes now and then,
// and bursts far apart that keep the rate of the last few seconds above the floor each time
// (8 KiB every 9 s against 1 KiB/s over 12 s). The download ends at the floor, and its
// temporary file goes.
TEST_F(Download, SlowServersEndAtTheFloor) {
  struct Case {
    const char* name;
    std::size_t piece;
    int pause_ms;
    int pieces;  // how long the server would go on
    std::chrono::seconds window;
  };
  const Case cases[] = {
      {"trickle", 4, 250, 240, 3s},
      {"bursts", 8 * 1024, 9000, 8, 12s},
  };
  for (const Case& c : cases) {
    HttpStub stub([&c](const HttpRequest&, HttpResponse& res) {
      res.write_head(200, {{"Content-Length", std::to_string(75 * 1024 * 1024)}});
      for (int i = 0; i < c.pieces && !res.closed() && !res.broken(); ++i) {
        res.write(std::string(c.piece, 'g'));
        res.pause(c.pause_ms);
      }
    });
    auto began = std::chrono::steady_clock::now();
    // The server goes on for a minute or more; the floor ends it within its second window,
    // however busy the machine.
    auto r = test::answer_within(120s, [&] { return download_model("tiny", rec.sink(), stub.base_url(), c.window); });
    ASSERT_TRUE(r) << c.name << ": no answer within 120 s";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 45s) << c.name;
    ASSERT_FALSE(r->has_value()) << c.name;
    EXPECT_EQ(r->error(), fmt::format("Download abgebrochen: Der Server sendet seit {} Sekunden weniger als 1 KiB "
                                      "pro Sekunde", c.window.count())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(final_file())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temp_file())) << c.name;
  }
}

TEST_F(Download, UnreachableHostGivesTheClientText) {
  // A port bound but not listening refuses connections, and nobody else can take it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  auto r = download_model("tiny", rec.sink(), "http://127.0.0.1:" + std::to_string(port));
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
  EXPECT_EQ(rec.names(), std::vector<std::string>{"model-download-start"});
}

}  // namespace
}  // namespace murrelix::transcribe
