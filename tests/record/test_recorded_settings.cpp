// SPDX-License-Identifier: Apache-2.0
#include "../SimForm.h"
#include "RecordTestSupport.h"

using namespace tolvane;
using namespace tolvane::record;
using namespace tolvane::record::testing;

// The recording hears of the line-end box ticked, and of it unticked, with
// nothing else changed: each comes as a settings row of its own, with the
// request's moment.
TEST(RecordedSettings, TickingTheLineEndBoxAloneIsRecorded) {
    TempDir dir;
    const std::string path = dir / "run.tolvane";
    sim::SimForm f;
    f.txtIP.Text("127.0.0.1");
    f.Load();
    RecorderOptions options;
    // The clock captures f by reference, which holds because f is declared outside the recorder's
    // block and outlives it.
    options.clock = [&f] { return f.Clock.EpochMs(); };
    std::vector<std::string> sentAt;
    {
        Recorder recorder(path, 1024, "9.8.7", options);
        IMonitorObserver* link = recorder.Link("window");
        f.form.AddObserver(link);
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
        // The second 1 changes nothing, so four requests give three rows and sentAt[2] is in none
        // of them.
        for (const int box : {0, 1, 1, 0}) {
            f.chkWithCR.Value(box);
            const std::size_t sent = f.Winsock1.Sent().size();
            // Steps one millisecond at a time so that the clock stands at the moment the request
            // went, which its row must hold; after 1000 steps without a request the assertion
            // below fails.
            for (int ms = 0; ms < 1000 && f.Winsock1.Sent().size() == sent; ++ms) f.platform.AdvanceMs(1);
            ASSERT_EQ(f.Winsock1.Sent().size(), sent + 1);
            sentAt.push_back(std::to_string(f.Clock.EpochMs()));
            f.platform.AdvanceMs(3);
            f.Winsock1.RaiseDataArrival("1\r\n");
        }
        // The form lets go of the observer before its run ends and the recorder that handed it out
        // is destroyed.
        f.form.RemoveObserver(link);
        recorder.EndLink(link);
        recorder.Close();
    }
    Db db(path);
    // The row a run starts with has an empty request, so the filter leaves it out.
    EXPECT_EQ(db.Rows("SELECT line_end, request, time_ms FROM settings WHERE request = '19256' ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"none", "19256", sentAt[0]}, {"cr", "19256", sentAt[1]}, {"none", "19256", sentAt[3]}}));
}
