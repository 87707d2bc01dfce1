// The longest pause of the GUI event loop while the window deals with what the network
// does to it: a 1 ms timer on the GUI thread notes the gaps between its ticks, and the
// longest gap of each scenario is printed. A pause is time in which the window neither
// paints nor answers the user.
//
//   build/<dir>/bench/bench_gui_pause
// Needs no audio device (the windows use none); prints "name value unit" lines.

#include "app/call_graph.h"
#include "bench/call_bench.h"
#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/media_payload.h"
#include "media/self_view.h"
#include "media/video_widget.h"
#include "net/peer_socket.h"
#include "net/wire_protocol.h"
#include "tests/support/synthetic_camera.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using call_bench::print;
using call_bench::run_for;

namespace {

// Ticks every millisecond on the GUI thread; the longest gap between two ticks, less the
// tick itself, is the longest time the event loop was held.
class PauseMeter {
public:
    PauseMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - last_).count() - 1.0);
            last_ = now;
        });
    }
    void start() {
        longest_ms_ = 0;
        last_ = Clock::now();
        timer_.start(1);
    }
    double stop() {
        timer_.stop();
        return std::max(0.0, longest_ms_);
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    double longest_ms_ = 0;
};

// The longest pause while `action` runs inside the event loop and the loop then runs on
// for `after_ms`.
double pause_during(PauseMeter& meter, const std::function<void()>& action, int after_ms) {
    meter.start();
    run_for(20);
    QTimer::singleShot(0, action);
    run_for(after_ms);
    return meter.stop();
}

// A loopback port that never answers: a listener with backlog 0 whose accept queue is full.
struct UnansweringPort {
    Socket full;
    std::vector<std::unique_ptr<Socket>> queued;
    int port = 0;
    UnansweringPort() {
        full.bind("127.0.0.1", 0);
        full.listen(0);
        port = full.local_address().port;
        for (int i = 0; i < 16; ++i) {
            auto s = std::make_unique<Socket>();
            s->set_timeout(0.5);
            try {
                s->connect("127.0.0.1", port);
            } catch (const SocketError&) {
                break;
            }
            queued.push_back(std::move(s));
        }
    }
};

// A raw caller that has said its name and is in a call with `w` (auto-answer).
std::unique_ptr<Socket> raw_call(Vostrel& w) {
    auto s = std::make_unique<Socket>();
    s->set_timeout(10.0);
    s->connect("127.0.0.1", w.listening_port());
    const QByteArray hello = encode_packet(DataPacketType::NICKNAME, "Raw");
    s->send_all(hello.constData(), size_t(hello.size()));
    testing_support::wait_until([&] { return w.in_call(); }, 20000);
    return s;
}

void hang_up_if_in_call(Vostrel& w) {
    if (w.calls().current()) QTest::mouseClick(w.ui().disconnect_button, Qt::LeftButton);
    run_for(200);
}

