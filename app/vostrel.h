#pragma once

// The main window: owns the settings, the device catalogue, the accept thread, the
// active call and every widget. Each group of operations is defined in the folder of
// its subsystem (call control in net/, the Diagnostics tab in diagnostics/, …); this
// header is the one place that lists them all.

#include <QByteArrayView>
#include <QMainWindow>
#include <QPixmap>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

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

class AudioPlayback;
class HardwareManager;
class MediaStreamer;
class PeerSocket;
class ServerListener;
class SocketListener;
class VideoWidget;
namespace cv {
class Mat;
class VideoWriter;
}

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

    // --- call control (net/call_control.cpp) -------------------------------------
    void start_server();
    void restart_server();
    void handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket);
    void connect_to_peer();
    void _finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void disconnect_peer();
    void on_connection_lost(const QString& reason);
    void _teardown_connection();
    void _reset_ui_to_idle();
    void update_peer_list_display();
    // Consent to incoming calls: with auto_answer off a real caller rings first.
    void _ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr);
    void accept_incoming_call();
    void decline_incoming_call();
    void _on_ring_timeout();
    void _end_ring();     // closes the box and drops the ringing connection, without a word
    void _stop_server();  // stop and wait at most 2000 ms; the object outlives its thread

    // --- chat and nicknames (net/chat.cpp) ---------------------------------------
    void send_message();
    void handle_incoming_message(const QByteArray& payload);
    void set_nickname();
    void handle_incoming_nickname(const QByteArray& payload);

    // --- media (media/incoming_media.cpp, media/recording.cpp) -------------------
    void start_media_stream();
    void stop_media_stream();
    void handle_incoming_media(const QByteArray& payload);
    void _paint_pending_frame();
    void update_mic_indicator(bool muted);
    void update_video_indicator(bool stopped);
    void toggle_recording(bool checked);
    void _record_audio_chunk(QByteArrayView data);    // inside handle_incoming_media, before playback
    void _record_video_frame(const cv::Mat& frame);  // inside handle_incoming_media, frame as decoded
    void _end_recording_with_media();                // inside stop_media_stream
    void _drop_recording_on_close();                 // inside closeEvent

    // --- devices (devices/) --------------------------------------------------------
    void _detect_hardware_deferred();
    void _run_hardware_detection();
    void update_camera_selection(int index);
    void update_mic_selection(int index);
    void update_speaker_selection(int index);
    void test_camera();
    void test_microphone();
    void test_speaker();
    void test_all_hardware();

    // --- network diagnostics (diagnostics/) ---------------------------------------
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
    std::unique_ptr<HardwareManager> hw_manager;
    QStringList local_ips;
    QString peer_nickname;
    std::shared_ptr<PeerSocket> current_peer_socket;
    ServerListener* server_listener = nullptr;  // deleted once its thread has finished
    SocketListener* listener_thread = nullptr;  // deleted once its thread has finished
    std::unique_ptr<MediaStreamer> media_streamer;  // dropped only after stop_stream has joined it
    std::unique_ptr<AudioPlayback> audio_playback;  // dropped only after stop has joined it
    bool is_recording = false;
    std::unique_ptr<cv::VideoWriter> video_writer;
    QString recording_filename;
    QString audio_recording_filename;
    std::vector<std::vector<float>> audio_recording_data;
    std::optional<QPixmap> _pending_frame;
    bool auto_answer = false;  // answer incoming calls without asking
    // A caller that rings (passed the probe filter, not yet answered): nothing is read
    // from it or sent to it until it is accepted.
    std::shared_ptr<PeerSocket> ringing_peer_socket;
    QString ringing_peer_addr;
    QMessageBox* incoming_call_box = nullptr;
    QTimer* ring_timer = nullptr;
    int ring_timeout_ms = 30000;  // an unanswered ring counts as missed after this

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
    // Chat tab
    QTextEdit* chat_history = nullptr;
    QLineEdit* chat_input = nullptr;
    QPushButton* send_button = nullptr;
    // Diagnostics tab
    QLabel* selftest_result = nullptr;
    QLabel* reach_result = nullptr;
    QLabel* netinfo_label = nullptr;
    QLabel* winsock_result = nullptr;

    QLabel* status_label = nullptr;
    QTimer* _frame_timer = nullptr;

    // Menu actions (owned by the window).
    QAction* test_hardware_action = nullptr;
    QAction* exit_action = nullptr;
    QAction* about_action = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
};
