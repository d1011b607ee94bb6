/*
 * Builds the channel traffic monitor windows and the object that keeps them in step with the
 * channels. The CChannelMonitors timer runs Reconcile every kRefreshMs. Reconcile deletes the
 * windows of channels that have left the active set and hides windows whose channel's monitor flag
 * is off, or all of them while suspended. It also creates a window by channel kind the first time
 * one is needed, then calls its Refresh. Each Refresh fills its header labels and hands the
 * channel's CTrafficMonitor to Follow, which copies only the changed rows into records_; the list
 * model reads records_ by row index.
 */
#include "kestrel/ui/monitors/channel_wnd.h"

#include <QCloseEvent>
#include <QColor>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "kestrel/channels/channel.h"
#include "kestrel/channels/channel_set.h"
#include "kestrel/ui/monitors/list_model.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// One width per column, in the order the model below declares them: time, direction, description,
// length, frame.
const std::vector<int> kTrafficWidths = {180, 60, 200, 80, 300};

// Received rows get dark grey text on grey, sent rows blue text on pale yellow, and any other
// direction black on white; any other role gets an empty QVariant.
QVariant DirectionColour(int32_t direction, int role) {
    if (role == Qt::ForegroundRole) {
        if (direction == kTrafficRx) return QColor(80, 80, 80);
        if (direction == kTrafficTx) return QColor(0, 0, 255);
        return QColor(0, 0, 0);
    }
    if (role == Qt::BackgroundRole) {
        if (direction == kTrafficRx) return QColor(200, 200, 200);
        if (direction == kTrafficTx) return QColor(255, 255, 230);
        return QColor(255, 255, 255);
    }
    return {};
}

// A "Label:" and its value field in the header row; the value takes the stretch given.
QLabel* AddHeaderField(QGroupBox& header, QHBoxLayout& row, const char* label, int stretch) {
    row.addWidget(new QLabel(QString::fromLatin1(label), &header));
    auto* value = new QLabel(&header);
    row.addWidget(value, stretch);
    return value;
}

// A channel without a traffic object never counts as visible, so Reconcile never dereferences a
// null traffic() when it builds a window.
bool MonitorVisible(IChannel& channel) {
    return channel.traffic() != nullptr && channel.traffic()->TrafficShown();
}

}  // namespace

CChannelWnd::CChannelWnd(IChannel& channel, const char* title, bool coloured, QWidget* parent)
    : QWidget(parent, Qt::Window), channel_(channel) {
    setWindowTitle(QTr(title));
    resize(860, 480);
    // The cell lambda indexes records_ directly, so the model's row count must never exceed
    // records_.size(); Follow passes exactly that size to Update.
    auto cell = [this](int row, int column) {
        const TrafficRecord& r = records_[static_cast<size_t>(row)];
        switch (column) {
            case 0:
                return QText(r.TimeText());
            case 1:
                return QString::fromLatin1(TrafficDirectionText(r.direction));
            case 2:
                return QText(r.description);
            case 3:
                return QString::number(r.length);
            default:
                return QString::fromLatin1(r.FrameText().c_str());
        }
    };
    model_ = new CListModel({QTr("时间"), QTr("方向"), QTr("描述"), QTr("长度"), QTr("报文")}, cell,
                            this);
    // Only coloured windows install a row role, so the others keep the view's own row colours.
    if (coloured) {
        model_->SetRowRole([this](int row, int role) {
            return DirectionColour(records_[static_cast<size_t>(row)].direction, role);
        });
    }
    header_ = new QGroupBox(this);
    view_ = MakeListView(model_, kTrafficWidths, this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header_);
    layout->addWidget(view_, 1);  // the list fills the window below the header
}

void CChannelWnd::Follow(const CTrafficMonitor& rows) {
    const size_t old_size = records_.size();
    const uint64_t new_rows = rows.added() - added_seen_;
    // Nothing was added and the size is unchanged: skip the copy, the model update and the scroll.
    if (new_rows == 0 && rows.size() == old_size) return;
    added_seen_ = rows.added();
    // Appended when every new row lies past the old ones; otherwise the ring moved on or was
    // cleared, and every row is taken again.
    const bool appended = rows.size() >= old_size && rows.size() - old_size == new_rows;
    records_.resize(rows.size());
    for (size_t i = appended ? old_size : 0; i < rows.size(); ++i) records_[i] = rows.at(i);
    // The second argument is true exactly when rows before old_size were rewritten as well as
    // appended.
    model_->Update(static_cast<int>(records_.size()), !appended);
    view_->scrollToBottom();
}

void CChannelWnd::closeEvent(QCloseEvent* event) {
    // The flag is cleared before the base close, so the next Reconcile sees the monitor as off and
    // does not show the window again.
    channel_.HideMonitor();
    QWidget::closeEvent(event);
}

