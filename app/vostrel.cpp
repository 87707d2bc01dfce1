#include "app/vostrel.h"

#include "app/app_settings.h"
#include "app/constants.h"
#include "app/resources.h"
#include "devices/hardware_manager.h"
#include "diagnostics/local_addresses.h"
#include "media/call_recorder.h"
#include "media/self_view.h"
#include "media/video_widget.h"
#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "platform/console.h"
#include "platform/shell.h"
#include "platform/thread_release.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

constexpr int DEFAULT_X = 100;
constexpr int DEFAULT_Y = 100;
constexpr int DEFAULT_W = 1150;
constexpr int DEFAULT_H = 780;
// Ending a call's workers takes them a pass of their loops; the accept thread notices its
// closed socket within its accept time-out.
constexpr int RELEASED_THREADS_WAIT_MS = 3000;

}  // namespace

Vostrel::Vostrel() : QMainWindow(nullptr) {
    setWindowTitle(QStringLiteral("%1 v1.0").arg(QString::fromLatin1(APP_NAME)));
    set_app_user_model_id(
        QStringLiteral("%1.%2.1.0").arg(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME)));
    if (const auto icon = load_app_icon()) setWindowIcon(*icon);

    settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
                                           QString::fromLatin1(APP_NAME));

    settings_problem_ = AppSettings::read_problem(*settings);
    // A store that could not be read is not used in part: what came through of a damaged
    // file may not be what the user set.
    const AppSettings stored = settings_problem_.isEmpty() ? AppSettings::load(*settings) : AppSettings{};
    if (!settings_problem_.isEmpty()) {
        console_line(QStringLiteral("Could not read the settings in %1: %2. Using the defaults; the file is left as "
                                    "it is and nothing is saved to it.")
                         .arg(settings->fileName(), settings_problem_));
    }
    // A geometry that cannot be restored is treated as absent.
    if (stored.geometry.isEmpty() || !restoreGeometry(stored.geometry)) {
        setGeometry(DEFAULT_X, DEFAULT_Y, DEFAULT_W, DEFAULT_H);
    }
    setMinimumSize(900, 650);

    local_nickname = stored.nickname;
    server_port = stored.server_port;
    voice_settings_ = stored.voice;
    _saved_camera = stored.camera;
    _saved_mic = stored.mic;
    _saved_speaker = stored.speaker;

    hw_manager = std::make_unique<HardwareManager>(/*defer=*/true);
    hw_manager->voice_settings = voice_settings_;
    local_ips = get_all_local_ips();

    peer_nickname_ = QStringLiteral("Peer");
    _create_call_controller(stored.auto_answer);
    calls().set_only_encrypted(stored.only_encrypted);
    _load_trust();
    recorder_ = std::make_shared<CallRecorder>();
    // From the thread whose write failed.
    connect(recorder_.get(), &CallRecorder::failed, this, &Vostrel::_on_recording_failed, Qt::QueuedConnection);

    create_menu_bar();
    init_ui();
    apply_dark_theme();

    start_server();
    if (!settings_problem_.isEmpty()) ui_.status_label->setText(settings_problem_status_text());

    // Devices are detected once the event loop runs (Qt Multimedia needs it), half a
    // second after construction.
    QTimer::singleShot(500, this, &Vostrel::detect_hardware);
}

Vostrel::~Vostrel() {
    // A window destroyed without being closed (tests) still leaves every thread told to
    // stop; none is waited for.
    disconnect(call_controller.get(), nullptr, this, nullptr);
    _close_ring_prompt();
    _close_trust_question();
    // The self view lets go of the camera and its reader while the engine still lives.
    if (ui_.self_view) ui_.self_view->set_engine(nullptr);
    call_controller.reset();
    _stop_server();
    // The window is gone from the screen by now: collect the workers told to stop, so
    // that none outlives what it uses (the device catalogue, the process's statics).
    collect_released_threads(RELEASED_THREADS_WAIT_MS);
    connection_gate.reset();  // closes the connections still waiting
}

