// Encryption and the known peers, the window's side: this installation's key and its
// safety number on the Connection tab, the list of known peers (call, rename, forget), the
// Meeting Room's line that says how the call is protected, and the questions the call
// controller asks before a call goes on. The judging itself is the controller's
// (app/call_controller.h); every dialog here is non-modal, so the window never waits.

#include "app/vostrel.h"

#include "net/connection_gate.h"
#include "net/peer_address.h"
#include "platform/console.h"
#include "trust/identity.h"
#include "trust/known_peers.h"
#include "trust/safety_number.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <optional>
#include <utility>

namespace {

// All three roles are stored on column 0, so a row carries what calling, renaming and forgetting
// need without going back to the list of peers.
constexpr int KEY_HASH_ROLE = Qt::UserRole;
constexpr int CALL_HOST_ROLE = Qt::UserRole + 1;
constexpr int CALL_PORT_ROLE = Qt::UserRole + 2;  // invalid: no port known

// A non-modal box that deletes itself when closed.
QMessageBox* open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);  // names may look like markup
    box->setModal(false);
    box->setWindowModality(Qt::NonModal);
    // The deletion is deferred to the event loop, so handlers of finished() can still ask the box
    // which button was clicked.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

}  // namespace

// Hands the controller its key and its list of peers. Neither failure stops the start-up: a
// missing key is passed on as null, a list that did not load is passed on as it is, and the
// reasons stay in identity_problem and known_peers_problem for the window to show.
void Vostrel::_load_trust() {
    const Identity::Loaded loaded = Identity::load_or_create(Identity::default_dir());
    identity_problem = loaded.problem;
    if (!loaded.identity) {
        console_line(QStringLiteral("No key for encrypted calls: %1").arg(loaded.problem));
    } else if (loaded.created) {
        console_line(QStringLiteral("Made this installation's key in %1").arg(Identity::default_dir()));
    }
    calls().set_identity(loaded.identity);

    auto peers = std::make_unique<KnownPeers>(KnownPeers::default_path());
    if (!peers->load()) {
        known_peers_problem = peers->problem();
        console_line(known_peers_problem);
    }
    // Ownership goes to the controller and the local pointer is null afterwards, so problem() has
    // to be read before this.
    calls().set_known_peers(std::move(peers));
}

// Puts a key into use everywhere at once: the controller, the gate if there is one, and the two
// places that display it. With a null key the old identity_problem is kept, because the label and
// the report print it as the reason.
void Vostrel::use_identity(std::shared_ptr<const Identity> identity) {
    if (identity) identity_problem.clear();
    calls().set_identity(identity);
    // The move comes last on purpose: the controller has already taken its copy of the pointer,
    // and moving first would hand it null.
    if (connection_gate) connection_gate->set_identity(std::move(identity));
    // Reads the key back from the controller, so it must follow set_identity().
    _show_own_safety_number();
    refresh_encryption_report();
}

// --- the Connection tab ----------------------------------------------------------------------

QWidget* Vostrel::_create_trust_group(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Encryption"), parent);
    auto* layout = new QVBoxLayout(group);
    auto* row = new QHBoxLayout;
    ui_.own_safety_number_label = new QLabel(group);
    ui_.own_safety_number_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui_.own_safety_number_label->setWordWrap(true);
    row->addWidget(ui_.own_safety_number_label, 1);
    ui_.reset_identity_button = new QPushButton(QStringLiteral("Reset identity…"), group);
    connect(ui_.reset_identity_button, &QPushButton::clicked, this, &Vostrel::_reset_identity);
    row->addWidget(ui_.reset_identity_button);
    layout->addLayout(row);

    ui_.only_encrypted_checkbox = new QCheckBox(QStringLiteral("Only allow encrypted calls"), group);
    // Set before the signal is connected, so that showing the stored choice does not run the
    // handler and write it back.
    ui_.only_encrypted_checkbox->setChecked(calls().only_encrypted());
    ui_.only_encrypted_checkbox->setToolTip(
        QStringLiteral("Refuse calls to and from peers that speak only the original, unencrypted format"));
    connect(ui_.only_encrypted_checkbox, &QCheckBox::toggled, this, [this](bool on) {
        calls().set_only_encrypted(on);
        refresh_encryption_report();
    });
    layout->addWidget(ui_.only_encrypted_checkbox);
    // Fills the label now, since a key loaded before this tab was built had no label to appear on.
    _show_own_safety_number();
    return group;
}

