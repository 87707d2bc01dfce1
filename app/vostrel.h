#pragma once

// The main window: owns the settings, the device catalogue, the accept thread, the
// current call (a Call object, which owns the call's socket and workers) and every
// widget. It shows what the call reports and forwards the user's actions; it holds no
// socket or worker of a call itself. Its operations are defined in app/ by subject
// (call_ui.cpp, chat_ui.cpp, media_ui.cpp, …); this header lists them all.

#include "call/call.h"

#include <QImage>
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;

class CallNotification;
class CallRecorder;
class ConnectionGate;
class HardwareManager;
class PeerSocket;
class RingTone;
class ServerListener;
class VideoWidget;

class Vostrel : public QMainWindow {
    Q_OBJECT

public:
    Vostrel();
    ~Vostrel() override;

    // --- shell: construction, menu, close, About -------------------------------
    void create_menu_bar();
    void init_ui();
    void show_about();
    void apply_dark_theme();

    // --- tabs ------------------------------------------------------------------
    QWidget* create_connection_tab();
    QWidget* create_meeting_tab();
    QWidget* create_chat_tab();
    QWidget* create_diagnostics_tab();

    // --- call control (app/call_ui.cpp) -------------------------------------------
    void start_server();
    void restart_server();
    // A connection the gate let through (it sent its first bytes). `first_nickname`: the
    // payload of the caller's first NICKNAME packet when the gate read it, else nothing
    // (the first packet is still in the socket).
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                    const std::optional<QByteArray>& first_nickname);
    // A caller that has sent its first bytes: rings, or is answered at once with
    // auto-answer. `first_nickname`: the payload of its first packet, a NICKNAME, when it
    // was already read from the connection.
    void _take_caller(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                      const std::optional<QByteArray>& first_nickname);
    // The listener's reports; those of a listener that is no longer current are ignored.
    void _on_listening(ServerListener* listener, int port);
    void _on_listen_failed(ServerListener* listener, int port, const QString& error);
    void connect_to_peer();
    // The current call has become active: media, buttons, tab, notice, status.
    void _finalize_connection(const QString& peer_addr);
    void disconnect_peer();
    void on_connection_lost(const QString& reason);
    void _teardown_connection();
    void _reset_ui_to_idle();
    void update_peer_list_display();
    void _on_call_state(Call* call, Call::State state);
    void _on_call_ended(Call* call, Call::EndReason reason, const QString& text);
    // Consent to incoming calls: with auto_answer off a real caller rings first.
    void _ring_incoming_call(Call* call, const std::optional<QByteArray>& first_nickname);
    void accept_incoming_call();
    void decline_incoming_call();
    void _on_ring_timeout();
    // A ring that ended unanswered: the status line and a line in the history say who called.
    void _note_missed_call(const QString& why);
    // "{nickname} ({peer_addr})" for a caller that gave its name first, else the address.
    QString _ringing_caller_text(const QString& peer_addr) const;
    // Closes the box and the notification, silences the ring tone and drops the ringing
    // call, without a word.
    void _end_ring();
    void _stop_server();  // tells the accept thread to stop; never waits for it
    // The idle status line: listening, or why the port could not be opened.
    QString _listening_status_text() const;
    bool in_call() const { return current_call && current_call->is_active(); }

    // --- chat and nicknames (app/chat_ui.cpp) ---------------------------------------
    void send_message();
    void handle_incoming_message(const QString& text);
    void set_nickname();
    void handle_incoming_nickname(const QString& name);

    // --- media (app/media_ui.cpp, app/recording_ui.cpp) -----------------------------
    void start_media_stream();
    void stop_media_stream();
    // One MEDIA payload of the current call, handled as the call's reader hands it on.
    void handle_incoming_media(const QByteArray& payload);
    void _on_frame_ready(const QImage& image);
    void _paint_pending_frame();
    // The microphone stage's check boxes: stored at once, applied to a running call.
    void update_voice_settings();
    // The echo figure of the running call's stage (about once a second).
    void refresh_echo_label();
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);
    void toggle_recording(bool checked);
    void _end_recording_with_media();  // inside stop_media_stream
    // Once a second: the audio delay, the connection figure, and the status line while
    // the link is too slow for audio.
    void _update_call_figures();
    void _drop_recording_on_close();  // inside closeEvent: completes the files, no merge
    void _on_recording_failed();      // a write failed on the reader or decoder thread

    // --- devices (app/startup_detection.cpp, app/device_test_ui.cpp) ----------------
    void _detect_hardware_deferred();
    void _run_hardware_detection();
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();

    // --- network diagnostics (app/diagnostics_tab.cpp) -----------------------------------
    void refresh_local_ips();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    void repair_winsock();

    // --- state, in the order construction sets it -------------------------------
    std::unique_ptr<QSettings> settings;
    QString local_nickname;
    int server_port = 0;
    std::optional<QString> _saved_camera;
    std::optional<QString> _saved_mic;
    std::optional<QString> _saved_speaker;
    // Writes every setting (app/app_settings.h); the device selections only when asked.
    void _save_settings(bool with_devices);
    std::unique_ptr<HardwareManager> hw_manager;
    QStringList local_ips;
    QString peer_nickname;
    ServerListener* server_listener = nullptr;  // deleted once its thread has finished
    // Filters what the listeners accept, off the GUI thread; outlives every listener.
    std::unique_ptr<ConnectionGate> connection_gate;
    quint64 listener_generation = 0;  // counts start_server calls
    // The call being dialled, ringing out or active; deleted later once replaced or ended.
    Call* current_call = nullptr;
    // The recording of the peer's stream: fed by the call's reader and decoder threads.
    std::shared_ptr<CallRecorder> recorder;
    QString recording_filename;
    QString audio_recording_filename;
    std::optional<QImage> _pending_frame;  // the newest decoded picture not yet painted
    bool _paint_scheduled = false;
    // The call's counters at the last figures update, for rates over the second since.
    struct FigureSample {
        const Call* call = nullptr;
        Call::Figures figures;
        int slow_audio_seconds = 0;  // seconds in a row with too little audio arriving
    };
    FigureSample _last_figures;
    bool _too_slow_shown = false;  // the status line says the network is too slow for audio
    QTimer* figures_timer = nullptr;
    // Start-up detection has chosen the devices; a call's media waits for it.
    bool hardware_detected = false;
    bool auto_answer = false;      // answer incoming calls without asking
    VoiceSettings voice_settings;  // the microphone stage's parts the user wants
    // A caller that rings (passed the probe filter, not yet answered): nothing is read
    // from it or sent to it until it is accepted.
    Call* ringing_call = nullptr;
    QMessageBox* incoming_call_box = nullptr;
    QString ringing_caller_name;  // from the caller's first NICKNAME; empty when it gave none
    QTimer* ring_timer = nullptr;
    int ring_timeout_ms = 30000;  // an unanswered ring counts as missed after this
    // The ring's sound on the selected speaker, while it rings; let go of (not waited for)
    // when the ring ends.
    RingTone* ring_tone = nullptr;
    // The desktop's notification of the ring, with its Accept and Decline actions.
    CallNotification* call_notification = nullptr;

    // --- widgets ------------------------------------------------------------------
    QTabWidget* tabs = nullptr;
    // Connection tab
    QLabel* local_ip_label = nullptr;
    QLineEdit* port_input = nullptr;
    QLineEdit* nickname_input = nullptr;
    QLineEdit* peer_ip_input = nullptr;
    QLineEdit* peer_port_input = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* disconnect_button = nullptr;
    QCheckBox* auto_answer_checkbox = nullptr;
    // Meeting Room tab
    VideoWidget* video_display = nullptr;
    QLabel* video_status_label = nullptr;
    QLabel* mic_status_label = nullptr;
    QLabel* audio_delay_label = nullptr;  // "Audio delay: 85 ms" during a call
    QLabel* connection_label = nullptr;   // the one-line connection figure during a call
    QPushButton* mic_toggle = nullptr;
    QPushButton* cam_toggle = nullptr;
    QPushButton* record_button = nullptr;
    QComboBox* camera_combo = nullptr;
    QComboBox* mic_combo = nullptr;
    QComboBox* speaker_combo = nullptr;
    QListWidget* peer_list = nullptr;
    QPushButton* cam_test_button = nullptr;  // the three "Test" buttons beside the device lists
    QPushButton* mic_test_button = nullptr;
    QPushButton* spk_test_button = nullptr;
    QCheckBox* echo_cancellation_checkbox = nullptr;
    QCheckBox* noise_suppression_checkbox = nullptr;
    QCheckBox* auto_gain_checkbox = nullptr;
    QLabel* echo_label = nullptr;  // "Echo cancelled: {n} dB" while the far end sounds
    QTimer* echo_timer = nullptr;
    // Chat tab
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;
    // Diagnostics tab
    QLabel* selftest_result = nullptr;
    QLabel* reach_result = nullptr;
    int reach_tests_started = 0;  // the newest reachability test, whose result is shown
    int self_tests_started = 0;   // the same for the self-test
    static constexpr double REACH_TIMEOUT_S = 5.0;
    QLabel* netinfo_label = nullptr;
    QLabel* winsock_result = nullptr;

    QLabel* status_label = nullptr;

    // Menu actions (owned by the window).
    QAction* test_hardware_action = nullptr;
    QAction* exit_action = nullptr;
    QAction* about_action = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
};
