#pragma once

// The main window: owns the settings, the device catalogue, the accept thread, the call
// controller and every widget. The controller (app/call_controller.h) owns the current
// call and a ringing caller, the ring's timer, tone and desktop notification, and decides
// what each event of a call means; the window binds its widgets to what the controller
// reports (status line, history, ring prompt, the call's phase) and forwards the user's
// actions to it. The window holds no call, socket or worker of a call itself. Its
// operations are defined in app/ by subject (call_ui.cpp, chat_ui.cpp, media_ui.cpp, …);
// this header lists them all. From outside, a window is used as a user uses it: its
// widgets (ui()), the actions they trigger, and what it shows; its state is its own.

#include "app/call_controller.h"
#include "call/call.h"
#include "diagnostics/network_report.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QAction;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QTextBrowser;
class QTextEdit;
class QTimer;
class QTreeWidget;
class QUrl;

class CallGraph;
class CallRecorder;
class ConnectionGate;
class HardwareManager;
class Identity;
class PeerSocket;
class SelfView;
class ServerListener;
class VideoWidget;

class Vostrel : public QMainWindow {
    Q_OBJECT

public:
    Vostrel();
    ~Vostrel() override;

    // The widgets, made by the tabs and owned by the window (through Qt's parents). The
    // pointers are fixed once the window is built; what they show is the window's to set.
    struct Ui {
        QTabWidget* tabs = nullptr;
        QLabel* status_label = nullptr;
        // Connection tab
        QLabel* local_ip_label = nullptr;
        QLineEdit* port_input = nullptr;
        QLineEdit* nickname_input = nullptr;
        QLineEdit* peer_ip_input = nullptr;
        QLineEdit* peer_port_input = nullptr;
        QPushButton* connect_button = nullptr;
        QPushButton* disconnect_button = nullptr;
        QCheckBox* auto_answer_checkbox = nullptr;
        QLabel* own_safety_number_label = nullptr;  // "Your safety number" and its 30 digits
        QPushButton* reset_identity_button = nullptr;
        QCheckBox* only_encrypted_checkbox = nullptr;
        QTreeWidget* known_peers_list = nullptr;  // name, last address, compared, last call
        QPushButton* known_call_button = nullptr;
        QPushButton* known_rename_button = nullptr;
        QPushButton* known_forget_button = nullptr;
        // Meeting Room tab
        VideoWidget* video_display = nullptr;
        SelfView* self_view = nullptr;            // the own camera, in the video view's corner
        QPushButton* self_view_toggle = nullptr;  // "Hide self view" / "Show self view"
        QLabel* video_status_label = nullptr;
        QLabel* mic_status_label = nullptr;
        QLabel* audio_delay_label = nullptr;  // "Audio delay: 85 ms" during a call
        QLabel* connection_label = nullptr;   // the one-line connection figure during a call
        QLabel* link_label = nullptr;         // "⚠️  Connection interrupted — …" while the link carries nothing
        QLabel* trust_label = nullptr;        // "🔒  Encrypted · …" or "🔓  Not encrypted" during a call
        QPushButton* safety_number_button = nullptr;
        QPushButton* mic_toggle = nullptr;
        QPushButton* cam_toggle = nullptr;
        QPushButton* record_button = nullptr;
        // The Meeting Room's "📵  Hang Up", beside Mute, Stop Video and Record: the same
        // action as the Connection tab's, enabled with it.
        QPushButton* call_hang_up_button = nullptr;
        // Above the picture during a call: the peer's name and the time since the call began.
        QLabel* call_info_label = nullptr;
        // The last minute of the call's figures, a sample a second; empty outside a call.
        CallGraph* call_graph = nullptr;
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
        QLabel* echo_label = nullptr;     // "Echo cancelled: {n} dB" while the far end sounds
        QTimer* echo_timer = nullptr;     // refreshes echo_label once a second
        QTimer* figures_timer = nullptr;  // refreshes the call figures once a second
        // Chat tab
        // Read-only; its http and https links open in the desktop's browser.
        QTextBrowser* chat_history = nullptr;
        QLineEdit* chat_input = nullptr;
        // Beside the input: how many characters a message may still have, once few are
        // left, and when an edit had to be cut to fit.
        QLabel* chat_limit_label = nullptr;
        QPushButton* send_button = nullptr;
        // Diagnostics tab
        QLabel* selftest_result = nullptr;
        QLabel* reach_result = nullptr;
        QLabel* netinfo_label = nullptr;
        QLabel* winsock_result = nullptr;
        // The key, the setting, and whether the last call was encrypted or its peer spoke
        // only the original format.
        QLabel* encryption_result = nullptr;
        // The ring's prompt while a caller rings, and a question asked before a dialled
        // call goes on; null when none is shown.
        QMessageBox* incoming_call_box = nullptr;
        QMessageBox* trust_question_box = nullptr;
        // Menu actions
        QAction* test_hardware_action = nullptr;
        QAction* exit_action = nullptr;
        QAction* about_action = nullptr;
    };
    const Ui& ui() const { return ui_; }