void Vostrel::_create_call_controller(bool auto_answer) {
    CallController::Environment env;
    env.local_nickname = [this] { return local_nickname; };
    env.speaker = [this] { return hw_manager->selected_speaker; };
    env.display_size = [this] { return ui_.video_display->device_size(); };
    env.listen_port = [this] { return server_port; };
    call_controller = std::make_unique<CallController>(std::move(env));
    call_controller->set_auto_answer(auto_answer);
    CallController* c = call_controller.get();
    connect(c, &CallController::status_changed, this, [this](const QString& text) {
        ui_.status_label->setText(text);
        refresh_encryption_report();  // a call's outcome may have changed it
    });
    connect(c, &CallController::history_line, this, &Vostrel::_append_history);
    connect(c, &CallController::phase_changed, this, &Vostrel::_on_call_phase);
    connect(c, &CallController::ring_started, this, &Vostrel::_show_ring_prompt);
    connect(c, &CallController::ring_ended, this, &Vostrel::_close_ring_prompt);
    connect(c, &CallController::answered_from_desktop, this, [this] {
        // Answered from the desktop: the call is shown at once.
        showNormal();
        raise();
        activateWindow();
    });
    connect(c, &CallController::call_ending, this, &Vostrel::stop_media_stream);
    connect(c, &CallController::chat_received, this, &Vostrel::handle_incoming_message);
    connect(c, &CallController::nickname_received, this, &Vostrel::handle_incoming_nickname);
    connect(c, &CallController::frame_ready, this, &Vostrel::_on_frame_ready);
    connect(c, &CallController::figures_sampled, this, &Vostrel::_show_call_figures);
    connect(c, &CallController::link_changed, this, &Vostrel::_show_link_state);
    connect(c, &CallController::security_changed, this, &Vostrel::_show_security);
    connect(c, &CallController::trust_question, this, &Vostrel::_ask_trust_question);
    connect(c, &CallController::trust_question_closed, this, &Vostrel::_close_trust_question);
    connect(c, &CallController::known_peers_changed, this, &Vostrel::_refresh_known_peers);
}

void Vostrel::create_menu_bar() {
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    ui_.test_hardware_action = new QAction(QStringLiteral("Test Camera / Mic / Speaker"), this);
    connect(ui_.test_hardware_action, &QAction::triggered, this, &Vostrel::test_all_hardware);
    file_menu->addAction(ui_.test_hardware_action);
    file_menu->addSeparator();
    ui_.exit_action = new QAction(QStringLiteral("Exit"), this);
    // Exit goes through close(), so closeEvent saves and ends the calls just as for the title
    // bar's button.
    connect(ui_.exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(ui_.exit_action);

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    ui_.about_action = new QAction(QStringLiteral("About %1").arg(QString::fromLatin1(APP_NAME)), this);
    connect(ui_.about_action, &QAction::triggered, this, &Vostrel::show_about);
    help_menu->addAction(ui_.about_action);
}

void Vostrel::init_ui() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(4);

    ui_.tabs = new QTabWidget(central);
    ui_.tabs->addTab(create_connection_tab(), QStringLiteral("📡  Connection"));
    ui_.tabs->addTab(create_meeting_tab(), QStringLiteral("🎥  Meeting Room"));
    ui_.tabs->addTab(create_chat_tab(), QStringLiteral("💬  Chat"));
    ui_.tabs->addTab(create_diagnostics_tab(), QStringLiteral("🔧  Diagnostics"));
    layout->addWidget(ui_.tabs);

    // Made after the four tabs, so code that builds a tab must not write to the status line.
    ui_.status_label = new QLabel(QStringLiteral("Status: Starting server on port %1…").arg(server_port), central);
    ui_.status_label->setFont(QFont(QStringLiteral("Arial"), 9));
    layout->addWidget(ui_.status_label);

    setCentralWidget(central);
}

void Vostrel::show_about() {
    // The first arg() fills %1 and %2 together; %3 is then the lowest marker left and takes the
    // port.
    QMessageBox::about(this, QStringLiteral("About %1").arg(QString::fromLatin1(APP_NAME)),
                       QStringLiteral("%1  v1.0\n"
                                      "Direct peer-to-peer video and voice calls with chat, over your LAN, "
                                      "ZeroTier network or Tailscale tailnet.\n"
                                      "No server, no account. By %2.\n"
                                      "Default port: %3")
                           .arg(QString::fromLatin1(APP_NAME), QString::fromLatin1(ORG_NAME))
                           .arg(DEFAULT_PORT));
}

QString Vostrel::settings_problem_status_text() const {
    return QStringLiteral(
               "Status: ⚠️  Could not read the settings (%1) — using the defaults; the file is left as it is")
        .arg(settings_problem_);
}

void Vostrel::_save_settings(bool with_devices) {
    if (!settings_problem_.isEmpty()) return;  // never over a file that could not be read
    AppSettings now;
    now.geometry = saveGeometry();
    now.nickname = local_nickname;
    now.server_port = server_port;
    now.auto_answer = calls().auto_answer();
    now.only_encrypted = calls().only_encrypted();
    now.voice = voice_settings_;
    // The devices only when the window closes: until detection has run, the selections
    // are the no-device entries, and a setting changed meanwhile must not store those.
    if (with_devices) {
        now.camera = hw_manager->selected_camera;
        now.mic = hw_manager->selected_mic;
        now.speaker = hw_manager->selected_speaker;
    }
    now.save(*settings);
}

void Vostrel::closeEvent(QCloseEvent* event) {
    // Saved first, while the geometry and the selected devices are still as the user left them.
    _save_settings(/*with_devices=*/true);

    // Must come before end_all: ending a call leads to stop_media_stream, which ends a recording
    // the usual way, with the merge that closing leaves out.
    _drop_recording_on_close();

    calls().end_all();
    // Only tells the thread to stop, so closing does not hang on it; the destructor does the
    // waiting.
    _stop_server();

    event->accept();
}
