// SPDX-License-Identifier: Apache-2.0
// The built program's remembered settings: kept in the configuration folder
// the environment names, read at the next start, and neither read nor
// written with --no-remember.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "../qt/QtTestSupport.h"

using testsupport::LoopbackDevice;
using testsupport::WaitUntil;

TEST(RememberedE2e, KeptInTheConfigurationFolderAndReadAtTheNextStart) {
    QTemporaryDir config(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/config-XXXXXX"));
    ASSERT_TRUE(config.isValid());
    const QString file = config.filePath("tolvane/tolvane.conf");
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\r\n");

    // Started headless with the configuration folder of the test's own; ended
    // as the desktop ends it, with SIGTERM, once the device has had a request.
    auto run = [&](const QStringList& args, const QByteArray& request) {
        device.received.clear();
        QProcess tolvane;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", TOLVANE_TEST_RUNTIME_DIR);
        env.insert("XDG_CONFIG_HOME", config.path());
        tolvane.setProcessEnvironment(env);
        tolvane.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        testsupport::EndsWithTheTest(tolvane);
        tolvane.start(QStringLiteral(TOLVANE_PATH), args);
        EXPECT_TRUE(tolvane.waitForStarted(5000));
        EXPECT_TRUE(WaitUntil([&] { return device.received.contains(request + "\r"); }, 10000))
            << "the device had: " << device.received.toStdString();
        ::kill(static_cast<pid_t>(tolvane.processId()), SIGTERM);
        EXPECT_TRUE(tolvane.waitForFinished(10000));
        EXPECT_EQ(tolvane.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tolvane.exitCode(), 0);
    };
    const QString port = QString::number(device.Port());
    // Loopback only: the address is always given before --connect ticks Connect.
    run({"--host", "127.0.0.1", "--port", port, "--request", "R7", "--line-end", "cr", "--connect"}, "R7");
    ASSERT_TRUE(QFile::exists(file));
    {
        const QSettings kept(file, QSettings::IniFormat);
        EXPECT_EQ(kept.value("link/port").toString(), port);
        EXPECT_EQ(kept.value("link/request").toString(), "R7");
        EXPECT_TRUE(kept.value("link/lineEndTicked").toBool());
        EXPECT_FALSE(kept.value("window/geometry").toByteArray().isEmpty());
    }

    // The port, the request and its CR as they were left.
    run({"--host", "127.0.0.1", "--connect"}, "R7");

    // Neither read (the defined request goes) nor written.
    QFile before(file);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray was = before.readAll();
    before.close();
    run({"--no-remember", "--host", "127.0.0.1", "--port", port, "--line-end", "cr", "--request", "19256", "--connect"},
        "19256");
    run({"--no-remember", "--host", "127.0.0.1", "--port", port, "--line-end", "cr", "--connect"}, "19256");
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), was);
}