    // --- what the user does, as the widgets do it ------------------------------------
    void connect_to_peer();  // checks the typed address and port, then has the controller dial
    void disconnect_peer();
    void restart_server();  // Apply Port
    void send_message();
    void set_nickname();
    void toggle_recording(bool checked);
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    void refresh_local_ips();
    void repair_winsock();
    void show_about();

    // --- what the window runs by itself --------------------------------------------------
    // Start-up detection of the devices, armed by the constructor to run once the window
    // shows; a call's media waits for it.
    void detect_hardware();
    // The devices stay as they are chosen now (none, until the user picks): a call's media
    // starts without waiting for start-up detection.
    void skip_hardware_detection() {
        hardware_detected = true;
        _update_self_view();
    }
    // The current call's media: started when the call becomes active (and once detection
    // has chosen the devices), stopped when it ends.
    void start_media_stream();
    void stop_media_stream();
    // One MEDIA payload of the current call, handled as the call's reader hands it on.
    void handle_incoming_media(const QByteArray& payload);
    // Calls are dialled and answered with this key from now on (null: none, the original
    // format).
    void use_identity(std::shared_ptr<const Identity> identity);
    // What a clicked link of the chat history is handed to, once it passed the window's
    // own check (http or https); false when nothing could open it. The desktop's
    // (QDesktopServices::openUrl) unless replaced, as the tests do.
    using LinkOpener = std::function<bool(const QUrl&)>;
    void set_link_opener(LinkOpener opener) { open_link_ = std::move(opener); }

    // --- what the window shows, read ---------------------------------------------------
    CallController& calls() { return *call_controller; }
    const CallController& calls() const { return *call_controller; }
    bool in_call() const { return call_controller->in_call(); }
    QString nickname() const { return local_nickname; }
    QString peer_nickname() const { return peer_nickname_; }
    int listening_port() const { return server_port; }                  // the port the server was last started on
    const ServerListener* listener() const { return server_listener; }  // null between restarts
    const ConnectionGate* gate() const { return connection_gate.get(); }
    HardwareManager& hardware() { return *hw_manager; }
    const VoiceSettings& voice_settings() const { return voice_settings_; }
    const CallRecorder& recorder() const { return *recorder_; }
    QString recording_file() const { return recording_filename; }              // the last recording's AVI
    QString audio_recording_file() const { return audio_recording_filename; }  // and its WAV
    // The device selections the store held at start (nullopt: none stored).
    const std::optional<QString>& saved_camera() const { return _saved_camera; }
    const std::optional<QString>& saved_mic() const { return _saved_mic; }
    const std::optional<QString>& saved_speaker() const { return _saved_speaker; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // --- shell: construction, menu, close, About -------------------------------
    // Creates the call controller and binds the window to what it reports.
    void _create_call_controller(bool auto_answer);
    void create_menu_bar();
    void init_ui();
    void apply_dark_theme();

    // --- tabs ------------------------------------------------------------------
    QWidget* create_connection_tab();
    QWidget* create_meeting_tab();
    QWidget* create_chat_tab();
    QWidget* create_diagnostics_tab();

    // --- call control (app/call_ui.cpp) -------------------------------------------
    void start_server();
    // A connection the gate let through (it sent its first bytes). `first_nickname`: the
    // payload of the caller's first NICKNAME packet when the gate read it, else nothing
    // (the first packet is still in the socket).
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                    const std::optional<QByteArray>& first_nickname);
    // The listener's reports; those of a listener that is no longer current are ignored.
    void _on_listening(ServerListener* listener, int port);
    void _on_listen_failed(ServerListener* listener, int port, const QString& error);
    // The current call has become active: media, buttons, tab, peer list.
    void _finalize_connection(const QString& peer_addr);
    void _reset_ui_to_idle();
    void update_peer_list_display();
    // What the controller reports, shown.
    void _on_call_phase(CallController::Phase phase, const QString& peer_addr);
    void _append_history(const CallHistoryLine& line);
    // The ring's prompt: every way of closing it answers or declines through the controller.
    void _show_ring_prompt(const RingPrompt& prompt);
    void _close_ring_prompt();
    void _stop_server();  // tells the accept thread to stop; never waits for it
    // The idle status line: listening, or why the port could not be opened.
    QString _listening_status_text() const;

    // --- chat and nicknames (app/chat_ui.cpp) ---------------------------------------
    void handle_incoming_message(const QString& text);
    void handle_incoming_nickname(const QString& name);
    // Every line of the history goes in here, after the time it was added.
    void _append_chat_line(const QString& line_html);
    void _open_chat_link(const QUrl& url);
    // Keeps the input within what one message may have, and says so beside it.
    void _fit_chat_input(const QString& text);

