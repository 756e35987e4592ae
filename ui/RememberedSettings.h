// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QByteArray>
#include <QSettings>
#include <QString>
#include <string>
#include <vector>

#include "core/LinkOptions.h"

namespace tolvane::qt {

class MainWindow;

// What the window keeps between starts, in the user's configuration folder
// ($XDG_CONFIG_HOME/tolvane/tolvane.conf, ~/.config by default): the address,
// port, request (and whether it is in hex), line end, interval, time-out, target and tolerance as the
// window last held them, its position and size, and the folder each file
// dialog last used. Nothing is read or written before it is made.
class RememberedSettings {
public:
    RememberedSettings();
    explicit RememberedSettings(const QString& path);
    ~RememberedSettings();
    RememberedSettings(const RememberedSettings&) = delete;
    RememberedSettings& operator=(const RememberedSettings&) = delete;

    // The file under the configuration folder the environment names now.
    static QString DefaultPath();
    QString Path() const { return settings_.fileName(); }

    // The link's remembered fields, each value checked as its command-line
    // option's would be. A value that does not pass is left out, and said in
    // leftOut with why.
    LinkOptions Link(std::vector<std::string>& leftOut) const;
    QByteArray Geometry() const;
    // Keeps what the window holds now, and writes it out.
    void Keep(MainWindow& window);

    QSettings& Store() { return settings_; }

private:
    QSettings settings_;
};

}  // namespace tolvane::qt
