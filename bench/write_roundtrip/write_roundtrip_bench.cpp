// Sequential write round trips through the whole gateway on the demo project, each beside a read
// on the same connection as the peer: a synchronous HTTP "/set" against "/data", Modbus FC6 and
// FC16 against FC3. A Modbus master is answered once its write is queued, so for Modbus the
// time until the simulation server holds the written value ("through") is measured as well.
//
// The gateway runs in this process (its main loop on a thread of its own) on a copy of the demo
// home; the simulation server of the demo runs here too, so the bench can see what reached it.
// The demo's writable tag "Setpoint" (two registers, FC16) gets a one-register companion "Mode"
// for FC6. Usage: write_roundtrip_bench [round trips per kind]
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/write_roundtrip/modbus_client.h"
#include "kestrel/app/app.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/project/point_table.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/testing/free_port.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kModeRegister = 40;      // the added one-register tag (signed 16-bit)
constexpr uint16_t kSetpointRegister = 20;  // the demo's mapping: float, low word first
constexpr auto kThroughLimit = std::chrono::seconds(2);

double MicrosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class Samples {
  public:
    void Add(double us) { us_.push_back(us); }
    double Quantile(double q) {
        if (us_.empty()) return 0;
        std::sort(us_.begin(), us_.end());
        return us_[std::min(us_.size() - 1,
                            static_cast<size_t>(q * static_cast<double>(us_.size())))];
    }
    size_t size() const { return us_.size(); }

  private:
    std::vector<double> us_;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// One keep-alive connection for every request.
class HttpClient {
  public:
    HttpClient() : curl_(curl_easy_init(), curl_easy_cleanup) {
        curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &HttpClient::OnBody);
        curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(curl_.get(), CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, 20000L);
    }
    long Get(const std::string& url) {
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPGET, 1L);
        return Perform(url);
    }
    long Post(const std::string& url, const std::string& body) {
        curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        return Perform(url);
    }
    const std::string& body() const { return body_; }

  private:
    static size_t OnBody(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    long Perform(const std::string& url) {
        body_.clear();
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
        if (curl_easy_perform(curl_.get()) != CURLE_OK) return 0;
        long code = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    std::unique_ptr<CURL, void (*)(CURL*)> curl_;
    std::string body_;
};

// Waits until `reached` holds; false after kThroughLimit.
bool AwaitThrough(const std::function<bool()>& reached) {
    const auto end = Clock::now() + kThroughLimit;
    while (!reached()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The demo home with free ports, without its simulation server file (this process serves the
// plant) and with the one-register tag "Mode" added to the demo device.
bool PrepareHome(const fs::path& home, int modbus_port, int http_port) {
    const fs::path demo = fs::path(KESTREL_SOURCE_DIR) / "examples/demo";
    fs::copy(demo, home, fs::copy_options::recursive);
    fs::remove(home / "opcsim.xml");
    const fs::path list = home / "xoproject/ks_opc.xml";
    std::string text = ReadText(list);
    ReplaceOnce(text, "port=\"1502\"", "port=\"" + std::to_string(modbus_port) + "\"");
    ReplaceOnce(text, "port=\"8080\"", "port=\"" + std::to_string(http_port) + "\"");
    std::ofstream(list, std::ios::binary | std::ios::trunc) << text;

    CRSDevice device;
    device.directory = (home / "xoproject/Demo").string();
    if (LoadPointTable(device) != 0 || device.groups.empty()) return false;
    IBaseTag* mode = device.groups.back()->AddTag(device.groups.back()->NewTag());
    mode->name = "Mode";
    mode->item_id = "Plant.Mode";
    mode->flags = kTagActive | kTagWritable;
    mode->modbus = ModbusMapping{3, kModeRegister, 2, 0, 1, 0};
    device.dirty = true;
    return SavePointTable(device) == 0;
}

void Row(const char* what, Samples& s, const char* peer_name = nullptr, Samples* peer = nullptr) {
    const double median = s.Quantile(0.5);
    std::printf("%-30s %6zu %10.1f %10.1f", what, s.size(), median, s.Quantile(0.99));
    if (peer != nullptr && peer->Quantile(0.5) > 0)
        std::printf("   %.1fx %s", median / peer->Quantile(0.5), peer_name);
    std::printf("\n");
}

int Main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    char tmpl[] = "/tmp/kestrel_write_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const fs::path home = root / "home";
    ::setenv("KESTREL_SECRET_KEY", (root / "secret.key").c_str(), 1);
    const int modbus_port = testing::FreePort();
    const int http_port = testing::FreePort();
    if (!PrepareHome(home, modbus_port, http_port)) {
        std::puts("the demo project could not be prepared");
        return 1;
    }
    opcsim::SimConfig config;
    std::string error;
    if (!opcsim::LoadSimConfig((fs::path(KESTREL_SOURCE_DIR) / "examples/demo/opcsim.xml").string(),
                               &config, &error)) {
        std::printf("simulation plant: %s\n", error.c_str());
        return 1;
    }
    opcsim::SimOptions sim_options;
    sim_options.realTime = true;
    auto sim = std::make_unique<opcsim::SimServer>(std::move(config), sim_options);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = 0;
    {
        CPollLoop loop;
        AppOptions options;
        options.home = home.string();
        options.headless = false;  // the log stays in the pane, off this output
        options.start_watchdog = false;
        CKestrelApp app(options, loop);
        if (app.InitInstance() != CKestrelApp::Init::kRun || !app.StartUp()) return 1;
        std::thread main_thread([&] { loop.Run(); });

        const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
        const auto set_body = [](const char* tag, int value) {
            return std::string("{\"sync\":1,\"cmds\":[{\"device\":\"Demo\",\"tag\":\"") + tag +
                   "\",\"val\":\"" + std::to_string(value) + "\",\"vt\":2}]}";
        };
        HttpClient http;
        // Ready once a write is answered with success: the link is connected and has its items.
        const auto ready_end = Clock::now() + std::chrono::seconds(30);
        while (!(http.Post(base + "/set", set_body("Setpoint", 1)) == 200 &&
                 http.body().find("\"rsn\":0") != std::string::npos)) {
            if (Clock::now() > ready_end) {
                std::puts("the gateway did not become ready");
                result = 1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        Samples data, set, read3, fc6, fc6_through, fc16, fc16_through;
        size_t failures = 0;
        if (result == 0) {
            for (int i = 0; i < rounds; ++i) {
                auto t = Clock::now();
                if (http.Get(base + "/data?device=Demo") != 200) ++failures;
                data.Add(MicrosSince(t));
                t = Clock::now();
                const long code = http.Post(base + "/set", set_body("Setpoint", 100 + i % 500));
                set.Add(MicrosSince(t));
                if (code != 200 || http.body().find("\"rsn\":0") == std::string::npos) ++failures;
            }

            ModbusClient mb;
            if (!mb.Connect(modbus_port, 1)) {
                std::puts("no Modbus connection");
                result = 1;
            }
            opcsim::SimControl& plant = sim->control();
            for (int i = 0; result == 0 && i < rounds; ++i) {
                uint16_t reg[2] = {};
                auto t = Clock::now();
                if (!mb.ReadHolding(kModeRegister, 1, reg)) ++failures;
                read3.Add(MicrosSince(t));

                const auto mode = static_cast<int16_t>(1 + i % 1000);
                t = Clock::now();
                if (!mb.WriteSingle(kModeRegister, static_cast<uint16_t>(mode))) ++failures;
                fc6.Add(MicrosSince(t));
                if (AwaitThrough([&] { return plant.Value("Plant.Mode").iVal == mode; }))
                    fc6_through.Add(MicrosSince(t));
                else
                    ++failures;

                // Encoding 16: the float's bytes F0 F1 F2 F3 in wire order.
                const float setpoint = 200.0f + static_cast<float>(i % 500);
                const auto bits = std::bit_cast<uint32_t>(setpoint);
                reg[0] = static_cast<uint16_t>(((bits & 0xFF) << 8) | ((bits >> 8) & 0xFF));
                reg[1] = static_cast<uint16_t>((((bits >> 16) & 0xFF) << 8) | (bits >> 24));
                t = Clock::now();
                if (!mb.WriteMultiple(kSetpointRegister, 2, reg)) ++failures;
                fc16.Add(MicrosSince(t));
                if (AwaitThrough([&] { return plant.Value("Plant.Setpoint").dblVal == setpoint; }))
                    fc16_through.Add(MicrosSince(t));
                else
                    ++failures;
            }
        }
        loop.Post(kMsgCommand, kCmdExit, 0);
        main_thread.join();

        if (result == 0) {
            std::printf("sequential round trips, one connection each (microseconds)\n");
            std::printf("%-30s %6s %10s %10s\n", "", "count", "median", "p99");
            Row("HTTP /data (peer)", data);
            Row("HTTP /set sync", set, "/data", &data);
            Row("Modbus FC3 read (peer)", read3);
            Row("Modbus FC6 answer", fc6, "FC3", &read3);
            Row("Modbus FC6 through to server", fc6_through, "FC3", &read3);
            Row("Modbus FC16 answer", fc16, "FC3", &read3);
            Row("Modbus FC16 through to server", fc16_through, "FC3", &read3);
            std::printf("failures: %zu\n", failures);
            std::printf("/set sync median %.2f ms (aim: under 2 ms)\n", set.Quantile(0.5) / 1000);
        }
    }
    sim.reset();
    curl_global_cleanup();
    fs::remove_all(root);
    return result;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
