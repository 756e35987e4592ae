// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <gtest/gtest.h>

#include <QTest>

#include "QtTestSupport.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

namespace testsupport {

// The real window on loopback with short intervals; the operator ticks Connect.
class WindowTest : public ::testing::Test {
protected:
    void Open(quint16 port, const char* interval = "50", const char* receiveTimeOut = "300") {
        ui().txtInterval->setText(interval);
        ui().txtReceiveTimeOut->setText(receiveTimeOut);
        window.Load();
        window.show();
        ui().txtIP->setText("127.0.0.1");
        ui().txtPort->setText(QString::number(port));
    }
    void TickConnect() { QTest::mouseClick(ui().chkConnect, Qt::LeftButton); }
    Ui::frmTolvane& ui() { return window.Form(); }

    ErrorRecorder errors;
    tolvane::qt::MainWindow window;
};

}  // namespace testsupport
