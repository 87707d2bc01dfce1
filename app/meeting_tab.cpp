/*
 * Builds the call page: a splitter with the picture, call status and call buttons on the left, and
 * the device choices and peer list on the right. The widgets it makes are kept in ui_, where other
 * methods of the window reach them, and their signals lead to slots of the window. Stored choices
 * from hw_manager and voice_settings_ are put into the widgets before those are connected, so
 * building the page doesn't report them as changes. Two one-second timers owned by the window
 * start here and keep the figures and the echo label current.
 */
#include "app/call_graph.h"
#include "app/theme.h"
#include "app/vostrel.h"

#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/video_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// One "Devices" row: label, combo box (filled before anything is connected to it), Test button.
QComboBox* device_row(QVBoxLayout* group_layout, QWidget* parent, const QString& label, const QStringList& items,
                      const QString& current, const QString& test_name, QPushButton** test_button) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label, parent));
    auto* combo = new QComboBox(parent);
    combo->addItems(items);
    // A combo box that isn't editable ignores a text it doesn't hold. If the stored device is
    // missing from the list, the first entry stays selected, or none when the list is empty.
    combo->setCurrentText(current);
    row->addWidget(combo);
    auto* test = new QPushButton(QStringLiteral("Test"), parent);
    // All three buttons read "Test", so the object name is what tells them apart.
    test->setObjectName(test_name);
    fit_to_caption(test);
    row->addWidget(test);
    group_layout->addLayout(row);
    *test_button = test;
    // The combo box is the return value and the button goes out through test_button, which must
    // not be null.
    return combo;
}

}  // namespace

