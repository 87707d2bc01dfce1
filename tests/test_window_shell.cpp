// The main window's shell under the offscreen platform: settings read at start and
// written at close, geometry, menu, frame, theme and About box.

#include "app/constants.h"
#include "app/theme.h"
#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "tests/support/test_support.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Opens the same per-user store by organization and application name on each call, so what a test
// writes here is what the window reads, and the reverse. QSettings cannot be copied; returning the
// temporary directly works because it is built in the caller's place.
QSettings store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
                     QString::fromLatin1(APP_NAME));
}

// Each test process has its own HOME, so the store starts empty; a free port keeps the
// window's listener away from any other test.
void use_free_port() { store().setValue("server_port", testing_support::free_tcp_port()); }

TEST(WindowShell, FirstRunWithAnEmptyStore) {
    // The defaults below only mean something if no key is stored, so a leftover key ends the test
    // here. For the same reason this test does not call use_free_port(), which would write
    // server_port, and the window comes up on DEFAULT_PORT.
    ASSERT_TRUE(store().allKeys().isEmpty());
    Vostrel w;
    EXPECT_EQ(w.geometry(), QRect(100, 100, 1150, 780));
    EXPECT_EQ(w.nickname(), "Anonymous");
    EXPECT_EQ(w.ui().nickname_input->text(), "Anonymous");
    EXPECT_EQ(w.listening_port(), DEFAULT_PORT);
    EXPECT_EQ(w.ui().port_input->text(), "8765");
    EXPECT_EQ(w.ui().peer_port_input->text(), "8765");
    EXPECT_TRUE(w.ui().peer_ip_input->text().isEmpty());
    EXPECT_EQ(w.windowTitle(), "Vostrel v1.0");
    EXPECT_EQ(w.minimumSize(), QSize(900, 650));
    // An empty optional means no choice was ever stored, which differs from a stored "No Camera",
    // as the second run after a close shows.
    EXPECT_FALSE(w.saved_camera().has_value());
    EXPECT_FALSE(w.saved_mic().has_value());
    EXPECT_FALSE(w.saved_speaker().has_value());
    EXPECT_EQ(w.peer_nickname(), "Peer");
    // No device is probed while the window is built.
    EXPECT_EQ(w.hardware().cameras, QStringList{"No Camera"});
    EXPECT_EQ(w.hardware().mics, QStringList{"No Microphone"});
    EXPECT_EQ(w.hardware().speakers, QStringList{"No Speaker"});
    // The constructor never writes the store.
    EXPECT_TRUE(store().allKeys().isEmpty());
}

TEST(WindowShell, CannotBeMadeSmallerThanItsMinimum) {
    use_free_port();
    Vostrel w;
    w.show();
    // Qt bounds a resize by the widget's minimum size, so asking for 400x300 should leave at least
    // 900x650.
    w.resize(400, 300);
    EXPECT_GE(w.width(), 900);
    EXPECT_GE(w.height(), 650);
}

TEST(WindowShell, FrameHasFourTabsAndTheStatusLine) {
    use_free_port();
    Vostrel w;
    ASSERT_EQ(w.ui().tabs->count(), 4);
    const QStringList titles{"📡  Connection", "🎥  Meeting Room", "💬  Chat", "🔧  Diagnostics"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.ui().tabs->tabText(i), titles[i]);
    EXPECT_EQ(w.ui().tabs->currentIndex(), 0);
    EXPECT_EQ(w.ui().status_label->font().family(), "Arial");
    EXPECT_EQ(w.ui().status_label->font().pointSize(), 9);
    EXPECT_EQ(w.styleSheet(), dark_style_sheet());
}

TEST(WindowShell, MenuBarEntries) {
    use_free_port();
    Vostrel w;
    const auto menus = w.menuBar()->actions();
    // A wrong count ends the test here, before the entries are indexed below.
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "&File");
    EXPECT_EQ(menus[1]->text(), "&Help");
    const auto file_entries = menus[0]->menu()->actions();
    ASSERT_EQ(file_entries.size(), 3);
    EXPECT_EQ(file_entries[0]->text(), "Test Camera / Mic / Speaker");
    EXPECT_TRUE(file_entries[1]->isSeparator());
    EXPECT_EQ(file_entries[2]->text(), "Exit");
    const auto help_entries = menus[1]->menu()->actions();
    ASSERT_EQ(help_entries.size(), 1);
    EXPECT_EQ(help_entries[0]->text(), "About Vostrel");
    // Joins both lists, so the separator is checked along with the three named entries.
    for (QAction* a : file_entries + help_entries) EXPECT_TRUE(a->shortcut().isEmpty());
}