QByteArray large_jpeg() {
    cv::Mat noise(1080, 1920, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<uchar> out;
    cv::imencode(".jpg", noise, out, {cv::IMWRITE_JPEG_QUALITY, 90});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
    call_bench::keep_stdout_for_figures();

    testing_support::ConsoleLog log;
    auto w = call_bench::open_window(log, true);
    if (!w) return 1;
    call_bench::use_devices(*w, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
    PauseMeter meter;
    print("gui_pause_idle",
          pause_during(
              meter, [] {}, 1000),
          "ms");

    // Dialling an address that never answers, then Hang Up while it is pending.
    {
        UnansweringPort nobody;
        w->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
        w->ui().peer_port_input->setText(QString::number(nobody.port));
        print("gui_pause_dial_unanswered",
              pause_during(
                  meter, [&] { QTest::mouseClick(w->ui().connect_button, Qt::LeftButton); }, 3000),
              "ms");
        print("gui_pause_dial_cancel",
              pause_during(
                  meter, [&] { QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton); }, 500),
              "ms");
    }

    // 20 connections that connect and say nothing, held for 10 s. They are made on a
    // thread of their own, as a remote host's would be: a connect that waits for the
    // window's listener to accept must not be counted as the window's pause.
    {
        std::vector<std::unique_ptr<Socket>> silent;
        std::thread connector;
        const auto started = std::chrono::steady_clock::now();
        std::atomic<double> all_connected_ms{-1.0};
        const double pause = pause_during(
            meter,
            [&] {
                connector = std::thread([&, port = w->listening_port()] {
                    for (int i = 0; i < 20; ++i) {
                        auto s = std::make_unique<Socket>();
                        s->set_timeout(5.0);
                        try {
                            s->connect("127.0.0.1", port);
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "silent connection %d: %s\n", i, e.what());
                        }
                        silent.push_back(std::move(s));
                    }
                    all_connected_ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
                });
            },
            10000);
        connector.join();
        print("gui_pause_silent_connections_20", pause, "ms");
        print("silent_connections_20_all_connected_after", all_connected_ms.load(), "ms");
        silent.clear();
        run_for(3000);
    }

    // Hanging up a peer that has gone silent (reads nothing, says nothing).
    {
        auto peer = raw_call(*w);
        run_for(500);
        print("gui_pause_hang_up_silent_peer",
              pause_during(
                  meter, [&] { QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton); }, 500),
              "ms");
    }

    // Answering, with the prompt, a caller that has said its name and reads nothing more:
    // the answer's nickname and the media go through the sender's thread.
    {
        w->calls().set_auto_answer(false);
        auto s = std::make_unique<Socket>();
        s->set_timeout(10.0);
        s->connect("127.0.0.1", w->listening_port());
        const QByteArray hello = encode_packet(DataPacketType::NICKNAME, "Raw");
        s->send_all(hello.constData(), size_t(hello.size()));
        testing_support::wait_until([&] { return w->calls().ringing() != nullptr; }, 20000);
        print("gui_pause_answer_silent_caller",
              pause_during(
                  meter, [&] { w->calls().accept(); }, 500),
              "ms");
        hang_up_if_in_call(*w);
        w->calls().set_auto_answer(true);
    }

    // A flood of 1-byte CHAT packets.
    {
        auto peer = raw_call(*w);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            const QByteArray packet = encode_packet(DataPacketType::CHAT, "x");
            QByteArray burst;
            for (int i = 0; i < 1000; ++i) burst += packet;
            try {
                while (!stop) peer->send_all(burst.constData(), size_t(burst.size()));
            } catch (const SocketError&) {
            }
        });
        print("gui_pause_chat_flood_1_byte",
              pause_during(
                  meter, [] {}, 5000),
              "ms");
        stop = true;
        peer->close();
        flood.join();
        hang_up_if_in_call(*w);
    }

    // MEDIA packets stuffed with large JPEG images (six 1920x1080 pictures of noise each,
    // about 11 MB: just under the 16 MiB a packet may hold).
    {
        auto peer = raw_call(*w);
        const QByteArray jpeg = large_jpeg();
        QByteArray payload;
        for (int i = 0; i < 6; ++i) append_media_chunk(payload, VIDEO_CHUNK_TAG, jpeg);
        const QByteArray packet = encode_packet(DataPacketType::MEDIA, payload);
        std::atomic<bool> stop{false};
        std::atomic<long long> sent{0};
        std::thread flood([&] {
            try {
                while (!stop) {
                    peer->send_all(packet.constData(), size_t(packet.size()));
                    ++sent;
                }
            } catch (const SocketError&) {
            }
        });
        print("gui_pause_media_large_jpegs",
              pause_during(
                  meter, [] {}, 5000),
              "ms");
        stop = true;
        peer->close();
        flood.join();
        print("media_large_jpeg_packets_sent", double(sent), "packets");
        print("media_large_jpeg_bytes_per_packet", double(packet.size()), "bytes");
        hang_up_if_in_call(*w);
    }

    // A call between two windows with pictures both ways, the Meeting Room in front: its
    // header, figures line and graph are repainted every second while the pictures come.
    {
        SyntheticCameraInstall camera;
        auto other = call_bench::open_window(log, true);
        if (other) {
            const QString synthetic = QStringLiteral("Camera 0 [0]");
            call_bench::use_devices(*w, synthetic, NO_MICROPHONE, NO_SPEAKER);
            call_bench::use_devices(*other, synthetic, NO_MICROPHONE, NO_SPEAKER);
            w->ui().tabs->setCurrentIndex(1);
            if (call_bench::call(*w, *other)) {
                run_for(2500);  // the graph has its first samples
                print("gui_pause_call_with_graph",
                      pause_during(
                          meter, [] {}, 8000),
                      "ms");
                print("call_with_graph_samples", double(w->ui().call_graph->samples().size()), "samples");
                call_bench::hang_up(*w);
                run_for(1000);
            }
            call_bench::use_devices(*w, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
        }
    }

    // The Diagnostics tab's tests.
    print("gui_pause_self_test",
          pause_during(
              meter, [&] { w->run_self_test(); }, 500),
          "ms");
    {
        auto other = call_bench::open_window(log, false);
        w->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
        w->ui().peer_port_input->setText(QString::number(other ? other->listening_port() : w->listening_port()));
        print("gui_pause_reach_test",
              pause_during(
                  meter, [&] { w->run_reach_test(); }, 500),
              "ms");
        UnansweringPort nobody;
        w->ui().peer_port_input->setText(QString::number(nobody.port));
        print("gui_pause_reach_test_unanswered",
              pause_during(
                  meter, [&] { w->run_reach_test(); }, 500),
              "ms");
    }

    // The self view on (the synthetic camera, 480x360 at 15 fps): before a call, in the
    // Meeting Room; then in a call between two windows that both send their camera, each
    // showing the other's pictures and its own.
    {
        SyntheticCameraInstall camera;
        const QString entry = QStringLiteral("Camera 0 [0]");
        constexpr int MEETING_TAB = 1;
        call_bench::use_devices(*w, entry, NO_MICROPHONE, NO_SPEAKER);
        // Chosen behind the window's back: the Meeting Room picks the choice up as it shows.
        w->ui().tabs->setCurrentIndex(0);
        w->ui().tabs->setCurrentIndex(MEETING_TAB);
        const SelfView& view = *w->ui().self_view;
        if (!testing_support::wait_until([&] { return view.pictures_shown() > 0; }, 10000)) {
            std::fprintf(stderr, "the self view shows no picture\n");
        }
        long long shown_before = view.pictures_shown();
        print("gui_pause_self_view_preview",
              pause_during(
                  meter, [] {}, 5000),
              "ms");
        print("self_view_preview_pictures_per_second", double(view.pictures_shown() - shown_before) / 5.0,
              "pictures/s");

        auto other = call_bench::open_window(log, false);
        if (other) {
            call_bench::use_devices(*other, entry, NO_MICROPHONE, NO_SPEAKER);
            other->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
            other->ui().peer_port_input->setText(QString::number(w->listening_port()));
            QTest::mouseClick(other->ui().connect_button, Qt::LeftButton);
            const bool up = testing_support::wait_until(
                [&] {
                    return w->in_call() && other->in_call() && w->calls().current()->media_running() &&
                           other->calls().current()->media_running() && w->ui().video_display->has_frame();
                },
                30000);
            if (!up) std::fprintf(stderr, "the call with the self views did not start\n");
            run_for(1000);
            shown_before = view.pictures_shown();
            print("gui_pause_call_with_self_views",
                  pause_during(
                      meter, [] {}, 5000),
                  "ms");
            print("self_view_in_call_pictures_per_second", double(view.pictures_shown() - shown_before) / 5.0,
                  "pictures/s");
            hang_up_if_in_call(*other);
            other.reset();
        }
        w->ui().tabs->setCurrentIndex(0);
        run_for(500);
    }

    w.reset();
    return 0;
}
