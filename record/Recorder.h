// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MonitorEvents.h"
#include "record/Schema.h"

// The recording: every event the monitor tells its observers, written to an
// SQLite file that a person can query with sqlite3. The observers only append
// rows to an in-memory batch; a writer thread of its own commits them, so a
// slow, full, locked or broken file never holds up the monitor's cycle.
namespace tolvane::record {

struct RecorderOptions {
    // The clock of the runs' beginnings and ends, in ms since 1970-01-01 UTC;
    // the system clock when empty.
    std::function<std::int64_t()> clock;
    // Waiting rows are kept in memory up to these bounds while the file
    // cannot be written; past them the oldest are dropped (and counted).
    std::size_t maxWaitingRows = 1'000'000;
    std::size_t maxWaitingBytes = 64u << 20;
    // The writer sleeps while no row comes. Rows are committed at the
    // latest slowCommitMs after they came, and every commitIntervalMs while
    // many come (a few hundred rows or more between two commits), with one
    // wake-up a commit; while paused it tries the file again every
    // retryIntervalMs.
    int commitIntervalMs = 500;
    int slowCommitMs = 1000;
    int retryIntervalMs = 3000;
    // How long the writer waits for another process's lock before it calls
    // the file busy.
    int busyTimeoutMs = 100;
};

// The recorder's state, as the window shows it.
struct RecorderStatus {
    bool paused = false;
    std::string reason;           // why it is paused; empty while recording
    std::uint64_t waiting = 0;    // rows in memory, not yet committed
    std::uint64_t dropped = 0;    // rows dropped since the recorder opened
    std::uint64_t committed = 0;  // rows committed since the recorder opened
    std::uint64_t commits = 0;    // transactions committed since the recorder opened
    std::uint64_t tries = 0;      // times the writer opened (or tried to open) the file
    std::string text;             // "Recording to FILE: N events waiting", or the paused form
};

// Use: Link() an observer per link and add it to the monitor; on stopping,
// remove it from the monitor, EndLink() it, then Close() (or destroy) the
// recorder. The observers may be called from any thread; their calls only
// queue a row under one short lock, never wait for the file and never throw.
class Recorder {
public:
    // Opens (or creates) the recording at path on the writer thread; a file
    // that cannot be used pauses the recorder, which tries again later.
    // limitMb bounds the file: past it the oldest events are deleted.
    Recorder(std::string path, std::int64_t limitMb = 1024, std::string version = {}, RecorderOptions options = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The observer of one link, which begins a run of its own in the file.
    // The recorder owns it; it stays valid until the recorder is destroyed.
    IMonitorObserver* Link(const std::string& linkName);
    // Ends the link's run (its end time is set); its observer then records
    // nothing more, and once the run's end is in the file the recorder
    // forgets the run and may hand the same observer to a link begun later:
    // the caller forgets it. Unknown observers are ignored.
    void EndLink(IMonitorObserver* observer);

    // Ends every run, commits what is waiting (within a few retries when the
    // file is failing) and stops the writer. The destructor does the same.
    void Close();

    // Makes the writer commit now, and waits until it has tried (for tests
    // and for a clean close); true when nothing was left waiting.
    bool Flush(int timeoutMs = 5000);

    const std::string& Path() const { return path_; }
    RecorderStatus Status() const;
    // "Recording to FILE: N events waiting" or "Recording paused: FILE:
    // REASON; N events waiting, M dropped; retrying every 3 s".
    std::string StatusText() const;
    // Changes each time the recorder pauses, resumes or changes its reason:
    // a window that polls it shows a message once per change.
    std::uint64_t StateChanges() const { return stateChanges_.load(std::memory_order_acquire); }
    // Called on the writer thread at each such change, with the new status;
    // the window forwards it to its own thread. It must not call Close.
    void OnStateChange(std::function<void(const RecorderStatus&)> callback);

    // One row of the batch; public for the writer's helpers only.
    struct Row;

private:
    class LinkObserver;
    struct Run;
    struct Writer;

    void Append(Row&& row);
    void WriterMain();
    void SetState(bool paused, std::string reason);
    // Marks the run for the writer's next look (under mutex_).
    void Touch(Run& run);

    const std::string path_;
    const std::int64_t limitBytes_;
    const std::string version_;
    const RecorderOptions options_;

    // The batch the observers append to, and the runs' beginnings and ends.
    // A run has a slot (its index here, which its rows carry) from its
    // beginning until the writer has written its end; then the slot, with
    // its observer, serves the next run begun. So the recorder holds as many
    // runs as there are links at once, however often links start and stop.
    mutable std::mutex mutex_;
    std::vector<Row> incoming_;
    std::size_t incomingBytes_ = 0;
    std::vector<std::unique_ptr<Run>> runs_;                // by slot; empty where the slot is free
    std::vector<std::unique_ptr<LinkObserver>> observers_;  // by slot
    std::vector<std::uint32_t> freeSlots_;
    std::vector<std::uint32_t> touched_;  // slots of runs begun, ended or dropping rows since the writer looked
    bool flushRequested_ = false;
    bool writerIdle_ = false;     // the writer sleeps until a row or news comes
    bool writerBusy_ = false;     // the writer sleeps until its next commit, whatever rows come
    bool runsChanged_ = false;    // a run began or ended since the writer looked
    std::size_t wakeRows_ = 256;  // rows, and bytes, that wake a writer waiting to commit
    std::size_t wakeBytes_ = 1u << 20;
    bool closing_ = false;
    std::uint64_t flushDone_ = 0;
    std::uint64_t flushAsked_ = 0;
    std::condition_variable wake_;
    std::condition_variable flushed_;

    // The state shown to the window.
    mutable std::mutex stateMutex_;
    bool paused_ = false;
    std::string reason_;
    std::function<void(const RecorderStatus&)> onStateChange_;
    std::atomic<std::uint64_t> stateChanges_{0};
    std::atomic<std::uint64_t> waiting_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> committed_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> tries_{0};

    std::thread thread_;
    bool closed_ = false;
};

}  // namespace tolvane::record