// Closing writes the six keys from the window's state, not from the fields' texts; the
// next run reads them back.
void close_writes_settings_and_next_run_reads_them(const std::function<void(Vostrel&)>& close_window) {
    const int port = testing_support::free_tcp_port();
    store().setValue("server_port", port);
    {
        // The inner scope destroys this window before the second one is built on the same stored
        // port.
        Vostrel w;
        w.show();
        // Differs from the default 1150x780 and stays above the 900x650 minimum, so a second
        // window of 1000x700 can only have got its size from the store.
        w.setGeometry(150, 160, 1000, 700);
        w.ui().nickname_input->setText("Ada");
        // Takes the field's text as the nickname. The text typed afterwards is never applied, so
        // "Ada" must be what gets stored.
        w.set_nickname();
        w.ui().nickname_input->setText("typed but not set");
        // Typed without restart_server(), so the stored port must remain the one the window
        // started with, not 9999.
        w.ui().port_input->setText("9999");
        close_window(w);
        // Checked while the window still exists: the callback has to have closed it by the time it
        // returns.
        EXPECT_FALSE(w.isVisible());
    }
    QSettings s = store();
    EXPECT_EQ(s.value("nickname").toString(), "Ada");
    EXPECT_EQ(s.value("server_port").toInt(), port);
    EXPECT_FALSE(s.value("geometry").toByteArray().isEmpty());
    // Closed before device detection: the no-device entries are stored.
    EXPECT_EQ(s.value("selected_camera").toString(), "No Camera");
    EXPECT_EQ(s.value("selected_mic").toString(), "No Microphone");
    EXPECT_EQ(s.value("selected_speaker").toString(), "No Speaker");

    Vostrel again;
    EXPECT_EQ(again.nickname(), "Ada");
    EXPECT_EQ(again.ui().nickname_input->text(), "Ada");
    EXPECT_EQ(again.listening_port(), port);
    // Only the size is compared; the restored position is left unchecked.
    EXPECT_EQ(again.geometry().size(), QSize(1000, 700));
    EXPECT_EQ(again.saved_camera(), std::optional<QString>("No Camera"));
    EXPECT_EQ(again.saved_mic(), std::optional<QString>("No Microphone"));
    EXPECT_EQ(again.saved_speaker(), std::optional<QString>("No Speaker"));
}

TEST(WindowShell, CloseButtonWritesTheSixSettings) {
    close_writes_settings_and_next_run_reads_them([](Vostrel& w) { w.close(); });
}

TEST(WindowShell, FileExitRunsTheSameCloseSequence) {
    // trigger() fires the action as picking the menu entry would, and its directly connected slots
    // run before it returns.
    close_writes_settings_and_next_run_reads_them([](Vostrel& w) { w.ui().exit_action->trigger(); });
}

// A setting changed while the window runs is stored at once, and only what the user
// chose: the device selections, not yet detected, keep what the last run stored.
TEST(WindowShell, ASettingChangedBeforeDetectionKeepsTheStoredDevices) {
    const int port = testing_support::free_tcp_port();
    {
        QSettings s = store();
        s.setValue("server_port", port);
        s.setValue("selected_camera", "Camera 7 [7]");
        s.setValue("selected_mic", "Studio mic");
        // One device has no key at all, so the test can tell a stored choice that is kept from an
        // entry that is newly created.
        s.remove("selected_speaker");
    }
    Vostrel w;
    w.ui().echo_cancellation_checkbox->setChecked(false);
    const int other_port = testing_support::free_tcp_port();
    w.ui().port_input->setText(QString::number(other_port));
    // Applies the port typed above; setting the field's text alone does not change the stored
    // port.
    w.restart_server();

    // The window is still open here, so these values were stored without the close sequence.
    QSettings s = store();
    EXPECT_FALSE(s.value("echo_cancellation").toBool());
    EXPECT_TRUE(s.value("noise_suppression").toBool());
    EXPECT_EQ(s.value("server_port").toInt(), other_port);
    EXPECT_EQ(s.value("selected_camera").toString(), "Camera 7 [7]");
    EXPECT_EQ(s.value("selected_mic").toString(), "Studio mic");
    EXPECT_FALSE(s.contains("selected_speaker"));
}