void Vostrel::_show_own_safety_number() {
    // The key can be set before the Connection tab exists; _create_trust_group() calls this again
    // once the label is there.
    if (!ui_.own_safety_number_label) return;
    const std::shared_ptr<const Identity>& identity = calls().identity();
    if (!identity) {
        ui_.own_safety_number_label->setText(
            QStringLiteral("🔓  No key: calls are not encrypted. %1").arg(identity_problem.toHtmlEscaped()));
        return;
    }
    // Each side's half of every call's safety number: a peer sees these digits in the
    // number of a call with us.
    ui_.own_safety_number_label->setText(
        QStringLiteral("<b>Your safety number</b><br><tt>%1</tt>")
            .arg(safety_number::grouped(safety_number::half_of(identity->public_key()), 6).toHtmlEscaped()));
}

// Nothing on disk changes until the box is answered with Reset. open() returns at once, so the
// work is done in the finished() handler, which runs later.
void Vostrel::_reset_identity() {
    QMessageBox* box =
        open_box(this, QMessageBox::Warning, QStringLiteral("Reset identity"),
                 QStringLiteral("Make a new key for this installation?\n\nEvery peer you have called will see "
                                "\"Key changed!\" at your next call and will have to compare safety numbers with "
                                "you again. The old key is kept beside the new one as %1.old.")
                     .arg(QString::fromLatin1(Identity::KEY_FILE_NAME)));
    QAbstractButton* reset = box->addButton(QStringLiteral("Reset"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    connect(box, &QDialog::finished, this, [this, box, reset](int) {
        // Compared with the one button that agrees, so Cancel, Escape and closing the window all
        // leave the key alone.
        if (box->clickedButton() != reset) return;
        const Identity::Loaded loaded = Identity::reset(Identity::default_dir());
        if (!loaded.identity) {
            ui_.status_label->setText(
                QStringLiteral("Status: ❌  Could not reset the identity: %1").arg(loaded.problem));
            // Leaves before use_identity(), so after a failed reset the controller and the gate
            // keep the key they had.
            return;
        }
        use_identity(loaded.identity);
        ui_.status_label->setText(QStringLiteral("Status: New identity made — peers will see a changed key"));
    });
    box->open();
}

QWidget* Vostrel::_create_known_peers_group(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Known Peers"), parent);
    auto* layout = new QVBoxLayout(group);
    ui_.known_peers_list = new QTreeWidget(group);
    // The four columns are filled by index in _refresh_known_peers(): 0 name, 1 address, 2
    // verified, 3 last call. A change of order has to be made in both places.
    ui_.known_peers_list->setColumnCount(4);
    ui_.known_peers_list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Last address"),
                                           QStringLiteral("Verified"), QStringLiteral("Last call")});
    ui_.known_peers_list->setRootIsDecorated(false);
    ui_.known_peers_list->setSelectionMode(QAbstractItemView::SingleSelection);
    ui_.known_peers_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui_.known_peers_list->setMinimumHeight(90);
    layout->addWidget(ui_.known_peers_list);
    auto* row = new QHBoxLayout;
    ui_.known_call_button = new QPushButton(QStringLiteral("📞  Call"), group);
    ui_.known_rename_button = new QPushButton(QStringLiteral("Rename…"), group);
    ui_.known_forget_button = new QPushButton(QStringLiteral("Forget"), group);
    row->addWidget(ui_.known_call_button);
    row->addWidget(ui_.known_rename_button);
    row->addWidget(ui_.known_forget_button);
    row->addStretch();
    layout->addLayout(row);
    connect(ui_.known_call_button, &QPushButton::clicked, this, &Vostrel::_call_known_peer);
    connect(ui_.known_rename_button, &QPushButton::clicked, this, &Vostrel::_rename_known_peer);
    connect(ui_.known_forget_button, &QPushButton::clicked, this, &Vostrel::_forget_known_peer);
    // Activating a row, by double click or Enter depending on the platform, calls the peer just as
    // the button does.
    connect(ui_.known_peers_list, &QTreeWidget::itemActivated, this, [this] { _call_known_peer(); });
    connect(ui_.known_peers_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const bool selected = !ui_.known_peers_list->selectedItems().isEmpty();
        ui_.known_call_button->setEnabled(selected);
        ui_.known_rename_button->setEnabled(selected);
        ui_.known_forget_button->setEnabled(selected);
    });
    // Besides filling the list, this sets the buttons' first state; they would otherwise start
    // enabled with no row selected.
    _refresh_known_peers();
    return group;
}

