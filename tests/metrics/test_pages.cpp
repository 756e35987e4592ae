// SPDX-License-Identifier: Apache-2.0
// The metrics' pages as a person sees them: served by the exporter on
// loopback and loaded by a real headless Chromium, whose DOM (after its
// parsing, with any script run) is what is checked. Link names and replies
// are outside input: names and replies made to break out of their cells
// must show as text and run nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HttpGet.h"
#include "Version.h"
#include "metrics/Metrics.h"

using namespace tolvane;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The page's DOM as headless Chromium has it once loaded, with a profile,
// home and cache of its own in a temporary folder (removed after). Bounded
// by `timeout`.
std::string DumpDom(const std::string& url, std::string& error) {
    char folder[] = TOLVANE_TEST_TMP "/chromium-XXXXXX";
    if (!mkdtemp(folder)) {
        error = "mkdtemp";
        return {};
    }
    const std::string dir = folder;
    const std::string command = "cd '" + dir + "' && HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                                "' XDG_CACHE_HOME='" + dir + "' timeout 60 " + kChromium +
                                " --headless --disable-gpu --no-first-run --disable-background-networking"
                                " --disable-component-update --disable-sync --user-data-dir='" +
                                dir + "/profile'" + (geteuid() == 0 ? " --no-sandbox" : "") + " --dump-dom '" + url +
                                "' 2>'" + dir + "/stderr'";
    std::string dom;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) dom.append(buffer, n);
        const int status = pclose(p);
        if (status != 0) error = "chromium ended with status " + std::to_string(status);
    } else {
        error = "popen";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return dom;
}

// The text of the table row that holds this cell text, from "<tr>" to "</tr>".
std::string RowWith(const std::string& dom, const std::string& cell) {
    const std::size_t at = dom.find(cell);
    if (at == std::string::npos) return {};
    const std::size_t from = dom.rfind("<tr>", at);
    const std::size_t to = dom.find("</tr>", at);
    return from == std::string::npos || to == std::string::npos ? std::string() : dom.substr(from, to - from);
}

// The numbers of the cells of a row that end with this unit.
std::vector<double> Figures(const std::string& row, const std::string& unit) {
    std::vector<double> figures;
    for (std::size_t at = row.find(unit); at != std::string::npos; at = row.find(unit, at + 1)) {
        const std::size_t open = row.rfind('>', at);
        figures.push_back(std::atof(row.c_str() + open + 1));
    }
    return figures;
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (scripts/deps.sh installs it)";
        const std::int64_t now = NowMs();
        MonitorSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 10000;
        settings.lineEndTicked = true;
        settings.lineEnding = LineEnding::CRLF;

        // A healthy link: 4 requests, 3 replies (1, 2 and 40 ms), connected.
        IMonitorObserver* plc = exporter.AddLink("plc1");
        plc->SettingsChanged(settings, now);
        plc->Connected(now);
        for (int k = 0; k < 4; ++k) plc->RequestSent("19256\r\n", now - 4000 + k * 1000);
        plc->ReplyReceived("41.5\r\n", 1000, now - 3000);
        plc->ReplyReceived("42.5\r\n", 2000, now - 2000);
        plc->ReplyReceived("42.75\r\n", 40000, now - 1000);
        plc->LineAdded(LogList::ReceiveTimeOut, "01: 21/12/2026 03:14:15: no reply", LineNote{}, now - 500);

        // A hostile one: its name, reply and anomaly try to end their cells
        // and run a script; its reply holds a control byte and a byte that
        // is not UTF-8.
        IMonitorObserver* bad = exporter.AddLink(kHostileName);
        settings.host = "::1";
        settings.port = 502;
        bad->SettingsChanged(settings, now);
        bad->RequestSent("x", now - 100);
        bad->ReplyReceived("</td><img src=x onerror=\"document.title='pwned'\">\x01\xff", 500, now - 50);
        LineNote first;
        bad->LineAdded(LogList::SubError, "Winsock_DataArrival: <b>bold</b> & more", first, now - 10);
        LineNote more;
        more.continuation = true;
        bad->LineAdded(LogList::SubError, "a continuation line", more, now - 10);
    }

    static constexpr const char* kHostileName = "<script>document.title='pwned'</script>\"&'";
    MetricsExporter exporter{"[::1]:0", "tolvane-probe"};
};

}  // namespace

TEST_F(Pages, TheLinksPageShowsEveryLinkAsText) {
    std::string error;
    const std::string url = "http://[::1]:" + std::to_string(exporter.Port()) + "/links";
    const std::string dom = DumpDom(url, error);
    ASSERT_EQ(error, "") << dom;
    ASSERT_NE(dom.find("<table id=\"links\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<title>tolvane-probe: links</title>"), std::string::npos) << "no script ran:\n" << dom;
    EXPECT_NE(dom.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos) << "it reloads itself";
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;

    const std::string plc = RowWith(dom, ">plc1<");
    ASSERT_NE(plc, "") << dom;
    for (const char* cell : {"<td>127.0.0.1:10000</td>", "<td>yes</td>", "42.75&lt;CR&gt;&lt;LF&gt;", " UTC</td>",
                             ">75.00 %</td>", "ReceiveTimeOut: 01: 21/12/2026 03:14:15: no reply"}) {
        EXPECT_NE(plc.find(cell), std::string::npos) << cell << " in\n" << plc;
    }
    // The round trips' p50 and p99 (of 1, 2 and 40 ms) within the buckets' step.
    const std::vector<double> ms = Figures(plc, " ms</td>");
    ASSERT_EQ(ms.size(), 2u) << plc;
    EXPECT_NEAR(ms[0], 2.0, 0.4) << "p50";
    EXPECT_NEAR(ms[1], 40.0, 8.0) << "p99";

    const std::string hostile = RowWith(dom, "&lt;script&gt;document.title='pwned'&lt;/script&gt;\"&amp;'");
    ASSERT_NE(hostile, "") << dom;
    for (const char* cell : {"<td>[::1]:502</td>",
                             "&lt;/td&gt;&lt;img src=x onerror=\"document.title='pwned'\"&gt;"
                             "&lt;0x01&gt;\xEF\xBF\xBD",
                             ">100.00 %</td>", "SubError: Winsock_DataArrival: &lt;b&gt;bold&lt;/b&gt; &amp; more"}) {
        EXPECT_NE(hostile.find(cell), std::string::npos) << cell << " in\n" << hostile;
    }
    EXPECT_EQ(dom.find("a continuation line"), std::string::npos) << "an entry is shown by its first line";
}

TEST_F(Pages, TheLandingPageNamesTheProgramItsVersionAndItsLinks) {
    std::string error;
    const std::string dom = DumpDom("http://[::1]:" + std::to_string(exporter.Port()) + "/", error);
    ASSERT_EQ(error, "") << dom;
    EXPECT_NE(dom.find("<h1>tolvane-probe</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Version " TOLVANE_VERSION_TEXT), std::string::npos) << dom;
    EXPECT_NE(dom.find("<a href=\"metrics\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<a href=\"links\">"), std::string::npos) << dom;
    EXPECT_NE(RowWith(dom, ">plc1<").find(">connected<"), std::string::npos) << dom;
    EXPECT_NE(RowWith(dom, "&lt;script&gt;").find(">not connected<"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<title>tolvane-probe</title>"), std::string::npos) << "no script ran:\n" << dom;
    EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
}
