// SPDX-License-Identifier: Apache-2.0
#include "ui/RememberedSettings.h"

#include <string_view>

#include <QCheckBox>
#include <QLineEdit>
#include <QStandardPaths>

#include "platform/qt/DialogFolders.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

namespace tolvane::qt {
namespace {

// Each remembered field: its key, and the command-line option that checks it.
const struct {
    // Must start with "link/": Link skips those five characters to name the field in its messages.
    const char* key;
    const char* option;
} kFields[] = {
    {"link/host", "--host"},           {"link/port", "--port"},       {"link/request", "--request"},
    {"link/interval", "--interval"},   {"link/timeOut", "--timeout"}, {"link/target", "--target"},
    {"link/tolerance", "--tolerance"},
};

}  // namespace

QString RememberedSettings::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvane/tolvane.conf");
}

RememberedSettings::RememberedSettings() : RememberedSettings(DefaultPath()) {}

RememberedSettings::RememberedSettings(const QString& path) : settings_(path, QSettings::IniFormat) {
    // Lends the file dialogs this object's settings by pointer, so the destructor has to take it
    // back.
    DialogFolders::Use(&settings_);
}

RememberedSettings::~RememberedSettings() {
    // Runs before settings_ is destroyed, so DialogFolders is not left with a pointer to a dead
    // object.
    DialogFolders::Use(nullptr);
}

// Each stored value goes through the parser of its command-line option. One that fails adds a
// message to leftOut and the loop goes on, so a single bad entry does not cost the others.
LinkOptions RememberedSettings::Link(std::vector<std::string>& leftOut) const {
    LinkOptions link;
    for (const auto& f : kFields) {
        const QVariant value = settings_.value(QLatin1String(f.key));
        // A key never stored leaves its field as LinkOptions starts it; a stored empty text is
        // valid and is still checked.
        if (!value.isValid()) continue;
        // A request the window held in hex comes back in hex.
        const bool hex =
            std::string_view(f.option) == "--request" && settings_.value(QStringLiteral("link/requestHex")).toBool();
        try {
            TakeLinkOption(link, hex ? "--request-hex" : f.option, value.toString().toStdString());
        } catch (const OptionError& e) {
            // The key "link/timeOut" is reported as "timeOut".
            leftOut.push_back(std::string("the remembered ") + (f.key + 5) + " is left out: " + e.what());
        }
    }
    const QVariant ending = settings_.value(QStringLiteral("link/lineEnding"));
    if (ending.isValid()) {
        const std::string name = ending.toString().toStdString();
        std::optional<LineEndChoice> choice = ParseLineEnd(name);
        // "none" is refused even if it parses, because an unticked box is stored as its line end's
        // name plus a separate tick.
        if (choice && name != "none") {
            // Restores the choice and the tick apart, so LF chosen but unticked comes back as LF,
            // unticked. A missing tick reads as false.
            choice->ticked = settings_.value(QStringLiteral("link/lineEndTicked")).toBool();
            link.lineEnd = choice;
        } else {
            leftOut.push_back("the remembered line end \"" + name + "\" is left out: it is not one of cr, lf and crlf");
        }
    }
    return link;
}

QByteArray RememberedSettings::Geometry() const {
    return settings_.value(QStringLiteral("window/geometry")).toByteArray();
}

// The keys written here are the ones Link and Geometry read; renaming one means changing both
// sides.
void RememberedSettings::Keep(MainWindow& window) {
    Ui::frmTolvane& u = window.Form();
    settings_.setValue(QStringLiteral("link/host"), u.txtIP->text());
    settings_.setValue(QStringLiteral("link/port"), u.txtPort->text());
    settings_.setValue(QStringLiteral("link/request"), u.txtSendData->text());
    // Goes with the request's text: without it Link would pass hex digits to --request as ordinary
    // text.
    settings_.setValue(QStringLiteral("link/requestHex"), window.Logic().Rules().requestHex);
    // The box's caption holds the choice, and "CRLF" is stored as "crlf", the form Link's message
    // names.
    settings_.setValue(QStringLiteral("link/lineEnding"), u.chkWithCR->text().toLower());
    settings_.setValue(QStringLiteral("link/lineEndTicked"), u.chkWithCR->isChecked());
    // Interval and time-out are taken from the timers, not from a text field.
    settings_.setValue(QStringLiteral("link/interval"), static_cast<int>(window.SendTimer().Interval()));
    settings_.setValue(QStringLiteral("link/timeOut"), static_cast<int>(window.ReceiveTimer().Interval()));
    settings_.setValue(QStringLiteral("link/target"), u.txtTolvane->text());
    settings_.setValue(QStringLiteral("link/tolerance"), u.txtValueRange->text());
    settings_.setValue(QStringLiteral("window/geometry"), window.saveGeometry());
    // Writes the file now instead of leaving it to QSettings' own later moment.
    settings_.sync();
}

}  // namespace tolvane::qt