// Rebuilds every row from the controller's list. The selection is remembered by key hash, not by
// row or name, so it survives a rename or a new order; if that peer was forgotten, nothing is
// selected again and the buttons go grey.
void Vostrel::_refresh_known_peers() {
    if (!ui_.known_peers_list || !calls().known_peers()) return;
    // Copied out before clear(), which deletes the items.
    const QByteArray selected = ui_.known_peers_list->currentItem()
                                    ? ui_.known_peers_list->currentItem()->data(0, KEY_HASH_ROLE).toByteArray()
                                    : QByteArray();
    ui_.known_peers_list->clear();
    for (const KnownPeer& peer : calls().known_peers()->peers()) {
        // Constructing the item with the tree as parent appends it, and the tree owns it from then
        // on.
        auto* item = new QTreeWidgetItem(ui_.known_peers_list);
        item->setText(0, peer.name);
        const std::optional<int> port = peer.call_port();
        if (port) {
            item->setText(1, peer_address_text(peer.call_host(), *port));
        } else {
            // Met only as a caller that did not say where it listens: calling it back
            // takes the port in the Port field, which may well be wrong.
            item->setText(1, QStringLiteral("%1  (port unknown)").arg(peer.call_host()));
            item->setToolTip(1, QStringLiteral("%1 has only called you and did not say which port it listens on: "
                                               "📞  Call uses the port in Port.")
                                    .arg(peer.name));
        }
        item->setData(0, CALL_HOST_ROLE, peer.call_host());
        // Left unset when no port is known: data() then returns an invalid QVariant, which
        // _call_known_peer() tests for. Storing 0 instead would count as a valid port there.
        if (port) item->setData(0, CALL_PORT_ROLE, *port);
        item->setText(2, peer.verified ? QStringLiteral("✓") : QString());
        item->setText(3, peer.last_call.isValid()
                             ? QLocale().toString(peer.last_call.toLocalTime(), QLocale::ShortFormat)
                             : QString());
        item->setData(0, KEY_HASH_ROLE, peer.key_hash);
        if (peer.key_hash == selected) ui_.known_peers_list->setCurrentItem(item);
    }
    // Set directly, because a refill that selects nothing need not send itemSelectionChanged.
    const bool any = ui_.known_peers_list->currentItem() != nullptr;
    ui_.known_call_button->setEnabled(any);
    ui_.known_rename_button->setEnabled(any);
    ui_.known_forget_button->setEnabled(any);
}

// Goes the way of a typed address: the row's host and port are written into the input fields,
// replacing what was there, and only then is the call started.
void Vostrel::_call_known_peer() {
    QTreeWidgetItem* item = ui_.known_peers_list->currentItem();
    if (!item) return;
    // Where it was dialled last, or the port it said it listens on; a peer that never said
    // is called at the port in the field (its row says so).
    ui_.peer_ip_input->setText(item->data(0, CALL_HOST_ROLE).toString());
    const QVariant port = item->data(0, CALL_PORT_ROLE);
    // Without a known port the field keeps its content: if it holds 6000, the peer is called at
    // 6000.
    if (port.isValid()) ui_.peer_port_input->setText(QString::number(port.toInt()));
    connect_to_peer();
}

void Vostrel::_rename_known_peer() {
    QTreeWidgetItem* item = ui_.known_peers_list->currentItem();
    if (!item) return;
    // The hash is copied because the list may be refilled while the dialog is open, which would
    // leave the item pointer dangling. The hash also still names the same peer if its row has
    // moved.
    const QByteArray key_hash = item->data(0, KEY_HASH_ROLE).toByteArray();
    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Rename Peer"));
    dialog->setLabelText(QStringLiteral("Name:"));
    dialog->setTextValue(item->text(0));
    // Sent only when the dialog is accepted; cancelling changes nothing. The row itself is not
    // touched here, as rows are written only by _refresh_known_peers().
    connect(dialog, &QInputDialog::textValueSelected, this,
            [this, key_hash](const QString& name) { calls().rename_peer(key_hash, name); });
    dialog->open();
}

