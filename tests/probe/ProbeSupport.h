// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "../qt/QtTestSupport.h"

// The built tolvane-probe, run as its users run it.
class ProbeProcess {
public:
    explicit ProbeProcess(const QStringList& args, const QString& workingDirectory = {}) {
        if (!workingDirectory.isEmpty()) process_.setWorkingDirectory(workingDirectory);
        testsupport::EndsWithTheTest(process_);
        process_.start(QStringLiteral(TOLVANE_PROBE_PATH), args);
        process_.waitForStarted(5000);
    }
    ~ProbeProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Everything written so far.
    const QByteArray& Out() {
        out_ += process_.readAllStandardOutput();
        return out_;
    }
    const QByteArray& Err() {
        err_ += process_.readAllStandardError();
        return err_;
    }
    // Event lines so far that hold every one of these pieces.
    int Lines(const QStringList& pieces) {
        int n = 0;
        for (const QByteArray& line : Out().split('\n')) {
            bool all = !line.isEmpty();
            for (const QString& p : pieces) all = all && line.contains(p.toUtf8());
            n += all ? 1 : 0;
        }
        return n;
    }
    void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
    // Waits for the end; -1 when it does not come in time or the probe crashed.
    int Finish(int timeoutMs) {
        if (!process_.waitForFinished(timeoutMs)) return -1;
        Out();
        Err();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QProcess& Process() { return process_; }

private:
    QProcess process_;
    QByteArray out_, err_;
};

// Writes a file into the folder; returns its path.
inline QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
    return path;
}
