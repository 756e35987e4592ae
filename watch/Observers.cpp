// SPDX-License-Identifier: Apache-2.0
#include "watch/Observers.h"

#include <cstdio>
#include <optional>

namespace tolvane::watch {

Observers::Observers(WatchOptions options) : options_(std::move(options)) {
    // Both run while attached_ is still empty, so they link no monitors here; Attach links each
    // monitor as it comes.
    if (!options_.metrics.empty()) ServeMetrics(options_.metrics);
    if (!options_.record.empty()) StartRecording(options_.record);
}

Observers::~Observers() {
    for (auto& [monitor, a] : attached_) {
        if (a.lines) monitor->RemoveObserver(a.lines.get());
        if (a.metrics) monitor->RemoveObserver(a.metrics);
        if (a.recording) monitor->RemoveObserver(a.recording);
    }
    // The server stops first: a scrape asks for the recording's state under
    // recorderMutex_, which goes before metrics_ would.
    metrics_.reset();
    StopRecording();
    // Comes after the monitors have let go of their event lines. The writer is not owned here and
    // must outlive this object.
    Flush();
}

void Observers::Attach(const std::string& name, frmTolvane& monitor) {
    // The monitor's address is the key and is called through later, so the monitor must stay alive
    // until Detach or this object's end.
    Attached& a = attached_[&monitor];
    a.name = name;
    if (options_.events) {
        a.lines = std::make_unique<events::EventLines>(name, *options_.events, options_.quiet);
        monitor.AddObserver(a.lines.get());
    }
    if (metrics_) {
        a.metrics = metrics_->AddLink(name, monitor.Rules().expect != nullptr);
        monitor.AddObserver(a.metrics);
    }
    RecordMonitor(monitor, a);
}

void Observers::RecordMonitor(frmTolvane& monitor, Attached& a) {
    // Without a recording a.recording stays null; a later StartRecording comes back here for the
    // monitors already attached.
    if (!recorder_) return;
    a.recording = recorder_->Link(a.name);
    monitor.AddObserver(a.recording);
}

void Observers::Detach(frmTolvane& monitor) {
    const auto it = attached_.find(&monitor);
    if (it == attached_.end()) return;
    Attached& a = it->second;
    if (a.lines) monitor.RemoveObserver(a.lines.get());
    // A non-null a.metrics implies a live metrics_, since links come only from an exporter that is
    // or becomes metrics_.
    if (a.metrics) {
        monitor.RemoveObserver(a.metrics);
        metrics_->RemoveLink(a.name);
    }
    if (a.recording) {
        monitor.RemoveObserver(a.recording);
        recorder_->EndLink(a.recording);
    }
    // Destroys the event lines too, so it has to follow their removal from the monitor.
    attached_.erase(it);
}

void Observers::ServeMetrics(const std::string& bind) {
    // Built aside: if this raises, the exporter in use and its links stay as they were.
    auto metrics = std::make_unique<MetricsExporter>(bind, options_.program);
    // The recording's state at each scrape, on the server's thread: the
    // recorder is taken under the lock that its start and stop take.
    metrics->OnRecordingStatus([this]() -> std::optional<RecordingState> {
        std::lock_guard lock(recorderMutex_);
        if (!recorder_) return std::nullopt;
        const record::RecorderStatus status = recorder_->Status();
        // A paused recorder with 12 events waiting gives {false, 12}; no recorder at all gives
        // nullopt.
        return RecordingState{!status.paused, status.waiting};
    });
    if (options_.events)
        AddProgramCounter("tolvane_event_lines_dropped_total",
                          "Event lines not written to stdout because its reader fell behind: the oldest waiting "
                          "lines went.",
                          [] { return events::EventLinesDroppedTotal(); });
    for (auto& [monitor, a] : attached_) {
        if (a.metrics) {
            monitor->RemoveObserver(a.metrics);
            metrics_->RemoveLink(a.name);
        }
        a.metrics = metrics->AddLink(a.name, monitor->Rules().expect != nullptr);
        monitor->AddObserver(a.metrics);
    }
    // The old exporter goes only now, when no attached monitor points to its links any more.
    metrics_ = std::move(metrics);
}

void Observers::StartRecording(const std::string& path) {
    StopRecording();
    auto recorder = std::make_unique<record::Recorder>(path, options_.recordLimitMb, options_.version);
    {
        std::lock_guard lock(recorderMutex_);
        recorder_ = std::move(recorder);
    }
    if (options_.recordingChanged) recorder_->OnStateChange(options_.recordingChanged);
    // Links the monitors attached before the recording began, after the state handler is in place.
    for (auto& [monitor, a] : attached_) RecordMonitor(*monitor, a);
}

void Observers::StopRecording() {
    if (!recorder_) return;
    for (auto& [monitor, a] : attached_) {
        if (!a.recording) continue;
        monitor->RemoveObserver(a.recording);
        recorder_->EndLink(a.recording);
        // Cleared so that a later Detach does not reach for a recorder that is gone.
        a.recording = nullptr;
    }
    // Closed outside the lock, so a scrape need not wait for the last commit. What still waits
    // afterwards could not be written, hence the status is read after it.
    recorder_->Close();
    const record::RecorderStatus status = recorder_->Status();
    if (status.waiting > 0)
        std::fprintf(stderr, "%s: the recording %s ended with %llu events that could not be written\n",
                     options_.program.c_str(), recorder_->Path().c_str(),
                     static_cast<unsigned long long>(status.waiting));
    // Only the release needs the lock: a scrape sees either a whole recorder or none.
    std::lock_guard lock(recorderMutex_);
    recorder_.reset();
}

void Observers::Flush() {
    if (options_.events) options_.events->Flush();
}

}  // namespace tolvane::watch
