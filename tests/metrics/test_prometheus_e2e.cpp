// SPDX-License-Identifier: Apache-2.0
// The built probe, watching two simulated devices, scraped by a real
// Prometheus server: one link to a healthy device and one to a device that
// drops replies. Prometheus scrapes the probe every second and evaluates the
// alert rules every second; what its query API then shows is checked against
// the simulators' own logs, and the probe's recording against both.
#include <gtest/gtest.h>
#include <signal.h>

#include <sqlite3.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <map>
#include <set>
#include <string>

#include "Exposition.h"
#include "HttpGet.h"
#include "e2e/DevSim.h"
#include "probe/ProbeSupport.h"
#include "qt/QtTestSupport.h"

using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";

// The alert rules of tolvane-alerts.yml (the README's), with the
// availability's window shortened from 5 minutes to 30 s and its hold from
// 1 minute to 10 s, so that a run of half a minute can see the alert fire.
// The link-down rule is the README's as it stands. (metrics_alert_rules
// tests the rules as written, on made-up series.)
constexpr const char* kRules = R"(groups:
  - name: tolvane
    rules:
      - alert: TolvaneAvailabilityLow
        expr: rate(tolvane_replies_total[30s]) / rate(tolvane_requests_total[30s]) < 0.99
        for: 10s
        labels:
          severity: warning
        annotations:
          summary: "{{ $labels.link }}: fewer than 99 % of its requests answered"
      - alert: TolvaneLinkDown
        expr: tolvane_connected == 0
        for: 1m
        labels:
          severity: critical
        annotations:
          summary: "{{ $labels.link }}: not connected to its device for a minute"
)";

