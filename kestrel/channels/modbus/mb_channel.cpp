#include "kestrel/channels/modbus/mb_channel.h"

#include <vector>

#include "common/format.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

CMBChannel::CMBChannel() : IChannel(kChannelModbus) {}

// The servo goes first: its sockets may still be watched by a loop.
CMBChannel::~CMBChannel() {
    servo_.reset();
    own_loop_.reset();
}

void CMBChannel::SaveSettings(ChannelSettings& settings) const {
    IChannel::SaveSettings(settings);
    settings.port = port;
    settings.bind_address = bind_address;
}

void CMBChannel::LoadSettings(const ChannelSettings& settings) {
    IChannel::LoadSettings(settings);
    port = settings.port;
    bind_address = settings.bind_address;
}

void CMBChannel::ClearBindings() {
    units_.Clear();
}

void CMBChannel::ShowMonitor() {
    if (monitor_) monitor_->Show();
}

void CMBChannel::HideMonitor() {
    if (monitor_) monitor_->Hide();
}

void CMBChannel::Bind(CDb& db) {
    units_.Clear();
    units_.Bind(db);
    if (!monitor_) monitor_ = std::make_unique<CTrafficMonitor>("Modbus服务");
}

void CMBChannel::Start(const ChannelContext& context) {
    if (state_ != State::kConfigured) return;  // a channel is started at most once
    units_.Finish();
    handler_ = std::make_unique<CMBRequestHandler>(units_, static_cast<IModbusHost&>(*this));
    // A channel started without a loop (a tool, a test) serves its sockets from Poll.
    IMainLoop* loop = context.loop;
    if (loop == nullptr) {
        own_loop_ = std::make_unique<CPollLoop>();
        loop = own_loop_.get();
    }
    // Listens from the first Poll.
    servo_ = std::make_unique<CMBLinkServo>(static_cast<CMBLinkServo::IHost&>(*this), *loop, port,
                                            bind_address, name, AdmittedPeers(access, name));
    state_ = State::kStarted;
}

void CMBChannel::Stop() {
    if (servo_) servo_->Shutdown();
    servo_.reset();
    own_loop_.reset();
    clients_ = 0;
    monitor_.reset();
    state_ = State::kStopped;
}

void CMBChannel::Poll() {
    if (state_ != State::kStarted) return;
    for (int step = 0; step < kMaxStepsPerPoll; ++step) {
        servo_->Step();
        // A main loop reads the sockets as they become readable; a loop of our own is given
        // a short wait here, again while it finds work.
        const bool again =
            own_loop_ && own_loop_->RunOnce(kOwnLoopWaitMs) && servo_->TakeActivity();
        clients_ = static_cast<uint32_t>(servo_->connection_count());
        if (!again) break;
    }
    if (HasWriteResponses()) DrainWriteResponses();
}

void CMBChannel::DrainWriteResponses() {
    std::vector<std::unique_ptr<IoWriteRequest>> responses;
    TakeWriteResponses(responses);
    if (!monitor_) return;
    for (const auto& response : responses) {
        monitor_->Add(kTrafficRx, nullptr, 0, ">>> IO Write Responsed. Result=%d Inf:%s",
                      response->result, response->result_text.c_str());
    }
}

std::string CMBChannel::CommText() const {
    return FormatText("Rx:%u Tx:%u", rx(), tx());
}

// The answer is only shown, so the channel keeps nothing about the write (no ticket).
int32_t CMBChannel::WriteTag(const ModbusPeer& peer, ModbusUnit&, CDbTag& tag, Value value) {
    WriteAsk ask{
        {name, FormatText("%s:%d", peer.address.c_str(), peer.port), {}}, tag.value, &access};
    const int32_t result =
        IoWrite(*this, tag, std::move(value), IoWritePath::kModbus, 0, std::move(ask));
    if (result < 0 && monitor_) monitor_->AddText(kTrafficRx, IoWriteFailureText(result));
    return result;
}

bool CMBChannel::SendAnswer(ModbusPeer& peer, const uint8_t* data, size_t length) {
    // One answer per request; an exception answer has the function's high bit set (byte 7,
    // after the MBAP header).
    if (ChannelMetrics* m = metrics()) {
        m->requests.fetch_add(1, std::memory_order_relaxed);
        if (length > 7 && (data[7] & 0x80) != 0) m->errors.fetch_add(1, std::memory_order_relaxed);
    }
    // Every peer the handler sees is one of the servo's connections.
    return servo_ && servo_->Send(static_cast<ModbusConnection&>(peer), data, length);
}

int CMBChannel::OnReceived(ModbusConnection& connection, const uint8_t* data, size_t length) {
    return handler_->ProcessBlock(connection, pflg, data, length, CSysClock::UptimeMs());
}

}  // namespace kestrel