    // --- media (app/media_ui.cpp, app/recording_ui.cpp) -----------------------------
    void _on_frame_ready(const QImage& image);
    void _paint_pending_frame();
    // The microphone stage's check boxes: stored at once, applied to a running call.
    void update_voice_settings();
    // The echo figure of the running call's stage (about once a second).
    void refresh_echo_label();
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);
    // "Video: …" as it is: paused, no camera (none chosen, or the call's would not open),
    // else live.
    void _show_video_state();
    void _show_mic_state();
    void _end_recording_with_media();  // inside stop_media_stream
    // The self view and its toggle (app/self_view_ui.cpp); the toggle is returned for the
    // control row.
    QPushButton* _create_self_view(QWidget* button_parent);
    // The camera the self view shows, and whether the video is paused, as they are now.
    void _update_self_view();
    // Once a second: the controller reads the call's figures; the audio delay and the
    // connection figure show them (the controller says when the link is too slow for audio).
    void _update_call_figures();
    void _show_call_figures(const CallFigureSnapshot& snapshot);
    // The link stopped carrying (the figures under the picture would be stale), or carries again.
    void _show_link_state(bool interrupted, const QString& text);
    // The name and the time since the call began, above the picture (hidden outside a call).
    void _show_call_info();
    // Mute and Stop Video: a pressed button reads as what it undoes, in the colour of "off".
    void _show_toggle_captions();
    void _drop_recording_on_close();  // inside closeEvent: completes the files, no merge
    void _on_recording_failed();      // a write failed on the reader or decoder thread

    // --- devices (app/startup_detection.cpp, app/device_test_ui.cpp) ----------------
    void _run_hardware_detection();
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);

    // --- encryption and known peers (app/trust_ui.cpp) ---------------------------------
    // Reads this installation's key and the known peers (making the key on first start);
    // what cannot be used is said on the Connection tab and calls go without it.
    void _load_trust();
    // The Connection tab's "Encryption" and "Known peers" boxes.
    QWidget* _create_trust_group(QWidget* parent);
    QWidget* _create_known_peers_group(QWidget* parent);
    void _show_own_safety_number();
    void _show_security(const CallSecurity& security);
    // A question the controller asks before a dialled call goes on; answered through it.
    void _ask_trust_question(const TrustQuestion& question);
    void _close_trust_question();
    void _refresh_known_peers();
    // The selected known peer: its last address into the Peer IP and Port fields, and a call.
    void _call_known_peer();
    void _rename_known_peer();
    void _forget_known_peer();
    // The current call's safety number, with "Mark as verified".
    void _show_safety_number();
    void _reset_identity();

    // --- network diagnostics (app/diagnostics_tab.cpp) -----------------------------------
    void refresh_encryption_report();
    // The network report's peer, taken from the Peer IP field; a name is looked up beside
    // the window. Without look_again an unchanged peer keeps what is known of it.
    void _judge_netinfo_peer(bool look_again);
    // The network report of the last refresh, written with what is true of the listener and
    // the call now (both change without a refresh).
    void _show_netinfo();

    // Writes every setting (app/app_settings.h); the device selections only when asked.
    // Nothing when the store could not be read at start.
    void _save_settings(bool with_devices);
    QString settings_problem_status_text() const;

    // --- state, in the order construction sets it -------------------------------
    Ui ui_;
    std::unique_ptr<QSettings> settings;
    QString settings_problem_;  // why the store could not be read (AppSettings::read_problem)
    QString local_nickname;
    int server_port = 0;
    std::optional<QString> _saved_camera;
    std::optional<QString> _saved_mic;
    std::optional<QString> _saved_speaker;
    std::unique_ptr<HardwareManager> hw_manager;
    QStringList local_ips;
    QString peer_nickname_;
    QString chat_input_kept_;  // the input's text after the last edit, within the limit
    LinkOpener open_link_;
    ServerListener* server_listener = nullptr;  // deleted once its thread has finished
    // Filters what the listeners accept, off the GUI thread; outlives every listener.
    std::unique_ptr<ConnectionGate> connection_gate;
    quint64 listener_generation = 0;  // counts start_server calls
    // The calls and the ring (created first: the tabs connect to it). Let go of in the
    // destructor, before the released threads are collected.
    std::unique_ptr<CallController> call_controller;
    // The recording of the peer's stream: fed by the call's reader and decoder threads.
    std::shared_ptr<CallRecorder> recorder_;
    QString recording_filename;
    QString audio_recording_filename;
    std::optional<QImage> _pending_frame;  // the newest decoded picture not yet painted
    bool _paint_scheduled = false;
    bool call_camera_missing_ = false;  // the running media's camera did not open
    QElapsedTimer call_clock_;          // since the current call became active; invalid outside a call
    QString call_camera_entry_;         // the camera the running media opened
    // Start-up detection has chosen the devices; a call's media waits for it.
    bool hardware_detected = false;
    VoiceSettings voice_settings_;  // the microphone stage's parts the user wants
    int reach_tests_started = 0;    // the newest reachability test, whose result is shown
    int self_tests_started = 0;     // the same for the self-test
    // The last refresh of the network report: its addresses, its peer text and what is
    // known of that peer (a name's lookup runs beside the window; the newest is shown).
    std::vector<LocalAddress> netinfo_local_;
    QString netinfo_peer_;
    PeerFacts netinfo_facts_;
    int netinfo_lookups_started = 0;
    static constexpr double REACH_TIMEOUT_S = 5.0;
    QString identity_problem;     // why there is no key (empty when there is one)
    QString known_peers_problem;  // why the list started empty (a damaged file moved aside)
};