// Debian's Prometheus server on a free loopback port, with its own data
// folder in the build tree, stopped (SIGTERM) and its folder removed at the end.
class PrometheusServer {
public:
    // Scrapes the exporter's port, evaluates the rules given, and sends its
    // alerts to the Alertmanager on alertmanagerPort (none when 0).
    PrometheusServer(int exporterPort, const std::string& rules = kRules, int alertmanagerPort = 0)
        : dir_(QStringLiteral(TOLVANE_TEST_TMP "/prometheus-XXXXXX")) {
        if (!dir_.isValid()) return;
        for (int attempt = 0; attempt < 5 && (port_ == 0 || port_ == exporterPort || port_ == alertmanagerPort);
             ++attempt)
            port_ = testsupport::FreePortBelowEphemeralRange();
        Write("rules.yml", rules);
        std::string alerting;
        if (alertmanagerPort != 0) {
            alerting =
                "alerting:\n"
                "  alertmanagers:\n"
                "    - static_configs:\n"
                "        - targets: ['127.0.0.1:" +
                std::to_string(alertmanagerPort) + "']\n";
        }
        Write("prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "rule_files:\n"
              "  - rules.yml\n" +
                  alerting +
                  "scrape_configs:\n"
                  "  - job_name: tolvane\n"
                  "    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                  std::to_string(exporterPort) + "']\n");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(dir_.filePath("prometheus.log"));
        process_.setWorkingDirectory(dir_.path());
        testsupport::EndsWithTheTest(process_);
        process_.start(QString::fromLatin1(kPrometheus), {"--config.file=" + dir_.filePath("prometheus.yml"),
                                                          "--storage.tsdb.path=" + dir_.filePath("data"),
                                                          "--web.listen-address=127.0.0.1:" + QString::number(port_),
                                                          "--rules.alert.resend-delay=1s", "--log.level=warn"});
        if (!process_.waitForStarted(5000)) return;
        ready_ =
            WaitUntil([&] { return Get("/-/ready").status == 200 || process_.state() != QProcess::Running; }, 30000) &&
            process_.state() == QProcess::Running;
    }

    ~PrometheusServer() {
        if (process_.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
            if (!process_.waitForFinished(15000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
        // The temporary folder and the data in it go with dir_.
    }

    bool Ready() const { return ready_; }
    QString Log() const {
        QFile f(dir_.filePath("prometheus.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    tolvane::test::HttpReply Get(const std::string& path) const { return tolvane::test::HttpGet(port_, path, 5000); }

    // An instant query: each series' value by its link label.
    std::map<std::string, double> Query(const std::string& promql) const {
        std::map<std::string, double> byLink;
        const tolvane::test::HttpReply r =
            Get("/api/v1/query?query=" + QUrl::toPercentEncoding(QString::fromStdString(promql)).toStdString());
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        for (const QJsonValue s : o["data"].toObject()["result"].toArray()) {
            const QJsonObject series = s.toObject();
            byLink[series["metric"].toObject()["link"].toString().toStdString()] =
                series["value"].toArray()[1].toString().toDouble();
        }
        return byLink;
    }

    // The links for which this alert is firing.
    std::set<std::string> Firing(const std::string& alert) const {
        std::set<std::string> links;
        for (const auto& [link, value] : Query("ALERTS{alertname=\"" + alert + "\",alertstate=\"firing\"}")) {
            links.insert(link);
        }
        return links;
    }

private:
    void Write(const char* name, const std::string& text) {
        QFile f(dir_.filePath(name));
        if (f.open(QIODevice::WriteOnly)) f.write(text.data(), static_cast<qint64>(text.size()));
    }

    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

// Debian's Alertmanager on a free loopback port, clustering off, with its
// own folder in the build tree, stopped (SIGTERM) and its folder removed at
// the end. Every alert goes to one receiver that sends nothing.
class Alertmanager {
public:
    Alertmanager() : dir_(QStringLiteral(TOLVANE_TEST_TMP "/alertmanager-XXXXXX")) {
        if (!dir_.isValid()) return;
        port_ = testsupport::FreePortBelowEphemeralRange();
        QFile config(dir_.filePath("alertmanager.yml"));
        if (!config.open(QIODevice::WriteOnly)) return;
        config.write(
            "route:\n"
            "  receiver: quiet\n"
            "  group_wait: 0s\n"
            "  group_interval: 1s\n"
            "  repeat_interval: 1h\n"
            "receivers:\n"
            "  - name: quiet\n");
        config.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(dir_.filePath("alertmanager.log"));
        process_.setWorkingDirectory(dir_.path());
        testsupport::EndsWithTheTest(process_);
        process_.start(QString::fromLatin1(kAlertmanager),
                       {"--config.file=" + dir_.filePath("alertmanager.yml"), "--storage.path=" + dir_.filePath("data"),
                        "--web.listen-address=127.0.0.1:" + QString::number(port_),
                        "--cluster.listen-address=", "--log.level=warn"});
        if (!process_.waitForStarted(5000)) return;
        ready_ =
            WaitUntil([&] { return Get("/-/ready").status == 200 || process_.state() != QProcess::Running; }, 30000) &&
            process_.state() == QProcess::Running;
    }
    ~Alertmanager() {
        if (process_.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
            if (!process_.waitForFinished(15000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }

    static constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    QString Log() const {
        QFile f(dir_.filePath("alertmanager.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    tolvane::test::HttpReply Get(const std::string& path) const { return tolvane::test::HttpGet(port_, path, 5000); }

    // The active alerts it holds, as "ALERTNAME" or "ALERTNAME link=LINK".
    std::set<std::string> Active() const {
        std::set<std::string> active;
        const QJsonArray alerts =
            QJsonDocument::fromJson(QByteArray::fromStdString(Get("/api/v2/alerts").body)).array();
        for (const QJsonValue a : alerts) {
            const QJsonObject alert = a.toObject();
            if (alert["status"].toObject()["state"].toString() != "active") continue;
            const QJsonObject labels = alert["labels"].toObject();
            std::string name = labels["alertname"].toString().toStdString();
            if (labels.contains("link")) name += " link=" + labels["link"].toString().toStdString();
            active.insert(name);
        }
        return active;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

// The README's alert rules (tolvane-alerts.yml) with every hold set to 0s
// and the availability's window to 30 s, so that a run of seconds sees them fire.
std::string FastRules() {
    QFile f(QStringLiteral(TOLVANE_ALERT_RULES));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QString rules = QString::fromUtf8(f.readAll());
    rules.replace(QRegularExpression("for: \\d+[smh]"), "for: 0s");
    rules.replace("[5m]", "[30s]");
    return rules.toStdString();
}

using tolvane::test::HttpReply;

// Each link's receive time-outs in the probe's recording, by link name, read
// after the probe has ended (and so committed it).
std::map<std::string, int> RecordedTimeOuts(const QString& path, std::string& error) {
    std::map<std::string, int> byLink;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return byLink;
    }
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT runs.link, COUNT(events.id), MIN(runs.ended_ms IS NOT NULL) FROM runs "
        "LEFT JOIN events ON events.run_id = runs.id AND events.kind = 'receive_timeout' GROUP BY runs.link";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const std::string link = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            byLink[link] = sqlite3_column_int(st, 1);
            if (sqlite3_column_int(st, 2) != 1) error += "the run of " + link + " has no end; ";
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return byLink;
}

}  // namespace

TEST(PrometheusEndToEnd, TheProbesSeriesItsAlertAndItsRecording) {
    if (!QFile::exists(kPrometheus)) GTEST_SKIP() << kPrometheus << " is not installed (scripts/deps.sh installs it)";
    DevSim healthy({"--answer", "fixed:60.00", "--crlf"});
    DevSim dropping({"--answer", "fixed:60.00", "--crlf", "--p-drop", "0.3", "--seed", "11"});
    ASSERT_TRUE(healthy.Started() && dropping.Started());

    const quint16 metricsPort = testsupport::FreePortBelowEphemeralRange();
    ASSERT_NE(metricsPort, 0);
    PrometheusServer prometheus(metricsPort);
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Log().toStdString();

    // The probe as its users run it: one configuration, both links, the
    // metrics on loopback and a recording, all in a folder of the test's own.
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_TMP "/probe-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString recording = dir.filePath("probe.sqlite");
    auto link = [](const char* name, const DevSim& sim) {
        return QString(
                   "\n[[link]]\nname = \"%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = 100\n"
                   "timeout_ms = 300\n")
            .arg(name)
            .arg(sim.Port())
            .toUtf8();
    };
    const QString config =
        WriteFile(dir, "probe.toml",
                  QString("metrics = \"127.0.0.1:%1\"\nrecord = \"%2\"\n").arg(metricsPort).arg(recording).toUtf8() +
                      link("healthy", healthy) + link("dropping", dropping));
    ProbeProcess probe({"--config", config, "--quiet"});
    ASSERT_EQ(probe.Process().state(), QProcess::Running) << probe.Err().toStdString();

    // The scrapes reach the probe, and both rules are loaded.
    ASSERT_TRUE(WaitUntil([&] { return prometheus.Query("up{job=\"tolvane\"} == 1").size() == 1; }, 15000))
        << prometheus.Log().toStdString() << probe.Err().toStdString();
    // The program's own series, as Prometheus stores them: the recording
    // under way, the build, the process.
    for (const char* series : {"tolvane_recording_up == 1", "tolvane_build_info == 1", "process_start_time_seconds > 0",
                               "tolvane_recording_events_waiting >= 0"}) {
        EXPECT_TRUE(WaitUntil([&] { return prometheus.Query(series).size() == 1; }, 10000)) << series;
    }
    const HttpReply rules = prometheus.Get("/api/v1/rules");
    EXPECT_NE(rules.body.find("\"TolvaneAvailabilityLow\""), std::string::npos) << rules.body;
    EXPECT_NE(rules.body.find("\"TolvaneLinkDown\""), std::string::npos) << rules.body;
    EXPECT_EQ(rules.body.find("\"health\":\"err"), std::string::npos) << rules.body;

    // The alert fires for the dropping link once its hold has passed, and
    // never for the healthy one.
    Spin(12000);
    const std::map<std::string, double> repliesBefore = prometheus.Query("tolvane_replies_total");
    std::set<std::string> firing;
    WaitUntil([&] { return (firing = prometheus.Firing("TolvaneAvailabilityLow")).count("dropping") != 0; }, 20000);
    EXPECT_EQ(firing, std::set<std::string>{"dropping"});
    EXPECT_TRUE(prometheus.Firing("TolvaneLinkDown").empty());

    // With the faults stopped, every drop has had its time-out once a
    // time-out and a scrape have passed.
    dropping.StopFaults();
    Spin(3000);
    const int drops = dropping.Count("fault", "drop");
    const std::map<std::string, double> timeouts = prometheus.Query("tolvane_receive_timeouts_total");
    const std::map<std::string, double> replies = prometheus.Query("tolvane_replies_total");
    const std::map<std::string, double> up = prometheus.Query("tolvane_connected");

    ASSERT_EQ(repliesBefore.size(), 2u);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(timeouts.size(), 2u);
    for (const char* link : {"healthy", "dropping"}) {
        SCOPED_TRACE(link);
        EXPECT_GT(repliesBefore.at(link), 20) << "replies from the start";
        EXPECT_GT(replies.at(link), repliesBefore.at(link)) << "and growing";
        EXPECT_EQ(up.at(link), 1);
    }
    EXPECT_GT(drops, 10);
    EXPECT_EQ(timeouts.at("healthy"), 0);
    EXPECT_NEAR(timeouts.at("dropping"), drops, 1) << "one time-out for each reply the device dropped";

    // A clean stop commits the recording, which holds the same time-outs.
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Finish(10000), 0) << probe.Err().toStdString();
    std::string error;
    const std::map<std::string, int> recorded = RecordedTimeOuts(recording, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(recorded.size(), 2u) << "one run for each link";
    EXPECT_EQ(recorded.at("healthy"), 0);
    EXPECT_NEAR(recorded.at("dropping"), timeouts.at("dropping"), 1);
}

// The alerts reach Alertmanager: a link whose device refuses it is down, and
// once the probe itself is stopped, the probe is down and its series are
// gone. The healthy link raises nothing while the probe runs.
TEST(PrometheusEndToEnd, LinkDownThenProbeDownReachAlertmanager) {
    if (!QFile::exists(kPrometheus)) GTEST_SKIP() << kPrometheus << " is not installed (scripts/deps.sh installs it)";
    if (!QFile::exists(Alertmanager::kAlertmanager)) {
        GTEST_SKIP() << Alertmanager::kAlertmanager << " is not installed (scripts/deps.sh installs it)";
    }
    const std::string rules = FastRules();
    ASSERT_NE(rules.find("TolvaneProbeDown"), std::string::npos) << rules;
    ASSERT_EQ(rules.find("for: 1m"), std::string::npos) << rules;
    DevSim healthy({"--answer", "fixed:60.00", "--crlf"});
    DevSim refusing({"--answer", "fixed:60.00", "--crlf", "--refuse-ms", "600000"});
    ASSERT_TRUE(healthy.Started() && refusing.Started());

    Alertmanager alertmanager;
    ASSERT_TRUE(alertmanager.Ready()) << alertmanager.Log().toStdString();
    quint16 metricsPort = 0;
    for (int attempt = 0; attempt < 5 && (metricsPort == 0 || metricsPort == alertmanager.Port()); ++attempt)
        metricsPort = testsupport::FreePortBelowEphemeralRange();
    PrometheusServer prometheus(metricsPort, rules, alertmanager.Port());
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Log().toStdString();

    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_TMP "/probe-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    auto link = [](const char* name, const DevSim& sim) {
        return QString(
                   "\n[[link]]\nname = \"%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = 100\n"
                   "timeout_ms = 300\n")
            .arg(name)
            .arg(sim.Port())
            .toUtf8();
    };
    const QString config = WriteFile(dir, "probe.toml",
                                     QString("metrics = \"127.0.0.1:%1\"\n").arg(metricsPort).toUtf8() +
                                         link("healthy", healthy) + link("refusing", refusing));
    ProbeProcess probe({"--config", config, "--quiet"});
    ASSERT_EQ(probe.Process().state(), QProcess::Running) << probe.Err().toStdString();

    ASSERT_TRUE(WaitUntil([&] { return prometheus.Query("up{job=\"tolvane\"} == 1").size() == 1; }, 20000))
        << prometheus.Log().toStdString() << probe.Err().toStdString();
    std::set<std::string> active;
    ASSERT_TRUE(
        WaitUntil([&] { return (active = alertmanager.Active()).count("TolvaneLinkDown link=refusing"); }, 30000))
        << "active: " << active.size() << "\n"
        << prometheus.Log().toStdString() << alertmanager.Log().toStdString();
    EXPECT_EQ(active.count("TolvaneLinkDown link=healthy"), 0u);
    // The link's device, named by its info series, joined to the link's state.
    const std::map<std::string, double> down = prometheus.Query(
        "tolvane_connected * on(job, instance, link) group_left(host, port) tolvane_link_info{port=\"" +
        std::to_string(refusing.Port()) + "\",host=\"127.0.0.1\"} == 0");
    EXPECT_EQ(down.size(), 1u);
    EXPECT_EQ(down.count("refusing"), 1u);
    // Until the probe's first scrape no link's series were there, and with
    // the rules' waits at 0 s an absent alert may have fired then: it is
    // resolved once the series are scraped, and neither stays while the
    // probe runs.
    EXPECT_TRUE(WaitUntil(
        [&] {
            active = alertmanager.Active();
            return !active.count("TolvaneProbeDown") && !active.count("TolvaneSeriesAbsent");
        },
        30000))
        << "not while the probe runs: probe down " << active.count("TolvaneProbeDown") << ", series absent "
        << active.count("TolvaneSeriesAbsent");

    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Finish(10000), 0) << probe.Err().toStdString();
    EXPECT_TRUE(WaitUntil(
        [&] {
            active = alertmanager.Active();
            return active.count("TolvaneProbeDown") && active.count("TolvaneSeriesAbsent");
        },
        30000))
        << "probe down: " << active.count("TolvaneProbeDown")
        << ", series absent: " << active.count("TolvaneSeriesAbsent") << "\n"
        << prometheus.Log().toStdString() << alertmanager.Log().toStdString();
}

// The probe's reload over HTTP on [::1], beside SIGHUP: each answers with
// its outcome, and the reload series follow good and bad reloads alike.
TEST(ProbeReloadEndpoint, PostAndSighupReloadAndTheSeriesFollow) {
    DevSim sim({"--answer", "fixed:60.00", "--crlf"});
    ASSERT_TRUE(sim.Started());
    const quint16 metricsPort = testsupport::FreePortBelowEphemeralRange();
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_TMP "/probe-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QByteArray head = QString("metrics = \"[::1]:%1\"\n").arg(metricsPort).toUtf8();
    auto link = [&](const char* name) {
        return QString("\n[[link]]\nname = \"%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = 100\n")
            .arg(name)
            .arg(sim.Port())
            .toUtf8();
    };
    const QString config = WriteFile(dir, "probe.toml", head + link("a"));
    ProbeProcess probe({"--config", config, "--quiet"});
    auto get = [&](const std::string& path) { return tolvane::test::HttpGet(metricsPort, path, 5000, "::1"); };
    auto post = [&] { return tolvane::test::HttpRequest(metricsPort, "POST", "/-/reload", {}, 40000, "::1"); };
    auto series = [&](const std::string& name) {
        const auto e = tolvane::test::ParseExposition(get("/metrics").body);
        const auto it = e.samples.find(name);
        return it == e.samples.end() ? -1.0 : it->second;
    };
    ASSERT_TRUE(WaitUntil([&] { return get("/-/ready").status == 200; }, 10000)) << probe.Err().toStdString();
    EXPECT_EQ(series("tolvane_config_last_reload_successful"), 1);
    const double started = series("tolvane_config_last_reload_success_timestamp_seconds");
    EXPECT_GT(started, 1e9);

    const struct {
        const char* how;  // "POST" or "SIGHUP"
        QByteArray file;
        int status;        // of the POST
        const char* said;  // in its answer, or on stderr for SIGHUP
        double ok;
        const char* links;  // tolvane_connected's links afterwards, by name
    } steps[] = {
        {"POST", head + link("a") + link("b"), 200, "reread: 2 links", 1, "a b"},
        {"POST", head + "[[link]]\nname = \"c\"\nhost = \"127.0.0.1\"\nport = 70000\n", 500,
         "port: 70000 is not a port", 0, "a b"},
        {"SIGHUP", head + link("c"), 0, "reread: 1 links", 1, "c"},
        {"SIGHUP", head + "nonsense", 0, "the links run on unchanged", 0, "c"},
        {"POST", head + link("a"), 200, "reread: 1 links", 1, "a"},
    };
    double lastGood = started;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.how) + " " + step.said);
        QThread::msleep(20);  // so that a good reload's time moves
        WriteFile(dir, "probe.toml", step.file);
        if (std::string(step.how) == "POST") {
            const tolvane::test::HttpReply r = post();
            EXPECT_EQ(r.status, step.status) << r.error;
            EXPECT_NE(r.body.find(step.said), std::string::npos) << r.body;
        } else {
            const int before = probe.Err().count(step.said);
            probe.Signal(SIGHUP);
            EXPECT_TRUE(WaitUntil([&] { return probe.Err().count(step.said) > before; }, 10000))
                << probe.Err().toStdString();
        }
        EXPECT_TRUE(WaitUntil([&] { return series("tolvane_config_last_reload_successful") == step.ok; }, 5000));
        const double at = series("tolvane_config_last_reload_success_timestamp_seconds");
        if (step.ok == 1) {
            EXPECT_GT(at, lastGood);
            lastGood = at;
        } else {
            EXPECT_EQ(at, lastGood);
        }
        std::string links;
        for (const auto& [series, value] : tolvane::test::ParseExposition(get("/metrics").body).samples) {
            if (series.rfind("tolvane_connected{link=\"", 0) == 0) {
                links += (links.empty() ? "" : " ") + series.substr(24, series.size() - 26);
            }
        }
        EXPECT_EQ(links, step.links);
    }

    // metrics_detail, taken up by a reread: every bucket instead of the light set.
    auto buckets = [&] {
        int n = 0;
        for (const auto& [series, value] : tolvane::test::ParseExposition(get("/metrics").body).samples)
            n += series.rfind("tolvane_round_trip_seconds_bucket{link=\"a\"", 0) == 0;
        return n;
    };
    EXPECT_EQ(buckets(), 7);
    WriteFile(dir, "probe.toml", "metrics_detail = true\n" + head + link("a"));
    EXPECT_EQ(post().status, 200);
    EXPECT_EQ(buckets(), 21);
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(10000), 0) << probe.Err().toStdString();
}
