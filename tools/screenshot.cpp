// SPDX-License-Identifier: Apache-2.0
// Renders the main window, as it opens, into a PNG file:
//   tolvane-screenshot OUT.png
// or the Round trips window after a few seconds against a device on
// 127.0.0.1 of the tool's own, whose replies take a varying time and which
// now and then does not answer:
//   tolvane-screenshot --round-trips OUT.png
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "platform/widgets/QtControls.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

namespace {

// Answers each request after 1 to 12 ms; leaves one in forty unanswered.
void ServeVaryingReplies(QTcpServer& server) {
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                s->readAll();
                QRandomGenerator* random = QRandomGenerator::global();
                if (random->bounded(40) == 0) return;
                const int delay = 1 + random->bounded(random->bounded(8) == 0 ? 12 : 4);
                QTimer::singleShot(delay, Qt::PreciseTimer, s, [s] { s->write("42.5\r\n"); });
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const bool roundTrips = argc == 3 && std::strcmp(argv[1], "--round-trips") == 0;
    if (argc != 2 && !roundTrips) {
        std::fprintf(stderr, "usage: tolvane-screenshot [--round-trips] OUT.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[argc - 1]);
    tolvane::qt::InstallFontSubstitutes();
    tolvane::qt::MainWindow window;
    window.Load();
    window.show();
    bool saved = false;
    QTcpServer device;
    if (!roundTrips) {
        QTimer::singleShot(300, [&] {
            saved = window.grab().save(out, "PNG");
            QApplication::quit();
        });
    } else {
        if (!device.listen(QHostAddress::LocalHost)) return 1;
        ServeVaryingReplies(device);
        Ui::frmTolvane& u = window.Form();
        u.txtIP->setText(QStringLiteral("127.0.0.1"));
        u.txtPort->setText(QString::number(device.serverPort()));
        u.txtNewInterval->setText(QStringLiteral("20"));
        u.cmdChangeTimeInterval->click();
        u.txtNewReceiveTimeout->setText(QStringLiteral("200"));
        u.cmdChangeTimeOut->click();
        u.chkConnect->click();
        QTimer::singleShot(12000, [&] {
            tolvane::qt::RoundTripsWindow* plot = window.OpenRoundTrips();
            QTimer::singleShot(500, [&, plot] {
                saved = plot->grab().save(out, "PNG");
                QApplication::quit();
            });
        });
    }
    QApplication::exec();
    if (!saved) std::fprintf(stderr, "could not write %s\n", argv[argc - 1]);
    return saved ? 0 : 1;
}
