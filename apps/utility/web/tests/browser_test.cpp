// A real browser against the server: headless Chromium loads a page from
// the static folder that fetches /cards and talks to /ws/cards, and the
// test reads what the page wrote into its document.
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/server_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace utility::web {
namespace {

// The page records its results as text, so one DOM dump shows them all. A paragraph still reading
// "waiting" means its message never came. `first` tells the server's unasked greeting from the
// answer to the page's own message, and `socket.protocol` shows the sub-protocol the server agreed
// to.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>cards</title></head>
<body>
<ul id="cards"></ul>
<p id="greeting">waiting</p>
<p id="echo">waiting</p>
<script>
fetch('/cards').then(r => r.json()).then(cards => {
  const list = document.getElementById('cards');
  for (const card of cards) {
    const item = document.createElement('li');
    item.textContent = 'card ' + card.id + ': ' + card.serial_number;
    list.appendChild(item);
  }
});
const socket = new WebSocket('ws://' + location.host + '/ws/cards', ['v2']);
let first = true;
socket.onmessage = (event) => {
  if (first) {
    first = false;
    document.getElementById('greeting').textContent = 'greeting: ' + event.data + ' over ' + socket.protocol;
    socket.send('from the browser');
  } else {
    document.getElementById('echo').textContent = 'answer: ' + event.data;
    socket.close(1000, 'done');
  }
};
</script>
</body></html>
)";

// Takes the first candidate this user may execute. Nothing found makes the test skip, not fail.
std::optional<std::filesystem::path> findChromium()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(candidate, X_OK) == 0) {
            return std::filesystem::path(candidate);
        }
    }
    return std::nullopt;
}

TEST(Browser, PageFetchesCardsAndTalksToTheCardSocket)
{
    const auto chromium = findChromium();
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed";
    }
    webtest::ServerFixture fixture;
    // Making the handler is what starts the server, hence the check for `running()` right after
    // it. The fixed list needs no card manager.
    HTTPRequestsHandler handler(fixture.server(), [] {
        return std::optional<std::string>(
            nlohmann::json::array({{{"id", 1}, {"serial_number", "SN-0001"}}, {{"id", 2}, {"serial_number", "SN-0002"}}})
                .dump(2));
    });
    ASSERT_TRUE(fixture.server().running());
    // Written after the start, which is early enough: static files are looked up when a request
    // comes.
    std::ofstream(fixture.folder() / "cards.html") << kPage;

    const std::string url = "http://127.0.0.1:" + std::to_string(fixture.port()) + "/cards.html";
    // Each text joins the page's words to what the server sent. For the last, the page sends "from
    // the browser", the socket answers "echo: from the browser" and the page puts "answer: "
    // before it.
    const std::vector<std::string> expected = {"card 1: SN-0001", "card 2: SN-0002", "greeting: hello! over v2",
                                               "answer: echo: from the browser"};
    const auto hasAll = [&](const std::string& dom) {
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& text) { return dom.find(text) != std::string::npos; });
    };
    // Headless Chromium's virtual time does not wait for WebSocket messages, so
    // on a loaded machine it may dump the page before the greeting arrives; a
    // fresh run then gets another chance, and a server that never answers still
    // fails every one.
    std::string dom;
    // `dom` starts empty, so the first run takes place in any case; later ones only while one of
    // the four texts is missing.
    for (int attempt = 0; attempt < 3 && !hasAll(dom); ++attempt) {
        // Each attempt has its own profile, output and log, so nothing left by an earlier browser
        // affects the next.
        const auto run = fixture.root() / ("run-" + std::to_string(attempt));
        const auto output = run / "dom.html";
        const auto log = run / "chromium.log";
        std::filesystem::create_directories(run);
        test::SpawnOptions options;
        options.out = test::Redirect::truncate(output);
        options.err = test::Redirect::truncate(log);
        options.env = {{"HOME", fixture.root().string()}};
        std::string error;
        // `--dump-dom` prints the document as the scripts left it to standard output, which goes
        // to dom.html. Chromium refuses to run as root with its sandbox on, hence `--no-sandbox`.
        auto browser = test::ChildProcess::spawn(
            {chromium->string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--user-data-dir=" + (run / "profile").string(), "--virtual-time-budget=20000",
             "--dump-dom", url},
            options, &error);
        if (!browser.started()) {
            GTEST_SKIP() << "chromium cannot start: " << error;
        }
        // The budget above is virtual time, so a real limit is needed against a browser that
        // hangs.
        const auto status = browser.waitFor(std::chrono::minutes(2));
        ASSERT_TRUE(status.has_value()) << "chromium did not finish";
        dom = test::readFile(output);
        // Only a failed exit without output counts as a browser that cannot run. A failed exit
        // with a document is still judged by its texts, and an empty document after a normal exit
        // leads to another attempt.
        if (test::exitCodeOf(*status) != 0 && dom.empty()) {
            GTEST_SKIP() << "chromium cannot run here: " << test::readFile(log).substr(0, 2000);
        }
    }
    // Checked one by one, so that a failure names the missing text.
    EXPECT_NE(dom.find("card 1: SN-0001"), std::string::npos) << dom;
    EXPECT_NE(dom.find("card 2: SN-0002"), std::string::npos) << dom;
    EXPECT_NE(dom.find("greeting: hello! over v2"), std::string::npos) << dom;
    EXPECT_NE(dom.find("answer: echo: from the browser"), std::string::npos) << dom;
}

}  // namespace
}  // namespace utility::web