TEST(WindowShell, UnreadableStoredValuesFallBackToDefaults) {
    QSettings s = store();
    s.setValue("server_port", "not a number");
    s.setValue("geometry", QByteArray("garbage geometry"));
    // Writes the bad values out now, since s stays alive while the window is built and reads them.
    s.sync();
    Vostrel w;
    EXPECT_EQ(w.listening_port(), DEFAULT_PORT);
    EXPECT_EQ(w.geometry(), QRect(100, 100, 1150, 780));
}

// A settings file that cannot be read, or is damaged, is said so once on the console and
// on the status line; the run uses the defaults and leaves the file as it was, at close too.
TEST(WindowShell, AStoreThatCannotBeReadIsSaidAndLeftAsItWas) {
    const QString path = store().fileName();
    const struct {
        const char* name;
        QByteArray bytes;  // the file's contents; empty: a directory stands in its place
        QString reason;
    } cases[] = {
        {"a damaged file", QByteArray("[General\nauto_answer=true\nnickname=Ada\n"), "the file is damaged"},
        {"not a file that can be read", QByteArray(), "file to open is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir(path).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (c.bytes.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(path));
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        testing_support::ConsoleLog log;
        {
            Vostrel w;
            EXPECT_EQ(log.count(QStringLiteral("Could not read the settings in %1: %2. Using the defaults; the file "
                                               "is left as it is and nothing is saved to it.")
                                    .arg(path, c.reason)),
                      1)
                << log.lines().join("\n").toStdString();
            EXPECT_EQ(
                w.ui().status_label->text(),
                QStringLiteral("Status: ⚠️  Could not read the settings (%1) — using the defaults; the file is "
                               "left as it is")
                    .arg(c.reason));
            // Nothing of a damaged file is taken as the user's.
            EXPECT_FALSE(w.ui().auto_answer_checkbox->isChecked());
            EXPECT_EQ(w.nickname(), "Anonymous");
            // A setting changed, then the close: neither writes.
            w.ui().echo_cancellation_checkbox->setChecked(false);
            w.close();
        }
        if (c.bytes.isEmpty()) {
            EXPECT_TRUE(QFileInfo(path).isDir());
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), c.bytes);
        }
    }
    QDir(path).removeRecursively();
    QFile::remove(path);
}

TEST(WindowShell, StoredPortIsUsedAsStored) {
    // The range check belongs to Apply Port only.
    store().setValue("server_port", 80);
    Vostrel w;
    // Checks the port the window reports, not that a socket is bound to it.
    EXPECT_EQ(w.listening_port(), 80);
    EXPECT_EQ(w.ui().port_input->text(), "80");
}

TEST(WindowShell, AboutBoxShowsNameVersionMakerAndDefaultPort) {
    use_free_port();
    Vostrel w;
    ASSERT_NE(w.listening_port(), DEFAULT_PORT);  // the box shows the default port, not the listen port
    QString title;
    QString text;
    // The message box is modal and holds up trigger() until it is dismissed, so the timer is
    // queued first and fires inside the box's own event loop. It copies the texts and accepts the
    // box, which lets trigger() return. If no message box is active, both strings stay empty and
    // the checks below fail.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    w.ui().about_action->trigger();
    EXPECT_EQ(title, "About Vostrel");
    const QStringList lines = text.split('\n');
    // First and last line are fixed; the minimum of three requires something between them, while
    // the maker's name may stand anywhere in the text.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), "Vostrel  v1.0");
    EXPECT_EQ(lines.last(), "Default port: 8765");
    EXPECT_TRUE(text.contains("Quorvane"));
}

TEST(WindowShell, ConnectionTabInitialState) {
    use_free_port();
    Vostrel w;
    // Only the prefix is compared, because the addresses after it depend on the machine.
    EXPECT_TRUE(w.ui().local_ip_label->text().startsWith("Your IPs:  "));
    // With no call running, only calling is possible: Call is enabled and Hang Up is not.
    EXPECT_TRUE(w.ui().connect_button->isEnabled());
    EXPECT_FALSE(w.ui().disconnect_button->isEnabled());
    EXPECT_EQ(w.ui().connect_button->text(), "📞  Call");
    EXPECT_EQ(w.ui().disconnect_button->text(), "📵  Hang Up");
    EXPECT_EQ(w.ui().peer_ip_input->placeholderText(), "e.g. 100.x.x.x (Tailscale)  or  10.x.x.x (ZeroTier)");
    EXPECT_EQ(w.ui().port_input->maximumWidth(), 80);
    EXPECT_EQ(w.ui().nickname_input->maximumWidth(), 220);
}

}  // namespace
