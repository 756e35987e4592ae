// SPDX-License-Identifier: Apache-2.0
#include "DevSim.h"

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "../qt/QtTestSupport.h"

// Runs the simulator as a child process and reads it back in two ways: JSON lines on its stdout,
// for the port and the summary, and the log file in the temporary folder, for everything that
// happens in between. The port stays 0 when the start fails, so a test checks Started() before it
// connects. Stop() does its work once; the destructor calls it too, and a later call returns the
// stored summary.
DevSim::DevSim(QStringList args) {
    // A port below the kernel's local-port range: while the simulator refuses,
    // the monitor's attempts can never connect to themselves.
    const quint16 port = testsupport::FreePortBelowEphemeralRange();
    args << "--host"
         << "127.0.0.1"
         << "--port" << QString::number(port) << "--log" << dir_.filePath("devsim.log");
    // Only stderr goes through to the test's own output; stdout stays readable here, as the port
    // and the summary come on it.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    testsupport::EndsWithTheTest(process_);
    process_.start(QStringLiteral(TOLVANE_DEVSIM_PATH), args);
    if (!process_.waitForStarted(5000)) return;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && !process_.canReadLine()) process_.waitForReadyRead(100);
    // After a time-out or an unreadable line the missing keys read as 0, which leaves Started()
    // false.
    const QJsonObject first = QJsonDocument::fromJson(process_.readLine()).object();
    port_ = static_cast<quint16>(first["listening"].toObject()["port"].toInt());
}

DevSim::~DevSim() {
    Stop();
}

void DevSim::StopFaults() {
    if (process_.state() != QProcess::Running) return;
    // Counted before the signal goes out, so that the wait ends on a new line and not on one left
    // by an earlier call.
    const int before = Count("faults_off");
    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
    // Until the simulator has logged that it injects no more.
    QElapsedTimer t;
    t.start();
    while (Count("faults_off") == before && t.elapsed() < 10000 && process_.state() == QProcess::Running)
        QThread::msleep(2);
}

QJsonObject DevSim::Stop(int signal) {
    if (stopped_) return summary_;
    stopped_ = true;
    if (process_.state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(process_.processId()), signal);
        if (process_.waitForFinished(5000)) {
            if (process_.exitStatus() == QProcess::NormalExit) status_ = process_.exitCode();
        } else {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    // The constructor has already taken the port line. Pieces that are empty or not JSON parse to
    // an empty object and are passed over.
    for (const QByteArray& line : process_.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains("summary")) summary_ = o["summary"].toObject();
    }
    return summary_;
}

std::vector<QJsonObject> DevSim::Log() const {
    std::vector<QJsonObject> lines;
    QFile f(dir_.filePath("devsim.log"));
    if (!f.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) lines.push_back(QJsonDocument::fromJson(line).object());
    return lines;
}

std::vector<std::string> DevSim::Requests() const {
    std::vector<std::string> requests;
    for (const QJsonObject& line : Log())
        if (line["event"] == "request") requests.push_back(line["data"].toString().toLatin1().toStdString());
    return requests;
}

int DevSim::Count(const QString& event, const QString& kind) const {
    QFile f(dir_.filePath("devsim.log"));
    if (f.open(QIODevice::ReadOnly) && f.size() > counted_ && f.seek(counted_)) {
        const QByteArray fresh = f.readAll();
        // With 30 fresh bytes and the last line end at index 19, end is 20: the other 10 bytes
        // wait for the next count. With no line end it is -1 + 1 = 0, and nothing is counted.
        const qsizetype end = fresh.lastIndexOf('\n') + 1;  // whole lines only
        for (const QByteArray& line : fresh.left(end).split('\n')) {
            if (line.isEmpty()) continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QString e = o["event"].toString();
            ++counts_[e];
            if (o.contains("kind")) ++counts_[e + "/" + o["kind"].toString()];
        }
        counted_ += end;
    }
    return counts_.value(kind.isEmpty() ? event : event + "/" + kind);
}