CClientsChannelWnd::CClientsChannelWnd(IChannel& channel, IChannelTraffic& traffic,
                                       const char* title, bool coloured, const char* object_name,
                                       QWidget* parent)
    : CChannelWnd(channel, title, coloured, parent), traffic_(traffic) {
    setObjectName(object_name);
    // The header row is installed as the group box's layout; Client keeps stretch 0 with a
    // 60-pixel minimum, and Comm takes the remaining width.
    auto* row = new QHBoxLayout(Header());
    client_ = AddHeaderField(*Header(), *row, "Client:", 0);
    client_->setMinimumWidth(60);
    comm_ = AddHeaderField(*Header(), *row, "Comm:", 1);
}

void CClientsChannelWnd::Refresh() {
    // The client count and counters text are read fresh on each call, then the rows are followed.
    client_->setText(QString::number(traffic_.ClientCount()));
    comm_->setText(QText(traffic_.CommText()));
    traffic_.ReadTraffic([this](const CTrafficMonitor& rows) { Follow(rows); });
}

CHTChannelWnd::CHTChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent)
    : CChannelWnd(channel, "HTTP服务", false, parent), traffic_(traffic) {
    setObjectName("HttpMonitor");
    // Refresh never sets this label, so it stays empty.
    comm_ = AddHeaderField(*Header(), *new QHBoxLayout(Header()), "Comm:", 1);
}

void CHTChannelWnd::Refresh() {
    traffic_.ReadTraffic([this](const CTrafficMonitor& rows) { Follow(rows); });
}

CMQChannelWnd::CMQChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent)
    : CChannelWnd(channel, "MQTT服务", false, parent), traffic_(traffic) {
    setObjectName("MqttMonitor");
    comm_ = AddHeaderField(*Header(), *new QHBoxLayout(Header()), "Comm:", 1);
}

void CMQChannelWnd::Refresh() {
    comm_->setText(QText(traffic_.CommText()));
    traffic_.ReadTraffic([this](const CTrafficMonitor& rows) { Follow(rows); });
}

CChannelMonitors::CChannelMonitors(ChannelSet& channels, QWidget* parent)
    : QObject(parent), channels_(channels), parent_(parent) {
    setObjectName("ChannelMonitors");
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CChannelMonitors::Reconcile);
    // The timer is a child of this object and starts at once, so Reconcile runs every 500 ms for
    // the object's whole life, even when no window is shown.
    timer_->start(CChannelWnd::kRefreshMs);
}

CChannelWnd* CChannelMonitors::WindowOf(const IChannel* channel) const {
    auto it = windows_.find(channel);
    return it == windows_.end() ? nullptr : it->second;
}

void CChannelMonitors::SetSuspended(bool suspended) {
    suspended_ = suspended;
    // Reconciles immediately instead of waiting up to one timer period, so the windows hide or
    // return together with the main window.
    Reconcile();
}

void CChannelMonitors::Reconcile() {
    // A channel stopped by an apply is retired: its window goes with it.
    for (auto it = windows_.begin(); it != windows_.end();) {
        bool running = false;
        for (const auto& c : channels_.active()) running |= c.get() == it->first;
        if (running) {
            ++it;
            continue;
        }
        delete it->second;
        it = windows_.erase(it);
    }
    for (const auto& c : channels_.active()) {
        IChannel& channel = *c;
        CChannelWnd* window = WindowOf(&channel);
        // Hiding keeps the window and its records, so when the flag comes back on it reappears
        // with its old rows.
        if (suspended_ || !MonitorVisible(channel)) {
            if (window != nullptr && window->isVisible()) window->hide();
            continue;
        }
        // Windows are created lazily. A kind with no window class gets no entry, so the same check
        // repeats on every tick.
        if (window == nullptr) {
            // traffic() is non-null here because MonitorVisible returned true for this channel.
            IChannelTraffic& traffic = *channel.traffic();
            if (channel.kind() == kChannelModbus)
                window = new CMBChannelWnd(channel, traffic, parent_);
            else if (channel.kind() == kChannelHttp)
                window = new CHTChannelWnd(channel, traffic, parent_);
            else if (channel.kind() == kChannelMqtt)
                window = new CMQChannelWnd(channel, traffic, parent_);
            else if (channel.kind() == kChannelOpcUa)
                window = new CUAChannelWnd(channel, traffic, parent_);
            else
                continue;
            windows_[&channel] = window;
        }
        // Refreshed before the first show, so a new window appears with its rows already filled.
        window->Refresh();
        // Show and raise happen only when the window turns visible, so an open window is not
        // pulled to the front on every tick.
        if (!window->isVisible()) {
            window->show();
            window->raise();
        }
    }
}

}  // namespace kestrel
