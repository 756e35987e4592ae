// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/frmTolvane.h"
#include "events/EventLines.h"
#include "metrics/Metrics.h"
#include "record/Recorder.h"

// Those who watch monitors besides their window: the event lines, the
// metrics and the recording, each where it is asked for. The window and the
// probe both attach their monitors through this one helper: a monitor is
// attached under its name when it starts and detached when it stops.
namespace tolvane::watch {

struct WatchOptions {
    // The event lines on this writer (none when null); quiet: only the anomalies.
    events::EventWriter* events = nullptr;
    bool quiet = false;
    // Serve the metrics here ("ADDR:PORT") and record to this file, from the
    // start; empty for none.
    std::string metrics;
    std::string record;
    std::int64_t recordLimitMb = 1024;
    // The program, as its messages on stderr begin, and the version written
    // into each run of the recording.
    std::string program;
    std::string version;
    // Each change of the recording's state (paused, resumed), on the
    // recorder's thread.
    std::function<void(const record::RecorderStatus&)> recordingChanged;
};

class Observers {
public:
    // Starts serving the metrics and opens the recording, as the options
    // ask. Raises a RuntimeError when the metrics cannot be served.
    explicit Observers(WatchOptions options);
    ~Observers();
    Observers(const Observers&) = delete;
    Observers& operator=(const Observers&) = delete;

    // Attaches the monitor under its name (a label of its series, its
    // recording's run, its event lines), and detaches it.
    void Attach(const std::string& name, frmTolvane& monitor);
    void Detach(frmTolvane& monitor);

    // Records every attached monitor to the file from now on, ending a
    // recording under way; and ends the recording (what waits is committed
    // and each run is ended). A file that cannot be written pauses the
    // recording, and the monitors go on as ever.
    void StartRecording(const std::string& path);
    void StopRecording();
    void RecordLimitMb(std::int64_t mb) { options_.recordLimitMb = mb; }
    // Serves the metrics of every attached monitor on bind ("ADDR:PORT");
    // raises a RuntimeError when it cannot.
    void ServeMetrics(const std::string& bind);
    record::Recorder* Recording() const { return recorder_.get(); }
    MetricsExporter* Metrics() const { return metrics_.get(); }

    // Writes out what is held (the event lines).
    void Flush();

private:
    struct Attached {
        std::string name;
        std::unique_ptr<events::EventLines> lines;
        IMonitorObserver* metrics = nullptr;
        IMonitorObserver* recording = nullptr;
    };
    void RecordMonitor(frmTolvane& monitor, Attached& a);

    WatchOptions options_;
    std::unique_ptr<MetricsExporter> metrics_;
    std::mutex recorderMutex_;  // recorder_'s changes, against the metrics' reading of its state
    std::unique_ptr<record::Recorder> recorder_;
    std::map<frmTolvane*, Attached> attached_;
};

}  // namespace tolvane::watch
