// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <signal.h>

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <string>
#include <vector>

// The device simulator, run as a separate process on 127.0.0.1 with a free port.
class DevSim {
public:
    explicit DevSim(QStringList args);
    ~DevSim();
    DevSim(const DevSim&) = delete;
    DevSim& operator=(const DevSim&) = delete;

    bool Started() const { return port_ != 0; }
    quint16 Port() const { return port_; }
    // Stops injecting faults; answers go on.
    void StopFaults();
    // Ends the run with the signal (SIGTERM unless told) and returns its
    // summary ({} when there is none).
    QJsonObject Stop(int signal = SIGTERM);
    // Once stopped: the simulator's exit status, -1 when it crashed or had to be killed.
    int Status() const { return status_; }
    // The log lines written so far, parsed.
    std::vector<QJsonObject> Log() const;
    // The requests logged so far, as the bytes that came.
    std::vector<std::string> Requests() const;
    // How many log lines so far have this event (and, for faults, this kind).
    // Reads only what the simulator wrote since the last count, so a long
    // run costs the same to watch at its end as at its start.
    int Count(const QString& event, const QString& kind = {}) const;
    QString LogPath() const { return dir_.filePath("devsim.log"); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    QJsonObject summary_;
    bool stopped_ = false;
    int status_ = -1;
    mutable qint64 counted_ = 0;          // bytes of the log counted so far
    mutable QHash<QString, int> counts_;  // "event" and "event/kind"
};
