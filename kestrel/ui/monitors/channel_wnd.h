#pragma once
// The traffic monitors of the northbound channels: CMBChannelWnd ("Modbus服务"), CHTChannelWnd
// ("HTTP服务"), CMQChannelWnd ("MQTT服务") and CUAChannelWnd ("OPC UA服务"), each a header above a
// virtual list of the channel's kept traffic records, and CChannelMonitors, which keeps these
// windows in step with the channels' monitor flags (runtime control shows a monitor in the run
// state and hides them all on the switch to edit; the core only sets the flags).
#include <QWidget>
#include <cstdint>
#include <map>
#include <vector>

#include "kestrel/channels/traffic_record.h"

class QGroupBox;
class QLabel;
class QTableView;
class QTimer;

namespace kestrel {

class ChannelSet;
class CListModel;
class IChannel;

class CChannelWnd : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 500;

    // Every 500 ms while shown: the header and the list.
    virtual void Refresh() = 0;
    IChannel& Channel() const { return channel_; }
    QTableView* View() const { return view_; }
    QGroupBox* Header() const { return header_; }
    // Row i of the list as shown (oldest first).
    const TrafficRecord& Record(size_t i) const { return records_.at(i); }
    size_t RecordCount() const { return records_.size(); }

  protected:
    // `coloured`: rows take the colours of their direction (the Modbus window).
    CChannelWnd(IChannel& channel, const char* title, bool coloured, QWidget* parent);
    // Takes the rows the monitor keeps, when they changed since the last call.
    void Follow(const CTrafficMonitor& rows);
    // Closing the window clears the channel's monitor flag, so it stays closed.
    void closeEvent(QCloseEvent* event) override;

  private:
    IChannel& channel_;
    QGroupBox* header_ = nullptr;
    CListModel* model_ = nullptr;
    QTableView* view_ = nullptr;
    std::vector<TrafficRecord> records_;
    uint64_t added_seen_ = 0;
};

// A server channel's rows under "Client:" (the connected clients) and "Comm:" (its counters).
class CClientsChannelWnd : public CChannelWnd {
    Q_OBJECT
  public:
    CClientsChannelWnd(IChannel& channel, IChannelTraffic& traffic, const char* title,
                       bool coloured, const char* object_name, QWidget* parent);
    void Refresh() override;
    QLabel* ClientField() const { return client_; }
    QLabel* CommField() const { return comm_; }

  private:
    IChannelTraffic& traffic_;
    QLabel* client_ = nullptr;
    QLabel* comm_ = nullptr;
};

// "Comm:" shows the requests and errors.
class CMBChannelWnd : public CClientsChannelWnd {
  public:
    CMBChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent)
        : CClientsChannelWnd(channel, traffic, "Modbus服务", true, "ModbusMonitor", parent) {}
};

class CHTChannelWnd : public CChannelWnd {
    Q_OBJECT
  public:
    CHTChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent);
    void Refresh() override;
    QLabel* CommField() const { return comm_; }

  private:
    IChannelTraffic& traffic_;
    QLabel* comm_ = nullptr;  // stays empty: the HTTP service has no counters
};

// The MQTT channel's rows; "Comm:" shows the broker, the connection and the buffered messages.
class CMQChannelWnd : public CChannelWnd {
    Q_OBJECT
  public:
    CMQChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent);
    void Refresh() override;

  private:
    IChannelTraffic& traffic_;
    QLabel* comm_ = nullptr;
};

// The OPC UA server channel's rows; "Client:" counts sessions, "Comm:" shows the served tags and
// the writes by result.
class CUAChannelWnd : public CClientsChannelWnd {
  public:
    CUAChannelWnd(IChannel& channel, IChannelTraffic& traffic, QWidget* parent)
        : CClientsChannelWnd(channel, traffic, "OPC UA服务", false, "OpcUaMonitor", parent) {}
};

class CChannelMonitors : public QObject {
    Q_OBJECT
  public:
    // Windows are made as children of `parent`, for the channels of `channels`.
    CChannelMonitors(ChannelSet& channels, QWidget* parent);

    // Shows the window of every channel whose monitor is on (making it the first time), hides
    // the others, and drops windows of channels that are no longer running.
    void Reconcile();
    // The window of `channel`, or null while it has none.
    CChannelWnd* WindowOf(const IChannel* channel) const;
    // While the main window is away the monitors stay hidden whatever their flags say; they
    // come back with it.
    void SetSuspended(bool suspended);

  private:
    ChannelSet& channels_;
    QWidget* parent_;
    QTimer* timer_ = nullptr;
    std::map<const IChannel*, CChannelWnd*> windows_;
    bool suspended_ = false;
};

}  // namespace kestrel