void Vostrel::_forget_known_peer() {
    QTreeWidgetItem* item = ui_.known_peers_list->currentItem();
    if (!item) return;
    const QByteArray key_hash = item->data(0, KEY_HASH_ROLE).toByteArray();
    QMessageBox* box = open_box(
        this, QMessageBox::Question, QStringLiteral("Forget Peer"),
        QStringLiteral("Forget %1 and its key? The next call with it counts as a first call.").arg(item->text(0)));
    QAbstractButton* forget = box->addButton(QStringLiteral("Forget"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Captures the hash, not the item, for the same reason as in renaming: the row may be gone by
    // the time the box is answered.
    connect(box, &QDialog::finished, this, [this, box, forget, key_hash](int) {
        if (box->clickedButton() == forget) calls().forget_peer(key_hash);
    });
    box->open();
}

// --- the Meeting Room --------------------------------------------------------------------------

void Vostrel::_show_security(const CallSecurity& security) {
    if (!ui_.trust_label) return;
    ui_.trust_label->setVisible(security.shown);
    ui_.trust_label->setText(security.line);
    // Green is the default, so a trust state not named below, Verified among them, shows green. A
    // new state that should warn needs its own line here.
    QString colour = QStringLiteral("#4caf50");
    if (security.trust == CallTrust::NotEncrypted) colour = QStringLiteral("orange");
    if (security.trust == CallTrust::KeyChanged) colour = QStringLiteral("#ff5252");
    ui_.trust_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(colour));
    // Needs both conditions: a call can have a line to show but no number to compare, and the
    // button would then open nothing.
    ui_.safety_number_button->setVisible(security.shown && !security.safety_number.isEmpty());
    // The report's "Last call" line comes from the controller too, so it is brought up to date
    // with the same change.
    refresh_encryption_report();
}

void Vostrel::_show_safety_number() {
    const CallSecurity& security = calls().security();
    if (security.safety_number.isEmpty()) return;
    // Both values go in with one arg() call, which substitutes in a single pass. With two chained
    // calls, a peer named "%2" would have the digits put in place of its name.
    QString text = QStringLiteral(
                       "Safety number with %1:\n\n%2\n\nRead it to %1 over another channel (or the call "
                       "itself, by voice): if both of you see the same digits, no one sits between you.")
                       .arg(security.peer_name, safety_number::grouped(security.safety_number, 4));
    if (security.trust == CallTrust::Verified) text += QStringLiteral("\n\nYou have compared it: ✓ Verified.");
    QMessageBox* box = open_box(this, QMessageBox::Information, QStringLiteral("Safety Number"), text);
    // Stays null when the controller does not allow verifying; the handler relies on that.
    QAbstractButton* verify = nullptr;
    if (security.can_verify) verify = box->addButton(QStringLiteral("Mark as verified"), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Close);
    connect(box, &QDialog::finished, this, [this, box, verify](int) {
        // The null test matters: clickedButton() can be null as well, and two nulls would compare
        // equal and mark the peer as verified without a click.
        if (verify && box->clickedButton() == verify) calls().mark_verified();
    });
    box->open();
}

// Shows one question at a time and passes the answer to the controller. An earlier box is closed
// first, without answering. The kind only chooses the title and the button's caption; the text
// comes with the question.
void Vostrel::_ask_trust_question(const TrustQuestion& question) {
    _close_trust_question();
    const bool key_changed = question.kind == TrustQuestion::Kind::KeyChanged;
    QMessageBox* box = open_box(this, QMessageBox::Warning,
                                key_changed ? QStringLiteral("Key Changed") : QStringLiteral("Call Without Encryption"),
                                question.text);
    // Deletion is done by hand in two places: the handler below, and _close_trust_question() when
    // the box is withdrawn unanswered.
    box->setAttribute(Qt::WA_DeleteOnClose, false);  // let go of below, once answered
    QAbstractButton* go_on =
        box->addButton(key_changed ? QStringLiteral("Call Anyway") : QStringLiteral("Call Without Encryption"),
                       QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    // Pressing Enter out of habit therefore refuses; going on takes a deliberate choice.
    box->setDefaultButton(QMessageBox::Cancel);
    // Any way of closing it answers: only the first button goes on.
    connect(box, &QDialog::finished, this, [this, box, go_on](int) {
        // Cleared before the controller gets the answer, so that a question it asks in response
        // does not find this box still registered and close it.
        if (ui_.trust_question_box == box) ui_.trust_question_box = nullptr;
        box->deleteLater();
        // The box is still valid here, because deleteLater() waits for the event loop.
        calls().answer_question(box->clickedButton() == go_on);
    });
    ui_.trust_question_box = box;
    // show() keeps the box non-modal, where open() would make it window modal.
    box->show();
    // Draws attention to the window in the task bar or dock if it is not the active one.
    QApplication::alert(this);
}

// Withdraws the open question without giving an answer. Does nothing if none is open.
void Vostrel::_close_trust_question() {
    if (QMessageBox* box = std::exchange(ui_.trust_question_box, nullptr)) {
        // Must come before close(), which emits finished(): the handler would otherwise report a
        // refusal to the controller.
        disconnect(box, nullptr, this, nullptr);
        box->close();
        // Needed here because the disconnected handler no longer does it and the box does not
        // delete itself on closing.
        box->deleteLater();
    }
}

// --- the Diagnostics tab ---------------------------------------------------------------------

void Vostrel::refresh_encryption_report() {
    if (!ui_.encryption_result) return;
    QStringList lines;
    lines << (calls().identity() ? QStringLiteral("🔒  This installation has a key: calls to other Vostrels are "
                                                  "encrypted (TLS 1.3).")
                                 : QStringLiteral("🔓  No key: calls are not encrypted. %1").arg(identity_problem));
    lines << (calls().only_encrypted() ? QStringLiteral("Only encrypted calls are allowed.")
                                       : QStringLiteral("Calls without encryption are allowed (with a warning)."));
    const QString last = calls().last_call_security();
    lines << QStringLiteral("Last call: %1").arg(last.isEmpty() ? QStringLiteral("none yet") : last);
    ui_.encryption_result->setText(lines.join(QLatin1Char('\n')));
}