// The returned page has no parent, so the caller has to give it one. ui_.disconnect_button,
// hw_manager and call_controller must exist before this runs, as it reads all three.
QWidget* Vostrel::create_meeting_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* splitter = new QSplitter(Qt::Horizontal, page);

    // Video pane
    auto* video_area = new QWidget(splitter);
    auto* video_layout = new QVBoxLayout(video_area);
    video_layout->setSpacing(6);
    // Who the call is with and for how long, above the picture (a corner of the picture
    // itself stays free for this side's own view).
    ui_.call_info_label = new QLabel(video_area);
    ui_.call_info_label->setObjectName(QStringLiteral("call_info_label"));
    ui_.call_info_label->setAlignment(Qt::AlignCenter);
    ui_.call_info_label->setTextFormat(Qt::PlainText);  // a name may look like markup
    ui_.call_info_label->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold; color: #ffffff;"));
    // A hidden widget takes no room in the layout, so the picture fills this space until the label
    // is shown.
    ui_.call_info_label->hide();
    video_layout->addWidget(ui_.call_info_label);
    ui_.video_display = new VideoWidget(QStringLiteral("Waiting for peer video stream…"), video_area);
    // The only stretch factor in this column: spare height goes to the picture while the labels
    // and buttons keep their natural height.
    video_layout->addWidget(ui_.video_display, 3);
    // The controller is the connection's context object, so the connection ends when the
    // controller is destroyed, even if the video widget is still there.
    connect(ui_.video_display, &VideoWidget::display_size_changed, call_controller.get(), [this](QSize device_pixels) {
        // A size that arrives with no current call is dropped here, not kept for the next call.
        if (Call* call = calls().current()) call->set_display_size(device_pixels);
    });

    ui_.video_status_label = new QLabel(QStringLiteral("Video: LIVE 📹"), video_area);
    ui_.video_status_label->setAlignment(Qt::AlignCenter);
    ui_.video_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    video_layout->addWidget(ui_.video_status_label);

    // This text and the video one above match toggles that start unchecked. No handler runs while
    // the page is built, so the starting words have to be right as written.
    ui_.mic_status_label = new QLabel(QStringLiteral("Microphone: ACTIVE 🎙️"), video_area);
    ui_.mic_status_label->setAlignment(Qt::AlignCenter);
    ui_.mic_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    video_layout->addWidget(ui_.mic_status_label);

    ui_.audio_delay_label = new QLabel(video_area);
    ui_.audio_delay_label->setObjectName(QStringLiteral("audio_delay_label"));
    ui_.audio_delay_label->setAlignment(Qt::AlignCenter);
    video_layout->addWidget(ui_.audio_delay_label);
    ui_.connection_label = new QLabel(video_area);
    ui_.connection_label->setObjectName(QStringLiteral("connection_label"));
    ui_.connection_label->setAlignment(Qt::AlignCenter);
    video_layout->addWidget(ui_.connection_label);
    ui_.link_label = new QLabel(video_area);
    ui_.link_label->setObjectName(QStringLiteral("link_label"));
    ui_.link_label->setAlignment(Qt::AlignCenter);
    ui_.link_label->setStyleSheet(QStringLiteral("color: orange; font-weight: bold;"));
    ui_.link_label->hide();
    video_layout->addWidget(ui_.link_label);
    // How the call is protected, shown for as long as it lasts.
    auto* trust_row = new QHBoxLayout;
    ui_.trust_label = new QLabel(video_area);
    ui_.trust_label->setObjectName(QStringLiteral("trust_label"));
    ui_.trust_label->setAlignment(Qt::AlignCenter);
    // Without this, QLabel guesses the format and would render text that looks like HTML.
    ui_.trust_label->setTextFormat(Qt::PlainText);
    ui_.trust_label->hide();
    ui_.safety_number_button = new QPushButton(QStringLiteral("Safety number…"), video_area);
    ui_.safety_number_button->hide();
    connect(ui_.safety_number_button, &QPushButton::clicked, this, &Vostrel::_show_safety_number);
    trust_row->addStretch();
    trust_row->addWidget(ui_.trust_label);
    trust_row->addWidget(ui_.safety_number_button);
    trust_row->addStretch();
    video_layout->addLayout(trust_row);
    // The timer belongs to the window, not the page, and ticks whether or not a call is on, so its
    // slot must cope with no call. Ticks come from the event loop, not from start() itself, which
    // is why it may start before the widgets below exist.
    ui_.figures_timer = new QTimer(this);
    ui_.figures_timer->setInterval(1000);
    connect(ui_.figures_timer, &QTimer::timeout, this, &Vostrel::_update_call_figures);
    ui_.figures_timer->start();

    auto* ctrl = new QWidget(video_area);
    auto* ctrl_layout = new QHBoxLayout(ctrl);
    ctrl_layout->setContentsMargins(0, 0, 0, 0);
    ui_.mic_toggle = new QPushButton(QStringLiteral("🔇  Mute"), ctrl);
    ui_.mic_toggle->setObjectName(QStringLiteral("mic_toggle"));
    ui_.mic_toggle->setCheckable(true);
    ui_.cam_toggle = new QPushButton(QStringLiteral("📷  Stop Video"), ctrl);
    ui_.cam_toggle->setObjectName(QStringLiteral("cam_toggle"));
    ui_.cam_toggle->setCheckable(true);
    ui_.record_button = new QPushButton(QStringLiteral("⏺️  Record"), ctrl);
    ui_.record_button->setCheckable(true);
    ui_.record_button->setEnabled(false);
    ui_.call_hang_up_button = new QPushButton(QStringLiteral("📵  Hang Up"), ctrl);
    ui_.call_hang_up_button->setObjectName(QStringLiteral("call_hang_up_button"));
    ui_.call_hang_up_button->setEnabled(false);
    // Copies the style as it is now; a later change to disconnect_button's style doesn't carry
    // over.
    ui_.call_hang_up_button->setStyleSheet(ui_.disconnect_button->styleSheet());
    // The controls in the middle, as call screens have them; Hang Up last, in red.
    ctrl_layout->addStretch();
    ctrl_layout->addWidget(ui_.mic_toggle);
    ctrl_layout->addWidget(ui_.cam_toggle);
    ctrl_layout->addWidget(ui_.record_button);
    ctrl_layout->addWidget(_create_self_view(ctrl));
    ctrl_layout->addSpacing(18);
    ctrl_layout->addWidget(ui_.call_hang_up_button);
    ctrl_layout->addStretch();
    video_layout->addWidget(ctrl);
    connect(ui_.call_hang_up_button, &QPushButton::clicked, this, &Vostrel::disconnect_peer);

    ui_.call_graph = new CallGraph(video_area);
    ui_.call_graph->hide();
    video_layout->addWidget(ui_.call_graph);

    // Device pane
    auto* config = new QWidget(splitter);
    auto* config_layout = new QVBoxLayout(config);
    config_layout->setSpacing(8);
    auto* dev_group = new QGroupBox(QStringLiteral("Devices"), config);
    auto* dev_layout = new QVBoxLayout(dev_group);
    ui_.camera_combo = device_row(dev_layout, dev_group, QStringLiteral("Camera:"), hw_manager->cameras,
                                  hw_manager->selected_camera, QStringLiteral("cam_test"), &ui_.cam_test_button);
    ui_.mic_combo = device_row(dev_layout, dev_group, QStringLiteral("Mic:"), hw_manager->mics,
                               hw_manager->selected_mic, QStringLiteral("mic_test"), &ui_.mic_test_button);
    ui_.speaker_combo = device_row(dev_layout, dev_group, QStringLiteral("Speaker:"), hw_manager->speakers,
                                   hw_manager->selected_speaker, QStringLiteral("spk_test"), &ui_.spk_test_button);
    // The microphone stage, as stored; connected below, once all three show the store.
    ui_.echo_cancellation_checkbox = new QCheckBox(QStringLiteral("Echo cancellation"), dev_group);
    // setChecked(true) emits toggled. Were this box already connected, the handler would run here,
    // before the other two boxes have been created.
    ui_.echo_cancellation_checkbox->setChecked(voice_settings_.echo_cancellation);
    ui_.noise_suppression_checkbox = new QCheckBox(QStringLiteral("Noise suppression"), dev_group);
    ui_.noise_suppression_checkbox->setChecked(voice_settings_.noise_suppression);
    ui_.auto_gain_checkbox = new QCheckBox(QStringLiteral("Automatic gain"), dev_group);
    ui_.auto_gain_checkbox->setChecked(voice_settings_.auto_gain);
    dev_layout->addWidget(ui_.echo_cancellation_checkbox);
    dev_layout->addWidget(ui_.noise_suppression_checkbox);
    dev_layout->addWidget(ui_.auto_gain_checkbox);
    ui_.echo_label = new QLabel(dev_group);
    ui_.echo_label->setObjectName(QStringLiteral("echo_label"));
    ui_.echo_label->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
    dev_layout->addWidget(ui_.echo_label);
    config_layout->addWidget(dev_group);
    config_layout->addWidget(new QLabel(QStringLiteral("Active Peer:"), config));
    ui_.peer_list = new QListWidget(config);
    ui_.peer_list->addItem(QStringLiteral("(not connected)"));
    config_layout->addWidget(ui_.peer_list);

    splitter->addWidget(video_area);
    splitter->addWidget(config);
    // The sizes act as proportions of the real width: a splitter with 1620 pixels to share gives
    // 1140 to the video pane and 480 to the devices.
    splitter->setSizes({760, 320});
    layout->addWidget(splitter);

    connect(ui_.mic_toggle, &QPushButton::toggled, this, &Vostrel::update_mic_indicator);
    connect(ui_.cam_toggle, &QPushButton::toggled, this, &Vostrel::update_video_indicator);
    // Checking the button starts a recording and unchecking it stops and saves one. Code that only
    // resets the button must block its signals, as reset_record_button does, or it would run the
    // stop path again.
    connect(ui_.record_button, &QPushButton::toggled, this, &Vostrel::toggle_recording);
    // The device rows are connected only now that they are filled: building them runs no handler.
    connect(ui_.camera_combo, &QComboBox::currentIndexChanged, this, &Vostrel::update_camera_selection);
    // This signal also fires when code changes the index, not just on a user's choice. Refilling
    // one of these combo boxes later runs its handler unless signals are blocked.
    connect(ui_.mic_combo, &QComboBox::currentIndexChanged, this, &Vostrel::update_mic_selection);
    connect(ui_.speaker_combo, &QComboBox::currentIndexChanged, this, &Vostrel::update_speaker_selection);
    connect(ui_.cam_test_button, &QPushButton::clicked, this, &Vostrel::test_camera);
    connect(ui_.mic_test_button, &QPushButton::clicked, this, &Vostrel::test_microphone);
    connect(ui_.spk_test_button, &QPushButton::clicked, this, &Vostrel::test_speaker);
    for (QCheckBox* box : {ui_.echo_cancellation_checkbox, ui_.noise_suppression_checkbox, ui_.auto_gain_checkbox}) {
        connect(box, &QCheckBox::toggled, this, &Vostrel::update_voice_settings);
    }
    ui_.echo_timer = new QTimer(this);
    ui_.echo_timer->setInterval(1000);
    connect(ui_.echo_timer, &QTimer::timeout, this, &Vostrel::refresh_echo_label);
    ui_.echo_timer->start();
    return page;
}
