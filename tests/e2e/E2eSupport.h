// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QLineEdit>
#include <QTest>
#include "platform/widgets/LogView.h"

#include "../qt/QtTestSupport.h"
#include "DevSim.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

// The real window driven by mouse clicks and key presses, as an operator does.
class Operator : public ::testing::Test {
protected:
    Operator() {
        window.Load();
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    static void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

    // Clicks into the field, selects its text and types over it.
    static void Type(QLineEdit* field, const QString& text) {
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
    }

    // Points the window at the simulator on loopback, sets the two times, and ticks Connect.
    void ConnectTo(const DevSim& sim, const QString& interval = {}, const QString& timeOut = {}) {
        Type(ui().txtIP, "127.0.0.1");
        Type(ui().txtPort, QString::number(sim.Port()));
        if (!interval.isEmpty()) {
            Type(ui().txtNewInterval, interval);
            Click(ui().cmdChangeTimeInterval);
        }
        if (!timeOut.isEmpty()) {
            Type(ui().txtNewReceiveTimeout, timeOut);
            Click(ui().cmdChangeTimeOut);
        }
        // Loopback only: never tick Connect with any other address in the field.
        ASSERT_EQ(ui().txtIP->text(), "127.0.0.1");
        ASSERT_EQ(ui().txtPort->text(), QString::number(sim.Port()));
        Click(ui().chkConnect);
    }

    static int Count(const tolvane::qt::LogView* list) { return list->Count(); }
    static QStringList Lines(const tolvane::qt::LogView* list) { return testsupport::Lines(list); }
    // Entries of lstSubError: each starts with the line that carries its count.
    static int SubErrorEntries(const tolvane::qt::LogView* list, const QString& handlerLine) {
        return static_cast<int>(Lines(list).filter(QRegularExpression("^" + handlerLine + "$")).size());
    }

    Ui::frmTolvane& ui() { return window.Form(); }

    testsupport::ErrorRecorder errors;
    tolvane::qt::MainWindow window;
};
